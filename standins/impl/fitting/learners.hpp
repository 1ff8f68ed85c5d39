// Stand-in learners for the regression estimator: a deterministic C++ learner
// (a test double of the Python-backed one) and a binding that hands the five
// learner callbacks of python_regressor_h to methods of a Python object, as the
// package's regressor binding does outside the core.
//
//   auto impl = std::make_unique<nearest_learner_h>(models, initial, 100, 10);
//   kestro::standins::install_python_learner_binding();   // fit/predict/score/dumps/loads -> Python methods
#pragma once

#include "core/fitting/estimator.hpp"
#include "core/fitting/python_regressor.hpp"

namespace kestro::standins {

/// Learns by heart: predict answers the targets of the training sample whose
/// features are nearest (squared distance; the first on ties), or `answer`
/// when that is set; score is the mean squared error of those predictions
/// (test samples of another width than the training samples are refused).
class nearest_learner_h : public core::regressor::abc_regressor_h<core::regressor_t> {
public:
  using base_type = core::regressor::abc_regressor_h<core::regressor_t>;

  nearest_learner_h() = default;
  nearest_learner_h(core::modelstack_t models, core::datastack_t initial, int nsamples, int ntests)
      : base_type(std::move(models), std::move(initial), nsamples, ntests) {}
  nearest_learner_h(nearest_learner_h const&) = default;
  ~nearest_learner_h() override;

  nearest_learner_h* do_clone() const override { return new nearest_learner_h(*this); }
  void fit(array_type const& features, array_type const& targets) const override;
  array_type predict(array_type const& features) const override;
  double score(array_type const& features, array_type const& targets) const override;
  /// Record: class version of abc_regressor_h (first time), the estimator record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  mutable array_type learnt_features;
  mutable array_type learnt_targets;
  mutable int fit_calls = 0;
  /// When set (size > 0), what predict answers.
  array_type answer;
};

/// Installs callbacks that call, on the bound Python object, `fit(x, y)`,
/// `predict(x)` (a sequence of floats), `score(x, y)` (a float), `dumps()`
/// (bytes) and `loads(state)`; arrays go as lists of rows of floats. A Python
/// exception sets the flag with "Type: message" as the message ("Type" alone
/// when its text is empty), a failed allocation with "MemoryError"; nothing is
/// left pending. predict converts the items of a copy of the answer, so an
/// item's __float__ that changes the learner's list does not change what is
/// read. Installing is the binding's job; tests call this once.
void install_python_learner_binding();

/// Registers the learners under test names ("test_nearest_regressor",
/// "test_python_regressor") with everything register_fitting_standins registers.
void register_learner_standins();

} // namespace kestro::standins
