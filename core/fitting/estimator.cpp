// Training, prediction, coordinate check, record and training-data file of the
// regression estimator.
#include "core/fitting/estimator.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <cxxabi.h>

#include <cereal/archives/binary.hpp>

#include "core/fitting/stacks.hpp"
#include "core/number_text.hpp"
#include "core/python/exceptions.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/file_io.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/value_records.hpp"

namespace kestro::core::regressor {

namespace {

/// Coordinate mismatch lines written by this module; the limit is five.
std::atomic<unsigned> mismatch_count{0};
constexpr unsigned mismatch_line_limit = 5;

/// Counts one more mismatch line unless five were written; answers whether
/// the caller may write it.
bool take_mismatch_line() noexcept {
  unsigned seen = mismatch_count.load();
  while (seen < mismatch_line_limit)
    if (mismatch_count.compare_exchange_weak(seen, seen + 1)) return true;
  return false;
}

using array_type = array_t<double>;

/// a * b, refused with kestro_exc naming `what` when it overflows 64 bits.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, char const* what) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    kestro_throw(std::string("regressor: ") + what + " is too large (" + std::to_string(a) + " x " +
                 std::to_string(b) + ")");
  return product;
}

/// A new array of rows x cols values (contents not set).
array_type shaped(std::uint64_t rows, std::uint64_t cols, char const* what) {
  array_type out(checked_product(rows, cols, what));
  out.rows = rows;
  out.cols = cols;
  return out;
}

/// A view of `n` values of `base` from `offset`, sharing its ownership (no
/// allocation). Null storage is refused as the array's own view constructor
/// refuses it.
array_type view_of(array_type const& base, std::uint64_t offset, std::uint64_t n) {
  if (!base.storage) kestro_throw("array_t: nullptr is not allowed");
  array_type view;
  view.storage = std::shared_ptr<double>(base.storage, base.storage.get() + offset);
  view.size = n;
  view.rows = 1;
  view.cols = n;
  return view;
}

/// The first index from `from` below `n` at which a and b are not equal (a NaN
/// is equal to nothing), or n. A block whose bytes are all the same holds only
/// equal values (or the same NaN, which the caller lets match anyway) and is
/// passed over by one memcmp; only a block with differing bytes is compared
/// value by value. A long run of equal values so costs about its reading.
std::uint64_t first_unequal(double const* a, double const* b, std::uint64_t from, std::uint64_t n) noexcept {
  constexpr std::uint64_t block = 512;
  std::uint64_t j = from;
  for (; n - j >= block; j += block)
    if (std::memcmp(a + j, b + j, block * sizeof(double)) != 0)
      for (std::uint64_t k = j; k < j + block; ++k)
        if (a[k] != b[k]) return k;
  for (; j < n; ++j)
    if (a[j] != b[j]) return j;
  return n;
}

/// The difference of two coordinates and the tolerance it is held against.
struct coordinate_gap {
  double diff;           ///< |a - b|
  double rel_tolerance;  ///< max(1e-10 * max(|a|, |b|), tolerance)
  /// Whether a and b mismatch: the difference reaches both tolerances. A
  /// coordinate that is not a number on either side never mismatches.
  bool mismatch;
};

coordinate_gap gap_of(double a, double b, double tolerance) noexcept {
  double const d = std::fabs(a - b);
  if (std::isnan(a) || std::isnan(b)) return {d, tolerance, false};
  double const larger = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  double const scaled = 1e-10 * larger;  // never NaN here: both sides are numbers
  double const r = scaled > tolerance ? scaled : tolerance;
  return {d, r, d >= r && d >= tolerance};
}

/// Copies the `n` first values of `from` into `to` at `offset`.
void copy_into(array_type& to, std::uint64_t offset, array_type const& from, std::uint64_t n) {
  if (n == 0) return;
  std::memcpy(to.storage.get() + offset, from.storage.get(), n * sizeof(double));
}

std::int64_t int_setting(setting_t const& setting) {
  return static_cast<std::int64_t>(setting.get<int>());
}

