// Masses and scattering lengths of element entries through the database.
#include <gtest/gtest.h>

#include "materials/material_fixtures.hpp"
#include "standins/impl/materials/source.hpp"

namespace {

using namespace material_fixtures;
using kestro::standins::source;
using kestro::scattering::source_t;

// Use this only where a tolerance is allowed. The exact comparisons multiply by 2.8179402894 and
// then by 1e-5, and a single product with this constant may round differently in the last bit.
constexpr double re = 2.8179402894e-5;

class ScatteringLengths : public ::testing::Test {
protected:
  void SetUp() override {
    // Calcium: Z 20, a flat X-ray table, a form factor equal to Z at q = 0
    // for the neutral atom and the 2+ ion, a natural mass, isotope 40 only.
    auto const ca = element("Calcium", "Ca", 20);
    // The table's axis runs from 1000 to 30000, and a wavelength in angstrom is converted to it as
    // 12398.4187 / wavelength: 1.54 A gives about 8051, inside the range, while the 100 A used for
    // the error text gives 123.98, below it.
    ca.impl->set_xsf(xray_table({1000, 30000}, {19.5, 20.5}, {0.5, 2.0}));
    ca.impl->add_ion(0, cromer_mann({8, 8, 4, 0.5, 10, 20}));
    // The 2+ ion needs a form factor of its own: 18 at q = 0 against 20 for the neutral atom, so
    // the two differ by exactly two electrons.
    ca.impl->add_ion(2, cromer_mann({18}));
    ca.impl->add_ion(1); // declared without a form factor
    // Key 0 is the natural mixture and gets a mass but no neutron constant, so a neutron query for
    // isotope 0 has to be answered from isotope 40 below.
    ca.impl->add_isotope(0, 40.078f);
    ca.impl->add_isotope(40, 39.96f, neutron_constant({4.8, -0.001}));
    db.impl->add_element("Ca", ca);
  }
  mdb_t db = database();
  mdb::element_t const ca0{"Ca", 0, 0, 1.0f, 1};
};

TEST_F(ScatteringLengths, XrayLengthsInAngstromAndNanometres) {
  std::complex<double> const a = db.impl->scattering_factor(ca0, source(0, 1.54, "A"));
  std::complex<double> const nm = db.impl->scattering_factor(ca0, source(0, 0.154, "nm"));
  EXPECT_NEAR(nm.real(), a.real(), 1e-15);
  EXPECT_NEAR(nm.imag(), a.imag(), 1e-15);
  std::complex<double> const f = db.impl->element("Ca").impl->xsf()(1.54);
  EXPECT_EQ(a, std::complex<double>(f.real() * 2.8179402894 * 1e-5, f.imag() * 2.8179402894 * 1e-5));
  // f carries the sign itself, so the equality above would hold for either sign; this check pins
  // the imaginary part as negative.
  EXPECT_LT(a.imag(), 0.0);
  // Charge and isotope play no part at zero momentum transfer.
  EXPECT_EQ(db.impl->scattering_factor(mdb::element_t("Ca", 2, 40, 1.0f, 1), source(0, 1.54, "A")), a);
}

TEST_F(ScatteringLengths, NeutronLengthsUseTheSingleIsotope) {
  std::complex<double> const b = db.impl->scattering_factor(ca0, source(1, 1.8, "A"));
  EXPECT_EQ(b, std::complex<double>(4.8e-5, -0.001 * 1e-5));
  EXPECT_EQ(db.impl->scattering_factor(ca0, 3.0, source(1, 1.8, "A")), b);
  // The single isotope stands in for isotope 0 only: naming isotope 44, which the entry lacks,
  // fails instead of answering with isotope 40.
  EXPECT_EQ(error_of([&] { db.impl->scattering_factor(mdb::element_t("Ca", 0, 44, 1.0f, 1), source(1, 1.8, "A")); }),
            "Error while calculating scattering factor for 'Ca': scattering factor is unknown");
}

TEST_F(ScatteringLengths, OtherSourceTypesScatterNothing) {
  // Zz is not in the database and makes a type 0 query fail at the lookup, so a zero result also
  // shows that types 2 and -1 return without needing the element.
  mdb::element_t const unknown("Zz", 0, 0, 1.0f, 1);
  EXPECT_EQ(db.impl->scattering_factor(unknown, source(2, 1.0, "A")), std::complex<double>(0, 0));
  EXPECT_EQ(db.impl->scattering_factor(unknown, 0.5, source(-1, 1.0, "A")), std::complex<double>(0, 0));
}

TEST_F(ScatteringLengths, TheQFormAtZeroEqualsTheZeroTransferForm) {
  // CM(0) = 8 + 8 + 4 = 20 = Z for the neutral atom.
  std::complex<double> const zero = db.impl->scattering_factor(ca0, source(0, 1.54, "A"));
  std::complex<double> const q0 = db.impl->scattering_factor(ca0, 0.0, source(0, 1.54, "A"));
  // Adding f0 = 20 and taking Z = 20 away again can round the real part, while the imaginary part
  // takes no such correction and must match exactly.
  EXPECT_NEAR(q0.real(), zero.real(), 1e-15);
  EXPECT_EQ(q0.imag(), zero.imag());
  // At q > 0 the form factor falls: ((Re f + f0) - Z) r_e.
  double f0 = 0.0;
  std::complex<double> f;
  std::int32_t Z = 0;
  database_of(db).element_table.xsfq("Ca", 0, 1.54, 4.0, f0, f, Z);
  EXPECT_EQ(Z, 20);
  EXPECT_LT(f0, 20.0);
  EXPECT_EQ(db.impl->scattering_factor(ca0, 4.0, source(0, 1.54, "A")).real(), ((f.real() + f0) - Z) * 2.8179402894 * 1e-5);
  // The 2+ ion: CM(0) = 18.
  std::complex<double> const ion = db.impl->scattering_factor(mdb::element_t("Ca", 2, 0, 1.0f, 1), 0.0, source(0, 1.54, "A"));
  // Z stays 20 for the ion while f0 is 18, so the real part drops by two electrons' worth: 2 *
  // 2.8179402894e-5 = 5.6358805788e-5.
  EXPECT_NEAR(ion.real(), zero.real() - 2 * re, 1e-15);
}

TEST_F(ScatteringLengths, MassesOfIonsAndIsotopes) {
  EXPECT_EQ(db.impl->mass(ca0), 40.078f);
  // A positive charge takes electron masses away and a negative one adds them. The expected value
  // is worked out in double and rounded to float once: 40.078 - 2 * 0.000548578 is about
  // 40.076903.
  EXPECT_EQ(db.impl->mass(mdb::element_t("Ca", 2, 0, 1.0f, 1)),
            static_cast<float>(static_cast<double>(40.078f) - 2 * 0.000548577990946));
  EXPECT_EQ(db.impl->mass(mdb::element_t("Ca", -1, 0, 1.0f, 1)),
            static_cast<float>(static_cast<double>(40.078f) + 0.000548577990946));
  EXPECT_EQ(db.impl->mass(mdb::element_t("Ca", 0, 40, 1.0f, 1)), 39.96f);
  // A known element with an unknown isotope gives NaN, with no fallback to the natural mass; an
  // unknown symbol throws instead.
  EXPECT_TRUE(std::isnan(db.impl->mass(mdb::element_t("Ca", 0, 42, 1.0f, 1))));
  EXPECT_EQ(error_of([&] { db.impl->mass(mdb::element_t("Zz", 0, 0, 1.0f, 1)); }), "unordered_map::at");
}

TEST_F(ScatteringLengths, ErrorTextsThroughTheDatabaseAndTheEntry) {
  auto const& table = database_of(db).element_table;
  mdb::element_t const ca1("Ca", 1, 0, 1.0f, 1);
  mdb::element_t const zz("Zz", 0, 0, 1.0f, 1);
  std::string const label = "Error while calculating scattering factor for '";
  // Each row provokes one failure twice: through the database, which puts the label with the
  // symbol in front, and directly on the entry or table, where the text comes bare.
  struct row {
    char const* name;
    std::function<void()> through_db;
    std::function<void()> through_entry;
    std::string labelled, plain;
  };
  row const rows[] = {
      {"no source", [&] { db.impl->scattering_factor(ca0, source_t()); },
       [&] { ca0.scattering_factor(source_t(), table); }, label + "Ca': source has not been initialized or provided",
       "source has not been initialized or provided"},
      {"unknown symbol", [&] { db.impl->scattering_factor(zz, source(0, 1.54, "A")); },
       [&] { zz.scattering_factor(source(0, 1.54, "A"), table); }, label + "Zz': unordered_map::at",
       "unordered_map::at"},
      {"ion without form factor", [&] { db.impl->scattering_factor(ca1, 0.5, source(0, 1.54, "A")); },
       [&] { double f0; std::complex<double> f; std::int32_t Z; table.xsfq("Ca", 1, 1.54, 0.5, f0, f, Z); },
       label + "Ca': scattering factor is unknown", "scattering factor is unknown"},
      {"outside the table", [&] { db.impl->scattering_factor(ca0, source(0, 100.0, "A")); },
       [&] { ca0.scattering_factor(source(0, 100.0, "A"), table); },
       label + "Ca': interpolation error: x value (123.984187)is too small, xmin=1000.000000",
       "interpolation error: x value (123.984187)is too small, xmin=1000.000000"},
  };
  for (row const& r : rows) {
    EXPECT_EQ(error_of(r.through_db), r.labelled) << r.name;
    EXPECT_EQ(error_of(r.through_entry), r.plain) << r.name;
  }
  EXPECT_EQ(error_of([] { source_t().units(); }), "source has not been initialized or provided");
}

TEST(Source, AnEmptySourceRefusesEveryReadWithOneText) {
  source_t const empty;
  std::string const text = "source has not been initialized or provided";
  EXPECT_EQ(error_of([&] { empty.units(); }), text);
  EXPECT_EQ(error_of([&] { empty.wavelength(); }), text);
  EXPECT_EQ(error_of([&] { empty.type(); }), text);
  EXPECT_THROW(empty.type(), kestro::kestro_exc);
}

TEST(Source, AClonePartsFromItsSourceAndEmptyStaysEmpty) {
  source_t const beam = source(1, 1.8, "nm");
  std::unique_ptr<source_t> copy(beam.clone());
  ASSERT_NE(copy->impl, nullptr);
  EXPECT_NE(copy->impl, beam.impl);
  EXPECT_EQ(typeid(*copy->impl), typeid(*beam.impl));
  EXPECT_EQ(copy->type(), 1);
  EXPECT_EQ(copy->wavelength(), 1.8);
  EXPECT_EQ(copy->units(), "nm");
  // Changing the clone's own state and still reading 1.8 from beam shows that the value was
  // copied, which two different impl pointers alone would not prove.
  dynamic_cast<kestro::standins::source_h&>(*copy->impl).wavelength_ = 0.5;
  EXPECT_EQ(beam.wavelength(), 1.8);
  EXPECT_EQ(beam.impl.use_count(), 1) << "the clone holds no share of its source";
  copy.reset();
  EXPECT_EQ(beam.wavelength(), 1.8);
  EXPECT_EQ(std::unique_ptr<source_t>(source_t().clone())->impl, nullptr);
}

TEST_F(ScatteringLengths, AnEmptyElementHandleIsRefusedNotReadThrough) {
  // An element file may hold a null element record under a symbol.
  db.impl->add_element("Nl", mdb::element_info_t());
  mdb::element_t const nl("Nl", 0, 0, 1.0f, 1);
  std::string const empty = "attempt to call method of class with empty implementation";
  EXPECT_NE(error_of([&] { db.impl->mass(nl); }).find(empty), std::string::npos);
  for (int type : {0, 1}) {
    std::string const a = error_of([&] { db.impl->scattering_factor(nl, source(type, 1.0, "A")); });
    std::string const q = error_of([&] { db.impl->scattering_factor(nl, 0.5, source(type, 1.0, "A")); });
    // rfind with position 0 tests for a prefix: the database label comes first, and the
    // empty-handle text follows somewhere after it.
    EXPECT_EQ(a.rfind("Error while calculating scattering factor for 'Nl': ", 0), 0u) << a;
    EXPECT_NE(a.find(empty), std::string::npos) << a;
    EXPECT_NE(q.find(empty), std::string::npos) << q;
  }
}

} // namespace
