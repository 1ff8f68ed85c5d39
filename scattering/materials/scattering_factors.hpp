// Scattering factors of the materials database.
//
// A scattering factor (sf_t) turns a wavelength in angstrom into a complex
// atomic scattering factor f1 - i f2; a form factor (sfq_t) turns a momentum
// transfer q into a real atomic form factor. The implementations:
//
//   xsf_h       X-ray tables over photon energy (eV): f1 linear, f2 log-log
//   nsf_h       neutron tables over neutron energy (eV), read the same way
//   nsf_const_h a constant neutron scattering length, whatever the wavelength
//   cromermann_h  the Cromer-Mann form factor sum_i a_i exp(-b_i q^2/16pi^2) + c
//
//   sf_t f(std::unique_ptr<mdb::abc_sf_i>(new mdb::xsf_h<sf_t>(energies, f1, f2)));
//   std::complex<double> value = f(1.5418);
//
// The implementations have no parameters, settings or children; their data
// come from their constructors or from loading a record (registered handler
// names "xsf_handler", "nsf_handler", "nsf_const_handler",
// "cromermann_handler"). Evaluation allocates nothing except when it fails.
#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "core/entities/parameter.hpp"
#include "core/errors.hpp"

namespace kestro::scattering {

class sf_t;
class sfq_t;

/// "scattering factor is unknown": an sf_t or sfq_t without implementation
/// was evaluated.
class sf_impl_exc : public kestro_exc {
public:
  sf_impl_exc();
};

/// Throws the kestro_exc "scattering factor is unknown" (as sf_impl_exc is raised
/// through kestro_assert: a plain kestro_exc with that text).
[[noreturn]] void throw_unknown();

namespace mdb {

using entity_base = core::entities::entity_i<core::parameter_t, core::variable_t, core::setting_t>;

/// Interface of wavelength-dependent scattering factors.
class abc_sf_i : public entity_base {
public:
  ~abc_sf_i() override;
  abc_sf_i* do_clone() const override = 0;
  /// The factor at `wavelength` (angstrom).
  virtual std::complex<double> operator()(double wavelength) const = 0;
};

/// A factor read from tables over energy: (interpolate f1) - i (log_interpolate f2),
/// failing outside the table's energy range. Record: energies, f1, f2, each a
/// uint64 count and that many float64; a loaded record whose three lengths
/// differ is refused (cereal::Exception), and one whose values set_tables
/// refuses is refused as set_tables refuses it (kestro_exc), leaving the
/// tables as they were.
///
/// The tables change only as a whole (constructor, set_tables, load), which
/// keeps the logarithms of the energies and of f2 current: an evaluation
/// takes one search, one logarithm and one exponential, with the same results
/// as log_interpolate computing every logarithm anew.
template <class H>
class abc_sf_h : public abc_sf_i {
public:
  abc_sf_h() = default;
  /// Tables as set_tables takes and checks them.
  abc_sf_h(std::vector<double> energies, std::vector<double> f1, std::vector<double> f2);
  abc_sf_h(abc_sf_h const&) = default;
  ~abc_sf_h() override;

  std::complex<double> operator()(double wavelength) const override;
  /// The table energy (eV) of `wavelength` (angstrom).
  virtual double wl2en(double wavelength) const = 0;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// Replaces the three tables: energies in eV, finite, above zero and not
  /// decreasing (an edge may repeat an energy); f1 finite; f2 finite and above
  /// zero; all three of one length (empty tables are kept, and refused at
  /// evaluation). Other tables throw kestro_exc naming the first bad entry,
  /// "scattering factor table: f2[3] = 0 is not greater than zero",
  /// "scattering factor table: energies[2] = 5 is below energies[1] = 7", and
  /// leave the tables as they were.
  void set_tables(std::vector<double> energies, std::vector<double> f1, std::vector<double> f2);
  std::vector<double> const& energies() const noexcept { return energies_; }
  std::vector<double> const& f1() const noexcept { return f1_; }
  std::vector<double> const& f2() const noexcept { return f2_; }

private:
  std::vector<double> energies_; ///< finite abscissae > 0, not decreasing, eV
  std::vector<double> f1_;       ///< real part, one finite value per energy
  std::vector<double> f2_;       ///< imaginary magnitude, one finite value > 0 per energy
  std::vector<double> log_energies_; ///< ln of each energy
  std::vector<double> log_f2_;       ///< ln of each f2 value
};

/// X-ray tables: E = (1.2398418743309972e-6 / wavelength) * 1e10.
template <class H>
class xsf_h : public abc_sf_h<H> {
public:
  using abc_sf_h<H>::abc_sf_h;
  double wl2en(double wavelength) const override;
  xsf_h* do_clone() const override;
};

/// Neutron tables: E = 0.08180420235572412 / wavelength^2.
template <class H>
class nsf_h : public abc_sf_h<H> {
public:
  using abc_sf_h<H>::abc_sf_h;
  double wl2en(double wavelength) const override;
  nsf_h* do_clone() const override;
};

/// A constant neutron scattering length. Record: real, imaginary (float64 each).
template <class H>
class nsf_const_h : public abc_sf_i {
public:
  nsf_const_h() = default;
  explicit nsf_const_h(std::complex<double> length) : scattering_length(length) {}
  nsf_const_h(nsf_const_h const&) = default;

