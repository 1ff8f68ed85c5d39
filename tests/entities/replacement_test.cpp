// Parameter replacement through a tree: sharing, subscriptions and caches.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixture_tree.hpp"

namespace {

using namespace fixture;
using id_list = std::vector<unsigned long>;

/// Number of subscriptions of every implementation met in a whole-tree walk, by identity.
std::map<unsigned long, std::size_t> subscription_counts(node_t& root) {
  // Keyed by identity, so an implementation met along several paths takes one entry, written again
  // with the same count. Comparing two such maps reveals both lost and added subscriptions, and
  // any change in which implementations the tree holds.
  std::map<unsigned long, std::size_t> counts;
  root.iterate_entities(
      [&](entity_interface* e) {
        // The walk hands over handles through their entity interface; a handle that is not a
        // parameter is taken to be a node.
        auto* d = dynamic_cast<event_dispatcher_interface_t*>(e);
        auto* p = dynamic_cast<parameter_t*>(e);
        auto* n = dynamic_cast<node_t*>(e);
        counts[d->get_hash_int()] = p ? p->impl->connections.size() : n->impl->connections.size();
      },
      -1);
  return counts;
}

/// After a replacement of `dropped` by `held`: a change of `held` reaches both
/// listeners once each, and a change of `dropped` reaches neither.
void expect_relays_only(parameter_t const& held, parameter_t const& dropped, event_counter& upper,
                        event_counter& lower) {
  upper.value = lower.value = 0;
  // Adding one to the current value makes this a real change whatever the caller set before.
  set_value(held, held.impl->value() + 1);
  EXPECT_EQ(upper.value, 1);
  EXPECT_EQ(lower.value, 1);
  upper.value = lower.value = 0;
  set_value(dropped, dropped.impl->value() + 1);
  EXPECT_EQ(upper.value + lower.value, 0);
}

TEST(replacement, every_occurrence_shares_the_new_parameter_and_relays_its_events) {
  tree t;
  parameter_t q = kestro::standins::free_parameter("q", 9, 0, 10);
  // A copied handle names the same implementation, so the replaced parameter can still be changed
  // at the end, when nothing in the tree should hear it.
  parameter_t old = t.a;
  t.root.reset(old, q);
  EXPECT_EQ(impl_of(t.root).params[0].get_hash_int(), q.get_hash_int());
  EXPECT_EQ(impl_of(t.grandchild).params[0].get_hash_int(), q.get_hash_int());
  // The stored list is read directly: the replacement puts q in the slot of a and keeps the order,
  // with b still second.
  EXPECT_EQ(ids(impl_of(t.root).inherited_parameters), (id_list{q.get_hash_int(), t.b.get_hash_int()}));

  event_counter root(t.root), grand(t.grandchild);
  set_value(q, 1);
  EXPECT_EQ(grand.value, 1);
  EXPECT_EQ(root.value, 1);  // held directly and through child: one change arrives once
  root.value = grand.value = 0;
  set_value(old, 2);
  EXPECT_EQ(root.value + grand.value, 0);
}

// The old parameter named by a handle of the tree itself: the walk re-points
// that handle first, and the levels below must still move their
// subscriptions from the old parameter to the new one.
TEST(replacement, an_old_parameter_named_by_a_handle_of_the_tree_moves_the_subscriptions) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 10);
  parameter_t q = kestro::standins::free_parameter("q", 2, 0, 10);
  node_t child = make_node("child", {p}, {});
  node_t root = make_node("root", {}, {child});
  event_counter at_child(child), at_root(root);

  // The first argument is a reference to the very slot that gets overwritten. Once that slot names
  // q, reading the argument again would give q, so the identity of the old parameter has to be
  // taken before the walk starts.
  root.reset(impl_of(child).params[0], q);
  EXPECT_EQ(impl_of(child).params[0].get_hash_int(), q.get_hash_int());
  // The separate handle p still names the original, which makes it possible to check that its
  // subscriptions are gone.
  expect_relays_only(q, p, at_root, at_child);
}

