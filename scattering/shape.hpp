// Shape entities: the handle shape_t over abc_shape_i. No implementation of
// the interface exists in this system: shapes are made by a sibling module and
// reach the core as handles, which it copies, clones, walks and destroys.
#pragma once

#include <memory>

#include "core/entities/constrained_entityt.hpp"

namespace kestro::scattering::shape {

/// Interface of shape implementations; adds nothing to the constrained
/// entity operations that this system uses.
class abc_shape_i : public core::entities::constrained_entity_i {
public:
  abc_shape_i() = default;
  abc_shape_i(abc_shape_i const&) = default;
  ~abc_shape_i() override;

  abc_shape_i* do_clone() const override = 0;
};

} // namespace kestro::scattering::shape

namespace kestro::core {
extern template class constrained_entity_t<scattering::shape::abc_shape_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The shape handle. Copies share the implementation.
class shape_t : public core::constrained_entity_t<shape::abc_shape_i> {
public:
  using base_type = core::constrained_entity_t<shape::abc_shape_i>;

  /// An empty handle.
  shape_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit shape_t(std::unique_ptr<shape::abc_shape_i>&& implementation) : base_type(std::move(implementation)) {}
  shape_t(shape_t const&) = default;
  shape_t(shape_t&&) noexcept = default;
  shape_t& operator=(shape_t const&) = default;
  shape_t& operator=(shape_t&&) noexcept = default;
  ~shape_t() override;

  /// A new heap handle (the caller owns it) over the implementation's
  /// do_clone, wired as a new shape. An empty handle gives a new empty handle.
  shape_t* clone() const override;
};

} // namespace kestro::scattering
