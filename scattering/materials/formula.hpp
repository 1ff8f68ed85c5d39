// The chemical formula reader: a recursive-descent parser over the bytes of a
// formula such as "H2O", "Fe[56]{3+}2O3" or "2(SiO2)3".
//
//   formula_cursor cursor{"Fe[56]{3+}2O3"};
//   std::vector<formula_token> tokens = read_formula_sequence(cursor);
//   std::vector<element_t> entries = formula_elements("2(H2O)3");   // H x12, O x6
//
// Grammar (ws: any run of whitespace, possibly empty):
//   formula  = sequence ws end
//   sequence = term { ws ( "+" ws term | term starting with A-Z, "(", "." or a digit ) }
//   term     = ws [ [number ws] ( "(" sequence ws ")" [number] | element {element} ) ]
//              (a leading number is a multiplier only before "(" or a capital)
//   element  = A-Z {a-z} [ "[" 1-9 {digit} "]" ] [ "{" {digit} ("+"|"-") "}" ] [number]
//   number   = digits [ "." digits ] | "." digits
// The reader checks syntax only: symbols are not looked up. Bytes are
// classified in the "C" locale (bytes of 0x80 and above are no letters and no
// whitespace). Groups nest at most max_formula_depth deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scattering/materials/records.hpp"

namespace kestro::scattering::mdb {

/// Deepest nesting of groups the reader accepts.
inline constexpr unsigned max_formula_depth = 256;

/// Parser state: a copy of the formula and the index of the next byte.
struct formula_cursor {
  std::string text;
  std::uint64_t position = 0;
  unsigned depth = 0; ///< groups open at the cursor
};

/// One element occurrence: its count includes every enclosing group count
/// and multiplier. Equal symbols are not merged.
struct formula_token {
  std::string symbol;
  std::int32_t isotope = 0;
  std::int32_t charge = 0;
  double count = 1.0;
};

/// The number at the cursor, or -1 (cursor unmoved) when none stands there.
double read_formula_number(formula_cursor& cursor);
/// One term's tokens; empty at the end of the text.
std::vector<formula_token> read_formula_term(formula_cursor& cursor);
/// A sequence of terms; stops before the first byte that cannot continue it.
std::vector<formula_token> read_formula_sequence(formula_cursor& cursor);

/// The element entries of a whole formula, in token order. Throws kestro_exc
/// "Invalid formula format: ..." on a syntax error, and the entry checks'
/// texts on a count of zero ("number of repeats of the element == 0") or a
/// count too large for an int ("number of repeats of the element is out of range").
/// A count within a few ulps of a whole number (the rounding of nested group
/// counts, as in ((H0.1)3)10) is split as that number.
std::vector<element_t> formula_elements(std::string const& formula);

} // namespace kestro::scattering::mdb