TEST(replacement, operands_of_expressions_are_replaced_and_followed) {
  tree t;
  event_counter half(t.half), root(t.root);
  set_value(t.b, 5);
  int const relayed_before = root.value;  // through neg and child (b and half): once
  EXPECT_EQ(relayed_before, 1);
  parameter_t q = kestro::standins::free_parameter("q", 8, 0, 10);
  t.root.reset(t.b, q);
  // The values follow the new operand at once: 8 / 2 = 4 and -8, with no event needed to refresh
  // them.
  EXPECT_EQ(t.half.impl->value(), 4.0);
  EXPECT_EQ(t.neg.impl->value(), -8.0);
  half.value = root.value = 0;
  set_value(q, 6);
  EXPECT_EQ(half.value, 1);
  EXPECT_EQ(root.value, relayed_before);
  // The former operand changes last and both counters stay where q left them, so neither
  // expression is still subscribed to it.
  set_value(t.b, 1);
  EXPECT_EQ(half.value, 1);
  EXPECT_EQ(root.value, relayed_before);
}

TEST(replacement, replacing_an_expression_by_itself_or_by_its_operand_keeps_its_own_hooks) {
  tree t;
  // An expression's connections include those to its operand, which here is also the new
  // parameter. Dropping or doubling them during the reset would show in this count, or in the
  // number of events when b changes.
  std::size_t const own_entries = t.neg.impl->connections.size();
  t.neg.reset(t.neg, t.b);
  EXPECT_EQ(t.neg.impl->connections.size(), own_entries);
  event_counter neg(t.neg);
  set_value(t.b, 3);
  EXPECT_EQ(neg.value, 1);
}

TEST(replacement, repeated_calls_do_not_grow_subscriptions) {
  tree t;
  parameter_t q = kestro::standins::free_parameter("q", 8, 0, 10);
  t.root.reset(t.a, q);
  auto const after_first = subscription_counts(t.root);
  // The fixture's own handle still names the original a, which the tree no longer holds. These
  // calls therefore match nothing and must not subscribe to q again.
  t.root.reset(t.a, q);
  t.root.reset(t.a, q);
  EXPECT_EQ(subscription_counts(t.root), after_first);
  event_counter root(t.root);
  set_value(q, 3);
  EXPECT_EQ(root.value, 1);
}

TEST(replacement, a_replacement_that_matches_nothing_changes_no_subscription) {
  tree t;
  auto const before = subscription_counts(t.root);
  parameter_t unrelated = kestro::standins::free_parameter("u", 1, 0, 2);
  t.root.reset(unrelated, t.b);  // b is held below, unrelated nowhere
  t.root.reset(t.neg, t.b);      // an expression is never replaced itself
  EXPECT_EQ(subscription_counts(t.root), before);
  event_counter root(t.root);
  // The event is fired on the expression itself. Changing b would prove less, since b also reaches
  // the root through the child.
  t.neg.dispatch_value_changed();
  EXPECT_EQ(root.value, 1);  // root still relays its expression child
}

TEST(replacement, old_and_new_as_two_children_leave_one_subscription_pair) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 2);
  node_t holder = make_node("holder", {p, q}, {});
  // The holder is already subscribed to q when the slot of p turns into q. Moving the subscription
  // without checking for that would leave two pairs, and the change below would count twice.
  holder.reset(p, q);
  EXPECT_EQ(ids(impl_of(holder).params), (id_list{q.get_hash_int(), q.get_hash_int()}));
  EXPECT_FALSE(holder.impl->is_subscribed_to(p.get_hash_int()));
  event_counter events(holder);
  set_value(q, 0.5);
  EXPECT_EQ(events.value, 1);
  EXPECT_EQ(events.state, 0);
}

