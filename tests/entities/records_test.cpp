// Archive records of parameters, expressions and constrained entities, and
// the wiring that loading rebuilds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>

#include <cereal/archives/binary.hpp>

#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "csg/small_stack.hpp"
#include "fixture_tree.hpp"

// Round-trips parameters, expressions and constrained entities through binary cereal archives and
// checks that loading restores sharing, event wiring and constraints. A typical test builds
// objects, has the fixture turn them into a byte string, reads that string through one input
// archive, then changes a loaded value and counts the events that arrive. Polymorphic handles can
// be saved and loaded only once their handlers are registered, so registration runs ahead of each
// test. Other tests write records by hand, cut them short or nest them to the limit, and check
// what the target holds after a refusal.
KESTRO_HANDLER_NAME("test_node_handler", fixture::node_h);

namespace {

using namespace fixture;
namespace s = kestro::core::serialization;
using kestro::core::entities::divide_parameter_h;

class records : public ::testing::Test {
protected:
  // GoogleTest runs this before each test, so within one process the same handlers are registered
  // repeatedly; every registration called here has to tolerate that.
  void SetUp() override {
    s::register_setting_handlers();
    s::register_parameter_handlers();
    kestro::standins::register_standin_handlers();
    s::register_handler_class<node_h>();
  }

