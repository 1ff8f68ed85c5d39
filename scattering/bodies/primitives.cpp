// The primitive body classes and their one instantiation over geometry_t.
#include "scattering/bodies/primitives.hpp"

#include <cmath>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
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

/// Refuses a value read at meshing: kestro_exc
/// `<kind> "<name>": <what> is <value>; <rule>`.
[[noreturn]] void refuse_value(abc_geometry_i const& body, char const* kind, std::string const& what, double value,
                               char const* rule) {
  std::ostringstream text;
  text.exceptions(std::ios::badbit);   // a text that cannot be made whole is no message: memory ran out
  text.imbue(std::locale::classic());  // the numbers as the "C" locale writes them, whatever the host chose
  text << kind << " \"" << body.name_setting.get<std::string>() << "\": " << what << " is " << value << "; " << rule;
  kestro_throw(text.str());
}

constexpr char const finite_rule[] = "a position, coordinate or angle must be finite";
constexpr char const size_rule[] = "a size must be finite and not negative";
constexpr char const corner_rule[] = "sizes, position and angles must keep every corner finite";

/// `value` when finite, else refused.
double finite(abc_geometry_i const& body, char const* kind, std::string const& what, double value) {
  if (!std::isfinite(value)) refuse_value(body, kind, what, value, finite_rule);
  return value;
}

/// `value` when finite and not negative, else refused.
double size_value(abc_geometry_i const& body, char const* kind, std::string const& what, double value) {
  if (!std::isfinite(value) || value < 0.0) refuse_value(body, kind, what, value, size_rule);
  return value;
}

/// The pose with every value checked finite.
pose_t checked_pose(abc_geometry_i const& body, char const* kind, pose_t const& pose) {
  finite(body, kind, "position x", pose.position.x);
  finite(body, kind, "position y", pose.position.y);
  finite(body, kind, "position z", pose.position.z);
  finite(body, kind, "yaw", pose.yaw);
  finite(body, kind, "pitch", pose.pitch);
  finite(body, kind, "roll", pose.roll);
  return pose;
}

/// The centre of a sphere, checked finite.
csg::vector_t checked_point(abc_geometry_i const& body, char const* kind, vertex_t const& v) {
  csg::vector_t const p = point_of(v);
  finite(body, kind, "position x", p.x);
  finite(body, kind, "position y", p.y);
  finite(body, kind, "position z", p.z);
  return p;
}

/// Refuses a corner, placed by the body's pose, that is not finite: finite
/// sizes and positions may still add or turn up to more than a double holds.
void check_placed_corner(abc_geometry_i const& body, char const* kind, csg::vector_t const& p) {
  double const xyz[3] = {p.x, p.y, p.z};
  char const* const what[3] = {"placed corner x", "placed corner y", "placed corner z"};
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(xyz[k])) refuse_value(body, kind, what[k], xyz[k], corner_rule);
}

/// What every primitive's mesh ends as: `mesh` when it encloses a volume
/// (encloses_volume), else the empty set. Refuses a corner that is not finite
/// first, so that no such corner reaches a boolean or an X3D text.
csg::csg_t solid_or_empty(abc_geometry_i const& body, char const* kind, csg::csg_t&& mesh) {
  for (csg::polygon_t const& polygon : mesh.polygons)
    for (csg::vertex_t const& corner : polygon.vertices) check_placed_corner(body, kind, corner.pos);
  if (!encloses_volume(mesh)) return csg::csg_t();
  return std::move(mesh);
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
void geometry_h<G>::iterate_unwalked_parameters(abc_geometry_i::parameter_visitor_type const& visitor) {
  if (sizes)
    for (labelled_size& size : *sizes) size.value.iterate_parameters(visitor, true);
}

template <class G>
void geometry_h<G>::iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) {
  abc_geometry_i::iterate_settings(visitor, depth);
  visitor(color_setting);
}

template <class G>
csg::csg_t geometry_h<G>::csg() const {
  char const* const label = kind.c_str();
  if (sizes)
    for (labelled_size const& size : *sizes) size_value(*this, label, size.label, value_of(size.value));
  std::vector<csg::vector_t> points;
  points.reserve(vertices.size());
  char const axis[3] = {'x', 'y', 'z'};
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    csg::vector_t const p = point_of(vertices[i]);
    double const xyz[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(xyz[k]))
        refuse_value(*this, label, "vertex " + std::to_string(i) + " " + axis[k], xyz[k], finite_rule);
    points.push_back(p);
  }
  pose_t const pose = checked_pose(*this, label, evaluate_pose(position, yaw, pitch, roll));
  // The mesh leaves out faces without area, and a face with a corner that is
  // not finite has none: the placed points are checked before.
  for (csg::vector_t const& p : points) check_placed_corner(*this, label, transform_position(p, pose));
  return solid_or_empty(*this, label, explicit_mesh(points, faces, pose, color_setting.get<std::string>()));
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
  double const r = size_value(*this, "sphere", "radius", value_of(radius));
  csg::vector_t const centre = checked_point(*this, "sphere", position);
  if (r == 0.0) return csg::csg_t();  // empty without meshing
  return solid_or_empty(*this, "sphere", sphere_mesh(r, centre, slices, stacks, color_setting.get<std::string>()));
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
  return checked_pose(*this, Derived::kind, evaluate_pose(position, yaw, pitch, roll));
}

template <class Derived, class Sizes>
std::pair<double, double> axial_body_base<Derived, Sizes>::current_sizes() const {
  double const r = size_value(*this, Derived::kind, "radius", value_of(this->radius));
  double const h = size_value(*this, Derived::kind, "height", value_of(this->height));
  return {r, h};
}

// --- cylinder_h

template <class G>
csg::csg_t cylinder_h<G>::csg() const {
  int const slices = this->numslices_setting.template get<int>();
  auto const [r, h] = this->current_sizes();
  pose_t const pose = this->current_pose();
  if (r == 0.0 || h == 0.0) return csg::csg_t();  // empty without meshing
  return solid_or_empty(*this, this->kind,
                        cylinder_mesh(r, h, pose, slices, this->color_setting.template get<std::string>()));
}

// --- cone_h

template <class G>
csg::csg_t cone_h<G>::csg() const {
  int const slices = this->numslices_setting.template get<int>();
  auto const [r, h] = this->current_sizes();
  pose_t const pose = this->current_pose();
  if (r == 0.0 || h == 0.0) return csg::csg_t();  // empty without meshing
  return solid_or_empty(*this, this->kind,
                        cone_mesh(h, r, pose, slices, this->color_setting.template get<std::string>()));
}

template class axial_body_base<cylinder_h<geometry_t>, radius_height_sizes>;
template class axial_body_base<cone_h<geometry_t>, height_radius_sizes>;
template class geometry_h<geometry_t>;
template class sphere_h<geometry_t>;
template class cylinder_h<geometry_t>;
template class cone_h<geometry_t>;

} // namespace kestro::scattering::geometry
