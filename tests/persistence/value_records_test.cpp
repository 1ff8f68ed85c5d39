// Array, variable and session value-map records.
#include <gtest/gtest.h>

#include <complex>
#include <limits>

#include "core/entities/setting.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/serialization/value_records.hpp"
#include "persistence/record_fixtures.hpp"

namespace {

using namespace record_fixtures;
namespace ser = kestro::core::serialization;
using kestro::core::array_t;
using kestro::core::variable_t;
using cplx = std::complex<double>;

// The values fill the storage in the order given; rows times cols must equal their number, since
// reshape changes only the shape.
template <class T>
array_t<T> make_array(std::initializer_list<T> values, std::uint64_t rows, std::uint64_t cols) {
  array_t<T> a(values.size());
  std::copy(values.begin(), values.end(), a.storage.get());
  a.reshape(rows, cols);
  return a;
}

// Flattens the array in storage order and ignores its shape, which the tests compare separately
// through rows and cols.
template <class T>
std::vector<T> elements(array_t<T> const& a) {
  return std::vector<T>(a.storage.get(), a.storage.get() + a.size);
}

// Several records may be read in one call. The check for leftover bytes catches a loader that
// stops early even when its values look right.
template <class Read>
void read_all(std::string const& bytes, Read&& read) {
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  read(ar);
  EXPECT_EQ(ar.bytes_left(), 0u);
}

TEST(ArrayRecords, LayoutAndRoundTripOfTheThreeElementTypes) {
  auto const d = make_array<double>({1, 2, 3, 4, 5, 6}, 2, 3);
  auto const m = make_array<bool>({true, false, true}, 3, 1);
  auto const c = make_array<cplx>({{1, -1}}, 1, 1);
  array_t<double> const empty;
  std::string const bytes = saved([&](auto& ar) {
    ser::save_array(ar, d);
    ser::save_array(ar, m);
    ser::save_array(ar, c);
    ser::save_array(ar, empty);
  });
  // An array record is the class version, the size, the rows, the columns and then the elements,
  // here 6, 2 and 3 followed by six doubles.
  std::string expected_d = u32(0) + u64(6) + u64(2) + u64(3);
  for (double v : {1, 2, 3, 4, 5, 6}) expected_d += f64(v);
  // A bool takes one byte and a complex number two doubles, real part first. Each element type is
  // a class of its own and so writes its own version.
  std::string const expected = expected_d + u32(0) + u64(3) + u64(3) + u64(1) + byte(1) + byte(0) + byte(1) +
                               u32(0) + u64(1) + u64(1) + u64(1) + f64(1) + f64(-1) + //
                               u64(0) + u64(1) + u64(0); // no second version of array_t<double>
  EXPECT_EQ(bytes, expected);

  // The array e2 starts with four elements, so loading the empty record has to shrink it.
  array_t<double> d2, e2(4);
  array_t<bool> m2;
  array_t<cplx> c2;
  read_all(bytes, [&](auto& ar) {
    ser::load_array(ar, d2);
    ser::load_array(ar, m2);
    ser::load_array(ar, c2);
    ser::load_array(ar, e2);
  });
  EXPECT_EQ(elements(d2), elements(d));
  EXPECT_EQ(d2.rows, 2u);
  EXPECT_EQ(d2.cols, 3u);
  EXPECT_EQ(elements(m2), elements(m));
  EXPECT_EQ(m2.rows, 3u);
  EXPECT_EQ(elements(c2), elements(c));
  EXPECT_EQ(e2.size, 0u);
  EXPECT_EQ(e2.rows, 1u);
  EXPECT_EQ(e2.cols, 0u);
}

// A bool may hold only 0 or 1 in memory, so the loader has to convert each byte; copying 2 or 0xff
// straight in would give an invalid object.
TEST(ArrayRecords, BoolBytesMapNonZeroToTrue) {
  std::string const bytes = u32(0) + u64(3) + u64(1) + u64(3) + byte(0) + byte(2) + byte(0xff);
  array_t<bool> m;
  read_all(bytes, [&](auto& ar) { ser::load_array(ar, m); });
  EXPECT_EQ(elements(m), (std::vector<bool>{false, true, true}));
}

TEST(ArrayRecords, ForgedShapesAndSizesAreRefusedAndLeaveTheArray) {
  auto const huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    char const* name;
    std::string bytes;
  };
  // The counts stand in the order size, rows, columns. In the wrapping case 2^32 times 2^32 is
  // 2^64, which becomes 0 in 64 bits and so equals the size. A size of 2^27 doubles is 2^30 bytes.
  // The last case claims 9 rows with just 8 bytes after it, one too few.
  Case const cases[] = {
      {"rows * cols above size", u32(0) + u64(2) + u64(2) + u64(2) + f64(1) + f64(2)},
      {"rows * cols below size", u32(0) + u64(2) + u64(1) + u64(1) + f64(1) + f64(2)},
      {"rows * cols wraps to size", u32(0) + u64(0) + u64(1ull << 32) + u64(1ull << 32)},
      {"size of 1 GiB in a short record", u32(0) + u64(1ull << 27) + u64(1) + u64(1ull << 27) + f64(1)},
      {"largest size", u32(0) + u64(huge) + u64(1) + u64(huge)},
      {"elements cut short", u32(0) + u64(2) + u64(1) + u64(2) + f64(1) + "\x01\x02"},
      {"counts cut short", u32(0) + u64(2) + u64(1)},
      {"empty with 2^26 rows", u32(0) + u64(0) + u64(1ull << 26) + u64(0) + std::string(100, '\0')},
      {"empty with 2^63 rows", u32(0) + u64(0) + u64(1ull << 63) + u64(0)},
      {"empty with more rows than bytes after it", u32(0) + u64(0) + u64(9) + u64(0) + std::string(8, '\0')},
  };
  for (auto const& c : cases) {
    auto target = make_array<double>({7, 8}, 1, 2);
    // Keeps the old storage for comparison by pointer: a refused record must not even swap in a
    // new block with the same contents.
    auto const storage = target.storage;
    ser::binary_input_archive ar(c.bytes.data(), c.bytes.size());
    EXPECT_ANY_THROW(ser::load_array(ar, target)) << c.name;
    EXPECT_EQ(target.storage, storage) << c.name;
    EXPECT_EQ(target.size, 2u) << c.name;
    EXPECT_EQ(target.cols, 2u) << c.name;
  }
}

