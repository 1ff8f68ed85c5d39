// Randomisation of the free parameters of a tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_tree.hpp"

namespace {

using namespace fixture;

TEST(shake, gives_unfixed_listed_parameters_values_within_their_bounds) {
  tree t;
  for (int round = 0; round < 20; ++round) {
    t.root.shake();
    EXPECT_GE(value_of(t.a), 0.0);
    EXPECT_LT(value_of(t.a), 10.0);
    EXPECT_GE(value_of(t.b), 2.0);
    EXPECT_LT(value_of(t.b), 8.0);
  }
  EXPECT_EQ(value_of(t.hidden), 5.0);  // unlisted: never shaken
}

TEST(shake, leaves_fixed_parameters_even_with_a_predicate_that_excludes_nothing) {
  parameter_t fixed = kestro::standins::free_parameter("fixed", 3, 0, 10, true);
  parameter_t free = kestro::standins::free_parameter("free", 3, 4, 4);
  node_t n = make_node("n", {fixed, free}, {});
  n.shake();
  EXPECT_EQ(value_of(fixed), 3.0);
  EXPECT_EQ(value_of(free), 4.0);  // equal bounds give the bound
  set_value(free, 3);
  n.shake([](parameter_t const&) { return false; });
  EXPECT_EQ(value_of(fixed), 3.0);
  EXPECT_EQ(value_of(free), 4.0);
}

TEST(shake, a_predicate_excluding_everything_changes_nothing) {
  tree t;
  event_counter root(t.root);
  t.root.shake([](parameter_t const&) { return true; });
  EXPECT_EQ(value_of(t.a), 1.0);
  EXPECT_EQ(value_of(t.b), 4.0);
  EXPECT_EQ(root.value, 0);
}

TEST(shake, an_empty_predicate_fails_only_where_a_parameter_is_handed_over) {
  tree t;
  EXPECT_THROW(t.root.shake(std::function<bool(parameter_t const&)>()), std::bad_function_call);
  EXPECT_EQ(value_of(t.a), 1.0);
  node_t bare = make_node("bare", {}, {});
  EXPECT_NO_THROW(bare.shake(std::function<bool(parameter_t const&)>()));
}

TEST(shake, successive_calls_draw_independently) {
  parameter_t p = kestro::standins::free_parameter("p", 0, 0, 1);
  node_t n = make_node("n", {p}, {});
  n.shake();
  double const first = value_of(p);
  n.shake();
  EXPECT_NE(value_of(p), first);
}

TEST(shake, a_current_inherited_list_shakes_each_parameter_once_a_stale_one_once_per_path) {
  tree t;
  int a_sets = 0;
  auto connection = t.a.bind(101, [&] { ++a_sets; });
  t.root.shake();
  EXPECT_EQ(a_sets, 1);
  t.root.dispatch_state_changed();
  a_sets = 0;
  t.root.shake();
  EXPECT_GT(a_sets, 1);
}

// An observer of a shaken value replaces that parameter by an expression of
// new ones and reads the entity's parameters, which rebuilds the inherited
// list under the shake's walk of it: the walk goes on over the list it began
// with. The first case rebuilds within the list's room (its entries shift),
// the second past it (its storage moves).
TEST(shake, an_observer_that_rebuilds_the_list_leaves_the_rest_of_the_walk_as_it_began) {
  using kestro::standins::free_parameter;
  for (int added : {2, 40}) {
    SCOPED_TRACE("new parameters: " + std::to_string(added));
    parameter_t a = free_parameter("a", 1, 0, 10), b = free_parameter("b", 2, 0, 10), c = free_parameter("c", 3, 0, 10);
    std::vector<parameter_t> fresh;
    for (int i = 0; i < added; ++i) fresh.push_back(free_parameter("x" + std::to_string(i), 1, 1, 2));
    node_t node = make_node("n", {a, b, c}, {});
    ASSERT_EQ(node.parameters().size(), 3u);
    int b_sets = 0, c_sets = 0, fresh_sets = 0;
    std::size_t listed_inside = 0;
    auto on_b = b.bind(101, [&] { ++b_sets; });
    auto on_c = c.bind(101, [&] { ++c_sets; });
    std::vector<boost::signals2::scoped_connection> on_fresh;
    for (auto& x : fresh) on_fresh.push_back(x.bind(101, [&] { ++fresh_sets; }));
    bool replaced = false;
    auto on_a = a.bind(101, [&] {
      if (replaced) return;
      replaced = true;
      parameter_t q = fresh[0];
      for (std::size_t i = 1; i < fresh.size(); ++i) q = q / fresh[i];
      node.reset(a, q);
      listed_inside = node.parameters().size();
    });
    node.shake();
    EXPECT_EQ(listed_inside, 2u + added);
    EXPECT_EQ(b_sets, 1);
    EXPECT_EQ(c_sets, 1);
    EXPECT_EQ(fresh_sets, 0);  // not in the list the shake began with
    EXPECT_EQ(node.parameters().size(), 2u + added);
  }
}

TEST(shake, value_changes_climb_the_tree) {
  tree t;
  event_counter root(t.root);
  t.root.shake();
  EXPECT_GT(root.value, 0);
}

} // namespace
