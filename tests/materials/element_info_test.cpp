// Element information: ions, isotopes, masses, neutron factor choice, clones
// and the element record.
#include <gtest/gtest.h>

#include <cmath>

#include "materials/material_fixtures.hpp"

namespace {

using namespace material_fixtures;

// Registration runs once, before the first test, because the record tests load classes by the
// names written in the archive. The fixture holds no data: each test builds its own element.
class ElementInfo : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_material_classes(); }
};

TEST_F(ElementInfo, DuplicateIonsAndIsotopesAreRefused) {
  auto const fe = element("Iron", "Fe", 26);
  fe.impl->add_ion(2);
  EXPECT_EQ(error_of([&] { fe.impl->add_ion(2); }), "ion 2 already exists");
  fe.impl->add_ion(-1, cromer_mann({1}));
  EXPECT_EQ(error_of([&] { fe.impl->add_ion(-1); }), "ion -1 already exists");
  EXPECT_FALSE(fe.impl->xsfq(2).impl); // declared without a form factor
  EXPECT_EQ(fe.impl->xsfq(-1)(0.0), 1.0);
  // A charge that was not added gives the same empty handle as ion 2, which was added without a
  // factor, so xsfq alone cannot tell the two apart.
  EXPECT_FALSE(fe.impl->xsfq(5).impl);

  fe.impl->add_isotope(56, 55.93f, neutron_constant({9.94, 0}));
  EXPECT_EQ(error_of([&] { fe.impl->add_isotope(56, 1.0f, neutron_constant({1, 0})); }), "isotope 56 already exists");
  // The overload without a factor is refused as well, because isotope 56 already has one. Compare
  // the next test, where repeating a mass without a factor is accepted.
  EXPECT_EQ(error_of([&] { fe.impl->add_isotope(56, 1.0f); }), "isotope 56 already exists");
  // The refused calls changed nothing: the mass is still 55.93 and not 1.0.
  EXPECT_EQ(fe.impl->mass(56), 55.93f);
}

TEST_F(ElementInfo, MassOnlyIsotopesKeepTheFirstMass) {
  auto const fe = element("Iron", "Fe", 26);
  fe.impl->add_isotope(0, 55.845f);
  // With no factor stored under key 0 this call does not throw, but it does not overwrite the mass
  // either.
  fe.impl->add_isotope(0, 56.0f);
  EXPECT_EQ(fe.impl->mass(0), 55.845f);
  // An unknown isotope gives NaN instead of an exception. NaN is unequal even to itself, so
  // EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(fe.impl->mass(57)));
  EXPECT_FALSE(fe.impl->nsf(0).impl);
}

TEST_F(ElementInfo, NaturalNeutronFactorWithOneAndTwoIsotopes) {
  auto const fe = element("Iron", "Fe", 26);
  sf_t const b56 = neutron_constant({9.94, 0});
  fe.impl->add_isotope(56, 55.93f, b56);
  EXPECT_EQ(fe.impl->nsf(0).impl, b56.impl); // the only isotope, whatever its number
  fe.impl->add_isotope(54, 53.94f, neutron_constant({4.2, 0}));
  // With 56 and 54 both stored and nothing under key 0, there is no single factor to stand for the
  // natural element, so the answer is empty until key 0 is added.
  EXPECT_FALSE(fe.impl->nsf(0).impl);
  sf_t const natural = neutron_constant({9.45, 0});
  fe.impl->add_isotope(0, 55.845f, natural);
  EXPECT_EQ(fe.impl->nsf(0).impl, natural.impl);
  EXPECT_EQ(fe.impl->nsf(56).impl, b56.impl);
}

