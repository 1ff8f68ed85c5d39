// Roughness: live parameter values, walks, settings, clones and records.
#include <gtest/gtest.h>

#include <string>

#include <cereal/archives/binary.hpp>

#include "core/serialization/handler_registry.hpp"
#include "layer_fixtures.hpp"
#include "scattering/layers/roughness.hpp"

// Drives a roughness handle through the objects it was built from. Tests take an
// interface_fixture, change or walk the original parameters and setting, and compare what arrives
// through the handle, with hashes telling shared objects from copies. impl_of opens the handler's
// own members. The record tests need their classes registered first; they then write bytes, read
// them back whole or cut, and check the values or the state left after a refusal.
KESTRO_HANDLER_NAME("test_roughness_handler",
                    kestro::scattering::roughness::roughness_h<kestro::scattering::roughness_t>);

namespace {

using fixture::entity_interface;
using fixture::event_counter;
using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::scattering::roughness_t;
using roughness_h = kestro::scattering::roughness::roughness_h<roughness_t>;
namespace s = kestro::core::serialization;

// Members are initialised in declaration order, so r has to stay last: it is built from the four
// above it.
struct interface_fixture {
  parameter_t rms = kestro::standins::free_parameter("rms", 3.5, 0, 10);
  parameter_t lateral = kestro::standins::free_parameter("lateral", 100, 0, 1000);
  parameter_t hurst = kestro::standins::free_parameter("hurst", 0.5, 0, 1);
  setting_t model = kestro::setting("Model", 1, "", false);
  roughness_t r = kestro::roughness(rms, lateral, hurst, model);
};

// Needs a non-empty handle, since it dereferences impl; a handler of another class makes the
// reference cast throw std::bad_cast.
roughness_h& impl_of(roughness_t const& r) { return dynamic_cast<roughness_h&>(*r.impl); }

TEST(roughness, values_follow_the_live_parameters) {
  interface_fixture f;
  EXPECT_EQ(f.r.impl->rms(), 3.5);
  EXPECT_EQ(f.r.impl->lateral(), 100);
  EXPECT_EQ(f.r.impl->hurst(), 0.5);
  fixture::set_value(f.rms, 4);
  EXPECT_EQ(f.r.impl->rms(), 4);

  using kestro::operator-;
  // The negation has to stay an expression over rms: rms is 4 here and 2 at the read, so a value
  // frozen now would give -4 instead of -2.
  roughness_t negated = kestro::roughness(-f.rms, f.lateral, f.hurst, f.model);
  fixture::set_value(f.rms, 2);
  EXPECT_EQ(negated.impl->rms(), -2);
}

TEST(roughness, an_empty_parameter_is_the_empty_implementation_error) {
  roughness_h empty;
  // A default-built handler holds no parameters, so each reader, called through its member
  // pointer, must throw rather than return a number.
  for (auto const& read : {&roughness_h::rms, &roughness_h::lateral, &roughness_h::hurst}) {
    try {
      (empty.*read)();
      ADD_FAILURE() << "no error";
    } catch (kestro::kestro_exc const& e) {
      EXPECT_NE(std::string(e.what()).find("empty implementation"), std::string::npos) << e.what();
    }
  }
}

TEST(roughness, walks_reach_the_handle_then_rms_lateral_and_hurst) {
  interface_fixture f;
  // Depth 0 stops at the handle itself; 1 and -1 both go on to the parameters.
  for (int depth : {0, 1, -1}) {
    std::vector<unsigned long> seen;
    f.r.iterate_entities(
        [&](entity_interface* e) {
          seen.push_back(dynamic_cast<kestro::core::event_dispatcher_interface_t*>(e)->get_hash_int());
        },
        depth);
    std::vector<unsigned long> expected{f.r.get_hash_int()};
    if (depth != 0) expected.insert(expected.end(), {f.rms.get_hash_int(), f.lateral.get_hash_int(), f.hurst.get_hash_int()});
    EXPECT_EQ(seen, expected) << depth;
  }
}

TEST(roughness, settings_end_with_the_extra_setting_at_every_depth) {
  interface_fixture f;
  for (int depth : {0, 1, 2, -1}) {
    std::vector<unsigned long> seen;
    f.r.iterate_settings([&](setting_t& st) { seen.push_back(st.get_hash_int()); }, depth);
    // Fatal, because the next lines index up to 2. Unlike the entity walk, depth 0 already gives
    // all three settings.
    ASSERT_EQ(seen.size(), 3u) << depth;
    EXPECT_EQ(seen[0], impl_of(f.r).name_setting.get_hash_int());
    EXPECT_EQ(seen[1], impl_of(f.r).notes_setting.get_hash_int());
    EXPECT_EQ(seen[2], f.model.get_hash_int()) << depth;
  }
}

TEST(roughness, relays_parameter_changes_and_fires_state_changed_on_its_settings) {
  interface_fixture f;
  event_counter events(f.r);
  fixture::set_value(f.hurst, 0.7);
  EXPECT_EQ(events.value, 1);
  // One state event comes from the extra setting and one from set_name, which makes the 2 below.
  f.model.impl->set(2, false);
  f.r.set_name("top");
  EXPECT_EQ(events.state, 2);
}

TEST(roughness, a_clone_clones_its_parameters_and_shares_its_setting) {
  interface_fixture f;
  // A constant rms beside a free lateral lets one clone show both ways a parameter is taken over.
  roughness_t constant = kestro::roughness(parameter_t(std::make_unique<kestro::core::entities::value_h<parameter_t>>(2.0)),
                                           f.lateral, f.hurst, f.model);
  std::unique_ptr<roughness_t> copy(constant.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), constant.get_hash_int());
  // parameter_t::clone copies a constant and shares a free parameter.
  EXPECT_NE(impl_of(*copy).rms_parameter.get_hash_int(), impl_of(constant).rms_parameter.get_hash_int());
  EXPECT_EQ(impl_of(*copy).lateral_parameter.get_hash_int(), f.lateral.get_hash_int());
  EXPECT_EQ(copy->impl->rms(), 2.0);
  EXPECT_EQ(impl_of(*copy).extra_setting.get_hash_int(), f.model.get_hash_int());

