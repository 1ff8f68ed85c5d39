// Material records and element entries: checks, types, copies, records.
#include <gtest/gtest.h>

#include "materials/material_fixtures.hpp"

namespace {

using namespace material_fixtures;

// Exercises element entries and the crystal and amorphous records built from them: what the entry
// constructor refuses, what a clone shares, and the exact bytes a record handle writes and reads.
// The expected bytes are put together by hand with `bytes` and `entry_bytes`, so a change of field
// order, width or version shows up as a mismatch. The material classes are registered once before
// the first test, because the handles write and find their class by its registered name.
class Records : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_material_classes(); }
};

// An entry with two faults reports the repeats first: repeats 0 with occupation -1 gives the
// repeats message. Occupation must lie above 0 and at most 1, so 0 fails and exactly 1 passes.
TEST_F(Records, EntryChecksInOrder) {
  EXPECT_EQ(error_of([] { mdb::element_t("H", 0, 0, 1.0f, 0); }), "number of repeats of the element == 0");
  EXPECT_EQ(error_of([] { mdb::element_t("H", 0, 0, -1.0f, 0); }), "number of repeats of the element == 0");
  EXPECT_EQ(error_of([] { mdb::element_t("H", 0, 0, 0.0f, 1); }), "occupation of the element <= 0");
  EXPECT_EQ(error_of([] { mdb::element_t("H", 0, 0, 1.5f, 1); }), "occupation of the element > 1");
  EXPECT_EQ(error_of([] { mdb::element_t("H", 0, 0, 1.0f, 1); }), "");
}

TEST_F(Records, TypesUnitCellsAndCopies) {
  mdb::unitcell_record_t const cell{{5.43, 5.43, 5.43, 90, 90, 90}};
  auto const si = crystal("Si", 2.33, {mdb::element_t("Si", 0, 0, 1.0f, 8)}, cell);
  auto const water = amorphous("H2O", 1.0, {mdb::element_t("H", 0, 0, 1.0f, 2), mdb::element_t("O", 0, 0, 1.0f, 1)});
  EXPECT_EQ(si.impl->type(), 1);
  EXPECT_EQ(si.impl->unitcell(), cell);
  EXPECT_EQ(water.impl->type(), 0);
  EXPECT_EQ(water.impl->unitcell(), mdb::unitcell_record_t{});
  // `auto` makes this a vector of its own, so renaming its first entry and dropping its last must
  // leave the record with two entries that begin with H.
  auto list = water.impl->elements();
  list[0].symbol = "D";
  list.pop_back();
  EXPECT_EQ(water.impl->elements().size(), 2u);
  EXPECT_EQ(water.impl->elements()[0].symbol, "H");
  std::unique_ptr<record_t> const copy(si.clone());
  EXPECT_NE(copy->impl, si.impl);
  EXPECT_EQ(copy->impl->unitcell(), cell);
  EXPECT_EQ(copy->impl->material_name(), "Si");
  EXPECT_EQ(copy->impl->type(), 1);
}

/// One element entry as the file holds it (repeats before occupation).
void entry_bytes(bytes& b, bool first, mdb::element_t const& e) {
  // The version belongs to the type and goes ahead of its first entry in an archive; later entries
  // start straight at the symbol.
  if (first) b.u32(0);
  b.str(e.symbol).i32(e.charge).i32(e.isotope);
  // Each list has a 64-bit count before its floats, so an empty one still takes eight zero bytes.
  for (auto const* v : {&e.values_a, &e.values_b, &e.values_c}) {
    b.u64(v->size());
    for (float x : *v) b.f32(x);
  }
  b.i32(e.repeats).f32(e.occupation);
}

