// Collections and caches: distinct parameters and variables, cached counts,
// the inherited-parameter list, constraint walks and feasibility.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fixture_tree.hpp"

namespace {

using namespace fixture;
using id_list = std::vector<unsigned long>;

TEST(parameter_collection, distinct_listed_parameters_in_first_visit_order) {
  tree t;
  // The root and the child list the same two parameters in opposite orders, so a result sorted by
  // id would fail one of the two checks.
  EXPECT_EQ(ids(t.root.parameters()), (id_list{t.a.get_hash_int(), t.b.get_hash_int()}));
  EXPECT_EQ(ids(t.child.parameters()), (id_list{t.b.get_hash_int(), t.a.get_hash_int()}));
  EXPECT_EQ(ids(t.grandchild.parameters()), (id_list{t.a.get_hash_int()}));
  // An expression contributes the parameters it is built on, not itself. A negated hidden
  // parameter therefore yields nothing.
  EXPECT_EQ(ids((-(t.b / 2.0)).parameters()), (id_list{t.b.get_hash_int()}));
  EXPECT_TRUE((-t.hidden).parameters().empty());
}

TEST(parameter_collection, a_deep_walk_goes_through_the_children_even_with_a_current_inherited_list) {
  tree t;
  // With the list current, the walk has a shortcut it must not take: the list holds a and b only,
  // so finding the hidden parameter below shows that the children were walked.
  ASSERT_TRUE(impl_of(t.root).parameters_inherited);
  auto const deep = impl_of(t.root).parameters([](parameter_t const&) { return false; }, true);
  EXPECT_EQ(ids(deep), (id_list{t.a.get_hash_int(), t.b.get_hash_int(), t.hidden.get_hash_int()}));
}

TEST(parameter_collection, exclude_predicate_is_asked_at_every_visit_and_left_intact) {
  tree t;
  t.root.dispatch_state_changed();  // walk the children: b is visited more than once
  std::map<unsigned long, int> asked;
  // Refuses b at its first visit only. A walk that remembered the refusal would lose b; one that
  // asks again keeps it at the second visit. The count rises for b alone, since the id test comes
  // first.
  std::function<bool(parameter_t const&)> skip_first_b = [&](parameter_t const& p) {
    return p.get_hash_int() == t.b.get_hash_int() && asked[p.get_hash_int()]++ == 0;
  };
  auto const kept = t.root.parameters(std::move(skip_first_b));
  EXPECT_TRUE(static_cast<bool>(skip_first_b));  // neither moved from nor copied away
  EXPECT_EQ(ids(kept), (id_list{t.a.get_hash_int(), t.b.get_hash_int()}));
  EXPECT_GT(asked[t.b.get_hash_int()], 1);
  // Refusing everything empties this result, yet the count after it is still 2: a filter must not
  // leak into the number of parameters.
  EXPECT_TRUE(t.root.parameters([](parameter_t const&) { return true; }).empty());
  EXPECT_EQ(t.root.num_of_parameters(), 2u);
}

TEST(parameter_collection, empty_predicate_fails_only_where_a_parameter_is_visited) {
  tree t;
  EXPECT_THROW(t.root.parameters(std::function<bool(parameter_t const&)>()), std::bad_function_call);
  // With no parameter to visit, the empty predicate is never called, so the walk returns an empty
  // result instead of throwing.
  node_t bare = make_node("bare", {}, {});
  EXPECT_TRUE(bare.parameters(std::function<bool(parameter_t const&)>()).empty());
  EXPECT_EQ(bare.num_of_parameters(), 0u);
}

TEST(parameter_collection, has_follows_the_shallow_walk_and_identity) {
  tree t;
  EXPECT_TRUE(t.root.has(t.a));
  EXPECT_TRUE(t.root.has(t.b));
  EXPECT_FALSE(t.root.has(t.hidden));
  EXPECT_TRUE(t.a.has(t.a));
  EXPECT_FALSE(t.a.has(t.b));
  EXPECT_TRUE(t.neg.has(t.b));
  // An empty handle has no identity to look for, so the question is refused with an exception
  // rather than answered with false.
  parameter_t empty;
  EXPECT_THROW(t.root.has(empty), kestro::kestro_exc);
}

TEST(variable_collection, collectable_variables_once_per_shared_value) {
  tree t;
  auto const found = t.root.variables();
  // x and x2 share one value and count once, and y is left out, so two variables remain.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].value, t.x.value);
  EXPECT_EQ(found[0].name, "x");  // the first copy met, not x2
  EXPECT_EQ(found[1].value, t.z.value);
  EXPECT_EQ(t.root.num_of_variables(), 2u);
  EXPECT_TRUE(t.root.has(t.x2));
  EXPECT_TRUE(t.root.has(t.y));  // membership does not look at the flag
  // Only the name matches here. Identity is the shared value, so a separate variable called x is
  // not a member.
  variable_t same_name;
  same_name.name = "x";
  EXPECT_FALSE(t.root.has(same_name));
}

TEST(variable_collection, reset_replaces_every_copy_sharing_the_old_value) {
  tree t;
  variable_t w = tree::named_variable("w", true);
  // Matching goes by the value and not by the name, so the child's copy is replaced too. The whole
  // variable is exchanged, name included.
  t.root.reset(t.x, w);
  auto& grand = impl_of(t.grandchild);
  auto& child = impl_of(t.child);
  EXPECT_EQ(grand.variables_held[0].value, w.value);
  EXPECT_EQ(grand.variables_held[0].name, "w");
  EXPECT_EQ(child.variables_held[0].value, w.value);
  EXPECT_EQ(child.variables_held[0].name, "w");
  EXPECT_NE(grand.variables_held[1].value, w.value);  // y had another value
  // No event: the cached count stays until a state change.
  EXPECT_EQ(t.root.num_of_variables(), 2u);
}

// The old variable named by a variable of the tree itself: the walk replaces
// that one too, and every other copy of the old value still follows.
TEST(variable_collection, reset_by_a_variable_of_the_tree_replaces_every_copy) {
  // Both holders are tried because the order of the walk decides which copy is overwritten first.
  for (bool by_grandchild : {true, false}) {
    tree t;
    variable_t w = tree::named_variable("w", true);
    variable_t const x = t.x;
    // This reference points into the tree, so the reset overwrites the very variable it searches
    // for. If it went on comparing through the reference, it would look for w after the first
    // replacement and miss the other copy.
    variable_t const& old = by_grandchild ? impl_of(t.grandchild).variables_held[0] : impl_of(t.child).variables_held[0];
    t.root.reset(old, w);
    EXPECT_EQ(impl_of(t.grandchild).variables_held[0].value, w.value) << by_grandchild;
    EXPECT_EQ(impl_of(t.child).variables_held[0].value, w.value) << by_grandchild;
    EXPECT_FALSE(t.root.has(x)) << by_grandchild;
  }
}

TEST(count_cache, survives_value_changes_and_is_recomputed_after_a_state_change) {
  tree t;
  EXPECT_EQ(t.root.num_of_parameters(), 2u);
  parameter_t extra = kestro::standins::free_parameter("extra", 0, 0, 1);
  impl_of(t.root).params.push_back(extra);  // a change the root has not been told about
  // The count depends on which parameters are listed, not on their values, so this event leaves it
  // valid. The answer of 2 must come from the cache, since a fresh count would give 3.
  t.root.dispatch_value_changed();
  EXPECT_EQ(t.root.num_of_parameters(), 2u);
  EXPECT_TRUE(impl_of(t.root).parameters_count_valid);
  t.root.dispatch_state_changed();
  EXPECT_FALSE(impl_of(t.root).parameters_count_valid);
  EXPECT_EQ(t.root.num_of_parameters(), 3u);
}

TEST(count_cache, a_state_change_below_reaches_every_ancestor) {
  tree t;
  (void)t.root.num_of_parameters();
  (void)t.child.num_of_parameters();
  // Both counts were asked for first, so that there are valid caches to lose. Even a change of
  // notes, which touches no parameter, counts as a state change and clears them all the way up.
  t.grandchild.set_notes("changed");
  EXPECT_FALSE(impl_of(t.root).parameters_count_valid);
  EXPECT_FALSE(impl_of(t.child).parameters_count_valid);
  EXPECT_FALSE(impl_of(t.root).parameters_inherited);
}

// The flag alone tells whether the list may be used. While it is set, a shallow walk offers each
// listed parameter once; after a state change the same call goes through the children and may
// repeat a parameter, so visitors must bear duplicates.
TEST(inherited_parameters, collected_once_at_construction_and_rebuilt_on_demand_after_a_state_change) {
  tree t;
  auto& root = impl_of(t.root);
  EXPECT_TRUE(root.parameters_inherited);
  EXPECT_EQ(ids(root.inherited_parameters), (id_list{t.a.get_hash_int(), t.b.get_hash_int()}));

  int offered = 0;
  root.iterate_parameters([&](parameter_t&) { ++offered; }, false);
  EXPECT_EQ(offered, 2);  // once each, from the list

  t.root.dispatch_state_changed();
  EXPECT_FALSE(root.parameters_inherited);
  EXPECT_EQ(root.inherited_parameters.size(), 2u);  // stale, not emptied
  offered = 0;
  root.iterate_parameters([&](parameter_t&) { ++offered; }, false);
  EXPECT_GT(offered, 2);  // the children's walk, duplicates included

  // The rebuild drops the duplicates that the children's walk offers and sets the flag again.
  root.inherit_parameters();
  EXPECT_TRUE(root.parameters_inherited);
  EXPECT_EQ(ids(root.inherited_parameters), (id_list{t.a.get_hash_int(), t.b.get_hash_int()}));
}

TEST(inherited_parameters, a_clone_takes_the_list_and_shares_name_and_notes) {
  tree t;
  // The clone comes back as a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<node_t> copy(t.root.clone());
  auto& copied = impl_of(*copy);
  EXPECT_NE(copy->get_hash_int(), t.root.get_hash_int());
  EXPECT_EQ(ids(copied.inherited_parameters), ids(impl_of(t.root).inherited_parameters));
  // The constraints are not carried over: the copy starts with an empty map, although it takes the
  // parameter list.
  EXPECT_TRUE(copied.constraint_map.empty());
  EXPECT_EQ(copied.name_setting.get_hash_int(), impl_of(t.root).name_setting.get_hash_int());
  // Both nodes hold the same name setting, so renaming the copy renames the original as well.
  copy->set_name("renamed");
  EXPECT_EQ(t.root.name(), "renamed");
}

TEST(constraints, walk_offers_own_constraints_then_every_constrained_descendant_once) {
  tree t;
  std::vector<unsigned long> offered;
  t.root.iterate_constraints([&](constraint_t& c) {
    offered.push_back(c.get_hash_int());
    return true;
  });
  // The grandchild is met through the child first; the root's own walk of
  // its whole tree then finds it walked already.
  EXPECT_EQ(offered, (std::vector<unsigned long>{t.c_root.get_hash_int(), t.c_child.get_hash_int(),
                                                 t.c_grand.get_hash_int()}));
}

TEST(constraints, a_chain_offers_its_constraints_once_and_the_visitor_may_walk_again) {
  // Each level hands the visitor to its whole tree: without one walk of each
  // entity, the leaf of 20 levels would be offered 2^19 times.
  constraint_t const leaf_constraint = kestro::standins::constraint({}, true);
  node_t chain = make_node("leaf", {}, {}, {leaf_constraint});
  // Keeps a handle on the leaf, because the loop below reassigns chain to each new level.
  node_t const leaf = chain;
  for (int i = 0; i < 20; ++i) chain = make_node("level", {}, {chain});
  int offered = 0, inner = 0;
  chain.iterate_constraints([&](constraint_t& c) {
    ++offered;
    EXPECT_EQ(c.get_hash_int(), leaf_constraint.get_hash_int());
    // A walk of the visitor's own is a whole walk, not a part of this one.
    node_t(leaf).iterate_constraints([&](constraint_t&) { return ++inner, true; });
    EXPECT_EQ(impl_of(chain).constraints().size(), 1u);
    return true;
  });
  EXPECT_EQ(offered, 1);
  // The record of entities already walked must belong to one walk. Were it shared with the outer
  // walk, the leaf would count as done here and inner would stay 0.
  EXPECT_EQ(inner, 1);
}

TEST(constraints, a_false_answer_ends_only_the_own_loop) {
  tree t;
  constraint_t second = kestro::standins::constraint({}, true);
  // Gives the root a second constraint of its own, so that there is something left to skip after
  // the first.
  impl_of(t.root).constraint_map.emplace(99, second);
  int own = 0, below = 0;
  t.root.iterate_constraints([&](constraint_t& c) {
    bool const is_own = c.get_hash_int() == t.c_root.get_hash_int() || c.get_hash_int() == second.get_hash_int();
    (is_own ? own : below)++;
    // Answers false for whichever own constraint comes first, so the other is not offered and own
    // stays 1. The child's and the grandchild's still follow; if false ended the whole walk, below
    // would be 0.
    return !is_own;
  });
  EXPECT_EQ(own, 1);
  EXPECT_EQ(below, 2);
}

TEST(constraints, distinct_constraints_are_cached_until_a_state_change) {
  tree t;
  auto& root = impl_of(t.root);
  auto const first = root.constraints();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_TRUE(root.constraints_cache_valid);
  // Writing to the map directly raises no event, so the root goes on answering 3 although the tree
  // now holds 4.
  impl_of(t.grandchild).constraint_map.emplace(7, kestro::standins::constraint({}, true));
  EXPECT_EQ(root.constraints().size(), 3u);  // from the cache
  impl_of(t.grandchild).color.set_string("00FF00", false);  // a setting change: 100 climbs to the root
  EXPECT_FALSE(root.constraints_cache_valid);
  EXPECT_EQ(root.constraints().size(), 4u);
}

TEST(constraints, feasibility_asks_every_constraint) {
  tree t;
  EXPECT_TRUE(impl_of(t.root).is_feasible());
  // The answer changes inside the constraint without any event to the tree. Feasibility must still
  // see it, so the constraints are asked afresh at each call and no earlier answer is kept.
  kestro::standins::constraint_of(t.c_grand).answer = false;
  EXPECT_FALSE(impl_of(t.root).is_feasible());
  // With no constraint to object, a node is feasible.
  EXPECT_TRUE(impl_of(make_node("bare", {}, {})).is_feasible());
}

TEST(constraints, an_empty_constraint_handle_is_refused_and_leaves_the_cache_stale) {
  tree t;
  impl_of(t.child).constraint_map.emplace(5, constraint_t());
  EXPECT_THROW(impl_of(t.root).constraints(), kestro::kestro_exc);
  // The flag may be set only after a complete collection. Otherwise the next call would return a
  // partial list from the cache instead of throwing again, as the feasibility check below does.
  EXPECT_FALSE(impl_of(t.root).constraints_cache_valid);
  EXPECT_THROW(impl_of(t.root).is_feasible(), kestro::kestro_exc);
}

} // namespace
