// Makes the n-th heap allocation of a test binary fail: replaces the global
// operator new and delete. Include it from exactly one source file of a binary.
//
//   failing_allocator::allocations_left = 3;   // the fourth allocation throws std::bad_alloc
//   EXPECT_THROW(build_something(), std::bad_alloc);
//
// With keep_failing set, memory stays exhausted instead: from the armed
// allocation on every allocation fails until allocations_left is set back to
// a negative value.
#pragma once

#include <cstdlib>
#include <new>

namespace failing_allocator {
/// Allocations still allowed before one fails; negative: never fail. It goes
/// back to -1 when the failure has been thrown, so one failure is made.
inline long allocations_left = -1;
/// When true, the failure does not end at one: allocations_left stays 0, so
/// every allocation fails until the test sets it negative again.
inline bool keep_failing = false;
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
