// A point of a body: three fit parameters, one per axis, so that a coordinate
// can be a constant, a free parameter or an expression, and a change of that
// parameter moves the point.
//
//   vertex_t p = kestro::vertex(x, y, z);   // shares x, y and z
//   vertex_t q = p;                         // shares them again
//   vertex_t r = std::move(p);              // p's three handles are now empty
//
// Coordinates carry no unit of their own: they are in the units the caller
// uses for every size of a body.
#pragma once

#include "core/entities/parameter.hpp"

namespace kestro::scattering {

/// A plain value: copies share the three parameter implementations (nothing
/// is cloned), a move leaves the source's three handles empty, destruction
/// releases z, then y, then x. A handle may be empty; meshing refuses a body
/// whose vertex has an empty coordinate.
class vertex_t {
public:
  core::parameter_t x;
  core::parameter_t y;
  core::parameter_t z;
};

} // namespace kestro::scattering

namespace kestro {

/// A vertex holding the three given handles (moved in, so it shares their
/// implementations). Cannot fail.
inline scattering::vertex_t vertex(core::parameter_t x, core::parameter_t y, core::parameter_t z) {
  return scattering::vertex_t{std::move(x), std::move(y), std::move(z)};
}

} // namespace kestro
