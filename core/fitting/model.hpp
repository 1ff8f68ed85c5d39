// Models, ordered stacks of models and costs, as the fitting code sees them:
// the model and cost interfaces (implemented by the package outside the core),
// the model stack interface (implemented by modelstack_h, stacks.hpp) and
// their handles.
//
//   modelstack_t models(std::make_unique<model::modelstack_h<modelstack_t>>());
//   models.impl->add(model_t(std::make_unique<my_model_h>(...)));
//   models.set_data(measured);        // model i takes data set i
//   double sum = (*models.impl)(false, false);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/array.hpp"
#include "core/entities/constrained_entityt.hpp"
#include "core/fitting/data.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

class model_t;
class modelstack_t;
class cost_t;

namespace model {

/// A model. Its implementations are made outside the core; these are the
/// operations the core calls, in slot order after the constrained entity's.
class abc_model_i : public entities::constrained_entity_i {
public:
  abc_model_i* do_clone() const override = 0;
  /// Evaluates the model (the flags are the implementation's); the model
  /// stack sums the results of its members.
  virtual double operator()(bool first, bool second) = 0;
  /// The number of values one evaluation produces.
  virtual std::uint64_t data_length() const = 0;
  /// Computes the model's values at `coordinates` (data_length values).
  virtual void calculate(array_t<double> const& coordinates, bool first, bool second) = 0;
  /// The values of the last calculate: exactly data_length of them.
  virtual array_t<double> model_values() const = 0;
  /// Makes `data` the model's data set.
  virtual void set_data(data_t data) = 0;
  virtual void stop() = 0;
  virtual void reset_cancellation() = 0;
  virtual void cache_snapshots() = 0;
};

/// A cost function; implemented outside the core.
class abc_cost_i : public entities::constrained_entity_i {
public:
  abc_cost_i* do_clone() const override = 0;
};

/// An ordered list of models; implemented by modelstack_h. Own operations in
/// this slot order after the constrained entity's.
class abc_modelstack_i : public entities::constrained_entity_i {
public:
  abc_modelstack_i* do_clone() const override = 0;
  virtual void add(model_t&& member) = 0;
  virtual void set(unsigned long index, model_t&& member) = 0;
  virtual std::uint64_t size() const = 0;
  virtual void erase(unsigned long index) = 0;
  virtual void erase_all() = 0;
  virtual double operator()(bool first, bool second) = 0;
  virtual std::uint64_t data_length() const = 0;
  virtual model_t model(unsigned long index) const = 0;
  virtual void iterate_models(std::function<void(model_t&)> visitor) = 0;
  virtual void stop() = 0;
  virtual void reset_cancellation() = 0;
  virtual void cache_snapshots() = 0;
};

} // namespace model

/// Handle of a model.
class model_t : public constrained_entity_t<model::abc_model_i> {
public:
  model_t() = default;
  explicit model_t(std::unique_ptr<model::abc_model_i>&& implementation);
  model_t(model_t const&) = default;
  model_t(model_t&&) noexcept = default;
  model_t& operator=(model_t const&) = default;
  model_t& operator=(model_t&&) noexcept = default;
  ~model_t() override;

  model_t* clone() const override;
};

/// Handle of a model stack. Building it over an implementation of
/// modelstack_h leaves the stack subscribed once to each distinct member.
class modelstack_t : public constrained_entity_t<model::abc_modelstack_i> {
public:
  modelstack_t() = default;
  explicit modelstack_t(std::unique_ptr<model::abc_modelstack_i>&& implementation);
  modelstack_t(modelstack_t const&) = default;
  modelstack_t(modelstack_t&&) noexcept = default;
  modelstack_t& operator=(modelstack_t const&) = default;
  modelstack_t& operator=(modelstack_t&&) noexcept = default;
  ~modelstack_t() override;

  /// The generic wiring of a handle (one subscription per member position),
  /// then one subscription per distinct member, as a new stack has them; so
  /// any reader of a handle record leaves a loaded stack relaying each member
  /// while a position holds it.
  void bind_to_children(bool with_value);

  modelstack_t* clone() const override;

  /// Gives data set i of `data` to model i, for every i in order. Stacks of
  /// different sizes are refused with kestro_exc "Size mismatch between
  /// modelstack and datastack" before any model is touched; a model's own
  /// failure stops the loop there (models before it keep their new data). An
  /// empty handle on either side is refused with the empty-implementation error.
  void set_data(datastack_t data);
};

/// Handle of a cost function.
class cost_t : public constrained_entity_t<model::abc_cost_i> {
public:
  cost_t() = default;
  explicit cost_t(std::unique_ptr<model::abc_cost_i>&& implementation);
  cost_t(cost_t const&) = default;
  cost_t(cost_t&&) noexcept = default;
  cost_t& operator=(cost_t const&) = default;
  cost_t& operator=(cost_t&&) noexcept = default;
  ~cost_t() override;

  cost_t* clone() const override;
};

namespace serialization {
template <>
void load_handle<model_t>(cereal::BinaryInputArchive& ar, model_t& handle);
/// A model stack is then subscribed once to each distinct member.
template <>
void load_handle<modelstack_t>(cereal::BinaryInputArchive& ar, modelstack_t& handle);
template <>
void load_handle<cost_t>(cereal::BinaryInputArchive& ar, cost_t& handle);
} // namespace serialization

} // namespace kestro::core
