// The seven fitting handles: clones, the data set's variable count, handing a
// data stack to a model stack, the regressor's shake and the optimizer's
// second pointer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/fitting/optimizer.hpp"
#include "core/fitting/regressor.hpp"
#include "core/fitting/stacks.hpp"
#include "fitting_fixtures.hpp"

namespace {

using namespace fitting_fixtures;
using namespace kestro::core;
using kestro::standins::data_set;
using kestro::standins::free_parameter;
using kestro::standins::free_parameter_of;
using kestro::standins::linear_model;
using kestro::standins::linear_model_of;

/// A regressor whose only child is a model stack; every estimator operation is inert.
class inert_regressor_h : public regressor::abc_regressor_i {
public:
  // Without an argument the model stack handle is empty.
  explicit inert_regressor_h(modelstack_t models = modelstack_t()) : model_stack(std::move(models)) {}
  // Copies the member handle, so a cloned regressor refers to the same model stack as its source.
  // The caller owns the returned pointer.
  inert_regressor_h* do_clone() const override { return new inert_regressor_h(*this); }
  // Hands the depth on unchanged to the model stack, which is how the regressor's walks, shake
  // included, get to the parameters of the models.
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    model_stack.iterate_entities(visitor, depth);
  }
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
  double train(bool, bool) override { return 0.0; }
  void stop() override {}
  bool is_stopped() const override { return false; }
  void operator()(datastack_t&&, double) override {}
  void reset_models() override {}
  modelstack_t modelstack() const override { return model_stack; }
  std::int64_t nsamples() const override { return 0; }
  std::int64_t ntests() const override { return 0; }
  std::uint64_t num_train_params() const override { return 0; }
  std::uint64_t data_length() const override { return 0; }
  array_t<double> c_train() const override { return {}; }
  array_t<double> x_train() const override { return {}; }
  array_t<double> y_train() const override { return {}; }
  array_t<double> c_test() const override { return {}; }
  array_t<double> x_test() const override { return {}; }
  array_t<double> y_test() const override { return {}; }
  void save_train_data(std::string const&) const override {}
  void load_train_data(std::string const&) override {}
  void fit(array_t<double> const&, array_t<double> const&) const override {}
  array_t<double> predict(array_t<double> const&) const override { return {}; }
  double score(array_t<double> const&, array_t<double> const&) const override { return 0.0; }
  modelstack_t model_stack;
};

/// A model holding the given parameters; calculate and the rest do nothing.
class parameter_model_h : public kestro::standins::linear_model_h {
public:
  explicit parameter_model_h(std::vector<parameter_t> ps) : held(std::move(ps)) {}
  // Overridden so that a clone keeps this type along with its held parameters.
  parameter_model_h* do_clone() const override { return new parameter_model_h(*this); }
  // Only the held parameters are offered, not the children that the base model would list, so a
  // test decides exactly which parameters a regressor can find.
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& p : held) p.iterate_entities(visitor, depth);
  }
  std::vector<parameter_t> held;
};

// Works for any handle type with clone, name and a default constructor. A differing hash proves a
// new implementation, an equal name proves that the contents were copied, and a clone of an empty
// handle has to stay empty.
template <class H>
void expect_clone_is_new_and_unwired_from_the_source(H const& handle) {
  std::unique_ptr<H> copy(handle.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), handle.get_hash_int());
  EXPECT_EQ(copy->name(), handle.name());
  std::unique_ptr<H> empty(H().clone());
  EXPECT_FALSE(empty->impl);
}

