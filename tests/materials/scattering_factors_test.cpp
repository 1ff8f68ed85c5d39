// Table interpolation, the scattering-factor and form-factor classes, their
// records and their handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "materials/material_fixtures.hpp"
#include "scattering/materials/interpolation.hpp"

namespace {

using namespace material_fixtures;
using V = std::vector<double>;

// Follows a scattering factor from the table lookup up to its stored record. The interpolation
// functions are tested alone first; the table classes then turn a wavelength into an energy,
// interpolate there and answer f1 - i f2, beside a constant neutron length and the Cromer-Mann
// form factor. The later tests cover clones, byte layouts and the tables that must be refused
// alike when made, set or loaded. Only the tests of this fixture need the material classes
// registered, which happens once before the first of them.
class ScatteringFactors : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_material_classes(); }
};

// Abscissae shared by the interpolation tests. Queries at 15000 fall halfway on a linear axis but
// not on a logarithmic one.
V const xs{10000, 20000};

TEST(Interpolation, InsideTheTableAndAtItsEnds) {
  EXPECT_DOUBLE_EQ(kestro::interpolate(15000.0, xs, V{5, 7}, true), 6.0);
  // On log-log axes the values 1 and 4 over a doubled x follow a square law, so 1.5 times the
  // first x gives 1.5^2 = 2.25, where a linear reading would give 2.5.
  EXPECT_NEAR(kestro::log_interpolate(15000.0, xs, V{1, 4}, true), 2.25, 1e-12);
  EXPECT_EQ(kestro::interpolate(10000.0, xs, V{5, 7}, true), 5.0);
  EXPECT_EQ(kestro::log_interpolate(10000.0, xs, V{1, 4}, true), 1.0);
  // The lower end has to come back exactly, while the upper end is allowed the rounding of the
  // interpolation.
  EXPECT_NEAR(kestro::interpolate(20000.0, xs, V{5, 7}, true), 7.0, 1e-12);
  EXPECT_NEAR(kestro::log_interpolate(20000.0, xs, V{1, 4}, true), 4.0, 1e-12);
  // A one-point table answers its point exactly.
  EXPECT_EQ(kestro::interpolate(3.0, V{3}, V{9}, true), 9.0);
  EXPECT_EQ(kestro::log_interpolate(3.0, V{3}, V{9}, true), 9.0);
}

TEST(Interpolation, OutsideTheTableRaisesOrClamps) {
  struct row {
    double x;
    bool log;
    char const* text;
  };
  // The whole message is compared, down to the six decimals and the spacing, and the linear and
  // logarithmic functions must word it alike.
  for (row const& r : {row{30000, false, "interpolation error: x value (30000.000000) is too large, xmax=20000.000000"},
                       row{30000, true, "interpolation error: x value (30000.000000) is too large, xmax=20000.000000"},
                       row{5000, false, "interpolation error: x value (5000.000000)is too small, xmin=10000.000000"},
                       row{5000, true, "interpolation error: x value (5000.000000)is too small, xmin=10000.000000"}}) {
    std::string const got = error_of([&] {
      r.log ? kestro::log_interpolate(r.x, xs, V{1, 4}, true) : kestro::interpolate(r.x, xs, V{1, 4}, true);
    });
    EXPECT_EQ(got, r.text) << r.x << (r.log ? " log" : " linear");
  }
  // Without raise: the end values as stored, never through logarithms.
  EXPECT_EQ(kestro::interpolate(5000.0, xs, V{5, 7}, false), 5.0);
  EXPECT_EQ(kestro::interpolate(30000.0, xs, V{5, 7}, false), 7.0);
  EXPECT_EQ(kestro::log_interpolate(5000.0, xs, V{1, 4}, false), 1.0);
  EXPECT_EQ(kestro::log_interpolate(30000.0, xs, V{1, 4}, false), 4.0);
  // A one-point table has both ends at the same x, so anything but that x is outside it.
  EXPECT_EQ(error_of([] { kestro::interpolate(2.0, V{3}, V{9}, true); }),
            "interpolation error: x value (2.000000)is too small, xmin=3.000000");
}

