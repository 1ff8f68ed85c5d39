// Counts the heap allocations of a test binary: replaces the global operator
// new and delete. Include it from exactly one source file of a binary.
//
//   EXPECT_EQ(allocation_counter::during([&] { f(1.0); }), 0);
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation_counter {
inline std::atomic<long> allocations{0};

/// Heap allocations made while `body` runs.
template <class F>
long during(F&& body) {
  long const before = allocations.load();
  body();
  return allocations.load() - before;
}
} // namespace allocation_counter

// g++ cannot see that these replacements pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  allocation_counter::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