TEST_F(Records, CrystalRoundTripAndByteOrder) {
  mdb::element_t fe("Fe", 3, 56, 0.5f, 2);
  fe.values_a = {1.5f};
  // The lists get lengths 1, 0 and 2, so lists written in another order would change the bytes.
  fe.values_c = {2.5f, 3.5f};
  mdb::element_t const o("O", -2, 0, 1.0f, 3);
  mdb::unitcell_record_t const cell{{5.0, 5.1, 13.7, 90.0, 91.0, 120.0}};
  auto const hematite = crystal("Fe2O3", 5.26, {fe, o}, cell);

  bytes expected;
  expected.u32(0).u32(0x80000001u).str("crystal_record_handler").u32(0);
  expected.u32(0); // abc_record_h's version
  expected.str("Fe2O3").f64(5.26).u64(2);
  entry_bytes(expected, true, fe);
  entry_bytes(expected, false, o);
  expected.u32(0); // unitcell_record_t's version
  for (double v : cell.values) expected.f64(v);
  std::string const got = handle_bytes(hematite);
  EXPECT_EQ(got, expected.text);

  auto const back = load_handle_from<record_t>(got);
  EXPECT_EQ(back.impl->type(), 1);
  EXPECT_EQ(back.impl->unitcell(), cell);
  EXPECT_EQ(back.impl->elements(), hematite.impl->elements());
  EXPECT_EQ(back.impl->density(), 5.26);
}

TEST_F(Records, ClassVersionsAreWrittenOncePerArchive) {
  auto const a = amorphous("air", 0.0012, {mdb::element_t("N", 0, 0, 1.0f, 2)});
  auto const c1 = crystal("c1", 1.0, {}, {});
  auto const c2 = crystal("c2", 2.0, {}, {});
  std::string const got = archive_bytes([&](cereal::BinaryOutputArchive& ar) {
    // All three records go through one archive, since pointer ids and the versions already written
    // are tracked per archive.
    for (record_t const* r : {&a, &c1, &c2}) kestro::core::serialization::save_handle(ar, *r);
  });
  bytes expected;
  expected.u32(0).u32(0x80000001u).str("amorphous_record_handler").u32(0);
  expected.str("air").f64(0.0012).u64(1);
  entry_bytes(expected, true, mdb::element_t("N", 0, 0, 1.0f, 2));
  expected.u32(0x80000002u).str("crystal_record_handler").u32(0);
  expected.u32(0).str("c1").f64(1.0).u64(0).u32(0);
  for (int i = 0; i < 6; ++i) expected.f64(0);
  // The id goes up to 3 and the name is repeated, but the handler, base and unit cell versions
  // that c1 wrote are left out.
  expected.u32(0x80000003u).str("crystal_record_handler"); // class version known
  expected.str("c2").f64(2.0).u64(0);
  for (int i = 0; i < 6; ++i) expected.f64(0);
  EXPECT_EQ(got, expected.text);

  kestro::core::serialization::binary_input_archive ar(got.data(), got.size());
  record_t r[3];
  for (auto& h : r) kestro::core::serialization::load_handle(ar, h);
  EXPECT_EQ(ar.bytes_left(), 0u);
  EXPECT_EQ(r[2].impl->material_name(), "c2");
  EXPECT_EQ(r[0].impl->elements()[0].repeats, 2);
}

TEST_F(Records, LoadedValuesAreNotCheckedButCountsAre) {
  // A record with repeats 0 and a negative density loads as it stands.
  bytes b;
  b.u32(0).u32(0x80000001u).str("amorphous_record_handler").u32(0);
  b.str("").f64(-1.0).u64(1);
  // Occupation 7 is also a value that the constructor of `element_t` refuses.
  b.u32(0).str("H").i32(0).i32(0).u64(0).u64(0).u64(0).i32(0).f32(7.0f);
  auto const r = load_handle_from<record_t>(b.text);
  EXPECT_EQ(r.impl->elements()[0].repeats, 0);
  EXPECT_EQ(r.impl->density(), -1.0);
  bytes forged;
  forged.u32(0).u32(0x80000001u).str("amorphous_record_handler").u32(0);
  // The record ends after a count of 2^59 entries; the load has to end in cereal's own exception,
  // as a failed allocation would not match.
  forged.str("x").f64(1.0).u64(std::uint64_t(1) << 59);
  EXPECT_THROW(load_handle_from<record_t>(forged.text), cereal::Exception);
}

} // namespace
