// The multilayer implementation and handle.
#include "scattering/layers/multilayer.hpp"

#include <cstdint>
#include <utility>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/variable.hpp"
#include "core/entities/handle_copy.hpp"
#include "scattering/layers/multilayer_errors.hpp"

namespace kestro::core {
template class constrained_entity_t<scattering::multilayer::abc_multilayer_i>;
} // namespace kestro::core

namespace kestro::scattering {

using core::clone_handle;
using core::deep_copy;
using core::implementation_of;

namespace multilayer {

namespace serialization = core::serialization;

abc_multilayer_i::~abc_multilayer_i() = default;

template <class M>
multilayer_h<M>::multilayer_h(layer_t foreground_layer, layer_t background_layer)
    : foreground(std::move(foreground_layer)), background(std::move(background_layer)) {}

template <class M>
multilayer_h<M>::multilayer_h(multilayer_h const& other) : abc_multilayer_i(other) {
  // The inherited list names the source's parameters; the handle built over
  // this copy collects the copy's own.
  inherited_parameters.clear();
  parameters_inherited = false;
  // Every position gets a copy of its own, also where the source holds one
  // part at several positions: no part of the copy is shared with the source
  // or with another position of the copy.
  foreground = deep_copy(other.foreground);
  background = deep_copy(other.background);
  stacks.reserve(other.stacks.size());
  for (auto const& s : other.stacks) stacks.push_back(deep_copy(s));
}

template <class M>
multilayer_h<M>::~multilayer_h() = default;

template <class M>
multilayer_h<M>* multilayer_h<M>::do_clone() const {
  return new multilayer_h(*this);
}

template <class M>
void multilayer_h<M>::check_index(unsigned long index, unsigned long limit) const {
  kestro_assert(index < limit, multilayer_index_error);
}

template <class M>
void multilayer_h<M>::fire() {
  dispatch(core::state_changed_event);
}

template <class M>
void multilayer_h<M>::add(layerstack_t&& stack) {
  (void)stack.get_hash_int();
  stacks.push_back(std::move(stack));
  try {
    parts.enter(*this, stacks.back());
  } catch (...) {
    stacks.pop_back();
    throw;
  }
  fire();
}

template <class M>
void multilayer_h<M>::insert(unsigned long index, layerstack_t&& stack) {
  check_index(index, stacks.size() + 1);
  (void)stack.get_hash_int();
  auto const at = stacks.insert(stacks.begin() + static_cast<std::ptrdiff_t>(index), std::move(stack));
  try {
    parts.enter(*this, *at);
  } catch (...) {
    stacks.erase(at);
    throw;
  }
  fire();
}

template <class M>
layerstack_t multilayer_h<M>::get(unsigned long index) const {
  check_index(index, stacks.size());
  return stacks[index];
}

template <class M>
layer_t multilayer_h<M>::get_frgr() const {
  return foreground;
}

template <class M>
layer_t multilayer_h<M>::get_bkgr() const {
  return background;
}

template <class M>
void multilayer_h<M>::set(unsigned long index, layerstack_t&& stack) {
  check_index(index, stacks.size());
  (void)stack.get_hash_int();
  layerstack_t& position = stacks[index];
  unsigned long const old_id = position.get_hash_int();
  parts.enter(*this, stack);
  // The old stack is released last: releasing it can run code (a bound
  // Python object's finaliser) that then finds the multilayer whole.
  layerstack_t previous;
  if (&stack != &position) previous = std::exchange(position, std::move(stack));
  parts.leave(*this, old_id);
  fire();
}

template <class M>
void multilayer_h<M>::replace_layer(layer_t& position, layer_t&& layer) {
  (void)layer.get_hash_int();
  bool const had_old = static_cast<bool>(position.impl);
  unsigned long const old_id = had_old ? position.get_hash_int() : 0;
  parts.enter(*this, layer);
  layer_t previous;  // released last, as in set
  if (&layer != &position) previous = std::exchange(position, std::move(layer));
  if (had_old) parts.leave(*this, old_id);
  fire();
}

template <class M>
void multilayer_h<M>::set_frgr(layer_t&& layer) {
  replace_layer(foreground, std::move(layer));
}

template <class M>
void multilayer_h<M>::set_bkgr(layer_t&& layer) {
  replace_layer(background, std::move(layer));
}

template <class M>
void multilayer_h<M>::erase(unsigned long index) {
  check_index(index, stacks.size());
  unsigned long const old_id = stacks[index].get_hash_int();
  // Released after the event, once the list is whole again (releasing can
  // run a bound Python object's finaliser).
  layerstack_t const taken = std::move(stacks[index]);
  stacks.erase(stacks.begin() + static_cast<std::ptrdiff_t>(index));
  parts.leave(*this, old_id);
  fire();
}

template <class M>
void multilayer_h<M>::erase_all() {
  std::vector<unsigned long> ids;
  ids.reserve(stacks.size());
  for (auto const& s : stacks) ids.push_back(s.get_hash_int());
  for (unsigned long const id : ids) parts.leave(*this, id);
  std::vector<layerstack_t> const taken = std::move(stacks);
  stacks.clear();
  fire();
}

template <class M>
void multilayer_h<M>::move_up(unsigned long index) {
  check_index(index, stacks.size());
  if (index == 0) return;
  std::swap(stacks[index], stacks[index - 1]);
  fire();
}

template <class M>
void multilayer_h<M>::move_down(unsigned long index) {
  check_index(index, stacks.size());
  if (index + 1 == stacks.size()) return;
  std::swap(stacks[index], stacks[index + 1]);
  fire();
}

template <class M>
unsigned long multilayer_h<M>::size() const {
  return stacks.size();
}

template <class M>
double multilayer_h<M>::total_thickness() const {
  double sum = 0.0;
  for (auto const& s : stacks) sum += implementation_of(s).total_thickness();
  return sum;
}

template <class M>
double multilayer_h<M>::min_thickness() const {
  if (stacks.empty()) return 0.0;
  std::size_t candidate = 0;
  for (std::size_t i = 1; i < stacks.size(); ++i) {
    if (implementation_of(stacks[i]).min_thickness() < implementation_of(stacks[candidate]).min_thickness())
      candidate = i;
  }
  return implementation_of(stacks[candidate]).min_thickness();
}

template <class M>
void multilayer_h<M>::export_multilayer(export_callback_type callback) const {
  // By index: the callback may reach this multilayer and edit its list.
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    layerstack_t const stack = stacks[i];
    implementation_of(stack).export_stack(callback);
  }
}

template <class M>
void multilayer_h<M>::export_substrate(export_callback_type callback) const {
  layer_t const layer = background;
  implementation_of(layer).export_layer(std::move(callback));
}

template <class M>
void multilayer_h<M>::export_foreground(export_callback_type callback) const {
  layer_t const layer = foreground;
  implementation_of(layer).export_layer(std::move(callback));
}

template <class M>
void multilayer_h<M>::bind_to_parts() {
  std::vector<core::event_dispatcher_interface_t*> held;
  held.reserve(stacks.size() + 2);
  if (foreground.impl) held.push_back(&foreground);
  for (auto& s : stacks) {
    if (s.impl) held.push_back(&s);
  }
  if (background.impl) held.push_back(&background);
  parts.rebuild(*this, held);
}

template <class M>
void multilayer_h<M>::iterate_entities(entity_visitor_type visitor, int depth) {
  foreground.iterate_entities(visitor, depth);
  // The live handles, by index: a visitor may edit them in place (adding or
  // removing stacks while the walk runs is not allowed, see entity_i).
  for (std::size_t i = 0; i < stacks.size(); ++i) stacks[i].iterate_entities(visitor, depth);
  background.iterate_entities(visitor, depth);
}

template <class M>
void multilayer_h<M>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<abc_multilayer_i>(ar);
  abc_multilayer_i::save(ar, version);
  serialization::save_handle(ar, foreground);
  serialization::save_handle(ar, background);
  serialization::save_uint64(ar, stacks.size());
  for (auto const& s : stacks) serialization::save_handle(ar, s);
}

