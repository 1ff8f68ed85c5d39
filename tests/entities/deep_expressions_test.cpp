// Recursions as deep as memory allows: steps that move to a new stack when the
// thread's own runs out, and every operation on parameter expressions far
// deeper than a thread's stack could hold one level per frame.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/entities/math_parameter.hpp"
#include "core/entities/stack_room.hpp"
#include "csg/small_stack.hpp"
#include "standins/impl/free_parameter.hpp"

namespace {

using kestro::operator-;
using kestro::operator/;
using kestro::core::parameter_t;
using kestro::core::entities::current_stack_span;
using kestro::core::entities::stack_has_room;
using kestro::core::entities::with_stack_room;
using kestro::testing_support::run_on_small_stack;

/// Levels of recursion below `levels`, each in a frame of its own and
/// guarded; throws std::runtime_error at level `throw_at` when it is reached.
long count_down(long levels, long throw_at) {
  if (levels == 0) return 0;
  if (levels == throw_at) throw std::runtime_error("thrown at depth");
  return with_stack_room([&] { return count_down(levels - 1, throw_at) + 1; });
}


// A small thread stack, which one level per frame overflows at a few
// thousand levels.
constexpr std::size_t small_stack = 256u << 10;
// A thread with a stack of its own that has room at first.
constexpr std::size_t roomy_stack = 4u << 20;

TEST(stack_room, a_recursion_continues_on_new_stacks_and_answers_in_place) {
  auto body = [] {
    EXPECT_EQ(count_down(1'000'000, -1), 1'000'000);
    EXPECT_TRUE(stack_has_room());  // back on the thread's own stack
  };
  body();
  run_on_small_stack(body, roomy_stack);
  run_on_small_stack(
      [] {
        EXPECT_TRUE(stack_has_room());  // a shallow step runs in place
        EXPECT_EQ(count_down(1'000'000, -1), 1'000'000);
        EXPECT_TRUE(stack_has_room());
      },
      small_stack);
}

TEST(stack_room, what_a_step_throws_on_a_new_stack_reaches_the_caller) {
  run_on_small_stack(
      [] {
        try {
          count_down(1'000'000, 10);  // thrown many stacks down
          ADD_FAILURE() << "nothing thrown";
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "thrown at depth");
        }
        EXPECT_TRUE(stack_has_room());
        EXPECT_EQ(count_down(200'000, -1), 200'000);  // and the next deep step runs
      },
      roomy_stack);
}

/// Ends the thread with pthread_exit `levels` guarded levels down.
void exit_thread_at_depth(long levels) {
  if (levels == 0) pthread_exit(nullptr);
  with_stack_room([&] { exit_thread_at_depth(levels - 1); });
}

TEST(stack_room, a_thread_ended_on_a_new_stack_unwinds_its_own_frames) {
  // pthread_exit many stacks down, as the interpreter ends a daemon thread at
  // exit: the unwind may not cross a stack switch, so each new stack stops
  // it and the thread is ended anew on the stack below, down to its own.
  static std::atomic<bool> unwound{false};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  struct mark {
                    ~mark() { unwound = true; }
                  } const on_own_stack;
                  exit_thread_at_depth(1'000'000);
                  return &unwound;  // not reached
                },
                nullptr),
            0);
  void* result = &unwound;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(count_down(300'000, -1), 300'000);
}

/// The first step of the process's first thread, taken with no descriptor to
/// spare (the threads library reads that thread's stack bounds from a file)
/// and the stack limit `stack_limit`; exits with 0 when the thread's steps
/// run in place again afterwards (at once when `known_at_once`, else from the
/// next move to a new stack) and its span starts no lower than the stack the
/// threads library reports.
[[noreturn]] void first_step_without_descriptors(rlim_t stack_limit, bool known_at_once) {
  auto const fail = [](char const* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  rlimit stack{}, files{};
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || getrlimit(RLIMIT_NOFILE, &files) != 0) fail("limits not read");
  stack.rlim_cur = stack_limit;
  rlimit none = files;
  none.rlim_cur = 0;
  if (current_stack_span) fail("the stack was asked for before");
  if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_NOFILE, &none) != 0) fail("limits not set");
  long const levels = count_down(100, -1);
  setrlimit(RLIMIT_NOFILE, &files);
  if (levels != 100) fail("levels lost");
  if (stack_has_room() != known_at_once)
    fail(known_at_once ? "no room, with the bounds known" : "room, with no bounds");
  count_down(10, -1);
  if (!stack_has_room()) fail("no room after the descriptors came back");
  pthread_attr_t attributes;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0 || pthread_attr_getstack(&attributes, &low, &size) != 0)
    fail("bounds not read");
  pthread_attr_destroy(&attributes);
  auto const bottom = reinterpret_cast<std::uintptr_t>(low);
  if (current_stack_span->floor < bottom) fail("the span reaches below the stack");
  if (current_stack_span->high < bottom + size) fail("the span leaves out frames of the stack");
  std::_Exit(0);
}

