// Roughness of an interface between two media: three fit parameters (the
// root-mean-square height, the lateral correlation length and the Hurst
// exponent) and one setting whose meaning is given where the roughness is
// made. The handle roughness_t holds the implementation roughness_h.
//
//   roughness_t r = kestro::roughness(rms, lateral, hurst, kestro::setting("Model", 0, "", false));
//   r.impl->rms();                  // rms's current value, evaluated at each call
//   roughness_t* copy = r.clone();  // cloned parameters, the same setting
//
// The implementation re-fires the events of its three parameters (once per
// distinct parameter) and fires state changed when Name, Notes or its setting
// changes value.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/entities/constrained_entityt.hpp"
#include "core/entities/member_subscriptions.hpp"

namespace kestro::scattering {
class roughness_t;
} // namespace kestro::scattering

namespace kestro::scattering::roughness {

/// Interface of roughness implementations.
class abc_roughness_i : public core::entities::constrained_entity_i {
public:
  abc_roughness_i() = default;
  abc_roughness_i(abc_roughness_i const&) = default;
  ~abc_roughness_i() override;

  abc_roughness_i* do_clone() const override = 0;
  /// Current value of the root-mean-square height.
  virtual double rms() const = 0;
  /// Current value of the lateral correlation length.
  virtual double lateral() const = 0;
  /// Current value of the Hurst exponent.
  virtual double hurst() const = 0;
};

/// The roughness implementation, over the roughness handle type R (only
/// roughness_t). Members are handles sharing their implementations.
template <class R>
class roughness_h : public abc_roughness_i {
public:
  using handle_type = R;

  /// Empty parameters and setting (the state a loader fills).
  roughness_h() = default;
  roughness_h(core::parameter_t rms, core::parameter_t lateral, core::parameter_t hurst, core::setting_t extra);
  /// The clone: the constrained part copied as every clone copies it, each
  /// parameter by parameter_t::clone, the setting shared with the source.
  roughness_h(roughness_h const& other);
  ~roughness_h() override;

  roughness_h* do_clone() const override;
  /// The current value of the parameter; an empty parameter throws the
  /// empty-implementation error, an expression's errors pass unchanged.
  double rms() const override;
  double lateral() const override;
  double hurst() const override;
  /// The rms, lateral and hurst parameters, in that order, each with the
  /// same visitor and depth.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// The constrained walk (settings within depth, Name, Notes), then
  /// extra_setting, whatever the depth.
  void iterate_settings(setting_visitor_type visitor, int depth) override;
  /// Record: class version of abc_roughness_i (first time), the constrained
  /// record, the rms, lateral and hurst parameter handle records, the setting
  /// handle record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads what save writes; nothing changes, the base record included,
  /// before the whole record is read. A record without a setting is refused
  /// (kestro_exc); parameters may be empty. The commit drops the relays of
  /// the parameters and setting it replaces (those of Name and Notes with the
  /// base record) and subscribes nothing: the loading handle's wiring
  /// subscribes to the record's.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// Makes the relay subscriptions match the parameters again: one pair
  /// (100, 101) per distinct parameter identity. The handle calls it after
  /// every generic wiring (construction, clone, load). Not part of the
  /// interface: its slot order is shared with the other modules.
  void bind_to_parts();
  /// Notes the registry just before a handle's generic wiring, so that the
  /// bind_to_parts after it keeps the pair the wiring made for each parameter.
  void note_wiring() { parts.note_wiring(*this); }

  core::parameter_t rms_parameter;
  core::parameter_t lateral_parameter;
  core::parameter_t hurst_parameter;
  core::setting_t extra_setting;

private:
  /// The parameters that hold an implementation, in walk order.
  std::vector<core::event_dispatcher_interface_t*> held_parameters();

  /// Positions per parameter identity and the relay subscriptions they hold.
  core::entities::member_subscriptions parts;
};

} // namespace kestro::scattering::roughness

namespace kestro::core {
extern template class constrained_entity_t<scattering::roughness::abc_roughness_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The roughness handle. Copies share the implementation.
class roughness_t : public core::constrained_entity_t<roughness::abc_roughness_i> {
public:
  using base_type = core::constrained_entity_t<roughness::abc_roughness_i>;

  /// An empty handle.
  roughness_t() = default;
  /// Takes `implementation` over and wires it: one relay subscription pair
  /// per distinct parameter, the settings, the inherited parameters. An empty
  /// pointer gives an empty handle.
  explicit roughness_t(std::unique_ptr<roughness::abc_roughness_i>&& implementation);
  roughness_t(roughness_t const&) = default;
  roughness_t(roughness_t&&) noexcept = default;
  roughness_t& operator=(roughness_t const&) = default;
  roughness_t& operator=(roughness_t&&) noexcept = default;
  ~roughness_t() override;

  /// The generic wiring of a handle, then bind_to_parts, so that a loaded
  /// roughness relays each parameter once.
  void bind_to_children(bool with_value);

  /// A new heap handle over the implementation's do_clone, wired as a new
  /// handle; an empty handle gives a new empty handle.
  roughness_t* clone() const override;
};

namespace roughness {
extern template class roughness_h<roughness_t>;
} // namespace roughness

} // namespace kestro::scattering

namespace kestro {

/// A new roughness over the given parameters and setting, wired.
scattering::roughness_t roughness(core::parameter_t rms, core::parameter_t lateral, core::parameter_t hurst,
                                  core::setting_t extra);

} // namespace kestro
