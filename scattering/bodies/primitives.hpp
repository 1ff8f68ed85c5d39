// The primitive bodies: an explicit polygon mesh (boxes and pyramid frustums
// are made as such, see builders.hpp), the sphere, the cylinder and the cone.
// Every size, angle and coordinate is a parameter shared with whoever made
// it, so a change anywhere changes the body's next mesh; the counts and the
// colour are settings of the body.
//
//   geometry_t ball(std::unique_ptr<abc_geometry_i>(new sphere_h<geometry_t>(
//       std::move(radius), 16, 8, std::move(centre), "FFFFFF")));
//   ball.impl->csg();   // 224 triangles around the centre
//
// Each class is a template over the body handle type, instantiated once, with
// geometry_t. Shared parts live in body_base (cloning, refusal of storage)
// and axial_body_base (everything of the cylinder and the cone but their
// meshes). Constructors take every argument as an rvalue and leave the
// caller's object empty; they subscribe to nothing and check nothing but the
// slice and stack counts. A body becomes live (subscribed to its parameters
// and settings) when a geometry_t is built over it.
//
// Local frames and poses: each body is built around its local origin and then
// rotated by Rz(yaw)·Ry(pitch)·Rx(roll) (degrees) and translated by its
// position; the sphere is only translated.
//
// Settings, in the order the setting walk offers them at depth 0:
//   geometry_h  "Name", "Notes", "Color"
//   sphere_h    "Name", "Notes", "Number of slices", "Number of stacks", "Color"
//   cylinder_h, cone_h  "Name", "Notes", "Number of slices", "Color"
// The counts are int settings bounded to [5, 2147483647]; a count outside
// makes the constructor throw kestro_exc "Setting Number of slices: Initial
// value is out of boundaries" (or "Number of stacks"). "Color" is hexadecimal
// text, parsed only when a mesh is made (empty text is "FF0000").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scattering/bodies/body_base.hpp"
#include "scattering/csg/pose.hpp"
#include "scattering/geometry.hpp"
#include "scattering/vertex.hpp"

namespace kestro::scattering::geometry {

/// Smallest slice and stack count a body accepts.
inline constexpr int min_mesh_divisions = 5;
/// Largest slice and stack count a body accepts.
inline constexpr int max_mesh_divisions = 2147483647;

/// A named size of a body for the checks made at meshing.
struct labelled_size {
  /// The argument's name, as the builder calls it ("wx", "height", ...).
  std::string label;
  core::parameter_t value;
};

/// A body given as an explicit polygon mesh: `faces` list indices into
/// `vertices` in winding order (counter-clockwise seen from outside). Child
/// order of the entity walk: each vertex's x, y, z in list order, then the
/// position's x, y, z, then yaw, pitch, roll. Meshing throws kestro_exc
/// "face index out of range" for an index that names no vertex and "wrong
/// number of vertices, expected >=3" for a face of fewer than three.
///
/// Meshing also refuses, with a kestro_exc naming the body and the value, a
/// coordinate, position or angle that is not finite, a size in `sizes`
/// that is not finite or negative, and a corner that is not finite once
/// placed by the pose. Faces without area are left out, and a mesh that
/// encloses no volume (encloses_volume) is the empty mesh, as for every
/// primitive.
template <class G>
class geometry_h : public body_base<geometry_h<G>>, public unwalked_parameters {
public:
  using faces_type = std::vector<std::vector<std::uint64_t>>;

  geometry_h(std::vector<vertex_t>&& vertices, faces_type faces, std::string&& color, vertex_t&& position,
             core::parameter_t&& yaw, core::parameter_t&& pitch, core::parameter_t&& roll);
  /// Shares every parameter and setting of `other`; copies the face lists.
  geometry_h(geometry_h const& other) = default;

  void iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) override;
  /// The deep walk of each size (see unwalked_parameters): a replacement
  /// reaches the copies checked at meshing. The shallow walks offer the sizes
  /// through the vertex expressions only.
  void iterate_unwalked_parameters(abc_geometry_i::parameter_visitor_type const& visitor) override;
  /// The constrained walk (children's settings within depth, "Name",
  /// "Notes"), then "Color".
  void iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) override;
  /// One polygon per face, in face order, corners placed by the pose and
  /// without normals.
  csg::csg_t csg() const override;

  std::vector<vertex_t> vertices;
  faces_type faces;
  core::setting_t color_setting;
  vertex_t position;
  core::parameter_t yaw;
  core::parameter_t pitch;
  core::parameter_t roll;
  /// What the body is called in errors ("box", "pyramid"; "mesh" by default).
  std::string kind = "mesh";
  /// The sizes the vertices were made from, checked at meshing; null for a
  /// mesh given as such. Not children: the entity walk never offers them (the
  /// vertex expressions hold them); only the deep parameter walk of the body
  /// graph does. Shared by a copy, as the vertex expressions are: a
  /// replacement through either then changes the sizes that both check along
  /// with the coordinates that both mesh.
  std::shared_ptr<std::vector<labelled_size>> sizes;
};

