// Our element information, built from the Henke tables and neutron lengths of
// Debian's python3-periodictable, against the package's own factors.
#include <gtest/gtest.h>

#include <cmath>

#include "materials/material_fixtures.hpp"
#include "materials/periodictable_fixture.hpp"

namespace {

using namespace material_fixtures;

/// Element information of one fixture element: X-ray tables through xsf_h,
/// the bound coherent length through nsf_const_h, the natural mass.
mdb::element_info_t element_from(periodictable_fixture::element_data const& e) {
  auto info = element(e.name, e.symbol, e.Z);
  info.impl->set_xsf(xray_table(e.energies, e.f1, e.f2));
  info.impl->add_isotope(0, static_cast<float>(e.mass), neutron_constant({e.b_real, e.b_imag}));
  return info;
}

double wavelength_of(double energy_ev) { return 1.2398418743309972e-6 * 1e10 / energy_ev; }

TEST(PeriodicTable, InterpolatedFactorsMatchThePackage) {
  auto const data = periodictable_fixture::make("H,D,O,Si");
  ASSERT_EQ(data.elements.size(), 4u);
  for (auto const& [symbol, e] : data.elements) {
    auto const info = element_from(e);
    sf_t const f = info.impl->xsf();
    ASSERT_GT(e.f1_checks.size(), 400u) << symbol;
    int f1_bad = 0, f2_bad = 0;
    for (auto const& c : e.f1_checks) {
      double const ours = f(wavelength_of(c.energy)).real();
      if (std::abs(ours - c.value) > 1e-9 * std::max(std::abs(c.value), 1e-3) && f1_bad++ < 5)
        ADD_FAILURE() << symbol << " f1 at " << c.energy << " eV: " << ours << " vs " << c.value;
    }
    std::size_t between = 0;
    for (auto const& c : e.f2_checks) {
      between += c.tolerance > 1e-9;
      double const ours = -f(wavelength_of(c.energy)).imag();
      if (std::abs(ours - c.value) > c.tolerance * std::abs(c.value) && f2_bad++ < 5)
        ADD_FAILURE() << symbol << " f2 at " << c.energy << " eV: " << ours << " vs " << c.value << " (tolerance "
                      << c.tolerance << ")";
    }
    EXPECT_GT(between, e.f1_checks.size() / 2) << symbol << ": most intervals lie away from edges";
    EXPECT_EQ(info.impl->nsf(0)(1.798), std::complex<double>(e.b_real, e.b_imag)) << symbol;
    EXPECT_EQ(info.impl->mass(0), static_cast<float>(e.mass)) << symbol;
  }
  // Known values of the package at 8.0478 keV (Cu K-alpha): Si (14.256, 0.325).
  auto const si = element_from(data.elements.at("Si"));
  std::complex<double> const cu = si.impl->xsf()(wavelength_of(8047.8));
  EXPECT_NEAR(cu.real(), 14.256, 1e-3);
  EXPECT_NEAR(-cu.imag(), 0.325, 1e-3);
}

} // namespace