TEST(replacement, a_new_parameter_that_depends_on_the_old_one_is_refused) {
  tree t;
  auto const before = subscription_counts(t.root);
  // Each candidate contains a, directly or one level deeper. Putting it in place of a would also
  // replace the a inside it, making the expression its own operand.
  for (parameter_t replacement : {-t.a, t.a / 2.0, -(t.a / 3.0)}) {
    EXPECT_THROW(t.root.reset(t.a, replacement), kestro::kestro_exc);
    EXPECT_THROW(t.a.reset(t.a, replacement), kestro::kestro_exc);
  }
  // Both holders of a and all subscription counts are as before, so the refusal comes ahead of the
  // first change and leaves no half-replaced tree.
  EXPECT_EQ(impl_of(t.root).params[0].get_hash_int(), t.a.get_hash_int());
  EXPECT_EQ(impl_of(t.grandchild).params[0].get_hash_int(), t.a.get_hash_int());
  EXPECT_EQ(subscription_counts(t.root), before);
  EXPECT_NO_THROW(t.root.reset(t.a, t.a));  // itself: a no-op
}

TEST(replacement, a_dependent_new_parameter_is_not_refused_where_the_tree_lacks_the_old_one) {
  tree t;
  auto const before = subscription_counts(t.root);
  parameter_t stranger = kestro::standins::free_parameter("stranger", 1, 0, 2);
  // The new expression depends on the old parameter just as in the test above, but no slot of this
  // tree names that parameter, so no cycle can arise and the call does nothing.
  EXPECT_NO_THROW(t.root.reset(stranger, stranger / 2.0));
  EXPECT_EQ(impl_of(t.root).params[0].get_hash_int(), t.a.get_hash_int());
  EXPECT_EQ(subscription_counts(t.root), before);
}

TEST(replacement, the_dependency_check_walks_a_deep_new_expression_once) {
  // A quotient chain offers its leaf along two paths per level: walked per
  // path, 64 levels would never end.
  tree t;
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 2);
  parameter_t deep = q;
  for (int i = 0; i < 64; ++i) deep = deep / 2.0;
  // Accepted, because the chain ends in q and not in a. The chain below ends in b, which the tree
  // still holds, so the check has to find it 64 levels down.
  t.root.reset(t.a, deep);
  EXPECT_EQ(impl_of(t.root).params[0].get_hash_int(), deep.get_hash_int());
  parameter_t cyclic = t.b;
  for (int i = 0; i < 64; ++i) cyclic = cyclic / 2.0;
  EXPECT_THROW(t.root.reset(t.b, cyclic), kestro::kestro_exc);
}

TEST(replacement, clears_the_cached_counts_it_passes) {
  tree t;
  // Asked before the replacement so that a count of 2 is in the cache; a stale cache would still
  // answer 2 at the end, when b alone is left.
  EXPECT_EQ(t.root.num_of_parameters(), 2u);
  t.root.reset(t.a, t.b);
  EXPECT_EQ(ids(t.root.parameters()), (id_list{t.b.get_hash_int()}));
  EXPECT_EQ(t.root.num_of_parameters(), 1u);
  EXPECT_EQ(t.grandchild.num_of_parameters(), 1u);
}

TEST(replacement, an_inherited_list_holding_old_and_new_keeps_its_length) {
  tree t;
  t.root.reset(t.a, t.b);
  // Before the call the stored list is a, b; the slot of a now names b as well, giving b twice.
  // The list still counts as built, and it is parameters() that yields b once, as the test above
  // shows.
  EXPECT_EQ(ids(impl_of(t.root).inherited_parameters), (id_list{t.b.get_hash_int(), t.b.get_hash_int()}));
  EXPECT_TRUE(impl_of(t.root).parameters_inherited);
}

TEST(replacement, unlisted_parameters_are_replaced_too) {
  tree t;
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 10);
  // The hidden parameter does not appear in parameters(), so a replacement that followed those
  // lists would miss it. The walk goes by the slots the nodes hold, and the subscription moves
  // too.
  t.root.reset(t.hidden, q);
  EXPECT_EQ(impl_of(t.grandchild).params[1].get_hash_int(), q.get_hash_int());
  event_counter grand(t.grandchild);
  set_value(q, 2);
  EXPECT_EQ(grand.value, 1);
}