/// A sphere of `radius` around `position`, its pole axis along y. Child order
/// of the entity walk: radius, then the position's x, y, z. A sphere that
/// encloses no volume (a radius of zero, or one within the booleans'
/// tolerance, see encloses_volume) meshes to the empty mesh; a radius that is
/// negative or not finite, a centre coordinate that is not finite, or a
/// corner that is not, is refused at meshing (kestro_exc naming the body and
/// the value).
template <class G>
class sphere_h : public body_base<sphere_h<G>> {
public:
  sphere_h(core::parameter_t&& radius, int numslices, int numstacks, vertex_t&& position, std::string&& color);
  sphere_h(sphere_h const& other) = default;

  void iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) override;
  /// The constrained walk, then "Number of slices", "Number of stacks", "Color".
  void iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) override;
  /// 2·slices·(stacks − 1) triangles (see sphere_mesh).
  csg::csg_t csg() const override;

  core::parameter_t radius;
  core::setting_t numslices_setting;
  core::setting_t numstacks_setting;
  vertex_t position;
  core::setting_t color_setting;
};

/// The two sizes of a cylinder, in its member (and constructor) order.
struct radius_height_sizes {
  core::parameter_t radius;
  core::parameter_t height;
};

/// The two sizes of a cone, in its member (and constructor) order: height first.
struct height_radius_sizes {
  core::parameter_t height;
  core::parameter_t radius;
};

/// What the cylinder and the cone share: a body about its local z axis with
/// two size parameters (`Sizes`, the first members), a pose, a slice count
/// and a colour. Members after the sizes: position, yaw, pitch, roll,
/// numslices_setting, color_setting. Child order of the entity walk, the same
/// for both: radius, height, the position's x, y, z, yaw, pitch, roll.
/// Meshing checks the values as the sphere does: a body that encloses no
/// volume (a zero radius or height, or one within the booleans' tolerance)
/// gives the empty mesh; a negative or non-finite size, a non-finite position
/// or angle and a placed corner that is not finite are refused.
/// Abstract: the classes over it add their mesh.
template <class Derived, class Sizes>
class axial_body_base : public body_base<Derived>, public Sizes {
public:
  /// The two sizes come in the order `Sizes` declares them (radius, height
  /// for the cylinder; height, radius for the cone) and are moved in with
  /// the other arguments. The classes over this one take this constructor.
  axial_body_base(core::parameter_t&& first_size, core::parameter_t&& second_size, vertex_t&& position,
                  core::parameter_t&& yaw, core::parameter_t&& pitch, core::parameter_t&& roll, int numslices,
                  std::string&& color);

  void iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) override;
  /// The constrained walk, then "Number of slices", "Color".
  void iterate_settings(abc_geometry_i::setting_visitor_type visitor, int depth) override;

  vertex_t position;
  core::parameter_t yaw;
  core::parameter_t pitch;
  core::parameter_t roll;
  core::setting_t numslices_setting;
  core::setting_t color_setting;

protected:
  axial_body_base(axial_body_base const& other) = default;
  ~axial_body_base() override = default;

  /// The current pose; refuses an empty handle and a value that is not finite.
  pose_t current_pose() const;
  /// The current radius and height (refused when negative or not finite).
  std::pair<double, double> current_sizes() const;
};

/// A cylinder of `radius` along its local z axis, `height` long, centred on
/// its local origin (z from −height/2 to +height/2). Constructor arguments:
/// radius, height, position, yaw, pitch, roll, numslices, color.
template <class G>
class cylinder_h : public axial_body_base<cylinder_h<G>, radius_height_sizes> {
public:
  using axial_body_base<cylinder_h, radius_height_sizes>::axial_body_base;
  /// What the body is called in errors.
  static constexpr char const kind[] = "cylinder";
  cylinder_h(cylinder_h const& other) = default;

  /// 3·slices polygons (see cylinder_mesh).
  csg::csg_t csg() const override;
};

/// A cone along its local z axis whose base circle of `radius` lies at
/// z = −height and whose apex is at z = +height: the cone is 2·height long
/// from base to apex, twice as long as a cylinder of the same height. Its
/// members and constructor take height before radius (constructor arguments:
/// height, radius, position, yaw, pitch, roll, numslices, color); the entity
/// walk offers radius before height.
template <class G>
class cone_h : public axial_body_base<cone_h<G>, height_radius_sizes> {
public:
  using axial_body_base<cone_h, height_radius_sizes>::axial_body_base;
  /// What the body is called in errors.
  static constexpr char const kind[] = "cone";
  cone_h(cone_h const& other) = default;

  /// 2·slices triangles (see cone_mesh).
  csg::csg_t csg() const override;
};

extern template class axial_body_base<cylinder_h<geometry_t>, radius_height_sizes>;
extern template class axial_body_base<cone_h<geometry_t>, height_radius_sizes>;
extern template class geometry_h<geometry_t>;
extern template class sphere_h<geometry_t>;
extern template class cylinder_h<geometry_t>;
extern template class cone_h<geometry_t>;

} // namespace kestro::scattering::geometry