  template <class Write>
  static std::string archive(Write&& write) {
    std::ostringstream stream;
    {
      // The inner scope destroys the archive before the stream is read: cereal guarantees complete
      // output only once the archive object is gone.
      cereal::BinaryOutputArchive ar(stream);
      write(ar);
    }
    return stream.str();
  }
};

TEST_F(records, shared_operands_are_shared_again_and_wired_on_load) {
  parameter_t p = kestro::standins::free_parameter("p", 3, 0, 10);
  parameter_t neg = -p;
  parameter_t half = p / 2.0;
  std::string const bytes = archive([&](auto& ar) {
    s::save_handle(ar, neg);
    s::save_handle(ar, half);
  });

  // Both handles are read through one archive because the record of which pointers were already
  // loaded lives in it. Two archives over the same bytes could not join the operands again.
  s::binary_input_archive in(bytes.data(), bytes.size());
  parameter_t neg2, half2;
  s::load_handle(in, neg2);
  s::load_handle(in, half2);
  EXPECT_EQ(in.bytes_left(), 0u);

  // The reference cast throws if the loaded expression is not a quotient, and gives access to the
  // operand handles themselves.
  auto& quotient = dynamic_cast<divide_parameter_h<parameter_t>&>(*half2.impl);
  parameter_t const& p2 = quotient.left;
  // The loaded operand is a new object, so the events counted below cannot come from the saved p.
  EXPECT_NE(p2.get_hash_int(), p.get_hash_int());
  EXPECT_EQ(ids(neg2.parameters()), ids(half2.parameters()));
  EXPECT_EQ(neg2.impl->value(), -3.0);
  EXPECT_EQ(half2.impl->value(), 1.5);
  EXPECT_EQ(quotient.right.impl->value(), 2.0);

  event_counter neg_events(neg2), half_events(half2);
  // The shared operand goes from 3 to 8: each expression hears it once, and the quotient becomes 8
  // / 2 = 4.
  set_value(p2, 8);
  EXPECT_EQ(neg_events.value, 1);
  EXPECT_EQ(half_events.value, 1);
  EXPECT_EQ(half2.impl->value(), 4.0);
}

// Loading a handle whose implementation was already read must not subscribe it to its operand
// again. With one pair of subscriptions added per handle, the single change at the end would
// arrive three times instead of once.
TEST_F(records, an_implementation_shared_by_several_handles_is_wired_once) {
  parameter_t p = kestro::standins::free_parameter("p", 3, 0, 10);
  parameter_t neg = -p;
  std::string const bytes = archive([&](auto& ar) {
    s::save_handle(ar, neg);
    s::save_handle(ar, neg);
    s::save_handle(ar, neg);
  });
  s::binary_input_archive in(bytes.data(), bytes.size());
  parameter_t first, second, third;
  s::load_handle(in, first);
  s::load_handle(in, second);
  s::load_handle(in, third);
  EXPECT_EQ(first.get_hash_int(), third.get_hash_int());
  // The original was wired once, when the negation was built, so its entry count is the measure
  // for the loaded one.
  EXPECT_EQ(first.impl->connections.size(), neg.impl->connections.size());  // own hooks + one pair
  event_counter events(first);
  first.parameters()[0].impl->set_value(1, false, false);
  EXPECT_EQ(events.value, 1);
}

TEST_F(records, the_tree_round_trips_with_names_constraints_and_propagation) {
  tree t;
  t.child.set_notes("middle");
  std::string const bytes = archive([&](auto& ar) { s::save_handle(ar, t.root); });

  s::binary_input_archive in(bytes.data(), bytes.size());
  node_t root;
  s::load_entity_handle(in, root);
  // Fatal on failure, because the lines below reach into the implementation.
  ASSERT_NE(root.impl, nullptr);
  EXPECT_EQ(root.name(), "root");
  node_t child = impl_of(root).children.at(0);
  node_t grand = impl_of(child).children.at(0);
  EXPECT_EQ(child.notes(), "middle");
  EXPECT_EQ(grand.name(), "grandchild");
  EXPECT_EQ(impl_of(root).params[0].get_hash_int(), impl_of(grand).params[0].get_hash_int());  // a, shared
  EXPECT_EQ(impl_of(root).constraints().size(), 3u);
  // Loading leaves the inherited list unbuilt; the parameters() call that follows yields a and b,
  // while the hidden parameter stays out.
  EXPECT_FALSE(impl_of(root).parameters_inherited);
  EXPECT_EQ(root.parameters().size(), 2u);

  event_counter root_events(root);
  // Being absent from the parameter list does not cut a parameter off from propagation: its change
  // climbs from the grandchild through the child to the root. The renaming below travels the same
  // way, but as a state event.
  impl_of(grand).params[1].impl->set_value(1, false, false);  // hidden
  EXPECT_EQ(root_events.value, 1);
  grand.set_name("renamed");
  EXPECT_EQ(root_events.state, 1);
}

TEST_F(records, a_constrained_record_without_name_or_notes_is_refused) {
  for (bool empty_name : {true, false}) {
    // An empty handle saves without complaint, so the refusal has to come from the load. Each pass
    // empties one of the two settings and leaves the other intact.
    node_t n = make_node("n", {}, {});
    (empty_name ? impl_of(n).name_setting : impl_of(n).notes_setting) = setting_t();
    std::string const bytes = archive([&](auto& ar) { s::save_handle(ar, n); });
    s::binary_input_archive in(bytes.data(), bytes.size());
    node_t loaded;
    EXPECT_THROW(s::load_entity_handle(in, loaded), kestro::kestro_exc);
    EXPECT_EQ(loaded.impl, nullptr);
  }
}

TEST_F(records, of_two_constraints_under_one_key_the_first_stays) {
  constraint_t first = kestro::standins::constraint({}, true);
  constraint_t second = kestro::standins::constraint({}, false);
  node_t n = make_node("n", {}, {});
  // Written by hand because a map cannot hold one key twice. The layout is the name, the notes, a
  // 64-bit count, then that many pairs of key and constraint.
  std::string const bytes = archive([&](auto& ar) {
    s::save_handle(ar, impl_of(n).name_setting);
    s::save_handle(ar, impl_of(n).notes_setting);
    ar(std::uint64_t{2});
    ar(std::uint64_t{7});
    s::save_handle(ar, first);
    ar(std::uint64_t{7});
    s::save_handle(ar, second);
  });
  s::binary_input_archive in(bytes.data(), bytes.size());
  node_h loaded;
  // An entry present beforehand shows that loading replaces the map: afterwards key 7 is there
  // alone and key 1 is gone.
  loaded.constraint_map.emplace(1, first);
  // The qualified call bypasses the virtual override, so just the base part of the record is read,
  // which is all that was written.
  loaded.kestro::core::entities::constrained_entity_i::load(in, 0);
  ASSERT_EQ(loaded.constraint_map.size(), 1u);
  // The first constraint is satisfied and the second is not, so this tells which one was kept.
  EXPECT_TRUE(loaded.constraint_map.at(7).impl->is_satisfied());
}

TEST_F(records, constraint_keys_that_all_share_one_bucket_are_refused_as_forged) {
  // The standard hash of an integer is the integer: keys that are multiples
  // of the bucket count of the map the load sizes for them would make every
  // insert walk every key before it. Honest keys of any kind load.
  constexpr std::uint64_t n = 2000;
  // Bucket counts differ between standard libraries, so the colliding keys are computed from a map
  // reserved for the same number of entries.
  std::unordered_map<unsigned long, int> sized;
  sized.reserve(n);
  std::uint64_t const buckets = sized.bucket_count();
  // The fixed seed gives the same keys on every run.
  std::mt19937_64 random(7);
  struct keys_case {
    char const* name;
    std::function<std::uint64_t(std::uint64_t)> key;
    bool refused;
  };
  constraint_t const c = kestro::standins::constraint({}, true);
  node_t n_node = make_node("n", {}, {});
  for (keys_case const& kc : {keys_case{"counted", [](std::uint64_t k) { return k; }, false},
                              keys_case{"random", [&random](std::uint64_t) { return random(); }, false},
                              keys_case{"spaced by a power of two", [](std::uint64_t k) { return k << 32; }, false},
                              keys_case{"in one bucket", [buckets](std::uint64_t k) { return (k + 1) * buckets; },
                                        true}}) {
    SCOPED_TRACE(kc.name);
    std::string const bytes = archive([&](auto& ar) {
      s::save_handle(ar, impl_of(n_node).name_setting);
      s::save_handle(ar, impl_of(n_node).notes_setting);
      ar(n);
      for (std::uint64_t k = 0; k < n; ++k) {
        ar(kc.key(k));
        s::save_handle(ar, c);
      }
    });
    s::binary_input_archive in(bytes.data(), bytes.size());
    node_h loaded;
    constraint_t const kept = kestro::standins::constraint({}, false);
    loaded.constraint_map.emplace(1, kept);
    setting_t const kept_name = loaded.name_setting;
    if (kc.refused) {
      EXPECT_THROW(loaded.kestro::core::entities::constrained_entity_i::load(in, 0), cereal::Exception);
      // A refused record changes nothing, though its settings were read whole.
      EXPECT_EQ(loaded.name_setting.impl, kept_name.impl);
      ASSERT_EQ(loaded.constraint_map.size(), 1u);
      EXPECT_EQ(loaded.constraint_map.at(1).get_hash_int(), kept.get_hash_int());
    } else {
      loaded.kestro::core::entities::constrained_entity_i::load(in, 0);
      // Allows for one repeated random key: at least 1999 of the 2000 entries must remain.
      EXPECT_GT(loaded.constraint_map.size(), n - 2);
    }
  }
}

TEST_F(records, an_entity_with_no_constraints_writes_two_settings_and_a_zero_count) {
  node_t n = make_node("n", {}, {});
  std::string const whole = archive([&](auto& ar) { n.impl->kestro::core::entities::constrained_entity_i::save(ar, 0); });
  // A separate archive numbers its pointers from the start again, as the one above did, so the two
  // byte strings can be compared directly. What remains is the 64-bit count, eight zero bytes.
  std::string const settings = archive([&](auto& ar) {
    s::save_handle(ar, impl_of(n).name_setting);
    s::save_handle(ar, impl_of(n).notes_setting);
  });
  EXPECT_EQ(whole, settings + std::string(8, '\0'));
}

TEST_F(records, every_truncation_of_a_tree_archive_fails_cleanly) {
  tree t;
  std::string const bytes = archive([&](auto& ar) { s::save_handle(ar, t.root); });
  // Covers each proper prefix, from no bytes up to all but the last. Where the cut falls decides
  // which exception is thrown, so any type is accepted, but the target handle must stay empty.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    s::binary_input_archive in(bytes.data(), size);
    node_t root;
    EXPECT_ANY_THROW(s::load_entity_handle(in, root)) << size;
    EXPECT_EQ(root.impl, nullptr) << size;
  }
}

