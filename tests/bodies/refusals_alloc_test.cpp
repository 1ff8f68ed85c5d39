// A body refusing a value at meshing while memory runs out: whichever
// allocation fails, the caller gets the whole message or std::bad_alloc,
// never a message cut short. This binary replaces the global operator new so
// that an allocation can be made to fail.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>

#include "body_fixtures.hpp"
#include "core/errors.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

using namespace kestro::bodies_test;

TEST(BodyRefusalOutOfMemory, GivesTheWholeMessageOrBadAlloc) {
  geometry_t const body = box(INFINITY, 1, 1);
  std::string whole;
  try {
    mesh(body);
  } catch (kestro::kestro_exc const& e) {
    whole = kestro::error_text(e);
  }
  ASSERT_NE(whole.find("wx is inf; a size must be finite and not negative"), std::string::npos) << whole;
  for (long fail_at = 0;; ++fail_at) {
    ASSERT_LT(fail_at, 1000);
    allocations_left = fail_at;
    std::string message;
    bool failed = false;  // a failure was made, yet the refusal came
    try {
      mesh(body);
    } catch (kestro::kestro_exc const& e) {
      failed = allocations_left == -1;
      allocations_left = -1;
      message = kestro::error_text(e);
    } catch (std::bad_alloc const&) {
      continue;  // the failure made reached the caller
    }
    allocations_left = -1;
    EXPECT_EQ(message, whole) << "allocation " << fail_at;
    if (!failed) break;
  }
}

} // namespace
