// Training of the regression estimator: sample shapes, what the samples mean,
// stopping from another thread, and the failures that must leave the user's
// models and the previous samples as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "regressor_fixtures.hpp"
#include "standins/impl/constraint.hpp"

namespace {

using namespace regressor_fixtures;
using kestro::standins::free_parameter_of;

/// The storage of the six sample arrays, to tell whether they were replaced.
std::vector<double const*> storages(nearest_learner_h const& r) {
  // Training arrays come first, so entry 0 is the training features, which a later test relies on.
  // The addresses keep no buffer alive.
  return {r.x_train_array.storage.get(), r.y_train_array.storage.get(), r.c_train_array.storage.get(),
          r.x_test_array.storage.get(),  r.y_test_array.storage.get(),  r.c_test_array.storage.get()};
}

TEST(training, shapes_without_the_coordinate_hook_share_one_coordinate_row) {
  setup s({3, 2}, 20, 5);
  // Without a fit there is nothing to score, and train returns 0.0.
  EXPECT_EQ(s.impl().train(false, false), 0.0);
  auto& r = s.impl();
  EXPECT_EQ(r.num_train_params(), 4u);
  EXPECT_EQ(r.data_length(), 5u);
  auto shape = [](array_t<double> const& a) { return std::make_pair(a.rows, a.cols); };
  // Rows are samples and columns are the joined data of all models, 3 + 2 = 5. Targets have one
  // column per trainable parameter, a and b of two models, which makes 4.
  EXPECT_EQ(shape(r.x_train()), std::make_pair(20ul, 5ul));
  EXPECT_EQ(shape(r.y_train()), std::make_pair(20ul, 4ul));
  EXPECT_EQ(shape(r.x_test()), std::make_pair(5ul, 5ul));
  EXPECT_EQ(shape(r.y_test()), std::make_pair(5ul, 4ul));
  EXPECT_EQ(shape(r.c_train()), std::make_pair(1ul, 5ul));
  // Every sample uses the same coordinates here, so training and test hold one buffer between
  // them.
  EXPECT_EQ(r.c_train().storage, r.c_test().storage);
  // The coordinates of the models are joined in stack order and start again at 0 for the second
  // model.
  std::vector<double> const expected{0, 1, 2, 0, 1};
  for (std::uint64_t j = 0; j < 5; ++j) EXPECT_EQ(r.c_train().at(j), expected[j]);
  auto const before = storages(r);
  EXPECT_EQ(r.train(false, false), 0.0);
  EXPECT_EQ(storages(r), before) << "samples exist: no second generation";
  EXPECT_EQ(r.fit_calls, 0);
}

TEST(training, the_coordinate_hook_gives_each_sample_a_row_of_its_own) {
  setup s({3}, 4, 2);
  std::vector<bool> flags;
  s.impl().coordinate_hook = [&flags](array_t<double> const& c, bool is_train) {
    flags.push_back(is_train);
    array_t<double> out(c.size);
    // The hook receives one row per sample, 4 x 3 for training and 2 x 3 for test, so k / 3 is the
    // sample's row. Adding it shifts the coordinates of sample i by i.
    for (std::uint64_t k = 0; k < c.size; ++k) out.at(k) = c.at(k) + static_cast<double>(k / 3);  // row index
    // The array was created from a bare element count and needs its rows and columns set before it
    // is returned.
    out.reshape(c.rows, c.cols);
    return out;
  };
  s.impl().train(true, false);
  auto& r = s.impl();
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(std::make_pair(r.c_train().rows, r.c_train().cols), std::make_pair(4ul, 3ul));
  EXPECT_EQ(std::make_pair(r.c_test().rows, r.c_test().cols), std::make_pair(2ul, 3ul));
  // Sample i was evaluated at its own row: x = a * (j + i) + b.
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Undoes the target scaling: a lies in 0 to 10 and b in -5 to 5, so a target of 0.5 for both
    // stands for a = 5 and b = 0. Row i holds the targets of a and b at 2i and 2i + 1.
    double const a = 10.0 * r.y_train().at(i * 2), b = -5.0 + 10.0 * r.y_train().at(i * 2 + 1);
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_NEAR(r.x_train().at(i * 3 + j), a * double(j + i) + b, 1e-9);
  }
}

