// Releasing deep expressions while memory stays exhausted: the release still
// runs in the thread's loop, with a flat stack, also on a thread whose list of
// deferred releases was never used (it cannot grow then), whichever side of
// each level the deep operand is on. This binary replaces the global operator
// new so that allocations can be made to fail.
#include <gtest/gtest.h>

#include <utility>

#include "core/entities/math_parameter.hpp"
#include "standins/impl/free_parameter.hpp"

#include "support/failing_allocator.hpp"

namespace {

using kestro::core::parameter_t;
using kestro::operator-;
using kestro::operator/;

/// Far more levels than the thread's fixed room holds parts.
constexpr int levels = 20000;

parameter_t fresh(char const* name) { return kestro::standins::free_parameter(name, 1, 0, 2); }

/// A parameter shared by every level of a chain.
parameter_t const& shared() {
  static parameter_t const b = fresh("b");
  return b;
}

struct chain_case {
  char const* name;
  /// One level more over `a`.
  parameter_t (*grow)(parameter_t const& a);
};

class deferred_release_out_of_memory : public testing::TestWithParam<chain_case> {};

TEST_P(deferred_release_out_of_memory, a_deep_expression_chain_is_released_in_the_loop) {
  parameter_t a = fresh("a");
  for (int level = 0; level < levels; ++level) a = GetParam().grow(a);
  EXPECT_TRUE(failing_allocator::released_without_memory(std::move(a)));
}

INSTANTIATE_TEST_SUITE_P(
    chains, deferred_release_out_of_memory,
    testing::Values(
        chain_case{"a_over_a_shared_divisor", [](parameter_t const& a) { return a / shared(); }},
        chain_case{"a_over_a_new_constant", [](parameter_t const& a) { return a / 2.0; }},
        chain_case{"a_new_dividend_over_a", [](parameter_t const& a) { return fresh("c") / a; }},
        chain_case{"minus_a_over_a_new_constant", [](parameter_t const& a) { return -(a / 2.0); }},
        chain_case{"a_over_a_new_quotient", [](parameter_t const& a) { return a / (fresh("c") / 2.0); }},
        chain_case{"a_new_quotient_over_a", [](parameter_t const& a) { return (fresh("c") / 2.0) / a; }}),
    [](testing::TestParamInfo<chain_case> const& info) { return std::string(info.param.name); });

} // namespace
