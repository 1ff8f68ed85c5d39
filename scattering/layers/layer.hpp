// Layers and layer stacks: the handles layer_t and layerstack_t, their
// interfaces, and the part of the layer and stack implementations that this
// system carries (a layer's thickness; a stack's repeat count, layers,
// thicknesses and export). The rest of those implementations (construction,
// walks, clone, records) is made by a sibling module outside this system.
//
//   layerstack_t stack = ...;                         // repeat count 3, layers 10 and 20
//   stack.impl->total_thickness();                    // 90
//   stack.impl->min_thickness();                      // 10
//   stack.impl->export_stack([](std::unique_ptr<abc_layer_i>&& layer) {
//     consume(std::move(layer));                      // 10, 20, 10, 20, 10, 20
//   });
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/entities/constrained_entityt.hpp"

namespace kestro::scattering {
class layer_t;
class layerstack_t;
} // namespace kestro::scattering

namespace kestro::scattering::layer {

class abc_layer_i;

/// Receives one exported layer implementation per call and owns it.
using export_callback_type = std::function<void(std::unique_ptr<abc_layer_i>&&)>;

/// Interface of layer implementations. Its slot order is shared with the
/// implementations made outside this system, which define eight operations of
/// their own after those of constrained_entity_i; this system calls two of
/// them, `thickness` (the fifth) and `export_layer` (the eighth). The other
/// positions are declared as `outside_operation_<position>`: operations the
/// outside implementations define and this system never calls.
class abc_layer_i : public core::entities::constrained_entity_i {
public:
  abc_layer_i() = default;
  abc_layer_i(abc_layer_i const&) = default;
  ~abc_layer_i() override;

  abc_layer_i* do_clone() const override = 0;
  virtual void outside_operation_1() = 0;
  virtual void outside_operation_2() = 0;
  virtual void outside_operation_3() = 0;
  virtual void outside_operation_4() = 0;
  /// The layer thickness, in the same unit for every layer.
  virtual double thickness() const = 0;
  virtual void outside_operation_6() = 0;
  virtual void outside_operation_7() = 0;
  /// Calls `callback` with layer implementations that the callback then owns.
  virtual void export_layer(export_callback_type callback) const = 0;
};

/// Interface of layer-stack implementations: a group of layers repeated a
/// number of times. As with abc_layer_i, the slot order is shared with the
/// outside implementations: of their ten own operations this system calls
/// the last three; positions 1 to 7 are `outside_operation_<position>`.
class abc_layerstack_i : public core::entities::constrained_entity_i {
public:
  abc_layerstack_i() = default;
  abc_layerstack_i(abc_layerstack_i const&) = default;
  ~abc_layerstack_i() override;

  abc_layerstack_i* do_clone() const override = 0;
  virtual void outside_operation_1() = 0;
  virtual void outside_operation_2() = 0;
  virtual void outside_operation_3() = 0;
  virtual void outside_operation_4() = 0;
  virtual void outside_operation_5() = 0;
  virtual void outside_operation_6() = 0;
  virtual void outside_operation_7() = 0;
  /// The whole thickness of the stack, repeats included.
  virtual double total_thickness() const = 0;
  /// The thickness of the thinnest layer, repeats ignored.
  virtual double min_thickness() const = 0;
  /// Hands the stack's layers, repeats included, to `callback` in depth order.
  virtual void export_stack(export_callback_type callback) const = 0;
};

/// The part of a layer implementation that this system carries: its
/// thickness parameter. Over the layer handle type L (only layer_t).
template <class L>
class layer_h : public abc_layer_i {
public:
  using handle_type = L;

  /// An empty thickness parameter (the state a loader fills).
  layer_h() = default;
  explicit layer_h(core::parameter_t thickness);
  layer_h(layer_h const&) = default;
  ~layer_h() override;

  /// The current value of the thickness parameter, evaluated at each call.
  /// An empty parameter throws the empty-implementation error.
  double thickness() const override;

