// The per-module limit of five "Coordinate mismatch" lines, in a process of
// its own (this binary holds no other test that reports a mismatch).
#include <gtest/gtest.h>

#include "regressor_fixtures.hpp"

namespace {

using namespace regressor_fixtures;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(std::string const& text, std::string const& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(mismatch_lines, at_most_five_coordinate_lines_while_size_lines_are_unlimited) {
  setup s({2});
  s.impl().answer = array_t<double>(2);
  s.impl().answer.fill_zero();
  ::testing::internal::CaptureStderr();
  int refused = 0;
  // Six attempts are one more than the limit: the sixth must still be refused although its line is
  // dropped.
  for (int k = 0; k < 6; ++k) {
    try {
      s.impl()(s.measured(0.25), 0.0);
    } catch (kestro::kestro_exc const& e) {
      refused += std::string(e.what()) == "mismatch between input data coordinates and model coordinates";
    }
  }
  datastack_t none = kestro::standins::data_stack();
  // An empty stack against one initial set fails on the set count, before coordinates are
  // compared, and its line is written all seven times.
  for (int k = 0; k < 7; ++k) EXPECT_FALSE(s.impl()._approve_data_coordinates(none, 0.0));
  std::string const printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, 6);
  // The shift of 0.25 on coordinate 0 is the difference, and the relative tolerance is 1e-10 of
  // 0.25.
  EXPECT_EQ(count_of(printed, "Coordinate mismatch at data[0], coord[0]: initial=0, input=0.25, diff=0.25, "
                              "tolerance=0, rel_tolerance=2.5e-11\n"),
            5u);
  EXPECT_EQ(count_of(printed, "_approve_data_coordinates: data size mismatch: input=0, initial=1\n"), 7u);
  EXPECT_EQ(kestro::core::regressor::coordinate_mismatch_lines(), 5u);
}

} // namespace
