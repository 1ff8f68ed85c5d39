// Materials and unit cells: the handles material_t and unitcell_t over
// interfaces that sibling modules implement outside this system. The system
// uses them only as constrained entities: walks, replacement of parameters
// and variables, cloning, records and Python binding.
//
//   material_t material = ...;                 // made outside
//   material.reset(old_variable, new_variable); // hands both to the implementation
//   material_t* copy = material.clone();
#pragma once

#include <memory>
#include <utility>

#include "core/entities/constrained_entityt.hpp"

namespace kestro::scattering::material {

/// Interface of material implementations; adds nothing this system calls.
class abc_material_i : public core::entities::constrained_entity_i {
public:
  abc_material_i() = default;
  abc_material_i(abc_material_i const&) = default;
  ~abc_material_i() override;

  abc_material_i* do_clone() const override = 0;
};

/// Interface of unit-cell implementations; adds nothing this system calls.
class abc_unitcell_i : public core::entities::constrained_entity_i {
public:
  abc_unitcell_i() = default;
  abc_unitcell_i(abc_unitcell_i const&) = default;
  ~abc_unitcell_i() override;

  abc_unitcell_i* do_clone() const override = 0;
};

} // namespace kestro::scattering::material

namespace kestro::core {
extern template class constrained_entity_t<scattering::material::abc_material_i>;
extern template class constrained_entity_t<scattering::material::abc_unitcell_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The material handle. Copies share the implementation. Its reset of
/// variables (inherited) hands both variables to the implementation and does
/// nothing on an empty handle.
class material_t : public core::constrained_entity_t<material::abc_material_i> {
public:
  using base_type = core::constrained_entity_t<material::abc_material_i>;

  /// An empty handle.
  material_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit material_t(std::unique_ptr<material::abc_material_i>&& implementation)
      : base_type(std::move(implementation)) {}
  material_t(material_t const&) = default;
  material_t(material_t&&) noexcept = default;
  material_t& operator=(material_t const&) = default;
  material_t& operator=(material_t&&) noexcept = default;
  ~material_t() override;

  /// A new heap handle over the implementation's do_clone, wired as a new
  /// handle; an empty handle gives a new empty handle.
  material_t* clone() const override;
};

/// The unit-cell handle. Copies share the implementation.
class unitcell_t : public core::constrained_entity_t<material::abc_unitcell_i> {
public:
  using base_type = core::constrained_entity_t<material::abc_unitcell_i>;

  /// An empty handle.
  unitcell_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit unitcell_t(std::unique_ptr<material::abc_unitcell_i>&& implementation)
      : base_type(std::move(implementation)) {}
  unitcell_t(unitcell_t const&) = default;
  unitcell_t(unitcell_t&&) noexcept = default;
  unitcell_t& operator=(unitcell_t const&) = default;
  unitcell_t& operator=(unitcell_t&&) noexcept = default;
  ~unitcell_t() override;

  /// As material_t::clone.
  unitcell_t* clone() const override;
};

} // namespace kestro::scattering
