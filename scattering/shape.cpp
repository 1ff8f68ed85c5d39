// Out-of-line parts of the shape handle and interface, and the one
// instantiation of the constrained handle template over shapes.
#include "scattering/shape.hpp"

#include "core/entities/handle_copy.hpp"

#include <memory>
#include <utility>

namespace kestro::core {
template class constrained_entity_t<scattering::shape::abc_shape_i>;
} // namespace kestro::core

namespace kestro::scattering {

namespace shape {
abc_shape_i::~abc_shape_i() = default;
} // namespace shape

shape_t::~shape_t() = default;

shape_t* shape_t::clone() const { return core::clone_handle(*this); }

} // namespace kestro::scattering
