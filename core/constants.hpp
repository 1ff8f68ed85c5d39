// Small fixed-size math values of the scattering computations and the one
// constants object every module builds at load time.
//
//   kestro::core::constants_t const constants;            // once per module, at load time
//   constants.unit_matrix.at(1, 1);                        // (1, 0)
//   kestro::zero_to_epsilon({-1e-9, 2e-9}, 1e-6);          // (-1e-6, 2e-15)
//
// Both math types keep their elements inline, in row-major order, after the
// pointer of their (empty) virtual destructor.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace kestro::math {

/// A rows x cols matrix of T, elements inline in row-major order.
template <class T, std::size_t Rows, std::size_t Cols>
class transfer_matrix_t {
public:
  /// All elements T{}.
  transfer_matrix_t() = default;
  /// Elements in row-major order.
  explicit transfer_matrix_t(std::array<T, Rows * Cols> const& values) : elements(values) {}
  virtual ~transfer_matrix_t() {}

  T& at(std::size_t row, std::size_t col) { return elements[row * Cols + col]; }
  T const& at(std::size_t row, std::size_t col) const { return elements[row * Cols + col]; }
  /// The elements in storage order.
  T const* data() const noexcept { return elements.data(); }
  static constexpr std::size_t size() noexcept { return Rows * Cols; }

private:
  std::array<T, Rows * Cols> elements{};
};

/// A vector of N values of T, elements inline.
template <class T, std::size_t N>
class vector_t {
public:
  /// All elements T{}.
  vector_t() = default;
  explicit vector_t(std::array<T, N> const& values) : elements(values) {}
  virtual ~vector_t() {}

  T& operator[](std::size_t i) { return elements[i]; }
  T const& operator[](std::size_t i) const { return elements[i]; }
  /// The elements in storage order.
  T const* data() const noexcept { return elements.data(); }
  static constexpr std::size_t size() noexcept { return N; }

private:
  std::array<T, N> elements{};
};

} // namespace kestro::math

namespace kestro::core {

/// The module's math constants, in this storage order: the 2 x 2 zero matrix,
/// the 2 x 2 unit matrix (elements (1, 0), (0, 0), (0, 0), (1, 0)) and the
/// zero 2-vector. One object per module is made during the module's
/// load-time initialisation, right after its error objects, and lives until
/// exit; nothing reads it.
class constants_t {
public:
  using complex_type = std::complex<double>;
  using matrix_type = math::transfer_matrix_t<complex_type, 2u, 2u>;
  using vector_type = math::vector_t<complex_type, 2u>;

  constants_t();

  matrix_type const zero_matrix;
  matrix_type const unit_matrix;
  vector_type const zero_vector;
};

} // namespace kestro::core

namespace kestro {

/// Pushes a complex value whose magnitude lies strictly below `eps` out to a
/// real part of magnitude `eps`: answers (sign(Re z) * eps, Im z * eps) when
/// eps > |z| (sign 0 for a zero real part), otherwise z unchanged. The
/// imaginary part is scaled by eps, not replaced: (-1e-9, 2e-9) with eps 1e-6
/// gives (-1e-6, 2e-15), and (3, 4) with eps 5.000001 gives (5.000001, 20.000004).
std::complex<double> zero_to_epsilon(std::complex<double> const& z, double eps);

} // namespace kestro
