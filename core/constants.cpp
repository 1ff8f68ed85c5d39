// The math constants object and zero_to_epsilon.
#include "core/constants.hpp"

#include <cmath>

namespace kestro::core {

// Fills the fixed zero and unit values at construction, and separately moves near-zero complex
// numbers without keeping any state.
constants_t::constants_t()
    : zero_matrix(),
      unit_matrix({complex_type(1.0, 0.0), complex_type(0.0, 0.0), complex_type(0.0, 0.0), complex_type(1.0, 0.0)}),
      zero_vector() {}

} // namespace kestro::core

namespace kestro {

std::complex<double> zero_to_epsilon(std::complex<double> const& z, double eps) {
  // The negated comparison also returns z unchanged when its magnitude or eps is NaN.
  if (!(eps > std::abs(z))) return z;
  double const re = z.real();
  double const sign = re > 0.0 ? 1.0 : (re < 0.0 ? -1.0 : 0.0);
  return {sign * eps, z.imag() * eps};
}

} // namespace kestro
