// Releasing deep trees while memory stays exhausted: the release still runs in
// the thread's loop, with a flat stack, also on a thread whose list of
// deferred releases was never used (it cannot grow then). This binary
// replaces the global operator new so that allocations can be made to fail.
#include <gtest/gtest.h>

#include <pthread.h>

#include <new>
#include <utility>

#include "core/entities/math_parameter.hpp"
#include "standins/impl/free_parameter.hpp"

#include "support/failing_allocator.hpp"

namespace {

using kestro::core::parameter_t;
using kestro::operator/;

/// Drops `chain` on a new thread with a small stack while every allocation
/// fails; answers whether the thread ran through.
bool released_on_small_stack_without_memory(parameter_t chain) {
  struct job {
    parameter_t chain;
    bool done = false;
  } work{std::move(chain)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  int const made = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& w = *static_cast<job*>(argument);
        failing_allocator::keep_failing = true;
        failing_allocator::allocations_left = 0;
        w.chain = parameter_t();  // the last share: the whole chain goes here
        failing_allocator::allocations_left = -1;
        failing_allocator::keep_failing = false;
        w.done = true;
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (made != 0) return false;
  pthread_join(thread, nullptr);
  return work.done;
}

TEST(deferred_release_out_of_memory, a_deep_expression_chain_is_released_in_the_loop) {
  parameter_t const b = kestro::standins::free_parameter("b", 1, 0, 2);
  parameter_t a = kestro::standins::free_parameter("a", 1, 0, 2);
  for (int level = 0; level < 20000; ++level) a = a / b;
  EXPECT_TRUE(released_on_small_stack_without_memory(std::move(a)));
}

} // namespace
