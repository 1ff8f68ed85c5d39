// Records of plain values: arrays, variables and the session value maps of a
// project (keyed variables and double, mask and complex arrays).
//
//   save_array(out, x_train);                       // class version once, size, rows, cols, elements
//   load_session_value_map(in, storage.session_variables);
//
// Each record starts with the class version of its value type at that type's
// first occurrence in the archive. Loading checks every count and size against
// the bytes left before allocating, refuses an array whose rows * cols differs
// from its size, and shares a variable value that an earlier record of the
// same archive introduced. Loads need the system's binary_input_archive
// wherever a variable is read (its value is a tracked pointer).
#pragma once

#include <complex>
#include <string>
#include <unordered_map>

#include "core/array.hpp"
#include "core/variable.hpp"

namespace kestro::core::serialization {

/// Array record of `array` (T = double, bool or std::complex<double>).
template <class T>
void save_array(cereal::BinaryOutputArchive& ar, array_t<T> const& array);
/// Reads an array record into `array`; on failure `array` is unchanged.
template <class T>
void load_array(cereal::BinaryInputArchive& ar, array_t<T>& array);

/// Variable record: class version of variable_t once, name, flag, value cell.
void save_variable(cereal::BinaryOutputArchive& ar, variable_t const& variable);
/// Reads a variable record into `variable`; on failure `variable` is unchanged.
void load_variable(cereal::BinaryInputArchive& ar, variable_t& variable);

/// A session value map: a uint64 count, then per entry in iteration order the
/// key (text) and the value's record. T = variable_t or array_t of double,
/// bool or std::complex<double>.
template <class T>
void save_session_value_map(cereal::BinaryOutputArchive& ar, std::unordered_map<std::string, T> const& map);

/// Reads a session value map and replaces `map` with it once every entry is
/// read (on failure `map` is unchanged). Of two entries with one key the first
/// stays; the second is still read, so later records may refer to its values.
template <class T>
void load_session_value_map(cereal::BinaryInputArchive& ar, std::unordered_map<std::string, T>& map);

} // namespace kestro::core::serialization