TEST(replacement, a_parameter_handle_replaces_itself) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  parameter_t q = kestro::standins::free_parameter("q", 5, 0, 10);
  parameter_t handle = p;
  // A handle that names the old parameter is re-pointed itself, while p keeps naming the original.
  // For the expression below the handle stays and its operand changes: 5 / 2 = 2.5.
  handle.reset(p, q);
  EXPECT_EQ(handle.get_hash_int(), q.get_hash_int());
  parameter_t expression = p / 2.0;
  expression.reset(p, q);
  EXPECT_EQ(expression.impl->value(), 2.5);
}

TEST(replacement, through_either_interface_view_of_a_constrained_handle) {
  tree t;
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 10);
  entity_interface* view = t.child.as_entity();
  view->reset(t.b, q);
  // The call through the base pointer does the same work as one on the handle: q takes the place
  // of b in the list, ahead of the a inherited from the grandchild, and in the child's own slot.
  EXPECT_EQ(ids(impl_of(t.child).inherited_parameters), (id_list{q.get_hash_int(), t.a.get_hash_int()}));
  EXPECT_EQ(impl_of(t.child).params[0].get_hash_int(), q.get_hash_int());
}

TEST(replacement, empty_arguments_are_refused_before_anything_changes) {
  tree t;
  parameter_t empty;
  // Either argument may be the empty one, and both cases are refused; the root still holding a
  // shows that nothing was replaced on the way.
  EXPECT_THROW(t.root.reset(empty, t.a), kestro::kestro_exc);
  EXPECT_THROW(t.root.reset(t.a, empty), kestro::kestro_exc);
  EXPECT_EQ(impl_of(t.root).params[0].get_hash_int(), t.a.get_hash_int());
}

TEST(replacement, fires_no_event) {
  tree t;
  event_counter root(t.root), child(t.child);
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 10);
  t.root.reset(t.a, q);
  // Counters only go up, so a sum of zero means that neither node heard a state or a value event.
  EXPECT_EQ(root.state + root.value + child.state + child.value, 0);
}

TEST(replacement, chains_reached_along_many_paths_are_replaced_everywhere_and_relay_once) {
  // Each level is reached from the two above it (walks ask levels 1 and 2),
  // so a node 32 levels down lies on millions of paths; the replacement
  // visits each implementation once and still replaces every slot.
  constexpr int levels = 32;
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 10);
  parameter_t q = kestro::standins::free_parameter("q", 2, 0, 10);
  parameter_t expression = p;
  for (int i = 0; i < levels; ++i) expression = -expression;
  // The lowest node holds p twice over, directly and beneath 32 negations. Each node after it
  // holds p and the node before, so the old parameter sits in a slot on every level.
  std::vector<node_t> nodes{make_node("n0", {p, expression}, {})};
  for (int i = 1; i < levels; ++i) nodes.push_back(make_node("n" + std::to_string(i), {p}, {nodes.back()}));
  // Taken after the last push_back, since growth of the vector would leave the reference dangling.
  node_t& top = nodes.back();

  top.reset(p, q);

  for (node_t const& n : nodes) EXPECT_EQ(impl_of(n).params[0].get_hash_int(), q.get_hash_int());
  EXPECT_TRUE(top.has(q));
  EXPECT_FALSE(top.has(p));
  EXPECT_EQ(ids(top.parameters()), (id_list{q.get_hash_int()}));
  event_counter heard(top), bottom(nodes.front());
  // Watching both ends shows that one change of q arrives once at the bottom, despite the negation
  // chain, and once at the top, despite all the paths between.
  expect_relays_only(q, p, heard, bottom);
  for (node_t const& n : nodes) {
    // Correct slots alone do not prove correct wiring, so each level is asked for its
    // subscriptions: the one to p must be gone and the one to q present. The node's name
    // identifies the level on failure.
    EXPECT_FALSE(impl_of(n).is_subscribed_to(p.get_hash_int())) << impl_of(n).name_setting.get<std::string>();
    EXPECT_TRUE(impl_of(n).is_subscribed_to(q.get_hash_int())) << impl_of(n).name_setting.get<std::string>();
  }
}

} // namespace
