// Change propagation: what handle construction subscribes and how events climb.
#include <gtest/gtest.h>

#include "fixture_tree.hpp"

namespace {

using namespace fixture;

// The event climbs from hidden through grandchild and child to root, one arrival at each level.
// Root's state count stays 0, so a value change is relayed as a value change and is not doubled as
// a state change.
TEST(propagation, a_childs_value_change_reaches_parent_and_grandparent_once_each) {
  tree t;
  event_counter child(t.child), root(t.root), grand(t.grandchild);
  set_value(t.hidden, 7.0);  // held by the grandchild alone
  EXPECT_EQ(grand.value, 1);
  EXPECT_EQ(child.value, 1);
  EXPECT_EQ(root.value, 1);
  EXPECT_EQ(root.state, 0);
}

// The counterpart for state events: the kind is kept on the way up, so root sees one state change
// and no value change.
TEST(propagation, a_childs_state_change_reaches_every_ancestor_as_a_state_change) {
  tree t;
  event_counter child(t.child), root(t.root);
  t.grandchild.dispatch_state_changed();
  EXPECT_EQ(child.state, 1);
  EXPECT_EQ(root.state, 1);
  EXPECT_EQ(root.value, 0);
}

// Root hears of a directly and again through child and grandchild, yet must count one arrival for
// the change. The second set_value checks that suppressing repeats lasts for one change only; a
// permanent mark would leave the count at 1.
TEST(propagation, a_parameter_reached_along_two_paths_arrives_once) {
  tree t;
  event_counter root(t.root), child(t.child);
  set_value(t.a, 2.0);  // a direct child of root and, through child, a grandchild's parameter
  EXPECT_EQ(root.value, 1);
  EXPECT_EQ(child.value, 1);
  // A second change is a second arrival.
  set_value(t.a, 3.0);
  EXPECT_EQ(root.value, 2);
}

TEST(propagation, a_doubling_graph_relays_each_change_once_per_entity) {
  // x = x + x, thirty times: 2^30 paths from the parameter to the top.
  tree t;
  node_t x = make_node("x0", {t.a}, {});
  // Holds a handle for each level, 31 in all, because x is reassigned in the loop. The front is x0
  // and index 15 is the level after fifteen doublings, to which 2^15 = 32768 paths lead.
  std::vector<node_t> levels{x};
  for (int i = 0; i < 30; ++i) {
    // The right side is evaluated with the previous x, so the new node holds the level below it
    // twice, and only then does x move up to the new node.
    x = make_node("x", {}, {x, x});
    levels.push_back(x);
  }
  EXPECT_EQ(x.impl->connections.size(), 2u + 2u + 3u);  // own hooks, one pair for x, Name, Notes, Color
  event_counter top(x), bottom(levels.front()), middle(levels[15]);
  set_value(t.a, 4.0);
  EXPECT_EQ(top.value, 1);
  EXPECT_EQ(middle.value, 1);
  EXPECT_EQ(bottom.value, 1);
  // The same check for state events. The top value count must still be 1, left over from the
  // set_value above.
  levels.front().dispatch_state_changed();
  EXPECT_EQ(top.state, 1);
  EXPECT_EQ(top.value, 1);
}

// Expressions relay their operand's event and also compute from its new value: with b at 6, neg
// gives -6 and half gives 3.
TEST(propagation, expressions_follow_their_operands) {
  tree t;
  event_counter neg(t.neg), half(t.half);
  set_value(t.b, 6.0);
  EXPECT_EQ(neg.value, 1);
  EXPECT_EQ(half.value, 1);
  EXPECT_DOUBLE_EQ(t.neg.impl->value(), -6.0);
  EXPECT_DOUBLE_EQ(t.half.impl->value(), 3.0);
}

// The owner turns a change of its setting into a state change, and its ancestors receive it as a
// state change too. No value event appears at either level.
TEST(propagation, an_own_setting_change_is_a_state_change_of_its_owner) {
  tree t;
  event_counter child(t.child), root(t.root);
  impl_of(t.child).color.set_string("00FF00", false);
  EXPECT_EQ(child.state, 1);
  EXPECT_EQ(child.value, 0);
  EXPECT_EQ(root.state, 1);
  EXPECT_EQ(root.value, 0);
}

// There is no comparison with the old text: naming "child" twice gives two state changes at child
// and at root. Notes set through the copy then bring root to three, since the copy shares the
// implementation that root listens to.
TEST(propagation, set_name_fires_even_for_the_same_text_and_shows_on_every_copy) {
  tree t;
  node_t copy = t.child;
  event_counter child(t.child), root(t.root);
  t.child.set_name("child");
  t.child.set_name("child");
  EXPECT_EQ(child.state, 2);
  EXPECT_EQ(root.state, 2);
  EXPECT_EQ(copy.name(), "child");
  copy.set_notes("note");
  EXPECT_EQ(t.child.notes(), "note");
  EXPECT_EQ(root.state, 3);
}

TEST(propagation, a_setting_shared_by_two_owners_makes_both_change_state) {
  tree t;
  auto impl = std::make_unique<node_h>();
  // The shared Color has to be put in place before the handle is built, because construction
  // subscribes to the settings it finds at that moment.
  impl->color = impl_of(t.child).color;
  node_t other(std::move(impl));
  event_counter child(t.child), other_events(other);
  impl_of(t.child).color.set_string("0000FF", false);
  EXPECT_EQ(child.state, 1);
  EXPECT_EQ(other_events.state, 1);
}

// Wrapping existing entities in a new parent must not raise events on them, so root's counters
// stay at zero. Counting the registry entries whose source is the parent itself shows that it
// subscribed to itself through nothing but its own hooks.
TEST(wiring, construction_fires_nothing_and_never_subscribes_to_itself) {
  tree t;
  event_counter root(t.root);
  node_t parent = make_node("parent", {t.a}, {t.root});
  EXPECT_EQ(root.state + root.value, 0);
  // own hooks (2) + a (2) + root (2) + Name, Notes, Color (3)
  EXPECT_EQ(parent.impl->connections.size(), 9u);
  EXPECT_FALSE(parent.impl->is_subscribed_to(parent.get_hash_int() + 1));
  std::size_t own_address_entries = 0;
  // Adds the bool of the comparison, so this counts the registry entries whose source id is the
  // parent's own.
  for (auto const& entry : parent.impl->connections) own_address_entries += entry.second.first == parent.get_hash_int();
  EXPECT_EQ(own_address_entries, 2u);  // the two own hooks only
}

// Subscriptions belong to the shared implementation and are made when a handle takes over a new
// one. Copy construction and assignment share that implementation, so they must leave its registry
// at the same size.
TEST(wiring, copying_a_handle_subscribes_nothing) {
  tree t;
  auto const before = t.root.impl->connections.size();
  node_t copy = t.root;
  node_t assigned;
  assigned = copy;
  EXPECT_EQ(t.root.impl->connections.size(), before);
}

// Holding hidden twice or binding a second time must not create a second subscription, otherwise
// one change would arrive more than once.
TEST(wiring, binding_children_again_adds_nothing_and_state_only_binding_drops_values) {
  tree t;
  node_t holder = make_node("holder", {t.hidden, t.hidden}, {});
  auto const wired = holder.impl->connections.size();
  event_counter events(holder);
  holder.bind_to_children(true);
  EXPECT_EQ(holder.impl->connections.size(), wired);
  set_value(t.hidden, 1.0);
  EXPECT_EQ(events.value, 1);

  node_t state_only = make_node("state_only", {}, {});
  // Added after construction, so the parameter is not yet wired. The explicit call with false then
  // subscribes to its state events alone, which is why the value change below leaves the value
  // count at 0.
  impl_of(state_only).params.push_back(t.hidden);
  state_only.bind_to_children(false);
  event_counter state_events(state_only);
  set_value(t.hidden, 2.0);
  t.hidden.dispatch_state_changed();
  EXPECT_EQ(state_events.value, 0);
  EXPECT_EQ(state_events.state, 1);
}

// The parameter outlives the node that listened to it. The node's implementation must be freed
// with its last handle despite the subscription, and a later change of the parameter must not
// reach the destroyed listener.
TEST(wiring, subscriptions_do_not_keep_their_listener_alive) {
  tree t;
  std::weak_ptr<node_i> gone;
  {
    node_t temporary = make_node("temporary", {t.hidden}, {});
    gone = temporary.impl;
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_NO_THROW(set_value(t.hidden, 3.0));
}

TEST(wiring, an_entity_without_event_interface_is_refused) {
  // Implements the entity operations but not the event interface, so the cast that wiring needs
  // yields null. Its walk visits just itself, whatever the depth.
  struct foreign : entity_interface {
    std::vector<parameter_t> parameters(exclude_type&&) const override { return {}; }
    std::vector<parameter_t> parameters() const override { return {}; }
    bool has(parameter_t const&) const override { return false; }
    void reset(parameter_t const&, parameter_t) override {}
    std::size_t num_of_parameters() const override { return 0; }
    void shake(exclude_type&&) override {}
    void shake() override {}
    std::vector<variable_t> variables() const override { return {}; }
    bool has(variable_t const&) const override { return false; }
    std::size_t num_of_variables() const override { return 0; }
    void reset(variable_t const&, variable_t) override {}
    void iterate_entities(entity_visitor_type visitor, int) override { visitor(this); }
    void iterate_parameters(parameter_visitor_type, bool) override {}
    void iterate_settings(setting_visitor_type, int) override {}
    void iterate_variables(variable_visitor_type, bool) override {}
  };
  // Offers the foreign entity as its only child, which is how construction comes across it when it
  // looks for children to subscribe to.
  struct holder_h : node_h {
    foreign* child = nullptr;
    void iterate_entities(entity_visitor_type visitor, int depth) override { child->iterate_entities(visitor, depth); }
  };
  foreign outsider;
  auto impl = std::make_unique<holder_h>();
  impl->child = &outsider;
  try {
    node_t refused(std::move(impl));
    // FAIL returns from the test instead of throwing, so the handler below sees only the exception
    // raised by the construction.
    FAIL() << "construction should fail";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "Dependency dispatcher is null");
  }
}

} // namespace