  event_counter on_source(constant), on_copy(*copy);
  // Set through the copy, yet the source fires too, since both listen to one setting; each counter
  // sees exactly one event.
  impl_of(*copy).extra_setting.impl->set(7, false);
  EXPECT_EQ(f.model.get<int>(), 7);
  EXPECT_EQ(on_source.state, 1);
  EXPECT_EQ(on_copy.state, 1);

  EXPECT_FALSE(std::unique_ptr<roughness_t>(roughness_t().clone())->impl);
}

class roughness_records : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so registering the same classes again in one process has
  // to be tolerated.
  void SetUp() override {
    layer_fixtures::register_record_classes();
    s::register_handler_class<roughness_h>();
  }
};

TEST_F(roughness_records, restore_values_setting_name_and_notes_and_write_no_version_twice) {
  interface_fixture f, g;
  for (auto* r : {&f.r, &g.r}) {
    r->set_name("interface");
    r->set_notes("measured");
  }
  // Classes met: roughness_t, roughness_h, abc_roughness_i, setting_t, the text
  // and int setting classes, parameter_t, the free parameter class and
  // abc_parameter_i: 9 versions, written with the first record only.
  auto [first, second] = layer_fixtures::save_two_and_load(f.r, g.r, 9);
  EXPECT_EQ(first.impl->rms(), 3.5);
  EXPECT_EQ(first.impl->lateral(), 100);
  EXPECT_EQ(first.impl->hurst(), 0.5);
  EXPECT_EQ(impl_of(first).extra_setting.get<int>(), 1);
  EXPECT_EQ(first.name(), "interface");
  EXPECT_EQ(first.notes(), "measured");
  EXPECT_NE(first.get_hash_int(), second.get_hash_int());

  // The restored parameters and setting must be wired to their new handle, or both counters stay
  // at 0.
  event_counter events(first);
  fixture::set_value(impl_of(first).rms_parameter, 5);
  impl_of(first).extra_setting.impl->set(3, false);
  EXPECT_EQ(events.value, 1);
  EXPECT_EQ(events.state, 1);
}

TEST_F(roughness_records, a_record_without_its_setting_is_refused) {
  interface_fixture f;
  // Built directly with an empty setting; the record is then put together by hand as a class
  // version followed by the handler pointer.
  auto bare = std::make_shared<roughness_h>(f.rms, f.lateral, f.hurst, setting_t());
  std::shared_ptr<kestro::scattering::roughness::abc_roughness_i> as_interface = bare;
  std::string const bytes = record_fixtures::saved([&](auto& ar) {
    s::save_class_version<roughness_t>(ar);
    s::save_handler_pointer(ar, as_interface);
  });
  s::binary_input_archive in(bytes.data(), bytes.size());
  roughness_t target = f.r;
  EXPECT_THROW(s::load_entity_handle(in, target), kestro::kestro_exc);
  EXPECT_EQ(target.get_hash_int(), f.r.get_hash_int());
}

TEST_F(roughness_records, a_cut_record_leaves_a_live_roughness_as_it_was) {
  interface_fixture source, f;
  source.r.set_name("from the record");
  f.r.set_name("kept");
  std::string const bytes = record_fixtures::saved([&](auto& ar) { source.r.impl->save(ar, 0); });
  std::string const before = record_fixtures::saved([&](auto& ar) { f.r.impl->save(ar, 0); });
  // The first cut loses only the last byte, so nearly everything is read before the error; a load
  // that stored fields as it went would be caught here.
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2}) {
    s::binary_input_archive in(bytes.data(), cut);
    EXPECT_ANY_THROW(f.r.impl->load(in, 0)) << cut;
    EXPECT_EQ(f.r.name(), "kept") << cut;
    EXPECT_EQ(impl_of(f.r).rms_parameter.get_hash_int(), f.rms.get_hash_int()) << cut;
    // Comparing all saved bytes covers the fields that have no check of their own.
    EXPECT_EQ(record_fixtures::saved([&](auto& ar) { f.r.impl->save(ar, 0); }), before) << cut;
  }
}

} // namespace
