// The chemical formula reader and formula_to_record.
#include "scattering/materials/formula.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "scattering/materials/database.hpp"

namespace kestro::scattering::mdb {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool at_end(formula_cursor const& c) { return c.position >= c.text.size(); }
unsigned char peek(formula_cursor const& c, std::uint64_t ahead = 0) {
  std::uint64_t const at = c.position + ahead;
  return at < c.text.size() ? static_cast<unsigned char>(c.text[at]) : 0;
}
bool has(formula_cursor const& c, std::uint64_t ahead = 0) { return c.position + ahead < c.text.size(); }

void skip_space(formula_cursor& c) {
  while (!at_end(c) && is_space(peek(c))) ++c.position;
}

/// The digits from the cursor on (possibly none), consumed.
std::string take_digits(formula_cursor& c) {
  std::uint64_t const start = c.position;
  while (!at_end(c) && is_digit(peek(c))) ++c.position;
  return c.text.substr(start, c.position - start);
}

void scale(std::vector<formula_token>& tokens, double multiplier) {
  if (multiplier == 1.0) return;
  for (auto& t : tokens) t.count *= multiplier;
}

void append(std::vector<formula_token>& to, std::vector<formula_token>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

formula_token read_element(formula_cursor& c) {
  formula_token token;
  std::uint64_t const start = c.position++;
  while (!at_end(c) && is_lower(peek(c))) ++c.position;
  token.symbol = c.text.substr(start, c.position - start);
  if (peek(c) == '[' && has(c, 1) && peek(c, 1) >= '1' && peek(c, 1) <= '9') {
    ++c.position;
    std::string const digits = take_digits(c);
    if (at_end(c) || peek(c) != ']') kestro_throw("Invalid formula format: missing closing ']' for isotope");
    ++c.position;
    token.isotope = std::stoi(digits);
  }
  if (peek(c) == '{' && has(c)) {
    ++c.position;
    std::string const digits = take_digits(c);
    if (at_end(c) || (peek(c) != '+' && peek(c) != '-'))
      kestro_throw("Invalid formula format: expected '+' or '-' in ion specification");
    bool const negative = peek(c) == '-';
    ++c.position;
    if (at_end(c) || peek(c) != '}') kestro_throw("Invalid formula format: missing closing '}' for ion");
    ++c.position;
    token.charge = digits.empty() ? 1 : std::stoi(digits);
    if (negative) token.charge = -token.charge;
  }
  double const count = read_formula_number(c);
  token.count = count < 0 ? 1.0 : count;
  return token;
}

/// Digits with at most one point, read as the "C" locale reads them, whatever
/// the process locale (std::stod follows LC_NUMERIC and would stop at the
/// point under a decimal-comma locale). A value beyond a double, or below its
/// normal range, fails as std::stod reports it.
double to_double(std::string_view digits) {
  double value = 0.0;
  std::from_chars_result const r =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || std::fpclassify(value) == FP_SUBNORMAL) throw std::out_of_range("stod");
  return value;
}

/// `count`, or the whole number it lies within a few ulps of. The counts of
/// nested groups are products taken level by level, and a product such as
/// 0.1 * 3 * 10 keeps the rounding of each step (3.0000000000000004); split as
/// it stands it would give three almost empty sites, or one atom too few
/// below a whole number. Only such residues are removed: a count such as 2.5
/// is kept, and no count is rounded down to zero.
double whole_if_rounded(double count) {
  double const whole = std::nearbyint(count);
  if (whole >= 1.0 && std::fabs(count - whole) <= 4.0 * DBL_EPSILON * std::max(1.0, std::fabs(count))) return whole;
  return count;
}

} // namespace

double read_formula_number(formula_cursor& c) {
  if (at_end(c)) return -1.0;
  std::uint64_t const start = c.position;
  if (peek(c) == '.') {
    if (!has(c, 1) || !is_digit(peek(c, 1))) return -1.0;
  } else {
    if (!is_digit(peek(c))) return -1.0;
    take_digits(c);
  }
  if (peek(c) == '.' && has(c, 1) && is_digit(peek(c, 1))) {
    ++c.position;
    take_digits(c);
  }
  // ".5" reads as "0.5" does.
  return to_double(std::string_view(c.text).substr(start, c.position - start));
}

