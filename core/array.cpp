// array_t and its record fields.
#include "core/array.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/errors.hpp"
#include "core/serialization/checked_io.hpp"

namespace kestro::core {

namespace {
char const wrong_shape_message[] =
    "attempt to set the wrong shape, the number of rows and columns doesn't correspond to the size";

/// Bytes one element takes in a record.
template <class T>
constexpr std::size_t record_element_bytes() {
  if constexpr (std::is_same_v<T, bool>) return 1;
  else return sizeof(T);
}
} // namespace

bool shape_matches(std::uint64_t rows, std::uint64_t cols, std::uint64_t size) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(rows, cols, &product)) return false;
  return product == size;
}

template <class T>
array_t<T>::array_t(std::uint64_t n) : size(n), rows(1), cols(n) {
  // The new-expression refuses an n whose byte count overflows with
  // std::bad_array_new_length; shared_ptr frees the elements if its own
  // allocation fails.
  if (n != 0) storage = std::shared_ptr<T>(new T[n], array_delete<T[]>{false});
}

template <class T>
array_t<T>::array_t(T* elements, std::uint64_t n) : size(n), rows(1), cols(n) {
  if (elements == nullptr) kestro_throw("array_t: nullptr is not allowed");
  storage = std::shared_ptr<T>(elements, array_delete<T[]>{true});
}

template <class T>
void array_t<T>::reshape(std::uint64_t new_rows, std::uint64_t new_cols) {
  if (!shape_matches(new_rows, new_cols, size)) kestro_throw(wrong_shape_message);
  rows = new_rows;
  cols = new_cols;
}

template <class T>
T& array_t<T>::at(std::uint64_t index) {
  if (index >= size) kestro_throw("out of range array_t::at");
  return storage.get()[index];
}

template <class T>
T const& array_t<T>::at(std::uint64_t index) const {
  if (index >= size) kestro_throw("out of range array_t::at");
  return storage.get()[index];
}

template <class T>
void array_t<T>::fill_zero() {
  if (size == 0) kestro_throw("operation is not allowed on zero size array");
  std::fill_n(storage.get(), size, T{});
}

template class array_t<double>;
template class array_t<std::complex<double>>;
template class array_t<unsigned long>;
template class array_t<bool>;

template <class T>
void save_array_fields(cereal::BinaryOutputArchive& ar, array_t<T> const& array) {
  ar(array.size, array.rows, array.cols);
  if (array.size == 0) return;
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<unsigned char> bytes(array.size);
    std::transform(array.storage.get(), array.storage.get() + array.size, bytes.begin(),
                   [](bool b) { return static_cast<unsigned char>(b ? 1 : 0); });
    ar.saveBinary(bytes.data(), bytes.size());
  } else {
    ar.saveBinary(array.storage.get(), array.size * sizeof(T));
  }
}

template <class T>
void load_array_fields(cereal::BinaryInputArchive& ar, array_t<T>& array) {
  constexpr std::size_t element_bytes = record_element_bytes<T>();
  std::uint64_t const size = serialization::load_count(ar, element_bytes);
  std::uint64_t const rows = serialization::load_uint64(ar);
  std::uint64_t const cols = serialization::load_uint64(ar);
  if (!shape_matches(rows, cols, size)) kestro_throw(wrong_shape_message);
  serialization::require_bytes(ar, size, element_bytes, "array elements");
  if (cols == 0 && rows > 1) {
    // No elements vouch for the rows of an array without columns, and they
    // may cost its readers work each. Their count is bounded by the bytes
    // left, as the elements of other arrays are: what a save writes after
    // such an array of N rows (the rest of its records, such as the targets
    // of N samples after features a hook removed) is never shorter than N
    // bytes.
    std::size_t const left = serialization::bytes_left(ar);
    if (rows > left)
      throw cereal::Exception("empty array of " + std::to_string(rows) + " rows exceeds the " +
                              std::to_string(left) + " bytes left in the archive");
  }

  array_t<T> loaded(size);
  if (size != 0) {
    if constexpr (std::is_same_v<T, bool>) {
      // A byte that is neither 0 nor 1 must not land in a bool as is.
      std::vector<unsigned char> bytes(size);
      ar.loadBinary(bytes.data(), bytes.size());
      std::transform(bytes.begin(), bytes.end(), loaded.storage.get(), [](unsigned char b) { return b != 0; });
    } else {
      ar.loadBinary(loaded.storage.get(), size * sizeof(T));
    }
  }
  loaded.reshape(rows, cols);
  if (size != 0) array.storage = std::move(loaded.storage);
  array.size = size;
  array.rows = rows;
  array.cols = cols;
}

template void save_array_fields(cereal::BinaryOutputArchive&, array_t<double> const&);
template void save_array_fields(cereal::BinaryOutputArchive&, array_t<bool> const&);
template void save_array_fields(cereal::BinaryOutputArchive&, array_t<std::complex<double>> const&);
template void load_array_fields(cereal::BinaryInputArchive&, array_t<double>&);
template void load_array_fields(cereal::BinaryInputArchive&, array_t<bool>&);
template void load_array_fields(cereal::BinaryInputArchive&, array_t<std::complex<double>>&);

} // namespace kestro::core
