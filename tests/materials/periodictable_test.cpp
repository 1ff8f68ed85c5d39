// Our element information, built from the Henke tables and neutron lengths of
// Debian's python3-periodictable, against the package's own factors; and
// whole materials (element and material files written from those tables,
// formulas read by our reader, our masses and lengths) against the package's
// scattering length densities.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <unistd.h>

#include "standins/impl/materials/source.hpp"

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

/// Scattering length density (1e-6 per square angstrom) of `record` from
/// our masses and lengths: N_A rho / M per cm^3, times the summed lengths.
std::complex<double> sld(mdb_t const& db, record_t const& record, kestro::scattering::source_t const& source) {
  double mass = 0.0;
  std::complex<double> length = 0.0;
  for (auto const& e : record.impl->elements()) {
    double const atoms = e.repeats * double(e.occupation);
    mass += atoms * db.impl->mass(e);
    length += atoms * db.impl->scattering_factor(e, source);
  }
  double const per_cubic_angstrom = 6.02214076e23 * record.impl->density() / mass * 1e-24;
  return per_cubic_angstrom * length * 1e6;
}

TEST(PeriodicTable, ScatteringLengthDensitiesMatchThePackage) {
  register_material_classes();
  auto const data = periodictable_fixture::make("H,D,O,Si", "Si:2.329,SiO2:2.2,H2O:1.0,D2O:1.107");
  ASSERT_EQ(data.slds.size(), 4u);

  // Element and material files written from the package's tables, then read back.
  std::string const dir = (std::filesystem::current_path() / ("materials_sld_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  {
    mdb_t writer = database();
    for (auto const& [symbol, e] : data.elements) writer.impl->add_element(symbol, element_from(e));
    for (auto const& s : data.slds) writer.impl->add_record(writer.impl->formula_to_record(s.formula, s.density));
    writer.impl->save_elements_db(dir + "/elements.db");
    writer.impl->save_materials_db(dir + "/materials.db");
  }
  mdb_t db = database();
  db.impl->load_elements_db("elements.db", dir);
  db.impl->load_materials_db(dir + "/materials.db", dir);
  std::filesystem::remove_all(dir);

  auto const xray = kestro::standins::source(0, 1.5418, "A");
  auto const neutrons = kestro::standins::source(1, 0.1798, "nm");
  for (auto const& s : data.slds) {
    record_t const record = db.impl->record(s.formula, mdb::amorphous);
    std::complex<double> const x = sld(db, record, xray);
    std::complex<double> const n = sld(db, record, neutrons);
    // The package reports the conjugate of f1 - i f2.
    EXPECT_NEAR(x.real(), s.xray_real, 1e-3 * std::abs(s.xray_real)) << s.formula;
    EXPECT_NEAR(-x.imag(), s.xray_imag, 1e-3 * std::abs(s.xray_imag)) << s.formula;
    EXPECT_NEAR(n.real(), s.neutron_real, 1e-3 * std::abs(s.neutron_real)) << s.formula;
  }
  // The figures the package is known for.
  auto const at = [&](char const* formula, kestro::scattering::source_t const& source) {
    return sld(db, db.impl->record(formula, mdb::amorphous), source);
  };
  EXPECT_NEAR(at("Si", xray).real(), 20.06, 0.01);
  EXPECT_NEAR(at("Si", xray).imag(), -0.458, 0.001);
  EXPECT_NEAR(at("SiO2", xray).real(), 18.87, 0.01);
  EXPECT_NEAR(at("SiO2", xray).imag(), -0.244, 0.001);
  EXPECT_NEAR(at("H2O", neutrons).real(), -0.5605, 0.0005);
  EXPECT_NEAR(at("D2O", neutrons).real(), 6.375, 0.005);
}

} // namespace