/// A count read from a setting, refused with `message` unless above 0.
std::uint64_t positive_count(std::int64_t value, char const* message) {
  kestro_assert(value > 0, message);
  return static_cast<std::uint64_t>(value);
}

/// The six sample arrays, made together and installed together.
struct sample_arrays {
  array_type x_train, y_train, c_train, x_test, y_test, c_test;

  /// Moves all six into the estimator's members.
  template <class Estimator>
  void install_into(Estimator& e) noexcept {
    e.x_train_array = std::move(x_train);
    e.y_train_array = std::move(y_train);
    e.c_train_array = std::move(c_train);
    e.x_test_array = std::move(x_test);
    e.y_test_array = std::move(y_test);
    e.c_test_array = std::move(c_test);
  }
};

} // namespace

unsigned coordinate_mismatch_lines() noexcept { return mismatch_count.load(); }

std::uint64_t first_coordinate_mismatch(double const* a, double const* b, std::uint64_t n, double tolerance) noexcept {
  // Equal coordinates always match (the common case): skip runs of them a
  // block at a time, and apply the tolerance rule to the others only.
  for (std::uint64_t j = first_unequal(a, b, 0, n); j < n; j = first_unequal(a, b, j + 1, n))
    if (gap_of(a[j], b[j], tolerance).mismatch) return j;
  return n;
}

template <class H>
abc_regressor_h<H>::abc_regressor_h()
    : nsamples_setting(kestro::setting("nsamples", 1, "", false)),
      ntests_setting(kestro::setting("ntests", 1, "", false)) {}

template <class H>
abc_regressor_h<H>::abc_regressor_h(modelstack_t models, datastack_t initial, int nsamples, int ntests)
    : model_stack(std::move(models)),
      nsamples_setting(kestro::setting("nsamples", nsamples, "", false)),
      ntests_setting(kestro::setting("ntests", ntests, "", false)),
      initial_data(std::move(initial)) {
  kestro_assert(model_stack.impl && initial_data.impl, "regressor: model stack and initial data must not be empty");
  collect_parameters();
  initial_values = array_type(all_parameters.size());
  if (!all_parameters.empty()) parameter_t::get_parameter_values(all_parameters, initial_values);
}

template <class H>
abc_regressor_h<H>::abc_regressor_h(abc_regressor_h const& other)
    : abc_regressor_i(other),
      model_stack(other.model_stack),
      nsamples_setting(other.nsamples_setting),
      ntests_setting(other.ntests_setting),
      initial_values(other.initial_values),
      initial_data(other.initial_data),
      extra_array(other.extra_array),
      c_train_array(other.c_train_array),
      x_train_array(other.x_train_array),
      y_train_array(other.y_train_array),
      c_test_array(other.c_test_array),
      x_test_array(other.x_test_array),
      y_test_array(other.y_test_array),
      train_parameters(other.train_parameters),
      all_parameters(other.all_parameters),
      coordinate_hook(other.coordinate_hook),
      data_hook(other.data_hook),
      data_coordinate_hook(other.data_coordinate_hook),
      stopped(other.stopped.load()) {}

template <class H>
abc_regressor_h<H>::~abc_regressor_h() = default;

template <class H>
std::vector<parameter_t> abc_regressor_h<H>::distinct_parameters() const {
  return this->parameters(exclude_type([](parameter_t const&) { return false; }), false);
}

template <class H>
void abc_regressor_h<H>::collect_parameters() {
  all_parameters = distinct_parameters();
  collect_train_parameters();
}

template <class H>
void abc_regressor_h<H>::collect_train_parameters() {
  train_parameters = this->parameters(exclude_type(&not_trainable), false);
}

template <class H>
void abc_regressor_h<H>::iterate_entities(entity_visitor_type visitor, int depth) {
  if (model_stack.impl) model_stack.iterate_entities(visitor, depth);
}

