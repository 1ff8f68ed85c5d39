// Memory exhaustion during a boolean operation: every allocation point in
// turn fails with std::bad_alloc; the failure reaches the caller, the operands
// are unchanged and nothing leaks (the leak checker of the sanitizer build
// sees every tree and list built so far).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "mesh_fixtures.hpp"

namespace {
/// Allocations left before the next one fails; negative: never fail.
long countdown = -1;

void* allocate(std::size_t size) {
  if (countdown == 0) throw std::bad_alloc();
  if (countdown > 0) --countdown;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
} // namespace

// Every form of the global allocation functions, so that all of them pair
// with free().
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::nothrow_t const& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

bool identical(csg_t const& x, csg_t const& y) {
  if (x.polygons.size() != y.polygons.size()) return false;
  for (std::size_t i = 0; i < x.polygons.size(); ++i) {
    auto const &p = x.polygons[i], &q = y.polygons[i];
    if (p.vertices.size() != q.vertices.size() || p.plane.w != q.plane.w || p.plane.normal.x != q.plane.normal.x)
      return false;
    for (std::size_t j = 0; j < p.vertices.size(); ++j)
      if (p.vertices[j].pos.x != q.vertices[j].pos.x || p.vertices[j].pos.y != q.vertices[j].pos.y ||
          p.vertices[j].pos.z != q.vertices[j].pos.z)
        return false;
  }
  return true;
}

TEST(MemoryExhaustion, EveryAllocationFailureEndsAsBadAlloc) {
  csg_t const a = sphere({0, 0, 0}, 1, 8, 4), b = unit_cube({0, 0, 0});
  csg_t const a0 = a, b0 = b;
  struct Case {
    char const* name;
    std::function<csg_t()> op;
  };
  Case const cases[] = {
      {"union", [&] { return csg_union(a, b); }},
      {"difference", [&] { return a - b; }},
      {"intersection", [&] { return a * b; }},
  };
  for (auto const& c : cases) {
    csg_t const expected = c.op();
    long failures = 0;
    for (long k = 0;; ++k) {
      countdown = k;
      bool failed = false;
      try {
        csg_t r = c.op();
        countdown = -1;
        EXPECT_TRUE(identical(r, expected)) << c.name << " after " << k;
      } catch (std::bad_alloc const&) {
        failed = true;
      }
      countdown = -1;
      EXPECT_TRUE(identical(a, a0) && identical(b, b0)) << c.name << " failing allocation " << k;
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 100) << c.name;
  }
}

} // namespace
