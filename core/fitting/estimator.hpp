// The regression estimator: it learns the inverse of a model stack. Training
// draws the stack's trainable parameters within their bounds, evaluates the
// models at the coordinates of the data stack it was set up for, and records
// each draw as one sample (model output as features, scaled parameter values
// as targets); a learner supplied by a subclass (fit, predict, score) fits on
// them. Prediction turns measured data into parameter values.
//
//   auto impl = std::make_unique<my_learner_h>(models, initial_data, 1000, 100);
//   regressor_t r(std::move(impl));
//   double score = r.impl->train(true, true);    // generate, fit, score on the tests
//   (*r.impl)(std::move(measured), 1e-6);        // trainable parameters take the prediction
//   r.impl->reset_models();                       // back to the initial values and data
//
// Sizes: L is the model stack's data_length, P the number of trainable
// parameters, N and T the numbers of training and test samples.
//
// Threads: `stop` may be called from any thread while `train` runs on another;
// training polls the flag before each sample draw, before the feature hooks and
// before fitting. Everything else is used from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/entities/setting.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/regressor.hpp"

namespace kestro::core::regressor {

/// Most shakes one sample draws before it gives up on a model stack whose
/// constraints do not hold.
inline constexpr unsigned max_feasibility_draws = 10000;

/// The number of "Coordinate mismatch" lines written by this module so far
/// (at most five are written).
unsigned coordinate_mismatch_lines() noexcept;

/// The first index below `n` at which coordinates `a` and `b` mismatch under
/// `tolerance`, or `n` when all match: the rule of the coordinate check
/// (`_approve_data_coordinates`), which reports this index in its line.
/// Differences are d = |a[j] - b[j]| against r = max(1e-10 * max(|a[j]|,
/// |b[j]|), tolerance); a mismatch needs d >= r and d >= tolerance, and a
/// coordinate that is not a number never mismatches.
std::uint64_t first_coordinate_mismatch(double const* a, double const* b, std::uint64_t n, double tolerance) noexcept;

/// The estimator over handle type H (regressor_t). Abstract: the learner is
/// the subclass's fit, predict and score, and do_clone is the subclass's.
template <class H>
class abc_regressor_h : public abc_regressor_i {
public:
  using array_type = array_t<double>;
  using coordinate_hook_type = std::function<array_type(array_type const&, bool)>;
  using data_hook_type = std::function<array_type(array_type const&, bool)>;
  using data_coordinate_hook_type = std::function<array_type(array_type const&, array_type const&, bool)>;

  /// An estimator with empty stacks and counts 1 (what loading starts from).
  abc_regressor_h();
  /// An estimator for `models` set up at `initial` (both must hold an
  /// implementation) with `nsamples` training and `ntests` test samples: the
  /// initial values are the current values of all the stack's parameters.
  abc_regressor_h(modelstack_t models, datastack_t initial, int nsamples, int ntests);
  /// Copies every member: the stacks and settings share their
  /// implementations, the arrays their storage, the hooks are copied and the
  /// stop flag takes the source's current value. No subscription, no observer.
  abc_regressor_h(abc_regressor_h const& other);
  ~abc_regressor_h() override;

  abc_regressor_h* do_clone() const override = 0;

  /// 1. Clears the stop flag. 2. Collects the parameters trainable now and
  /// reads their values. 3. Generates when there are no samples or
  /// `regenerate` is set (counts not above 0 refused first). 4. Puts the
  /// values read back, also when leaving by an exception. 5. With `fit` and
  /// not stopped: fit on the training samples and answer score on the test
  /// samples; else 0.0.
  double train(bool regenerate, bool fit) override;
  /// Sets the stop flag (any thread).
  void stop() override;
  bool is_stopped() const override;
  void operator()(datastack_t&& data, double tolerance) override;
  void reset_models() override;
  modelstack_t modelstack() const override { return model_stack; }
  /// The int value of the sample count setting, widened with sign.
  std::int64_t nsamples() const override;
  std::int64_t ntests() const override;
  std::uint64_t num_train_params() const override { return train_parameters.size(); }
  std::uint64_t data_length() const override;
  array_type c_train() const override { return c_train_array; }
  array_type x_train() const override { return x_train_array; }
  array_type y_train() const override { return y_train_array; }
  array_type c_test() const override { return c_test_array; }
  array_type x_test() const override { return x_test_array; }
  array_type y_test() const override { return y_test_array; }
  void save_train_data(std::string const& path) const override;
  void load_train_data(std::string const& path) override;

  /// The model stack (as its entity interface), then its walk by the depth rule.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// The parameters of the model stack (the constrained base's walk). A deep
  /// walk, the one a parameter replacement runs, then also hands over the
  /// handles held in all_parameters and train_parameters, so that replacing a
  /// parameter through the estimator replaces it in the lists that
  /// reset_models and initial_values pair by position. A walk that is not
  /// deep hands over the model stack's parameters alone.
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override;
  /// The estimator record (see the .cpp for the field order). The initial
  /// values are written in the order in which load recomputes all_parameters
  /// from the model stack as it is now, so that each loaded parameter gets
  /// its own initial value also after the stack was reordered or grown.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// Replaces the six sample arrays with `nsamples` training and `ntests` test
  /// samples. Nothing changes when the stop flag is set, and the samples stay
  /// as they were when the flag is set during the generation or the
  /// generation fails: they are made in new arrays that replace the six
  /// together only once all are complete. The target columns are the
  /// parameters trainable when it is called (`train_parameters` is collected
  /// again once the counts are accepted), which keep the last drawn values
  /// (train restores them).
  void generate_train_data(unsigned long nsamples, unsigned long ntests);

  /// Whether `data` matches the initial data and the model stack in count and
  /// coordinates within `tolerance`; the first kind of mismatch is reported on
  /// the standard error stream (coordinate mismatch lines at most five times
  /// per module).
  bool _approve_data_coordinates(datastack_t const& data, double tolerance) const;

  /// All distinct parameters of the estimator (those of its model stack), in
  /// the order of its parameter walk: what all_parameters is set to at
  /// set-up and on load.
  std::vector<parameter_t> distinct_parameters() const;
  /// Recomputes both parameter lists from the model stack.
  void collect_parameters();
  /// Recomputes `train_parameters`: the distinct trained parameters that are
  /// not fixed now. Training, generation and prediction call it first, since
  /// the stack may have gained models or changed fixed flags meanwhile.
  void collect_train_parameters();

  modelstack_t model_stack;
  setting_t nsamples_setting;
  setting_t ntests_setting;
  array_type initial_values;
  datastack_t initial_data;
  /// Not read or written by the estimator; released with it.
  array_type extra_array;
  array_type c_train_array;
  array_type x_train_array;
  array_type y_train_array;
  array_type c_test_array;
  array_type x_test_array;
  array_type y_test_array;
  /// The distinct trained, free parameters as last collected (construction,
  /// load, train, generation, prediction): the column order of the targets.
  std::vector<parameter_t> train_parameters;
  /// All distinct parameters of the model stack, as initial_values orders them.
  std::vector<parameter_t> all_parameters;
  coordinate_hook_type coordinate_hook;
  data_hook_type data_hook;
  data_coordinate_hook_type data_coordinate_hook;
  std::atomic<bool> stopped{false};
};

extern template class abc_regressor_h<regressor_t>;

} // namespace kestro::core::regressor