// The feature hooks run after all samples, data_hook first, each on the
// training then the test features, data_coordinate_hook with the samples'
// coordinates; what they answer, of whatever shape, is what the samples hold
// and what fit is given.
TEST(training, the_feature_hooks_rows_become_the_samples_that_fit_is_given) {
  setup s({3}, 4, 2);
  auto& r = s.impl();
  std::vector<std::string> calls;
  // Addresses are recorded rather than values, to prove that one hook's answer is handed to the
  // next as the same buffer.
  std::vector<double const*> data_hook_answers, coordinates_seen;
  // One more column: the model's row, then 1000 + the row index.
  r.data_hook = [&](array_t<double> const& x, bool is_train) {
    calls.push_back(is_train ? "data train" : "data test");
    EXPECT_EQ(std::make_pair(x.rows, x.cols), std::make_pair(is_train ? 4ul : 2ul, 3ul)) << "the generated samples";
    array_t<double> out(x.rows * (x.cols + 1));
    for (std::uint64_t i = 0; i < x.rows; ++i) {
      // Source rows are 3 wide and result rows 4 wide, so the two indices advance by different
      // strides.
      for (std::uint64_t j = 0; j < x.cols; ++j) out.at(i * (x.cols + 1) + j) = x.at(i * x.cols + j);
      out.at(i * (x.cols + 1) + x.cols) = 1000.0 + static_cast<double>(i);
    }
    out.reshape(x.rows, x.cols + 1);
    data_hook_answers.push_back(out.storage.get());
    return out;
  };
  // Adds the sample's coordinate to each of its first three values.
  r.data_coordinate_hook = [&](array_t<double> const& x, array_t<double> const& c, bool is_train) {
    calls.push_back(is_train ? "data-coordinate train" : "data-coordinate test");
    // The answers were stored training first, then test, so index 0 or 1 picks the one that
    // belongs to this call.
    EXPECT_EQ(x.storage.get(), data_hook_answers.at(is_train ? 0 : 1)) << "data_hook's answer";
    coordinates_seen.push_back(c.storage.get());
    array_t<double> out(x.size);
    // Features now have 4 columns. The first three get the coordinates 0, 1 and 2 from the single
    // shared row, and the marker in the fourth stays as it was; without the test on k % 4 the read
    // would go past that row.
    for (std::uint64_t k = 0; k < x.size; ++k) out.at(k) = x.at(k) + (k % 4 < 3 ? c.at(k % 4) : 0.0);
    out.reshape(x.rows, x.cols);
    return out;
  };
  r.train(true, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"data train", "data test", "data-coordinate train", "data-coordinate test"}));
  EXPECT_EQ(coordinates_seen, (std::vector<double const*>{r.c_train_array.storage.get(), r.c_test_array.storage.get()}));
  for (auto const* x : {&r.x_train_array, &r.x_test_array}) {
    auto const& y = x == &r.x_train_array ? r.y_train_array : r.y_test_array;
    // Asserted, not expected, because the loops below index with a stride of 4 and rely on this
    // shape.
    ASSERT_EQ(std::make_pair(x->rows, x->cols), std::make_pair(y.rows, 4ul));
    for (std::uint64_t i = 0; i < x->rows; ++i) {
      double const a = 10.0 * y.at(i * 2), b = -5.0 + 10.0 * y.at(i * 2 + 1);
      // The term a * j + b is the model's output and the extra j is the coordinate added by the
      // second hook, so a match needs both hooks to have run, in order.
      for (std::uint64_t j = 0; j < 3; ++j) EXPECT_NEAR(x->at(i * 4 + j), a * double(j) + b + double(j), 1e-9);
      EXPECT_EQ(x->at(i * 4 + 3), 1000.0 + double(i));
    }
  }
  EXPECT_EQ(r.x_train().storage, r.x_train_array.storage);
  EXPECT_EQ(r.learnt_features.storage, r.x_train_array.storage) << "fit learns from the hooked rows";
}

TEST(training, features_are_the_models_output_at_the_parameters_the_targets_scale) {
  setup s({4}, 50, 10);
  s.impl().train(true, false);
  auto& r = s.impl();
  for (auto const* pair : {&r.x_train_array, &r.x_test_array}) {
    auto const& x = *pair;
    auto const& y = pair == &r.x_train_array ? r.y_train_array : r.y_test_array;
    for (std::uint64_t i = 0; i < x.rows; ++i) {
      double const ya = y.at(i * 2), yb = y.at(i * 2 + 1);
      EXPECT_GE(ya, 0.0);
      EXPECT_LT(ya, 1.0);
      // Maps the targets back through the bounds, which ties each feature row to the parameter
      // values it was computed with.
      double const a = 0.0 + ya * 10.0, b = -5.0 + yb * 10.0;
      for (std::uint64_t j = 0; j < 4; ++j) EXPECT_NEAR(x.at(i * 4 + j), a * double(j) + b, 1e-9);
    }
  }
}

