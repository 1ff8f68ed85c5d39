// The text of the std::exception a callable throws, for tests that compare
// messages:
//
//   EXPECT_EQ(test_support::error_of([&] { db.record("x"); }), "Material record not found: x");
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace test_support {

/// What `run` throws as std::exception, or `none` when it throws nothing.
template <class Run>
std::string error_of(Run&& run, std::string none = "<no error>") {
  try {
    std::forward<Run>(run)();
  } catch (std::exception const& e) {
    return e.what();
  }
  return none;
}

} // namespace test_support