// A quotient chain at the nesting limit is saved, loaded and valued on a
// thread stack that holds far fewer levels of a record's frames: saving and
// loading recurse once per level, and each level's load throws for its class
// check. The loaded chain saves to the same bytes.
TEST_F(records, a_chain_at_the_nesting_limit_saves_and_loads_on_a_small_stack) {
  // One level is left for the leaf: the quotients and the leaf together reach the limit exactly.
  int const levels = static_cast<int>(s::binary_input_archive::max_record_depth) - 1;  // and the leaf
  kestro::testing_support::run_on_small_stack(
      [&] {
        parameter_t const b = kestro::standins::free_parameter("b", 2, 0, 10);
        parameter_t chain = kestro::standins::free_parameter("p", 6, 0, 10);
        for (int i = 0; i < levels; ++i) chain = chain / b;
        std::string const bytes = archive([&](auto& ar) { s::save_handle(ar, chain); });
        s::binary_input_archive in(bytes.data(), bytes.size());
        parameter_t loaded;
        s::load_handle(in, loaded);
        EXPECT_EQ(in.bytes_left(), 0u);
        // Each level halves the value, so the result is 6 / 2^levels; three levels would give
        // 0.75. Scaling by a power of two keeps the expected value free of rounding.
        EXPECT_DOUBLE_EQ(loaded.impl->value(), std::ldexp(6.0, -levels));
        EXPECT_EQ(archive([&](auto& ar) { s::save_handle(ar, loaded); }), bytes);
      },
      (32u << 10) * kestro::testing_support::sanitized_stack_factor);
}

TEST_F(records, unregistered_constant_fails_to_save_but_an_empty_handle_saves) {
  std::string const empty = archive([&](auto& ar) { s::save_handle(ar, parameter_t()); });
  EXPECT_EQ(empty, std::string(8, '\0'));  // class version, then pointer id 0
  std::ostringstream stream;
  cereal::BinaryOutputArchive ar(stream);
  // A local type that no registration function knows, yet a complete parameter implementation, so
  // saving is what fails and not its construction.
  struct unregistered : kestro::core::entities::value_h<parameter_t> {
    unregistered* do_clone() const override { return new unregistered(*this); }
  };
  parameter_t odd(std::make_unique<unregistered>());
  try {
    s::save_handle(ar, odd);
    FAIL();
  } catch (std::runtime_error const& e) {
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves open the type name after it, which varies by platform.
    EXPECT_EQ(std::string(e.what()).rfind("serializing failed: type has not been found for ", 0), 0u);
  }
}

} // namespace
