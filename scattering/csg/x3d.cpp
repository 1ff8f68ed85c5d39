// Welding of mesh corners and the X3D text writer.
//
// Numbers are formatted with std::to_chars, which prints exactly as the C
// locale's printf does and never depends on the process locale.
#include "scattering/csg/x3d.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/number_text.hpp"

namespace kestro::scattering::csg {

namespace {

/// The weld key of a position: each coordinate plus the offset, printed in
/// fixed notation with ten decimals, joined by ",".
void weld_key(std::string& key, vector_t const& p) {
  key.clear();
  append_fixed(key, p.x + x3d_weld_offset, 10);
  key.push_back(',');
  append_fixed(key, p.y + x3d_weld_offset, 10);
  key.push_back(',');
  append_fixed(key, p.z + x3d_weld_offset, 10);
}

double read_piece(std::string_view piece) {
  double value = 0.0;
  std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return value - x3d_weld_offset;
}

/// The point a weld key stands for: its three pieces read back, the offset
/// taken off.
vector_t point_of_key(std::string_view key) {
  std::size_t const first = key.find(',');
  std::size_t const second = key.find(',', first + 1);
  return {read_piece(key.substr(0, first)), read_piece(key.substr(first + 1, second - first - 1)),
          read_piece(key.substr(second + 1))};
}

} // namespace

void csg_t::toVerticesAndPolygons(std::vector<vector_t>& points, std::vector<std::vector<std::uint64_t>>& indices,
                                  std::vector<ColorRGB>& colors) const {
  // Keys live in a deque so that the map's views into them stay valid.
  std::deque<std::string> keys;
  std::unordered_map<std::string_view, std::uint64_t> index_of;
  std::size_t corners = 0;
  for (polygon_t const& p : polygons) corners += p.vertices.size();
  index_of.reserve(corners / 2 + 1);

  std::string key;
  indices.reserve(indices.size() + polygons.size());
  colors.reserve(colors.size() + polygons.size());
  for (polygon_t const& p : polygons) {
    std::vector<std::uint64_t> list;
    list.reserve(p.vertices.size());
    for (vertex_t const& v : p.vertices) {
      weld_key(key, v.pos);
      auto found = index_of.find(key);
      if (found == index_of.end()) {
        keys.push_back(key);
        found = index_of.emplace(keys.back(), static_cast<std::uint64_t>(keys.size() - 1)).first;
      }
      list.push_back(found->second);
    }
    indices.push_back(std::move(list));
    colors.push_back(p.color);
  }
  // Indices count up in first-seen order, so the keys are already in index order.
  points.reserve(points.size() + keys.size());
  for (std::string const& k : keys) points.push_back(point_of_key(k));
}

std::string csg_to_x3d(csg_t const& mesh) {
  std::vector<vector_t> points;
  std::vector<std::vector<std::uint64_t>> indices;
  std::vector<ColorRGB> colors;
  mesh.toVerticesAndPolygons(points, indices, colors);

  std::string out;
  out.reserve(256 + indices.size() * 32 + points.size() * 20 + colors.size() * 16);
  out += "<Shape><Appearance><Material diffuseColor = '0.82 0.78 0.74'></Material></Appearance>\n";
  out += "<IndexedFaceSet colorPerVertex='false' coordIndex='";
  char buffer[32];
  for (auto const& list : indices) {
    for (std::uint64_t i : list) {
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, i).ptr);
      out.push_back(' ');
    }
    out += "-1 ";
  }
  out += "'>\n";
  out += "<Coordinate point='";
  for (vector_t const& p : points) {
    for (double c : {p.x, p.y, p.z}) {
      append_fixed(out, c, 2);
      out.push_back(' ');
    }
  }
  out += "'></Coordinate>\n";
  out += "<Color color='";
  // The channels follow the format the points left behind: fixed with two
  // decimals once a point was written, the stream default (%g, six digits)
  // otherwise.
  bool const fixed = !points.empty();
  for (ColorRGB const& c : colors) {
    for (float channel : {c.r, c.g, c.b}) {
      if (fixed) {
        append_fixed(out, static_cast<double>(channel), 2);
      } else {
        char g[max_fixed_chars];
        out.append(g, std::to_chars(g, g + sizeof g, static_cast<double>(channel), std::chars_format::general, 6).ptr);
      }
      out.push_back(' ');
    }
  }
  out += "'></Color>\n";
  out += "</IndexedFaceSet>\n";
  out += "</Shape>\n";
  return out;
}

} // namespace kestro::scattering::csg
