// Out-of-line parts of the body handle and interface, and the one
// instantiation of the constrained handle template over bodies.
#include "scattering/geometry.hpp"

#include <memory>
#include <utility>

namespace kestro::core {
template class constrained_entity_t<scattering::geometry::abc_geometry_i>;
} // namespace kestro::core

namespace kestro::scattering {

namespace geometry {
abc_geometry_i::~abc_geometry_i() = default;
} // namespace geometry

geometry_t::~geometry_t() = default;

geometry_t* geometry_t::clone() const {
  if (!impl) return new geometry_t();
  std::unique_ptr<geometry::abc_geometry_i> copy(impl->do_clone());
  return std::make_unique<geometry_t>(std::move(copy)).release();
}

} // namespace kestro::scattering