TEST(training, train_restores_the_values_and_generation_alone_keeps_the_last_draw) {
  setup s({3});
  double const a = value_of(s.model(0).a), b = value_of(s.model(0).b);
  s.impl().train(true, false);
  EXPECT_EQ(value_of(s.model(0).a), a);
  EXPECT_EQ(value_of(s.model(0).b), b);
  // Called directly, generation takes its counts from the arguments, 5 and 2, and not from the
  // estimator's settings of 20 and 5. It leaves the last drawn values in the model; putting them
  // back is up to train.
  s.impl().generate_train_data(5, 2);
  EXPECT_NE(value_of(s.model(0).a), a);
  EXPECT_EQ(s.impl().x_train().rows, 5u);
}

TEST(training, fit_and_score_use_the_training_and_test_samples) {
  setup s({3}, 30, 6);
  double const score = s.impl().train(true, true);
  EXPECT_EQ(s.impl().fit_calls, 1);
  // The same buffer shows that fit was handed the stored training features themselves.
  EXPECT_EQ(s.impl().learnt_features.storage, s.impl().x_train_array.storage);
  EXPECT_TRUE(std::isfinite(score));
  EXPECT_GE(score, 0.0);
}

// Test samples must have the training samples' width (features and targets)
// and one target row per feature row; others are refused, never read past.
TEST(training, the_nearest_learner_refuses_test_samples_of_another_shape) {
  // Builds an array whose values rise by 0.5 per element, so no two rows are equal and each
  // training sample is its own nearest neighbour.
  auto shaped = [](std::uint64_t rows, std::uint64_t cols) {
    array_t<double> a(rows * cols);
    for (std::uint64_t k = 0; k < a.size; ++k) a.at(k) = 0.5 * static_cast<double>(k);
    a.reshape(rows, cols);
    return a;
  };
  struct row {
    char const* name;
    std::uint64_t feature_rows, feature_cols, target_rows, target_cols;
  };
  // The fitting shape for two test samples would be 2 x 3 features and 2 x 2 targets. Each row
  // departs from it in one number only, so each case exercises one condition.
  row const rows[] = {
      {"narrower features", 2, 1, 2, 2}, {"wider features", 2, 4, 2, 2}, {"narrower targets", 2, 3, 2, 1},
      {"wider targets", 2, 3, 2, 3},     {"fewer target rows", 2, 3, 1, 2},
  };
  setup s({3}, 4, 2);
  s.impl().fit(shaped(4, 3), shaped(4, 2));
  // Every sample finds itself at distance zero and predicts its own targets, so the error is
  // exactly 0.
  EXPECT_EQ(s.impl().score(shaped(4, 3), shaped(4, 2)), 0.0) << "the training samples themselves";
  for (auto const& r : rows) {
    EXPECT_EQ(error_of([&] {
                s.impl().score(shaped(r.feature_rows, r.feature_cols), shaped(r.target_rows, r.target_cols));
              }),
              "nearest learner: test samples of another shape than the training samples")
        << r.name;
  }
}

TEST(training, a_fixed_trained_parameter_is_never_drawn_and_has_no_target_column) {
  setup base({3});
  // Writes the two flags directly into the parameter and then makes a new estimator. Being marked
  // as trained is not enough: a fixed parameter does not count as trainable, which leaves b alone.
  free_parameter_of(base.model(0).a).trained = true;
  free_parameter_of(base.model(0).a).fixed = true;
  regressor_t r(std::make_unique<nearest_learner_h>(base.models, base.initial, 10, 3));
  auto& impl = dynamic_cast<nearest_learner_h&>(*r.impl);
  EXPECT_EQ(impl.num_train_params(), 1u);
  // Uses generation without train on purpose. Train would restore the value of a and hide a draw,
  // while here the unchanged 1.0 proves that there was none.
  impl.generate_train_data(10, 3);
  EXPECT_EQ(value_of(base.model(0).a), 1.0);
  EXPECT_EQ(impl.y_train().cols, 1u);
}

