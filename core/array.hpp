// Shared numeric arrays: the parameter-value vectors, the regressor's training
// data and a project's double, mask and complex session arrays.
//
//   array_t<double> a(6);             // 1 x 6, owned, values not set
//   a.reshape(2, 3);
//   array_t<double> b = a;            // shares the elements, own shape
//   b.at(5) = 1.0;                    // a.at(5) is 1.0 too
//   double buffer[4];
//   array_t<double> view(buffer, 4);  // borrows: never frees `buffer`
//
// The four fields are public: bulk readers and writers use the raw pointer of
// `storage` and read `size`, `rows` and `cols` directly. Whoever sets them
// keeps the invariants: rows * cols == size, and storage holds at least size
// elements (null when size is 0 and the array owns nothing).
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core {

/// Deleter of array storage, over the array type T[]: frees the elements as an
/// array unless the memory is borrowed.
template <class T>
struct array_delete;

template <class T>
struct array_delete<T[]> {
  /// Set for memory the array does not own; then nothing is freed.
  bool borrowed = false;
  void operator()(T* elements) const noexcept {
    if (!borrowed) delete[] elements;
  }
};

/// Shared storage of T (double, std::complex<double>, unsigned long or bool)
/// with a shape. Copies share the elements and copy the shape; reshaping one
/// copy leaves the others' shapes alone.
template <class T>
class array_t {
public:
  /// No elements: size 0, shape 1 x 0, no storage.
  array_t() = default;
  /// n elements of new owned storage whose values are not set (none when n is
  /// 0); shape 1 x n. A count too large for the element size throws
  /// std::bad_array_new_length, an allocation failure std::bad_alloc.
  explicit array_t(std::uint64_t n);
  /// A view of n elements at `elements`, which the array never frees and which
  /// must outlive every copy; shape 1 x n. A null pointer throws kestro_exc
  /// "array_t: nullptr is not allowed".
  array_t(T* elements, std::uint64_t n);
  array_t(array_t const&) = default;
  array_t& operator=(array_t const&) = default;
  virtual ~array_t() = default;

  /// Sets the shape. Refuses (kestro_exc "attempt to set the wrong shape, the
  /// number of rows and columns doesn't correspond to the size", shape
  /// unchanged) a product other than size, computed without overflow.
  void reshape(std::uint64_t new_rows, std::uint64_t new_cols);

  /// The element at `index`; index >= size throws kestro_exc "out of range array_t::at".
  T& at(std::uint64_t index);
  T const& at(std::uint64_t index) const;

  /// Sets every element to zero; an array of size 0 throws kestro_exc
  /// "operation is not allowed on zero size array".
  void fill_zero();

  /// The elements (first element), deleted by array_delete<T[]>; null when
  /// there are none.
  std::shared_ptr<T> storage;
  std::uint64_t size = 0;
  std::uint64_t rows = 1;
  std::uint64_t cols = 0;
};

/// Whether rows * cols equals size, computed without overflow.
bool shape_matches(std::uint64_t rows, std::uint64_t cols, std::uint64_t size) noexcept;

/// Writes the fields of an array record, without the class version (the caller
/// writes that at the class's first occurrence): size, rows, cols (uint64
/// each), then the size elements: 8 bytes per double, 16 per complex (real,
/// then imaginary), one byte 0 or 1 per bool. For T = double, bool and
/// std::complex<double>.
template <class T>
void save_array_fields(cereal::BinaryOutputArchive& ar, array_t<T> const& array);

/// Reads what save_array_fields wrote into `array`. A size whose elements
/// cannot fit in the bytes left of the archive, an array without columns
/// whose rows (more than one) exceed the bytes left, or a shape whose product differs
/// from the size, throws before anything is allocated; the elements are
/// read into new owned storage that replaces the array's only once all of them
/// are in (for size 0 the storage is left as it was). Bytes of a bool array are
/// mapped non-zero to true. On failure `array` is unchanged.
template <class T>
void load_array_fields(cereal::BinaryInputArchive& ar, array_t<T>& array);

extern template class array_t<double>;
extern template class array_t<std::complex<double>>;
extern template class array_t<unsigned long>;
extern template class array_t<bool>;

} // namespace kestro::core