template <class H>
void abc_regressor_h<H>::iterate_parameters(parameter_visitor_type visitor, bool deep) {
  if (!deep) {
    abc_regressor_i::iterate_parameters(std::move(visitor), false);
    return;
  }
  abc_regressor_i::iterate_parameters(visitor, true);
  // The lists' own handles, by reference: a replacement assigns them in place.
  for (auto* list : {&all_parameters, &train_parameters})
    for (auto& p : *list) p.iterate_parameters(visitor, true);
}

template <class H>
std::int64_t abc_regressor_h<H>::nsamples() const {
  return int_setting(nsamples_setting);
}

template <class H>
std::int64_t abc_regressor_h<H>::ntests() const {
  return int_setting(ntests_setting);
}

template <class H>
std::uint64_t abc_regressor_h<H>::data_length() const {
  return model_stack.impl ? model_stack.impl->data_length() : 0;
}

template <class H>
void abc_regressor_h<H>::stop() {
  stopped.store(true);
}

template <class H>
bool abc_regressor_h<H>::is_stopped() const {
  return stopped.load();
}

// --- training

template <class H>
KESTRO_CATCHES_FORCED_UNWIND double abc_regressor_h<H>::train(bool regenerate, bool fit_learner) {
  stopped.store(false);
  // The parameters trainable now, which the draws shake: the stack's models
  // and their fixed flags may have changed since the estimator was made.
  collect_train_parameters();
  // The list this call restores, kept apart from the member: a learner or an
  // observer may call back into the estimator during the generation and so
  // collect the member again, and the values read here belong to these
  // parameters.
  std::vector<parameter_t> trained = train_parameters;
  array_type before(trained.size());
  parameter_t::get_parameter_values(trained, before);
  try {
    if (x_train_array.size == 0 || regenerate) {
      std::uint64_t const n = positive_count(nsamples(), "Number of samples must be greater than 0");
      std::uint64_t const t = positive_count(ntests(), "Number of tests must be greater than 0");
      generate_train_data(n, t);
    }
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread at exit (from inside a Python
    // hook or learner): restoring would fire the parameters' observers and
    // so end the thread a second time inside this handler. The process is
    // ending; the values are left as they are.
    throw;
  } catch (...) {
    parameter_t::set_parameter_values(trained, before, true);
    throw;
  }
  parameter_t::set_parameter_values(trained, before, true);
  if (!fit_learner || stopped.load()) return 0.0;
  this->fit(x_train_array, y_train_array);
  return this->score(x_test_array, y_test_array);
}

namespace {

/// The sample loop of one generation: features and targets of one sample
/// straight into its rows, for models of known lengths.
template <class Estimator>
class sample_maker {
public:
  /// Targets are written for `trained`, the list the generation started
  /// with: the estimator's own list may be collected again by a call back
  /// into it while the samples are drawn.
  sample_maker(Estimator& estimator, std::vector<parameter_t> trained, std::uint64_t length)
      : self(estimator), trained(std::move(trained)), L(length), P(this->trained.size()) {
    estimator.model_stack.impl->iterate_models([this](model_t& m) { models.push_back(m); });
    lengths.reserve(models.size());
    std::uint64_t total = 0;
    for (auto& m : models) {
      std::uint64_t const n = m.impl->data_length();
      kestro_assert(!__builtin_add_overflow(total, n, &total), "regressor: model data lengths overflow");
      lengths.push_back(n);
    }
    kestro_assert(total == L, "regressor: the models' data lengths total " + std::to_string(total) +
                                  ", the model stack's data length is " + std::to_string(L));
  }

  /// Writes sample `row` into `features` and `targets` with coordinates from
  /// position `coordinate_offset` of `coordinates`. Answers false when the
  /// stop flag ended the draws.
  bool make(array_type const& coordinates, std::uint64_t coordinate_offset, array_type& features,
            array_type& targets, std::uint64_t row) {
    if (!draw()) return false;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < models.size(); ++k) {
      std::uint64_t const n = lengths[k];
      auto& model = *models[k].impl;
      model.calculate(view_of(coordinates, coordinate_offset + offset, n), false, false);
      array_type const values = model.model_values();
      if (values.size != n)
        kestro_throw("regressor: model " + std::to_string(k) + " gave " + std::to_string(values.size) +
                     " values, its data length is " + std::to_string(n));
      copy_into(features, row * L + offset, values, n);
      offset += n;
    }
    // The scaled values of get_scaled_parameter_values, written in place: its
    // size check would build its message on every sample.
    double* target = targets.storage.get() + row * P;
    for (std::uint64_t k = 0; k < P; ++k) {
      auto& p = *trained[k].impl;
      double const lo = p.min(false);
      double const hi = p.max(false);
      target[k] = parameter_t::to_unit_scale(p.value(), lo, hi);
    }
    return true;
  }

private:
  /// Shakes the trainable parameters until the stack's constraints hold, at
  /// most max_feasibility_draws times, polling the stop flag between draws.
  bool draw() {
    auto& stack = *self.model_stack.impl;
    for (unsigned attempt = 0; attempt < max_feasibility_draws; ++attempt) {
      if (self.stopped.load()) return false;
      stack.shake(typename Estimator::exclude_type(&not_trainable));
      if (stack.is_feasible()) return true;
    }
    kestro_throw("no feasible parameter values found after " + std::to_string(max_feasibility_draws) + " draws");
  }

  Estimator& self;
  std::vector<parameter_t> const trained;
  std::uint64_t const L;
  std::uint64_t const P;
  std::vector<model_t> models;
  std::vector<std::uint64_t> lengths;
};

} // namespace

