// Releasing deep body graphs while memory stays exhausted: the release still
// runs in the thread's loop, with a flat stack, whichever side of each level
// the deep operand is on and whether the other side is a primitive or a small
// graph of its own. This binary replaces the global operator new so that
// allocations can be made to fail.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "body_fixtures.hpp"

#include "support/failing_allocator.hpp"

namespace kestro::bodies_test {
namespace {

/// Far more levels than the thread's fixed room holds parts.
constexpr int levels = 3000;

/// A new box whose height is the parameter that every box of a graph shares,
/// as in a model built in a loop.
geometry_t new_box(parameter_t const& q) {
  return kestro::gbox(free(1), q, free(1), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
}

struct graph_case {
  char const* name;
  /// One level more over `x`, with new boxes of height `q`.
  geometry_t (*grow)(geometry_t const& x, parameter_t const& q);
};

class DeepGraphsOutOfMemory : public testing::TestWithParam<graph_case> {};

TEST_P(DeepGraphsOutOfMemory, TheChainIsReleasedInTheLoop) {
  parameter_t const q = free(1, "q");
  geometry_t x = new_box(q);
  for (int level = 0; level < levels; ++level) x = GetParam().grow(x, q);
  EXPECT_TRUE(failing_allocator::released_without_memory(std::move(x)));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DeepGraphsOutOfMemory,
    testing::Values(
        graph_case{"XPlusBox", [](geometry_t const& x, parameter_t const& q) {
                     return node<geo::geometry_sum_h>(x, new_box(q));
                   }},
        graph_case{"BoxPlusX", [](geometry_t const& x, parameter_t const& q) {
                     return node<geo::geometry_sum_h>(new_box(q), x);
                   }},
        graph_case{"XMinusBoxPlusBox", [](geometry_t const& x, parameter_t const& q) {
                     return node<geo::geometry_diff_h>(x, node<geo::geometry_sum_h>(new_box(q), new_box(q)));
                   }},
        graph_case{"BoxTimesBoxTimesX", [](geometry_t const& x, parameter_t const& q) {
                     return node<geo::geometry_intersect_h>(node<geo::geometry_intersect_h>(new_box(q), new_box(q)),
                                                            x);
                   }},
        graph_case{"ComplementOfXPlusBox", [](geometry_t const& x, parameter_t const& q) {
                     return complement(node<geo::geometry_sum_h>(x, new_box(q)));
                   }}),
    [](testing::TestParamInfo<graph_case> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestro::bodies_test
