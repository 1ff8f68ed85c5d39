// Tree walks of entity handles and implementations: depth, order, duplicate
// visits, quiet empty handles and the casts between the handle interfaces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_tree.hpp"

namespace {

using namespace fixture;
using strings = std::vector<std::string>;

// Labels are appended as the visitor is called, so the result keeps both visiting order and
// repeats: an entity reached twice appears twice.
strings visit_labels(tree& t, int depth) {
  strings seen;
  t.root.iterate_entities([&](entity_interface* e) { seen.push_back(t.label(e)); }, depth);
  return seen;
}

struct depth_case {
  char const* name;
  int depth;
  strings expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in failure
  // messages; without it a failing case would be shown as raw bytes.
  friend void PrintTo(depth_case const& c, std::ostream* os) { *os << c.name; }
};

class entity_walk_depth : public ::testing::TestWithParam<depth_case> {};

// Comparing whole label lists checks three things at once: which entities are reached, that a
// holder comes before what it holds, and that siblings keep their order.
TEST_P(entity_walk_depth, visits_each_entity_before_its_descendants) {
  tree t;
  EXPECT_EQ(visit_labels(t, GetParam().depth), GetParam().expected);
}

// The unlimited walk in order. "b" appears three times because it sits under neg, directly under
// child, and under half; "a" is held by root and again by grandchild. Nothing is dropped as
// already seen.
strings const whole_tree{"root", "a",     "neg",   "b",     "child", "b",
                         "half", "b",     "const", "grandchild", "a", "hidden"};

// At depth 2 the b below neg is still reached, since root to neg to b is two steps, while half is
// listed without its b and const, which lie three steps down. Both negative depths expect the same
// unlimited list. The generator spells them "minus_one" and "minus_seven" because test names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    depths, entity_walk_depth,
    ::testing::Values(depth_case{"zero", 0, {"root"}},
                      depth_case{"one", 1, {"root", "a", "neg", "child"}},
                      depth_case{"two", 2, {"root", "a", "neg", "b", "child", "b", "half", "grandchild"}},
                      depth_case{"minus_one", -1, whole_tree}, depth_case{"minus_seven", -7, whole_tree}),
    [](auto const& info) { return std::string(info.param.name); });

// The handle turns any negative depth into -1 before calling the implementation, so
// implementations can rely on a single value for "no limit". Here -7 goes in and -1 must come out.
TEST(entity_walk, implementation_receives_minus_one_for_every_negative_depth) {
  struct depth_probe : node_h {
    // Points to a vector owned by the test, since the probe itself is moved into the handle. It
    // has to be set before the handle is built, because construction already walks the
    // implementation and would write through a null pointer.
    std::vector<int>* depths = nullptr;
    void iterate_entities(entity_visitor_type visitor, int depth) override {
      depths->push_back(depth);
      node_h::iterate_entities(visitor, depth);
    }
  };
  std::vector<int> depths;
  auto impl = std::make_unique<depth_probe>();
  impl->depths = &depths;
  node_t probe(std::move(impl));
  // Discards the depths recorded while the handle was being constructed, leaving only those of the
  // explicit walks below.
  depths.clear();
  probe.iterate_entities([](entity_interface*) {}, -7);
  EXPECT_EQ(depths, std::vector<int>{-1});
  depths.clear();
  probe.iterate_entities([](entity_interface*) {}, 0);
  // A walk of depth 0 visits the handle itself and stops there, so the implementation is not asked
  // at all.
  EXPECT_TRUE(depths.empty());
}

// A bound handle calls the visitor for itself first, and nullptr becomes an empty std::function
// whose call throws std::bad_function_call. An empty handle differs: it makes no call and so does
// not throw, as the empty_handle tests show.
TEST(entity_walk, empty_callback_on_bound_handle_throws_before_visiting) {
  tree t;
  EXPECT_THROW(t.root.iterate_entities(nullptr, -1), std::bad_function_call);
}

