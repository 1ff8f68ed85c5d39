// The primitive body classes and their one instantiation over geometry_t.
#include "scattering/bodies/primitives.hpp"

#include <memory>
#include <utility>

#include "core/errors.hpp"
#include "scattering/bodies/mesh_generators.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/csg/pose.hpp"

namespace kestro::scattering::geometry {

namespace {

/// The current value of `p`; refuses an empty handle with kestro_exc
/// "Implementation is empty".
double value_of(core::parameter_t const& p) { return detail::parameter_value(p); }

/// The current value of the three coordinates of `v`.
csg::vector_t point_of(vertex_t const& v) { return csg::vector_t(value_of(v.x), value_of(v.y), value_of(v.z)); }

/// A new bounded slice or stack count setting.
core::setting_t count_setting(char const* label, int value) {
  return core::setting_t(std::make_shared<core::entities::bound_setting_h<core::setting_t, int>>(
      label, value, min_mesh_divisions, max_mesh_divisions, "", false));
}

/// A new "Color" setting holding `color`.
core::setting_t color_setting_of(std::string&& color) { return kestro::setting("Color", color, "", false); }

void walk_vertex(vertex_t& v, abc_geometry_i::entity_visitor_type const& visitor, int depth) {
  v.x.iterate_entities(visitor, depth);
  v.y.iterate_entities(visitor, depth);
  v.z.iterate_entities(visitor, depth);
}

/// Yaw, pitch and roll, in this order.
void walk_angles(core::parameter_t& yaw, core::parameter_t& pitch, core::parameter_t& roll,
                 abc_geometry_i::entity_visitor_type const& visitor, int depth) {
  yaw.iterate_entities(visitor, depth);
  pitch.iterate_entities(visitor, depth);
  roll.iterate_entities(visitor, depth);
}

} // namespace

// --- geometry_h

template <class G>
geometry_h<G>::geometry_h(std::vector<vertex_t>&& vertices_, faces_type faces_, std::string&& color,
                          vertex_t&& position_, core::parameter_t&& yaw_, core::parameter_t&& pitch_,
                          core::parameter_t&& roll_)
    : vertices(std::move(vertices_)), faces(std::move(faces_)), color_setting(color_setting_of(std::move(color))),
      position(std::move(position_)), yaw(std::move(yaw_)), pitch(std::move(pitch_)), roll(std::move(roll_)) {}

template <class G>
void geometry_h<G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  for (vertex_t& v : vertices) walk_vertex(v, visitor, depth);
  walk_vertex(position, visitor, depth);
  walk_angles(yaw, pitch, roll, visitor, depth);
}

template <class G>
void geometry_h<G>::iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) {
  abc_geometry_i::iterate_settings(visitor, depth);
  visitor(color_setting);
}

template <class G>
csg::csg_t geometry_h<G>::csg() const {
  std::vector<csg::vector_t> points;
  points.reserve(vertices.size());
  for (vertex_t const& v : vertices) points.push_back(point_of(v));
  pose_t const pose = evaluate_pose(position, yaw, pitch, roll);
  return explicit_mesh(points, faces, pose, color_setting.get<std::string>());
}

// --- sphere_h

template <class G>
sphere_h<G>::sphere_h(core::parameter_t&& radius_, int numslices, int numstacks, vertex_t&& position_,
                      std::string&& color)
    : radius(std::move(radius_)), numslices_setting(count_setting("Number of slices", numslices)),
      numstacks_setting(count_setting("Number of stacks", numstacks)), position(std::move(position_)),
      color_setting(color_setting_of(std::move(color))) {}

template <class G>
void sphere_h<G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  radius.iterate_entities(visitor, depth);
  walk_vertex(position, visitor, depth);
}

template <class G>
void sphere_h<G>::iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) {
  abc_geometry_i::iterate_settings(visitor, depth);
  visitor(numslices_setting);
  visitor(numstacks_setting);
  visitor(color_setting);
}

template <class G>
csg::csg_t sphere_h<G>::csg() const {
  int const slices = numslices_setting.get<int>();
  int const stacks = numstacks_setting.get<int>();
  double const r = value_of(radius);
  csg::vector_t const centre = point_of(position);
  return sphere_mesh(r, centre, slices, stacks, color_setting.get<std::string>());
}

// --- axial_body_base: what the cylinder and the cone share

template <class Derived, class Sizes>
axial_body_base<Derived, Sizes>::axial_body_base(core::parameter_t&& first_size, core::parameter_t&& second_size,
                                                 vertex_t&& position_, core::parameter_t&& yaw_,
                                                 core::parameter_t&& pitch_, core::parameter_t&& roll_,
                                                 int numslices, std::string&& color)
    : Sizes{std::move(first_size), std::move(second_size)}, position(std::move(position_)), yaw(std::move(yaw_)),
      pitch(std::move(pitch_)), roll(std::move(roll_)), numslices_setting(count_setting("Number of slices", numslices)),
      color_setting(color_setting_of(std::move(color))) {}

template <class Derived, class Sizes>
void axial_body_base<Derived, Sizes>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  this->radius.iterate_entities(visitor, depth);
  this->height.iterate_entities(visitor, depth);
  walk_vertex(position, visitor, depth);
  walk_angles(yaw, pitch, roll, visitor, depth);
}

template <class Derived, class Sizes>
void axial_body_base<Derived, Sizes>::iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) {
  abc_geometry_i::iterate_settings(visitor, depth);
  visitor(numslices_setting);
  visitor(color_setting);
}

template <class Derived, class Sizes>
pose_t axial_body_base<Derived, Sizes>::current_pose() const {
  return evaluate_pose(position, yaw, pitch, roll);
}

// --- cylinder_h

template <class G>
csg::csg_t cylinder_h<G>::csg() const {
  int const slices = this->numslices_setting.template get<int>();
  double const r = value_of(this->radius);
  double const h = value_of(this->height);
  return cylinder_mesh(r, h, this->current_pose(), slices, this->color_setting.template get<std::string>());
}

// --- cone_h

template <class G>
csg::csg_t cone_h<G>::csg() const {
  int const slices = this->numslices_setting.template get<int>();
  double const h = value_of(this->height);
  double const r = value_of(this->radius);
  return cone_mesh(h, r, this->current_pose(), slices, this->color_setting.template get<std::string>());
}

template class axial_body_base<cylinder_h<geometry_t>, radius_height_sizes>;
template class axial_body_base<cone_h<geometry_t>, height_radius_sizes>;
template class geometry_h<geometry_t>;
template class sphere_h<geometry_t>;
template class cylinder_h<geometry_t>;
template class cone_h<geometry_t>;

} // namespace kestro::scattering::geometry
