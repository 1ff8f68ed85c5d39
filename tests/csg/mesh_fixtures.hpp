// Small meshes and measurements shared by the CSG engine tests.
#pragma once

#include <cmath>
#include <vector>

#include "scattering/csg/csg.hpp"
#include "scattering/csg/pose.hpp"

namespace kestro::scattering::csg::testing {

inline ColorRGB const red("FF0000");
inline ColorRGB const blue("0000FF");
inline ColorRGB const white("FFFFFF");

inline polygon_t poly(std::vector<vector_t> const& corners, ColorRGB color = white) {
  std::vector<vertex_t> v;
  for (auto const& c : corners) v.emplace_back(c);
  return polygon_t(std::move(v), color);
}

/// An axis-aligned box from `lo` to `hi`, six quads facing out.
inline csg_t box(vector_t lo, vector_t hi, ColorRGB color = white) {
  auto p = [&](int i) { return vector_t(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z); };
  int const faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  std::vector<polygon_t> out;
  for (auto const& f : faces) out.push_back(poly({p(f[0]), p(f[1]), p(f[2]), p(f[3])}, color));
  return csg_t(std::move(out));
}

/// The unit cube [0, 1]^3 shifted by `at`.
inline csg_t unit_cube(vector_t at = {}, ColorRGB color = white) {
  return box(at, at + vector_t(1, 1, 1), color);
}

/// A UV sphere about the y axis without zero-area triangles: 2·S·(T − 1)
/// triangles, vertex normals set, planes facing out.
inline csg_t sphere(vector_t centre, double r, int slices, int stacks, ColorRGB color = white) {
  double const dt = 6.283185307179586 / slices, dp = 3.141592653589793 / stacks;
  auto v = [&](int i, int j) {
    double const t = i * dt, p = j * dp;
    vector_t const d(std::cos(t) * std::sin(p), std::cos(p), std::sin(t) * std::sin(p));
    return vertex_t(centre + d * r, d);
  };
  std::vector<polygon_t> out;
  auto tri = [&](vertex_t a, vertex_t b, vertex_t c) { out.emplace_back(std::vector<vertex_t>{a, b, c}, color); };
  for (int i = 0; i < slices; ++i) tri(v(i, 0), v(i + 1, 1), v(i, 1));
  for (int i = 0; i < slices; ++i) tri(v(i, stacks - 1), v(i + 1, stacks - 1), v(i, stacks));
  for (int j = 1; j <= stacks - 2; ++j)
    for (int i = 0; i < slices; ++i) {
      tri(v(i, j), v(i + 1, j + 1), v(i, j + 1));
      tri(v(i, j), v(i + 1, j), v(i + 1, j + 1));
    }
  return csg_t(std::move(out));
}

/// A prism of `slices` sides about the z axis from z0 to z1 (a cylinder's mesh):
/// two polygon caps and one quad per side, all facing out.
inline csg_t prism(double radius, double z0, double z1, int slices, ColorRGB color = white) {
  std::vector<vector_t> ring;
  for (int i = 0; i < slices; ++i) {
    double const a = 6.283185307179586 * i / slices;
    ring.emplace_back(radius * std::cos(a), radius * std::sin(a), 0.0);
  }
  auto at = [&](int i, double z) { return vector_t(ring[i % slices].x, ring[i % slices].y, z); };
  std::vector<polygon_t> out;
  std::vector<vector_t> top, bottom;
  for (int i = 0; i < slices; ++i) top.push_back(at(i, z1));
  for (int i = slices - 1; i >= 0; --i) bottom.push_back(at(i, z0));
  out.push_back(poly(top, color));
  out.push_back(poly(bottom, color));
  for (int i = 0; i < slices; ++i) out.push_back(poly({at(i, z0), at(i + 1, z0), at(i + 1, z1), at(i, z1)}, color));
  return csg_t(std::move(out));
}

/// The mesh with every corner placed by `pose` (normals rotated only).
inline csg_t posed(csg_t mesh, geometry::pose_t const& pose) {
  std::vector<polygon_t> out;
  for (auto const& p : mesh.polygons) {
    std::vector<vertex_t> v;
    for (auto const& c : p.vertices) {
      vertex_t placed(geometry::transform_position(c.pos, pose));
      if (c.has_normal) {
        placed.normal = geometry::rotate_euler_zyx(c.normal, pose.yaw, pose.pitch, pose.roll);
        placed.has_normal = true;
      }
      v.push_back(placed);
    }
    out.emplace_back(std::move(v), p.color);
  }
  return csg_t(std::move(out));
}

/// Signed volume by the divergence theorem over fan triangles; positive for a
/// closed mesh whose faces point out.
inline double volume(csg_t const& mesh) {
  double sum = 0.0;
  for (auto const& p : mesh.polygons)
    for (std::size_t i = 1; i + 1 < p.vertices.size(); ++i)
      sum += dot(p.vertices[0].pos, cross(p.vertices[i].pos, p.vertices[i + 1].pos));
  return sum / 6.0;
}

inline vector_t centroid(polygon_t const& p) {
  vector_t c;
  for (auto const& v : p.vertices) c = c + v.pos;
  return c * (1.0 / static_cast<double>(p.vertices.size()));
}

/// True when `p` lies strictly inside the box [lo, hi] by more than `margin`.
inline bool strictly_inside(vector_t const& p, vector_t lo, vector_t hi, double margin = 1e-9) {
  return p.x > lo.x + margin && p.x < hi.x - margin && p.y > lo.y + margin && p.y < hi.y - margin &&
         p.z > lo.z + margin && p.z < hi.z - margin;
}

} // namespace kestro::scattering::csg::testing
