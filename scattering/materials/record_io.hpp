// Sequences of numbers in the records of the materials database: a uint64
// count, then the elements' raw little-endian bytes.
//
//   save_sequence(out, energies);        // std::vector<double> or <float>
//   load_sequence(in, energies);         // count checked against the bytes left
//
// A count that cannot fit in the bytes left of the archive is refused with
// cereal::Exception before anything is allocated; on any failure the target
// keeps what it held.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"

namespace kestro::scattering::mdb {

template <class T>
void save_sequence(cereal::BinaryOutputArchive& ar, std::vector<T> const& values) {
  static_assert(std::is_arithmetic_v<T>);
  core::serialization::save_uint64(ar, values.size());
  if (!values.empty()) ar.saveBinary(values.data(), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <class T>
void load_sequence(cereal::BinaryInputArchive& ar, std::vector<T>& values) {
  static_assert(std::is_arithmetic_v<T>);
  std::uint64_t const count = core::serialization::load_count(ar, sizeof(T));
  std::vector<T> read(static_cast<std::size_t>(count));
  if (count != 0) ar.loadBinary(read.data(), static_cast<std::streamsize>(count * sizeof(T)));
  values = std::move(read);
}

/// Raw bytes of one arithmetic value.
template <class T>
void save_value(cereal::BinaryOutputArchive& ar, T value) {
  static_assert(std::is_arithmetic_v<T>);
  ar.saveBinary(&value, sizeof value);
}

template <class T>
T load_value(cereal::BinaryInputArchive& ar) {
  static_assert(std::is_arithmetic_v<T>);
  T value{};
  ar.loadBinary(&value, sizeof value);
  return value;
}

} // namespace kestro::scattering::mdb