  /// The thickness parameter; shares its implementation with its other holders.
  core::parameter_t thickness_parameter;
};

/// The part of a layer-stack implementation that this system carries. Over
/// the stack handle type S (only layerstack_t).
template <class S>
class layerstack_h : public abc_layerstack_i {
public:
  using handle_type = S;

  /// An empty repeat count and no layers (the state a loader fills).
  layerstack_h() = default;
  /// `repeat_count` must hold an int for the thicknesses and the export.
  layerstack_h(core::setting_t repeat_count, std::vector<layer_t> layers);
  layerstack_h(layerstack_h const&) = default;
  ~layerstack_h() override;

  /// The sum of the layers' thicknesses, in order, times the repeat count
  /// (read once, after the sum); a negative count counts as 0, as it repeats
  /// nothing in the export. No layers give 0. A repeat count that is not
  /// an int throws std::bad_variant_access; an empty layer or repeat count the
  /// empty-implementation error.
  double total_thickness() const override;
  /// The thinnest layer's thickness (the first of equals), asked anew of that
  /// layer; no layers give 0. The repeat count plays no part.
  double min_thickness() const override;
  /// For each repetition r from 0 while r is below the repeat count (read
  /// again before every repetition, so a change made by the callback applies
  /// from the next one): each layer's export_layer, in order, with a copy of
  /// `callback`. The layer list is read live by index.
  void export_stack(export_callback_type callback) const override;

  /// The number of repetitions; an int setting whose label is given outside.
  core::setting_t repeat_count;
  /// The layers, index 0 at the top of the stack.
  std::vector<layer_t> layers;

private:
  int repeats() const;
};

} // namespace kestro::scattering::layer

namespace kestro::core {
extern template class constrained_entity_t<scattering::layer::abc_layer_i>;
extern template class constrained_entity_t<scattering::layer::abc_layerstack_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The layer handle. Copies share the implementation.
class layer_t : public core::constrained_entity_t<layer::abc_layer_i> {
public:
  using base_type = core::constrained_entity_t<layer::abc_layer_i>;

  /// An empty handle.
  layer_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit layer_t(std::unique_ptr<layer::abc_layer_i>&& implementation) : base_type(std::move(implementation)) {}
  layer_t(layer_t const&) = default;
  layer_t(layer_t&&) noexcept = default;
  layer_t& operator=(layer_t const&) = default;
  layer_t& operator=(layer_t&&) noexcept = default;
  ~layer_t() override;

  /// A new heap handle over the implementation's do_clone, wired as a new
  /// handle; an empty handle gives a new empty handle.
  layer_t* clone() const override;
};

/// The layer-stack handle. Copies share the implementation.
class layerstack_t : public core::constrained_entity_t<layer::abc_layerstack_i> {
public:
  using base_type = core::constrained_entity_t<layer::abc_layerstack_i>;

  /// An empty handle.
  layerstack_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit layerstack_t(std::unique_ptr<layer::abc_layerstack_i>&& implementation) : base_type(std::move(implementation)) {}
  layerstack_t(layerstack_t const&) = default;
  layerstack_t(layerstack_t&&) noexcept = default;
  layerstack_t& operator=(layerstack_t const&) = default;
  layerstack_t& operator=(layerstack_t&&) noexcept = default;
  ~layerstack_t() override;

  /// As layer_t::clone.
  layerstack_t* clone() const override;
};

namespace layer {
extern template class layer_h<layer_t>;
extern template class layerstack_h<layerstack_t>;
} // namespace layer

} // namespace kestro::scattering

namespace cereal {
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core::serialization {

template <class H>
void load_handle(cereal::BinaryInputArchive& ar, H& handle);

/// Reads a layer handle record: the record, the wiring of a new
/// implementation, the archive's Python object.
template <>
void load_handle<scattering::layer_t>(cereal::BinaryInputArchive& ar, scattering::layer_t& handle);

} // namespace kestro::core::serialization
