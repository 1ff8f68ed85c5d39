// Bounded primitive readers and plain writers of archive records.
#include "core/serialization/checked_io.hpp"

#include <limits>

#include "core/serialization/input_archive.hpp"

namespace kestro::core::serialization {

// Moves single fields between memory and a cereal binary archive as raw bytes. load_string and
// load_count read a uint64 first and hand it to require_bytes, which compares it with bytes_left
// before the value is used. An archive of another type has no known end, so there a false string
// length is not caught before the allocation.
std::size_t bytes_left(cereal::BinaryInputArchive& ar) {
  if (auto* own = dynamic_cast<binary_input_archive*>(&ar)) return own->bytes_left();
  return std::numeric_limits<std::size_t>::max();
}

void require_bytes(cereal::BinaryInputArchive& ar, std::uint64_t count, std::size_t element_bytes,
                   char const* what) {
  std::size_t const left = bytes_left(ar);
  // A size of zero counts as one byte, which also keeps the division below defined.
  if (element_bytes == 0) element_bytes = 1;
  // Dividing avoids a product that could wrap: with 20 bytes left and 12-byte elements, 20 / 12
  // gives 1, so a count of 2 is refused.
  if (count > left / element_bytes)
    throw cereal::Exception(std::string(what) + " of " + std::to_string(count) + " elements of " +
                            std::to_string(element_bytes) + " bytes exceeds the " + std::to_string(left) +
                            " bytes left in the archive");
}

void save_string(cereal::BinaryOutputArchive& ar, std::string const& s) {
  save_uint64(ar, s.size());
  if (!s.empty()) ar.saveBinary(s.data(), static_cast<std::streamsize>(s.size()));
}

void load_string(cereal::BinaryInputArchive& ar, std::string& s) {
  std::uint64_t const length = load_uint64(ar);
  require_bytes(ar, length, 1, "string");
  // Filled apart from `s`, so a read that throws leaves the caller's string as it was.
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length != 0) ar.loadBinary(text.data(), static_cast<std::streamsize>(length));
  s = std::move(text);
}

void save_bool(cereal::BinaryOutputArchive& ar, bool value) {
  unsigned char const byte = value ? 1 : 0;
  ar.saveBinary(&byte, 1);
}

bool load_bool(cereal::BinaryInputArchive& ar) {
  unsigned char byte = 0;
  ar.loadBinary(&byte, 1);
  return byte != 0;
}

void save_uint32(cereal::BinaryOutputArchive& ar, std::uint32_t value) { ar.saveBinary(&value, sizeof value); }

std::uint32_t load_uint32(cereal::BinaryInputArchive& ar) {
  std::uint32_t value = 0;
  ar.loadBinary(&value, sizeof value);
  return value;
}

void save_uint64(cereal::BinaryOutputArchive& ar, std::uint64_t value) { ar.saveBinary(&value, sizeof value); }

std::uint64_t load_uint64(cereal::BinaryInputArchive& ar) {
  std::uint64_t value = 0;
  ar.loadBinary(&value, sizeof value);
  return value;
}

// Passing bounds the count only; elements larger than the minimum can still run out of bytes
// later.
std::uint64_t load_count(cereal::BinaryInputArchive& ar, std::size_t min_element_bytes) {
  std::uint64_t const count = load_uint64(ar);
  require_bytes(ar, count, min_element_bytes, "count");
  return count;
}

} // namespace kestro::core::serialization