std::vector<formula_token> read_formula_term(formula_cursor& c) {
  skip_space(c);
  if (at_end(c)) return {};
  double multiplier = 1.0;
  if (is_digit(peek(c)) || peek(c) == '.') {
    std::uint64_t const start = c.position;
    double const number = read_formula_number(c);
    bool accepted = false;
    if (number >= 0) {
      skip_space(c);
      accepted = !at_end(c) && (peek(c) == '(' || is_upper(peek(c)));
    }
    if (accepted) multiplier = number;
    else c.position = start;
  }
  if (at_end(c)) return {};
  if (peek(c) == '(') {
    if (c.depth >= max_formula_depth)
      kestro_throw("Invalid formula format: nesting too deep at position " + std::to_string(c.position));
    ++c.position;
    ++c.depth;
    std::vector<formula_token> tokens = read_formula_sequence(c);
    --c.depth;
    skip_space(c);
    if (at_end(c) || peek(c) != ')') kestro_throw("Invalid formula format: missing closing ')'");
    ++c.position;
    double const count = read_formula_number(c);
    if (count >= 0) multiplier *= count;
    scale(tokens, multiplier);
    return tokens;
  }
  if (!is_upper(peek(c)))
    kestro_throw("Invalid formula format: expected element or '(' at position " + std::to_string(c.position));
  std::vector<formula_token> tokens;
  while (!at_end(c) && is_upper(peek(c))) tokens.push_back(read_element(c));
  scale(tokens, multiplier);
  return tokens;
}

std::vector<formula_token> read_formula_sequence(formula_cursor& c) {
  std::vector<formula_token> tokens = read_formula_term(c);
  while (!at_end(c)) {
    skip_space(c);
    if (at_end(c)) break;
    unsigned char const next = peek(c);
    if (next == '+') {
      ++c.position;
      skip_space(c);
      append(tokens, read_formula_term(c));
    } else if (is_upper(next) || next == '(' || next == '.' || is_digit(next)) {
      append(tokens, read_formula_term(c));
    } else {
      break;
    }
  }
  return tokens;
}

std::vector<element_t> formula_elements(std::string const& formula) {
  formula_cursor cursor{formula, 0, 0};
  std::vector<formula_token> const tokens = read_formula_sequence(cursor);
  skip_space(cursor);
  if (!at_end(cursor))
    kestro_throw("Invalid formula format: unexpected character '" + std::string(1, cursor.text[cursor.position]) +
                 "' at position " + std::to_string(cursor.position));
  if (tokens.empty()) kestro_throw("Invalid formula format: no elements found in '" + formula + "'");
  std::vector<element_t> entries;
  entries.reserve(tokens.size());
  for (formula_token const& t : tokens) {
    double const c = whole_if_rounded(t.count);
    // A count of zero would otherwise become one atom at full occupation, and
    // a count beyond the int range cannot be converted to repeats.
    kestro_assert(c != 0.0, "number of repeats of the element == 0");
    kestro_assert(c < 2147483648.0, "number of repeats of the element is out of range");
    auto const n = static_cast<std::int32_t>(std::floor(c));
    double const fraction = c - n;
    entries.emplace_back(t.symbol, t.charge, t.isotope, fraction == 0.0 ? 1.0f : static_cast<float>(fraction),
                         n == 0 ? 1 : n);
  }
  return entries;
}

template <class H>
record_t mdbh_h<H>::formula_to_record(std::string formula, double density) const {
  record_t const stored = find_material_record(formula, materials.amorphous_names, materials.amorphous_records);
  std::vector<element_t> entries = stored.impl ? stored.impl->elements() : formula_elements(formula);
  return record_t(std::unique_ptr<abc_record_i>(
      new amorphous_record_h<record_t>(std::move(formula), density, std::move(entries))));
}

template record_t mdbh_h<mdb_t>::formula_to_record(std::string, double) const;

} // namespace kestro::scattering::mdb
