// Stand-in fitting implementations (made outside the core in the package).
#include "standins/impl/fitting/fitting_standins.hpp"

#include <utility>

#include <cereal/archives/binary.hpp>

#include "core/entities/deferred_release.hpp"
#include "core/errors.hpp"
#include "core/fitting/stacks.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/serialization/value_records.hpp"
#include "standins/impl/free_parameter.hpp"

// Supplies small fitting objects whose results can be worked out by hand, and ties them to the
// names their records are saved under. The model computes a straight line into its own value
// array, the data set hands out stored arrays, and functors answer from a variable they hold.
// Counters record the calls made on the model and data set. Each save here writes the base record
// first, and the matching load reads the same fields in the same order. The factories return
// handles, the *_of functions give access to the object behind one, and register_fitting_standins
// must run before a record is loaded through a handle.
KESTRO_HANDLER_NAME("test_linear_model", kestro::standins::linear_model_h);
KESTRO_HANDLER_NAME("test_data_set", kestro::standins::data_set_h);
KESTRO_HANDLER_NAME("test_functor_bool", kestro::standins::functor_h<bool>);
KESTRO_HANDLER_NAME("test_functor_double", kestro::standins::functor_h<double>);
KESTRO_HANDLER_NAME("test_functor_complex", kestro::standins::functor_h<std::complex<double>>);
KESTRO_HANDLER_NAME("test_cost", kestro::standins::cost_h);
KESTRO_HANDLER_NAME("test_minimizer", kestro::standins::minimizer_h);
KESTRO_HANDLER_NAME("test_modelstack", kestro::core::model::modelstack_h<kestro::core::modelstack_t>);
KESTRO_HANDLER_NAME("test_datastack", kestro::core::data::datastack_h<kestro::core::datastack_t>);

namespace kestro::standins {

using core::array_t;
using core::parameter_t;
namespace serialization = core::serialization;

namespace {

array_t<double> to_array(std::vector<double> const& values) {
  array_t<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out.at(i) = values[i];
  return out;
}

// The flag is set on the implementation behind the handle, so it holds for whoever receives a copy
// of that handle.
parameter_t trained_parameter(std::string name, double value, double min, double max) {
  parameter_t p = free_parameter(std::move(name), value, min, max);
  free_parameter_of(p).trained = true;
  return p;
}

} // namespace

// --- linear model

linear_model_h::linear_model_h() = default;

// The parameters take their names from the model: "line" gives "line a" and "line b". With a count
// of 3 the own coordinates are 0, 1, 2, and the values stay zero until the first calculation.
linear_model_h::linear_model_h(std::string const& name, std::uint64_t count, double a_value, double a_min,
                               double a_max, double b_value, double b_min, double b_max)
    : a(trained_parameter(name + " a", a_value, a_min, a_max)),
      b(trained_parameter(name + " b", b_value, b_min, b_max)),
      n(count),
      own_coordinates(count),
      values(count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    own_coordinates.at(i) = static_cast<double>(i);
    values.at(i) = 0.0;
  }
  name_setting.set_string(name, true);
}

// The clone shares the parameters a and b with the source, so changing one moves both models. The
// values are instead copied element by element into a new array, so that calculating one model
// does not overwrite the results of the other. The call counters are not listed here and therefore
// start again at zero in the clone.
linear_model_h::linear_model_h(linear_model_h const& other)
    : abc_model_i(other),
      a(other.a),
      b(other.b),
      n(other.n),
      own_coordinates(other.own_coordinates),
      values(other.values.size),
      data(other.data),
      refuse_data(other.refuse_data) {
  for (std::uint64_t i = 0; i < values.size; ++i) values.at(i) = other.values.at(i);
}

linear_model_h::~linear_model_h() = default;

linear_model_h* linear_model_h::do_clone() const { return new linear_model_h(*this); }

// The sum is taken over what calculate has just written to values, so the call also refreshes
// model_values. With a = 2, b = 1 and n = 3 the values are 1, 3, 5 and the answer is 9. The count
// goes up before the calculation, so a call that throws is counted too.
double linear_model_h::operator()(bool first, bool second) {
  ++evaluations;
  calculate(own_coordinates, first, second);
  double sum = 0.0;
  double const* y = values.storage.get();
  for (std::uint64_t i = 0; i < n; ++i) sum += y[i];
  return sum;
}

std::uint64_t linear_model_h::data_length() const { return n; }