TEST(entity_walk, child_held_twice_is_visited_twice_with_its_settings) {
  tree t;
  node_t twice = make_node("twice", {}, {t.grandchild, t.grandchild});
  int visits = 0;
  // The comparison yields a bool that adds 0 or 1, so visits counts only the entities labelled
  // "grandchild".
  twice.iterate_entities([&](entity_interface* e) { visits += t.label(e) == "grandchild"; }, 1);
  EXPECT_EQ(visits, 2);
  auto const settings = twice.settings(1);
  // own Name, Notes, Color, then the grandchild's three, twice
  ASSERT_EQ(settings.size(), 9u);
  // Indices 0 to 2 are the holder's own settings, 3 to 5 the first visit to grandchild and 6 to 8
  // the second. Entries 3 and 6 are therefore the same Name setting, and equal hashes confirm it.
  EXPECT_EQ(settings[3].get_hash_int(), settings[6].get_hash_int());
}

// The order Name, Notes, Color is part of the expectation: the walks below are compared with this
// list element by element.
std::vector<unsigned long> own_settings(node_t const& n) {
  auto& impl = impl_of(n);
  return {impl.name_setting.get_hash_int(), impl.notes_setting.get_hash_int(), impl.color.get_hash_int()};
}

std::vector<unsigned long> concat(std::vector<std::vector<unsigned long>> parts) {
  std::vector<unsigned long> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Depth 1 also visits a and neg, yet only root and child add entries, so the parameters contribute
// no settings. The handle lists itself before its descendants, the reverse of what the
// implementation's own walk does in the next test.
TEST(settings_walk, handle_offers_own_settings_then_those_of_each_visited_entity) {
  tree t;
  EXPECT_EQ(ids(t.root.settings(0)), own_settings(t.root));
  EXPECT_EQ(ids(t.root.settings(1)), concat({own_settings(t.root), own_settings(t.child)}));
  EXPECT_EQ(ids(t.root.settings(-1)),
            concat({own_settings(t.root), own_settings(t.child), own_settings(t.grandchild)}));
}

// Called directly on the implementation, the walk gives the children's settings first and its own
// last. With depth 0 the children are left out and only the three own settings remain.
TEST(settings_walk, implementation_offers_childrens_settings_then_name_notes_and_its_own) {
  tree t;
  std::vector<unsigned long> seen;
  auto collect = [&](setting_t& s) { seen.push_back(s.get_hash_int()); };
  impl_of(t.root).iterate_settings(collect, 1);
  EXPECT_EQ(seen, concat({own_settings(t.child), own_settings(t.root)}));
  seen.clear();
  impl_of(t.root).iterate_settings(collect, 0);
  EXPECT_EQ(seen, own_settings(t.root));
}

// The implementation has no children to offer, so its walks make no calls, while the handle's walk
// still counts one visit: the handle itself.
TEST(entity_walk, leaf_implementation_offers_nothing) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  int calls = 0;
  p.impl->iterate_parameters([&](parameter_t&) { ++calls; }, true);
  p.impl->iterate_variables([&](variable_t&) { ++calls; }, true);
  p.impl->iterate_settings([&](setting_t&) { ++calls; }, -1);
  EXPECT_EQ(calls, 0);
  int visits = 0;
  p.iterate_entities([&](entity_interface*) { ++visits; }, -1);
  EXPECT_EQ(visits, 1);
}

TEST(empty_handle, entity_operations_are_quiet) {
  node_t empty;
  parameter_t empty_parameter;
  // These visitors are left empty on purpose: calling one would throw std::bad_function_call, so
  // each EXPECT_NO_THROW below also proves that an empty handle never invokes its visitor.
  std::function<void(entity_interface*)> no_entity_visitor;
  std::function<void(parameter_t&)> no_parameter_visitor;
  std::function<void(setting_t&)> no_setting_visitor;
  std::function<void(variable_t&)> no_variable_visitor;
  std::function<bool(constraint_t&)> no_constraint_visitor;
  EXPECT_NO_THROW(empty.iterate_entities(no_entity_visitor, -1));
  EXPECT_NO_THROW(empty.iterate_parameters(no_parameter_visitor, true));
  EXPECT_NO_THROW(empty.iterate_settings(no_setting_visitor, -1));
  EXPECT_NO_THROW(empty.iterate_variables(no_variable_visitor, true));
  EXPECT_NO_THROW(empty.iterate_constraints(no_constraint_visitor));
  EXPECT_TRUE(empty.parameters().empty());
  // The filter throws if it is ever called, so an empty result shows that it was not consulted.
  EXPECT_TRUE(empty.parameters([](parameter_t const&) -> bool { throw 1; }).empty());
  EXPECT_TRUE(empty.variables().empty());
  EXPECT_EQ(empty.num_of_parameters(), 0u);
  EXPECT_EQ(empty.num_of_variables(), 0u);
  EXPECT_FALSE(empty.has(variable_t()));
  EXPECT_EQ(empty.name(), "");
  EXPECT_EQ(empty.notes(), "");
  EXPECT_NO_THROW(empty.set_name("x"));
  EXPECT_NO_THROW(empty.shake());
  EXPECT_TRUE(empty.settings(0).empty());
  EXPECT_TRUE(empty_parameter.parameters().empty());
  EXPECT_EQ(parameter_t::clone(empty_parameter).impl, nullptr);
}