// An empty array keeps its shape through a record, also one with many rows
// and no columns (the features of samples a hook removed), since the records
// after it (their targets) hold more than a byte per row.
TEST(ArrayRecords, EmptyArraysKeepTheirShapesAsSaved) {
  // The array one_by_zero keeps its default shape of 1 by 0, which is why it is not reshaped
  // below.
  array_t<double> no_columns, none, one_by_zero, no_rows;
  no_columns.reshape(5, 0);
  none.reshape(0, 0);
  no_rows.reshape(0, 5);
  // Saved right after the array of 5 rows and no columns, its five doubles supply the bytes that
  // the row count is measured against.
  auto const targets = make_array<double>({1, 2, 3, 4, 5}, 5, 1);
  std::string const bytes = saved([&](auto& ar) {
    ser::save_array(ar, no_columns);
    ser::save_array(ar, targets);
    ser::save_array(ar, none);
    ser::save_array(ar, one_by_zero);
    ser::save_array(ar, no_rows);
  });
  array_t<double> read[5];
  read_all(bytes, [&](auto& ar) {
    for (auto& a : read) ser::load_array(ar, a);
  });
  // Pairs of rows and columns in the order saved; the element counts alone could not tell the four
  // empty arrays apart.
  std::pair<std::uint64_t, std::uint64_t> const shapes[] = {{5, 0}, {5, 1}, {0, 0}, {1, 0}, {0, 5}};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(std::make_pair(read[k].rows, read[k].cols), shapes[k]) << k;
}

TEST(VariableRecords, SharedValueIsWrittenOnceAndSharedAgain) {
  variable_t q;
  q.name = "q";
  *q.value = 2.5;
  // Copying a variable shares its value cell, while the name and the collectable flag belong to
  // each copy.
  variable_t alias = q;
  alias.name = "alias";
  alias.collectable = false;
  variable_t none;
  none.value.reset();
  std::string const bytes = saved([&](auto& ar) {
    ser::save_variable(ar, q);
    ser::save_variable(ar, alias);
    ser::save_variable(ar, none);
  });
  // The version comes once, then each variable has its name, its collectable byte and the id of
  // its value. The first appearance, 0x80000001, is followed by 2.5; the alias repeats id 1 with
  // no number, and a null value is id 0.
  EXPECT_EQ(bytes, u32(0) + text("q") + byte(1) + u32(0x80000001) + f64(2.5) + //
                       text("alias") + byte(0) + u32(1) + text("") + byte(1) + u32(0));

  variable_t q2, alias2, none2;
  read_all(bytes, [&](auto& ar) {
    ser::load_variable(ar, q2);
    ser::load_variable(ar, alias2);
    ser::load_variable(ar, none2);
  });
  EXPECT_EQ(q2.name, "q");
  ASSERT_NE(q2.value, nullptr);
  EXPECT_EQ(q2.value, alias2.value);
  // The loaded pair shares a new cell of its own, so the write below does not touch the saved
  // variables.
  EXPECT_NE(q2.value, q.value);
  EXPECT_EQ(*alias2.value, 2.5);
  EXPECT_FALSE(alias2.collectable);
  *q2.value = 4.0;
  EXPECT_EQ(*alias2.value, 4.0);
  EXPECT_EQ(none2.value, nullptr);
}

