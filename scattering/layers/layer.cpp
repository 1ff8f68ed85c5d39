// Layer and layer-stack handles, and the thickness and export parts of the
// layer and stack implementations.
#include "scattering/layers/layer.hpp"

#include <cstddef>

#include "core/serialization/entity_records.hpp"
#include "core/entities/handle_copy.hpp"

namespace kestro::core {
template class constrained_entity_t<scattering::layer::abc_layer_i>;
template class constrained_entity_t<scattering::layer::abc_layerstack_i>;
} // namespace kestro::core

namespace kestro::scattering {

using core::clone_handle;
using core::implementation_of;

namespace layer {

abc_layer_i::~abc_layer_i() = default;
abc_layerstack_i::~abc_layerstack_i() = default;

template <class L>
layer_h<L>::layer_h(core::parameter_t thickness) : thickness_parameter(std::move(thickness)) {}

template <class L>
layer_h<L>::~layer_h() = default;

template <class L>
double layer_h<L>::thickness() const {
  return implementation_of(thickness_parameter).value();
}

template <class S>
layerstack_h<S>::layerstack_h(core::setting_t repeats, std::vector<layer_t> stacked)
    : repeat_count(std::move(repeats)), layers(std::move(stacked)) {}

template <class S>
layerstack_h<S>::~layerstack_h() = default;

template <class S>
int layerstack_h<S>::repeats() const {
  return repeat_count.template get<int>();
}

template <class S>
double layerstack_h<S>::total_thickness() const {
  double sum = 0.0;
  for (auto const& l : layers) sum += implementation_of(l).thickness();
  // A negative count repeats nothing, as in export_stack: it must not make
  // the thickness negative.
  int const count = repeats();
  return count > 0 ? sum * count : 0.0;
}

template <class S>
double layerstack_h<S>::min_thickness() const {
  if (layers.empty()) return 0.0;
  std::size_t candidate = 0;
  double smallest = implementation_of(layers[0]).thickness();
  for (std::size_t i = 1; i < layers.size(); ++i) {
    double const t = implementation_of(layers[i]).thickness();
    if (t < smallest) {
      smallest = t;
      candidate = i;
    }
  }
  return implementation_of(layers[candidate]).thickness();
}

template <class S>
void layerstack_h<S>::export_stack(export_callback_type callback) const {
  for (int r = 0; r < repeats(); ++r) {
    // Without layers no callback runs, so nothing could change the count: a
    // huge count must not spin.
    if (layers.empty()) return;
    for (std::size_t i = 0; i < layers.size(); ++i) implementation_of(layers[i]).export_layer(callback);
  }
}

template class layer_h<layer_t>;
template class layerstack_h<layerstack_t>;

} // namespace layer

layer_t::~layer_t() = default;
layer_t* layer_t::clone() const { return clone_handle(*this); }

layerstack_t::~layerstack_t() = default;
layerstack_t* layerstack_t::clone() const { return clone_handle(*this); }

} // namespace kestro::scattering

namespace kestro::core::serialization {

template <>
void load_handle<scattering::layer_t>(cereal::BinaryInputArchive& ar, scattering::layer_t& handle) {
  load_entity_handle(ar, handle);
}

} // namespace kestro::core::serialization
