// The radiation source handle. Source implementations are made outside the
// core (they arrive from the package's source module); the materials database
// reads three of their values: the wavelength, its units and the radiation type.
//
//   source_t s = ...;
//   double wl = s.wavelength();     // in s.units(): "nm" nanometres, anything else angstrom
//   int kind = s.type();            // 0 X-ray, 1 neutron; other values scatter nothing
//
// An empty handle answers none of them: each throws kestro_exc "source has not
// been initialized or provided".
#pragma once

#include <memory>
#include <string>

#include "core/entities/constrained_entityt.hpp"
#include "core/errors.hpp"

namespace kestro::scattering {

/// "source has not been initialized or provided".
class source_impl_exc : public kestro_exc {
public:
  source_impl_exc();
};

namespace source {

/// Interface of radiation sources.
class abc_source_i : public core::entities::constrained_entity_i {
public:
  abc_source_i() = default;
  abc_source_i(abc_source_i const&) = default;
  ~abc_source_i() override;
  abc_source_i* do_clone() const override = 0;

  /// The wavelength, in units().
  virtual double wavelength() const = 0;
  /// "nm" for nanometres; any other text means angstrom.
  virtual std::string units() const = 0;
  /// 0 X-ray, 1 neutron.
  virtual int type() const = 0;
};

} // namespace source
} // namespace kestro::scattering

namespace kestro::core {
extern template class constrained_entity_t<scattering::source::abc_source_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The source handle; copies share the implementation.
class source_t : public core::constrained_entity_t<source::abc_source_i> {
public:
  using base_type = core::constrained_entity_t<source::abc_source_i>;
  source_t() = default;
  explicit source_t(std::unique_ptr<source::abc_source_i>&& implementation);
  source_t(source_t const&) = default;
  source_t(source_t&&) noexcept = default;
  source_t& operator=(source_t const&) = default;
  source_t& operator=(source_t&&) noexcept = default;
  ~source_t() override;

  /// A new heap handle over do_clone, wired as a new handle; empty stays empty.
  source_t* clone() const override;
  /// The implementation's values; an empty handle throws "source has not been
  /// initialized or provided".
  std::string units() const;
  double wavelength() const;
  int type() const;
};

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <class H>
void load_handle(cereal::BinaryInputArchive& ar, H& handle);
template <>
void load_handle<scattering::source_t>(cereal::BinaryInputArchive& ar, scattering::source_t& handle);
} // namespace kestro::core::serialization
