// Prediction from measured data: the coordinate check, scaling of the learner's
// answer into the parameters' bounds, the size checks and reset_models.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>

#include "regressor_fixtures.hpp"

namespace {

using namespace regressor_fixtures;
using kestro::standins::data_set;
using kestro::standins::free_parameter_of;

// Keeps the order of the vector, so sets[i] is compared with initial data i and goes to model i.
datastack_t stack_of(std::vector<data_t> sets) {
  datastack_t out = kestro::standins::data_stack();
  for (auto& d : sets) out.impl->add(data_t(d));
  return out;
}

double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

// One coordinate on each side: initial is the one the estimator holds, input the one measured.
struct coordinate_case {
  char const* name;
  double initial, input, tolerance;
  bool matches;
};

class coordinate_check : public ::testing::TestWithParam<coordinate_case> {};

TEST_P(coordinate_check, follows_the_absolute_and_relative_tolerance_rule) {
  auto const& c = GetParam();
  setup s({1});
  // Replaces the set that setup made, so the estimator compares against the coordinate of the
  // case.
  s.initial.impl->set(0, data_set("initial", {c.initial}, {0.0}));
  datastack_t input = stack_of({data_set("input", {c.input}, {0.0})});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.impl()._approve_data_coordinates(input, c.tolerance), c.matches);
  std::string const printed = ::testing::internal::GetCapturedStderr();
  // Only silence on a match is checked. Whether a mismatch still prints depends on how many lines
  // earlier tests in this process have used up.
  if (c.matches) {
    EXPECT_EQ(printed, "");
  }
}

// A difference passes if either limit allows it. At 1e12 the relative limit of 1e-10 is 100, so a
// difference of 1 passes and 1000 fails even at tolerance 0. NaN on either side counts as a match.
// Infinity against 1 must be refused, although a limit relative to infinity would be infinite too.
INSTANTIATE_TEST_SUITE_P(
    table, coordinate_check,
    ::testing::Values(coordinate_case{"exact", 2.5, 2.5, 0.0, true},
                      coordinate_case{"zero_against_zero_at_zero_tolerance", 0.0, 0.0, 0.0, true},
                      coordinate_case{"within_relative_1e_10", 1.0, 1.0 + 1e-12, 0.0, true},
                      coordinate_case{"within_tolerance", 1.0, 1.001, 0.01, true},
                      coordinate_case{"beyond_tolerance", 1.0, 1.001, 0.0001, false},
                      coordinate_case{"relative_tolerance_of_large_values", 1e12, 1e12 + 1.0, 0.0, true},
                      coordinate_case{"beyond_relative_tolerance_of_large_values", 1e12, 1e12 + 1000.0, 0.0, false},
                      coordinate_case{"nan_initial_matches", nan, 5.0, 0.0, true},
                      coordinate_case{"nan_input_matches", 5.0, nan, 0.0, true},
                      coordinate_case{"infinity_against_a_number", inf, 1.0, 0.5, false}),
    [](auto const& info) { return std::string(info.param.name); });

// Overwrites both sides at one index, so a side that should stay as it was has to be given its
// index value again.
struct long_array_edit {
  std::uint64_t at;
  double initial, input;
};

struct long_array_case {
  char const* name;
  std::vector<long_array_edit> edits;  // on coordinates 0 .. 1999, equal elsewhere
  double tolerance;
  bool matches;
  std::uint64_t reported = 0;  // the index of the first mismatch, when there is one
};

class coordinate_check_over_long_arrays : public ::testing::TestWithParam<long_array_case> {};