// The first thread's stack bounds come from a file, which cannot be opened
// while the process has no descriptor left: the stack limit gives them then,
// and where it cannot (an unlimited stack) they are asked for again, so a
// failure of the moment does not move every later step to a new stack. Each
// case needs a process whose first thread never asked.
TEST(stack_room, the_first_thread_finds_its_stack_also_with_no_descriptor_left) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  struct row {
    char const* name;
    rlim_t limit;
    bool known_at_once;
  };
  row const rows[] = {
      {"8 MiB stack", std::min<rlim_t>(stack.rlim_max, 8u << 20), true},
      {"unlimited stack", RLIM_INFINITY, false},
  };
  for (row const& r : rows) {
    if (r.limit > stack.rlim_max) {
      std::printf("%s: the hard limit is lower, not run\n", r.name);
      continue;
    }
    EXPECT_EXIT(first_step_without_descriptors(r.limit, r.known_at_once), ::testing::ExitedWithCode(0), "")
        << r.name;
  }
}

/// chain = chain / b, `levels` times, over p.
parameter_t quotient_chain(parameter_t const& p, parameter_t const& b, int levels) {
  parameter_t chain = p;
  for (int i = 0; i < levels; ++i) chain = chain / b;
  return chain;
}

/// Writes an expression whole, each operand through the node's own writer.
std::string gpu_expression(parameter_t const& root) {
  std::function<void(std::ostream&, parameter_t const&)> write = [&write](std::ostream& out, parameter_t const& p) {
    if (!p.impl->emit_jit_param_expr(out, write, "")) out << (p.impl->is_independent() ? p.impl->name() : "k");
  };
  std::ostringstream out;
  write(out, root);
  return out.str();
}

// Each operation recurses once per level of the expression: its walk, value,
// copy, replacement, GPU text and release. The chain is far deeper than the
// thread's stack holds one frame per level.
TEST(deep_expressions, every_operation_runs_at_a_depth_beyond_the_stack) {
  constexpr int levels = 10'000;
  run_on_small_stack(
      [] {
        parameter_t p = kestro::standins::free_parameter("p", 6, 0, 10);
        parameter_t b = kestro::standins::free_parameter("b", 1, 0, 10);
        parameter_t c = kestro::standins::free_parameter("c", 1, 0, 10);
        parameter_t chain = quotient_chain(p, b, levels);
        parameter_t negated = chain;
        for (int i = 0; i < levels; ++i) negated = -negated;  // an even count: the same value

        EXPECT_DOUBLE_EQ(chain.impl->value(), 6);
        EXPECT_DOUBLE_EQ(negated.impl->value(), 6);

        std::unordered_set<unsigned long> found;
        for (parameter_t const& q : negated.parameters()) found.insert(q.get_hash_int());
        EXPECT_EQ(found, (std::unordered_set<unsigned long>{p.get_hash_int(), b.get_hash_int()}));
        EXPECT_TRUE(negated.has(b));

        parameter_t copy = parameter_t::clone(negated);
        EXPECT_NE(copy.get_hash_int(), negated.get_hash_int());
        EXPECT_TRUE(copy.has(p));  // the independent parameters are shared
        EXPECT_DOUBLE_EQ(copy.impl->value(), 6);

        copy.reset(b, c);
        EXPECT_FALSE(copy.has(b));
        EXPECT_TRUE(negated.has(b));  // the copy's nodes are its own
        b.impl->set_value(2, false, false);
        EXPECT_EQ(negated.impl->value(), 0);  // 6 / 2^levels
        EXPECT_DOUBLE_EQ(copy.impl->value(), 6);
        c.impl->set_value(2, false, false);
        EXPECT_EQ(copy.impl->value(), 0);

        std::string const text = gpu_expression(chain);
        EXPECT_EQ(text.size(), levels * std::string("( / b)").size() + 1);
        EXPECT_EQ(text.substr(levels - 2, 8), "((p / b)");
        EXPECT_TRUE(text.ends_with(") / b) / b)"));
      },
      small_stack);  // and every chain is released here, level by level
}

// A release takes the whole chain apart before it returns, one level at a
// time, with no new stack: it must also succeed where none can be made.
TEST(deep_expressions, a_release_frees_the_whole_chain_before_it_returns) {
  run_on_small_stack(
      [] {
        parameter_t p = kestro::standins::free_parameter("p", 6, 0, 10);
        parameter_t b = kestro::standins::free_parameter("b", 1, 0, 10);
        parameter_t chain = p / b;
        std::weak_ptr<void> const deepest = chain.impl;
        chain = quotient_chain(chain, b, 100'000);
        chain = parameter_t();
        EXPECT_TRUE(deepest.expired());
        EXPECT_EQ(p.impl.use_count(), 1);
        EXPECT_EQ(b.impl.use_count(), 1);
      },
      small_stack);
}

} // namespace
