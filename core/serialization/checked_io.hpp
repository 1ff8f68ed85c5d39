// Bounded reads and plain writes of the primitive fields of archive records.
//
// Every length, count or size read from an archive is checked against the bytes
// that remain in it before anything is allocated, so a truncated or forged
// archive fails with an exception instead of allocating what it claims.
// Records read and write their strings, flags and counts through these
// functions only, never through cereal's own std::string / std::vector loaders.
//
//   save_string(out, name);            // uint64 length, then the bytes
//   load_string(in, name);
//   save_bool(out, listed);            // one byte, 0 or 1
//   listed = load_bool(in);            // any non-zero byte is true
//   auto n = load_count(in, 8);        // uint64 count of elements of >= 8 bytes
//
// Numbers are written as their raw bytes in host order; the archives of this
// system are little-endian, and the host is required to be so as well.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <cereal/archives/binary.hpp>

namespace kestro::core::serialization {

static_assert(std::endian::native == std::endian::little,
              "archive records are little-endian and written in host order");

/// Bytes left to read in `ar`. Archives made by the system know their end; for
/// any other input archive the answer is SIZE_MAX (no bound known).
std::size_t bytes_left(cereal::BinaryInputArchive& ar);

/// Throws cereal::Exception naming `what` unless `count` elements of
/// `element_bytes` bytes each (computed without overflow) fit in bytes_left.
void require_bytes(cereal::BinaryInputArchive& ar, std::uint64_t count, std::size_t element_bytes,
                   char const* what);

/// A uint64 length and the bytes of `s`.
void save_string(cereal::BinaryOutputArchive& ar, std::string const& s);
/// Reads what save_string wrote; a length beyond bytes_left throws cereal::Exception.
void load_string(cereal::BinaryInputArchive& ar, std::string& s);

/// One byte, 1 for true.
void save_bool(cereal::BinaryOutputArchive& ar, bool value);
/// One byte; non-zero is true.
bool load_bool(cereal::BinaryInputArchive& ar);

/// Four raw bytes.
void save_uint32(cereal::BinaryOutputArchive& ar, std::uint32_t value);
/// Four raw bytes; a stream that ends early throws cereal::Exception.
std::uint32_t load_uint32(cereal::BinaryInputArchive& ar);

/// Eight raw bytes.
void save_uint64(cereal::BinaryOutputArchive& ar, std::uint64_t value);
/// Eight raw bytes; a stream that ends early throws cereal::Exception.
std::uint64_t load_uint64(cereal::BinaryInputArchive& ar);

/// Reads a uint64 count of elements that occupy at least `min_element_bytes`
/// each in the archive (at least 1 is assumed), and throws cereal::Exception
/// when that many elements cannot fit in the bytes left.
std::uint64_t load_count(cereal::BinaryInputArchive& ar, std::size_t min_element_bytes);

/// Longest run of loaded keys that one bucket of a map may hold (see
/// fill_loaded). It bounds the work of one insert to that many cheap
/// comparisons (integers, or the text hash the map stores beside each key),
/// so a load stays linear in the record; and it lies so far beyond what
/// names of any kind give that only keys chosen to collide at the load's
/// bucket count reach it (the refusal then costs no honest project its
/// record: a save writes such keys only when they were chosen so).
inline constexpr std::size_t longest_loaded_bucket = 1024;

/// The entries of a map record, kept in record order until they all are read.
template <class Map>
using loaded_entries = std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>>;

/// Room for the entries of a record that announces `count` of them, up to a
/// bound: a count is checked against the bytes left only, and an entry may
/// take more memory than its fewest bytes, so a forged count must not make a
/// large allocation before its entries are read; past the bound the list
/// grows as entries arrive.
template <class Entries>
void reserve_loaded(Entries& entries, std::uint64_t count) {
  constexpr std::uint64_t most_reserved = 4096;
  entries.reserve(static_cast<std::size_t>(count < most_reserved ? count : most_reserved));
}

/// Fills `map` (empty) with `entries`, read from an archive in record order.
///
/// The map is an unordered map with the standard hash, whose buckets an
/// archive can aim at: an integer's hash is the integer itself, and the text
/// hash has a fixed seed, so a record could choose keys that all share one
/// bucket, and each insert would then walk every key before it. Distinct keys
/// of any honest kind (counted, random, small, names) never fill a bucket that
/// far while the map keeps at most one entry per bucket on average, so such a
/// record is refused as forged (cereal::Exception naming `what`) once a bucket
/// holds longest_loaded_bucket keys. Of repeated keys the first entry stays.
///
/// A map is saved in its iteration order, which keeps the keys of each bucket
/// together. A map sized for its distinct keys that is given them last first
/// iterates them in the order they were given, except that a key joins the
/// others of its bucket: so the order it iterates in is one that a second
/// load keeps, and a record that is loaded and saved again is written in the
/// same order, byte for byte, from its first save on.
template <class Map>
void fill_loaded(Map& map, loaded_entries<Map>&& entries, char const* what) {
  auto const refuse_crowded = [what](Map const& into, auto const& key) {
    if (into.size() >= longest_loaded_bucket && into.bucket_size(into.bucket(key)) >= longest_loaded_bucket)
      throw cereal::Exception(std::string(what) + ": too many keys share one hash bucket (a forged record)");
  };
  map.reserve(entries.size());
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    refuse_crowded(map, entry->first);
    map.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  if (map.size() == entries.size()) return;
  // Repeated keys: sized for the distinct ones, as the next load of this
  // map's save will be, the map iterates as that load will. Its fewer
  // buckets are checked again.
  Map distinct;
  distinct.reserve(map.size());
  while (!map.empty()) {
    refuse_crowded(distinct, map.begin()->first);
    distinct.insert(map.extract(map.begin()));
  }
  map.swap(distinct);
}

/// The map of a record of `count` entries, each read by `read_entry` (which
/// reads one key and its value from the archive and answers them as a pair),
/// in record order, then filled as fill_loaded fills it.
template <class Map, class ReadEntry>
Map load_map_entries(std::uint64_t count, ReadEntry&& read_entry, char const* what) {
  loaded_entries<Map> entries;
  reserve_loaded(entries, count);
  for (std::uint64_t i = 0; i < count; ++i) entries.push_back(read_entry());
  Map map;
  fill_loaded(map, std::move(entries), what);
  return map;
}

} // namespace kestro::core::serialization
