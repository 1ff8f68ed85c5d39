// Stand-in for the free (independent) parameter implementation, which the
// package's sibling module that provides the Python parameter type makes
// outside this system. It carries what the core relies on: value, bounds,
// fixed and listed flags, name, units and error; setting the value fires the
// value-changed event (101).
//
//   parameter_t p = kestro::standins::free_parameter("Width", 2.0, 0.0, 10.0);
//   p.impl->set_value(3.0, false, false);   // fires 101 on p
#pragma once

#include <string>

#include "core/entities/parameter.hpp"

namespace kestro::standins {

class free_parameter_h : public core::entities::abc_parameter_i<core::parameter_t> {
public:
  free_parameter_h() = default;
  free_parameter_h(std::string name, double value, double min, double max);
  free_parameter_h(free_parameter_h const&) = default;
  ~free_parameter_h() override;

  free_parameter_h* do_clone() const override;
  double operator()() override;
  double value() override;
  /// Stores the value and fires 101; answers true.
  bool set_value(double value, bool first, bool second) override;
  /// Stores the value and fires 101.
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
  /// The bound setters refuse min > max (answer false, nothing changes).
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
  /// Record: class version of abc_parameter_i (first time), listed, then
  /// value, min, max, error (float64 each), fixed (1 byte), name, units (texts).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::string name_text;
  std::string units_text;
  std::string notes_text;
  double current = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double error_value = 0.0;
  double scale_value = 1.0;
  double weight_value = 1.0;
  bool fixed = false;
  bool trained = false;
};

/// A handle over a new free parameter.
core::parameter_t free_parameter(std::string name, double value, double min, double max, bool fixed = false,
                                 bool listed = true);

/// The free parameter behind `p` (which must hold one).
free_parameter_h& free_parameter_of(core::parameter_t const& p);

/// Registers free_parameter_h ("free_parameter_handler") and constraint_h
/// ("constraint_handler") for saving and loading (idempotent).
void register_standin_handlers();

} // namespace kestro::standins
