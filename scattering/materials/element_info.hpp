// Element information: one chemical element's tabulated data as the element
// table of the database holds it under the element's symbol.
//
//   element_info_t si(std::unique_ptr<abc_element_info_i>(new element_info_h<element_info_t>("Silicon", "Si", 14)));
//   si.impl->add_isotope(0, 28.0855f, neutron_factor);   // natural mixture
//   si.impl->set_xsf(xray_factor);
//   std::complex<double> f = si.impl->xsf()(1.5418);
//
// It keeps the masses of the isotopes (mass number 0: the natural mixture),
// one X-ray factor, one form factor per ion charge (0: the neutral atom) and
// one neutron factor per isotope. Factor handles are stored and handed out
// sharing their implementations; nothing here dispatches an event. Registered
// handler name: "element_info_handler".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "scattering/materials/scattering_factors.hpp"

namespace kestro::scattering::mdb {

class element_info_t;

/// Interface of element information.
class abc_element_info_i : public entity_base {
public:
  ~abc_element_info_i() override;
  abc_element_info_i* do_clone() const override = 0;

  virtual std::string name() const = 0;
  virtual std::string symbol() const = 0;
  virtual std::int32_t Z() const = 0;
  /// Mass (u) stored for mass number `A`; a quiet NaN when none is.
  virtual float mass(std::int32_t A) const = 0;
  /// The X-ray factor (empty when none was set).
  virtual sf_t xsf() const = 0;
  /// The form factor of ion `charge`; empty when the charge is not stored.
  virtual sfq_t xsfq(std::int32_t charge) const = 0;
  /// The neutron factor of isotope `A`; for A = 0 with exactly one isotope
  /// stored, that one; empty when there is none.
  virtual sf_t nsf(std::int32_t A) const = 0;
  /// Stores `factor` (possibly empty) under `charge`; a stored charge throws
  /// kestro_exc "ion <charge> already exists".
  virtual void add_ion(std::int32_t charge, sfq_t factor) = 0;
  virtual void add_ion(std::int32_t charge) = 0;
  /// A stored isotope throws kestro_exc "isotope <A> already exists". A
  /// non-empty `factor` is stored under A; the mass is stored unless A has one.
  /// A failure (std::bad_alloc) stores neither.
  virtual void add_isotope(std::int32_t A, float mass, sf_t factor) = 0;
  /// Records the mass only (repeatable; the first mass stays).
  virtual void add_isotope(std::int32_t A, float mass) = 0;
  virtual void set_xsf(sf_t factor) = 0;
};

/// The element information class. Record: name, symbol, Z (i32), the masses
/// (u64 count, pairs of i32 and f32), the X-ray factor handle, the ions (u64
/// count, pairs of i32 and form factor handle) and the isotopes (u64 count,
/// pairs of i32 and factor handle). Of two loaded entries with one key the first stays.
template <class H>
class element_info_h : public abc_element_info_i {
public:
  element_info_h() = default;
  element_info_h(std::string name, std::string symbol, std::int32_t Z);
  /// A member-by-member copy: the factor implementations are shared.
  element_info_h(element_info_h const&) = default;
  ~element_info_h() override;

  element_info_h* do_clone() const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::string name() const override { return name_; }
  std::string symbol() const override { return symbol_; }
  std::int32_t Z() const override { return Z_; }
  float mass(std::int32_t A) const override;
  sf_t xsf() const override { return xsf_; }
  sfq_t xsfq(std::int32_t charge) const override;
  sf_t nsf(std::int32_t A) const override;
  void add_ion(std::int32_t charge, sfq_t factor) override;
  void add_ion(std::int32_t charge) override;
  void add_isotope(std::int32_t A, float mass, sf_t factor) override;
  void add_isotope(std::int32_t A, float mass) override;
  void set_xsf(sf_t factor) override;

  std::string name_;
  std::string symbol_;
  std::int32_t Z_ = 0;
  std::unordered_map<std::int32_t, float> masses;
  sf_t xsf_;
  std::unordered_map<std::int32_t, sfq_t> ions;
  std::unordered_map<std::int32_t, sf_t> isotopes;
};

extern template class element_info_h<element_info_t>;

/// Handle of element information; copies share the implementation.
class element_info_t : public core::entity_t<abc_element_info_i> {
public:
  using base_type = core::entity_t<abc_element_info_i>;
  element_info_t() = default;
  explicit element_info_t(std::unique_ptr<abc_element_info_i>&& implementation);
  element_info_t(element_info_t const&) = default;
  element_info_t(element_info_t&&) noexcept = default;
  element_info_t& operator=(element_info_t const&) = default;
  element_info_t& operator=(element_info_t&&) noexcept = default;
  ~element_info_t() override;

  /// A new heap handle over do_clone (sharing every factor); empty stays empty.
  element_info_t* clone() const override;
};

/// Start-up registration of element_info_h: class version 0 and its name.
void register_element_info_handler();

} // namespace kestro::scattering::mdb

namespace kestro::core::serialization {
template <>
void load_handle<scattering::mdb::element_info_t>(cereal::BinaryInputArchive& ar,
                                                  scattering::mdb::element_info_t& handle);
} // namespace kestro::core::serialization