/// The target column of `p`: its place among the estimator's train
/// parameters, or -1 when it has none.
int column_of(nearest_learner_h const& r, parameter_t const& p) {
  // Compares the object behind the handle, so two parameters with equal values are not confused.
  // The list follows the latest train or generation, and a column found earlier may no longer
  // apply after another one.
  for (std::size_t k = 0; k < r.train_parameters.size(); ++k)
    if (r.train_parameters[k].impl == p.impl) return static_cast<int>(k);
  return -1;
}

// What is trainable is decided when train is called, not when the estimator
// was made: the draws shake the parameters trainable then, so train puts
// exactly those back, and every sample's targets give the parameter values
// its features were computed at.
TEST(training, train_takes_the_parameters_trainable_at_the_call) {
  // The first action runs before the estimator under test is made and the second after it, so the
  // two together decide what is trainable at construction and at the call.
  struct row {
    char const* name;
    std::function<void(setup&)> before_estimator;
    std::function<void(setup&)> after_estimator;
    std::uint64_t trainable;
  };
  auto const nothing = [](setup&) {};
  row const rows[] = {
      {"unfixed after construction", [](setup& s) { s.model(0).b.impl->set_fixed(true); },
       [](setup& s) { s.model(0).b.impl->set_fixed(false); }, 2},
      {"fixed after construction", nothing, [](setup& s) { s.model(0).b.impl->set_fixed(true); }, 1},
      {"model added after construction", nothing,
       [](setup& s) {
         // Model, member handle and initial data set are added together, since the loops below go
         // through the members and the initial data must match the data length.
         s.members.push_back(kestro::standins::linear_model("m1", 2, 1.0, 0.0, 10.0, 0.5, -5.0, 5.0));
         s.models.impl->add(model_t(s.members.back()));
         s.initial.impl->add(data_at(2));
       },
       4},
  };
  // One row per call, so that a failed assertion ends its row only.
  auto const check = [](row const& r) {
    setup s({3}, 20, 5);
    r.before_estimator(s);
    // The handle inside setup was made before the first action ran, so each case needs an
    // estimator of its own.
    regressor_t handle(std::make_unique<nearest_learner_h>(s.models, s.initial, 20, 5));
    auto& e = dynamic_cast<nearest_learner_h&>(*handle.impl);
    r.after_estimator(s);
    // Taken after the second action, so an added model is included and the lists before and after
    // have the same length.
    std::vector<double> before;
    for (std::size_t m = 0; m < s.members.size(); ++m)
      for (auto const* p : {&s.model(m).a, &s.model(m).b}) before.push_back(value_of(*p));

    e.train(true, false);

    std::vector<double> after;
    for (std::size_t m = 0; m < s.members.size(); ++m)
      for (auto const* p : {&s.model(m).a, &s.model(m).b}) after.push_back(value_of(*p));
    EXPECT_EQ(after, before) << "train puts every parameter back";
    EXPECT_EQ(e.num_train_params(), r.trainable);
    ASSERT_EQ(e.y_train().cols, r.trainable);
    std::uint64_t const L = e.x_train().cols;
    for (std::uint64_t i = 0; i < e.x_train().rows; ++i) {
      // Start of the current model's block within a feature row. With the added model of length 2,
      // the blocks start at 0 and 3 in a row of 5.
      std::uint64_t offset = 0;
      for (std::size_t m = 0; m < s.members.size(); ++m) {
        double at[2];
        int index = 0;
        for (auto const* p : {&s.model(m).a, &s.model(m).b}) {
          int const column = column_of(e, *p);
          // A parameter lacks a target column exactly when it is fixed.
          EXPECT_EQ(column < 0, p->impl->is_fixed());
          double const lo = p->impl->min(false), hi = p->impl->max(false);
          // A fixed parameter took part in each sample with its current value; the others are
          // scaled back from their target. For b, a target of 0.25 gives -5 + 0.25 * 10 = -2.5.
          at[index++] = column < 0 ? value_of(*p) : lo + e.y_train().at(i * r.trainable + column) * (hi - lo);
        }
        std::uint64_t const n = s.members[m].impl->data_length();
        for (std::uint64_t j = 0; j < n; ++j)
          ASSERT_NEAR(e.x_train().at(i * L + offset + j), at[0] * double(j) + at[1], 1e-9) << "sample " << i;
        offset += n;
      }
    }
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    check(r);
  }
}