TEST(fitting_handles, each_clone_is_a_new_implementation_of_its_own_type) {
  kestro::standins::register_fitting_standins();
  model_t m = linear_model("m", 2);
  data_t d = data_set("d", {0}, {1});
  modelstack_t models = kestro::standins::model_stack();
  // Adds a copy of the handle, so m stays bound and shares its implementation with the entry in
  // the stack.
  models.impl->add(model_t(m));
  datastack_t data = kestro::standins::data_stack();
  cost_t cost(std::make_unique<kestro::standins::cost_h>());
  optimizer_t optimizer(std::make_unique<kestro::standins::minimizer_h>());
  regressor_t regressor(std::make_unique<inert_regressor_h>(models));
  // Gives all seven the same non-default name through their common interface, so the name
  // comparison in the helper cannot pass merely because both names are defaults.
  for (auto* named : std::initializer_list<constrained_entity_interface_t*>{&m, &d, &models, &data, &cost, &optimizer,
                                                                           &regressor})
    named->set_name("named");
  expect_clone_is_new_and_unwired_from_the_source(m);
  expect_clone_is_new_and_unwired_from_the_source(d);
  expect_clone_is_new_and_unwired_from_the_source(models);
  expect_clone_is_new_and_unwired_from_the_source(data);
  expect_clone_is_new_and_unwired_from_the_source(cost);
  expect_clone_is_new_and_unwired_from_the_source(optimizer);
  expect_clone_is_new_and_unwired_from_the_source(regressor);
}

// Parameter a is shared, so changing it notifies the source and the clone once each. An event
// raised by the clone itself must stay there: source.state remains 0 because the source's
// listeners are not copied.
TEST(fitting_handles, a_clone_is_wired_to_its_children_and_not_to_its_sources_observers) {
  model_t m = linear_model("m", 1);
  event_counter source(m);
  std::unique_ptr<model_t> copy(m.clone());
  event_counter cloned(*copy);
  set_value(linear_model_of(*copy).a, 2.0);  // the copy shares a with the source
  EXPECT_EQ(cloned.value, 1);
  EXPECT_EQ(source.value, 1);
  copy->dispatch_state_changed();
  EXPECT_EQ(source.state, 0);
}

// The handle asks its implementation for the count, so the 7 set here wins over anything a walk
// would find. The call through the interface must give the same answer, and an empty handle
// answers 0.
TEST(fitting_handles, a_data_set_answers_its_own_variable_count) {
  data_t d = data_set("d", {0, 1}, {2, 3});
  kestro::standins::data_set_of(d).variable_count = 7;
  EXPECT_EQ(d.num_of_variables(), 7u);
  constrained_entity_interface_t& as_interface = d;
  EXPECT_EQ(as_interface.num_of_variables(), 7u);
  EXPECT_EQ(data_t().num_of_variables(), 0u);
}

// m and d keep handles that share their implementations with the stack entries, so the tests can
// look at individual models after set_data has worked on the stack.
struct set_data_fixture {
  modelstack_t models = kestro::standins::model_stack();
  datastack_t data = kestro::standins::data_stack();
  std::vector<model_t> m;
  std::vector<data_t> d;
  set_data_fixture(int n_models, int n_data) {
    for (int i = 0; i < n_models; ++i) {
      m.push_back(linear_model("m", 1));
      models.impl->add(model_t(m.back()));
    }
    for (int i = 0; i < n_data; ++i) {
      d.push_back(data_set("d", {0}, {double(i)}));
      data.impl->add(data_t(d.back()));
    }
  }
  // True once model i has been given a data set; i must be below the number of models built.
  bool model_has_data(int i) const { return static_cast<bool>(linear_model_of(m[i]).data.impl); }
};

TEST(model_stack_set_data, pairs_model_i_with_data_set_i) {
  set_data_fixture f(2, 2);
  f.models.set_data(f.data);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(linear_model_of(f.m[i]).data.get_hash_int(), f.d[i].get_hash_int());
}

// With three models and two data sets the sizes are compared first, so even models 0 and 1, which
// have a partner, stay without data.
TEST(model_stack_set_data, different_sizes_are_refused_before_any_model_changes) {
  set_data_fixture f(3, 2);
  EXPECT_EQ(error_of([&] { f.models.set_data(f.data); }), "Size mismatch between modelstack and datastack");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.model_has_data(i));
}

// There is no rollback: model 1 refuses, so model 0 keeps its new data and model 2 is not reached.
// Two stacks of size 0 match and succeed, whereas an empty handle on either side is an error.
TEST(model_stack_set_data, empty_stacks_succeed_and_a_failing_model_keeps_the_earlier_ones_changed) {
  set_data_fixture empty(0, 0);
  empty.models.set_data(empty.data);
  set_data_fixture f(3, 3);
  linear_model_of(f.m[1]).refuse_data = true;
  EXPECT_THROW(f.models.set_data(f.data), kestro::kestro_exc);
  EXPECT_TRUE(f.model_has_data(0));
  EXPECT_FALSE(f.model_has_data(1));
  EXPECT_FALSE(f.model_has_data(2));
  EXPECT_THROW(modelstack_t().set_data(f.data), kestro::kestro_exc);
  EXPECT_THROW(f.models.set_data(datastack_t()), kestro::kestro_exc);
}