// An empty receiver answers false for a bound argument, but the argument's hash is taken in either
// case. An empty argument therefore throws even though there is nothing to search or replace, and
// reset checks both of its arguments this way.
TEST(empty_handle, has_and_reset_still_take_the_arguments_identity) {
  node_t empty;
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  parameter_t none;
  EXPECT_FALSE(empty.has(p));
  EXPECT_THROW(empty.has(none), kestro::kestro_exc);
  EXPECT_THROW(empty.reset(none, p), kestro::kestro_exc);
  EXPECT_THROW(empty.reset(p, none), kestro::kestro_exc);
  // Repeats the failing call to compare the message text, which EXPECT_THROW does not expose.
  try {
    empty.has(none);
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(),
                 "core/entities/eventdispatchert:159: get_hash_int: attempt to call method of class with empty "
                 "implementation");
  }
}

TEST(empty_handle, constrained_handle_from_empty_pointer_is_empty) {
  node_t empty{std::unique_ptr<node_i>()};
  EXPECT_EQ(empty.impl, nullptr);
  EXPECT_TRUE(empty.parameters().empty());
}

// The twelve visits of the unlimited walk split into three nodes (root, child, grandchild) and
// nine parameter visits, repeats included. Only the nodes offer the constrained interface, while
// each visited entity must offer the event interface that wiring relies on.
TEST(interface_casts, constrained_handles_cast_to_the_constrained_interface_and_all_to_events) {
  tree t;
  int constrained = 0, plain = 0;
  t.root.iterate_entities(
      [&](entity_interface* e) {
        EXPECT_NE(dynamic_cast<event_dispatcher_interface_t*>(e), nullptr);
        if (auto* c = dynamic_cast<constrained_entity_interface_t*>(e)) {
          ++constrained;
          EXPECT_EQ(c->name(), t.label(e));
        } else {
          ++plain;
        }
      },
      -1);
  EXPECT_EQ(constrained, 3);
  EXPECT_EQ(plain, 9);
}

TEST(interface_casts, the_visited_pointer_is_the_entity_base_of_the_handle) {
  tree t;
  entity_interface* first = nullptr;
  t.root.iterate_entities([&](entity_interface* e) { first = e; }, 0);
  // The walk hands out the handle's own entity base, not a temporary copy, so the pointer stays
  // usable after the walk for as long as the handle lives.
  EXPECT_EQ(first, t.root.as_entity());
  // Either view runs the same operations.
  constrained_entity_interface_t& constrained_view = t.root;
  EXPECT_EQ(ids(first->parameters()), ids(constrained_view.parameters()));
}

// Handles share one implementation: a rename through the copy shows on the original, and
// destroying the copy leaves the original working. The last check expects b, then the a held by
// grandchild; half, const and hidden are not in this default list.
TEST(copies, share_the_implementation_and_outlive_each_other) {
  tree t;
  auto copy = std::make_unique<node_t>(t.child);
  copy->set_name("renamed");
  EXPECT_EQ(t.child.name(), "renamed");
  EXPECT_EQ(copy->get_hash_int(), t.child.get_hash_int());
  copy.reset();
  EXPECT_EQ(ids(t.child.parameters()), (std::vector<unsigned long>{t.b.get_hash_int(), t.a.get_hash_int()}));
}

} // namespace
