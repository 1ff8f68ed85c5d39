// Makes the n-th heap allocation of a test binary fail: replaces the global
// operator new and delete. Include it from exactly one source file of a binary.
//
//   failing_allocator::allocations_left = 3;   // the fourth allocation throws std::bad_alloc
//   EXPECT_THROW(build_something(), std::bad_alloc);
//
// With keep_failing set, memory stays exhausted instead: from the armed
// allocation on every allocation fails until allocations_left is set back to
// a negative value.
//
// released_without_memory drops the last share of a deep structure on a thread
// with a small stack while every allocation fails:
//
//   EXPECT_TRUE(failing_allocator::released_without_memory(std::move(deep_chain)));
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace failing_allocator {
/// Allocations still allowed before one fails; negative: never fail. It goes
/// back to -1 when the failure has been thrown, so one failure is made.
inline long allocations_left = -1;
/// When true, the failure does not end at one: allocations_left stays 0, so
/// every allocation fails until the test sets it negative again.
inline bool keep_failing = false;

/// Drops `last_share` (a handle holding the last share of its object) on a
/// new thread with a stack of `stack_bytes` while every allocation fails;
/// answers whether the thread ran through. A release that nests one call per
/// level of a deep structure overflows that stack and ends the test binary.
template <class Handle>
bool released_without_memory(Handle last_share, std::size_t stack_bytes = 64 * 1024) {
  struct job {
    Handle held;
    bool done = false;
  } work{std::move(last_share)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  int const made = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& w = *static_cast<job*>(argument);
        keep_failing = true;
        allocations_left = 0;
        w.held = Handle();  // the last share: the whole structure goes here
        allocations_left = -1;
        keep_failing = false;
        w.done = true;
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (made != 0) return false;
  pthread_join(thread, nullptr);
  return work.done;
}
} // namespace failing_allocator

// g++ cannot see that these replacements pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  long& left = failing_allocator::allocations_left;
  if (left == 0) {
    if (!failing_allocator::keep_failing) left = -1;
    throw std::bad_alloc();
  }
  if (left > 0) --left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
