// The math constants object and zero_to_epsilon.
#include <gtest/gtest.h>

#include <complex>

#include "core/constants.hpp"

namespace {

using cplx = std::complex<double>;

// The size assertions come before the raw element reads, which would otherwise run past a shorter
// buffer.
TEST(constants, hold_zero_and_unit_matrices_and_a_zero_vector_in_storage_order) {
  kestro::core::constants_t const constants;
  ASSERT_EQ(constants.unit_matrix.size(), 4u);
  cplx const* unit = constants.unit_matrix.data();
  EXPECT_EQ(unit[0], cplx(1, 0));
  EXPECT_EQ(unit[1], cplx(0, 0));
  EXPECT_EQ(unit[2], cplx(0, 0));
  EXPECT_EQ(unit[3], cplx(1, 0));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(constants.zero_matrix.data()[i], cplx(0, 0)) << i;
  ASSERT_EQ(constants.zero_vector.size(), 2u);
  EXPECT_EQ(constants.zero_vector[0], cplx(0, 0));
  EXPECT_EQ(constants.zero_vector[1], cplx(0, 0));
  EXPECT_EQ(constants.unit_matrix.at(1, 1), cplx(1, 0));
  EXPECT_EQ(constants.unit_matrix.at(0, 1), cplx(0, 0));
}

// The name is both the printed form and the suffix of the generated test name, so it must be
// unique and hold only letters, digits and underscores.
struct epsilon_case {
  char const* name;
  cplx z;
  double eps;
  cplx expected;
  friend void PrintTo(epsilon_case const& c, std::ostream* os) { *os << c.name; }
};

class zero_to_epsilon : public ::testing::TestWithParam<epsilon_case> {};

// Compared within 4 ULPs, since the expected imaginary parts are rounded products.
TEST_P(zero_to_epsilon, answers_the_documented_value) {
  auto const& c = GetParam();
  cplx const got = kestro::zero_to_epsilon(c.z, c.eps);
  EXPECT_DOUBLE_EQ(got.real(), c.expected.real());
  EXPECT_DOUBLE_EQ(got.imag(), c.expected.imag());
}

// Below eps the real part becomes eps with its own sign, and a zero real part stays zero. For
// {-1e-9, 2e-9} and eps 1e-6 that gives -1e-6 and 2e-9 * 1e-6 = 2e-15. With eps above 1 the
// imaginary part grows: 4 * 5.000001 = 20.000004.
INSTANTIATE_TEST_SUITE_P(
    cases, zero_to_epsilon,
    ::testing::Values(
        // The imaginary part is scaled by eps, not replaced.
        epsilon_case{"small_negative", {-1e-9, 2e-9}, 1e-6, {-1e-6, 2e-15}},
        epsilon_case{"small_positive", {1e-9, -3e-9}, 1e-6, {1e-6, -3e-15}},
        epsilon_case{"zero", {0, 0}, 1e-6, {0, 0}},
        epsilon_case{"zero_real_part", {0, 1e-9}, 1e-6, {0, 1e-15}},
        // |z| = 5 is not below eps = 5: unchanged.
        epsilon_case{"magnitude_equal_to_eps", {3, 4}, 5.0, {3, 4}},
        epsilon_case{"magnitude_just_below_eps", {3, 4}, 5.000001, {5.000001, 20.000004}},
        epsilon_case{"large", {-7, 1}, 1e-6, {-7, 1}}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
