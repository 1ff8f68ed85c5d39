// Stand-in free parameter implementation (made outside the system in the package).
#include "standins/impl/free_parameter.hpp"

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/variable.hpp"
#include "standins/impl/constraint.hpp"

// Keeps a parameter's number, bounds, flags and texts as plain members and tells listeners when
// the number is written. set_value and force_value are the two writers that dispatch the event;
// the bound setters, physical ones included, meet in set_boundaries, which alone can refuse. save
// and load use the same field order and have to change together. Callers get a handle from
// free_parameter and reach the concrete object again with free_parameter_of.
KESTRO_HANDLER_NAME("free_parameter_handler", kestro::standins::free_parameter_h);
KESTRO_HANDLER_NAME("constraint_handler", kestro::standins::constraint_h);

namespace kestro::standins {

using core::parameter_t;
namespace serialization = core::serialization;

free_parameter_h::free_parameter_h(std::string name, double value, double min, double max)
    : name_text(std::move(name)), current(value), lower(min), upper(max) {}

free_parameter_h::~free_parameter_h() = default;

free_parameter_h* free_parameter_h::do_clone() const { return new free_parameter_h(*this); }
double free_parameter_h::operator()() { return current; }
double free_parameter_h::value() { return current; }
bool free_parameter_h::set_value(double value, bool, bool) {
  // The number is stored before the event goes out, so a listener that asks for value() gets the
  // new one. It is not compared with the bounds or the old number: with bounds 0 to 10, a call
  // with 12 stores 12, fires and answers true.
  current = value;
  dispatch(core::value_changed_event);
  return true;
}
void free_parameter_h::force_value(double value, bool) {
  current = value;
  dispatch(core::value_changed_event);
}
void free_parameter_h::set_scale(double scale) { scale_value = scale; }
double free_parameter_h::scale() const { return scale_value; }
void free_parameter_h::set_error(double error) { error_value = error; }
double free_parameter_h::error() const { return error_value; }
bool free_parameter_h::is_fixed() const { return fixed; }
void free_parameter_h::set_fixed(bool value) { fixed = value; }
bool free_parameter_h::is_trained() const { return trained; }
void free_parameter_h::set_trained(bool value) { trained = value; }
double free_parameter_h::weight() const { return weight_value; }
void free_parameter_h::set_weight(double weight) { weight_value = weight; }
// The other bound is the stored one, so order matters when a range moves. From 0 to 10,
// set_min(20) asks for 20 to 10 and is refused, while set_max(30) followed by set_min(20)
// succeeds.
bool free_parameter_h::set_min(double min) { return set_boundaries(min, upper); }
bool free_parameter_h::set_max(double max) { return set_boundaries(lower, max); }
bool free_parameter_h::set_boundaries(double min, double max) {
  // Equal bounds pass. The test precedes both writes, so a refusal leaves the old pair whole;
  // current is not moved into the new range.
  if (min > max) return false;
  lower = min;
  upper = max;
  return true;
}
double free_parameter_h::min(bool) const { return lower; }
double free_parameter_h::max(bool) const { return upper; }
bool free_parameter_h::is_independent() const { return true; }
std::string free_parameter_h::units() const { return units_text; }
bool free_parameter_h::set_physical_min(double min) { return set_min(min); }
bool free_parameter_h::set_physical_max(double max) { return set_max(max); }
bool free_parameter_h::set_physical_boundaries(double min, double max) { return set_boundaries(min, max); }
std::string free_parameter_h::name() const { return name_text; }
void free_parameter_h::set_name(std::string const& name) { name_text = name; }
void free_parameter_h::set_notes(std::string const& notes) { notes_text = notes; }
std::string free_parameter_h::notes() const { return notes_text; }
void free_parameter_h::set_units(std::string const& units) { units_text = units; }

// Scale, weight, trained and notes stay out of the record, so load leaves them as the object had
// them: 1.0, 1.0, false and empty for a default-built one.
void free_parameter_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<abc_parameter_i<parameter_t>>(ar);
  abc_parameter_i::save(ar, version);
  ar(current, lower, upper, error_value);
  serialization::save_bool(ar, fixed);
  serialization::save_string(ar, name_text);
  serialization::save_string(ar, units_text);
}

void free_parameter_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_parameter_i<parameter_t>>(ar);
  abc_parameter_i::load(ar, version);
  // The number goes straight into current rather than through set_value, so this read dispatches
  // no value-changed event.
  ar(current, lower, upper, error_value);
  fixed = serialization::load_bool(ar);
  serialization::load_string(ar, name_text);
  serialization::load_string(ar, units_text);
}

parameter_t free_parameter(std::string name, double value, double min, double max, bool fixed, bool listed) {
  auto impl = std::make_unique<free_parameter_h>(std::move(name), value, min, max);
  impl->fixed = fixed;
  impl->listed = listed;
  return parameter_t(std::move(impl));
}

// A cast to a reference throws std::bad_cast when the handle holds another implementation.
free_parameter_h& free_parameter_of(parameter_t const& p) { return dynamic_cast<free_parameter_h&>(*p.impl); }

void register_standin_handlers() {
  serialization::register_handler_class<free_parameter_h>();
  serialization::register_handler_class<constraint_h>();
}

} // namespace kestro::standins
