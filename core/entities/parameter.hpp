// Parameters: the numbers that models are built from and that a fit changes.
// A parameter is a handle, parameter_t, over a shared implementation of
// abc_parameter_i. Three kinds stand behind it:
//   - independent (free) parameters, made outside this system, which alone
//     carry bounds, flags and an error, and alone are walked, shaken and fitted;
//   - constants, value_h (below);
//   - expressions over other parameters (math_parameter.hpp).
//
//   parameter_t c(std::make_unique<entities::value_h<parameter_t>>(2.5));
//   c.impl->name();                        // "<constant> 2.500000"
//   parameter_t copy = parameter_t::clone(c);  // a new constant 2.5
//
// Identity is the implementation: two handles are the same parameter exactly
// when they share one (get_hash_int).
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/entities/entityt.hpp"
#include "core/errors.hpp"

namespace kestro::core {

class parameter_t;
class variable_t;
class setting_t;

namespace entities {

/// Implementation interface of parameters (one instantiation, over parameter_t).
template <class P>
class abc_parameter_i : public entity_i<P, variable_t, setting_t> {
public:
  using operand_writer_type = std::function<void(std::ostream&, P const&)>;

  abc_parameter_i() = default;
  /// Copies `listed`; the entity part is new (no subscription, no observer).
  abc_parameter_i(abc_parameter_i const&) = default;
  ~abc_parameter_i() override;

  abc_parameter_i* do_clone() const override = 0;

  /// The current value as the implementation computes it.
  virtual double operator()() = 0;
  virtual double value() = 0;
  virtual bool set_value(double value, bool first, bool second) = 0;
  virtual void force_value(double value, bool flag) = 0;
  virtual void set_scale(double scale) = 0;
  virtual double scale() const = 0;
  virtual void set_error(double error) = 0;
  virtual double error() const = 0;
  /// True when shaking and fitting may not change the value.
  virtual bool is_fixed() const = 0;
  virtual void set_fixed(bool fixed) = 0;
  virtual bool is_trained() const = 0;
  virtual void set_trained(bool trained) = 0;
  virtual double weight() const = 0;
  virtual void set_weight(double weight) = 0;
  virtual bool set_min(double min) = 0;
  virtual bool set_max(double max) = 0;
  virtual bool set_boundaries(double min, double max) = 0;
  /// Lower bound; the system always asks with false.
  virtual double min(bool flag) const = 0;
  /// Upper bound; the system always asks with false.
  virtual double max(bool flag) const = 0;
  /// True for free parameters: the only ones walks report, shaking and
  /// fitting change, and cloning shares.
  virtual bool is_independent() const = 0;
  virtual std::string units() const = 0;
  virtual bool set_physical_min(double min) = 0;
  virtual bool set_physical_max(double max) = 0;
  virtual bool set_physical_boundaries(double min, double max) = 0;
  virtual std::string name() const = 0;
  virtual void set_name(std::string const& name) = 0;
  virtual void set_notes(std::string const& notes) = 0;
  virtual std::string notes() const = 0;
  virtual void set_units(std::string const& units) = 0;
  /// Writes this parameter as a C expression for GPU kernels, each operand
  /// through `write_operand`, and answers true; answers false and writes
  /// nothing when the implementation cannot (the default).
  virtual bool emit_jit_param_expr(std::ostream& out, operand_writer_type const& write_operand,
                                   char const* argument) const;

  /// A parameter holds no variables: visits nothing.
  void iterate_variables(typename entity_i<P, variable_t, setting_t>::variable_visitor_type visitor,
                         bool deep) override;
  /// Writes `listed` (one byte).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads `listed` (one byte).
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// Whether a walk that is not deep reports this parameter when it is
  /// independent. True for every constant and expression made here; a clone
  /// keeps its source's value; stored and loaded.
  bool listed = true;
};

/// A constant: a value that never changes, named "<constant> " followed by
/// the value in printf "%f" form. Fixed, not independent, bounds equal to the
/// value; every setter is ignored (those answering bool answer false). No
/// children, settings or variables; no setter fires anything.
template <class P>
class value_h : public abc_parameter_i<P> {
public:
  /// The constant 0 (the state a loader fills).
  value_h() = default;
  explicit value_h(double value) : constant_value(value) {}
  ~value_h() override;

  value_h* do_clone() const override;
  double operator()() override;
  double value() override;
  bool set_value(double value, bool first, bool second) override;
  void force_value(double value, bool flag) override;
  void set_scale(double scale) override;
  double scale() const override;
  void set_error(double error) override;
  double error() const override;
  bool is_fixed() const override;
  void set_fixed(bool fixed) override;
  bool is_trained() const override;
  void set_trained(bool trained) override;
  double weight() const override;
  void set_weight(double weight) override;
  bool set_min(double min) override;
  bool set_max(double max) override;
  bool set_boundaries(double min, double max) override;
  double min(bool flag) const override;
  double max(bool flag) const override;
  bool is_independent() const override;
  std::string units() const override;
  bool set_physical_min(double min) override;
  bool set_physical_max(double max) override;
  bool set_physical_boundaries(double min, double max) override;
  std::string name() const override;
  void set_name(std::string const& name) override;
  void set_notes(std::string const& notes) override;
  std::string notes() const override;
  void set_units(std::string const& units) override;
  /// Record: class version of abc_parameter_i (first time in the archive),
  /// `listed` (1 byte), the value (float64).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  double constant_value = 0.0;
};

} // namespace entities

/// The parameter handle. Copies share the implementation.
class parameter_t : public entity_t<entities::abc_parameter_i<parameter_t>> {
public:
  using implementation_interface = entities::abc_parameter_i<parameter_t>;
  using base_type = entity_t<implementation_interface>;
  using base_type::has;
  using base_type::reset;
  using base_type::shake;

