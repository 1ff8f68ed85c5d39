// Masses and scattering lengths of element entries.
//
// Lengths are in angstrom: a wavelength in "nm" is multiplied by 10, X-ray
// factors (electrons) by the classical electron radius 2.8179402894 fm and by
// 1e-5 (fm to angstrom), neutron factors (fm) by 1e-5.
#include "core/entities/eventdispatchert.hpp"
#include "scattering/materials/database.hpp"

namespace kestro::scattering::mdb {

namespace {

constexpr double electron_radius = 2.8179402894;
constexpr double length_unit = 1e-5;
constexpr double electron_mass = 0.000548577990946;

/// The source's type and its wavelength in angstrom.
struct source_reading {
  int type;
  double wavelength;
};

source_reading read_source(source_t const& source) {
  source_reading reading{source.type(), source.wavelength()};
  if (source.units() == "nm") reading.wavelength *= 10.0;
  return reading;
}

/// The element information stored under `symbol`: std::out_of_range
/// "unordered_map::at" when absent; an empty handle (a file may hold one)
/// throws the empty-implementation error instead of being read through.
abc_element_info_i const& element_of(element_db_t const& elements, std::string const& symbol) {
  element_info_t const& element = elements.at(symbol);
  if (!element.impl)
    core::detail::throw_empty_implementation("scattering/materials/database", "element", __LINE__);
  return *element.impl;
}

std::complex<double> neutron_length(element_t const& entry, double wavelength, element_db_t const& elements) {
  std::complex<double> const b = element_of(elements, entry.symbol).nsf(entry.isotope)(wavelength);
  return {b.real() * length_unit, b.imag() * length_unit};
}

/// Runs `compute`, relabelling any failure with the entry's symbol.
template <class F>
std::complex<double> labelled(element_t const& entry, F&& compute) {
  try {
    return compute();
  } catch (std::exception const& e) {
    kestro_throw("Error while calculating scattering factor for '" + entry.symbol + "': " + error_text(e));
  }
}

} // namespace

std::complex<double> element_t::scattering_factor(source_t const& source, element_db_t const& elements) const {
  source_reading const reading = read_source(source);
  switch (reading.type) {
  case 0: {
    std::complex<double> const f = element_of(elements, symbol).xsf()(reading.wavelength);
    return {f.real() * electron_radius * length_unit, f.imag() * electron_radius * length_unit};
  }
  case 1:
    return neutron_length(*this, reading.wavelength, elements);
  default:
    return {0.0, 0.0};
  }
}

void element_db_t::xsfq(std::string const& symbol, std::int32_t charge, double wavelength, double q, double& f0,
                        std::complex<double>& f, std::int32_t& Z) const {
  abc_element_info_i const& element = element_of(*this, symbol);
  Z = element.Z();
  sfq_t const form = element.xsfq(charge);
  sf_t const xray = element.xsf();
  f0 = form(q);
  f = xray(wavelength);
}

template <class H>
float mdbh_h<H>::mass(element_t entry) const {
  float const m = element_of(element_table, entry.symbol).mass(entry.isotope);
  return static_cast<float>(static_cast<double>(m) - entry.charge * electron_mass);
}

template <class H>
std::complex<double> mdbh_h<H>::scattering_factor(element_t entry, source_t source) const {
  return labelled(entry, [&] { return entry.scattering_factor(source, element_table); });
}

template <class H>
std::complex<double> mdbh_h<H>::scattering_factor(element_t entry, double q, source_t source) const {
  return labelled(entry, [&]() -> std::complex<double> {
    source_reading const reading = read_source(source);
    switch (reading.type) {
    case 0: {
      double f0 = 0.0;
      std::complex<double> f;
      std::int32_t Z = 0;
      element_table.xsfq(entry.symbol, entry.charge, reading.wavelength, q, f0, f, Z);
      return {((f.real() + f0) - Z) * electron_radius * length_unit, f.imag() * electron_radius * length_unit};
    }
    case 1:
      return neutron_length(entry, reading.wavelength, element_table);
    default:
      return {0.0, 0.0};
    }
  });
}

template float mdbh_h<mdb_t>::mass(element_t) const;
template std::complex<double> mdbh_h<mdb_t>::scattering_factor(element_t, source_t) const;
template std::complex<double> mdbh_h<mdb_t>::scattering_factor(element_t, double, source_t) const;

} // namespace kestro::scattering::mdb