template <class H>
void abc_regressor_h<H>::generate_train_data(unsigned long nsamples_count, unsigned long ntests_count) {
  if (stopped.load()) return;
  std::uint64_t const N = nsamples_count;
  std::uint64_t const T = ntests_count;
  kestro_assert(N > 0, "Number of samples must be greater than 0");
  kestro_assert(T > 0, "Number of tests must be greater than 0");
  kestro_assert(static_cast<bool>(model_stack.impl), "regressor: no model stack");
  // The target columns are the parameters the draws shake: those trainable now.
  collect_train_parameters();
  // Kept apart from the member, which a hook, model or observer calling back
  // into the estimator may collect again before the samples are complete.
  std::vector<parameter_t> trained = train_parameters;
  std::uint64_t const P = trained.size();
  std::uint64_t const L = model_stack.impl->data_length();
  kestro_assert(L > 0, "regressor: the model stack's data length is 0");
  kestro_assert(P > 0, "regressor: the model stack has no trainable parameters");

  // Every size is checked before anything is allocated.
  checked_product(N, L, "N x L");
  checked_product(N, P, "N x P");
  checked_product(T, L, "T x L");
  checked_product(T, P, "T x P");

  // Base coordinate row: the initial data's coordinates, which must total L.
  kestro_assert(static_cast<bool>(initial_data.impl), "regressor: no initial data");
  std::uint64_t total = 0;
  initial_data.impl->iterate_data([&total](data_t const& d) { total += d.impl->coordinates().size; });
  kestro_assert(total == L, "regressor: the initial data hold " + std::to_string(total) +
                                " coordinates, the model stack's data length is " + std::to_string(L));
  array_type base(L);
  std::uint64_t offset = 0;
  initial_data.impl->iterate_data([&base, &offset](data_t const& d) {
    array_type const c = d.impl->coordinates();
    copy_into(base, offset, c, c.size);
    offset += c.size;
  });

  sample_arrays made;
  made.x_train = shaped(N, L, "N x L");
  made.y_train = shaped(N, P, "N x P");
  made.x_test = shaped(T, L, "T x L");
  made.y_test = shaped(T, P, "T x P");

  std::uint64_t train_stride = 0;
  std::uint64_t test_stride = 0;
  if (coordinate_hook) {
    auto rows_of_base = [&base, L](std::uint64_t rows) {
      array_type out = shaped(rows, L, "coordinate rows");
      for (std::uint64_t r = 0; r < rows; ++r) copy_into(out, r * L, base, L);
      return out;
    };
    made.c_train = coordinate_hook(rows_of_base(N), true);
    made.c_test = coordinate_hook(rows_of_base(T), false);
    kestro_assert(made.c_train.size >= N * L, "regressor: the coordinate hook gave " +
                                                  std::to_string(made.c_train.size) + " training coordinates, " +
                                                  std::to_string(N * L) + " are needed");
    kestro_assert(made.c_test.size >= T * L, "regressor: the coordinate hook gave " +
                                                 std::to_string(made.c_test.size) + " test coordinates, " +
                                                 std::to_string(T * L) + " are needed");
    train_stride = L;
    test_stride = L;
  } else {
    made.c_train = base;
    made.c_test = base;
  }

  sample_maker<abc_regressor_h> maker(*this, trained, L);
  for (std::uint64_t i = 0; i < N; ++i)
    if (!maker.make(made.c_train, i * train_stride, made.x_train, made.y_train, i)) return;
  for (std::uint64_t j = 0; j < T; ++j)
    if (!maker.make(made.c_test, j * test_stride, made.x_test, made.y_test, j)) return;

  if (stopped.load()) return;
  if (data_hook) {
    made.x_train = data_hook(made.x_train, true);
    made.x_test = data_hook(made.x_test, false);
  }
  if (stopped.load()) return;
  if (data_coordinate_hook) {
    made.x_train = data_coordinate_hook(made.x_train, made.c_train, true);
    made.x_test = data_coordinate_hook(made.x_test, made.c_test, false);
  }
  if (stopped.load()) return;

  made.install_into(*this);
}