TEST(training, a_generation_alone_gives_targets_to_the_parameters_trainable_at_the_call) {
  setup s({3});
  s.model(0).b.impl->set_fixed(true);  // trainable when the estimator was made
  double const b = value_of(s.model(0).b);
  // The list of trainable parameters is renewed by generation itself, not only by train. Nothing
  // is put back afterwards, so the unchanged b was never drawn.
  s.impl().generate_train_data(5, 2);
  EXPECT_EQ(s.impl().y_train().cols, 1u);
  EXPECT_EQ(s.impl().num_train_params(), 1u);
  EXPECT_EQ(value_of(s.model(0).b), b);
}

/// A linear model that, at its `pause_at`-th calculation, lets a test thread
/// know and waits until the estimator is stopped.
class pausing_model_h : public kestro::standins::linear_model_h {
public:
  using linear_model_h::linear_model_h;
  // Needed because the atomic member cannot be copied. Only the linear model part is passed on, so
  // a clone starts with a count of zero, neither pauses nor fails, and has no estimator.
  pausing_model_h(pausing_model_h const& other) : linear_model_h(other) {}
  pausing_model_h* do_clone() const override { return new pausing_model_h(*this); }
  void calculate(array_t<double> const& c, bool f, bool g) override {
    // The count starts at 0 and is raised before the comparison, so the default of -1 never
    // matches and the model behaves like a plain one.
    if (++calls == pause_at) {
      reached.store(true);
      // Limits the wait to 20 seconds. If the stop never arrives the calculation goes on, and the
      // test fails on its checks instead of hanging.
      auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!estimator->is_stopped() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (calls == fail_at) kestro::kestro_throw("model failed");
    linear_model_h::calculate(c, f, g);
  }
  int calls = 0;
  int pause_at = -1;
  int fail_at = -1;
  // Set by the training thread and polled by the stopping thread, hence atomic. The plain counters
  // are touched only by the thread that trains.
  std::atomic<bool> reached{false};
  regressor::abc_regressor_i* estimator = nullptr;
};

// Wires a model and an estimator that refer to each other. The raw model pointer is taken before
// ownership moves to the stack and stays valid as long as the stack keeps the model. The estimator
// can be entered only at the end, since it is built from the stack that already holds the model.
struct pausing_setup {
  pausing_setup() {
    auto impl = std::make_unique<pausing_model_h>("p", 3);
    model = impl.get();
    models = kestro::standins::model_stack();
    models.impl->add(model_t(std::move(impl)));
    datastack_t initial = kestro::standins::data_stack();
    initial.impl->add(data_at(3));
    handle = regressor_t(std::make_unique<nearest_learner_h>(models, initial, 50, 10));
    model->estimator = handle.impl.get();
  }
  nearest_learner_h& impl() { return dynamic_cast<nearest_learner_h&>(*handle.impl); }
  pausing_model_h* model;
  modelstack_t models;
  regressor_t handle;
};

TEST(training, a_stop_from_another_thread_ends_the_generation_without_fit_and_keeps_everything) {
  pausing_setup s;
  s.impl().train(true, false);  // the previous samples
  auto const before = storages(s.impl());
  double const a = s.model->a.impl->value();
  // The first training already ran the model for its 50 + 10 samples, so the count restarts to
  // make 7 mean the seventh sample of the next call.
  s.model->calls = 0;
  s.model->pause_at = 7;
  // Waits until the model is inside its seventh calculation, so the stop always lands in the
  // middle of the generation and not before train has begun.
  std::thread stopper([&] {
    while (!s.model->reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.impl().stop();
  });
  double const result = s.impl().train(true, true);
  stopper.join();
  EXPECT_EQ(result, 0.0);
  EXPECT_EQ(s.impl().fit_calls, 0);
  // The calculation in progress finishes, and no further one begins.
  EXPECT_EQ(s.model->calls, 7) << "no sample after the stop";
  EXPECT_EQ(s.model->a.impl->value(), a);
  EXPECT_EQ(storages(s.impl()), before);
  EXPECT_EQ(s.impl().x_train().rows, 50u);

  // The flag stays set until the next train: a generation alone does nothing.
  s.impl().generate_train_data(3, 3);
  EXPECT_EQ(storages(s.impl()), before);
  // train clears it; fitting then uses the intact previous samples.
  s.model->pause_at = -1;
  // Asks for a fit without new samples. Entry 0 of the saved addresses is the training features,
  // so the comparison below shows that fit received the old buffer.
  s.impl().train(false, true);
  EXPECT_EQ(s.impl().fit_calls, 1);
  EXPECT_EQ(s.impl().learnt_features.storage.get(), before[0]);
}

TEST(training, a_failing_model_leaves_values_and_previous_samples_as_they_were) {
  pausing_setup s;
  s.impl().train(true, false);
  auto const before = storages(s.impl());
  double const a = s.model->a.impl->value();
  s.model->calls = 0;
  // The twelfth calculation falls among the 50 training samples, when values have been drawn and
  // new rows partly filled, so both have to be undone or dropped as the error passes through.
  s.model->fail_at = 12;
  EXPECT_EQ(error_of([&] { s.impl().train(true, true); }), "model failed");
  EXPECT_EQ(s.model->a.impl->value(), a);
  EXPECT_EQ(storages(s.impl()), before);
}

TEST(training, constraints_that_never_hold_end_in_an_error_after_a_bounded_number_of_draws) {
  setup s({2}, 3, 1);
  // The constraint on a is made with false and never holds, so every draw is rejected and only the
  // limit of 10000 draws ends the search.
  s.model(0).constraint_map.emplace(1, kestro::standins::constraint({s.model(0).a}, false));
  s.models.dispatch_state_changed();  // the stack's cached constraint list is stale now
  double const a = value_of(s.model(0).a);
  EXPECT_EQ(error_of([&] { s.impl().train(true, false); }), "no feasible parameter values found after 10000 draws");
  EXPECT_EQ(value_of(s.model(0).a), a);
  // There were no samples before, and a failed generation must not leave a partly filled array
  // behind.
  EXPECT_EQ(s.impl().x_train().size, 0u);
}

TEST(training, counts_not_above_zero_are_refused_before_anything_is_made) {
  setup s({2}, -1, 1);
  EXPECT_EQ(error_of([&] { s.impl().train(true, false); }), "Number of samples must be greater than 0");
  setup t({2}, 3, 0);
  EXPECT_EQ(error_of([&] { t.impl().train(true, false); }), "Number of tests must be greater than 0");
  setup u({2}, 3, -7);
  EXPECT_EQ(error_of([&] { u.impl().train(true, false); }), "Number of tests must be greater than 0");
  // Here the arguments are checked, not the settings: this estimator's own sample count is a valid
  // 3, yet the 0 passed in is refused.
  EXPECT_EQ(error_of([&] { u.impl().generate_train_data(0, 1); }), "Number of samples must be greater than 0");
  EXPECT_EQ(u.impl().x_train().size, 0u);
}

/// A linear model whose values hold one value fewer than its data length.
class short_model_h : public kestro::standins::linear_model_h {
public:
  using linear_model_h::linear_model_h;
  short_model_h* do_clone() const override { return new short_model_h(*this); }
  // Gives 2 values for a model of length 3 while the reported data length stays 3, a mismatch that
  // shows only once the values are fetched.
  array_t<double> model_values() const override {
    array_t<double> out(n - 1);
    return out;
  }
};

TEST(training, wrong_totals_are_refused_with_the_sizes_and_change_nothing) {
  setup s({3}, 4, 2);
  s.impl().train(true, false);
  auto const before = storages(s.impl());

  s.initial.impl->add(data_at(1));  // 4 coordinates for a data length of 3
  EXPECT_EQ(error_of([&] { s.impl().train(true, false); }),
            "regressor: the initial data hold 4 coordinates, the model stack's data length is 3");
  // Takes the extra set away again, so the next case fails for its own reason and not for this
  // one.
  s.initial.impl->erase(1);

  // Four training samples of 3 coordinates need 12 values, and the hook answers with 5.
  s.impl().coordinate_hook = [](array_t<double> const&, bool) { return array_t<double>(5); };
  EXPECT_EQ(error_of([&] { s.impl().train(true, false); }),
            "regressor: the coordinate hook gave 5 training coordinates, 12 are needed");
  s.impl().coordinate_hook = nullptr;

  s.models.impl->set(0, model_t(std::make_unique<short_model_h>("short", 3)));
  EXPECT_EQ(error_of([&] { s.impl().generate_train_data(4, 2); }),
            "regressor: model 0 gave 2 values, its data length is 3");
  // Checked once at the end, which covers all three refusals, since each of them could have
  // replaced a buffer.
  EXPECT_EQ(storages(s.impl()), before);
}

struct bounds_case {
  char const* name;
  double lo, hi;
};

void PrintTo(bounds_case const& c, std::ostream* os) { *os << c.name; }

class training_bounds : public ::testing::TestWithParam<bounds_case> {};

// A trained parameter with one allowed value (equal bounds) or a span wider
// than the largest double: every target is a number on the unit scale, the
// score is a number, and a prediction writes a value within the bounds (the
// bound itself where there is one allowed value).
TEST_P(training_bounds, targets_stay_on_the_unit_scale_and_predictions_within_the_bounds) {
  auto const& c = GetParam();
  setup s({3}, 20, 5);
  // Sets the bounds directly and places the current value on the lower one, so the parameter
  // starts within them.
  auto& a = free_parameter_of(s.model(0).a);
  a.lower = c.lo;
  a.upper = c.hi;
  a.current = c.lo;
  auto& r = s.impl();
  EXPECT_TRUE(std::isfinite(r.train(true, true)));
  // Looked up after train, because the list of trainable parameters is settled during that call.
  int const column = column_of(r, s.model(0).a);
  ASSERT_GE(column, 0);
  for (auto const* y : {&r.y_train_array, &r.y_test_array}) {
    for (std::uint64_t k = 0; k < y->size; ++k) {
      double const t = y->at(k);
      EXPECT_TRUE(t >= 0.0 && t <= 1.0) << "target " << k << " is " << t;
      // The remainder picks the column of a. With both bounds at 2.0 the span is 0, so a plain
      // (value - lo) / (hi - lo) would be 0 / 0; the target must be 0.0 instead.
      if (c.lo == c.hi && k % y->cols == static_cast<std::uint64_t>(column)) {
        EXPECT_EQ(t, 0.0);
      }
    }
  }

  r(s.measured(), 0.0);  // the nearest sample's targets
  EXPECT_TRUE(a.current >= c.lo && a.current <= c.hi) << a.current;
  for (double answer : {0.0, 1.0}) {
    // A preset answer replaces the nearest sample's targets, with one entry per trainable
    // parameter.
    r.answer = array_t<double>(2);
    r.answer.at(0) = r.answer.at(1) = answer;
    r(s.measured(), 0.0);
    // Targets 0 and 1 must land exactly on the bounds. For -1.7e308 to 1.7e308 the span is
    // 3.4e308, beyond the largest double of about 1.8e308, so lo + t * (hi - lo) would give
    // infinity.
    EXPECT_EQ(a.current, answer == 0.0 ? c.lo : c.hi) << answer;
  }
  if (c.lo == c.hi) {
    r.answer.at(column) = 0.3;
    r(s.measured(), 0.0);
    EXPECT_EQ(a.current, c.lo) << "one allowed value, whatever the learner answers";
  }
}

INSTANTIATE_TEST_SUITE_P(table, training_bounds,
                         ::testing::Values(bounds_case{"equal_bounds", 2.0, 2.0},
                                           bounds_case{"span_over_the_largest_double", -1.7e308, 1.7e308},
                                           bounds_case{"largest_doubles", -std::numeric_limits<double>::max(),
                                                       std::numeric_limits<double>::max()}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(training, an_unbounded_trained_parameter_is_refused_and_changes_nothing) {
  setup s({3}, 20, 5);
  s.impl().train(true, false);
  auto const before = storages(s.impl());
  auto& a = free_parameter_of(s.model(0).a);
  // Made infinite only after a successful training, so there are samples and values that the
  // refused call could have damaged.
  a.upper = std::numeric_limits<double>::infinity();
  double const b = value_of(s.model(0).b);
  // Only part of the message is compared, which leaves the rest of its wording free to change.
  EXPECT_NE(error_of([&] { s.impl().train(true, true); }).find("the boundaries of a shaken parameter must be finite"),
            std::string::npos);
  EXPECT_EQ(a.current, 1.0);
  EXPECT_EQ(value_of(s.model(0).b), b);
  EXPECT_EQ(storages(s.impl()), before);
  EXPECT_EQ(s.impl().fit_calls, 0);
}

TEST(training, huge_counts_are_refused_by_the_overflow_check_before_allocation) {
  setup s({3}, 1, 1);
  // With a 64-bit unsigned long the count is 2^63 - 1. Times 3 columns it exceeds 64 bits, so the
  // product has to be checked before it is used as a size, or it would wrap to a wrong one.
  EXPECT_NE(error_of([&] { s.impl().generate_train_data(~0ul / 2, 1); }).find("is too large"), std::string::npos);
}

} // namespace

/// A linear model that runs `hook` once, at its `call_at`-th calculation.
class calling_model_h : public kestro::standins::linear_model_h {
public:
  using linear_model_h::linear_model_h;
  // Copies the linear model part only, so a clone has no hook and cannot call back into the
  // estimator.
  calling_model_h(calling_model_h const& other) : linear_model_h(other) {}
  calling_model_h* do_clone() const override { return new calling_model_h(*this); }
  void calculate(array_t<double> const& c, bool f, bool g) override {
    // The exchange empties the hook before running it. The hook trains the same estimator, which
    // may calculate this model again, and a hook still in place could then run a second time.
    if (++calls == call_at && hook) std::exchange(hook, nullptr)();
    linear_model_h::calculate(c, f, g);
  }
  int calls = 0;
  int call_at = -1;
  std::function<void()> hook;
};

/// The nearest-sample learner whose predict runs `hook` once before it answers.
class calling_learner_h : public nearest_learner_h {
public:
  using nearest_learner_h::nearest_learner_h;
  array_type predict(array_type const& features) const override {
    if (hook) std::exchange(hook, nullptr)();
    return nearest_learner_h::predict(features);
  }
  // Mutable because predict is const and still has to clear the hook before calling it.
  mutable std::function<void()> hook;
};

// A model or learner may call back into the estimator while a training or a
// prediction runs, after it changed what is trainable: the outer call ends on
// the parameters it started with, puts back what it drew, and never writes a
// parameter the inner call found fixed.
TEST(training, a_call_back_into_the_estimator_leaves_the_outer_call_its_own_parameters) {
  struct row {
    char const* name;
    bool predict;  // else the call back comes from the sample loop of train
  };
  for (row const& c : {row{"from the sample loop", false}, row{"from predict", true}}) {
    SCOPED_TRACE(c.name);
    auto model_impl = std::make_unique<calling_model_h>("m", 3, 1.0, 0.0, 10.0, 0.5, -5.0, 5.0);
    // Taken before the move; the stack then owns the object, which stays at the same address.
    calling_model_h& model = *model_impl;
    modelstack_t models = kestro::standins::model_stack();
    models.impl->add(model_t(std::move(model_impl)));
    datastack_t initial = kestro::standins::data_stack();
    initial.impl->add(data_at(3));
    regressor_t handle(std::make_unique<calling_learner_h>(models, initial, 8, 2));
    auto& r = dynamic_cast<calling_learner_h&>(*handle.impl);
    // In the prediction case samples exist beforehand, so the inner train generates none and only
    // renews the list of trainable parameters. In the other case there are none yet, and the inner
    // train makes a full set while the outer one is still running.
    if (c.predict) r.train(true, false);

    auto fix_b_and_train = [&] {
      model.b.impl->set_fixed(true);
      r.train(false, false);
    };
    if (c.predict) {
      r.answer = array_t<double>(2);
      // Scaled to the bounds, 0.5 gives a = 5.0 and 0.9 would give b = 4.0. By then the hook has
      // fixed b, so only a may change.
      r.answer.at(0) = 0.5;
      r.answer.at(1) = 0.9;
      r.hook = fix_b_and_train;
      datastack_t measured = kestro::standins::data_stack();
      measured.impl->add(data_at(3, 0.0, 1.0));
      r(std::move(measured), 0.0);
      EXPECT_DOUBLE_EQ(value_of(model.a), 5.0);
    } else {
      // Two samples are complete and a third is drawn when the hook runs, so both parameters are
      // away from their starting values at that moment.
      model.call_at = 3;
      model.hook = fix_b_and_train;
      EXPECT_EQ(r.train(true, false), 0.0);
      EXPECT_EQ(value_of(model.a), 1.0);
      // The inner call stored samples with one target column, b being fixed. Two columns show that
      // the outer call finished with its own parameters and stored its samples last.
      ASSERT_EQ(r.y_train().cols, 2u);
      for (std::uint64_t k = 0; k < r.y_train().size; ++k) {
        EXPECT_GE(r.y_train().at(k), 0.0);
        EXPECT_LE(r.y_train().at(k), 1.0);
      }
    }
    // Holds in both cases for different reasons: in the sample loop b had been drawn and was put
    // back, and in the prediction it was never written.
    EXPECT_EQ(value_of(model.b), 0.5);
    EXPECT_TRUE(model.b.impl->is_fixed());
    // The inner call's list, a alone, is what remains; the outer call does not bring its own back
    // when it ends.
    EXPECT_EQ(r.num_train_params(), 1u);
  }
}
