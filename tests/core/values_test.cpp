// Arrays and variables: shapes, shared and borrowed storage, element access,
// variable sharing, and the fields of their records.
#include "core/array.hpp"
#include "core/variable.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/errors.hpp"
#include "core/entities/setting.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "tests/support/archive_bytes.hpp"

namespace {

using kestro::kestro_exc;
using kestro::core::array_t;
using kestro::core::variable_t;
namespace ser = kestro::core::serialization;

std::string const wrong_shape =
    "attempt to set the wrong shape, the number of rows and columns doesn't correspond to the size";

// The exact text is compared, so rewording a message in the core breaks these tests. The failure
// for a missing exception is recorded without ending the test, and later checks still run.
void expect_kestro_error(std::function<void()> const& operation, std::string const& what) {
  try {
    operation();
    ADD_FAILURE() << "no exception, expected: " << what;
  } catch (kestro_exc const& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

TEST(Arrays, CountConstructorShapes) {
  // An empty array is one row of zero columns and allocates nothing, so its storage pointer is
  // null. The default constructor gives the same shape.
  array_t<double> const empty(0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.rows, 1u);
  EXPECT_EQ(empty.cols, 0u);
  EXPECT_FALSE(empty.storage);

  array_t<std::complex<double>> const six(6);
  EXPECT_EQ(six.size, 6u);
  EXPECT_EQ(six.rows, 1u);
  EXPECT_EQ(six.cols, 6u);
  ASSERT_TRUE(six.storage);
  // get_deleter answers null unless the deleter has exactly the type named here. A false borrowed
  // flag means the array owns its elements and frees them.
  EXPECT_FALSE(std::get_deleter<kestro::core::array_delete<std::complex<double>[]>>(six.storage)->borrowed);

  array_t<bool> const defaulted;
  EXPECT_EQ(defaulted.size, 0u);
  EXPECT_EQ(defaulted.rows, 1u);
  EXPECT_EQ(defaulted.cols, 0u);

  // The byte count of this many doubles does not fit in 64 bits. The request must throw and not
  // wrap round to a small allocation.
  EXPECT_THROW(array_t<double>(std::numeric_limits<std::uint64_t>::max()), std::bad_array_new_length);
}

TEST(Arrays, ReshapeKeepsRowsTimesColsEqualToSize) {
  constexpr std::uint64_t huge = (std::uint64_t{1} << 63) + 3; // huge * 2 wraps to 6
  struct row {
    std::uint64_t size, rows, cols;
    bool accepted;
  };
  // For size 0 any shape with a zero side fits, such as 0 x 5, while 1 x 1 does not. The two rows
  // with huge multiply to 6 only after wrapping, so comparing the plain product with the size
  // would wrongly accept them.
  row const rows[] = {
      {0, 0, 5, true}, {0, 1, 0, true},  {0, 1, 1, false},   {6, 2, 3, true},
      {6, 3, 2, true}, {6, 4, 2, false}, {6, huge, 2, false}, {6, 2, huge, false},
  };
  for (auto const& r : rows) {
    array_t<double> a(r.size);
    if (r.accepted) {
      a.reshape(r.rows, r.cols);
      EXPECT_EQ(a.rows, r.rows);
      EXPECT_EQ(a.cols, r.cols);
    } else {
      expect_kestro_error([&] { a.reshape(r.rows, r.cols); }, wrong_shape);
      // A refused reshape leaves the shape from the constructor, one row holding all elements.
      EXPECT_EQ(a.rows, 1u);
      EXPECT_EQ(a.cols, r.size);
    }
  }
}

TEST(Arrays, CopiesShareElementsButNotShape) {
  array_t<double> a(6);
  a.fill_zero();
  array_t<double> b = a;
  b.at(5) = 1.5;
  EXPECT_EQ(a.at(5), 1.5);
  // Rows and columns belong to each handle, so reshaping b leaves a at 1 x 6 although both see the
  // same elements.
  b.reshape(2, 3);
  EXPECT_EQ(a.rows, 1u);
  EXPECT_EQ(a.cols, 6u);

  array_t<double> c;
  // Assignment takes over the shape of the right-hand side as it is now, 2 x 3, together with a
  // share in its storage.
  c = b;
  EXPECT_EQ(c.storage, a.storage);
  EXPECT_EQ(c.rows, 2u);
}

TEST(Arrays, OwnedStorageGoesWithTheLastCopy) {
  std::weak_ptr<double> elements;
  {
    array_t<double> a(3);
    elements = a.storage;
    {
      array_t<double> copy = a;
      // Assigning an empty array gives up this handle's share. The elements live on through copy
      // and are freed when the inner block ends, while a itself still exists.
      a = array_t<double>();
      EXPECT_FALSE(elements.expired());
    }
    EXPECT_TRUE(elements.expired());
  }
}

TEST(Arrays, BorrowedMemoryIsNeverFreed) {
  double buffer[4] = {1, 2, 3, 4};
  {
    // This constructor wraps the caller's memory without copying it, so the buffer has to outlive
    // the view and all its copies. The borrowed flag tells the deleter to leave the memory alone.
    array_t<double> view(buffer, 4);
    EXPECT_TRUE(std::get_deleter<kestro::core::array_delete<double[]>>(view.storage)->borrowed);
    array_t<double> copy = view;
    copy.at(0) = 10;
  }
  // Still the caller's memory (a free of a stack buffer would abort).
  EXPECT_EQ(buffer[0], 10);
  EXPECT_EQ(buffer[3], 4);
  expect_kestro_error([] { array_t<double>(nullptr, 3); }, "array_t: nullptr is not allowed");
}

TEST(Arrays, AtChecksTheIndexAndFillZeroTheSize) {
  array_t<unsigned long> a(3);
  a.fill_zero();
  a.at(2) = 7;
  array_t<unsigned long> const& constant = a;
  EXPECT_EQ(constant.at(2), 7u);
  EXPECT_EQ(a.at(0), 0u);
  // Index 3 is the first one past the end of three elements. The const and non-const versions of
  // at are both checked.
  expect_kestro_error([&] { a.at(3); }, "out of range array_t::at");
  expect_kestro_error([&] { constant.at(3); }, "out of range array_t::at");
  // Filling an empty array is an error, not a step that quietly does nothing, so callers must
  // check the size first.
  expect_kestro_error([] { array_t<bool>(0).fill_zero(); }, "operation is not allowed on zero size array");
  expect_kestro_error([] { array_t<double>().at(0); }, "out of range array_t::at");
}

TEST(Variables, CopiesShareTheValue) {
  variable_t q;
  EXPECT_EQ(q.name, "");
  ASSERT_TRUE(q.value);
  EXPECT_EQ(*q.value, 0.0);
  EXPECT_TRUE(q.collectable);
  EXPECT_NE(variable_t().value, q.value); // each default variable has a value of its own

  q.name = "q";
  variable_t alias = q;
  variable_t assigned;
  assigned = q;
  *alias.value = 2.5;
  EXPECT_EQ(*q.value, 2.5);
  EXPECT_EQ(*assigned.value, 2.5);
  // Only the value is shared. The name and the collectable flag are held by each copy, so changing
  // them on the alias leaves q as it was.
  alias.name = "other";
  alias.collectable = false;
  EXPECT_EQ(q.name, "q");
  EXPECT_TRUE(q.collectable);
}

// ---- record fields

using archive_support::archive_bytes;

/// Little-endian bytes of a record built field by field.
struct record_bytes {
  std::string bytes;
  // Writes the value's own bytes at the width of its type and returns the record so that calls can
  // be chained. A plain literal would take the width of int, so callers spell out the type.
  template <class T>
  record_bytes& put(T value) {
    bytes.append(reinterpret_cast<char const*>(&value), sizeof value);
    return *this;
  }
  // A text is an 8-byte length followed by its characters without a terminator, so "q" takes 9
  // bytes.
  record_bytes& text(std::string const& s) {
    put(std::uint64_t{s.size()});
    bytes += s;
    return *this;
  }
};

// Expects bytes to hold one array record and nothing after it. The archive reads straight from the
// string and ends with this call, while the returned array keeps its own elements.
template <class T>
array_t<T> load_array(std::string const& bytes) {
  array_t<T> a;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  kestro::core::load_array_fields(in, a);
  EXPECT_EQ(in.bytes_left(), 0u);
  return a;
}

TEST(ArrayRecords, RoundTripKeepsShapeAndElements) {
  array_t<double> d(6);
  for (unsigned i = 0; i < 6; ++i) d.at(i) = i + 0.5;
  d.reshape(2, 3);
  array_t<std::complex<double>> c(2);
  c.at(0) = {1, -1};
  c.at(1) = {2, 3};
  array_t<bool> m(3);
  m.at(0) = true;
  m.at(1) = false;
  m.at(2) = true;

  std::string const bytes = archive_bytes([&](auto& out) { kestro::core::save_array_fields(out, d); });
  // Three 8-byte counts and six 8-byte doubles make 24 + 48 = 72 bytes. The complex record below
  // comes to 24 + 2 * 16 = 56.
  EXPECT_EQ(bytes.size(), 3 * 8 + 6 * 8u);
  array_t<double> const d2 = load_array<double>(bytes);
  EXPECT_EQ(d2.rows, 2u);
  EXPECT_EQ(d2.cols, 3u);
  EXPECT_NE(d2.storage, d.storage);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(d2.at(i), i + 0.5);

  std::string const cbytes = archive_bytes([&](auto& out) { kestro::core::save_array_fields(out, c); });
  EXPECT_EQ(cbytes.size(), 3 * 8 + 2 * 16u);
  EXPECT_EQ(load_array<std::complex<double>>(cbytes).at(1), std::complex<double>(2, 3));

  std::string const mbytes = archive_bytes([&](auto& out) { kestro::core::save_array_fields(out, m); });
  // Skips the 24 bytes of counts, which leaves one byte per bool. The length 3 is given because
  // the literal contains a zero byte that would otherwise end the string.
  EXPECT_EQ(mbytes.substr(24), std::string("\x01\x00\x01", 3));

  // Size 0 keeps the shape as stored and reads no elements.
  std::string const empty = record_bytes().put(std::uint64_t{0}).put(std::uint64_t{0}).put(std::uint64_t{5}).bytes;
  // The 0 x 5 shape can only come from the record, since a newly made empty array is 1 x 0.
  array_t<double> const e = load_array<double>(empty);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 5u);
}

TEST(ArrayRecords, AnyNonZeroMaskByteReadsAsTrue) {
  std::string const bytes = record_bytes()
                                .put(std::uint64_t{3})
                                .put(std::uint64_t{1})
                                .put(std::uint64_t{3})
                                .put(std::uint8_t{0})
                                .put(std::uint8_t{2})
                                .put(std::uint8_t{0xff})
                                .bytes;
  array_t<bool> const m = load_array<bool>(bytes);
  EXPECT_FALSE(m.at(0));
  EXPECT_TRUE(m.at(1));
  EXPECT_TRUE(m.at(2));
  // Stored as proper bools: one byte 1, not the byte read.
  EXPECT_EQ(*reinterpret_cast<unsigned char const*>(&m.at(1)), 1u);
}

TEST(ArrayRecords, BadRecordsAreRefusedAndChangeNothing) {
  constexpr std::uint64_t huge = (std::uint64_t{1} << 63) + 3;
  auto header = [](std::uint64_t size, std::uint64_t rows, std::uint64_t cols) {
    return record_bytes().put(size).put(rows).put(cols);
  };
  std::string six_doubles(6 * 8, '\0');
  struct row {
    char const* name;
    std::string bytes;
  };
  // Each row breaks the load at a different point. Cutting at 40 bytes leaves five of the six
  // doubles, and cutting the header at 12 leaves the size and half of the rows. A size of 2^40
  // doubles would need 2^43 bytes, which the archive does not have.
  row const rows[] = {
      {"shape 4 x 2 for 6 elements", header(6, 4, 2).bytes + six_doubles},
      {"shape overflowing to 6", header(6, huge, 2).bytes + six_doubles},
      {"elements cut short", header(6, 2, 3).bytes + six_doubles.substr(0, 40)},
      {"size beyond the archive", header(std::uint64_t{1} << 40, 1, std::uint64_t{1} << 40).bytes},
      {"counts cut short", header(6, 2, 3).bytes.substr(0, 12)},
  };
  for (auto const& r : rows) {
    array_t<double> target(2);
    target.fill_zero();
    // Holding a second share keeps the old block allocated, so a new block cannot turn up at the
    // same address and pass the comparison below by chance.
    auto const storage = target.storage;
    ser::binary_input_archive in(r.bytes.data(), r.bytes.size());
    EXPECT_ANY_THROW(kestro::core::load_array_fields(in, target)) << r.name;
    EXPECT_EQ(target.size, 2u) << r.name;
    EXPECT_EQ(target.rows, 1u) << r.name;
    EXPECT_EQ(target.cols, 2u) << r.name;
    EXPECT_EQ(target.storage, storage) << r.name;
  }
}

TEST(VariableRecords, SharedValueIsWrittenOnceAndSharedAgain) {
  variable_t q;
  q.name = "q";
  *q.value = 1.25;
  variable_t alias = q;
  alias.name = "alias";
  alias.collectable = false;
  variable_t without;
  // Leaves the variable without any value, a case the record must be able to express apart from a
  // value of 0.0.
  without.value.reset();

  std::string const bytes = archive_bytes([&](auto& out) {
    kestro::core::save_variable_fields(out, q);
    kestro::core::save_variable_fields(out, alias);
    kestro::core::save_variable_fields(out, without);
  });
  // The first time a value appears, its id has the top bit set and the value follows. The alias
  // then stores only the id 1, without the bit and without the value, and a null value is stored
  // as id 0.
  std::string const expected = record_bytes()
                                   .text("q")
                                   .put(std::uint8_t{1})
                                   .put(std::uint32_t{0x80000001u})
                                   .put(1.25)
                                   .text("alias")
                                   .put(std::uint8_t{0})
                                   .put(std::uint32_t{1})
                                   .text("")
                                   .put(std::uint8_t{1})
                                   .put(std::uint32_t{0})
                                   .bytes;
  EXPECT_EQ(bytes, expected);

  variable_t a, b, c;
  // One archive has to read all three, because it remembers which object each id stands for.
  ser::binary_input_archive in(bytes.data(), bytes.size());
  kestro::core::load_variable_fields(in, a);
  kestro::core::load_variable_fields(in, b);
  kestro::core::load_variable_fields(in, c);
  EXPECT_EQ(a.name, "q");
  EXPECT_EQ(b.name, "alias");
  EXPECT_FALSE(b.collectable);
  ASSERT_TRUE(a.value);
  // Compares the pointers, not the numbers: the two loaded variables must share one value again,
  // just as q and alias did.
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(*b.value, 1.25);
  // A default variable starts with a value, so a null here shows that the load replaced it.
  EXPECT_FALSE(c.value);
}

TEST(VariableRecords, ABackReferenceMustNameAnEarlierValue) {
  struct row {
    char const* name;
    std::string bytes;
  };
  // The first row refers to id 3, which no earlier record defined. The second announces a new
  // value but supplies only 4 of the 8 bytes of its double.
  row const rows[] = {
      {"id never defined", record_bytes().text("v").put(std::uint8_t{1}).put(std::uint32_t{3}).bytes},
      {"value cut short",
       record_bytes().text("v").put(std::uint8_t{1}).put(std::uint32_t{0x80000001u}).put(std::uint32_t{0}).bytes},
  };
  for (auto const& r : rows) {
    variable_t target;
    target.name = "kept";
    auto const value = target.value;
    ser::binary_input_archive in(r.bytes.data(), r.bytes.size());
    EXPECT_THROW(kestro::core::load_variable_fields(in, target), cereal::Exception) << r.name;
    // The record's name "v" comes before the faulty part and can be read without error. The target
    // must still be called "kept", so a load may assign nothing until every field has been read.
    EXPECT_EQ(target.name, "kept") << r.name;
    EXPECT_EQ(target.value, value) << r.name;
  }
}

TEST(VariableRecords, ABackReferenceToAnotherKindOfObjectIsRefused) {
  // A setting record takes pointer id 1; a variable value must not share it.
  ser::register_setting_handlers();
  kestro::core::setting_t const colour = kestro::setting("Colour", "red", "", false);
  // Joins a real setting record to a variable record built by hand, so that a single archive reads
  // both and id 1 already belongs to the setting when the variable refers to it.
  std::string const bytes = archive_bytes([&](auto& out) { ser::save_handle(out, colour); }) +
                            record_bytes().text("v").put(std::uint8_t{1}).put(std::uint32_t{1}).bytes;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  kestro::core::setting_t loaded;
  ser::load_handle(in, loaded);
  variable_t target;
  try {
    kestro::core::load_variable_fields(in, target);
    ADD_FAILURE() << "no exception";
  } catch (cereal::Exception const& e) {
    // An unknown id also throws cereal::Exception, so the text is checked to make sure the refusal
    // is about the kind of object.
    EXPECT_NE(std::string(e.what()).find("not to a value"), std::string::npos) << e.what();
  }
}

TEST(VariableRecords, AnyNonZeroFlagByteReadsAsTrue) {
  std::string const bytes =
      record_bytes().text("v").put(std::uint8_t{7}).put(std::uint32_t{0x80000001u}).put(3.0).bytes;
  variable_t v;
  // The flag is true by default. Clearing it first ensures that the true seen below was read from
  // the byte 7.
  v.collectable = false;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  kestro::core::load_variable_fields(in, v);
  EXPECT_TRUE(v.collectable);
  EXPECT_EQ(*v.value, 3.0);
}

} // namespace