void linear_model_h::calculate(array_t<double> const& coordinates, bool, bool) {
  // The loop below indexes raw storage up to n without bounds checks, so the size has to be
  // settled first.
  if (coordinates.size != n) kestro_throw("linear model: coordinate count differs from its data length");
  // Both parameters are read once, before the loop, so all the values of one call come from the
  // same slope and offset.
  double const slope = a.impl->value();
  double const offset = b.impl->value();
  double const* x = coordinates.storage.get();
  double* y = values.storage.get();
  for (std::uint64_t i = 0; i < n; ++i) y[i] = slope * x[i] + offset;
}

array_t<double> linear_model_h::model_values() const { return values; }

void linear_model_h::set_data(core::data_t d) {
  // The refusal comes before the assignment, so a refused call keeps the data set earlier.
  kestro_assert(!refuse_data, "linear model: refused data");
  data = std::move(d);
}

void linear_model_h::stop() { ++stops; }
void linear_model_h::reset_cancellation() { ++cancellation_resets; }
void linear_model_h::cache_snapshots() { ++snapshots; }

void linear_model_h::iterate_entities(entity_visitor_type visitor, int depth) {
  a.iterate_entities(visitor, depth);
  b.iterate_entities(visitor, depth);
}

// Only what defines the line is recorded. The computed values, the attached data, the refusal flag
// and the counters are left out.
void linear_model_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
  serialization::save_handle(ar, a);
  serialization::save_handle(ar, b);
  serialization::save_uint64(ar, n);
  serialization::save_array(ar, own_coordinates);
}

void linear_model_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
  serialization::load_handle(ar, a);
  serialization::load_handle(ar, b);
  std::uint64_t const count = serialization::load_uint64(ar);
  array_t<double> coordinates;
  serialization::load_array(ar, coordinates);
  // calculate dereferences both handles and requires as many coordinates as n, so a record
  // breaking either rule is rejected here. n, own_coordinates and values are replaced only once
  // the check has passed.
  kestro_assert(coordinates.size == count && a.impl && b.impl, "linear model record is inconsistent");
  n = count;
  own_coordinates = coordinates;
  // The values are not part of the record, so they restart as zeros of the new length until the
  // next calculation.
  values = array_t<double>(count);
  for (std::uint64_t i = 0; i < count; ++i) values.at(i) = 0.0;
}

// --- data set

data_set_h::data_set_h(std::string const& name, std::vector<double> const& coordinates,
                       std::vector<double> const& measured)
    : coordinate_values(to_array(coordinates)), measured_values(to_array(measured)) {
  name_setting.set_string(name, true);
}

data_set_h::~data_set_h() = default;
data_set_h* data_set_h::do_clone() const { return new data_set_h(*this); }
// The length is taken from the measured values, not from the coordinates.
std::uint64_t data_set_h::data_length() const { return measured_values.size; }
array_t<double> data_set_h::coordinates() const { return coordinate_values; }
array_t<double> data_set_h::values() const { return measured_values; }
void data_set_h::reset_arrays() { ++resets; }
std::size_t data_set_h::num_of_data_variables() const { return variable_count; }

// variable_count and resets are not recorded, so a data set built by loading has its defaults for
// both.
void data_set_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
  serialization::save_array(ar, coordinate_values);
  serialization::save_array(ar, measured_values);
}

void data_set_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
  serialization::load_array(ar, coordinate_values);
  serialization::load_array(ar, measured_values);
}

// --- functor

template <class T>
functor_h<T>::functor_h(std::vector<core::variable_t> own, std::vector<core::functor_t<T>> kids)
    : own_variables(std::move(own)), children(std::move(kids)) {}

// The children go through the deferred release: a chain of functors over
// functors is released with a flat stack, however deep it is.
template <class T>
functor_h<T>::~functor_h() {
  for (auto& child : children) core::entities::release_deferred(std::move(child.impl));
}

template <class T>
functor_h<T>* functor_h<T>::do_clone() const {
  return new functor_h(*this);
}

template <class T>
T functor_h<T>::evaluate() {
  // The emptiness test must come first, since front() on an empty vector is undefined. A variable
  // without a value is treated like a missing one: the answer is false, 0.0 or a complex zero,
  // depending on T. Children never contribute to the result.
  if (own_variables.empty() || !own_variables.front().value) return T();
  return static_cast<T>(*own_variables.front().value);
}

template <class T>
void functor_h<T>::iterate_entities(entity_visitor_type visitor, int depth) {
  for (auto& child : children) child.iterate_entities(visitor, depth);
}

template <class T>
void functor_h<T>::iterate_variables(variable_visitor_type visitor, bool deep) {
  core::functor::abc_functor_h<core::functor_t<T>>::iterate_variables(visitor, deep);
  // iterate_entities hands out child functors only, so the own variables would be missed if they
  // were not visited here. They are visited whatever deep says.
  for (auto& v : own_variables) visitor(v);
}

