// The roughness implementation and handle.
#include "scattering/layers/roughness.hpp"

#include <cereal/archives/binary.hpp>

#include "core/serialization/entity_records.hpp"
#include "core/variable.hpp"
#include "core/entities/handle_copy.hpp"

namespace kestro::core {
// Keeps three parameters and a setting behind a shared handle, reads values through the parameters
// at each call, and holds one relay subscription pair per distinct parameter. Wiring has a fixed
// order: the registry is noted, the generic wiring of the base subscribes, then bind_to_parts
// rebuilds the registry from the parameters held. Loading fills locals first, commits them in one
// run of steps, and leaves subscribing to the handle.
template class constrained_entity_t<scattering::roughness::abc_roughness_i>;
} // namespace kestro::core

namespace kestro::scattering {

using core::clone_handle;
using core::implementation_of;

namespace roughness {

namespace serialization = core::serialization;
using core::parameter_t;
using core::setting_t;

abc_roughness_i::~abc_roughness_i() = default;

// Only stores the handles; relaying starts once a roughness_t takes the object over and wires it.
template <class R>
roughness_h<R>::roughness_h(parameter_t rms, parameter_t lateral, parameter_t hurst, setting_t extra)
    : rms_parameter(std::move(rms)),
      lateral_parameter(std::move(lateral)),
      hurst_parameter(std::move(hurst)),
      extra_setting(std::move(extra)) {}

// `parts` is absent from the initialiser list, so the copy starts with an empty registry instead
// of the source's bookkeeping.
template <class R>
roughness_h<R>::roughness_h(roughness_h const& other)
    : abc_roughness_i(other),
      rms_parameter(parameter_t::clone(other.rms_parameter)),
      lateral_parameter(parameter_t::clone(other.lateral_parameter)),
      hurst_parameter(parameter_t::clone(other.hurst_parameter)),
      extra_setting(other.extra_setting) {}

template <class R>
roughness_h<R>::~roughness_h() = default;

template <class R>
roughness_h<R>* roughness_h<R>::do_clone() const {
  return new roughness_h(*this);
}

template <class R>
double roughness_h<R>::rms() const {
  return implementation_of(rms_parameter).value();
}

template <class R>
double roughness_h<R>::lateral() const {
  return implementation_of(lateral_parameter).value();
}

template <class R>
double roughness_h<R>::hurst() const {
  return implementation_of(hurst_parameter).value();
}

// The pointers address the members themselves, so they hold only while this object lives.
// Duplicates stay in: with one parameter as both rms and lateral and an empty hurst, the result
// has two entries, which the registry counts as two positions of one identity.
template <class R>
std::vector<core::event_dispatcher_interface_t*> roughness_h<R>::held_parameters() {
  std::vector<core::event_dispatcher_interface_t*> held;
  held.reserve(3);
  for (parameter_t* p : {&rms_parameter, &lateral_parameter, &hurst_parameter}) {
    if (p->impl) held.push_back(p);
  }
  return held;
}

template <class R>
void roughness_h<R>::bind_to_parts() {
  std::vector<core::event_dispatcher_interface_t*> held = held_parameters();
  parts.rebuild(*this, held);
}

template <class R>
void roughness_h<R>::iterate_entities(entity_visitor_type visitor, int depth) {
  rms_parameter.iterate_entities(visitor, depth);
  lateral_parameter.iterate_entities(visitor, depth);
  hurst_parameter.iterate_entities(visitor, depth);
}

template <class R>
void roughness_h<R>::iterate_settings(setting_visitor_type visitor, int depth) {
  abc_roughness_i::iterate_settings(visitor, depth);
  visitor(extra_setting);
}

template <class R>
void roughness_h<R>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  // The order of these calls is the record format; load reads in the same order, so both must
  // change together.
  serialization::save_class_version<abc_roughness_i>(ar);
  abc_roughness_i::save(ar, version);
  serialization::save_handle(ar, rms_parameter);
  serialization::save_handle(ar, lateral_parameter);
  serialization::save_handle(ar, hurst_parameter);
  serialization::save_handle(ar, extra_setting);
}

template <class R>
void roughness_h<R>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  serialization::load_class_version<abc_roughness_i>(ar);
  // The roughness changes only once the whole record is read.
  auto base = read_base(ar);
  parameter_t rms, lateral, hurst;
  setting_t extra;
  serialization::load_handle(ar, rms);
  serialization::load_handle(ar, lateral);
  serialization::load_handle(ar, hurst);
  serialization::load_handle(ar, extra);
  // Checked before the commit, so a refused record leaves the members and subscriptions as they
  // were.
  kestro_assert(static_cast<bool>(extra.impl), "roughness record without its setting");
  // The loading handle wires this implementation next; the note for that
  // wiring is the last step that can fail, so it is made before the commit.
  // It names the parameters held now, which a replacement may have swapped
  // since they were entered.
  auto note = parts.note_after_clear(*this, held_parameters());
  // No step that can fail may be added from here on, or a half-loaded roughness could remain.
  take_base(std::move(base));
  parts.clear_noted(*this, std::move(note));
  // Needs both the old and the new setting, so it must run before extra_setting is overwritten.
  release_setting(extra_setting, extra);
  rms_parameter = std::move(rms);
  lateral_parameter = std::move(lateral);
  hurst_parameter = std::move(hurst);
  extra_setting = std::move(extra);
}

// The member templates are defined only in this source file, so another handle type would need its
// own instantiation here.
template class roughness_h<roughness_t>;

} // namespace roughness

roughness_t::roughness_t(std::unique_ptr<roughness::abc_roughness_i>&& implementation)
    : base_type(core::entities::noted_for_wiring<roughness::roughness_h<roughness_t>>(implementation)) {
  // The cast gives null for an empty handle or another implementation of the interface; those keep
  // just the generic wiring.
  if (auto* own = dynamic_cast<roughness::roughness_h<roughness_t>*>(impl.get())) own->bind_to_parts();
}

roughness_t::~roughness_t() = default;

// Must follow the base call: a parameter standing at two positions is brought back to one pair
// only by the rebuild.
void roughness_t::bind_to_children(bool with_value) {
  base_type::bind_to_children(with_value);
  if (auto* own = dynamic_cast<roughness::roughness_h<roughness_t>*>(impl.get())) own->bind_to_parts();
}

roughness_t* roughness_t::clone() const { return clone_handle(*this); }

} // namespace kestro::scattering

namespace kestro {

scattering::roughness_t roughness(core::parameter_t rms, core::parameter_t lateral, core::parameter_t hurst,
                                  core::setting_t extra) {
  using implementation = scattering::roughness::roughness_h<scattering::roughness_t>;
  // The handles moved in still share their implementations with the caller's copies, so a
  // parameter changed outside shows in the next rms().
  return scattering::roughness_t(std::make_unique<implementation>(std::move(rms), std::move(lateral),
                                                                  std::move(hurst), std::move(extra)));
}

} // namespace kestro
