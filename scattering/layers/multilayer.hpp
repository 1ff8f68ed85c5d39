// The multilayer: a layered sample from the ambient medium down to the
// substrate. A foreground layer (the ambient medium), an ordered list of
// layer stacks (index 0 nearest the foreground) and a background layer (the
// substrate). The list is edited by index, the thickness totalled, and the
// sample flattened into layers for a consumer.
//
//   multilayer_t sample = kestro::multilayer(air, silicon);
//   sample.impl->add(std::move(bilayer));        // fires state changed (100)
//   sample.impl->total_thickness();              // the stacks only
//   sample.impl->export_foreground(consume);     // whole sample, top down:
//   sample.impl->export_multilayer(consume);
//   sample.impl->export_substrate(consume);
//
// The multilayer relays the events 100 and 101 of its parts through one
// subscription pair per part identity: a layer or stack standing at several
// positions (the same layer as foreground and background, a stack repeated in
// the list) relays each event once, and keeps relaying while any position
// still holds it. A wrong index fails with kestro_exc "Wrong multilayer index"
// before anything changes.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/entities/constrained_entityt.hpp"
#include "core/entities/member_subscriptions.hpp"
#include "scattering/layers/layer.hpp"

namespace kestro::scattering {
class multilayer_t;
} // namespace kestro::scattering

namespace kestro::scattering::multilayer {

using layer::export_callback_type;

/// Interface of multilayer implementations.
class abc_multilayer_i : public core::entities::constrained_entity_i {
public:
  abc_multilayer_i() = default;
  abc_multilayer_i(abc_multilayer_i const&) = default;
  ~abc_multilayer_i() override;

  abc_multilayer_i* do_clone() const override = 0;

  virtual void add(layerstack_t&& stack) = 0;
  virtual void insert(unsigned long index, layerstack_t&& stack) = 0;
  virtual layerstack_t get(unsigned long index) const = 0;
  virtual layer_t get_frgr() const = 0;
  virtual layer_t get_bkgr() const = 0;
  virtual void set(unsigned long index, layerstack_t&& stack) = 0;
  virtual void set_frgr(layer_t&& layer) = 0;
  virtual void set_bkgr(layer_t&& layer) = 0;
  virtual void erase(unsigned long index) = 0;
  virtual void erase_all() = 0;
  virtual void move_up(unsigned long index) = 0;
  virtual void move_down(unsigned long index) = 0;
  virtual unsigned long size() const = 0;
  virtual double total_thickness() const = 0;
  virtual double min_thickness() const = 0;
  virtual void export_multilayer(export_callback_type callback) const = 0;
  virtual void export_substrate(export_callback_type callback) const = 0;
  virtual void export_foreground(export_callback_type callback) const = 0;
};

/// The multilayer implementation, over the multilayer handle type M (only
/// multilayer_t). Below, "fires" means dispatching 100 on this
/// implementation once, after the change.
template <class M>
class multilayer_h : public abc_multilayer_i {
public:
  using handle_type = M;

  /// Empty foreground and background, no stacks (the state a loader fills).
  multilayer_h() = default;
  multilayer_h(layer_t foreground, layer_t background);
  /// The deep copy of do_clone: the constrained part copied as every clone
  /// copies it; every part a new handle over its implementation's do_clone
  /// (empty parts stay empty). Each position gets its own copy, also where
  /// the source holds one part at several positions: the copy shares no part
  /// with its source, nor one position with another.
  /// Subscribes nothing: the handle built over the copy wires it.
  multilayer_h(multilayer_h const& other);
  ~multilayer_h() override;

  multilayer_h* do_clone() const override;

