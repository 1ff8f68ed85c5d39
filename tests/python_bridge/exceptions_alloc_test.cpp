// A C++ error crossing into Python while memory runs out: when even the copy
// of its message cannot be made, the error raised is MemoryError, and the
// process goes on. This binary replaces the global operator new so that an
// allocation can be made to fail.
#include "core/python/exceptions.hpp"

#include <new>
#include <string>

#include "core/errors.hpp"
#include "python_bridge/python_env.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

TEST(PyExceptionTranslationOutOfMemory, ACoreErrorWhoseTextCannotBeCopiedIsAMemoryError) {
  std::string const text = "box \"Plate\": wx is inf; a size must be finite and not negative" + std::string(200, '.');
  kestro::kestro_exc const error(text);
  bool whole = false;
  for (long fail_at = 0; !whole; ++fail_at) {
    ASSERT_LT(fail_at, 100);
    allocations_left = fail_at;
    int const answer = kestro::python::guarded([&]() -> int { throw error; }, -1);
    allocations_left = -1;
    EXPECT_EQ(answer, -1);
    std::string const raised = kestro_test::take_error();
    whole = raised == "RuntimeError: " + text;
    if (!whole) {
      EXPECT_EQ(raised.rfind("MemoryError", 0), 0u) << "allocation " << fail_at << ": " << raised;
    }
  }
}

} // namespace
