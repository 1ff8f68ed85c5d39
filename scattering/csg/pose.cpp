// Pose arithmetic and colour parsing.
#include "scattering/csg/pose.hpp"

#include <cmath>

#include "scattering/csg/color.hpp"

namespace kestro::scattering {

namespace geometry {

// Applies the product of the three rotations as one expanded matrix, a row per returned component.
// With pitch 90 and the other angles 0, (1, 0, 0) goes to (0, 0, -1) up to rounding.
csg::vector_t rotate_euler_zyx(csg::vector_t v, double yaw, double pitch, double roll) {
  constexpr double pi = 3.141592653589793;
  double const y = yaw * pi / 180.0;
  double const p = pitch * pi / 180.0;
  double const r = roll * pi / 180.0;
  double const cy = std::cos(y), sy = std::sin(y);
  double const cp = std::cos(p), sp = std::sin(p);
  double const cr = std::cos(r), sr = std::sin(r);
  return {cy * cp * v.x + (cy * sp * sr - sy * cr) * v.y + (cy * sp * cr + sy * sr) * v.z,
          sy * cp * v.x + (sy * sp * sr + cy * cr) * v.y + (sy * sp * cr - cy * sr) * v.z,
          -sp * v.x + cp * sr * v.y + cp * cr * v.z};
}

csg::vector_t transform_position(csg::vector_t const& v, pose_t const& pose) {
  csg::vector_t const r = rotate_euler_zyx(v, pose.yaw, pose.pitch, pose.roll);
  return {r.x + pose.position.x, r.y + pose.position.y, r.z + pose.position.z};
}

} // namespace geometry

ColorRGB::ColorRGB(std::string text) {
  // Must come before front(), which is undefined on an empty string. A lone "#" is not caught here
  // and makes std::stoul throw std::invalid_argument.
  if (text.empty()) text = "FF0000";
  if (text.front() == '#') text.erase(0, 1);
  // Parsing stops at the first non-hex character, and short text fills the low bits: "FF" gives
  // pure blue.
  unsigned long const value = std::stoul(text, nullptr, 16);
  // The mask drops bits above the low 24; "#FF8000" gives 1, 128/255 (about 0.502) and 0.
  r = static_cast<float>(static_cast<double>((value >> 16) & 0xFFu) / 255.0);
  g = static_cast<float>(static_cast<double>((value >> 8) & 0xFFu) / 255.0);
  b = static_cast<float>(static_cast<double>(value & 0xFFu) / 255.0);
}

} // namespace kestro::scattering
