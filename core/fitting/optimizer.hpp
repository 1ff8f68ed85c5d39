// Optimizers: minimizers over a model stack, implemented by the package
// outside the core, and their handle optimizer_t.
//
//   optimizer_t o(std::make_unique<my_minimizer_h>());
//   o.extra = something;               // the core never reads or sets it
//   optimizer_t copy = o;              // shares the minimizer; copy.extra is empty
#pragma once

#include <memory>

#include "core/entities/constrained_entityt.hpp"
#include "core/fitting/model.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

namespace optimizer {

/// A minimizer whose entity base is B and which works on model stacks M.
template <class B, class M>
class abc_minimizer_i : public B {
public:
  using modelstack_type = M;
  abc_minimizer_i* do_clone() const override = 0;
};

} // namespace optimizer

using minimizer_interface = optimizer::abc_minimizer_i<entities::constrained_entity_i, modelstack_t>;

/// Handle of a minimizer. Besides the shared implementation it carries one
/// more shared pointer, `extra`, that belongs to its user: copies and clones
/// start with it empty, and the destructor releases it.
class optimizer_t : public constrained_entity_t<minimizer_interface> {
public:
  optimizer_t() = default;
  explicit optimizer_t(std::unique_ptr<minimizer_interface>&& implementation);
  /// Shares `other`'s minimizer; `extra` starts empty.
  optimizer_t(optimizer_t const& other);
  /// Takes `other`'s minimizer share and its `extra` (the source is left empty).
  optimizer_t(optimizer_t&& other) noexcept = default;
  /// Shares `other`'s minimizer and empties `extra`; assigning a handle to
  /// itself changes nothing.
  optimizer_t& operator=(optimizer_t const& other);
  optimizer_t& operator=(optimizer_t&& other) noexcept = default;
  ~optimizer_t() override;

  /// A new heap handle over a copy of the minimizer; its `extra` is empty.
  optimizer_t* clone() const override;

  /// The user's pointer; never set nor read by the core.
  std::shared_ptr<void> extra;
};

namespace serialization {
template <>
void load_handle<optimizer_t>(cereal::BinaryInputArchive& ar, optimizer_t& handle);
} // namespace serialization

} // namespace kestro::core
