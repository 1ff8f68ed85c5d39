// Evaluating scattering factors allocates nothing; only their failures do.
// This binary counts allocations (it replaces the global operator new).
#include <gtest/gtest.h>

#include "materials/material_fixtures.hpp"
#include "support/allocation_counter.hpp"

namespace {

using namespace material_fixtures;

TEST(EvaluationAllocations, FactorsAndFormFactorsAllocateNothing) {
  std::vector<double> e(500), f1(500), f2(500);
  for (int i = 0; i < 500; ++i) {
    e[i] = 10.0 + 60.0 * i;
    f1[i] = 14.0 - 0.001 * i;
    f2[i] = 4.0 / (1.0 + 0.01 * i);
  }
  sf_t const x = xray_table(e, f1, f2);
  sf_t const b = neutron_constant({4.15, -0.001});
  sfq_t const cm = cromer_mann({6.29, 3.03, 1.99, 1.54, 1.14, 2.44, 32.3, 0.68, 81.7});
  double sum = 0.0;
  long const made = allocation_counter::during([&] {
    for (int i = 0; i < 1000; ++i) {
      double const energy = 20.0 + 29.0 * i;
      sum += x(12398.418743309972 / energy).real() + b(1.0).real() + cm(0.001 * i);
    }
  });
  EXPECT_EQ(made, 0);
  EXPECT_GT(sum, 0.0);
  // The failure path does allocate its message, and only then.
  EXPECT_GT(allocation_counter::during([&] { EXPECT_ANY_THROW(x(1e-9)); }), 0);
}

} // namespace