TEST(VariableRecords, ValueIdOfAnotherKindOfObjectIsRefused) {
  ser::register_setting_handlers();
  kestro::core::setting_t const setting = kestro::setting("A", 1, "", false);
  // Settings and value cells draw their ids from one sequence. The setting takes id 1, and the
  // variable record appended by hand claims that same id as its value.
  std::string const bytes = saved([&](auto& ar) { ser::save_handle(ar, setting); }) + //
                            u32(0) + text("v") + byte(1) + u32(1);
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  kestro::core::setting_t loaded;
  ser::load_handle(ar, loaded);
  variable_t v;
  // A new variable already has a value cell, which the refused load must leave in place.
  auto const original = v.value;
  EXPECT_THROW(ser::load_variable(ar, v), cereal::Exception);
  EXPECT_EQ(v.value, original);
}

TEST(VariableRecords, HandlerIdOfAValueCellIsRefused) {
  register_fixture_classes();
  variable_t v;
  // The reverse case: the variable's cell is the first object and takes id 1, and the appended id
  // then asks for it as a handler.
  std::string const bytes = saved([&](auto& ar) { ser::save_variable(ar, v); }) + u32(1);
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  variable_t loaded;
  ser::load_variable(ar, loaded);
  std::shared_ptr<shape_i> shape;
  EXPECT_THROW(ser::load_handler_pointer(ar, shape), cereal::Exception);
}

TEST(SessionValueMaps, RoundTripOfTheFourMaps) {
  variable_t x;
  x.name = "x";
  *x.value = 1.25;
  // Both keys hold copies of x and so share one value cell. The order of entries in an unordered
  // map is not fixed, so the test compares the maps after loading and not the whole byte string.
  std::unordered_map<std::string, variable_t> variables{{"x", x}, {"y", x}};
  std::unordered_map<std::string, array_t<double>> doubles{{"d", make_array<double>({1, 2}, 2, 1)}};
  std::unordered_map<std::string, array_t<bool>> masks{{"m", make_array<bool>({true}, 1, 1)}};
  std::unordered_map<std::string, array_t<cplx>> complexes;
  std::string const bytes = saved([&](auto& ar) {
    ser::save_session_value_map(ar, variables);
    ser::save_session_value_map(ar, doubles);
    ser::save_session_value_map(ar, masks);
    ser::save_session_value_map(ar, complexes);
  });
  EXPECT_EQ(bytes.substr(bytes.size() - 8), u64(0)) << "an empty map is its count alone";

  // The stale entries must be gone after the load, even from c2, whose record holds no entries at
  // all.
  decltype(variables) v2{{"stale", variable_t()}};
  decltype(doubles) d2;
  decltype(masks) m2;
  decltype(complexes) c2{{"stale", array_t<cplx>()}};
  read_all(bytes, [&](auto& ar) {
    ser::load_session_value_map(ar, v2);
    ser::load_session_value_map(ar, d2);
    ser::load_session_value_map(ar, m2);
    ser::load_session_value_map(ar, c2);
  });
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2.at("x").value, v2.at("y").value) << "the shared value is shared again";
  EXPECT_EQ(*v2.at("y").value, 1.25);
  EXPECT_EQ(elements(d2.at("d")), (std::vector<double>{1, 2}));
  EXPECT_EQ(d2.at("d").rows, 2u);
  EXPECT_EQ(elements(m2.at("m")), std::vector<bool>{true});
  EXPECT_TRUE(c2.empty());
}

TEST(SessionValueMaps, FirstEntryOfAKeyWins) {
  // The count is 2, but both entries have the key k. The second is still read to its end, or
  // read_all would find bytes left over, and is then dropped. Only the first entry carries the
  // version of the variable class.
  std::string const bytes = u64(2) + text("k") + u32(0) + text("first") + byte(1) + u32(0x80000001) + f64(1) +
                            text("k") + text("second") + byte(1) + u32(0x80000002) + f64(2);
  std::unordered_map<std::string, variable_t> map;
  read_all(bytes, [&](auto& ar) { ser::load_session_value_map(ar, map); });
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("k").name, "first");
}

TEST(SessionValueMaps, ForgedCountsAndBrokenEntriesLeaveTheMap) {
  struct Case {
    char const* name;
    std::string bytes;
  };
  // A map is its count followed by a key and a record for each entry. In the second case the entry
  // a is whole, an empty 1 by 0 array, but the count promises another; in the third, one element
  // is claimed to fill 2 by 2.
  Case const cases[] = {
      {"count of 2^40 in a short record", u64(1ull << 40) + text("k")},
      {"count beyond the entries", u64(2) + text("a") + u32(0) + u64(0) + u64(1) + u64(0)},
      {"entry with a bad shape", u64(1) + text("a") + u32(0) + u64(1) + u64(2) + u64(2) + f64(0)},
  };
  for (auto const& c : cases) {
    std::unordered_map<std::string, array_t<double>> map{{"kept", array_t<double>()}};
    ser::binary_input_archive ar(c.bytes.data(), c.bytes.size());
    EXPECT_ANY_THROW(ser::load_session_value_map(ar, map)) << c.name;
    // Still one entry, kept: the entry a that was read before the failure must not show up in the
    // map.
    EXPECT_EQ(map.size(), 1u) << c.name;
    EXPECT_EQ(map.count("kept"), 1u) << c.name;
  }
}

} // namespace
