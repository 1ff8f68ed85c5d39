/*
 * Pins down the texts and the thrown types of the library's exceptions. An exception built with a
 * file, function and line composes a long text for its own what(), while its std::runtime_error
 * base still returns the bare message. The assert and throw helpers are checked for the dynamic
 * type that reaches a handler, and two shared error objects for their exact wording.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include "core/error_objects.hpp"

namespace {

using kestro::kestro_exc;
using kestro::core::object_impl_exc;

TEST(KestroExc, LongFormTexts) {
  struct Case {
    char const* name;
    std::string message;
    char const* file;
    char const* function;
    int line;
    std::string expected;
  };
  // The line number is printed as given, zero and negatives included, and an empty message still
  // leaves the trailing ": ".
  Case const cases[] = {
      {"plain", "boom", "a/b.hpp", "f", 12, "a/b.hpp:12: f: boom"},
      {"negative line", "m", "x", "g", -7, "x:-7: g: m"},
      {"empty message", "", "h", "op", 0, "h:0: op: "},
  };
  for (auto const& c : cases) {
    kestro_exc e(c.message, c.file, c.function, c.line);
    EXPECT_EQ(e.what(), c.expected) << c.name;
    // The standard base keeps the bare message.
    EXPECT_EQ(static_cast<std::runtime_error const&>(e).std::runtime_error::what(), c.message) << c.name;
  }
}

TEST(KestroExc, AssertWithMessage) {
  EXPECT_NO_THROW(kestro::kestro_assert(true, "never seen"));
  try {
    kestro::kestro_assert(false, "bad value");
    FAIL() << "no throw";
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "bad value");
    // typeid of the reference gives the dynamic type, so a subclass thrown here would fail.
    EXPECT_EQ(typeid(e), typeid(kestro_exc));
  }
  EXPECT_THROW(kestro::kestro_throw("x"), std::runtime_error);
}

TEST(KestroExc, AssertWithErrorObjectSlicesToBase) {
  object_impl_exc const error("core/entities/eventdispatchert", "get_hash_int", 159);
  EXPECT_STREQ(error.what(),
               "core/entities/eventdispatchert:159: get_hash_int: "
               "attempt to call method of class with empty implementation");
  EXPECT_NO_THROW(kestro::kestro_assert(true, error));
  bool caught_as_subclass = false;
  try {
    // The inner handler would match only if the subclass survived the throw; a sliced copy passes
    // it and reaches the outer one.
    try {
      kestro::kestro_assert(false, error);
    } catch (object_impl_exc const&) {
      caught_as_subclass = true;
    }
  } catch (kestro_exc const& e) {
    // The composed text survives the slicing, location prefix included.
    EXPECT_STREQ(e.what(), error.what());
    EXPECT_STREQ(e.std::runtime_error::what(), "attempt to call method of class with empty implementation");
  }
  EXPECT_FALSE(caught_as_subclass);
}

TEST(KestroExc, LoadTimeErrorObjects) {
  EXPECT_STREQ(kestro::array_mismatch_error.what(), "Size mismatch for input and output arrays");
  EXPECT_STREQ(kestro::max_min_error.what(), "Minimum value is larger then maximum");
}

} // namespace
