// Mesh generators of the sphere, cylinder, cone and explicit-mesh bodies.
//
// The arithmetic follows one fixed recipe per body (angles as integer multiples
// of the step, the same expression order), so that a mesh is reproducible bit
// for bit and the X3D text of a body never changes between runs.
#include "scattering/bodies/mesh_generators.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/errors.hpp"

namespace kestro::scattering::geometry {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

/// Bytes of physical memory, or the largest value when the system cannot tell.
std::uint64_t physical_memory_bytes() {
  long const pages = ::sysconf(_SC_PHYS_PAGES);
  long const page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t const p = static_cast<std::uint64_t>(pages);
  std::uint64_t const s = static_cast<std::uint64_t>(page_size);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return std::numeric_limits<std::uint64_t>::max();
  return p * s;
}

/// a · b, or throws std::bad_alloc when the product does not fit 64 bits:
/// such a count can only describe a mesh too large to hold.
std::uint64_t checked_count(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) throw std::bad_alloc();
  return a * b;
}

/// The step angle of cylinder and cone: the slice count passes through single
/// precision on its way to double (exact below 2^24 slices).
double ring_step(int slices) { return two_pi / static_cast<double>(static_cast<float>(slices)); }

} // namespace

void reserve_polygons(std::vector<csg::polygon_t>& polygons, std::uint64_t count, std::uint64_t corners) {
  std::uint64_t const per_polygon = sizeof(csg::polygon_t) + checked_count(corners, sizeof(csg::vertex_t));
  std::uint64_t const bytes = checked_count(count, per_polygon);
  if (count > polygons.max_size() || bytes > physical_memory_bytes()) throw std::bad_alloc();
  polygons.reserve(static_cast<std::size_t>(count));
}

csg::csg_t sphere_mesh(double radius, csg::vector_t const& centre, int slices, int stacks,
                       std::string const& color_text) {
  if (slices < 1 || stacks < 2) return csg::csg_t();
  std::uint64_t const S = static_cast<std::uint64_t>(slices);
  std::uint64_t const T = static_cast<std::uint64_t>(stacks);
  std::vector<csg::polygon_t> polygons;
  reserve_polygons(polygons, checked_count(2 * S, T - 1), 3);
  ColorRGB const color(color_text);

  // Sines and cosines of the slice angles i·dtheta (i = 0 … slices) and the
  // polar angles j·dphi (j = 0 … stacks; 0 is the top pole). The last slice
  // ends exactly where the first begins and the bottom pole lies on the axis:
  // slices·dtheta is 2π and stacks·dphi is π only up to rounding, and at
  // large radii those gaps would leave the seam and the pole open.
  double const dtheta = two_pi / static_cast<double>(slices);
  double const dphi = pi / static_cast<double>(stacks);
  std::vector<double> cos_theta(S + 1), sin_theta(S + 1), cos_phi(T + 1), sin_phi(T + 1);
  for (int i = 0; i < slices; ++i) {
    cos_theta[i] = std::cos(i * dtheta);
    sin_theta[i] = std::sin(i * dtheta);
  }
  cos_theta[S] = cos_theta[0];
  sin_theta[S] = sin_theta[0];
  for (int j = 0; j <= stacks; ++j) {
    cos_phi[j] = std::cos(j * dphi);
    sin_phi[j] = std::sin(j * dphi);
  }
  sin_phi[T] = 0.0;
  auto corner = [&](int i, int j) {
    csg::vector_t const d(cos_theta[i] * sin_phi[j], cos_phi[j], sin_theta[i] * sin_phi[j]);
    return csg::vertex_t(centre + d * radius, d);
  };
  auto triangle = [&](csg::vertex_t const& a, csg::vertex_t const& b, csg::vertex_t const& c) {
    std::vector<csg::vertex_t> corners;
    corners.reserve(3);
    corners.push_back(a);
    corners.push_back(b);
    corners.push_back(c);
    polygons.emplace_back(std::move(corners), color);
  };

  for (int i = 0; i < slices; ++i) triangle(corner(i, 0), corner(i + 1, 1), corner(i, 1));
  for (int i = 0; i < slices; ++i) triangle(corner(i, stacks - 1), corner(i + 1, stacks - 1), corner(i, stacks));
  // Each band cell is split along its diagonal from (i, j) to (i + 1, j + 1).
  for (int j = 1; j <= stacks - 2; ++j) {
    for (int i = 0; i < slices; ++i) {
      csg::vertex_t const a = corner(i, j);
      csg::vertex_t const diagonal = corner(i + 1, j + 1);
      triangle(a, diagonal, corner(i, j + 1));
      triangle(a, corner(i + 1, j), diagonal);
    }
  }
  return csg::csg_t(std::move(polygons));
}

