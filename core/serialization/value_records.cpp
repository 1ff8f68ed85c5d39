// Array, variable and session value-map records.
#include "core/serialization/value_records.hpp"

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"

namespace kestro::core::serialization {
namespace {

// The fewest bytes one record of each value type takes after its class
// version (which only the first record carries): the bound used to check a
// map's entry count before anything is read.
template <class T>
constexpr std::size_t min_record_bytes();
// These bounds must not exceed the true minimum: one that is too large would refuse valid maps,
// one that is too small only weakens the check. The general template has no body, so a new value
// type needs its own specialisation. A variable takes at least 13 bytes.
template <>
constexpr std::size_t min_record_bytes<variable_t>() {
  return 8 + 1 + 4; // empty name, flag, null value id
}
// An empty array has no element bytes, so the three 8-byte numbers are the whole minimum, whatever
// the element type.
template <>
constexpr std::size_t min_record_bytes<array_t<double>>() {
  return 3 * 8; // size, rows, cols
}
template <>
constexpr std::size_t min_record_bytes<array_t<bool>>() {
  return 3 * 8;
}
template <>
constexpr std::size_t min_record_bytes<array_t<std::complex<double>>>() {
  return 3 * 8;
}

// The save_value and load_value overloads let one map template serve variables and arrays alike;
// overload resolution picks the record function.
void save_value(cereal::BinaryOutputArchive& ar, variable_t const& v) { save_variable(ar, v); }
template <class T>
void save_value(cereal::BinaryOutputArchive& ar, array_t<T> const& a) {
  save_array(ar, a);
}
void load_value(cereal::BinaryInputArchive& ar, variable_t& v) { load_variable(ar, v); }
template <class T>
void load_value(cereal::BinaryInputArchive& ar, array_t<T>& a) {
  load_array(ar, a);
}

} // namespace

// The version is written at the first occurrence of each array type: two double arrays followed by
// a complex one carry two versions, one before the first double array and one before the complex
// array.
template <class T>
void save_array(cereal::BinaryOutputArchive& ar, array_t<T> const& array) {
  save_class_version<array_t<T>>(ar);
  save_array_fields(ar, array);
}

// Has to mirror save_array step by step, and records must be read in the order they were written,
// since a version sits only in the first record of its type.
template <class T>
void load_array(cereal::BinaryInputArchive& ar, array_t<T>& array) {
  load_class_version<array_t<T>>(ar);
  load_array_fields(ar, array);
}

void save_variable(cereal::BinaryOutputArchive& ar, variable_t const& variable) {
  save_class_version<variable_t>(ar);
  save_variable_fields(ar, variable);
}

void load_variable(cereal::BinaryInputArchive& ar, variable_t& variable) {
  load_class_version<variable_t>(ar);
  load_variable_fields(ar, variable);
}

// Iteration order is unspecified, so equal maps may produce different bytes.
template <class T>
void save_session_value_map(cereal::BinaryOutputArchive& ar, std::unordered_map<std::string, T> const& map) {
  // Entries have no end mark; this count alone tells the loader where the map stops.
  save_uint64(ar, map.size());
  for (auto const& [key, value] : map) {
    save_string(ar, key);
    save_value(ar, value);
  }
}

template <class T>
void load_session_value_map(cereal::BinaryInputArchive& ar, std::unordered_map<std::string, T>& map) {
  // An entry takes at least 8 bytes for its key's length plus the smallest value: 21 for a
  // variable, 32 for an array. With 100 bytes left, at most 4 variable entries can follow.
  std::uint64_t const count = load_count(ar, 8 + min_record_bytes<T>());
  // The assignment runs only after all entries are read, so an exception from any of them leaves
  // the caller's map as it was.
  map = load_map_entries<std::unordered_map<std::string, T>>(
      count,
      [&ar] {
        // The key is read before the value, as saved, and both are fresh for each entry, so
        // nothing carries over from the previous one.
        std::string key;
        load_string(ar, key);
        T value;
        load_value(ar, value);
        return std::pair(std::move(key), std::move(value));
      },
      "session value map");
}

// The template bodies are in this source file, so other files can link only against the element
// types instantiated here.
template void save_array(cereal::BinaryOutputArchive&, array_t<double> const&);
template void save_array(cereal::BinaryOutputArchive&, array_t<bool> const&);
template void save_array(cereal::BinaryOutputArchive&, array_t<std::complex<double>> const&);
template void load_array(cereal::BinaryInputArchive&, array_t<double>&);
template void load_array(cereal::BinaryInputArchive&, array_t<bool>&);
template void load_array(cereal::BinaryInputArchive&, array_t<std::complex<double>>&);

// A further value type for the maps needs a save and a load line here, besides its
// min_record_bytes and its save_value and load_value overloads.
template void save_session_value_map(cereal::BinaryOutputArchive&, std::unordered_map<std::string, variable_t> const&);
template void save_session_value_map(cereal::BinaryOutputArchive&,
                                     std::unordered_map<std::string, array_t<double>> const&);
template void save_session_value_map(cereal::BinaryOutputArchive&,
                                     std::unordered_map<std::string, array_t<bool>> const&);
template void save_session_value_map(cereal::BinaryOutputArchive&,
                                     std::unordered_map<std::string, array_t<std::complex<double>>> const&);
template void load_session_value_map(cereal::BinaryInputArchive&, std::unordered_map<std::string, variable_t>&);
template void load_session_value_map(cereal::BinaryInputArchive&, std::unordered_map<std::string, array_t<double>>&);
template void load_session_value_map(cereal::BinaryInputArchive&, std::unordered_map<std::string, array_t<bool>>&);
template void load_session_value_map(cereal::BinaryInputArchive&,
                                     std::unordered_map<std::string, array_t<std::complex<double>>>&);

} // namespace kestro::core::serialization
