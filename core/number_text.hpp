// Numbers as text, independent of the process locale.
//
// printf's "%f" and std::to_string follow LC_NUMERIC, so a program that
// selects a locale with a decimal comma (Python's locale.setlocale, a GUI
// toolkit) would change the numbers in messages and keys. std::to_chars and
// std::from_chars behave as the "C" locale always.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace kestro {

/// Fixed notation of a double needs at most 309 integer digits, a sign, the
/// point and the decimals.
inline constexpr std::size_t max_fixed_chars = 330;

/// Appends `value` in fixed notation with `decimals` digits after the point
/// (at most 16), as printf("%.*f") prints it in the "C" locale.
inline void append_fixed(std::string& out, double value, int decimals) {
  char buffer[max_fixed_chars];
  std::to_chars_result const r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  out.append(buffer, r.ptr);
}

/// `value` as std::to_string prints a double in the "C" locale ("%f").
inline std::string fixed_text(double value) {
  std::string out;
  append_fixed(out, value, 6);
  return out;
}

/// The shortest text that reads back as `value` ("0", "7", "0.1", "1e-300",
/// "nan", "inf", "-inf"), in the "C" locale.
inline std::string shortest_text(double value) {
  char buffer[32];
  std::to_chars_result const r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

} // namespace kestro
