// Layers, stacks and export collectors shared by the layer tests.
//
//   auto a = thick_layer("a", 10);              // a free thickness parameter of 10
//   exported_thicknesses got;                   // collects each exported layer's thickness
//   stack.impl->export_stack(got.callback());   // got.values == {10, 20, ...}
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "entities/fixture_tree.hpp"
#include "persistence/record_fixtures.hpp"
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

/// Expects `call` to throw the empty-implementation error.
inline void expect_empty_implementation_error(std::function<void()> const& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_NE(std::string(e.what()).find("attempt to call method of class with empty implementation"),
              std::string::npos)
        << e.what();
  }
}

/// Registers the setting, parameter and stand-in classes that layer records meet.
inline void register_record_classes() {
  kestro::core::serialization::register_setting_handlers();
  kestro::core::serialization::register_parameter_handlers();
  kestro::standins::register_standin_handlers();
  kestro::standins::register_layer_standin_handlers();
}

/// Saves `first` alone, then `first` and `second` into one archive, expects
/// the second record to repeat none of the `versions` class versions (4 bytes
/// each) the first wrote, and answers both handles loaded from that archive.
template <class H>
std::pair<H, H> save_two_and_load(H const& first, H const& second, std::size_t versions) {
  namespace s = kestro::core::serialization;
  std::string const one = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, first); });
  std::string const two = record_fixtures::saved([&](auto& ar) {
    s::save_handle(ar, first);
    s::save_handle(ar, second);
  });
  EXPECT_EQ(two.size(), 2 * one.size() - versions * 4);
  s::binary_input_archive in(two.data(), two.size());
  std::pair<H, H> loaded;
  s::load_entity_handle(in, loaded.first);
  s::load_entity_handle(in, loaded.second);
  EXPECT_EQ(in.bytes_left(), 0u);
  return loaded;
}

} // namespace layer_fixtures
