// Stand-ins for the layer, layer-stack, material and unit-cell
// implementations, which the package's sibling modules make outside this
// system. Each carries what the core relies on: a layer with a thickness
// parameter whose export hands a clone of itself to the callback; a stack
// with an int repeat count and its layers; a material with parameters and
// variables; a unit cell with parameters.
//
//   layer_t a = kestro::standins::layer("a", thickness);
//   layerstack_t s = kestro::standins::layerstack(3, {a, b});   // "Repetitions" = 3
//   kestro::standins::register_layer_standin_handlers();        // before saving or loading them
#pragma once

#include <string>
#include <vector>

#include "core/variable.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"

namespace kestro::standins {

/// A layer: its thickness parameter (a child) and nothing else.
class layer_h : public scattering::layer::layer_h<scattering::layer_t> {
public:
  layer_h() = default;
  explicit layer_h(core::parameter_t thickness);
  /// The thickness by parameter_t::clone; the inherited list is collected anew.
  layer_h(layer_h const& other);
  ~layer_h() override;

  layer_h* do_clone() const override;
  /// The operations a real layer defines at the positions this system does
  /// not call; they do nothing here.
  void outside_operation_1() override {}
  void outside_operation_2() override {}
  void outside_operation_3() override {}
  void outside_operation_4() override {}
  void outside_operation_6() override {}
  void outside_operation_7() override {}
  /// Hands `callback` one clone of this layer.
  void export_layer(scattering::layer::export_callback_type callback) const override;
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: the constrained record, then the thickness parameter handle record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// A layer stack: the repeat count setting and the layers (children).
class layerstack_h : public scattering::layer::layerstack_h<scattering::layerstack_t> {
public:
  layerstack_h() = default;
  layerstack_h(core::setting_t repeat_count, std::vector<scattering::layer_t> layers);
  /// Each layer deep-copied; the repeat count copied through its clone.
  layerstack_h(layerstack_h const& other);
  ~layerstack_h() override;

  layerstack_h* do_clone() const override;
  /// As for the layer: positions this system does not call, doing nothing.
  void outside_operation_1() override {}
  void outside_operation_2() override {}
  void outside_operation_3() override {}
  void outside_operation_4() override {}
  void outside_operation_5() override {}
  void outside_operation_6() override {}
  void outside_operation_7() override {}
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// The constrained walk, then the repeat count.
  void iterate_settings(setting_visitor_type visitor, int depth) override;
  /// Record: the constrained record, the repeat count setting handle record,
  /// the number of layers (uint64), the layer handle records.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// An entity over interface I whose children are parameters of its own.
template <class I>
class parameter_holder_h : public I {
public:
  using typename I::entity_visitor_type;

  parameter_holder_h() = default;
  explicit parameter_holder_h(std::vector<core::parameter_t> parameters);
  parameter_holder_h(parameter_holder_h const&) = default;
  ~parameter_holder_h() override;

  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: the constrained record, the number of parameters (uint64) and
  /// their handle records.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::vector<core::parameter_t> held_parameters;
};

/// A material: parameters (children) and variables of its own (not stored).
class material_h : public parameter_holder_h<scattering::material::abc_material_i> {
public:
  material_h() = default;
  material_h(std::vector<core::parameter_t> parameters, std::vector<core::variable_t> variables);
  material_h(material_h const&) = default;
  ~material_h() override;

  material_h* do_clone() const override;
  /// The children's variables, then its own.
  void iterate_variables(variable_visitor_type visitor, bool deep) override;

  std::vector<core::variable_t> held_variables;
};

/// A unit cell: parameters (children).
class unitcell_h : public parameter_holder_h<scattering::material::abc_unitcell_i> {
public:
  using parameter_holder_h::parameter_holder_h;
  unitcell_h* do_clone() const override;
};

/// A new layer named `name` over `thickness`.
scattering::layer_t layer(std::string const& name, core::parameter_t thickness);
/// A new stack repeating `layers` `repeats` times (an int setting "Repetitions").
scattering::layerstack_t layerstack(int repeats, std::vector<scattering::layer_t> layers);
/// A new stack with the given repeat count setting (of any alternative).
scattering::layerstack_t layerstack(core::setting_t repeat_count, std::vector<scattering::layer_t> layers);
scattering::material_t material(std::vector<core::parameter_t> parameters, std::vector<core::variable_t> variables);
scattering::unitcell_t unitcell(std::vector<core::parameter_t> parameters);

/// The stand-in stack behind `stack` (which must hold one).
layerstack_h& layerstack_of(scattering::layerstack_t const& stack);

/// Registers the four stand-ins ("test_layer_handler", "test_layerstack_handler",
/// "test_material_handler", "test_unitcell_handler"; idempotent).
void register_layer_standin_handlers();

} // namespace kestro::standins
