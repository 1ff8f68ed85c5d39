// Records loaded into live containers (a roughness, model and data stacks, a
// multilayer), then wired as a loading handle wires them: the target lists,
// counts, shakes and relays the record's parts and settings only, and ends
// with the subscriptions of a container loaded afresh from the same record.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"
#include "standins/impl/layers/layers.hpp"
#include "tests/entities/fixture_tree.hpp"
#include "tests/persistence/record_fixtures.hpp"

// Runs one shared check over pairs of containers: a live target is loaded in place from its
// source's record, bound again, and compared with a handle loaded from the same source. Each table
// row is a closure that builds both containers and passes a function listing one change per part.
// The check calls that function before and after the loads, so that replaced parts can be shown to
// be silent and loaded ones to be heard once. Handler classes are registered before any row runs,
// since loading finds classes by name. A separate test covers a parameter swapped in before the
// load.
KESTRO_HANDLER_NAME("test_multilayer_handler",
                    kestro::scattering::multilayer::multilayer_h<kestro::scattering::multilayer_t>);
KESTRO_HANDLER_NAME("test_roughness_handler",
                    kestro::scattering::roughness::roughness_h<kestro::scattering::roughness_t>);

namespace {

namespace s = kestro::core::serialization;
namespace standins = kestro::standins;
using kestro::core::data_t;
using kestro::core::datastack_t;
using kestro::core::model_t;
using kestro::core::modelstack_t;
using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::scattering::layer_t;
using kestro::scattering::multilayer_t;
using kestro::scattering::roughness_t;
using roughness_h = kestro::scattering::roughness::roughness_h<roughness_t>;

// Names differ between a target and its source, so a list that kept an old parameter fails the
// comparison of names.
parameter_t fit(std::string const& name, double value) { return standins::free_parameter(name, value, 0, 1000); }

/// One change per part a container holds when asked. Each change keeps its
/// part (a handle copy), so it still reaches that part once a load has
/// replaced it.
using part_changes = std::vector<std::function<void()>>;

// Names are compared rather than handles, because a load makes new parameters and the two lists
// share no implementation.
std::vector<std::string> names(std::vector<parameter_t> const& list) {
  std::vector<std::string> found;
  for (auto const& p : list) found.push_back(p.impl->name());
  return found;
}

// Copies the numbers out, so the result is a snapshot that later changes to the parameters leave
// alone.
std::vector<double> values(std::vector<parameter_t> const& list) {
  std::vector<double> found;
  for (auto const& p : list) found.push_back(p.impl->value());
  return found;
}

/// Loads `source`'s record into the live `target` twice over, each time wired
/// as a loading handle does, and checks that it then behaves as the handle
/// loaded afresh from that record.
template <class H>
void expect_a_live_load_to_end_as_a_fresh_one(H target, H const& source,
                                                std::function<part_changes(H const&)> const& changes_of) {
  // A list that was already out of date would be rebuilt in any case and would hide a load that
  // forgets to mark it so.
  ASSERT_TRUE(target.impl->parameters_inherited) << "the target's list should be current";
  std::vector<parameter_t> const old_parameters = target.parameters();
  ASSERT_EQ(target.num_of_parameters(), old_parameters.size());  // cached from here on
  std::vector<setting_t> old_settings = target.settings(0);
  // Collected before the first load, since afterwards the container hands out its new parts.
  part_changes const old_parts = changes_of(target);

  // The bare implementation record suits a target that already has its implementation; the handle
  // record below also names the class, which an empty handle needs to create one.
  std::string const record = record_fixtures::saved([&](auto& ar) { source.impl->save(ar, 0); });
  std::string const handle_record = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, source); });
  H fresh;
  {
    s::binary_input_archive in(handle_record.data(), handle_record.size());
    s::load_entity_handle(in, fresh);
  }
  ASSERT_TRUE(fresh.impl);

  // The second round loads over parts that the first one bound, so subscriptions that pile up with
  // each load would exceed the fresh handle's count.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("load " + std::to_string(round));
    s::binary_input_archive in(record.data(), record.size());
    target.impl->load(in, 0);
    // Calling load on the implementation bypasses the handle, so the bindings are made here, after
    // the load, when the new parts are in place.
    target.bind_to_children(true);
    target.bind_to_settings();
    EXPECT_EQ(names(target.parameters()), names(source.parameters()));
    EXPECT_EQ(target.num_of_parameters(), target.parameters().size());
    EXPECT_EQ(target.impl->connections.size(), fresh.impl->connections.size());
  }

  std::vector<double> const old_values = values(old_parameters);
  std::vector<parameter_t> const loaded = target.parameters();
  std::vector<double> const loaded_values = values(loaded);
  target.shake();
  EXPECT_EQ(values(old_parameters), old_values);
  // Skipped for a container without parameters, where both lists are empty and therefore equal.
  if (!loaded.empty()) EXPECT_NE(values(loaded), loaded_values);

  // Attached after the shake, so the counts start at zero for the changes that follow.
  fixture::event_counter heard(target);
  for (auto const& change : old_parts) change();
  for (setting_t& setting : old_settings) setting.dispatch_value_changed();
  // Both counters are summed because the changes differ by container: some set a value, others
  // rename a part.
  EXPECT_EQ(heard.state + heard.value, 0) << "an old part or setting still reaches the target";
  part_changes const new_parts = changes_of(target);
  // An empty list would let the loop below pass without checking a thing.
  EXPECT_FALSE(new_parts.empty());
  for (std::size_t i = 0; i < new_parts.size(); ++i) {
    int const before = heard.state + heard.value;
    new_parts[i]();
    // Zero would mean a part that was not bound, two a part bound twice.
    EXPECT_EQ(heard.state + heard.value - before, 1) << "part " << i;
  }
  heard.state = heard.value = 0;
  target.set_name("renamed");
  EXPECT_EQ(heard.state, 1);
  EXPECT_EQ(heard.value, 0);
}