  /// Appends the stack, relays it, fires. An empty stack throws the
  /// empty-implementation error before anything changes.
  void add(layerstack_t&& stack) override;
  /// Inserts the stack before position `index` (index == size() appends),
  /// relays it, fires.
  void insert(unsigned long index, layerstack_t&& stack) override;
  /// A copy of the handle at `index`, sharing its implementation.
  layerstack_t get(unsigned long index) const override;
  layer_t get_frgr() const override;
  layer_t get_bkgr() const override;
  /// Replaces the stack at `index` (nothing is moved when `stack` is that
  /// very element), relays the new one, stops relaying the old one unless
  /// another position still holds it, fires. An empty new stack, or an empty
  /// stack at `index`, throws the empty-implementation error first.
  void set(unsigned long index, layerstack_t&& stack) override;
  /// As set, for the foreground; an empty old foreground is simply replaced.
  void set_frgr(layer_t&& layer) override;
  /// As set_frgr, for the background.
  void set_bkgr(layer_t&& layer) override;
  /// Removes the stack at `index` (later ones move down one place), stops
  /// relaying it unless another position still holds it, fires.
  void erase(unsigned long index) override;
  /// Removes every stack, stops relaying those no other position holds,
  /// fires (also on an empty list). An empty stack in the list throws the
  /// empty-implementation error before anything changes.
  void erase_all() override;
  /// Swaps the stacks at `index` and `index` - 1 and fires; at 0 nothing
  /// happens and nothing fires.
  void move_up(unsigned long index) override;
  /// Swaps the stacks at `index` and `index` + 1 and fires; at the last index
  /// nothing happens and nothing fires.
  void move_down(unsigned long index) override;
  unsigned long size() const override;
  /// The sum of the stacks' total thicknesses; no stacks give 0. The
  /// foreground and background do not count.
  double total_thickness() const override;
  /// The smallest of the stacks' minimum thicknesses (the first of equals,
  /// asked anew); no stacks give 0.
  double min_thickness() const override;
  /// Each stack's export_stack, in list order, with a copy of `callback`.
  void export_multilayer(export_callback_type callback) const override;
  /// The background's export_layer with a copy of `callback`.
  void export_substrate(export_callback_type callback) const override;
  /// The foreground's export_layer with a copy of `callback`.
  void export_foreground(export_callback_type callback) const override;

  /// Makes the relay subscriptions match the parts again: one pair (100, 101)
  /// per distinct part identity, whatever was subscribed to those identities
  /// before. The handle calls it after every generic wiring (construction,
  /// clone, load), which subscribes once per position. Not part of the
  /// interface: its slot order is shared with the other modules.
  void bind_to_parts();
  /// Notes the registry just before a handle's generic wiring, so that the
  /// bind_to_parts after it keeps the pair the wiring made for each part.
  void note_wiring() { parts.note_wiring(*this); }

  /// The foreground, then each stack (an empty one skipped), then the
  /// background, each with the same visitor and depth.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: class version of abc_multilayer_i (first time), the constrained
  /// record, the foreground and background layer handle records, the number
  /// of stacks (uint64), the stack handle records in order.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads what save writes; the base record and the parts are committed
  /// only once the whole record has been read, by steps that cannot fail, so
  /// a record that fails anywhere (also for want of memory) leaves the
  /// multilayer exactly as it was. Subscribes nothing for this implementation.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// The ambient layer, first in depth.
  layer_t foreground;
  /// The substrate layer, last in depth.
  layer_t background;
  /// The stacks between them, index 0 nearest the foreground.
  std::vector<layerstack_t> stacks;

private:
  void check_index(unsigned long index, unsigned long limit) const;
  void replace_layer(layer_t& position, layer_t&& layer);
  void fire();

  /// Positions per part identity and the relay subscriptions they hold.
  core::entities::member_subscriptions parts;
};

} // namespace kestro::scattering::multilayer

namespace kestro::core {
extern template class constrained_entity_t<scattering::multilayer::abc_multilayer_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The multilayer handle. Copies share the implementation.
class multilayer_t : public core::constrained_entity_t<multilayer::abc_multilayer_i> {
public:
  using base_type = core::constrained_entity_t<multilayer::abc_multilayer_i>;

  /// An empty handle.
  multilayer_t() = default;
  /// Takes `implementation` over and wires it: one relay subscription pair
  /// per distinct part, the settings, the inherited parameters. An empty
  /// pointer gives an empty handle.
  explicit multilayer_t(std::unique_ptr<multilayer::abc_multilayer_i>&& implementation);
  multilayer_t(multilayer_t const&) = default;
  multilayer_t(multilayer_t&&) noexcept = default;
  multilayer_t& operator=(multilayer_t const&) = default;
  multilayer_t& operator=(multilayer_t&&) noexcept = default;
  ~multilayer_t() override;

  /// The generic wiring of a handle (one subscription per child position),
  /// then bind_to_parts, so that a loaded multilayer relays each part once.
  void bind_to_children(bool with_value);

  /// A new heap handle over the implementation's do_clone, wired as a new
  /// handle; an empty handle gives a new empty handle.
  multilayer_t* clone() const override;
};

namespace multilayer {
extern template class multilayer_h<multilayer_t>;
} // namespace multilayer

} // namespace kestro::scattering

namespace kestro {

/// A new multilayer over the given foreground and background, without
/// stacks, wired.
scattering::multilayer_t multilayer(scattering::layer_t foreground, scattering::layer_t background);

} // namespace kestro