// All three parameters start at 5.0, outside their bounds, so a draw could not go unnoticed: the
// trained free one must land in 2.0 up to but excluding 3.0, and the other two must still read
// 5.0. Twenty rounds make a draw outside the bounds more likely to show.
TEST(regressor_shake, changes_only_trained_free_parameters_within_their_bounds) {
  parameter_t trained = free_parameter("trained", 5.0, 2.0, 3.0);  // outside its bounds until drawn
  parameter_t fixed_trained = free_parameter("fixed", 5.0, 0.0, 1.0, true);
  parameter_t untrained = free_parameter("untrained", 5.0, 0.0, 1.0);
  free_parameter_of(trained).trained = true;
  free_parameter_of(fixed_trained).trained = true;
  modelstack_t models = kestro::standins::model_stack();
  models.impl->add(model_t(std::make_unique<parameter_model_h>(std::vector{trained, fixed_trained, untrained})));
  regressor_t r(std::make_unique<inert_regressor_h>(models));
  for (int round = 0; round < 20; ++round) {
    r.shake();
    double const v = trained.impl->value();
    EXPECT_GE(v, 2.0);
    EXPECT_LT(v, 3.0);
  }
  EXPECT_EQ(fixed_trained.impl->value(), 5.0);
  EXPECT_EQ(untrained.impl->value(), 5.0);
  regressor_t().shake();
}

// Being trained and being free are both required. Here one parameter is trained but fixed and the
// other is free but untrained, so shake has nothing to draw and must leave both alone.
TEST(regressor_shake, no_trained_or_only_fixed_parameters_change_nothing) {
  parameter_t fixed = free_parameter("fixed", 5.0, 0.0, 1.0, true);
  free_parameter_of(fixed).trained = true;
  parameter_t plain = free_parameter("plain", 5.0, 0.0, 1.0);
  modelstack_t models = kestro::standins::model_stack();
  models.impl->add(model_t(std::make_unique<parameter_model_h>(std::vector{fixed, plain})));
  regressor_t r(std::make_unique<inert_regressor_h>(models));
  r.shake();
  EXPECT_EQ(fixed.impl->value(), 5.0);
  EXPECT_EQ(plain.impl->value(), 5.0);
}

// The extra pointer belongs to one handle and not to the shared implementation. Copying, cloning
// and assigning carry over the implementation but leave extra empty in the result, and the source
// keeps its own.
TEST(optimizer_handle, copies_and_clones_start_with_the_second_pointer_empty) {
  optimizer_t o(std::make_unique<kestro::standins::minimizer_h>());
  auto token = std::make_shared<int>(1);
  o.extra = token;
  optimizer_t copy = o;
  EXPECT_EQ(copy.get_hash_int(), o.get_hash_int());
  EXPECT_FALSE(copy.extra);
  std::unique_ptr<optimizer_t> cloned(o.clone());
  EXPECT_FALSE(cloned->extra);
  optimizer_t assigned;
  // Filled beforehand to show that assignment also clears a pointer the target already had,
  // instead of leaving it beside the new implementation.
  assigned.extra = std::make_shared<int>(2);
  assigned = o;
  EXPECT_FALSE(assigned.extra);
  EXPECT_EQ(o.extra, token);
  optimizer_t& same = o;
  o = same;
  EXPECT_EQ(o.extra, token) << "assigning a handle to itself keeps its own pointer";
  // After token is reset, o.extra is the only owner left. The watch can expire only if, once gone
  // is destroyed, neither it nor the moved-from o still holds the object.
  std::weak_ptr<int> watch = token;
  token.reset();
  { optimizer_t gone = std::move(o); }
  EXPECT_TRUE(watch.expired()) << "the destructor releases the second pointer";
}

} // namespace
