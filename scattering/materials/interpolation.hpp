// Table interpolation of the scattering factors: linear and log-log, over an
// ascending abscissa table and a value table of at least the same length.
//
//   double f1 = kestro::interpolate(energy, energies, f1_values, true);
//   double f2 = kestro::log_interpolate(energy, energies, f2_values, true);
//
// Both find the first abscissa not below x by binary search. Inside the table
// they interpolate between that point and the one before; an x equal to an end
// point answers that point's value. Outside the table they either fail
// (raise = true, kestro_exc with the x value and the violated bound) or answer
// the nearest end value unchanged (raise = false).
//
// A table that cannot be read is always refused, with either setting of raise:
// an empty abscissa table, a value table shorter than the abscissa table, and a
// NaN x (which has no place in an ordered table). Nothing is read outside the
// tables, and nothing is allocated unless an error is thrown.
#pragma once

#include <cmath>
#include <cstddef>

namespace kestro {

namespace interpolation_detail {

/// Throws kestro_exc "interpolation error: x value (X) is too large, xmax=L".
[[noreturn]] void too_large(double x, double xmax);
/// Throws kestro_exc "interpolation error: x value (X)is too small, xmin=F".
[[noreturn]] void too_small(double x, double xmin);
/// Throws the kestro_exc of a table that cannot be read or a NaN x.
[[noreturn]] void unreadable(std::size_t abscissae, std::size_t values, double x);

/// The first position of the ascending, non-empty table `xs` whose value is
/// not less than x (xs.size() when there is none): std::lower_bound's answer,
/// found by a binary search without data-dependent branches, so that the
/// search of one evaluation does not stall the next.
template <class T>
std::size_t first_not_below(double x, T const& xs) {
  std::size_t base = 0;
  std::size_t n = xs.size();
  while (n > 1) {
    std::size_t const half = n / 2;
    base += xs[base + half - 1] < x ? half : 0;
    n -= half;
  }
  return base + (xs[base] < x ? 1 : 0);
}

/// Position p (1 <= p < size) of the interval [xs[p-1], xs[p]] holding x, or
/// 0 when an end value answers; `end_value` is then set to that value.
template <class T>
std::size_t locate(double x, T const& xs, T const& ys, bool raise, double& end_value) {
  std::size_t const n = xs.size();
  if (n == 0 || ys.size() < n || std::isnan(x)) unreadable(n, ys.size(), x);
  std::size_t const p = first_not_below(x, xs);
  if (p == n) {
    if (raise) too_large(x, xs[n - 1]);
    end_value = ys[n - 1];
    return 0;
  }
  if (p == 0) {
    if (x < xs[0] && raise) too_small(x, xs[0]);
    end_value = ys[0];
    return 0;
  }
  return p;
}

/// Linear interpolation inside the interval ending at position p.
template <class T>
double linear_at(std::size_t p, double x, T const& xs, T const& ys) {
  double const a = xs[p - 1];
  return (x - a) / (xs[p] - a) * (ys[p] - ys[p - 1]) + ys[p - 1];
}

/// Log-log interpolation from the logarithms of x, of the interval's two
/// abscissae and of its two values.
inline double log_linear_at(double log_x, double log_xa, double log_xb, double log_ya, double log_yb) {
  return std::exp((log_x - log_xa) / (log_xb - log_xa) * (log_yb - log_ya) + log_ya);
}

} // namespace interpolation_detail

/// Linear interpolation of the table (xs, ys) at x.
template <class T>
double interpolate(double x, T const& xs, T const& ys, bool raise) {
  double end_value = 0.0;
  std::size_t const p = interpolation_detail::locate(x, xs, ys, raise, end_value);
  if (p == 0) return end_value;
  return interpolation_detail::linear_at(p, x, xs, ys);
}

/// Interpolation of the table (xs, ys) at x that is linear on logarithmic
/// axes for both x and y; values outside the table are answered as stored.
template <class T>
double log_interpolate(double x, T const& xs, T const& ys, bool raise) {
  double end_value = 0.0;
  std::size_t const p = interpolation_detail::locate(x, xs, ys, raise, end_value);
  if (p == 0) return end_value;
  return interpolation_detail::log_linear_at(std::log(x), std::log(xs[p - 1]), std::log(xs[p]), std::log(ys[p - 1]),
                                             std::log(ys[p]));
}

} // namespace kestro