  std::complex<double> operator()(double wavelength) const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  nsf_const_h* do_clone() const override;

  std::complex<double> scattering_length{0.0, 0.0};
};

/// Interface of q-dependent form factors.
class abc_sfq_i : public entity_base {
public:
  ~abc_sfq_i() override;
  abc_sfq_i* do_clone() const override = 0;
  /// The form factor at momentum transfer `q`.
  virtual double operator()(double q) const = 0;
};

/// The Cromer-Mann form factor over coefficients a1..an, c, b1..bn (m values,
/// n = (m - 1) / 2; with an even m the last value is unused; with none the
/// factor is 0). Record: uint64 count, then the float64 coefficients.
template <class H>
class cromermann_h : public abc_sfq_i {
public:
  cromermann_h() = default;
  explicit cromermann_h(std::vector<double> coefficients) : coefficients(std::move(coefficients)) {}
  cromermann_h(cromermann_h const&) = default;

  double operator()(double q) const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  cromermann_h* do_clone() const override;

  std::vector<double> coefficients;
};

/// Start-up registrations, one per class: class version 0 and the registered name.
void register_xsf_handler();
void register_nsf_handler();
void register_nsf_const_handler();
void register_cromermann_handler();

} // namespace mdb

/// Handle of a wavelength-dependent factor; copies share the implementation.
class sf_t : public core::entity_t<mdb::abc_sf_i> {
public:
  using base_type = core::entity_t<mdb::abc_sf_i>;
  sf_t() = default;
  explicit sf_t(std::unique_ptr<mdb::abc_sf_i>&& implementation);
  sf_t(sf_t const&) = default;
  sf_t(sf_t&&) noexcept = default;
  sf_t& operator=(sf_t const&) = default;
  sf_t& operator=(sf_t&&) noexcept = default;
  ~sf_t() override;

  /// A new heap handle over the implementation's do_clone; an empty handle
  /// clones to an empty one.
  sf_t* clone() const override;
  /// The factor at `wavelength`; an empty handle throws "scattering factor is unknown".
  std::complex<double> operator()(double wavelength) const {
    if (!impl) [[unlikely]]
      throw_unknown();
    return (*impl)(wavelength);
  }
};

/// Handle of a q-dependent form factor; copies share the implementation.
class sfq_t : public core::entity_t<mdb::abc_sfq_i> {
public:
  using base_type = core::entity_t<mdb::abc_sfq_i>;
  sfq_t() = default;
  explicit sfq_t(std::unique_ptr<mdb::abc_sfq_i>&& implementation);
  sfq_t(sfq_t const&) = default;
  sfq_t(sfq_t&&) noexcept = default;
  sfq_t& operator=(sfq_t const&) = default;
  sfq_t& operator=(sfq_t&&) noexcept = default;
  ~sfq_t() override;

  sfq_t* clone() const override;
  /// The form factor at `q`; an empty handle throws "scattering factor is unknown".
  double operator()(double q) const {
    if (!impl) [[unlikely]]
      throw_unknown();
    return (*impl)(q);
  }
};

namespace mdb {
extern template class abc_sf_h<sf_t>;
extern template class xsf_h<sf_t>;
extern template class nsf_h<sf_t>;
extern template class nsf_const_h<sf_t>;
extern template class cromermann_h<sfq_t>;
} // namespace mdb

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <class H>
void load_handle(cereal::BinaryInputArchive& ar, H& handle);
/// Entity handle loads: the record, wiring of a new implementation, the archive's Python object.
template <>
void load_handle<scattering::sf_t>(cereal::BinaryInputArchive& ar, scattering::sf_t& handle);
template <>
void load_handle<scattering::sfq_t>(cereal::BinaryInputArchive& ar, scattering::sfq_t& handle);
} // namespace kestro::core::serialization