// The step of 1 is taken from the value at the time of the call, so a parameter that serves as
// both rms and lateral really changes each time it comes up.
part_changes roughness_changes(roughness_t const& r) {
  auto& impl = dynamic_cast<roughness_h&>(*r.impl);
  part_changes changes;
  for (parameter_t const& p : {impl.rms_parameter, impl.lateral_parameter, impl.hurst_parameter})
    changes.push_back([p] { fixture::set_value(p, p.impl->value() + 1); });
  return changes;
}

part_changes model_stack_changes(modelstack_t const& stack) {
  part_changes changes;
  for (unsigned long i = 0; i < stack.impl->size(); ++i) {
    // The lambda owns a handle copy, which keeps this parameter alive after the stack has dropped
    // its model.
    parameter_t const a = standins::linear_model_of(stack.impl->model(i)).a;
    changes.push_back([a] { fixture::set_value(a, a.impl->value() + 1); });
  }
  return changes;
}

part_changes data_stack_changes(datastack_t const& stack) {
  part_changes changes;
  for (unsigned long i = 0; i < stack.impl->size(); ++i) {
    data_t d = stack.impl->data(i);
    // The captured handle shares the data set's implementation, so the rename reaches the stack's
    // own part; mutable is needed to call set_name on the copy. The added mark makes a new name on
    // each call, as "e" to "e'".
    changes.push_back([d]() mutable { d.set_name(d.name() + "'"); });
  }
  return changes;
}

// Takes the two layers the multilayer holds directly, then the first layer of each stack; at(0)
// throws if a stack is empty.
part_changes multilayer_changes(multilayer_t const& ml) {
  std::vector<layer_t> layers{ml.impl->get_frgr(), ml.impl->get_bkgr()};
  for (unsigned long i = 0; i < ml.impl->size(); ++i)
    layers.push_back(standins::layerstack_of(ml.impl->get(i)).layers.at(0));
  part_changes changes;
  for (layer_t const& l : layers) {
    parameter_t const t = dynamic_cast<standins::layer_h&>(*l.impl).thickness_parameter;
    changes.push_back([t] { fixture::set_value(t, t.impl->value() + 1); });
  }
  return changes;
}

// The containers are built inside run, not with the table, so nothing is constructed until the
// test has registered its classes. The name becomes part of the test's name and must be unique and
// made of letters, digits and underscores.
struct live_load_case {
  std::string name;
  std::function<void()> run;
};

// GoogleTest uses this to print the parameter; without it the case would show as raw bytes.
std::ostream& operator<<(std::ostream& out, live_load_case const& c) { return out << c.name; }

