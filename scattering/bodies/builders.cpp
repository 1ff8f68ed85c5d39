// Box and pyramid builders.
#include "scattering/bodies/builders.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/entities/math_parameter.hpp"
#include "scattering/bodies/primitives.hpp"

namespace kestro {

namespace {

using scattering::geometry_t;
using scattering::vertex_t;

/// The six faces shared by the box and the pyramid (see the header).
std::vector<std::vector<std::uint64_t>> frustum_faces() {
  return {{0, 3, 2, 1}, {7, 4, 5, 6}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
}

/// The explicit-mesh body over the vertex table of the header, from the
/// half-size expressions (each half and each negated half shared by its
/// coordinates).
geometry_t frustum(char const* kind, std::vector<scattering::geometry::labelled_size>&& sizes,
                   core::parameter_t const& ax, core::parameter_t const& ay, core::parameter_t const& bx,
                   core::parameter_t const& by, core::parameter_t const& az, std::string&& color, std::string&& name,
                   std::string&& notes, vertex_t&& position, core::parameter_t&& yaw, core::parameter_t&& pitch,
                   core::parameter_t&& roll) {
  // One negation per half, shared by every coordinate that needs it: each
  // expression is an object with its own events and subscriptions.
  core::parameter_t const nax = -ax, nay = -ay, naz = -az;
  core::parameter_t const nbx = bx.get_hash_int() == ax.get_hash_int() ? nax : -bx;
  core::parameter_t const nby = by.get_hash_int() == ay.get_hash_int() ? nay : -by;
  std::vector<vertex_t> vertices;
  vertices.reserve(8);
  vertices.push_back(vertex(nax, nay, naz));
  vertices.push_back(vertex(nax, ay, naz));
  vertices.push_back(vertex(nbx, by, az));
  vertices.push_back(vertex(nbx, nby, az));
  vertices.push_back(vertex(ax, nay, naz));
  vertices.push_back(vertex(ax, ay, naz));
  vertices.push_back(vertex(bx, by, az));
  vertices.push_back(vertex(bx, nby, az));

  using body_type = scattering::geometry::geometry_h<geometry_t>;
  auto implementation = std::make_unique<body_type>(std::move(vertices), frustum_faces(), std::move(color),
                                                    std::move(position), std::move(yaw), std::move(pitch),
                                                    std::move(roll));
  implementation->kind = kind;
  implementation->sizes = std::make_shared<std::vector<scattering::geometry::labelled_size>>(std::move(sizes));
  geometry_t body(std::move(implementation));
  body.set_name(name);
  body.set_notes(notes);
  return body;
}

/// The constant `value`, one object shared by the half-size expressions of
/// one body.
core::parameter_t constant(double value) {
  return core::parameter_t(std::make_unique<core::entities::value_h<core::parameter_t>>(value));
}

} // namespace

geometry_t gbox(core::parameter_t wx, core::parameter_t wy, core::parameter_t wz, std::string color, std::string name,
                std::string notes, vertex_t position, core::parameter_t yaw, core::parameter_t pitch,
                core::parameter_t roll) {
  core::parameter_t const two = constant(2.0);
  core::parameter_t const hx = wx / two;
  core::parameter_t const hy = wy / two;
  core::parameter_t const hz = wz / two;
  return frustum("box", {{"wx", wx}, {"wy", wy}, {"wz", wz}}, hx, hy, hx, hy, hz, std::move(color), std::move(name), std::move(notes), std::move(position),
                 std::move(yaw), std::move(pitch), std::move(roll));
}

geometry_t gpyramid(core::parameter_t wx_bot, core::parameter_t wy_bot, core::parameter_t wx_top,
                    core::parameter_t wy_top, core::parameter_t height, std::string color, std::string name,
                    std::string notes, vertex_t position, core::parameter_t yaw, core::parameter_t pitch,
                    core::parameter_t roll) {
  core::parameter_t const two = constant(2.0);
  core::parameter_t const ax = wx_bot / two;
  core::parameter_t const ay = wy_bot / two;
  core::parameter_t const bx = wx_top / two;
  core::parameter_t const by = wy_top / two;
  core::parameter_t const az = height / two;
  return frustum("pyramid",
                 {{"wx_bot", wx_bot}, {"wy_bot", wy_bot}, {"wx_top", wx_top}, {"wy_top", wy_top}, {"height", height}},
                 ax, ay, bx, by, az, std::move(color), std::move(name), std::move(notes), std::move(position),
                 std::move(yaw), std::move(pitch), std::move(roll));
}

} // namespace kestro
