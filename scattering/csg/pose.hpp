// Placement of bodies: a rotation by Euler angles in degrees, then a
// translation. Positions are rotated and translated (transform_position),
// directions such as vertex normals only rotated (rotate_euler_zyx).
//
//   pose_t pose{vector_t(1, 2, 3), 90.0, 0.0, 0.0};
//   transform_position(vector_t(1, 0, 0), pose);  // (1, 3, 3) up to rounding
#pragma once

#include "core/errors.hpp"
#include "scattering/csg/vector.hpp"

namespace kestro::scattering::geometry {

/// A pose with every value evaluated: rotation Rz(yaw)·Ry(pitch)·Rx(roll),
/// angles in degrees, then translation by `position`.
struct pose_t {
  csg::vector_t position;
  double yaw = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
};

/// `v` rotated by Rz(yaw)·Ry(pitch)·Rx(roll): roll about x acts first, then
/// pitch about y, then yaw about z. Angles in degrees; all three 0 returns `v`.
/// Nothing is checked: non-finite input gives non-finite output.
csg::vector_t rotate_euler_zyx(csg::vector_t v, double yaw, double pitch, double roll);

/// `v` rotated by the pose's angles, then translated by its position.
csg::vector_t transform_position(csg::vector_t const& v, pose_t const& pose);

namespace detail {
/// The current value of a parameter handle, computed by its implementation's
/// call operator at the moment of the call. An empty handle throws kestro_exc
/// "Implementation is empty".
template <class Parameter>
double parameter_value(Parameter const& p) {
  kestro_assert(p.impl != nullptr, "Implementation is empty");
  return static_cast<double>((*p.impl)());
}
} // namespace detail

/// Reads the current values of a body's position (a vertex of three parameter
/// handles x, y, z) and of its yaw, pitch and roll parameters. The values are
/// taken as they are (angles in degrees, non-finite values included). A
/// handle without implementation throws kestro_exc "Implementation is empty".
template <class Vertex, class Parameter>
pose_t evaluate_pose(Vertex const& position, Parameter const& yaw, Parameter const& pitch, Parameter const& roll) {
  pose_t pose;
  pose.position = csg::vector_t(detail::parameter_value(position.x), detail::parameter_value(position.y),
                                detail::parameter_value(position.z));
  pose.yaw = detail::parameter_value(yaw);
  pose.pitch = detail::parameter_value(pitch);
  pose.roll = detail::parameter_value(roll);
  return pose;
}

} // namespace kestro::scattering::geometry