// --- prediction

template <class H>
void abc_regressor_h<H>::operator()(datastack_t&& input, double tolerance) {
  collect_train_parameters();
  // The parameters that take the prediction, kept apart from the member: the
  // learner may call back into the estimator and so collect the member again.
  std::vector<parameter_t> trained = train_parameters;
  std::uint64_t const P = trained.size();
  array_type errors(P);
  errors.fill_zero();
  parameter_t::set_parameter_errors(trained, errors);

  datastack_t data = std::move(input);
  kestro_assert(data.impl && model_stack.impl, "regressor: empty data stack or model stack");
  kestro_assert(data.impl->size() == model_stack.impl->size(),
                "mismatch between number of data objects and number of models");
  std::uint64_t const length = data.impl->data_length();
  kestro_assert(length == model_stack.impl->data_length(), "mismatch between data length and model data length");
  // Every comparison with a tolerance that is no number is false: it would let
  // any coordinates through.
  kestro_assert(!std::isnan(tolerance), "regressor: the coordinate tolerance is not a number");
  kestro_assert(_approve_data_coordinates(data, tolerance),
                "mismatch between input data coordinates and model coordinates");

  // The features x (and, for the hook, the coordinates c) of the data sets in
  // stack order, always in new arrays: the learner and the hook may write into
  // what they are given, and the data sets' own values are measured data that
  // nothing here may change. The coordinates are joined only for the hook.
  bool const hooked = static_cast<bool>(data_coordinate_hook);
  std::uint64_t const sets = data.impl->size();
  array_type x(length);
  array_type c;
  if (hooked) c = array_type(length);
  std::uint64_t offset = 0;
  for (std::uint64_t index = 0; index < sets; ++index) {
    data_t const d = data.impl->data(index);
    array_type const coordinates = d.impl->coordinates();
    array_type const values = d.impl->values();
    if (values.size != coordinates.size)
      kestro_throw("regressor: data set " + std::to_string(index) + " has " + std::to_string(values.size) +
                   " values and " + std::to_string(coordinates.size) + " coordinates");
    if (coordinates.size > length - offset)
      kestro_throw("regressor: the data sets hold more coordinates than their data length " + std::to_string(length));
    if (hooked) copy_into(c, offset, coordinates, coordinates.size);
    copy_into(x, offset, values, values.size);
    offset += coordinates.size;
  }
  if (offset != length)
    kestro_throw("regressor: the data sets hold " + std::to_string(offset) + " coordinates, their data length is " +
                 std::to_string(length));
  if (hooked) x = data_coordinate_hook(x, c, false);

  array_type const prediction = this->predict(x);
  model_stack.set_data(data);
  kestro_assert(prediction.size == P, "values size mismatch");
  // Every value is made and checked before any is set: a learner that answers
  // a number that is no number, or bounds that are not finite (a training file
  // loaded for an unbounded parameter), leave every parameter's value as it
  // was (their errors are cleared and the models hold the data already, as
  // for an answer of the wrong length).
  array_type values(P);
  for (std::uint64_t k = 0; k < P; ++k) {
    auto const& p = *trained[k].impl;
    double const scaled = prediction.at(k);
    double const value = parameter_t::from_unit_scale(scaled, p.min(false), p.max(false));
    if (!std::isfinite(value))
      kestro_throw("regressor: the prediction for parameter '" + p.name() + "' is not a finite value: " +
                   shortest_text(scaled) + " scaled to [" + shortest_text(p.min(false)) + ", " +
                   shortest_text(p.max(false)) + "]");
    values.at(k) = value;
  }
  // A parameter fixed (or no longer trained) while the learner ran, by the
  // learner or by a call back into the estimator, takes no prediction.
  for (std::uint64_t k = 0; k < P; ++k)
    if (!not_trainable(trained[k])) trained[k].impl->set_value(values.at(k), false, false);
  (void)(*model_stack.impl)(false, false);
}

