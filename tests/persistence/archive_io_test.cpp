// The input archive's bounds, the checked primitive readers and class versions.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "core/serialization/class_version.hpp"
#include "persistence/record_fixtures.hpp"

namespace {

using namespace record_fixtures;
namespace ser = kestro::core::serialization;

TEST(InputArchive, KnowsBytesLeftOverMemoryAndSeekableStreams) {
  // 4 + 8 + 3 = 15 bytes. The stream variant starts behind the 4 bytes of "skip", which must not
  // be counted.
  std::string const bytes = u32(7) + u64(9) + "xyz";
  ser::binary_input_archive from_memory(bytes.data(), bytes.size());
  std::istringstream stream("skip" + bytes);
  stream.seekg(4); // the archive starts at the stream's current position
  ser::binary_input_archive from_stream(stream, "/data/dir");

  for (ser::binary_input_archive* ar : {&from_memory, &from_stream}) {
    EXPECT_EQ(ser::bytes_left(*ar), 15u);
    EXPECT_EQ(ser::load_uint32(*ar), 7u);
    EXPECT_EQ(ser::bytes_left(*ar), 11u);
    EXPECT_EQ(ser::load_uint64(*ar), 9u);
    EXPECT_EQ(ar->bytes_left(), 3u);
    char rest[4] = {};
    EXPECT_THROW(ar->loadBinary(rest, 4), cereal::Exception) << "reads past the end fail";
    // Asking for 4 bytes with 3 left throws, yet those 3 are consumed, so the archive stands at
    // its end afterwards.
    EXPECT_EQ(ar->bytes_left(), 0u);
  }
  EXPECT_EQ(from_memory.base_directory, "");
  EXPECT_EQ(from_stream.base_directory, "/data/dir");
  EXPECT_EQ(from_memory.archive_python_object, nullptr);
}

TEST(InputArchive, RefusesStreamsWithoutKnownEnd) {
  // A plain streambuf answers a seek with failure, so the archive cannot find out how many bytes
  // are left and its constructor refuses the stream.
  struct unseekable : std::streambuf {} buffer;
  std::istream stream(&buffer);
  EXPECT_THROW(ser::binary_input_archive{stream}, std::invalid_argument);
}

TEST(InputArchive, PlainCerealArchiveHasNoBound) {
  std::istringstream stream(u64(3));
  cereal::BinaryInputArchive plain(stream);
  // With no known end the answer is the largest size_t, so a length compared with it passes and a
  // short stream shows up only when the read itself fails.
  EXPECT_EQ(ser::bytes_left(plain), std::numeric_limits<std::size_t>::max());
}

TEST(CheckedIo, BoolBytesMapNonZeroToTrue) {
  struct Case {
    unsigned stored;
    bool expected;
  };
  for (Case const c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{0x80, true}, Case{0xff, true}}) {
    std::string const bytes = byte(c.stored);
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    EXPECT_EQ(ser::load_bool(ar), c.expected) << c.stored;
  }
  // Writing is strict where reading is lenient: one byte, exactly 1 or 0.
  EXPECT_EQ(saved([](auto& ar) { ser::save_bool(ar, true); ser::save_bool(ar, false); }), byte(1) + byte(0));
}

TEST(CheckedIo, StringRoundTripAndLayout) {
  std::string const bytes = saved([](auto& ar) { ser::save_string(ar, "abc"); ser::save_string(ar, ""); });
  // A string is stored as a 64-bit length followed by its bytes, so the empty one is 8 zero bytes
  // and nothing more.
  EXPECT_EQ(bytes, text("abc") + u64(0));
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  std::string a = "old", b = "old";
  ser::load_string(ar, a);
  ser::load_string(ar, b);
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(b, "");
}

TEST(CheckedIo, LengthsBeyondTheArchiveFailBeforeAllocating) {
  struct Case {
    char const* name;
    std::string bytes;
  };
  // The first three lengths exceed the bytes that follow them, for example 4 against 3 and 2^30
  // against 4. In the last case only 3 of the 8 length bytes exist, so reading the length itself
  // fails.
  Case const cases[] = {
      {"one byte too many", u64(4) + "abc"},
      {"1 GiB claimed in 12 bytes", u64(1ull << 30) + "abcd"},
      {"largest length", u64(std::numeric_limits<std::uint64_t>::max())},
      {"length cut short", std::string("\x03\x00\x00", 3)},
  };
  for (auto const& c : cases) {
    ser::binary_input_archive ar(c.bytes.data(), c.bytes.size());
    std::string s = "kept";
    EXPECT_THROW(ser::load_string(ar, s), cereal::Exception) << c.name;
    // A failed load must leave the target untouched, so the length has to be checked before the
    // string is resized.
    EXPECT_EQ(s, "kept") << c.name;
  }
}

TEST(CheckedIo, CountsAreBoundedByElementSize) {
  std::string const bytes = u64(2) + std::string(16, '\0');
  {
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    EXPECT_EQ(ser::load_count(ar, 8), 2u);
  }
  {
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    // Two elements of 8 bytes exactly fill the 16 bytes left; at 9 bytes each they would need 18.
    EXPECT_THROW(ser::load_count(ar, 9), cereal::Exception);
  }
  std::string const huge = u64(std::numeric_limits<std::uint64_t>::max() / 2) + std::string(16, '\0');
  ser::binary_input_archive ar(huge.data(), huge.size());
  EXPECT_THROW(ser::load_count(ar, 16), cereal::Exception) << "count times size must not wrap around";
}

struct versioned_a {};
struct versioned_b {};
struct versioned_declared {};

TEST(ClassVersion, WrittenAndReadOncePerClassAndArchive) {
  ser::declare_class_version<versioned_declared>(3);
  // The first declaration wins: the second call returns 3 and its 5 is dropped.
  EXPECT_EQ(ser::declare_class_version<versioned_declared>(5), 3u) << "a declared version is kept";
  auto write = [](cereal::BinaryOutputArchive& ar) {
    EXPECT_EQ(ser::save_class_version<versioned_a>(ar), 0u);
    ser::save_class_version<versioned_b>(ar);
    ser::save_class_version<versioned_a>(ar);
    EXPECT_EQ(ser::save_class_version<versioned_declared>(ar), 3u);
    ser::save_class_version<versioned_declared>(ar);
  };
  std::string const bytes = saved(write);
  // Five saves leave three 32-bit versions: a class writes its version on first use in an archive,
  // and later saves of that class write nothing.
  EXPECT_EQ(bytes, u32(0) + u32(0) + u32(3));
  EXPECT_EQ(saved(write), bytes) << "each archive writes its own versions";

  ser::binary_input_archive ar(bytes.data(), bytes.size());
  EXPECT_EQ(ser::load_class_version<versioned_a>(ar), 0u);
  EXPECT_EQ(ser::load_class_version<versioned_b>(ar), 0u);
  // A repeated load must answer from what the archive remembers; reading again would take the next
  // class's bytes and shift everything after it.
  EXPECT_EQ(ser::load_class_version<versioned_a>(ar), 0u);
  EXPECT_EQ(ser::load_class_version<versioned_declared>(ar), 3u);
  EXPECT_EQ(ser::load_class_version<versioned_declared>(ar), 3u);
  EXPECT_EQ(ar.bytes_left(), 0u);
}

} // namespace