TEST(Interpolation, UnreadableTablesAreRefusedWithEitherRaise) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    char const* name;
    double x;
    V xs, ys;
    char const* text;
  };
  for (row const& r : {row{"empty", 1.0, {}, {}, "interpolation error: the abscissa table is empty"},
                       row{"short values", 15000.0, xs, V{5},
                           "interpolation error: the value table has 1 entries for 2 abscissae"},
                       row{"NaN", nan, xs, V{5, 7}, "interpolation error: x value is NaN"}}) {
    // Clamping with raise off is meant for an x beyond a usable table. An empty table has no end
    // value to return, and NaN compares false with both ends, so a range check alone would let it
    // through.
    for (bool raise : {true, false}) {
      EXPECT_EQ(error_of([&] { kestro::interpolate(r.x, r.xs, r.ys, raise); }), r.text) << r.name;
      EXPECT_EQ(error_of([&] { kestro::log_interpolate(r.x, r.xs, r.ys, raise); }), r.text) << r.name;
    }
  }
}

TEST(Interpolation, TheSearchFindsWhatLowerBoundFinds) {
  // The fixed seed gives the same tables on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Sizes run from 1 to 40 while only 20 different values exist, so a table of more than 20
    // entries must hold duplicates.
    std::size_t const n = 1 + random() % 40;
    V table(n);
    for (double& x : table) x = double(random() % 20); // duplicates included
    std::sort(table.begin(), table.end());
    // Half steps from -1 to 21 land on entries, between them, below all and above all. For a table
    // {3, 3, 7}, x = 3 must give 0 (the first of the equals), 3.5 gives 2 and 8 gives 3, one past
    // the end.
    for (double x = -1.0; x <= 21.0; x += 0.5) {
      auto const expected = static_cast<std::size_t>(std::lower_bound(table.begin(), table.end(), x) - table.begin());
      ASSERT_EQ(kestro::interpolation_detail::first_not_below(x, table), expected) << "n " << n << " x " << x;
    }
  }
}

TEST_F(ScatteringFactors, TablesAnswerF1MinusIF2AtTheirEnergies) {
  // wl2en of the X-ray table: 12398.418743309972 eV at 1 angstrom.
  double const hc = 1.2398418743309972e-6 * 1e10;
  // At 15000 eV f1 is read linearly as 6 and f2 on log-log axes as 2.25; the imaginary part
  // carries f2 with its sign turned.
  sf_t const f = xray_table({10000, 20000}, {5, 7}, {1, 4});
  std::complex<double> const mid = f(hc / 15000.0);
  EXPECT_NEAR(mid.real(), 6.0, 1e-9);
  EXPECT_NEAR(mid.imag(), -2.25, 1e-9);
  std::complex<double> const low = f(hc / 10000.0);
  EXPECT_NEAR(low.real(), 5.0, 1e-9);
  EXPECT_NEAR(low.imag(), -1.0, 1e-9);
  EXPECT_EQ(dynamic_cast<mdb::xsf_h<sf_t>&>(*f.impl).wl2en(1.0), 12398.418743309972);
  // The factor raises outside its table instead of clamping, so an energy of 30000 eV is an error
  // and not the value at 20000 eV.
  EXPECT_NE(error_of([&] { f(hc / 30000.0); }).find(") is too large, xmax=20000.000000"), std::string::npos);
  // A zero wavelength is an infinite energy: too large.
  EXPECT_NE(error_of([&] { f(0.0); }).find("is too large"), std::string::npos);

  // The neutron table has its own conversion: 1 angstrom becomes about 0.0818, which lies between
  // the energies 0.01 and 1. Both f1 entries are 2, so the real part is 2 wherever the interval is
  // read.
  sf_t const n(std::unique_ptr<mdb::abc_sf_i>(new mdb::nsf_h<sf_t>(V{0.01, 1.0}, V{2, 2}, V{1, 1})));
  EXPECT_EQ(dynamic_cast<mdb::nsf_h<sf_t>&>(*n.impl).wl2en(1.0), 0.08180420235572412);
  EXPECT_NEAR(n(1.0).real(), 2.0, 1e-12);
  EXPECT_NE(error_of([&] { n(0.0); }).find("is too large"), std::string::npos);

  // The constant length ignores the wavelength and returns its imaginary part with the sign it was
  // given, unlike the tables.
  EXPECT_EQ(neutron_constant({5.8, -0.1})(123.0), std::complex<double>(5.8, -0.1));
}

