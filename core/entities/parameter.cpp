// The parameter handle, the parameter interface's own operations and constants.
#include "core/entities/parameter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <locale>
#include <ostream>
#include <random>
#include <sstream>

#include <cereal/archives/binary.hpp>

#include "core/entities/gathering.hpp"
#include "core/entities/stack_room.hpp"
#include "core/number_text.hpp"
#include "core/variable.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"

namespace kestro::core {

namespace entities {

template <class P>
abc_parameter_i<P>::~abc_parameter_i() = default;

template <class P>
bool abc_parameter_i<P>::emit_jit_param_expr(std::ostream&, operand_writer_type const&, char const*) const {
  return false;
}

template <class P>
void abc_parameter_i<P>::iterate_variables(typename entity_i<P, variable_t, setting_t>::variable_visitor_type,
                                           bool) {}

template <class P>
void abc_parameter_i<P>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  serialization::save_bool(ar, listed);
}

template <class P>
void abc_parameter_i<P>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  listed = serialization::load_bool(ar);
}

template <class P>
value_h<P>::~value_h() = default;

template <class P>
value_h<P>* value_h<P>::do_clone() const {
  // Built from the value alone, not copy-constructed, so the base part is a default one and
  // `listed` starts out true.
  auto* copy = new value_h(constant_value);
  // Carries the flag over by hand: without this the clone of a constant with `listed` false would
  // come back as true.
  copy->listed = this->listed;
  return copy;
}

template <class P>
double value_h<P>::operator()() {
  return constant_value;
}
template <class P>
double value_h<P>::value() {
  return constant_value;
}
template <class P>
bool value_h<P>::set_value(double, bool, bool) {
  return false;
}
template <class P>
void value_h<P>::force_value(double, bool) {}
template <class P>
void value_h<P>::set_scale(double) {}
template <class P>
double value_h<P>::scale() const {
  return 1.0;
}
template <class P>
void value_h<P>::set_error(double) {}
template <class P>
double value_h<P>::error() const {
  return 0.0;
}
template <class P>
bool value_h<P>::is_fixed() const {
  return true;
}
template <class P>
void value_h<P>::set_fixed(bool) {}
template <class P>
bool value_h<P>::is_trained() const {
  return false;
}
template <class P>
void value_h<P>::set_trained(bool) {}
template <class P>
double value_h<P>::weight() const {
  return 1.0;
}
template <class P>
void value_h<P>::set_weight(double) {}
template <class P>
bool value_h<P>::set_min(double) {
  return false;
}
template <class P>
bool value_h<P>::set_max(double) {
  return false;
}
template <class P>
bool value_h<P>::set_boundaries(double, double) {
  return false;
}
template <class P>
double value_h<P>::min(bool) const {
  // Both bounds equal the value, so to_unit_scale takes its equal-bounds path and puts a constant
  // at 0.
  return constant_value;
}
template <class P>
double value_h<P>::max(bool) const {
  return constant_value;
}
template <class P>
bool value_h<P>::is_independent() const {
  // Because of this answer parameter_t::clone copies a constant instead of sharing it, and
  // parameter walks never offer it to the visitor.
  return false;
}
template <class P>
std::string value_h<P>::units() const {
  return {};
}
template <class P>
bool value_h<P>::set_physical_min(double) {
  return false;
}
template <class P>
bool value_h<P>::set_physical_max(double) {
  return false;
}
template <class P>
bool value_h<P>::set_physical_boundaries(double, double) {
  return false;
}
template <class P>
std::string value_h<P>::name() const {
  return "<constant> " + fixed_text(constant_value);
}
template <class P>
void value_h<P>::set_name(std::string const&) {}
template <class P>
void value_h<P>::set_notes(std::string const&) {}
template <class P>
std::string value_h<P>::notes() const {
  return {};
}
template <class P>
void value_h<P>::set_units(std::string const&) {}

template <class P>
void value_h<P>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  // The version mark, `listed` and the value go out in the order load reads them back; changing
  // one side alone makes existing records unreadable.
  serialization::save_class_version<abc_parameter_i<P>>(ar);
  abc_parameter_i<P>::save(ar, version);
  ar(constant_value);
}

template <class P>
void value_h<P>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_parameter_i<P>>(ar);
  abc_parameter_i<P>::load(ar, version);
  ar(constant_value);
}

// The header declares these instantiations extern, so the member definitions above are compiled
// here for every user. A new member must be defined above this point to be included.
template class abc_parameter_i<parameter_t>;
template class value_h<parameter_t>;

} // namespace entities

parameter_t::parameter_t(std::unique_ptr<implementation_interface>&& implementation)
    : base_type(std::move(implementation)) {}

parameter_t::~parameter_t() = default;

bool parameter_t::has(parameter_t const& parameter) const {
  // The identity test comes first because a walk does not report constants or expressions: without
  // it, a constant would not be found in itself.
  if (get_hash_int() == parameter.get_hash_int()) return true;
  return implementation().has(parameter);
}

void parameter_t::reset(parameter_t const& old_parameter, parameter_t new_parameter) {
  base_type::reset(old_parameter, std::move(new_parameter));
}

void parameter_t::reset(variable_t const& old_variable, variable_t new_variable) {
  base_type::reset(old_variable, std::move(new_variable));
}

