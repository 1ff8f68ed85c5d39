// Stand-in layer, layer-stack, material and unit-cell implementations (made
// outside the system in the package).
#include "standins/impl/layers/layers.hpp"

#include <cstdint>
#include <utility>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/entities/handle_copy.hpp"

// Implements a layer, a layer stack, a material and a unit cell as entities over child handles
// that can be walked, copied and stored. A walk hands the caller's visitor on to the children.
// Copying differs: layers and stacks replace their children by clones, while materials and unit
// cells copy the handles they hold. Records begin with the constrained part, and a list is
// preceded by its length, which load needs to size its vector. register_layer_standin_handlers has
// to run before such records are saved or loaded.
KESTRO_HANDLER_NAME("test_layer_handler", kestro::standins::layer_h);
KESTRO_HANDLER_NAME("test_layerstack_handler", kestro::standins::layerstack_h);
KESTRO_HANDLER_NAME("test_material_handler", kestro::standins::material_h);
KESTRO_HANDLER_NAME("test_unitcell_handler", kestro::standins::unitcell_h);

namespace kestro::standins {

using core::parameter_t;
using core::setting_t;
using core::variable_t;
using scattering::layer_t;
using scattering::layerstack_t;
namespace serialization = core::serialization;

// --- layer

layer_h::layer_h(parameter_t thickness) : scattering::layer::layer_h<layer_t>(std::move(thickness)) {}

// The base copy runs first and the thickness is then replaced by a clone, so the two layers do not
// share one parameter. The inherited list is emptied and its flag cleared because entries gathered
// for the original would refer to the original's parameters.
layer_h::layer_h(layer_h const& other) : scattering::layer::layer_h<layer_t>(other) {
  thickness_parameter = parameter_t::clone(other.thickness_parameter);
  inherited_parameters.clear();
  parameters_inherited = false;
}

layer_h::~layer_h() = default;

layer_h* layer_h::do_clone() const { return new layer_h(*this); }

// The clone travels in a unique_ptr, so the callback receives ownership and can keep or change it
// without touching this layer.
void layer_h::export_layer(scattering::layer::export_callback_type callback) const {
  callback(std::unique_ptr<scattering::layer::abc_layer_i>(do_clone()));
}

void layer_h::iterate_entities(entity_visitor_type visitor, int depth) {
  thickness_parameter.iterate_entities(visitor, depth);
}

void layer_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
  serialization::save_handle(ar, thickness_parameter);
}

void layer_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
  serialization::load_handle(ar, thickness_parameter);
}

// --- layer stack

layerstack_h::layerstack_h(setting_t repeats, std::vector<layer_t> stacked)
    : scattering::layer::layerstack_h<layerstack_t>(std::move(repeats), std::move(stacked)) {}

layerstack_h::layerstack_h(layerstack_h const& other) : scattering::layer::layerstack_h<layerstack_t>(other) {
  // clone() answers a raw pointer to a new setting handle. The temporary unique_ptr takes it, the
  // handle is copied out, and the object is freed at the end of the statement instead of leaking.
  repeat_count = *std::unique_ptr<setting_t>(other.repeat_count.clone());
  // The loop variable is a reference so that each deep copy replaces the handle in this stack's
  // own vector.
  for (auto& l : layers) l = core::deep_copy(l);
  inherited_parameters.clear();
  parameters_inherited = false;
}

layerstack_h::~layerstack_h() = default;

layerstack_h* layerstack_h::do_clone() const { return new layerstack_h(*this); }

void layerstack_h::iterate_entities(entity_visitor_type visitor, int depth) {
  for (std::size_t i = 0; i < layers.size(); ++i) layers[i].iterate_entities(visitor, depth);
}

void layerstack_h::iterate_settings(setting_visitor_type visitor, int depth) {
  constrained_entity_i::iterate_settings(visitor, depth);
  visitor(repeat_count);
}

void layerstack_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
  serialization::save_handle(ar, repeat_count);
  // A stack of two layers writes the constrained part, the repeat count, 2 and then two layer
  // records in vector order; an empty stack writes 0 and ends there.
  serialization::save_uint64(ar, layers.size());
  for (auto const& l : layers) serialization::save_handle(ar, l);
}