csg::csg_t cylinder_mesh(double radius, double height, pose_t const& pose, int slices,
                         std::string const& color_text) {
  if (slices < 1) return csg::csg_t();
  std::vector<csg::polygon_t> polygons;
  reserve_polygons(polygons, checked_count(3, static_cast<std::uint64_t>(slices)), 4);
  ColorRGB const color(color_text);

  auto place = [&](csg::vector_t const& local) { return transform_position(local, pose); };
  auto turn = [&](csg::vector_t const& local) { return rotate_euler_zyx(local, pose.yaw, pose.pitch, pose.roll); };

  csg::vector_t const axis(0.0, 0.0, 1.0);
  csg::vector_t const s(0.0, 0.0, -height * 0.5);
  csg::vector_t const e(0.0, 0.0, height * 0.5);
  csg::vector_t const ray(0.0, 0.0, height);
  csg::vertex_t const bottom(place(s), turn(csg::vector_t(0.0, 0.0, -1.0)));
  csg::vertex_t const top(place(e), turn(axis));

  // Side corner on ring k (0 bottom, 1 top) at angle a; blend -1, 0, 1 picks
  // the bottom, radial or top normal.
  auto side = [&](double k, double a, double blend) {
    csg::vector_t const out(std::cos(a), std::sin(a), 0.0);
    csg::vector_t const position = s + ray * k + out * radius;
    csg::vector_t const normal = out * (1.0 - std::fabs(blend)) + axis * blend;
    return csg::vertex_t(place(position), turn(normal));
  };

  double const step = ring_step(slices);
  for (int i = 0; i < slices; ++i) {
    double const t0 = i * step;
    double const t1 = ((i + 1) % slices) * step;
    polygons.emplace_back(std::vector<csg::vertex_t>{side(0, t1, -1), side(0, t0, -1), bottom}, color);
    polygons.emplace_back(std::vector<csg::vertex_t>{side(1, t1, 0), side(1, t0, 0), side(0, t0, 0), side(0, t1, 0)},
                          color);
    polygons.emplace_back(std::vector<csg::vertex_t>{side(1, t0, 1), side(1, t1, 1), top}, color);
  }
  return csg::csg_t(std::move(polygons));
}

csg::csg_t cone_mesh(double height, double radius, pose_t const& pose, int slices, std::string const& color_text) {
  if (slices < 1) return csg::csg_t();
  std::vector<csg::polygon_t> polygons;
  reserve_polygons(polygons, checked_count(2, static_cast<std::uint64_t>(slices)), 3);
  ColorRGB const color(color_text);

  auto place = [&](csg::vector_t const& local) { return transform_position(local, pose); };
  auto turn = [&](csg::vector_t const& local) { return rotate_euler_zyx(local, pose.yaw, pose.pitch, pose.roll); };

  csg::vector_t const down = turn(csg::vector_t(0.0, 0.0, -1.0));
  csg::vertex_t const base_centre(place(csg::vector_t(0.0, 0.0, -height)), down);
  csg::vector_t const apex = place(csg::vector_t(0.0, 0.0, height));

  double const alpha = std::atan2(radius, std::sqrt((2.0 * height) * (2.0 * height) + 0.0));
  double const sin_alpha = std::sin(alpha);
  double const cos_alpha = std::cos(alpha);
  auto ring = [&](double a) { return place(csg::vector_t(radius * std::cos(a), radius * std::sin(a), -height)); };
  auto slope = [&](double a) { return csg::vector_t(std::cos(a) * cos_alpha, std::sin(a) * cos_alpha, sin_alpha); };

  double const step = ring_step(slices);
  for (int i = 0; i < slices; ++i) {
    double const t0 = i * step;
    double const t1 = ((i + 1) % slices) * step;
    csg::vector_t const p0 = ring(t0);
    csg::vector_t const p1 = ring(t1);
    polygons.emplace_back(std::vector<csg::vertex_t>{{p1, down}, {p0, down}, base_centre}, color);
    csg::vector_t const n0 = slope(t0);
    csg::vector_t const n1 = slope(t1);
    polygons.emplace_back(
        std::vector<csg::vertex_t>{{p1, turn(n1)}, {apex, turn(n0 + n1 * 0.5)}, {p0, turn(n0)}}, color);
  }
  return csg::csg_t(std::move(polygons));
}

