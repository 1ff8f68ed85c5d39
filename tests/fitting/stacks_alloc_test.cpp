// Member containers when memory runs out: a live load of a model stack or a
// multilayer, and set on a model or data stack. Whichever allocation fails,
// once or from then on, the error passes on and the target is exactly as it
// was: its members, its Name, its record byte for byte, and its relays (a
// change of each member reaches the container once). Also a functor's
// gathered list after a failed replacement. This binary replaces the global
// operator new so that the n-th allocation can be made to fail.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/fitting/stacks.hpp"
#include "core/functor/functor.hpp"
#include "core/serialization/handler_registry.hpp"
#include "fitting_fixtures.hpp"
#include "layers/layer_fixtures.hpp"
#include "persistence/record_fixtures.hpp"
#include "scattering/layers/multilayer.hpp"

#include "support/failing_allocator.hpp"

KESTRO_HANDLER_NAME("test_multilayer_handler",
                    kestro::scattering::multilayer::multilayer_h<kestro::scattering::multilayer_t>);

namespace {

using fitting_fixtures::event_counter;
using kestro::core::data_t;
using kestro::core::datastack_t;
using kestro::core::model_t;
using kestro::core::modelstack_t;
using kestro::scattering::layerstack_t;
using kestro::scattering::multilayer_t;
namespace s = kestro::core::serialization;

/// No sweep here needs more runs; a longer one means the operation never succeeds.
constexpr long run_limit = 20000;

/// Runs `attempt` on a fresh case (made by `make` with memory available) with
/// the n-th allocation failing, for n = 0, 1, ... until it succeeds; with
/// `persistent`, every allocation from the n-th on fails until the attempt has
/// returned or thrown. After each failed run `unchanged(state, n)` checks the
/// target. Answers the number of failed runs.
template <class Make, class Attempt, class Unchanged>
long sweep(bool persistent, Make make, Attempt attempt, Unchanged unchanged) {
  for (long n = 0; n < run_limit; ++n) {
    auto state = make();
    bool done = false;
    failing_allocator::keep_failing = persistent;
    failing_allocator::allocations_left = n;
    try {
      attempt(state);
      done = true;
    } catch (std::bad_alloc const&) {
    }
    failing_allocator::allocations_left = -1;
    failing_allocator::keep_failing = false;
    if (done) return n;
    unchanged(state, n);
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "the operation did not succeed within " << run_limit << " runs";
  return run_limit;
}

/// The number of events 101 `container` relays for one value change of each member.
template <class Container, class Member>
std::vector<int> relays(Container& container, std::vector<Member> members) {
  std::vector<int> seen;
  for (auto& member : members) {
    event_counter events(container);
    member.dispatch_value_changed();
    seen.push_back(events.value);
  }
  return seen;
}

class alloc_sweeps : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    layer_fixtures::register_record_classes();
    kestro::standins::register_fitting_standins();
    s::register_handler_class<kestro::scattering::multilayer::multilayer_h<multilayer_t>>();
  }
  bool persistent() const { return GetParam(); }
};

// --- live loads --------------------------------------------------------------

/// An attempt that reads the record `bytes` into the case's live target
/// implementation (not through a handle, which would wire it afterwards).
auto live_load_of(std::string const& bytes) {
  return [&bytes](auto& c) {
    s::binary_input_archive in(bytes.data(), bytes.size());
    c.target.impl->load(in, 0);
  };
}

struct stack_load_case {
  modelstack_t target = kestro::standins::model_stack();
  model_t kept = kestro::standins::linear_model("kept member", 1);
  std::string before;

  stack_load_case() {
    target.set_name("kept");
    target.impl->add(model_t(kept));
    before = record();
  }
  std::string record() const {
    return fitting_fixtures::archive_bytes([&](auto& ar) { target.impl->save(ar, 0); });
  }
};

