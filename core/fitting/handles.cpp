// The seven fitting handles: construction, clone, the data set's variable
// count, handing a data stack to a model stack, the regressor's shake, and
// their handle records.
#include <memory>

#include "core/entities/eventdispatchert.hpp"
#include "core/entities/handle_copy.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/fitting/regressor.hpp"
#include "core/fitting/stacks.hpp"
#include "core/serialization/entity_records.hpp"

namespace kestro::core {

namespace {

/// Leaves a stack implementation of the body subscribed once per distinct
/// member (the generic wiring subscribes per position).
template <class Stack, class H>
void rewire(H& handle) {
  // The cast gives null for an empty handle and for an implementation of another class, so both
  // pass through here untouched.
  if (auto* stack = dynamic_cast<Stack*>(handle.impl.get())) stack->rewire_members();
}

} // namespace

data_t::data_t(std::unique_ptr<data::abc_data_i>&& implementation) : constrained_entity_t(std::move(implementation)) {}
data_t::~data_t() = default;
data_t* data_t::clone() const { return clone_handle(*this); }
// An empty handle counts as zero variables instead of failing.
std::size_t data_t::num_of_variables() const { return impl ? impl->num_of_data_variables() : 0; }

datastack_t::datastack_t(std::unique_ptr<data::abc_datastack_i>&& implementation)
    : constrained_entity_t(entities::noted_for_wiring<data::datastack_h<datastack_t>>(implementation)) {
  // This has to wait for the constructor body, because the base constructor sets impl and wires it
  // by position first. For members A, B, A, three subscriptions become two.
  rewire<data::datastack_h<datastack_t>>(*this);
}
datastack_t::~datastack_t() = default;
void datastack_t::bind_to_children(bool with_value) {
  // The base wiring must come first: it subscribes per position, so running it after rewire would
  // bring the duplicates back.
  constrained_entity_t::bind_to_children(with_value);
  rewire<data::datastack_h<datastack_t>>(*this);
}
datastack_t* datastack_t::clone() const { return clone_handle(*this); }

model_t::model_t(std::unique_ptr<model::abc_model_i>&& implementation)
    : constrained_entity_t(std::move(implementation)) {}
model_t::~model_t() = default;
model_t* model_t::clone() const { return clone_handle(*this); }

modelstack_t::modelstack_t(std::unique_ptr<model::abc_modelstack_i>&& implementation)
    : constrained_entity_t(entities::noted_for_wiring<model::modelstack_h<modelstack_t>>(implementation)) {
  rewire<model::modelstack_h<modelstack_t>>(*this);
}
modelstack_t::~modelstack_t() = default;
void modelstack_t::bind_to_children(bool with_value) {
  constrained_entity_t::bind_to_children(with_value);
  rewire<model::modelstack_h<modelstack_t>>(*this);
}
modelstack_t* modelstack_t::clone() const { return clone_handle(*this); }

void modelstack_t::set_data(datastack_t data) {
  // Both handles are checked together because the next two lines dereference each of them.
  if (!impl || !data.impl) detail::throw_empty_implementation("core/fitting/model", "set_data", __LINE__);
  std::uint64_t const n = impl->size();
  std::uint64_t const m = data.impl->size();
  // One index walks both stacks. With 3 models and 2 data sets, i = 2 would have no data set. Two
  // empty stacks pass, and the loop then does nothing.
  kestro_assert(n == m, "Size mismatch between modelstack and datastack");
  for (std::uint64_t i = 0; i < n; ++i) {
    // The local handle shares its implementation with the one in the stack, so the data set
    // reaches the stack's own model. A model held at positions 0 and 2 ends up with data set 2,
    // the last one given.
    model_t member = impl->model(i);
    member.impl->set_data(data.impl->data(i));
  }
}

cost_t::cost_t(std::unique_ptr<model::abc_cost_i>&& implementation) : constrained_entity_t(std::move(implementation)) {}
cost_t::~cost_t() = default;
cost_t* cost_t::clone() const { return clone_handle(*this); }

optimizer_t::optimizer_t(std::unique_ptr<minimizer_interface>&& implementation)
    : constrained_entity_t(std::move(implementation)) {}
// Only the base is copied, so extra is default-initialized to empty; a defaulted constructor would
// share the pointer between both handles.
optimizer_t::optimizer_t(optimizer_t const& other) : constrained_entity_t(other) {}
optimizer_t& optimizer_t::operator=(optimizer_t const& other) {
  // Without this test, assigning a handle to itself would reach the reset below and lose extra.
  if (this == &other) return *this;
  constrained_entity_t::operator=(other);
  // The reset follows the base assignment, so an exception thrown there leaves extra in place.
  extra.reset();
  return *this;
}
optimizer_t::~optimizer_t() = default;
optimizer_t* optimizer_t::clone() const { return clone_handle(*this); }

regressor_t::regressor_t(std::unique_ptr<regressor::abc_regressor_i>&& implementation)
    : constrained_entity_t(std::move(implementation)) {}
regressor_t::~regressor_t() = default;
regressor_t* regressor_t::clone() const { return clone_handle(*this); }

bool not_trainable(parameter_t const& parameter) {
  // The result is false only for a parameter that is trained and not fixed. The handle must not be
  // empty, since impl is dereferenced unchecked.
  return !parameter.impl->is_trained() || parameter.impl->is_fixed();
}

void regressor_t::shake() {
  if (!impl) return;
  // The filter names what to leave out, not what to shake: a trained but fixed parameter gives
  // !true || true, which is true, and keeps its value.
  impl->shake(exclude_type(&not_trainable));
}

namespace serialization {

template <>
void load_handle<data_t>(cereal::BinaryInputArchive& ar, data_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<datastack_t>(cereal::BinaryInputArchive& ar, datastack_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<model_t>(cereal::BinaryInputArchive& ar, model_t& handle) {
  load_entity_handle(ar, handle);
}
// Passing the handle as modelstack_t rather than as its base lets a bind_to_children call on it
// reach the version that ends with rewire.
template <>
void load_handle<modelstack_t>(cereal::BinaryInputArchive& ar, modelstack_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<cost_t>(cereal::BinaryInputArchive& ar, cost_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<optimizer_t>(cereal::BinaryInputArchive& ar, optimizer_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<regressor_t>(cereal::BinaryInputArchive& ar, regressor_t& handle) {
  load_entity_handle(ar, handle);
}

} // namespace serialization
} // namespace kestro::core
