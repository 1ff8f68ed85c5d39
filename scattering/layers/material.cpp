// Material and unit-cell handles.
#include "scattering/layers/material.hpp"

#include "core/entities/handle_copy.hpp"

namespace kestro::core {
// Provides the single compiled instantiation of both handle bases that the header declares extern,
// together with the out-of-line destructors and the clone overrides, which hand the copying to
// clone_handle with the concrete handle type.
template class constrained_entity_t<scattering::material::abc_material_i>;
template class constrained_entity_t<scattering::material::abc_unitcell_i>;
} // namespace kestro::core

namespace kestro::scattering {

using core::clone_handle;

namespace material {
abc_material_i::~abc_material_i() = default;
abc_unitcell_i::~abc_unitcell_i() = default;
} // namespace material

material_t::~material_t() = default;
material_t* material_t::clone() const { return clone_handle(*this); }

unitcell_t::~unitcell_t() = default;
unitcell_t* unitcell_t::clone() const { return clone_handle(*this); }

} // namespace kestro::scattering