template <class M>
void multilayer_h<M>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  serialization::load_class_version<abc_multilayer_i>(ar);
  // The multilayer changes only once the whole record is read.
  auto base = read_base(ar);
  layer_t top, bottom;
  serialization::load_handle(ar, top);
  serialization::load_handle(ar, bottom);
  // Each stack takes at least its pointer id.
  std::vector<layerstack_t> loaded(serialization::load_count(ar, 4));
  for (auto& s : loaded) serialization::load_entity_handle(ar, s);
  // The loading handle wires this implementation next; the note for that
  // wiring is the last step that can fail, so it is made before the commit.
  auto note = parts.note_after_clear(*this);
  take_base(std::move(base));
  parts.clear_noted(*this, std::move(note));
  foreground = std::move(top);
  background = std::move(bottom);
  stacks = std::move(loaded);
}

template class multilayer_h<multilayer_t>;

} // namespace multilayer

multilayer_t::multilayer_t(std::unique_ptr<multilayer::abc_multilayer_i>&& implementation)
    : base_type(core::entities::noted_for_wiring<multilayer::multilayer_h<multilayer_t>>(implementation)) {
  if (auto* own = dynamic_cast<multilayer::multilayer_h<multilayer_t>*>(impl.get())) own->bind_to_parts();
}

multilayer_t::~multilayer_t() = default;

void multilayer_t::bind_to_children(bool with_value) {
  base_type::bind_to_children(with_value);
  if (auto* own = dynamic_cast<multilayer::multilayer_h<multilayer_t>*>(impl.get())) own->bind_to_parts();
}

multilayer_t* multilayer_t::clone() const { return clone_handle(*this); }

} // namespace kestro::scattering

namespace kestro {

scattering::multilayer_t multilayer(scattering::layer_t foreground, scattering::layer_t background) {
  using implementation = scattering::multilayer::multilayer_h<scattering::multilayer_t>;
  return scattering::multilayer_t(std::make_unique<implementation>(std::move(foreground), std::move(background)));
}

} // namespace kestro