TEST_P(alloc_sweeps, a_failed_live_load_of_a_model_stack_leaves_it_as_it_was) {
  modelstack_t source = kestro::standins::model_stack();
  source.set_name("from the record");
  model_t shared = kestro::standins::linear_model("m", 2);
  source.impl->add(model_t(shared));
  source.impl->add(kestro::standins::linear_model("n", 2));
  source.impl->add(model_t(shared));
  std::string const bytes = fitting_fixtures::archive_bytes([&](auto& ar) { source.impl->save(ar, 0); });

  long const failed = sweep(
      persistent(), [] { return stack_load_case(); },
      live_load_of(bytes),
      [](stack_load_case& c, long n) {
        EXPECT_EQ(c.target.name(), "kept") << "allocation " << n;
        ASSERT_EQ(c.target.impl->size(), 1u) << "allocation " << n;
        EXPECT_EQ(c.target.impl->model(0).get_hash_int(), c.kept.get_hash_int()) << "allocation " << n;
        EXPECT_EQ(c.record(), c.before) << "allocation " << n;
        EXPECT_EQ(relays(c.target, std::vector{c.kept}), std::vector{1}) << "allocation " << n;
      });
  EXPECT_GT(failed, 10);
}

struct multilayer_load_case {
  layerstack_t kept_stack = kestro::standins::layerstack(1, {layer_fixtures::thick_layer("c", 7)});
  multilayer_t target =
      kestro::multilayer(layer_fixtures::thick_layer("air", 0), layer_fixtures::thick_layer("si", 1000));
  std::string before;

  multilayer_load_case() {
    target.set_name("kept");
    target.impl->add(layerstack_t(kept_stack));
    before = record();
  }
  std::string record() const {
    return record_fixtures::saved([&](auto& ar) { target.impl->save(ar, 0); });
  }
};

TEST_P(alloc_sweeps, a_failed_live_load_of_a_multilayer_leaves_it_as_it_was) {
  multilayer_t source =
      kestro::multilayer(layer_fixtures::thick_layer("air", 0), layer_fixtures::thick_layer("si", 1000));
  source.set_name("from the record");
  layerstack_t repeated = kestro::standins::layerstack(2, {layer_fixtures::thick_layer("a", 5)});
  source.impl->add(layerstack_t(repeated));
  source.impl->add(layerstack_t(repeated));
  std::string const bytes = record_fixtures::saved([&](auto& ar) { source.impl->save(ar, 0); });

  long const failed = sweep(
      persistent(), [] { return multilayer_load_case(); },
      live_load_of(bytes),
      [](multilayer_load_case& c, long n) {
        EXPECT_EQ(c.target.name(), "kept") << "allocation " << n;
        ASSERT_EQ(c.target.impl->size(), 1u) << "allocation " << n;
        EXPECT_EQ(c.target.impl->get(0).get_hash_int(), c.kept_stack.get_hash_int()) << "allocation " << n;
        EXPECT_EQ(c.record(), c.before) << "allocation " << n;
        EXPECT_EQ(relays(c.target, std::vector{c.kept_stack}), std::vector{1}) << "allocation " << n;
        EXPECT_EQ(relays(c.target, std::vector{c.target.impl->get_frgr(), c.target.impl->get_bkgr()}),
                  (std::vector{1, 1}))
            << "allocation " << n;
      });
  EXPECT_GT(failed, 10);
}

// --- set -----------------------------------------------------------------------

/// A stack of members a and b, and the member that set puts at position 1.
template <class Stack, class Member>
struct set_case {
  Stack stack;
  Member a, b, incoming;
  /// Whether the incoming member is a, which stands at position 0 already.
  bool incoming_is_a;

  set_case(Stack made, Member first, Member second, Member third, bool reuse_a)
      : stack(std::move(made)), a(std::move(first)), b(std::move(second)), incoming(reuse_a ? a : std::move(third)),
        incoming_is_a(reuse_a) {
    stack.impl->add(Member(a));
    stack.impl->add(Member(b));
  }
};