TEST_F(ElementInfo, ACloneSharesTheFactorImplementations) {
  auto const si = element("Silicon", "Si", 14);
  si.impl->set_xsf(xray_table({1, 2}, {3, 4}, {5, 6}));
  si.impl->add_ion(0, cromer_mann({14}));
  si.impl->add_isotope(0, 28.0855f, neutron_constant({4.15, 0}));
  std::unique_ptr<mdb::element_info_t> const copy(si.clone());
  // The clone has its own element implementation, but the factors inside it are the same objects,
  // as the pointer comparisons below show.
  EXPECT_NE(copy->impl, si.impl);
  EXPECT_EQ(copy->impl->xsf().impl, si.impl->xsf().impl);
  EXPECT_EQ(copy->impl->xsfq(0).impl, si.impl->xsfq(0).impl);
  EXPECT_EQ(copy->impl->nsf(0).impl, si.impl->nsf(0).impl);
  EXPECT_EQ(copy->impl->name(), "Silicon");
  EXPECT_EQ(copy->impl->symbol(), "Si");
  EXPECT_EQ(copy->impl->Z(), 14);
  // A change made through the factor's handle is seen by both.
  dynamic_cast<mdb::xsf_h<sf_t>&>(*si.impl->xsf().impl).set_tables({1, 2}, {30, 40}, {5, 6});
  EXPECT_EQ(dynamic_cast<mdb::xsf_h<sf_t>&>(*copy->impl->xsf().impl).f1(), (std::vector<double>{30, 40}));
}

TEST_F(ElementInfo, RecordRoundTripSharesFactorsWithinTheArchive) {
  auto const h = element("Hydrogen", "H", 1);
  sf_t const b = neutron_constant({-3.739, 0});
  h.impl->add_isotope(1, 1.00783f, b);
  h.impl->add_isotope(0, 1.008f, b); // one implementation under two keys
  h.impl->add_ion(0, cromer_mann({0.49, 0.32, 0.14, 0.04, 0.001, 10.5, 26.1, 3.14, 57.8}));
  auto const back = load_handle_from<mdb::element_info_t>(handle_bytes(h));
  EXPECT_EQ(back.impl->name(), "Hydrogen");
  EXPECT_EQ(back.impl->mass(1), 1.00783f);
  EXPECT_EQ(back.impl->mass(0), 1.008f);
  EXPECT_FALSE(back.impl->xsf().impl);
  // Comparing pointers shows that one factor was restored and put under both keys; two equal
  // copies would pass a comparison of values but fail here.
  EXPECT_EQ(back.impl->nsf(0).impl, back.impl->nsf(1).impl);
  EXPECT_EQ(back.impl->nsf(1)(1.0), std::complex<double>(-3.739, 0));
  // The tolerance of 0.0 asks for exact equality: the coefficients must survive the archive bit
  // for bit.
  EXPECT_NEAR(back.impl->xsfq(0)(0.0), h.impl->xsfq(0)(0.0), 0.0);
}

TEST_F(ElementInfo, ALoadedRecordWithDuplicateKeysKeepsTheFirst) {
  // Element record written by hand: two masses and two isotopes under key 0.
  bytes b;
  b.u32(0).u32(0x80000001u).str("element_info_handler").u32(0);
  b.str("Oxygen").str("O").i32(8);
  // Loading is more lenient than add_isotope, which throws on a repeated isotope factor: here the
  // later entry is dropped, so 15.999 wins over 99.0, and below 5.803 wins over 1.0.
  b.u64(2).i32(0).f32(15.999f).i32(0).f32(99.0f);
  b.u32(0).u32(0); // xsf: sf_t's class version, null pointer
  b.u64(0);        // no ions
  b.u64(2);
  b.i32(0).u32(0x80000002u).str("nsf_const_handler").u32(0).f64(5.803).f64(0);
  b.i32(0).u32(0x80000003u).str("nsf_const_handler").f64(1.0).f64(0); // version already known
  // load_handle_from throws if bytes are left over, so the duplicates must be read in full even
  // though their values are discarded.
  auto const o = load_handle_from<mdb::element_info_t>(b.text);
  EXPECT_EQ(o.impl->mass(0), 15.999f);
  EXPECT_EQ(o.impl->nsf(0)(1.0), std::complex<double>(5.803, 0));
  EXPECT_EQ(o.impl->Z(), 8);
}

TEST_F(ElementInfo, ForgedCountsFailFast) {
  bytes b;
  b.u32(0).u32(0x80000001u).str("element_info_handler").u32(0);
  // The record ends right after a count of 2^62 masses. Loading has to fail with the archive's own
  // exception, not with one from trying to allocate that many entries. The cast comes before the
  // shift because 1 << 62 would overflow an int.
  b.str("X").str("X").i32(1).u64(std::uint64_t(1) << 62);
  EXPECT_THROW(load_handle_from<mdb::element_info_t>(b.text), cereal::Exception);
}

} // namespace
