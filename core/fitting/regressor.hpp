// Regressors: estimators that learn the inverse of a model stack (the
// regression estimator abc_regressor_h and its Python-backed form), and their
// handle regressor_t.
//
//   regressor_t r(std::make_unique<regressor::python_regressor_h<regressor_t>>(...));
//   r.shake();                          // new values for the trained, free parameters only
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/array.hpp"
#include "core/entities/constrained_entityt.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

namespace regressor {

/// A regression estimator. Own operations in this slot order after the
/// constrained entity's; the learner itself is the last three.
class abc_regressor_i : public entities::constrained_entity_i {
public:
  abc_regressor_i* do_clone() const override = 0;
  /// Generates samples when there are none or `regenerate` is set; with
  /// `fit`, fits the learner and answers its score on the test samples.
  virtual double train(bool regenerate, bool fit) = 0;
  /// Asks a running training to stop; may be called from any thread.
  virtual void stop() = 0;
  virtual bool is_stopped() const = 0;
  /// Turns measured data into values of the trainable parameters.
  virtual void operator()(datastack_t&& data, double tolerance) = 0;
  /// Puts back the initial parameter values and the initial data.
  virtual void reset_models() = 0;
  virtual modelstack_t modelstack() const = 0;
  virtual std::int64_t nsamples() const = 0;
  virtual std::int64_t ntests() const = 0;
  virtual std::uint64_t num_train_params() const = 0;
  virtual std::uint64_t data_length() const = 0;
  virtual array_t<double> c_train() const = 0;
  virtual array_t<double> x_train() const = 0;
  virtual array_t<double> y_train() const = 0;
  virtual array_t<double> c_test() const = 0;
  virtual array_t<double> x_test() const = 0;
  virtual array_t<double> y_test() const = 0;
  virtual void save_train_data(std::string const& path) const = 0;
  virtual void load_train_data(std::string const& path) = 0;
  virtual void fit(array_t<double> const& features, array_t<double> const& targets) const = 0;
  virtual array_t<double> predict(array_t<double> const& features) const = 0;
  virtual double score(array_t<double> const& features, array_t<double> const& targets) const = 0;
};

} // namespace regressor

/// Handle of a regressor.
class regressor_t : public constrained_entity_t<regressor::abc_regressor_i> {
public:
  regressor_t() = default;
  explicit regressor_t(std::unique_ptr<regressor::abc_regressor_i>&& implementation);
  regressor_t(regressor_t const&) = default;
  regressor_t(regressor_t&&) noexcept = default;
  regressor_t& operator=(regressor_t const&) = default;
  regressor_t& operator=(regressor_t&&) noexcept = default;
  ~regressor_t() override;

  regressor_t* clone() const override;

  using constrained_entity_t::shake;
  /// New random values, within their bounds, for the parameters of the
  /// implementation's walk that are trained and not fixed; the others keep
  /// theirs. Nothing on an empty handle.
  void shake() override;
};

/// The trainable-parameter filter: true (leave out) for a parameter that is
/// not trained or is fixed.
bool not_trainable(parameter_t const& parameter);

namespace serialization {
template <>
void load_handle<regressor_t>(cereal::BinaryInputArchive& ar, regressor_t& handle);
} // namespace serialization

} // namespace kestro::core