template <class H>
bool abc_regressor_h<H>::_approve_data_coordinates(datastack_t const& data, double tolerance) const {
  std::uint64_t const input_size = data.impl->size();
  std::uint64_t const initial_size = initial_data.impl->size();
  if (input_size != initial_size) {
    std::cerr << "_approve_data_coordinates: data size mismatch: input=" << input_size
              << ", initial=" << initial_size << std::endl;
    return false;
  }
  std::uint64_t const stack_size = model_stack.impl->size();
  if (input_size != stack_size) {
    std::cerr << "_approve_data_coordinates: modelstack size mismatch: input=" << input_size
              << ", modelstack=" << stack_size << std::endl;
    return false;
  }
  for (std::uint64_t i = 0; i < input_size; ++i) {
    array_type const a = initial_data.impl->data(i).impl->coordinates();
    array_type const b = data.impl->data(i).impl->coordinates();
    if (a.size != b.size) {
      std::cerr << "_approve_data_coordinates: coordinate size mismatch at data[" << i << "]: initial=" << a.size
                << ", input=" << b.size << std::endl;
      return false;
    }
    double const* const av = a.storage.get();
    double const* const bv = b.storage.get();
    std::uint64_t const j = first_coordinate_mismatch(av, bv, a.size, tolerance);
    if (j == a.size) continue;
    if (take_mismatch_line()) {
      coordinate_gap const g = gap_of(av[j], bv[j], tolerance);
      std::cerr << "Coordinate mismatch at data[" << i << "], coord[" << j << "]: initial=" << av[j]
                << ", input=" << bv[j] << ", diff=" << g.diff << ", tolerance=" << tolerance
                << ", rel_tolerance=" << g.rel_tolerance << std::endl;
    }
    return false;
  }
  return true;
}

template <class H>
void abc_regressor_h<H>::reset_models() {
  parameter_t::set_parameter_values(all_parameters, initial_values, true);
  model_stack.set_data(initial_data);
}

// --- record

namespace {

/// Whether `a` and `b` hold the same parameters in the same order.
bool same_identities(std::vector<parameter_t> const& a, std::vector<parameter_t> const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].impl != b[k].impl) return false;
  return true;
}

