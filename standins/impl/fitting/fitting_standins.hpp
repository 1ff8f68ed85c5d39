// Stand-ins for the fitting implementations that the package makes outside
// the core: a linear model, a data set, functors carrying variables, a cost
// and a minimizer. They do what the core relies on and nothing more.
//
//   model_t m = kestro::standins::linear_model("line", 3);     // a*x + b at 3 coordinates
//   data_t d = kestro::standins::data_set("d", {0, 1, 2}, {1, 3, 5});
//   kestro::standins::register_fitting_standins();             // test names, for save and load
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/functor/functor.hpp"

namespace kestro::standins {

/// A model a*x + b over n coordinates. a and b are bounded, trained free
/// parameters. Counts the calls the stacks make.
class linear_model_h : public core::model::abc_model_i {
public:
  linear_model_h();
  /// a in [a_min, a_max] starting at a_value, likewise b; own coordinates 0 .. n-1.
  linear_model_h(std::string const& name, std::uint64_t n, double a_value = 1.0, double a_min = 0.0,
                 double a_max = 10.0, double b_value = 0.0, double b_min = -5.0, double b_max = 5.0);
  linear_model_h(linear_model_h const& other);
  ~linear_model_h() override;

  linear_model_h* do_clone() const override;
  /// Calculates at the model's own coordinates; answers the sum of the values.
  double operator()(bool first, bool second) override;
  std::uint64_t data_length() const override;
  /// values[i] = a * coordinates[i] + b; refuses a coordinate array of another size.
  void calculate(core::array_t<double> const& coordinates, bool first, bool second) override;
  core::array_t<double> model_values() const override;
  /// Records `data`; throws kestro_exc "linear model: refused data" when `refuse_data` is set.
  void set_data(core::data_t data) override;
  void stop() override;
  void reset_cancellation() override;
  void cache_snapshots() override;
  /// a, then b.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: base record, a and b handle records, n (uint64), own coordinates (array record).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  core::parameter_t a;
  core::parameter_t b;
  std::uint64_t n = 0;
  core::array_t<double> own_coordinates;
  core::array_t<double> values;
  core::data_t data;
  bool refuse_data = false;
  int evaluations = 0;
  int stops = 0;
  int cancellation_resets = 0;
  int snapshots = 0;
};

/// A data set of coordinates and values; num_of_data_variables is set by hand.
class data_set_h : public core::data::abc_data_i {
public:
  data_set_h() = default;
  data_set_h(std::string const& name, std::vector<double> const& coordinates, std::vector<double> const& values);
  data_set_h(data_set_h const&) = default;
  ~data_set_h() override;

  data_set_h* do_clone() const override;
  std::uint64_t data_length() const override;
  core::array_t<double> coordinates() const override;
  core::array_t<double> values() const override;
  void reset_arrays() override;
  std::size_t num_of_data_variables() const override;
  /// Record: base record, coordinates and values (array records).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  core::array_t<double> coordinate_values;
  core::array_t<double> measured_values;
  std::size_t variable_count = 0;
  int resets = 0;
};

/// A functor holding variables of its own and child functors; evaluates to
/// its first own variable's value (T() when it has none).
template <class T>
class functor_h : public core::functor::abc_functor_h<core::functor_t<T>> {
public:
  using entity_visitor_type = typename core::entities::constrained_entity_i::entity_visitor_type;
  using variable_visitor_type = typename core::entities::constrained_entity_i::variable_visitor_type;

  functor_h() = default;
  functor_h(std::vector<core::variable_t> own, std::vector<core::functor_t<T>> children);
  functor_h(functor_h const&) = default;
  ~functor_h() override;

  functor_h* do_clone() const override;
  T evaluate() override;
  /// The child functors.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// The children's variables (entity walk), then the own ones.
  void iterate_variables(variable_visitor_type visitor, bool deep) override;
  /// Record: base record, own variables (count and variable records), children (count and handle records).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::vector<core::variable_t> own_variables;
  std::vector<core::functor_t<T>> children;
};

/// A cost with nothing but its entity parts.
class cost_h : public core::model::abc_cost_i {
public:
  cost_h* do_clone() const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// A minimizer with nothing but its entity parts.
class minimizer_h : public core::minimizer_interface {
public:
  minimizer_h* do_clone() const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// A handle over a new linear model (see linear_model_h's constructor).
core::model_t linear_model(std::string const& name, std::uint64_t n, double a_value = 1.0, double a_min = 0.0,
                           double a_max = 10.0, double b_value = 0.0, double b_min = -5.0, double b_max = 5.0);
/// The linear model behind `m` (which must hold one).
linear_model_h& linear_model_of(core::model_t const& m);
/// A handle over a new data set.
core::data_t data_set(std::string const& name, std::vector<double> const& coordinates,
                      std::vector<double> const& values);
data_set_h& data_set_of(core::data_t const& d);
/// Handles over new, empty stacks.
core::modelstack_t model_stack();
core::datastack_t data_stack();
/// A functor handle over a new functor_h.
template <class T>
core::functor_t<T> functor(std::vector<core::variable_t> own, std::vector<core::functor_t<T>> children = {});

/// Registers the stand-ins and both stacks under test names ("test_linear_model",
/// "test_data_set", "test_functor_bool", "test_functor_double",
/// "test_functor_complex", "test_cost", "test_minimizer", "test_modelstack",
/// "test_datastack"), with the free parameter, constraint, setting and
/// parameter node handlers they need. Idempotent.
void register_fitting_standins();

extern template class functor_h<bool>;
extern template class functor_h<double>;
extern template class functor_h<std::complex<double>>;

} // namespace kestro::standins
