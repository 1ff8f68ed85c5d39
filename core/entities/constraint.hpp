// Constraints on an entity's parameters. A constraint is a handle,
// constraint_t, over a shared implementation of abc_constraint_i; the
// implementation classes are made outside this system. The core walks
// constraints (constrained_entity_i::iterate_constraints), clones, saves and
// loads them, and asks each whether it holds (is_feasible).
#pragma once

#include <memory>

#include "core/entities/parameter.hpp"

namespace kestro::core {

namespace entities {

/// Implementation interface of constraints: an entity implementation (its
/// children are typically the parameters it constrains) with one query.
class abc_constraint_i : public entity_i<parameter_t, variable_t, setting_t> {
public:
  abc_constraint_i() = default;
  abc_constraint_i(abc_constraint_i const&) = default;
  ~abc_constraint_i() override;

  abc_constraint_i* do_clone() const override = 0;
  /// True when the constraint holds for the current parameter values.
  virtual bool is_satisfied() const = 0;
};

} // namespace entities

/// The constraint handle. Copies share the implementation.
class constraint_t : public entity_t<entities::abc_constraint_i> {
public:
  using base_type = entity_t<entities::abc_constraint_i>;

  /// An empty handle.
  constraint_t() = default;
  /// Takes a new implementation and wires it to its children and settings.
  explicit constraint_t(std::unique_ptr<entities::abc_constraint_i>&& implementation);
  constraint_t(constraint_t const&) = default;
  constraint_t(constraint_t&&) noexcept = default;
  constraint_t& operator=(constraint_t const&) = default;
  constraint_t& operator=(constraint_t&&) noexcept = default;
  ~constraint_t() override;

  /// A new heap handle (the caller owns it) over the implementation's
  /// do_clone, wired as a new handle is. An empty handle clones to an empty one.
  constraint_t* clone() const override;
};

} // namespace kestro::core