/// The initial values of `order`: each parameter's value in `initial` at the
/// place `set_up` holds it (the last place where it is held twice, as
/// reset_models leaves it), the current value for a parameter that `set_up`
/// does not hold. `initial` itself, unchanged, when `order` is `set_up`, or
/// when the two lists do not pair (reset_models refuses them then).
array_type initial_values_in(std::vector<parameter_t> const& order, std::vector<parameter_t> const& set_up,
                             array_type const& initial) {
  if (set_up.size() != initial.size || same_identities(order, set_up)) return initial;
  std::unordered_map<unsigned long, double> by_identity;
  for (std::size_t k = 0; k < set_up.size(); ++k) by_identity[set_up[k].get_hash_int()] = initial.at(k);
  array_type out(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto const found = by_identity.find(order[k].get_hash_int());
    out.at(k) = found != by_identity.end() ? found->second : order[k].impl->value();
  }
  return out;
}

} // namespace

// Fields: class version of abc_regressor_i (first time), class version of
// constrained_entity_i (first time), the constrained-entity base record, the
// model stack handle, the two count settings, the initial values (array
// record), the initial data handle. load recomputes all_parameters from the
// loaded stack and pairs it with the initial values by position, so they are
// written in that order (the set-up order while the stack is unchanged).
template <class H>
void abc_regressor_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<abc_regressor_i>(ar);
  serialization::save_class_version<entities::constrained_entity_i>(ar);
  entities::constrained_entity_i::save(ar, version);
  serialization::save_handle(ar, model_stack);
  serialization::save_handle(ar, nsamples_setting);
  serialization::save_handle(ar, ntests_setting);
  serialization::save_array(ar, initial_values_in(distinct_parameters(), all_parameters, initial_values));
  serialization::save_handle(ar, initial_data);
}

template <class H>
void abc_regressor_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_regressor_i>(ar);
  serialization::load_class_version<entities::constrained_entity_i>(ar);
  entities::constrained_entity_i::load(ar, version);
  // The model stack's handle record wires it to its members and binds the
  // archive's Python object to it; the estimator is subscribed to it by the
  // handle that reads the estimator.
  serialization::load_handle(ar, model_stack);
  kestro_assert(static_cast<bool>(model_stack.impl), "regressor record without a model stack");
  serialization::load_handle(ar, nsamples_setting);
  serialization::load_handle(ar, ntests_setting);
  kestro_assert(nsamples_setting.impl && ntests_setting.impl, "regressor record without its count settings");
  // A count setting of another kind would fail only at training, with the
  // variant's own words.
  auto const holds_count = [](setting_t const& setting) { return std::holds_alternative<int>(setting.impl->get()); };
  kestro_assert(holds_count(nsamples_setting) && holds_count(ntests_setting),
                "regressor record whose count settings hold no whole number");
  serialization::load_array(ar, initial_values);
  serialization::load_handle(ar, initial_data);
  kestro_assert(static_cast<bool>(initial_data.impl), "regressor record without initial data");
  collect_parameters();
}

// --- training-data file

template <class H>
void abc_regressor_h<H>::save_train_data(std::string const& path) const {
  kestro_assert(x_train_array.size != 0, "No train data to save");
  // Replaces the file whole or not at all, so a failed save leaves the
  // previous file as it was. A file that cannot be made fails at the first
  // write with the archive's short-write error.
  serialization::replacement_file file(path);
  {
    cereal::BinaryOutputArchive ar(file.stream());
    for (auto const* array : {&x_train_array, &y_train_array, &c_train_array, &x_test_array, &y_test_array,
                              &c_test_array})
      serialization::save_array(ar, *array);
  }
  file.commit();
}

template <class H>
void abc_regressor_h<H>::load_train_data(std::string const& path) {
  serialization::input_file file(path);
  if (file.is_special()) kestro_throw("cannot open training-data file '" + path + "': not a regular file");
  if (!file.is_open()) kestro_throw("cannot open training-data file '" + path + "'");
  serialization::binary_input_archive ar(file.stream());
  sample_arrays read;
  for (auto* array : {&read.x_train, &read.y_train, &read.c_train, &read.x_test, &read.y_test, &read.c_test})
    serialization::load_array(ar, *array);
  read.install_into(*this);
}

template class abc_regressor_h<regressor_t>;

} // namespace kestro::core::regressor