void layerstack_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
  // The count and the layers are read into locals and moved in at the end, so an exception halfway
  // leaves repeat_count and layers as they were. The constrained part has already been read by
  // then.
  setting_t repeats;
  serialization::load_handle(ar, repeats);
  kestro_assert(static_cast<bool>(repeats.impl), "layer stack record without a repeat count");
  std::vector<layer_t> loaded(serialization::load_count(ar, 4));
  for (auto& l : loaded) serialization::load_handle(ar, l);
  repeat_count = std::move(repeats);
  layers = std::move(loaded);
}

// --- parameter holders: material and unit cell

template <class I>
parameter_holder_h<I>::parameter_holder_h(std::vector<parameter_t> parameters)
    : held_parameters(std::move(parameters)) {}

template <class I>
parameter_holder_h<I>::~parameter_holder_h() = default;

template <class I>
void parameter_holder_h<I>::iterate_entities(entity_visitor_type visitor, int depth) {
  for (auto& p : held_parameters) p.iterate_entities(visitor, depth);
}

template <class I>
void parameter_holder_h<I>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  core::entities::constrained_entity_i::save(ar, version);
  serialization::save_uint64(ar, held_parameters.size());
  for (auto const& p : held_parameters) serialization::save_handle(ar, p);
}

template <class I>
void parameter_holder_h<I>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  core::entities::constrained_entity_i::load(ar, version);
  std::vector<parameter_t> loaded(serialization::load_count(ar, 4));
  for (auto& p : loaded) serialization::load_handle(ar, p);
  held_parameters = std::move(loaded);
}

// The template's members are defined in this source file, so other translation units cannot
// instantiate them. These two lines emit the code for the interfaces that material_h and
// unitcell_h build on; a holder over a further interface needs its own line here or fails to link.
template class parameter_holder_h<scattering::material::abc_material_i>;
template class parameter_holder_h<scattering::material::abc_unitcell_i>;

material_h::material_h(std::vector<parameter_t> parameters, std::vector<variable_t> variables)
    : parameter_holder_h(std::move(parameters)), held_variables(std::move(variables)) {}

material_h::~material_h() = default;

// The copy constructor is the defaulted one, so parameters and variables are copied handle by
// handle, without the parameter_t::clone step that layer_h takes.
material_h* material_h::do_clone() const { return new material_h(*this); }

void material_h::iterate_variables(variable_visitor_type visitor, bool deep) {
  // deep goes to the base walk alone; the material's own variables are visited whichever way it is
  // set.
  parameter_holder_h::iterate_variables(visitor, deep);
  for (auto& v : held_variables) visitor(v);
}

unitcell_h* unitcell_h::do_clone() const { return new unitcell_h(*this); }

// --- factories

layer_t layer(std::string const& name, parameter_t thickness) {
  auto impl = std::make_unique<layer_h>(std::move(thickness));
  impl->name_setting.set_string(name, true);
  return layer_t(std::move(impl));
}

layerstack_t layerstack(setting_t repeat_count, std::vector<layer_t> layers) {
  return layerstack_t(std::make_unique<layerstack_h>(std::move(repeat_count), std::move(layers)));
}

layerstack_t layerstack(int repeats, std::vector<layer_t> layers) {
  // Passing a setting_t picks the other overload, so this delegates and does not recurse.
  return layerstack(kestro::setting("Repetitions", repeats, "", false), std::move(layers));
}

scattering::material_t material(std::vector<parameter_t> parameters, std::vector<variable_t> variables) {
  return scattering::material_t(std::make_unique<material_h>(std::move(parameters), std::move(variables)));
}

scattering::unitcell_t unitcell(std::vector<parameter_t> parameters) {
  return scattering::unitcell_t(std::make_unique<unitcell_h>(std::move(parameters)));
}

layerstack_h& layerstack_of(layerstack_t const& stack) { return dynamic_cast<layerstack_h&>(*stack.impl); }

void register_layer_standin_handlers() {
  serialization::register_handler_class<layer_h>();
  serialization::register_handler_class<layerstack_h>();
  serialization::register_handler_class<material_h>();
  serialization::register_handler_class<unitcell_h>();
}

} // namespace kestro::standins