TEST_F(ScatteringFactors, CromerMann) {
  // The coefficients come as all the a, then c, then all the b. In {2, 1, 3} a = 2, c = 1 and b =
  // 3, so at q = 0 the exponential is 1 and the sum is 2 + 1 = 3.
  EXPECT_EQ(cromer_mann({2, 1, 3})(0.0), 3.0);
  EXPECT_EQ(cromer_mann({1, 2})(0.0), 1.0); // even count: the last value is unused
  EXPECT_EQ(cromer_mann({1, 2})(7.0), 1.0);
  // A single value is the constant c with no exponential terms, and an empty list sums to zero
  // instead of failing.
  EXPECT_EQ(cromer_mann({4})(2.0), 4.0);
  EXPECT_EQ(cromer_mann({})(2.0), 0.0);
  // s = q^2 / (16 pi^2): at q = 4 pi, s = 1, so 2 exp(-3) + 1.
  double const q = 4.0 * M_PI;
  EXPECT_NEAR(cromer_mann({2, 1, 3})(q), 2.0 * std::exp(-3.0) + 1.0, 1e-14);
  // Two terms: a1 exp(-b1 s) + a2 exp(-b2 s) + c at q = 2 pi (s = 0.25).
  EXPECT_NEAR(cromer_mann({1, 2, 0.5, 4, 8})(2.0 * M_PI), std::exp(-1.0) + 2.0 * std::exp(-2.0) + 0.5, 1e-14);
}

TEST_F(ScatteringFactors, EmptyHandlesAreUnknownAndCloneEmpty) {
  EXPECT_EQ(error_of([] { sf_t()(1.0); }), "scattering factor is unknown");
  EXPECT_EQ(error_of([] { sfq_t()(1.0); }), "scattering factor is unknown");
  // Cloning an empty handle must still return a handle, one that holds no implementation; only
  // calling it is an error.
  std::unique_ptr<sf_t> const a(sf_t().clone());
  std::unique_ptr<sfq_t> const b(sfq_t().clone());
  EXPECT_FALSE(a->impl);
  EXPECT_FALSE(b->impl);
}

TEST_F(ScatteringFactors, ACloneIsIndependentOfItsSource) {
  sf_t const f = xray_table({1, 2}, {3, 4}, {5, 6});
  std::unique_ptr<sf_t> const copy(f.clone());
  EXPECT_NE(copy->impl, f.impl);
  // The cast to a reference throws if the handle holds another class, so it checks the type as
  // well.
  auto& source = dynamic_cast<mdb::xsf_h<sf_t>&>(*f.impl);
  bytes fields;
  fields.f64s({7, 8}).f64s({9, 10}).f64s({11, 12});
  kestro::core::serialization::binary_input_archive ar(fields.text.data(), fields.text.size());
  // Loading straight into the handler replaces its tables in place, which would show in the copy
  // if the two shared them. The stream holds the three tables alone; the version is passed as an
  // argument.
  source.load(ar, 0);
  EXPECT_EQ(source.energies(), (V{7, 8}));
  EXPECT_EQ(dynamic_cast<mdb::xsf_h<sf_t>&>(*copy->impl).energies(), (V{1, 2}));
  std::unique_ptr<sfq_t> const cm(cromer_mann({2, 1, 3}).clone());
  EXPECT_EQ((*cm)(0.0), 3.0);
}