// Runs of equal values are passed over a block at a time: differences at the
// block edges, in the tail, after a matching difference or a NaN in the same
// block must still be found or let through as the rule says.
TEST_P(coordinate_check_over_long_arrays, finds_the_first_mismatch_wherever_it_lies) {
  auto const& c = GetParam();
  // 2000 is 3 * 512 + 464, so indexes 511, 512 and 1023 lie at the edges of 512-value runs and
  // 1990 and 1999 in the incomplete last one.
  std::uint64_t const n = 2000;
  setup s({n});
  std::vector<double> initial(n), input(n);
  for (std::uint64_t j = 0; j < n; ++j) initial[j] = input[j] = static_cast<double>(j);
  for (auto const& e : c.edits) {
    initial[e.at] = e.initial;
    input[e.at] = e.input;
  }
  s.initial.impl->set(0, data_set("initial", initial, std::vector<double>(n, 0.0)));
  datastack_t measured = stack_of({data_set("input", input, std::vector<double>(n, 0.0))});
  // The index the check reports, read where the five-line limit cannot hide it.
  EXPECT_EQ(kestro::core::regressor::first_coordinate_mismatch(initial.data(), input.data(), n, c.tolerance),
            c.matches ? n : c.reported);
  ::testing::internal::CaptureStderr();
  // The estimator's own check must agree with the direct search above, on the same arrays and
  // tolerance.
  EXPECT_EQ(s.impl()._approve_data_coordinates(measured, c.tolerance), c.matches);
  std::string const printed = ::testing::internal::GetCapturedStderr();
  if (c.matches) {
    EXPECT_EQ(printed, "");
  } else if (!printed.empty()) {  // the line is left out once five were written in this process
    EXPECT_NE(printed.find("coord[" + std::to_string(c.reported) + "]"), std::string::npos) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, coordinate_check_over_long_arrays,
    ::testing::Values(
        long_array_case{"all_equal", {}, 0.0, true},
        long_array_case{"negative_zero_against_zero", {{700, 0.0, -0.0}}, 0.0, true},
        long_array_case{"nan_in_the_tail", {{1990, 1990.0, nan}}, 0.0, true},
        long_array_case{"within_tolerance_at_a_block_edge", {{511, 511.0, 511.001}, {512, 512.0, 512.001}}, 0.01, true},
        long_array_case{"beyond_tolerance_first_of_a_block", {{512, 512.0, 512.5}}, 0.01, false, 512},
        long_array_case{"beyond_tolerance_last_of_a_block", {{1023, 1023.0, 1023.5}}, 0.01, false, 1023},
        long_array_case{"beyond_tolerance_after_a_nan_in_its_block", {{1500, nan, 3.0}, {1501, 1501.0, 1501.5}}, 0.01,
                        false, 1501},
        long_array_case{"beyond_tolerance_after_a_matching_difference", {{10, 10.0, 10.001}, {1800, 1800.0, 1801.0}},
                        0.01, false, 1800},
        long_array_case{"the_first_of_two_mismatches", {{600, 600.0, 601.0}, {40, 40.0, 41.0}}, 0.01, false, 40},
        long_array_case{"beyond_tolerance_last_value", {{1999, 1999.0, 2000.0}}, 0.01, false, 1999}),
    [](auto const& info) { return std::string(info.param.name); });

// The three refusals follow the order of the checks: set count against the initial data, then
// against the model stack, then the length of each set. Each step repairs the mismatch before it
// so that the next check is reached.
TEST(coordinate_check, count_mismatches_write_their_size_line) {
  setup s({2, 2});
  datastack_t one = stack_of({data_at(2)});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s.impl()._approve_data_coordinates(one, 0.0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "_approve_data_coordinates: data size mismatch: input=1, initial=2\n");

  s.initial.impl->add(data_at(1));  // initial data now 3 sets, the model stack 2
  datastack_t three = stack_of({data_at(2), data_at(2), data_at(1)});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s.impl()._approve_data_coordinates(three, 0.0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "_approve_data_coordinates: modelstack size mismatch: input=3, modelstack=2\n");

  // Takes the third set out again, so both counts are 2 and only the second set's length, 3
  // against 2, is wrong.
  s.initial.impl->erase(2);
  datastack_t longer = stack_of({data_at(2), data_at(3)});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s.impl()._approve_data_coordinates(longer, 0.0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "_approve_data_coordinates: coordinate size mismatch at data[1]: initial=2, input=3\n");
}

TEST(prediction, a_set_too_few_is_refused_at_the_count_check_without_a_line) {
  setup s({2, 2});
  ::testing::internal::CaptureStderr();
  // The call compares the counts itself and throws before _approve_data_coordinates could write
  // its size line; the same mismatch given straight to that method does print.
  EXPECT_EQ(error_of([&] { s.impl()(stack_of({data_at(2)}), 0.0); }),
            "mismatch between number of data objects and number of models");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The answer is the learner's scaled output, used for both parameters; a and b are the values
// expected after mapping it into their bounds.
struct scaling_case {
  char const* name;
  double answer;
  double a, b;  // a in [0, 10], b in [-5, 5]
};

class prediction_scaling : public ::testing::TestWithParam<scaling_case> {};

TEST_P(prediction_scaling, maps_zero_to_min_and_one_to_max_and_zeroes_the_errors) {
  setup s({3});
  s.impl().answer = array_t<double>(2);
  s.impl().answer.at(0) = s.impl().answer.at(1) = GetParam().answer;
  // A nonzero error beforehand makes the reset to 0 visible.
  s.model(0).a.impl->set_error(3.0);
  datastack_t measured = s.measured();
  // Taken before the stack is moved away, to prove below that the model ends up holding this very
  // data set.
  data_t first = measured.impl->data(0);
  int const evaluations = s.model(0).evaluations;
  s.impl()(std::move(measured), 0.0);
  EXPECT_FALSE(measured.impl) << "the input handle is consumed";
  EXPECT_DOUBLE_EQ(value_of(s.model(0).a), GetParam().a);
  EXPECT_DOUBLE_EQ(value_of(s.model(0).b), GetParam().b);
  EXPECT_EQ(s.model(0).a.impl->error(), 0.0);
  EXPECT_EQ(s.model(0).data.get_hash_int(), first.get_hash_int());
  // Setting two parameters and the data must cost one evaluation of the model, not one for each
  // change.
  EXPECT_EQ(s.model(0).evaluations, evaluations + 1);
}

// The mapping is min + answer * (max - min): 0.5 gives 0 + 0.5 * 10 = 5 for a and -5 + 0.5 * 10 =
// 0 for b.
INSTANTIATE_TEST_SUITE_P(table, prediction_scaling,
                         ::testing::Values(scaling_case{"zero_gives_min", 0.0, 0.0, -5.0},
                                           scaling_case{"one_gives_max", 1.0, 10.0, 5.0},
                                           scaling_case{"half_gives_the_middle", 0.5, 5.0, 0.0}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(prediction, the_nearest_learner_recovers_the_parameters_of_a_training_sample) {
  setup s({4}, 200, 10);
  // Training has to come first, because no fixed answer is set here and the learner must answer
  // from its samples.
  s.impl().train(true, true);
  // Measured data made by the model itself at a = 4, b = 1.
  std::vector<double> c{0, 1, 2, 3}, v{1, 5, 9, 13};
  s.impl()(stack_of({data_set("m", c, v)}), 0.0);
  // The answer comes from the samples, so it is only near the true values: the margins are 15 and
  // 25 percent of the parameters' ranges of 10.
  EXPECT_NEAR(value_of(s.model(0).a), 4.0, 1.5);
  EXPECT_NEAR(value_of(s.model(0).b), 1.0, 2.5);
}

/// The nearest learner with a fixed answer that keeps the features it was asked about.
class recording_learner_h : public nearest_learner_h {
public:
  using nearest_learner_h::nearest_learner_h;
  // Returns the derived type, so a clone still records its features and carries the fixed answer
  // along.
  recording_learner_h* do_clone() const override { return new recording_learner_h(*this); }
  array_type predict(array_type const& features) const override {
    // Copies the features before the base class answers, so what is kept does not depend on the
    // life of the array passed in.
    seen = std::vector<double>(features.storage.get(), features.storage.get() + features.size);
    return nearest_learner_h::predict(features);
  }
  // Mutable because predict is const; it holds the features of the latest call only.
  mutable std::vector<double> seen;
};

// A copy of the elements, so later writes into the array leave it unchanged and vectors can be
// compared by value.
std::vector<double> contents(array_t<double> const& a) {
  return std::vector<double>(a.storage.get(), a.storage.get() + a.size);
}

TEST(prediction, the_learner_sees_the_values_of_all_sets_in_stack_order_and_the_hook_their_coordinates) {
  setup s({2, 3});
  recording_learner_h learner(s.models, s.initial, 20, 5);
  // One value for each trainable parameter: two models with a and b each make four.
  learner.answer = array_t<double>(4);
  learner.answer.fill_zero();
  // Builds a new stack for each call, since a prediction consumes the handle it is given.
  auto measured = [] {
    return stack_of({data_set("m0", {0, 1}, {5, 6}), data_set("m1", {0, 1, 2}, {7, 8, 9})});
  };

  learner(measured(), 0.0);
  EXPECT_EQ(learner.seen, (std::vector<double>{5, 6, 7, 8, 9}));

  std::vector<double> hook_values, hook_coordinates;
  // The hook returns a new array and leaves x alone, so the doubled features seen by the learner
  // can only come from its return value. is_train must be false on the prediction path.
  learner.data_coordinate_hook = [&](array_t<double> const& x, array_t<double> const& c, bool is_train) {
    EXPECT_FALSE(is_train);
    hook_values = contents(x);
    hook_coordinates = contents(c);
    array_t<double> out(x.size);
    for (std::uint64_t k = 0; k < x.size; ++k) out.storage.get()[k] = 2.0 * x.storage.get()[k];
    return out;
  };
  learner(measured(), 0.0);
  EXPECT_EQ(hook_values, (std::vector<double>{5, 6, 7, 8, 9}));
  // Coordinates are joined in the same stack order as the values, so entry k of one belongs to
  // entry k of the other; the second set starts again at 0.
  EXPECT_EQ(hook_coordinates, (std::vector<double>{0, 1, 0, 1, 2}));
  EXPECT_EQ(learner.seen, (std::vector<double>{10, 12, 14, 16, 18})) << "the learner gets the hook's result";
}

TEST(prediction, one_set_gives_the_learner_its_values_and_the_hook_arrays_of_its_own) {
  setup s({3});
  recording_learner_h learner(s.models, s.initial, 20, 5);
  learner.answer = array_t<double>(2);
  learner.answer.fill_zero();
  // This handle stays behind when the stack is consumed, so the set can be inspected after both
  // predictions.
  data_t const set = data_set("m", {0, 1, 2}, {4, 5, 6});
  learner(stack_of({set}), 0.0);
  EXPECT_EQ(learner.seen, (std::vector<double>{4, 5, 6}));

  // A hook that writes into what it was given changes no data set.
  learner.data_coordinate_hook = [](array_t<double> const& x, array_t<double> const& c, bool) {
    x.storage.get()[0] = -1.0;
    c.storage.get()[0] = -1.0;
    return x;
  };
  learner(stack_of({set}), 0.0);
  EXPECT_EQ(learner.seen, (std::vector<double>{-1, 5, 6}));
  EXPECT_EQ(contents(set.impl->values()), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(contents(set.impl->coordinates()), (std::vector<double>{0, 1, 2}));
}

TEST(prediction, no_trainable_parameter_is_a_zero_size_error) {
  setup s({2});
  // The flags are cleared after setup built the estimator, so the number of trainable parameters
  // must be worked out from the present flags and not remembered.
  free_parameter_of(s.model(0).a).trained = false;
  free_parameter_of(s.model(0).b).trained = false;
  EXPECT_EQ(error_of([&] { s.impl()(s.measured(), 0.0); }), "operation is not allowed on zero size array");
  EXPECT_EQ(s.impl().num_train_params(), 0u);
}

/// A data set whose length is its coordinate count, whatever its values.
class lying_data_h : public kestro::standins::data_set_h {
public:
  using data_set_h::data_set_h;
  lying_data_h* do_clone() const override { return new lying_data_h(*this); }
  // Reporting 3 for two values lets the set pass the comparison with the model's length and the
  // coordinate check, so that the comparison of values with coordinates is reached.
  std::uint64_t data_length() const override { return coordinate_values.size; }
};

// Four refusals run on one setup, which works because none of them may alter the models; the value
// and the empty data handle are checked once at the end.
TEST(prediction, length_and_value_count_mismatches_are_refused_before_the_models_change) {
  setup s({3});
  s.impl().answer = array_t<double>(2);
  s.impl().answer.fill_zero();
  double const a = value_of(s.model(0).a);
  EXPECT_EQ(error_of([&] { s.impl()(stack_of({data_at(2)}), 0.0); }),
            "mismatch between data length and model data length");
  EXPECT_EQ(error_of([&] { s.impl()(s.measured(0.5), 0.0); }),
            "mismatch between input data coordinates and model coordinates");
  // Comparisons with NaN are false, so a NaN tolerance could let even a shift of 1000 through. It
  // must be refused as an error of its own.
  EXPECT_EQ(error_of([&] { s.impl()(s.measured(1000.0), nan); }), "regressor: the coordinate tolerance is not a number");
  data_t lying(std::make_unique<lying_data_h>("d", std::vector<double>{0, 1, 2}, std::vector<double>{1, 2}));
  EXPECT_EQ(error_of([&] { s.impl()(stack_of({lying}), 0.0); }),
            "regressor: data set 0 has 2 values and 3 coordinates");
  EXPECT_EQ(value_of(s.model(0).a), a);
  EXPECT_FALSE(s.model(0).data.impl);
}

TEST(prediction, a_prediction_of_the_wrong_length_leaves_the_values) {
  setup s({3});
  // Three answers for two trainable parameters.
  s.impl().answer = array_t<double>(3);
  s.impl().answer.fill_zero();
  double const a = value_of(s.model(0).a);
  EXPECT_EQ(error_of([&] { s.impl()(s.measured(), 0.0); }), "values size mismatch");
  EXPECT_EQ(value_of(s.model(0).a), a);
  // Here the refusal comes later than in the test above: the data has been handed to the models
  // before the length of the answer is checked.
  EXPECT_TRUE(s.model(0).data.impl) << "the models already hold the measured data";
}

// Nothing is set when one value would not be a finite number: neither the
// parameters before the offending one nor those after it.
TEST(prediction, a_value_that_is_no_finite_number_is_refused_and_leaves_every_value) {
  struct Case {
    char const* name;
    double scaled_a, scaled_b;
    bool unbounded_b;  // b's bounds are -inf and inf
    char const* names;  // the parameter the error names
  };
  // In the last row the answer 0.5 is finite, but -inf + 0.5 * inf is NaN, so the check has to
  // look at the scaled value and not at the learner's answer.
  Case const cases[] = {
      {"nan for the second", 0.5, nan, false, "'m0 b'"},
      {"inf for the first", inf, 0.5, false, "'m0 a'"},
      {"-inf for the second", 0.5, -inf, false, "'m0 b'"},
      {"a number scaled to unbounded bounds", 0.5, 0.5, true, "'m0 b'"},
  };
  for (auto const& c : cases) {
    setup s({3});
    if (c.unbounded_b) {
      parameter_t const old_b = s.model(0).b;
      parameter_t unbounded = kestro::standins::free_parameter("m0 b", 0.5, -inf, inf);
      free_parameter_of(unbounded).trained = true;  // as a training file loaded for it leaves it
      // Replaces b through the estimator, so that its parameter lists hold the unbounded one as
      // well.
      s.handle.reset(old_b, unbounded);
    }
    s.impl().answer = array_t<double>(2);
    s.impl().answer.at(0) = c.scaled_a;
    s.impl().answer.at(1) = c.scaled_b;
    // Read after the replacement, so b is compared with the value of the parameter now in the
    // model.
    double const a = value_of(s.model(0).a), b = value_of(s.model(0).b);
    std::string const error = error_of([&] { s.impl()(s.measured(), 0.0); });
    EXPECT_NE(error.find("is not a finite value"), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.name << ": " << error;
    // With NaN for b, a would have received the valid value 5; it must stay unchanged because
    // every value is checked before the first is set.
    EXPECT_EQ(value_of(s.model(0).a), a) << c.name;
    EXPECT_EQ(value_of(s.model(0).b), b) << c.name;
  }
}

// Compares parameters by identity and position; two parameters with equal values still have
// different ids.
std::vector<unsigned long> ids_of(std::vector<parameter_t> const& list) {
  std::vector<unsigned long> out;
  for (auto const& p : list) out.push_back(p.get_hash_int());
  return out;
}

// A replacement through the estimator reaches the lists it keeps: the model's
// new parameter takes the initial value of the one it replaced, and the
// detached old parameter is left alone.
TEST(prediction, reset_models_after_a_replacement_through_the_estimator_resets_the_new_parameter) {
  setup s({3});
  parameter_t old_a = s.model(0).a;
  parameter_t new_a = kestro::standins::free_parameter("a2", 4.0, 0.0, 10.0);
  // The new parameter must take the old one's place in both lists, ahead of b, since initial
  // values are matched to parameters by position.
  s.handle.reset(old_a, new_a);
  ASSERT_EQ(s.model(0).a.get_hash_int(), new_a.get_hash_int());
  auto& r = s.impl();
  EXPECT_EQ(ids_of(r.all_parameters), (std::vector<unsigned long>{new_a.get_hash_int(), s.model(0).b.get_hash_int()}));
  EXPECT_EQ(ids_of(r.train_parameters), ids_of(r.all_parameters));

  // Both values are moved away from the initial 1.0, so the reset of one and the untouched state
  // of the other can be told apart.
  new_a.impl->set_value(9.0, false, false);
  old_a.impl->set_value(3.0, false, false);
  r.reset_models();
  EXPECT_EQ(value_of(new_a), 1.0) << "the initial value of the replaced parameter";
  EXPECT_EQ(value_of(old_a), 3.0) << "the detached parameter is not touched";

  // Walks that are not deep hand over the model stack's parameters alone:
  // after the model is swapped for another, the lists' stale handles are not
  // among the estimator's parameters.
  s.models.impl->set(0, kestro::standins::linear_model("other", 3));
  std::vector<unsigned long> const now = ids_of(s.handle.parameters());
  EXPECT_EQ(now, ids_of(s.models.parameters()));
  for (auto id : ids_of(r.all_parameters)) EXPECT_EQ(std::count(now.begin(), now.end(), id), 0);
}

TEST(prediction, reset_models_restores_every_value_and_the_initial_data) {
  setup s({2, 3});
  // Zeros map each parameter to its lower bound; a goes from its initial 1 to 0, which gives the
  // reset something to undo.
  s.impl().answer = array_t<double>(4);
  s.impl().answer.fill_zero();
  std::vector<double> before;
  for (auto& p : s.impl().all_parameters) before.push_back(value_of(p));
  s.impl()(s.measured(), 0.0);
  EXPECT_NE(value_of(s.model(0).a), before[0]);
  s.impl().reset_models();
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(value_of(s.impl().all_parameters[k]), before[k]);
  // The same data set object returns to the model, not an equal copy, and each model gets the set
  // at its own index.
  EXPECT_EQ(s.model(1).data.get_hash_int(), s.initial.impl->data(1).get_hash_int());
  EXPECT_EQ(s.model(0).a.impl->error(), 0.0);
}

} // namespace