template <class T>
void functor_h<T>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  core::entities::constrained_entity_i::save(ar, version);
  // Each list is preceded by its count, which load needs to size its vector before reading the
  // items. The own variables must stay ahead of the children.
  serialization::save_uint64(ar, own_variables.size());
  for (auto const& v : own_variables) serialization::save_variable(ar, v);
  serialization::save_uint64(ar, children.size());
  for (auto const& child : children) serialization::save_handle(ar, child);
}

template <class T>
void functor_h<T>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  core::entities::constrained_entity_i::load(ar, version);
  std::uint64_t const count = serialization::load_count(ar, 9);
  std::vector<core::variable_t> own(count);
  for (auto& v : own) serialization::load_variable(ar, v);
  std::uint64_t const kids = serialization::load_count(ar, 4);
  std::vector<core::functor_t<T>> loaded(kids);
  for (auto& child : loaded) serialization::load_handle(ar, child);
  // Both lists are complete by now. A throw while reading either one leaves the functor's previous
  // variables and children in place.
  own_variables = std::move(own);
  children = std::move(loaded);
}

// The member bodies live in this source file and the header declares these three instantiations
// extern, so a functor over another type needs a line here as well as one there.
template class functor_h<bool>;
template class functor_h<double>;
template class functor_h<std::complex<double>>;

// --- cost and minimizer

cost_h* cost_h::do_clone() const { return new cost_h(*this); }
// A cost has no fields of its own, so its record is exactly the base record; the minimizer below
// works the same way.
void cost_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
}
void cost_h::load(cereal::BinaryInputArchive& ar, unsigned int version) { constrained_entity_i::load(ar, version); }

minimizer_h* minimizer_h::do_clone() const { return new minimizer_h(*this); }
void minimizer_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
}
void minimizer_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
}

// --- factories and registration

core::model_t linear_model(std::string const& name, std::uint64_t n, double a_value, double a_min, double a_max,
                           double b_value, double b_min, double b_max) {
  return core::model_t(std::make_unique<linear_model_h>(name, n, a_value, a_min, a_max, b_value, b_min, b_max));
}

// Needs a non-empty handle. A model of another kind, such as a model stack, makes the cast throw
// std::bad_cast; data_set_of behaves alike for data.
linear_model_h& linear_model_of(core::model_t const& m) { return dynamic_cast<linear_model_h&>(*m.impl); }

core::data_t data_set(std::string const& name, std::vector<double> const& coordinates,
                      std::vector<double> const& values) {
  return core::data_t(std::make_unique<data_set_h>(name, coordinates, values));
}

data_set_h& data_set_of(core::data_t const& d) { return dynamic_cast<data_set_h&>(*d.impl); }

core::modelstack_t model_stack() {
  return core::modelstack_t(std::make_unique<core::model::modelstack_h<core::modelstack_t>>());
}

core::datastack_t data_stack() {
  return core::datastack_t(std::make_unique<core::data::datastack_h<core::datastack_t>>());
}

template <class T>
core::functor_t<T> functor(std::vector<core::variable_t> own, std::vector<core::functor_t<T>> children) {
  return core::functor_t<T>(std::make_unique<functor_h<T>>(std::move(own), std::move(children)));
}

// The factory template is defined only in this file, so callers can link against just these three
// element types.
template core::functor_t<bool> functor(std::vector<core::variable_t>, std::vector<core::functor_t<bool>>);
template core::functor_t<double> functor(std::vector<core::variable_t>, std::vector<core::functor_t<double>>);
template core::functor_t<std::complex<double>> functor(std::vector<core::variable_t>,
                                                       std::vector<core::functor_t<std::complex<double>>>);

void register_fitting_standins() {
  serialization::register_setting_handlers();
  serialization::register_parameter_handlers();
  register_standin_handlers();
  serialization::register_handler_class<linear_model_h>();
  serialization::register_handler_class<data_set_h>();
  // Each element type makes functor_h a separate class with its own record name, so each is
  // registered separately.
  serialization::register_handler_class<functor_h<bool>>();
  serialization::register_handler_class<functor_h<double>>();
  serialization::register_handler_class<functor_h<std::complex<double>>>();
  serialization::register_handler_class<cost_h>();
  serialization::register_handler_class<minimizer_h>();
  serialization::register_handler_class<core::model::modelstack_h<core::modelstack_t>>();
  serialization::register_handler_class<core::data::datastack_h<core::datastack_t>>();
}

} // namespace kestro::standins