TEST_F(ScatteringFactors, RecordsRoundTripEveryClass) {
  sf_t const x = xray_table({1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  // Each table has different numbers, so a loader that mixed up energies, f1 and f2 would be
  // noticed.
  sf_t const n(std::unique_ptr<mdb::abc_sf_i>(new mdb::nsf_h<sf_t>(V{0.5}, V{1.5}, V{2.5})));
  auto const x2 = load_handle_from<sf_t>(handle_bytes(x));
  // A record restored as the wrong class would throw at this cast, so the test covers the
  // registered name as well as the fields.
  auto& xt = dynamic_cast<mdb::xsf_h<sf_t>&>(*x2.impl);
  EXPECT_EQ(xt.energies(), (V{1, 2, 3}));
  EXPECT_EQ(xt.f1(), (V{4, 5, 6}));
  EXPECT_EQ(xt.f2(), (V{7, 8, 9}));
  auto const n2 = load_handle_from<sf_t>(handle_bytes(n));
  EXPECT_EQ(dynamic_cast<mdb::nsf_h<sf_t>&>(*n2.impl).f2(), (V{2.5}));
  auto const c2 = load_handle_from<sf_t>(handle_bytes(neutron_constant({5.8, -0.1})));
  EXPECT_EQ(dynamic_cast<mdb::nsf_const_h<sf_t>&>(*c2.impl).scattering_length, std::complex<double>(5.8, -0.1));
  auto const q2 = load_handle_from<sfq_t>(handle_bytes(cromer_mann({2, 1, 3})));
  EXPECT_EQ(dynamic_cast<mdb::cromermann_h<sfq_t>&>(*q2.impl).coefficients, (V{2, 1, 3}));
}

/// Header of a first handle record: sf_t's class version, the pointer id with
/// bit 31, the registered name and the class's version.
bytes first_record_header(std::string const& name) {
  // This fits only the first handle in an archive: a further new implementation gets a higher id,
  // and versions already written are not repeated.
  bytes b;
  b.u32(0).u32(0x80000001u).str(name).u32(0);
  return b;
}

TEST_F(ScatteringFactors, TablesOutsideTheDataModelAreRefusedWhenSetOrLoaded) {
  // Energies and f2 are read on logarithmic axes and energies by a binary
  // search: each of these tables would answer NaN or a value from the wrong
  // interval, so it is refused before it is kept.
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity is greater than zero and NaN fails every ordering test, so finiteness needs a check
  // of its own beside sign and order.
  double const inf = std::numeric_limits<double>::infinity();
  struct row {
    char const* name;
    V energies, f1, f2;
    char const* text;
  };
  // The expected text names the first bad index: with f2 zero at both ends it is f2[0]. For
  // energies out of order the message gives the later entry and the one before it.
  row const rows[] = {
      {"f2 = 0 at the end", {10, 20, 30}, {1, 2, 3}, {0.5, 0.25, 0},
       "scattering factor table: f2[2] = 0 is not greater than zero"},
      {"f2 = 0 at both ends", {10, 20, 30}, {1, 2, 3}, {0, 0.25, 0},
       "scattering factor table: f2[0] = 0 is not greater than zero"},
      {"negative f2", {10, 20, 30}, {1, 2, 3}, {0.5, -0.25, 0.125},
       "scattering factor table: f2[1] = -0.25 is not greater than zero"},
      {"infinite f2", {10, 20, 30}, {1, 2, 3}, {inf, 0.25, 0.125},
       "scattering factor table: f2[0] = inf is not a finite number"},
      {"energy 0", {0, 20, 30}, {1, 2, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: energies[0] = 0 is not greater than zero"},
      {"negative energy", {-10, 20, 30}, {1, 2, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: energies[0] = -10 is not greater than zero"},
      {"NaN energy", {10, nan, 30}, {1, 2, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: energies[1] = nan is not a finite number"},
      {"infinite energy", {10, 20, inf}, {1, 2, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: energies[2] = inf is not a finite number"},
      {"swapped pair", {10, 30, 20}, {1, 2, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: energies[2] = 20 is below energies[1] = 30"},
      {"NaN f1", {10, 20, 30}, {1, nan, 3}, {0.5, 0.25, 0.125},
       "scattering factor table: f1[1] = nan is not a finite number"},
      {"infinite f1", {10, 20, 30}, {1, 2, -inf}, {0.5, 0.25, 0.125},
       "scattering factor table: f1[2] = -inf is not a finite number"},
  };
  // Each bad table is tried four ways: loaded as a new handle, loaded into an existing table, set,
  // and passed to the constructor helper. All must give the same text.
  for (row const& r : rows) {
    // Loaded: the record fails, and a handler loaded into keeps its tables.
    bytes record = first_record_header("xsf_handler");
    record.f64s(r.energies).f64s(r.f1).f64s(r.f2);
    EXPECT_EQ(error_of([&] { load_handle_from<sf_t>(record.text); }), r.text) << r.name << " (loaded)";
    sf_t const kept = xray_table({1, 2}, {3, 4}, {5, 6});
    auto& table = dynamic_cast<mdb::xsf_h<sf_t>&>(*kept.impl);
    // The header is cut off because `load` on the handler itself starts at the first table's
    // count.
    std::string const fields = record.text.substr(first_record_header("xsf_handler").text.size());
    kestro::core::serialization::binary_input_archive ar(fields.data(), fields.size());
    EXPECT_EQ(error_of([&] { table.load(ar, 0); }), r.text) << r.name << " (loaded into)";
    // Set: the same refusal, the tables as they were.
    EXPECT_EQ(error_of([&] { table.set_tables(r.energies, r.f1, r.f2); }), r.text) << r.name << " (set)";
    // Checked after both failed attempts, so new tables must be validated before any of the old
    // ones is replaced.
    EXPECT_EQ(table.energies(), (V{1, 2})) << r.name;
    EXPECT_EQ(table.f1(), (V{3, 4})) << r.name;
    EXPECT_EQ(table.f2(), (V{5, 6})) << r.name;
    // The wavelength in angstrom of 1.5 eV, midway in the kept table, so that the answer draws on
    // both of its entries.
    double const at_1_5_eV = 12398.418743309972 / 1.5;
    std::complex<double> value;
    EXPECT_EQ(error_of([&] { value = kept(at_1_5_eV); }), "") << r.name;
    // Exact equality with a freshly made table shows that the refusals left nothing behind that
    // alters the result.
    EXPECT_EQ(value, xray_table({1, 2}, {3, 4}, {5, 6})(at_1_5_eV)) << r.name;
    EXPECT_EQ(error_of([&] { xray_table(r.energies, r.f1, r.f2); }), r.text) << r.name << " (made)";
  }
  // Tables of different lengths are refused when set too: they could not be
  // loaded back.
  EXPECT_EQ(error_of([] { xray_table({1, 2}, {3}, {5, 6}); }),
            "scattering factor table of 2 energies has 1 f1 and 2 f2 values");

  // An absorption edge lists its energy twice, below and above the jump: such
  // a table is kept, loads back and reads finite values on both sides.
  V const energies{100, 200, 200, 400};
  // At 200 eV f1 jumps from 2 to 5 and f2 from 0.25 to 2; equal neighbouring energies are
  // therefore allowed, and only a falling one is refused.
  V const f1{1, 2, 5, 6};
  V const f2{0.5, 0.25, 2, 1};
  sf_t const f = xray_table(energies, f1, f2);
  auto const back = load_handle_from<sf_t>(handle_bytes(f));
  auto const& table = dynamic_cast<mdb::xsf_h<sf_t>&>(*back.impl);
  EXPECT_EQ(table.energies(), energies);
  EXPECT_EQ(table.f2(), f2);
  double const hc = 1.2398418743309972e-6 * 1e10;
  // 200 is the delicate point: its two entries span no width, so interpolating between them would
  // divide by zero and give a value that is not finite.
  for (double energy : {100.0, 150.0, 200.0, 300.0, 400.0}) {
    std::complex<double> const v = back(hc / energy);
    EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag())) << energy << ": " << v;
  }
  // Halfway between 200 and 400 eV the pair 5 and 6 gives 5.5; starting from the entry below the
  // edge would give 4.
  EXPECT_NEAR(back(hc / 300.0).real(), 5.5, 1e-9); // above the edge: the upper pair
}

TEST_F(ScatteringFactors, GoldenBytesOfAThreePointTableAndASharedFactor) {
  sf_t const x = xray_table({10, 20, 30}, {1, 2, 3}, {0.5, 0.25, 0.125});
  bytes expected = first_record_header("xsf_handler");
  std::size_t const header = expected.text.size();
  expected.f64s({10, 20, 30}).f64s({1, 2, 3}).f64s({0.5, 0.25, 0.125});
  std::string const got = handle_bytes(x);
  EXPECT_EQ(got, expected.text);
  // Three tables, each an 8-byte count and three 8-byte doubles: 96 bytes after the header.
  EXPECT_EQ(got.size() - header, 3u * (8 + 24));

  // The same implementation twice: the second handle is its pointer id alone
  // (sf_t's class version is not repeated).
  sf_t const shared = x;
  std::string const two = archive_bytes([&](cereal::BinaryOutputArchive& ar) {
    kestro::core::serialization::save_handle(ar, x);
    kestro::core::serialization::save_handle(ar, shared);
  });
  bytes tail;
  // Without bit 31 the id refers back to an implementation already in the archive, so no name or
  // fields follow.
  tail.u32(1);
  EXPECT_EQ(two, got + tail.text);

  // Both handles must be read through the same archive, since id 1 in the second record means
  // something only to the archive that loaded the first.
  kestro::core::serialization::binary_input_archive ar(two.data(), two.size());
  sf_t a, b;
  kestro::core::serialization::load_handle(ar, a);
  kestro::core::serialization::load_handle(ar, b);
  // Sharing survives the round trip: the two handles point to one implementation, not to equal
  // copies.
  EXPECT_EQ(a.impl, b.impl);
  EXPECT_EQ(ar.bytes_left(), 0u);

  bytes constant = first_record_header("nsf_const_handler");
  // The complex length is stored as two doubles, the real part first.
  constant.f64(5.8).f64(-0.1);
  EXPECT_EQ(handle_bytes(neutron_constant({5.8, -0.1})), constant.text);
}

TEST_F(ScatteringFactors, CorruptRecordsFailWithoutAbsurdAllocation) {
  // A count of 2^60 energies in a short record.
  bytes forged = first_record_header("xsf_handler");
  // Nothing follows the count, and 2^60 doubles would take 2^63 bytes; the load must fail with
  // cereal's exception, not with one from the allocation.
  forged.u64(std::uint64_t(1) << 60);
  EXPECT_THROW(load_handle_from<sf_t>(forged.text), cereal::Exception);
  // Tables of different lengths are refused at load.
  bytes mismatched = first_record_header("xsf_handler");
  // Each table carries its own count, so this record can be read to its end and only the
  // comparison of the lengths refuses it.
  mismatched.f64s({1, 2}).f64s({1}).f64s({1, 2});
  EXPECT_NE(error_of([&] { load_handle_from<sf_t>(mismatched.text); }).find("2 energies has 1 f1 and 2 f2"),
            std::string::npos);
  // Every truncation of a good record fails.
  std::string const good = handle_bytes(cromer_mann({2, 1, 3}));
  // The cuts run from an empty record to one byte short, through the header, the counts and the
  // values; the full length is left out because it loads.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_ANY_THROW(load_handle_from<sfq_t>(good.substr(0, n))) << n;
}

} // namespace