template <class Stack, class Member, class Make, class At>
void sweep_set(bool persistent, Make make, At at) {
  for (bool const reuse_a : {false, true}) {
    SCOPED_TRACE(reuse_a ? "the incoming member stands at position 0" : "a new member");
    long const failed = sweep(
        persistent, [&] { return make(reuse_a); },
        [](set_case<Stack, Member>& c) { c.stack.impl->set(1, Member(c.incoming)); },
        [&](set_case<Stack, Member>& c, long n) {
          ASSERT_EQ(c.stack.impl->size(), 2u) << "allocation " << n;
          EXPECT_EQ(at(c.stack, 0).get_hash_int(), c.a.get_hash_int()) << "allocation " << n;
          EXPECT_EQ(at(c.stack, 1).get_hash_int(), c.b.get_hash_int()) << "allocation " << n;
          std::vector<int> const expected = c.incoming_is_a ? std::vector{1, 1, 1} : std::vector{1, 1, 0};
          EXPECT_EQ(relays(c.stack, std::vector{c.a, c.b, c.incoming}), expected) << "allocation " << n;
        });
    if (!reuse_a) {
      EXPECT_GT(failed, 0);  // a member held already needs no allocation
    }
    // Memory available: the set itself relays the new member once and drops the old.
    auto c = make(reuse_a);
    event_counter fired(c.stack);
    c.stack.impl->set(1, Member(c.incoming));
    EXPECT_EQ(fired.state, 1);
    EXPECT_EQ(relays(c.stack, std::vector{c.a, c.b, c.incoming}), (std::vector{1, 0, 1}));
  }
}

TEST_P(alloc_sweeps, a_failed_set_on_a_model_stack_keeps_the_old_member_and_its_relay) {
  using kestro::standins::linear_model;
  sweep_set<modelstack_t, model_t>(
      persistent(),
      [](bool reuse_a) {
        return set_case<modelstack_t, model_t>(kestro::standins::model_stack(), linear_model("a", 2),
                                               linear_model("b", 2), linear_model("c", 2), reuse_a);
      },
      [](modelstack_t const& stack, unsigned long i) { return stack.impl->model(i); });
}

TEST_P(alloc_sweeps, a_failed_set_on_a_data_stack_keeps_the_old_member_and_its_relay) {
  using kestro::standins::data_set;
  sweep_set<datastack_t, data_t>(
      persistent(),
      [](bool reuse_a) {
        return set_case<datastack_t, data_t>(kestro::standins::data_stack(), data_set("a", {0}, {1}),
                                             data_set("b", {0}, {2}), data_set("c", {0}, {3}), reuse_a);
      },
      [](datastack_t const& stack, unsigned long i) { return stack.impl->data(i); });
}

// --- a functor's gathered list after a replacement ---------------------------

struct functor_case {
  kestro::core::variable_t a = named("a"), b = named("b"), c = named("c"), d = named("d");
  kestro::core::functor_t<double> leaf = kestro::standins::functor<double>({a, b, c, d});
  kestro::core::functor_t<double> top = kestro::standins::functor<double>({}, {leaf});

  static kestro::core::variable_t named(char const* name) {
    kestro::core::variable_t v;
    v.name = name;
    return v;
  }
};

// Joining b into a leaves a repeat early in the gathered list a b c d, which
// the list then drops: whichever allocation fails meanwhile, every entry still
// holds a value cell (a list half compacted would hold moved-from entries).
TEST_P(alloc_sweeps, a_replacement_that_fails_leaves_a_gathered_list_of_valued_entries) {
  long const failed = sweep(
      persistent(), [] { return functor_case(); },
      [](functor_case& c) { c.top.reset(c.b, c.a); },
      [](functor_case& c, long n) {
        auto const& gathered =
            dynamic_cast<kestro::core::functor::abc_functor_h<kestro::core::functor_t<double>>&>(*c.top.impl)
                .inherited_variables;
        for (auto const& v : gathered) EXPECT_TRUE(v.value) << v.name << ", allocation " << n;
      });
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(failures, alloc_sweeps, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "persistent" : "one"; });

} // namespace
