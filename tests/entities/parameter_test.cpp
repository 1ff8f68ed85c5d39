// Parameters and expressions: constants, cloning, the parameter walk,
// shaking from a seed, the static value operations, evaluation, GPU
// expression text and the records of constants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/array.hpp"
#include "fixture_tree.hpp"

namespace {

using namespace fixture;
using kestro::core::array_t;
using kestro::core::entities::divide_parameter_h;
using kestro::core::entities::unary_minus_parameter_h;
using kestro::core::entities::value_h;

// The handle takes ownership of a newly made node, so two calls with the same number give two
// separate constants.
parameter_t constant(double v) { return parameter_t(std::make_unique<value_h<parameter_t>>(v)); }

struct name_case {
  double value;
  char const* name;
};

class constant_name : public ::testing::TestWithParam<name_case> {};

// The name carries six decimals and so can lose digits: 1e-7 becomes "0.000000", which no longer
// tells it from zero. A name is for display and cannot be parsed back to the exact value.
TEST_P(constant_name, is_the_value_in_fixed_notation) {
  EXPECT_EQ(constant(GetParam().value).impl->name(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(values, constant_name,
                         ::testing::Values(name_case{2.5, "<constant> 2.500000"},
                                           name_case{1e-7, "<constant> 0.000000"},
                                           name_case{-1.0, "<constant> -1.000000"}));

TEST(constant, answers_and_ignores_every_setter) {
  parameter_t c = constant(2.5);
  auto& i = *c.impl;
  // The counter has to be attached before the setters run; attached later, it could not show that
  // they stay silent.
  event_counter events(c);
  EXPECT_TRUE(i.is_fixed());
  EXPECT_FALSE(i.is_independent());
  EXPECT_FALSE(i.is_trained());
  // A constant answers both bounds with its own value, so its range has zero width. The unit scale
  // relies on a rule for equal bounds to place such a parameter.
  EXPECT_EQ(i.min(false), 2.5);
  EXPECT_EQ(i.max(true), 2.5);
  EXPECT_EQ(i.scale(), 1.0);
  EXPECT_EQ(i.weight(), 1.0);
  EXPECT_EQ(i.error(), 0.0);
  EXPECT_EQ(i.units(), "");
  EXPECT_EQ(i.notes(), "");
  EXPECT_FALSE(i.set_value(7, false, false));
  EXPECT_FALSE(i.set_boundaries(0, 1));
  i.force_value(7, true);
  i.set_name("x");
  EXPECT_EQ(i.value(), 2.5);
  EXPECT_EQ(i(), 2.5);
  EXPECT_EQ(i.name(), "<constant> 2.500000");
  // Adding the two counts checks both kinds of event at once: the sum is zero when neither a value
  // change nor a state change was heard.
  EXPECT_EQ(events.value + events.state, 0);
  EXPECT_TRUE(c.parameters().empty());
}

// A computed parameter is neither fixed nor independent, so is_fixed() alone does not tell whether
// a parameter can be set. Both bounds are answered with 0 although the value is 2, so they must
// not be read as a range around the value.
TEST(expression, answers_of_a_computed_parameter) {
  tree t;
  auto& i = *t.half.impl;
  EXPECT_EQ(i.name(), "");
  EXPECT_EQ(i.units(), "");
  EXPECT_EQ(i.notes(), "");
  EXPECT_EQ(i.min(false), 0.0);
  EXPECT_EQ(i.max(false), 0.0);
  EXPECT_FALSE(i.is_fixed());
  EXPECT_FALSE(i.is_independent());
  EXPECT_FALSE(i.is_trained());
  EXPECT_EQ(i.scale(), 1.0);
  EXPECT_EQ(i.weight(), 1.0);
  EXPECT_FALSE(i.set_value(100, false, false));
  EXPECT_EQ(i.value(), 2.0);
}

// The value is worked out from the operands when it is asked for: with p at 3 the two nodes give
// -3 and 1.5, and once p is 4 the same nodes give -4 and 2 without being rebuilt.
TEST(expression, reads_its_operands_anew_and_each_call_builds_new_nodes) {
  parameter_t p = kestro::standins::free_parameter("p", 3, -10, 10);
  parameter_t neg = -p;
  parameter_t half = p / 2.0;
  EXPECT_EQ(neg.impl->value(), -3.0);
  EXPECT_EQ(half.impl->value(), 1.5);
  set_value(p, 4);
  EXPECT_EQ(neg.impl->value(), -4.0);
  EXPECT_EQ(half.impl->value(), 2.0);
  EXPECT_NE((p / 2.0).get_hash_int(), half.get_hash_int());
  // Negating twice is not folded back to the inner operand: the outer node is again a unary minus,
  // whose operand is the first one.
  EXPECT_NE(dynamic_cast<unary_minus_parameter_h<parameter_t>*>((-neg).impl.get()), nullptr);
}

struct ieee_case {
  char const* name;
  double p;
  double expected;
  bool negate;  // -p, else p / 0
};

class ieee_result : public ::testing::TestWithParam<ieee_case> {
public:
  friend void PrintTo(ieee_case const& c, std::ostream* os) { *os << c.name; }
};

TEST_P(ieee_result, follows_ieee_arithmetic_without_error) {
  auto const& c = GetParam();
  parameter_t p = kestro::standins::free_parameter("p", c.p, -10, 10);
  // The expression node is a temporary that lives until the end of the full expression, long
  // enough for its value to be read.
  double const got = c.negate ? (-p).impl->value() : (p / 0.0).impl->value();
  // NaN compares unequal to itself, so an equality check would fail even on the right result and
  // the case needs its own branch.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_EQ(got, c.expected);
    // Equality treats 0.0 and -0.0 as the same, so the sign bit is compared as well. For
    // "negated_zero" this is the check that tells -0.0 from a plain 0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
  }
}

double const inf = std::numeric_limits<double>::infinity();
double const nan = std::numeric_limits<double>::quiet_NaN();

// The last argument turns the case name into the test name. GoogleTest accepts only letters,
// digits and underscores there and needs the names to be unique within the suite, so a new case
// must follow both rules.
INSTANTIATE_TEST_SUITE_P(cases, ieee_result,
                         ::testing::Values(ieee_case{"positive_over_zero", 3, inf, false},
                                           ieee_case{"negative_over_zero", -3, -inf, false},
                                           ieee_case{"zero_over_zero", 0, nan, false},
                                           ieee_case{"negated_zero", 0, -0.0, true},
                                           ieee_case{"negated_nan", nan, nan, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// Refusal comes at two moments. The operators throw while the node is being built, whereas a
// default-made node exists with an empty operand and throws once its value is read.
TEST(expression, over_an_empty_parameter_is_refused) {
  parameter_t empty;
  EXPECT_THROW(-empty, kestro::kestro_exc);
  EXPECT_THROW(empty / 2.0, kestro::kestro_exc);
  // A node whose operand is empty (a loaded record with id 0) refuses to be read.
  parameter_t node(std::make_unique<unary_minus_parameter_h<parameter_t>>());
  EXPECT_THROW(node.impl->value(), kestro::kestro_exc);
  parameter_t quotient(std::make_unique<divide_parameter_h<parameter_t>>());
  EXPECT_THROW(quotient.impl->value(), kestro::kestro_exc);
}

// The walk goes through nested nodes down to the independent parameters: -(p / 2.0) holds two
// nodes and the constant 2, yet p alone is reported. A parameter that is not listed is left out of
// parameters(), but iterate_parameters still visits it when its second argument is true.
TEST(expression, parameter_walk_reports_only_listed_independent_operands) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  parameter_t hidden = kestro::standins::free_parameter("hidden", 1, 0, 2, false, false);
  EXPECT_EQ(ids((-(p / 2.0)).parameters()), std::vector<unsigned long>{p.get_hash_int()});
  EXPECT_TRUE((-(hidden / 2.0)).parameters().empty());
  int deep = 0, shallow = 0;
  hidden.iterate_parameters([&](parameter_t&) { ++deep; }, true);
  hidden.iterate_parameters([&](parameter_t&) { ++shallow; }, false);
  EXPECT_EQ(deep, 1);
  EXPECT_EQ(shallow, 0);
  int on_constant = 0;
  constant(1).iterate_parameters([&](parameter_t&) { ++on_constant; }, true);
  EXPECT_EQ(on_constant, 0);
}

// Cloning treats the kinds differently: an independent parameter comes back as the same identity,
// while constants and expression nodes are made anew. A cloned expression therefore still follows
// the original p but shares no node with its source.
TEST(clone, shares_independent_parameters_and_copies_nodes_and_constants) {
  parameter_t p = kestro::standins::free_parameter("p", 3, -10, 10);
  EXPECT_EQ(parameter_t::clone(p).get_hash_int(), p.get_hash_int());

  parameter_t c = constant(2.5);
  // A new constant is listed, so the flag is switched off first; otherwise the check on the copy
  // could not tell a copied flag from a default one.
  c.impl->listed = false;
  parameter_t cc = parameter_t::clone(c);
  EXPECT_NE(cc.get_hash_int(), c.get_hash_int());
  EXPECT_EQ(cc.impl->value(), 2.5);
  EXPECT_FALSE(cc.impl->listed);

  parameter_t e = -(p / 2.0);
  // The member clone() hands back a raw pointer that the caller owns, so it goes straight into a
  // unique_ptr.
  std::unique_ptr<parameter_t> copy(e.clone());
  // Casting to a reference throws std::bad_cast when the node has another type, so a clone of the
  // wrong shape ends the test here instead of being read wrongly.
  auto& outer = dynamic_cast<unary_minus_parameter_h<parameter_t>&>(*copy->impl);
  auto& source_outer = dynamic_cast<unary_minus_parameter_h<parameter_t>&>(*e.impl);
  auto& inner = dynamic_cast<divide_parameter_h<parameter_t>&>(*outer.operand.impl);
  auto& source_inner = dynamic_cast<divide_parameter_h<parameter_t>&>(*source_outer.operand.impl);
  EXPECT_NE(&outer, &source_outer);
  EXPECT_NE(&inner, &source_inner);
  EXPECT_NE(inner.right.get_hash_int(), source_inner.right.get_hash_int());
  EXPECT_EQ(inner.left.get_hash_int(), p.get_hash_int());

  event_counter copy_events(*copy);  // the clone is wired to its new operands
  // One change of the shared p reaches both trees: -(8 / 2) is -4 in the copy and in the source,
  // and the copy relays it once.
  set_value(p, 8);
  EXPECT_EQ(copy->impl->value(), -4.0);
  EXPECT_EQ(e.impl->value(), -4.0);
  EXPECT_EQ(copy_events.value, 1);
}

// The search includes the parameter itself and the operands of an expression. An empty handle is
// an error on either side of the call, not a plain "no".
TEST(membership, a_parameter_has_itself_and_refuses_empty_handles) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 2);
  parameter_t empty;
  EXPECT_TRUE(p.has(p));
  EXPECT_FALSE(p.has(q));
  EXPECT_TRUE((p / 2.0).has(p));
  EXPECT_THROW(p.has(empty), kestro::kestro_exc);
  EXPECT_THROW(empty.has(p), kestro::kestro_exc);
}

/// The draw of the documented recipe: generate_canonical<double, 53> over mt19937(seed).
double canonical(int seed) {
  // The cast wraps negative seeds modulo 2^32, so -1 seeds the generator with 4294967295 and the
  // smallest int with 2147483648.
  std::mt19937 g(static_cast<std::uint32_t>(seed));
  // The two draws stand in separate statements because their order matters: the first gives the
  // low 32 bits and the second the high 32. Within one expression the compiler could evaluate them
  // in either order.
  double const g1 = g();
  double const g2 = g();
  double r = (g1 + g2 * 4294967296.0) * std::ldexp(1.0, -64);
  // The 64-bit sum is rounded to a double's 53 bits, so draws close to 2^64 can round up to
  // exactly 1. The result is then lowered to the largest double below 1, which keeps the range
  // half open.
  if (r >= 1.0) r = std::nextafter(1.0, 0.0);
  return r;
}

/// The documented recipe's value between lo and hi.
double recipe(int seed, double lo, double hi) { return (hi - lo) * canonical(seed) + lo; }

TEST(shake_seed, follows_the_documented_recipe) {
  for (int seed : {0, 1, 42, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    parameter_t p = kestro::standins::free_parameter("p", 0, -3, 5);
    p.shake(seed);
    EXPECT_EQ(value_of(p), recipe(seed, -3, 5)) << seed;
    // The second comparison needs a freshly seeded generator, since the distribution must consume
    // the same first draws as the recipe did. The comparisons are exact, so a change in the order
    // of arithmetic can break them.
    std::mt19937 g(static_cast<std::uint32_t>(seed));
    EXPECT_EQ(value_of(p), std::uniform_real_distribution<double>(-3, 5)(g)) << seed;
  }
}

TEST(shake_seed, equal_bounds_give_the_bound_and_fixed_parameters_stay) {
  parameter_t flat = kestro::standins::free_parameter("flat", 0, 2, 2);
  // With both bounds at 2 the recipe gives (2 - 2) * r + 2, which is 2 for any draw.
  flat.shake(7);
  EXPECT_EQ(value_of(flat), 2.0);
  parameter_t fixed = kestro::standins::free_parameter("fixed", 1.5, 0, 10, true);
  event_counter events(fixed);
  fixed.shake(7);
  EXPECT_EQ(value_of(fixed), 1.5);
  EXPECT_EQ(events.value, 0);
  parameter_t c = constant(3);
  c.shake(7);
  EXPECT_EQ(c.impl->value(), 3.0);
}

// A span from -largest to largest is twice the largest double, so computing hi - lo overflows to
// infinity.
double const largest = std::numeric_limits<double>::max();

// Two suites share this type: one with finite bounds whose span overflows, and one with an
// infinite or NaN bound.
struct wide_bounds_case {
  char const* name;
  double lo, hi;
};

// GoogleTest finds this overload through the argument's namespace and shows the case name in
// failure messages; without it the struct would be printed as raw bytes.
void PrintTo(wide_bounds_case const& c, std::ostream* os) { *os << c.name; }

class shake_wide_bounds : public ::testing::TestWithParam<wide_bounds_case> {};

// Finite bounds whose span exceeds the largest double: every draw is a
// finite value within the bounds, the weighted mean lo (1 - r) + hi r of the
// recipe's r.
TEST_P(shake_wide_bounds, give_finite_values_within_the_bounds) {
  auto const& c = GetParam();
  for (int seed : {0, 1, 2, 12345, -1, std::numeric_limits<int>::max()}) {
    parameter_t p = kestro::standins::free_parameter("p", 0, c.lo, c.hi);
    p.shake(seed);
    double const v = value_of(p);
    EXPECT_TRUE(std::isfinite(v)) << seed;
    EXPECT_GE(v, c.lo) << seed;
    EXPECT_LE(v, c.hi) << seed;
    double const r = canonical(seed);
    // Each product stays finite because r lies between 0 and 1. The plain form would need hi - lo,
    // which for the "symmetric" case is 3.4e308 and beyond the largest double of about 1.8e308.
    EXPECT_EQ(v, c.lo * (1.0 - r) + c.hi * r) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(cases, shake_wide_bounds,
                         ::testing::Values(wide_bounds_case{"largest_doubles", -largest, largest},
                                           wide_bounds_case{"symmetric", -1.7e308, 1.7e308},
                                           wide_bounds_case{"just_over", -1e308, 0.9e308}),
                         [](auto const& info) { return std::string(info.param.name); });

class shake_unbounded : public ::testing::TestWithParam<wide_bounds_case> {};

// No value lies uniformly between an infinite or NaN bound and another: the
// shake is refused by name and the value stays.
TEST_P(shake_unbounded, is_refused_and_keeps_the_value) {
  auto const& c = GetParam();
  parameter_t p = kestro::standins::free_parameter("p", 0.5, c.lo, c.hi);
  // The error is caught by hand because its text is checked too. FAIL() leaves the test when
  // nothing was thrown, so the value check below runs after a real refusal.
  try {
    p.shake(7);
    FAIL() << "no error";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_NE(std::string(e.what()).find("the boundaries of a shaken parameter must be finite: parameter 'p'"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(value_of(p), 0.5);
  // The same bounds are harmless on a fixed parameter: it is skipped without its bounds being
  // refused.
  parameter_t fixed = kestro::standins::free_parameter("fixed", 0.5, c.lo, c.hi, true);
  EXPECT_NO_THROW(fixed.shake(7)) << "a fixed parameter is not drawn";
}

// "both_the_same_infinity" has equal bounds but is still refused, unlike the finite pair 2 and 2,
// which gives the bound itself.
INSTANTIATE_TEST_SUITE_P(cases, shake_unbounded,
                         ::testing::Values(wide_bounds_case{"both_infinite", -inf, inf},
                                           wide_bounds_case{"upper_infinite", 0, inf},
                                           wide_bounds_case{"lower_infinite", -inf, 0},
                                           wide_bounds_case{"both_the_same_infinity", inf, inf},
                                           wide_bounds_case{"nan_lower", nan, 1},
                                           wide_bounds_case{"nan_upper", 0, nan}),
                         [](auto const& info) { return std::string(info.param.name); });

struct unit_scale_case {
  char const* name;
  double lo, hi;
  double value;   // a value within the bounds
  double scaled;  // its place on the unit scale
};

void PrintTo(unit_scale_case const& c, std::ostream* os) { *os << c.name; }

class unit_scale : public ::testing::TestWithParam<unit_scale_case> {};

// The targets of training and the write-back of a prediction: a value maps
// to its place between the bounds and back, also where the bounds are equal
// (one allowed value, place 0) or their span overflows.
TEST_P(unit_scale, maps_values_to_their_place_between_the_bounds_and_back) {
  auto const& c = GetParam();
  std::vector<parameter_t> list{kestro::standins::free_parameter("p", c.value, c.lo, c.hi)};
  // The array must have as many elements as the list has parameters; a different size is refused.
  array_t<double> out(1);
  parameter_t::get_scaled_parameter_values(list, out);
  EXPECT_EQ(out.at(0), c.scaled);
  EXPECT_EQ(parameter_t::to_unit_scale(c.value, c.lo, c.hi), c.scaled);
  EXPECT_EQ(parameter_t::from_unit_scale(c.scaled, c.lo, c.hi), c.value);
  EXPECT_EQ(parameter_t::from_unit_scale(0.0, c.lo, c.hi), c.lo);
  EXPECT_EQ(parameter_t::from_unit_scale(1.0, c.lo, c.hi), c.hi);
}

// "ordinary" gives (3 - 2) / (6 - 2) = 0.25, and back 2 + 4 * 0.25 = 3. For "largest_doubles" the
// plain quotient would divide by infinity and give 0, while the right place of 0 is the middle,
// 0.5.
INSTANTIATE_TEST_SUITE_P(cases, unit_scale,
                         ::testing::Values(unit_scale_case{"ordinary", 2, 6, 3, 0.25},
                                           unit_scale_case{"equal_bounds", 4, 4, 4, 0.0},
                                           unit_scale_case{"largest_doubles", -largest, largest, 0, 0.5},
                                           unit_scale_case{"wide_at_the_upper_bound", -1.7e308, 1.7e308, 1.7e308,
                                                           1.0}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(unit_scale, follows_the_plain_formulas_where_the_span_is_finite) {
  // The same number serves as a place in one check and as a value in the other. Places outside 0
  // to 1 are not clamped: 1.5 maps to -3 + 8 * 1.5 = 9, above the upper bound of 5.
  for (double s : {0.0, 0.1, 0.3, 0.7, 1.0, -0.5, 1.5}) {
    EXPECT_EQ(parameter_t::from_unit_scale(s, -3, 5), -3 + (5 - -3) * s) << s;
    EXPECT_EQ(parameter_t::to_unit_scale(s, -3, 5), (s - -3) / (5 - -3)) << s;
  }
  // Equal bounds: one allowed value, whatever the prediction.
  EXPECT_EQ(parameter_t::from_unit_scale(0.7, 2, 2), 2.0);
  // Even a value off the single allowed one gets place 0, where the plain quotient would be 1 / 0.
  EXPECT_EQ(parameter_t::to_unit_scale(3, 2, 2), 0.0);
}

TEST(value_operations, move_numbers_between_parameters_and_arrays) {
  std::vector<parameter_t> list{kestro::standins::free_parameter("p", 2, 2, 6),
                                kestro::standins::free_parameter("q", 6, 2, 6)};
  array_t<double> out(2);
  parameter_t::get_parameter_values(list, out);
  EXPECT_EQ(out.at(0), 2.0);
  EXPECT_EQ(out.at(1), 6.0);
  parameter_t::get_scaled_parameter_values(list, out);
  EXPECT_EQ(out.at(0), 0.0);
  EXPECT_EQ(out.at(1), 1.0);
  array_t<double> in(2);
  in.at(0) = 3.0;
  in.at(1) = 5.0;
  parameter_t::set_parameter_values(list, in, true);
  EXPECT_EQ(value_of(list[0]), 3.0);
  // The errors are taken from the same array as the values, so q ends with value and error both at
  // 5.
  parameter_t::set_parameter_errors(list, in);
  EXPECT_EQ(list[1].impl->error(), 5.0);

  std::vector<parameter_t> constants{constant(4)};
  array_t<double> one(1);
  parameter_t::get_scaled_parameter_values(constants, one);
  EXPECT_EQ(one.at(0), 0.0) << "equal bounds: the one allowed value is place 0";

  // No parameters and a default-made array count as matching sizes, so the call is a valid no-op.
  std::vector<parameter_t> none;
  array_t<double> empty;
  EXPECT_NO_THROW(parameter_t::get_parameter_values(none, empty));
}

TEST(value_operations, a_size_mismatch_touches_nothing) {
  std::vector<parameter_t> list{kestro::standins::free_parameter("p", 2, 0, 6),
                                kestro::standins::free_parameter("q", 3, 0, 6)};
  array_t<double> three(3);
  // The 9 is a marker for both directions: p would turn into 9 if writing began before the sizes
  // were compared, and the marker itself would be overwritten if reading did.
  three.at(0) = 9;
  try {
    parameter_t::set_parameter_values(list, three, false);
    FAIL();
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "values size mismatch");
  }
  EXPECT_EQ(value_of(list[0]), 2.0);
  EXPECT_THROW(parameter_t::get_parameter_values(list, three), kestro::kestro_exc);
  EXPECT_EQ(three.at(0), 9.0);
}

TEST(gpu_expression, writes_nodes_around_their_operands) {
  parameter_t p = kestro::standins::free_parameter("p", 3, -10, 10);
  // The node writes the brackets and the operator and calls back for its operands. This writer
  // knows p by identity and prints "2" for anything else, which suffices because the constant 2 is
  // the one other operand used.
  auto writer = [&p](std::ostream& out, parameter_t const& operand) {
    out << (operand.get_hash_int() == p.get_hash_int() ? "p" : "2");
  };
  std::ostringstream neg, half, nested, of_constant;
  EXPECT_TRUE((-p).impl->emit_jit_param_expr(neg, writer, ""));
  EXPECT_TRUE((p / 2.0).impl->emit_jit_param_expr(half, writer, nullptr));
  EXPECT_EQ(neg.str(), "(-(p))");
  EXPECT_EQ(half.str(), "(p / 2)");
  // Constants and independent parameters answer false and write nothing, so a caller has to
  // produce their text itself.
  EXPECT_FALSE(constant(2).impl->emit_jit_param_expr(of_constant, writer, ""));
  EXPECT_FALSE(p.impl->emit_jit_param_expr(of_constant, writer, ""));
  EXPECT_EQ(of_constant.str(), "");

  std::ostringstream partial;
  // An empty std::function throws when it is called, by which time the opening bracket is already
  // out. Text written before a failure is not taken back, so the caller must discard the stream.
  EXPECT_THROW((p / 2.0).impl->emit_jit_param_expr(partial, {}, ""), std::bad_function_call);
  EXPECT_EQ(partial.str(), "(");
}

std::string bytes_of(std::string const& s) {
  std::string hex;
  char buffer[4];
  // Reading the bytes as unsigned keeps F0 from being sign-extended to FFFFFFF0, which would not
  // fit the buffer of two digits, a blank and the terminating zero.
  for (unsigned char c : s) {
    std::snprintf(buffer, sizeof buffer, "%02X ", c);
    hex += buffer;
  }
  return hex;
}

TEST(constant_record, is_version_flag_and_value_with_the_version_once) {
  std::ostringstream stream;
  {
    // Both records go through one archive, because the version is written once per archive: the
    // first record takes 4 + 1 + 8 = 13 bytes and the second 1 + 8 = 9. The doubles appear in the
    // machine's byte order, so the expected text holds on little-endian platforms, where 2.5 ends
    // in 04 40.
    cereal::BinaryOutputArchive ar(stream);
    value_h<parameter_t>(2.5).save(ar, 0);
    value_h<parameter_t> second(-1.0);
    second.listed = false;
    second.save(ar, 0);
  }
  EXPECT_EQ(bytes_of(stream.str()),
            "00 00 00 00 01 00 00 00 00 00 00 04 40 "
            "00 00 00 00 00 00 00 F0 BF ");
}

} // namespace
