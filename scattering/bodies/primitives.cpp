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

/// The refusal of a body whose parameter handle is empty.
constexpr char const empty_implementation[] = "Implementation is empty";

/// The current value of `p`; refuses an empty handle.
double value_of(core::parameter_t const& p) {
  kestro_assert(p.impl != nullptr, empty_implementation);
  return (*p.impl)();
}

/// The current value of the three coordinates of `v`.
csg::vector_t point_of(vertex_t const& v) { return csg::vector_t(value_of(v.x), value_of(v.y), value_of(v.z)); }

/// The pose of the current values; refuses an empty handle.
pose_t pose_of(vertex_t const& position, core::parameter_t const& yaw, core::parameter_t const& pitch,
               core::parameter_t const& roll) {
  for (core::parameter_t const* p : {&position.x, &position.y, &position.z, &yaw, &pitch, &roll})
    kestro_assert(p->impl != nullptr, empty_implementation);
  return evaluate_pose(position, yaw, pitch, roll);
}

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

[[noreturn]] void refuse_storage() { kestro_throw("not implemented"); }

} // namespace

// --- geometry_h

template <class G>
geometry_h<G>::geometry_h(std::vector<vertex_t>&& vertices_, faces_type faces_, std::string&& color,
                          vertex_t&& position_, core::parameter_t&& yaw_, core::parameter_t&& pitch_,
                          core::parameter_t&& roll_)
    : vertices(std::move(vertices_)), faces(std::move(faces_)), color_setting(color_setting_of(std::move(color))),
      position(std::move(position_)), yaw(std::move(yaw_)), pitch(std::move(pitch_)), roll(std::move(roll_)) {}

template <class G>
geometry_h<G>::~geometry_h() = default;

template <class G>
geometry_h<G>* geometry_h<G>::do_clone() const {
  return new geometry_h(*this);
}

template <class G>
void geometry_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  for (vertex_t& v : vertices) walk_vertex(v, visitor, depth);
  walk_vertex(position, visitor, depth);
  yaw.iterate_entities(visitor, depth);
  pitch.iterate_entities(visitor, depth);
  roll.iterate_entities(visitor, depth);
}

template <class G>
void geometry_h<G>::iterate_settings(setting_visitor_type visitor, int depth) {
  constrained_entity_i::iterate_settings(visitor, depth);
  visitor(color_setting);
}

template <class G>
void geometry_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void geometry_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t geometry_h<G>::csg() const {
  std::vector<csg::vector_t> points;
  points.reserve(vertices.size());
  for (vertex_t const& v : vertices) points.push_back(point_of(v));
  pose_t const pose = pose_of(position, yaw, pitch, roll);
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
sphere_h<G>::~sphere_h() = default;

template <class G>
sphere_h<G>* sphere_h<G>::do_clone() const {
  return new sphere_h(*this);
}

template <class G>
void sphere_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  radius.iterate_entities(visitor, depth);
  walk_vertex(position, visitor, depth);
}

template <class G>
void sphere_h<G>::iterate_settings(setting_visitor_type visitor, int depth) {
  constrained_entity_i::iterate_settings(visitor, depth);
  visitor(numslices_setting);
  visitor(numstacks_setting);
  visitor(color_setting);
}

template <class G>
void sphere_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void sphere_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t sphere_h<G>::csg() const {
  int const slices = numslices_setting.get<int>();
  int const stacks = numstacks_setting.get<int>();
  double const r = value_of(radius);
  csg::vector_t const centre = point_of(position);
  return sphere_mesh(r, centre, slices, stacks, color_setting.get<std::string>());
}

// --- cylinder_h

template <class G>
cylinder_h<G>::cylinder_h(core::parameter_t&& radius_, core::parameter_t&& height_, vertex_t&& position_,
                          core::parameter_t&& yaw_, core::parameter_t&& pitch_, core::parameter_t&& roll_,
                          int numslices, std::string&& color)
    : radius(std::move(radius_)), height(std::move(height_)), position(std::move(position_)), yaw(std::move(yaw_)),
      pitch(std::move(pitch_)), roll(std::move(roll_)),
      numslices_setting(count_setting("Number of slices", numslices)),
      color_setting(color_setting_of(std::move(color))) {}

template <class G>
cylinder_h<G>::~cylinder_h() = default;

template <class G>
cylinder_h<G>* cylinder_h<G>::do_clone() const {
  return new cylinder_h(*this);
}

template <class G>
void cylinder_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  radius.iterate_entities(visitor, depth);
  height.iterate_entities(visitor, depth);
  walk_vertex(position, visitor, depth);
  yaw.iterate_entities(visitor, depth);
  pitch.iterate_entities(visitor, depth);
  roll.iterate_entities(visitor, depth);
}

template <class G>
void cylinder_h<G>::iterate_settings(setting_visitor_type visitor, int depth) {
  constrained_entity_i::iterate_settings(visitor, depth);
  visitor(numslices_setting);
  visitor(color_setting);
}

template <class G>
void cylinder_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void cylinder_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t cylinder_h<G>::csg() const {
  int const slices = numslices_setting.get<int>();
  double const r = value_of(radius);
  double const h = value_of(height);
  pose_t const pose = pose_of(position, yaw, pitch, roll);
  return cylinder_mesh(r, h, pose, slices, color_setting.get<std::string>());
}

// --- cone_h

template <class G>
cone_h<G>::cone_h(core::parameter_t&& height_, core::parameter_t&& radius_, vertex_t&& position_,
                  core::parameter_t&& yaw_, core::parameter_t&& pitch_, core::parameter_t&& roll_, int numslices,
                  std::string&& color)
    : height(std::move(height_)), radius(std::move(radius_)), position(std::move(position_)), yaw(std::move(yaw_)),
      pitch(std::move(pitch_)), roll(std::move(roll_)),
      numslices_setting(count_setting("Number of slices", numslices)),
      color_setting(color_setting_of(std::move(color))) {}

template <class G>
cone_h<G>::~cone_h() = default;

template <class G>
cone_h<G>* cone_h<G>::do_clone() const {
  return new cone_h(*this);
}

template <class G>
void cone_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  radius.iterate_entities(visitor, depth);
  height.iterate_entities(visitor, depth);
  walk_vertex(position, visitor, depth);
  yaw.iterate_entities(visitor, depth);
  pitch.iterate_entities(visitor, depth);
  roll.iterate_entities(visitor, depth);
}

template <class G>
void cone_h<G>::iterate_settings(setting_visitor_type visitor, int depth) {
  constrained_entity_i::iterate_settings(visitor, depth);
  visitor(numslices_setting);
  visitor(color_setting);
}

template <class G>
void cone_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void cone_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t cone_h<G>::csg() const {
  int const slices = numslices_setting.get<int>();
  double const h = value_of(height);
  double const r = value_of(radius);
  pose_t const pose = pose_of(position, yaw, pitch, roll);
  return cone_mesh(h, r, pose, slices, color_setting.get<std::string>());
}

template class geometry_h<geometry_t>;
template class sphere_h<geometry_t>;
template class cylinder_h<geometry_t>;
template class cone_h<geometry_t>;

} // namespace kestro::scattering::geometry