  /// An empty handle.
  parameter_t() = default;
  /// Takes a new implementation and wires it to its operands (see entity_t).
  explicit parameter_t(std::unique_ptr<implementation_interface>&& implementation);
  parameter_t(parameter_t const&) = default;
  parameter_t(parameter_t&&) noexcept = default;
  parameter_t& operator=(parameter_t const&) = default;
  parameter_t& operator=(parameter_t&&) noexcept = default;
  ~parameter_t() override;

  /// True when `parameter` is this parameter or a shallow walk of the
  /// implementation reports it. Both identities are taken first, so an empty
  /// handle on either side throws the empty-implementation error.
  bool has(parameter_t const& parameter) const override;
  /// The handle template's replacement, on this handle itself.
  void reset(parameter_t const& old_parameter, parameter_t new_parameter) override;
  /// Changes nothing: a parameter holds no variables.
  void reset(variable_t const& old_variable, variable_t new_variable) override;
  /// An independent parameter offers this handle (when `deep` or its `listed`
  /// is set) and nothing below it; any other walks its operands. An empty
  /// handle offers nothing.
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override;

  /// A new heap handle (the caller owns it), as the static clone makes.
  parameter_t* clone() const override;
  /// An independent (or empty) parameter is shared; a constant or expression
  /// is copied through do_clone, node by node, sharing the independent
  /// parameters below it, and wired to its new operands.
  static parameter_t clone(parameter_t const& parameter);

  /// Gives an independent, unfixed parameter the value (hi - lo) * r + lo,
  /// r from std::generate_canonical<double, 53> over std::mt19937(seed), with
  /// lo and hi its bounds. The value is from_unit_scale of r: that formula bit
  /// for bit wherever the bounds differ and hi - lo is finite, exactly the
  /// bound where they are equal, and within the bounds where hi - lo
  /// overflows. A fixed parameter keeps its value. The bounds of a parameter
  /// that is shaken must be finite: an infinite or NaN bound throws
  /// kestro_exc and changes nothing. Fires nothing of its own.
  void shake(int seed);

  /// `value` on the unit scale of the bounds [lo, hi], where lo is 0 and hi
  /// is 1: (value - lo) / (hi - lo). Equal bounds give 0 for every value.
  /// Finite bounds whose span exceeds the largest double are halved first,
  /// so that the span does not overflow.
  static double to_unit_scale(double value, double lo, double hi) noexcept;
  /// The inverse of to_unit_scale: lo + (hi - lo) * scaled. Equal bounds give
  /// exactly the bound. Finite bounds whose span exceeds the largest double
  /// give lo * (1 - scaled) + hi * scaled, which lies within the bounds for
  /// `scaled` in [0, 1]. Infinite or NaN bounds follow the formula as it is.
  static double from_unit_scale(double scaled, double lo, double hi) noexcept;

  /// Element i of `out` becomes the value of parameter i.
  template <class Array>
  static void get_parameter_values(std::vector<parameter_t> const& parameters, Array& out);
  /// Element i of `out` becomes (value - min) / (max - min) of parameter i
  /// (to_unit_scale: 0 for a parameter whose bounds are equal).
  template <class Array>
  static void get_scaled_parameter_values(std::vector<parameter_t> const& parameters, Array& out);
  /// Sets the error of parameter i to element i of `errors`.
  template <class Array>
  static void set_parameter_errors(std::vector<parameter_t>& parameters, Array const& errors);
  /// Sets the value of parameter i to element i of `values` (set_value with
  /// false and `flag`).
  template <class Array>
  static void set_parameter_values(std::vector<parameter_t>& parameters, Array const& values, bool flag);

private:
  /// Throws kestro_exc "values size mismatch" unless the sizes agree, and the
  /// empty-implementation error when a parameter of the list is empty.
  static void check_value_list(std::vector<parameter_t> const& parameters, std::size_t array_size);
};

template <class Array>
void parameter_t::get_parameter_values(std::vector<parameter_t> const& parameters, Array& out) {
  check_value_list(parameters, out.size);
  for (std::size_t i = 0; i < parameters.size(); ++i) out.at(i) = parameters[i].impl->value();
}

template <class Array>
void parameter_t::get_scaled_parameter_values(std::vector<parameter_t> const& parameters, Array& out) {
  check_value_list(parameters, out.size);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    auto& p = *parameters[i].impl;
    double const lo = p.min(false);
    double const hi = p.max(false);
    out.at(i) = to_unit_scale(p.value(), lo, hi);
  }
}

template <class Array>
void parameter_t::set_parameter_errors(std::vector<parameter_t>& parameters, Array const& errors) {
  check_value_list(parameters, errors.size);
  for (std::size_t i = 0; i < parameters.size(); ++i) parameters[i].impl->set_error(errors.at(i));
}

template <class Array>
void parameter_t::set_parameter_values(std::vector<parameter_t>& parameters, Array const& values, bool flag) {
  check_value_list(parameters, values.size);
  for (std::size_t i = 0; i < parameters.size(); ++i) parameters[i].impl->set_value(values.at(i), false, flag);
}

namespace entities {
extern template class abc_parameter_i<parameter_t>;
extern template class value_h<parameter_t>;
} // namespace entities

} // namespace kestro::core
