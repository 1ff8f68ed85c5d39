// Body graphs of 20,000 levels: a union chain, a complement nest and
// x = x + x. Each is built, meshed, changed, walked and destroyed on a thread
// whose stack is far too small for one call frame per level, so any recursion
// that follows the graph's depth fails here.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "body_fixtures.hpp"
#include "csg/small_stack.hpp"
#include "standins/impl/constraint.hpp"

namespace kestro::bodies_test {
namespace {

constexpr int levels = 20000;
/// Less than 50 bytes per level of the graphs below.
constexpr std::size_t small_stack = 1024 * 1024;

/// Runs `work` on a new thread with a stack of `bytes`; rethrows its exception.
void run_on_small_stack(std::function<void()> const& work, std::size_t bytes = small_stack) {
  kestro::testing_support::run_on_small_stack(work, bytes);
}

/// Counts the value changes the top of a graph hears.
struct value_counter {
  explicit value_counter(geometry_t& top) : connection(top.bind(101, [this] { ++count; })) {}
  int count = 0;
  boost::signals2::scoped_connection connection;
};

struct deep_case {
  char const* name;
  /// The graph over `base`, whose width parameter `wx` the test changes.
  std::function<geometry_t(geometry_t const& base)> build;
  /// Volumes of the mesh with wx = 2 and with wx = 4.
  double before, after;
};

TEST(DeepGraphs, BuildMeshChangeWalkAndDestroyTwentyThousandLevels) {
  std::vector<deep_case> const cases{
      {"union chain, boxes at four repeating positions",
       [](geometry_t const& base) {
         std::vector<geometry_t> const others{box(2, 2, 2, point(3, 0, 0)), box(2, 2, 2, point(6, 0, 0)),
                                              box(2, 2, 2, point(9, 0, 0))};
         geometry_t y = base;
         for (int i = 0; i < levels; ++i) y = node<geo::geometry_sum_h>(y, others[i % 3]);
         return y;
       },
       32, 40},
      {"complement nest (an even number of levels)",
       [](geometry_t const& base) {
         geometry_t z = base;
         for (int i = 0; i < levels; ++i) z = complement(z);
         return z;
       },
       8, 16},
      {"x = x + x",
       [](geometry_t const& base) {
         geometry_t x = base;
         for (int i = 0; i < levels; ++i) x = node<geo::geometry_sum_h>(x, x);
         return x;
       },
       8, 16},
  };
  for (deep_case const& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_small_stack([&c] {
      parameter_t const wx = free(2, "wx");
      geometry_t const base =
          kestro::gbox(wx, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
      base.impl->constraint_map.emplace(1, standins::constraint({wx}, false));
      geometry_t top = c.build(base);
      EXPECT_NEAR(volume(mesh(top)), c.before, 1e-6);

      value_counter heard(top);
      set(wx, 4);
      EXPECT_EQ(heard.count, 1);
      EXPECT_NEAR(volume(mesh(top)), c.after, 1e-6);

      std::vector<parameter_t> const listed = top.parameters();
      ASSERT_FALSE(listed.empty());
      EXPECT_EQ(listed.front().get_hash_int(), wx.get_hash_int());
      EXPECT_TRUE(top.has(wx));
      std::size_t reached = 0;
      top.iterate_parameters([&reached](parameter_t&) { ++reached; }, true);
      EXPECT_GE(reached, listed.size());

      // Bodies gather their parameters when asked: no body keeps a list of
      // what lies below it (a chain would hold lists quadratic in its
      // length), neither when built nor when cloned after a state change.
      EXPECT_TRUE(top.impl->inherited_parameters.empty());
      top.set_name("top");
      std::unique_ptr<geometry_t> const copy(top.clone());
      EXPECT_TRUE(copy->impl->inherited_parameters.empty());
      EXPECT_EQ(copy->parameters().size(), listed.size());

      // The base's constraint is found, once, through every level.
      EXPECT_EQ(top.impl->constraints().size(), 1u);
      EXPECT_FALSE(top.impl->is_feasible());

      // Replacing the width everywhere, then changing the replacement.
      parameter_t const replacement = free(2, "replacement");
      top.reset(wx, replacement);
      EXPECT_FALSE(top.has(wx));
      EXPECT_TRUE(top.has(replacement));
      EXPECT_NEAR(volume(mesh(top)), c.before, 1e-6);
      set(replacement, 4);
      EXPECT_EQ(heard.count, 2);
      EXPECT_NEAR(volume(mesh(top)), c.after, 1e-6);
      set(wx, 2);  // no longer followed
      EXPECT_EQ(heard.count, 2);
      // `top` and the graph are destroyed at the end of this scope.
    });
  }
}

TEST(DeepGraphs, ADeepEntityWalkNeedsNoDeepStack) {
  run_on_small_stack([] {
    geometry_t z = box(1, 1, 1);
    for (int i = 0; i < levels; ++i) z = complement(z);
    std::size_t bodies = 0;
    z.iterate_entities(
        [&bodies](auto* e) {
          if (dynamic_cast<geometry_t*>(e)) ++bodies;
        },
        -1);
    EXPECT_EQ(bodies, static_cast<std::size_t>(levels) + 1);
    z.set_name("top");  // a state change climbs nothing here, but runs the relay
    EXPECT_EQ(z.name(), "top");
  });
}

} // namespace
} // namespace kestro::bodies_test