csg::csg_t explicit_mesh(std::vector<csg::vector_t> const& points,
                         std::vector<std::vector<std::uint64_t>> const& faces, pose_t const& pose,
                         std::string const& color_text) {
  if (faces.empty()) return csg::csg_t();
  for (auto const& face : faces)
    for (std::uint64_t index : face) kestro_assert(index < points.size(), "face index out of range");

  std::vector<csg::polygon_t> polygons;
  polygons.reserve(faces.size());
  ColorRGB const color(color_text);
  for (auto const& face : faces) {
    std::vector<csg::vertex_t> corners;
    corners.reserve(face.size());
    for (std::uint64_t index : face) corners.emplace_back(transform_position(points[index], pose));
    polygons.emplace_back(std::move(corners), color);
  }
  csg::drop_without_area(polygons);
  return csg::csg_t(std::move(polygons));
}

bool encloses_volume(csg::csg_t const& mesh) {
  if (mesh.polygons.empty()) return false;
  // Measured in units of a power of two near the largest coordinate, so that
  // neither a huge nor a tiny body overflows or underflows, and exactly so.
  double reach = 0.0;
  for (csg::polygon_t const& p : mesh.polygons)
    for (csg::vertex_t const& v : p.vertices)
      reach = std::max({reach, std::fabs(v.pos.x), std::fabs(v.pos.y), std::fabs(v.pos.z)});
  if (!(reach > 0.0) || !std::isfinite(reach)) return false;
  int exponent = 0;
  std::frexp(reach, &exponent);
  auto const scaled = [exponent](csg::vector_t const& v) {
    return csg::vector_t(std::ldexp(v.x, -exponent), std::ldexp(v.y, -exponent), std::ldexp(v.z, -exponent));
  };
  // Six times the volume and twice the area, each face fanned from its first
  // corner: the cross products then take short edges of the face, not long
  // arms from a far corner, so a long thin body keeps its digits.
  csg::vector_t const origin = scaled(mesh.polygons[0].vertices[0].pos);
  double volume6 = 0.0, area2 = 0.0;
  for (csg::polygon_t const& p : mesh.polygons) {
    if (p.vertices.size() < 3) continue;
    csg::vector_t const first = scaled(p.vertices[0].pos);
    for (std::size_t i = 1; i + 1 < p.vertices.size(); ++i) {
      csg::vector_t const s =
          csg::cross(scaled(p.vertices[i].pos) - first, scaled(p.vertices[i + 1].pos) - first);
      volume6 += csg::dot(first - origin, s);
      area2 += std::sqrt(csg::dot(s, s));
    }
  }
  // A volume encloses nothing the booleans could tell from its surface when
  // the mean thickness (volume over area) is within their tolerance, which
  // grows with the distance from the origin as rounding does.
  double const tolerance = std::ldexp(csg::csg_epsilon, -exponent) + 1e-12;
  return std::fabs(volume6) > 3.0 * area2 * tolerance;
}

} // namespace kestro::scattering::geometry