void parameter_t::iterate_parameters(parameter_visitor_type visitor, bool deep) {
  if (!impl) return;
  if (impl->is_independent()) {
    // An independent parameter with `listed` false is passed over by a shallow walk and still
    // reported by a deep one.
    if (deep || impl->listed) visitor(*this);
    return;
  }
  // Only constants and expressions get this far; when enter answers false, nothing below this node
  // is walked.
  if (!entities::gathering::enter(entities::gathering_kind::parameters, identity())) return;
  entities::with_stack_room([&] { implementation().iterate_parameters(visitor, deep); });
}

parameter_t* parameter_t::clone() const { return new parameter_t(clone(*this)); }

parameter_t parameter_t::clone(parameter_t const& parameter) {
  if (!parameter.impl || parameter.impl->is_independent()) return parameter;
  // An expression's copy copies its operands first: one level of recursion
  // per level of the expression.
  return entities::with_stack_room([&parameter] {
    // The raw pointer from do_clone is owned by the unique_ptr at once, then the handle's
    // constructor wires the copy to its operands.
    return parameter_t(std::unique_ptr<implementation_interface>(parameter.impl->do_clone()));
  });
}

void parameter_t::shake(int seed) {
  if (!impl) return;
  auto& p = *impl;
  // Tested before the bounds, so a fixed parameter with infinite bounds is left alone and does not
  // throw.
  if (p.is_fixed()) return;
  double const lo = p.min(false);
  double const hi = p.max(false);
  // A draw between unbounded or NaN bounds has no value within them.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    std::ostringstream message;
    message.exceptions(std::ios::badbit);   // memory running out is thrown, not a cut message
    message.imbue(std::locale::classic());  // as the "C" locale writes numbers, whatever the host chose
    message << "the boundaries of a shaken parameter must be finite: parameter '" << p.name() << "' has [" << lo
            << ", " << hi << "]";
    kestro_throw(message.str());
  }
  // The cast wraps a negative seed modulo 2^32, so -1 seeds with 4294967295. Equal seeds give
  // equal r, hence the same relative place between the bounds of any parameter.
  std::mt19937 generator(static_cast<std::uint32_t>(seed));
  // generate_canonical<double, 53> over a 32-bit engine: two draws.
  double const g1 = static_cast<double>(generator());
  // The first draw is the low word and the second the high word; separate statements fix that
  // order.
  double const g2 = static_cast<double>(generator());
  // Joins the words into a 64-bit number and scales it by 2^-64: g1 = 0 and g2 = 2147483648 give
  // 2^63 * 2^-64 = 0.5.
  double r = (g1 + g2 * 4294967296.0) * 0x1p-64;
  // The sum is rounded to 53 bits, so two draws of 4294967295 round up to 2^64 and r becomes 1.0;
  // the largest double below 1 takes its place.
  if (r >= 1.0) r = 0x1.fffffffffffffp-1;
  (void)p.set_value(from_unit_scale(r, lo, hi), false, false);
}

namespace {

/// Whether hi - lo (`span`) overflowed although both bounds are finite.
bool span_overflows(double lo, double hi, double span) noexcept {
  // An infinite bound also makes the span infinite, but halving could not help there, so only
  // finite bounds count.
  return std::isinf(span) && std::isfinite(lo) && std::isfinite(hi);
}

} // namespace

double parameter_t::to_unit_scale(double value, double lo, double hi) noexcept {
  // Without this, equal bounds would divide by zero: a value of 3 in [3, 3] would give 0 / 0, a
  // NaN.
  if (lo == hi) return 0.0;
  double const span = hi - lo;
  // Each term is halved before the subtraction, which leaves the ratio as it was: 0 in [-1.5e308,
  // 1.5e308] gives 0.75e308 / 1.5e308 = 0.5.
  if (span_overflows(lo, hi, span)) return (value * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5);
  // Not clamped: in [2, 6] a value of 3 gives 0.25 and a value of 8 gives 1.5.
  return (value - lo) / span;
}

double parameter_t::from_unit_scale(double scaled, double lo, double hi) noexcept {
  if (lo == hi) return lo;
  double const span = hi - lo;
  // lo + span * scaled is (hi - lo) * scaled + lo bit for bit: IEEE sums and
  // products do not depend on the order of their operands.
  if (!span_overflows(lo, hi, span)) return lo + span * scaled;
  // The bounds have opposite signs here, so neither term nor their sum
  // overflows while scaled lies in [0, 1].
  double const v = lo * (1.0 - scaled) + hi * scaled;
  // The negated form also catches a NaN. Outside [0, 1] the result is extrapolated, not clamped.
  if (!(scaled >= 0.0 && scaled <= 1.0)) return v;
  // Rounding could carry v slightly past a bound. The min and max are needed because lo may be
  // above hi, and std::clamp requires ordered limits.
  return std::clamp(v, std::min(lo, hi), std::max(lo, hi));
}

void parameter_t::check_value_list(std::vector<parameter_t> const& parameters, std::size_t array_size) {
  kestro_assert(parameters.size() == array_size, "values size mismatch");
  // Called only for its throw on an empty handle. The list functions dereference `impl` without a
  // test, and checking the whole list first means no element is written before the error.
  for (auto const& p : parameters) (void)p.get_hash_int();
}

} // namespace kestro::core