// Each target's inherited list is current (made by a factory, or by the
// handle built over a clone), and each source has another number of
// parameters than its target, so a stale list or count shows.
std::vector<live_load_case> const live_load_cases = {
    {"roughness",
     [] {
       roughness_t target = kestro::roughness(fit("rms0", 1), fit("lat0", 2), fit("h0", 0.5),
                                              kestro::setting("Model", 1, "", false));
       parameter_t const shared = fit("rms1", 3);  // rms and lateral at once
       // With rms1 in two places the source has two distinct parameters, against three in the
       // target.
       roughness_t source = kestro::roughness(shared, shared, fit("h1", 0.6), kestro::setting("Model", 2, "", false));
       expect_a_live_load_to_end_as_a_fresh_one<roughness_t>(target, source, roughness_changes);
     }},
    {"model_stack_clone",
     [] {
       modelstack_t original = standins::model_stack();
       original.impl->add(standins::linear_model("k", 2));
       // The caller owns what clone answers. The model is added beforehand, so the clone is made
       // from a filled stack.
       std::unique_ptr<modelstack_t> target(original.clone());
       modelstack_t source = standins::model_stack();
       source.impl->add(standins::linear_model("m", 2));
       source.impl->add(standins::linear_model("n", 2));
       expect_a_live_load_to_end_as_a_fresh_one<modelstack_t>(*target, source, model_stack_changes);
     }},
    {"data_stack_clone",
     [] {
       datastack_t original = standins::data_stack();
       original.impl->add(standins::data_set("d", {0, 1}, {2, 3}));
       std::unique_ptr<datastack_t> target(original.clone());
       datastack_t source = standins::data_stack();
       source.impl->add(standins::data_set("e", {0, 1}, {4, 5}));
       source.impl->add(standins::data_set("f", {0}, {6}));
       expect_a_live_load_to_end_as_a_fresh_one<datastack_t>(*target, source, data_stack_changes);
     }},
    {"multilayer",
     [] {
       multilayer_t target =
           kestro::multilayer(standins::layer("air", fit("t0", 0)), standins::layer("si", fit("t1", 1)));
       multilayer_t source =
           kestro::multilayer(standins::layer("air2", fit("u0", 0)), standins::layer("si2", fit("u1", 1)));
       // The added stack brings a third thickness, u2, where the target has only t0 and t1.
       source.impl->add(standins::layerstack(1, {standins::layer("c", fit("u2", 5))}));
       expect_a_live_load_to_end_as_a_fresh_one<multilayer_t>(target, source, multilayer_changes);
     }},
};

// Runs before each test, so every call in it has to tolerate being repeated in one process.
void register_record_classes() {
  s::register_setting_handlers();
  s::register_parameter_handlers();
  standins::register_standin_handlers();
  standins::register_fitting_standins();
  standins::register_layer_standin_handlers();
  s::register_handler_class<kestro::scattering::multilayer::multilayer_h<multilayer_t>>();
  s::register_handler_class<roughness_h>();
}

class live_load : public ::testing::TestWithParam<live_load_case> {
protected:
  void SetUp() override { register_record_classes(); }
};

TEST_P(live_load, ends_as_a_fresh_load_of_the_record) { GetParam().run(); }

// Names the instances after their cases, as in
// containers/live_load.ends_as_a_fresh_load_of_the_record/roughness.
INSTANTIATE_TEST_SUITE_P(containers, live_load, ::testing::ValuesIn(live_load_cases),
                         [](auto const& info) { return info.param.name; });

TEST(live_roughness_load, drops_a_parameter_that_replaced_one_of_its_own) {
  register_record_classes();
  parameter_t const rms = fit("rms0", 1);
  roughness_t target = kestro::roughness(rms, fit("lat0", 2), fit("h0", 0.5), kestro::setting("Model", 1, "", false));
  parameter_t const replacement = fit("rms0'", 4);
  // The load now meets a parameter that the roughness was not built with, and has to let go of
  // that one too.
  target.reset(rms, replacement);
  roughness_t source = kestro::roughness(fit("rms1", 3), fit("lat1", 4), fit("h1", 0.6),
                                         kestro::setting("Model", 2, "", false));
  std::string const record = record_fixtures::saved([&](auto& ar) { source.impl->save(ar, 0); });
  s::binary_input_archive in(record.data(), record.size());
  target.impl->load(in, 0);
  target.bind_to_children(true);
  target.bind_to_settings();

  fixture::event_counter heard(target);
  // Going from 4 to 5 is a real change, so silence here means that the subscription is gone.
  fixture::set_value(replacement, 5);
  EXPECT_EQ(heard.value, 0);
  // The loaded rms goes from 3 to 5 and must be heard, which shows that the counter works.
  fixture::set_value(dynamic_cast<roughness_h&>(*target.impl).rms_parameter, 5);
  EXPECT_EQ(heard.value, 1);
}

} // namespace
