// Building a handle over a new implementation when memory runs out: whichever
// allocation fails (the shared ownership, a subscription, the inherited list),
// the error passes on, the caller's pointer is empty and the implementation is
// gone with every subscription it had made. This binary replaces the global
// operator new so that the n-th allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "fixture_tree.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

using namespace fixture;

/// A free parameter that reports its own destruction.
struct tracked_parameter_h : kestro::standins::free_parameter_h {
  explicit tracked_parameter_h(bool* gone) : free_parameter_h("tracked", 1.0, 0.0, 2.0), destroyed(gone) {}
  ~tracked_parameter_h() override { *destroyed = true; }
  bool* destroyed;
};

/// A node that reports its own destruction.
struct tracked_node_h : node_h {
  explicit tracked_node_h(bool* gone) : destroyed(gone) {}
  ~tracked_node_h() override { *destroyed = true; }
  bool* destroyed;
};

/// Builds a handle with the `fail_at`-th allocation failing; answers whether
/// construction succeeded. Either way the caller's pointer ends empty, and a
/// failed construction leaves no implementation behind.
template <class Handle, class Interface, class Implementation, class Fill>
bool build_failing_at(long fail_at, Fill&& fill) {
  bool destroyed = false;
  auto implementation = std::make_unique<Implementation>(&destroyed);
  fill(*implementation);
  std::unique_ptr<Interface> owned = std::move(implementation);
  bool built = false;
  allocations_left = fail_at;
  try {
    Handle handle(std::move(owned));
    allocations_left = -1;
    built = true;
    EXPECT_NE(handle.impl, nullptr);
  } catch (std::bad_alloc const&) {
    allocations_left = -1;
  }
  allocations_left = -1;
  EXPECT_EQ(owned, nullptr) << "allocation " << fail_at;
  EXPECT_TRUE(destroyed) << "allocation " << fail_at;
  return built;
}

TEST(construction_out_of_memory, a_parameter_handle_leaves_nothing_whichever_allocation_fails) {
  long fail_at = 0;
  while (!build_failing_at<parameter_t, parameter_t::implementation_interface, tracked_parameter_h>(fail_at,
                                                                                                  [](auto&) {}))
    ++fail_at;
  EXPECT_GT(fail_at, 0);  // the shared ownership itself was made to fail
}

TEST(construction_out_of_memory, a_constrained_handle_leaves_nothing_whichever_allocation_fails) {
  parameter_t a = kestro::standins::free_parameter("a", 1, 0, 2);
  parameter_t half = a / 2.0;
  long fail_at = 0;
  while (!build_failing_at<node_t, node_i, tracked_node_h>(fail_at, [&](node_h& n) { n.params = {a, half}; }))
    ++fail_at;
  // The failed constructions left no subscription behind on a or half.
  event_counter events(half);
  EXPECT_NO_THROW(set_value(a, 1.5));
  EXPECT_EQ(events.value, 1);
  EXPECT_GT(fail_at, 3);  // ownership, wiring and the inherited list were each made to fail
}

} // namespace

// A clone of an expression copies each node, then clones the node's operands
// into the copy: whichever allocation fails, the partial copy goes with the
// error and holds no share of the original operands any more.
TEST(construction_out_of_memory, an_expression_clone_leaves_nothing_whichever_allocation_fails) {
  using kestro::operator-;
  using kestro::operator/;
  parameter_t const a = kestro::standins::free_parameter("a", 1.0, 0.0, 2.0);
  parameter_t const quotient = a / a;
  parameter_t const negated = -quotient;
  long const shares_of_quotient = quotient.impl.use_count();
  long const shares_of_a = a.impl.use_count();
  bool cloned = false;
  for (long fail_at = 0; !cloned; ++fail_at) {
    ASSERT_LT(fail_at, 1000);
    allocations_left = fail_at;
    try {
      parameter_t const copy = parameter_t::clone(negated);
      cloned = copy.impl && copy.impl != negated.impl;
    } catch (std::bad_alloc const&) {
    }
    allocations_left = -1;
    EXPECT_EQ(quotient.impl.use_count(), shares_of_quotient) << "allocation " << fail_at;
    EXPECT_EQ(a.impl.use_count(), shares_of_a) << "allocation " << fail_at;
  }
}
