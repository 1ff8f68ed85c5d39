// Layers, stacks and export collectors shared by the layer tests.
//
//   auto a = thick_layer("a", 10);              // a free thickness parameter of 10
//   exported_thicknesses got;                   // collects each exported layer's thickness
//   stack.impl->export_stack(got.callback());   // got.values == {10, 20, ...}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "entities/fixture_tree.hpp"
#include "scattering/layers/layer.hpp"
#include "standins/impl/free_parameter.hpp"
#include "standins/impl/layers/layers.hpp"

namespace layer_fixtures {

using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::scattering::layer_t;
using kestro::scattering::layerstack_t;
using kestro::scattering::layer::abc_layer_i;
using kestro::scattering::layer::export_callback_type;

/// A free parameter named after the layer, in [0, 1000].
inline parameter_t thickness(std::string const& name, double value) {
  return kestro::standins::free_parameter(name + " thickness", value, 0.0, 1000.0);
}

/// A stand-in layer whose thickness is a free parameter.
inline layer_t thick_layer(std::string const& name, double value) {
  return kestro::standins::layer(name, thickness(name, value));
}

/// The layer behind a handle, as the stand-in.
inline kestro::standins::layer_h& layer_of(layer_t const& l) {
  return dynamic_cast<kestro::standins::layer_h&>(*l.impl);
}

/// Sets a layer's free thickness (firing its 101).
inline void set_thickness(layer_t const& l, double value) {
  fixture::set_value(layer_of(l).thickness_parameter, value);
}

/// The repeat count setting of a stand-in stack.
inline setting_t& repeats_of(layerstack_t const& s) { return kestro::standins::layerstack_of(s).repeat_count; }

/// Collects the thickness of each exported layer, in export order, and keeps
/// the exported implementations.
struct exported_thicknesses {
  std::vector<double> values;
  std::vector<std::unique_ptr<abc_layer_i>> layers;

  export_callback_type callback() {
    return [this](std::unique_ptr<abc_layer_i>&& l) {
      values.push_back(l->thickness());
      layers.push_back(std::move(l));
    };
  }
};

} // namespace layer_fixtures
