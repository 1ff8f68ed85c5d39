// Element information and its record.
#include "scattering/materials/element_info.hpp"

#include <limits>

#include "core/entities/handle_copy.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "scattering/materials/record_io.hpp"

// Keeps the data of one element in memory and moves it to and from a binary archive: name, symbol,
// Z, one general X-ray factor, and maps of masses, ion factors and isotope factors. The add
// methods and set_xsf fill an element, or load replaces its whole content. Lookups answer a
// missing key with NaN or an empty handle instead of throwing, while adding a taken ion or isotope
// factor throws. Masses and isotope factors share the key A but live in separate maps, so an
// isotope may have a mass and no factor.
KESTRO_HANDLER_NAME("element_info_handler",
                    kestro::scattering::mdb::element_info_h<kestro::scattering::mdb::element_info_t>);

namespace kestro::scattering::mdb {

namespace ser = core::serialization;

abc_element_info_i::~abc_element_info_i() = default;

template <class H>
element_info_h<H>::element_info_h(std::string name, std::string symbol, std::int32_t Z)
    : name_(std::move(name)), symbol_(std::move(symbol)), Z_(Z) {}

template <class H>
element_info_h<H>::~element_info_h() = default;

template <class H>
element_info_h<H>* element_info_h<H>::do_clone() const {
  return new element_info_h(*this);
}

template <class H>
float element_info_h<H>::mass(std::int32_t A) const {
  auto const found = masses.find(A);
  // NaN compares unequal even to itself, so a caller has to detect an unknown mass with
  // std::isnan, not with ==.
  return found == masses.end() ? std::numeric_limits<float>::quiet_NaN() : found->second;
}

template <class H>
sfq_t element_info_h<H>::xsfq(std::int32_t charge) const {
  // A charge stored without a factor and a charge never added look the same to the caller: both
  // give an empty handle.
  auto const found = ions.find(charge);
  return found == ions.end() ? sfq_t() : found->second;
}

template <class H>
sf_t element_info_h<H>::nsf(std::int32_t A) const {
  // A = 0 picks the sole isotope that has a factor. With masses for 28 and 29 but a factor only
  // for 28, nsf(0) returns the factor of 28; once 29 has one too, 0 is looked up like any other
  // key.
  if (A == 0 && isotopes.size() == 1) return isotopes.begin()->second;
  auto const found = isotopes.find(A);
  return found == isotopes.end() ? sf_t() : found->second;
}

template <class H>
void element_info_h<H>::add_ion(std::int32_t charge, sfq_t factor) {
  // emplace alone would silently keep the old factor, so a duplicate is reported here.
  if (ions.count(charge) != 0) kestro_throw("ion " + std::to_string(charge) + " already exists");
  ions.emplace(charge, std::move(factor));
}

template <class H>
void element_info_h<H>::add_ion(std::int32_t charge) {
  // The empty factor still occupies the charge, so a later add_ion with a real factor for it
  // throws.
  add_ion(charge, sfq_t());
}

template <class H>
void element_info_h<H>::add_isotope(std::int32_t A, float mass, sf_t factor) {
  // Only the factor map is checked. An isotope added with a mass alone can be added again with a
  // factor, and emplace then keeps the first mass.
  if (isotopes.count(A) != 0) kestro_throw("isotope " + std::to_string(A) + " already exists");
  // The mass goes in first and comes out again when the factor cannot be
  // stored, so a failure leaves both maps as they were.
  auto const [stored_mass, mass_added] = masses.emplace(A, mass);
  if (!factor.impl) return;
  try {
    isotopes.emplace(A, std::move(factor));
  } catch (...) {
    // A mass that was there before this call stays.
    if (mass_added) masses.erase(stored_mass);
    throw;
  }
}

template <class H>
void element_info_h<H>::add_isotope(std::int32_t A, float mass) {
  add_isotope(A, mass, sf_t());
}

template <class H>
void element_info_h<H>::set_xsf(sf_t factor) {
  xsf_ = std::move(factor);
}

namespace {

template <class F>
void save_factor_map(cereal::BinaryOutputArchive& ar, std::unordered_map<std::int32_t, F> const& map) {
  ser::save_uint64(ar, map.size());
  for (auto const& [key, factor] : map) {
    save_value(ar, key);
    ser::save_handle(ar, factor);
  }
}

/// Reads a key and factor map; each entry takes at least a key and a pointer id.
template <class F>
std::unordered_map<std::int32_t, F> load_factor_map(cereal::BinaryInputArchive& ar) {
  std::uint64_t const count = ser::load_count(ar, 8);
  return ser::load_map_entries<std::unordered_map<std::int32_t, F>>(
      count,
      [&ar] {
        auto const key = load_value<std::int32_t>(ar);
        F factor;
        ser::load_handle(ar, factor);
        return std::pair(key, std::move(factor));
      },
      "element factor map");
}

} // namespace

template <class H>
void element_info_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  ser::save_string(ar, name_);
  ser::save_string(ar, symbol_);
  save_value(ar, Z_);
  ser::save_uint64(ar, masses.size());
  // The maps are unordered, so equal elements may be written with their entries in a different
  // order.
  for (auto const& [A, m] : masses) {
    save_value(ar, A);
    save_value(ar, m);
  }
  ser::save_handle(ar, xsf_);
  save_factor_map(ar, ions);
  save_factor_map(ar, isotopes);
}

template <class H>
void element_info_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  // Everything is read into locals, in the order save writes it, so a read that throws leaves the
  // element unchanged.
  std::string name, symbol;
  ser::load_string(ar, name);
  ser::load_string(ar, symbol);
  auto const Z = load_value<std::int32_t>(ar);
  // One entry takes 8 bytes: a 4-byte A and a 4-byte float.
  std::uint64_t const mass_count = ser::load_count(ar, 8);
  auto read_masses = ser::load_map_entries<std::unordered_map<std::int32_t, float>>(
      mass_count,
      [&ar] {
        auto const A = load_value<std::int32_t>(ar);
        auto const m = load_value<float>(ar);
        return std::pair(A, m);
      },
      "element mass map");
  sf_t xray;
  ser::load_handle(ar, xray);
  auto read_ions = load_factor_map<sfq_t>(ar);
  auto read_isotopes = load_factor_map<sf_t>(ar);
  name_ = std::move(name);
  symbol_ = std::move(symbol);
  Z_ = Z;
  masses = std::move(read_masses);
  xsf_ = std::move(xray);
  ions = std::move(read_ions);
  isotopes = std::move(read_isotopes);
}

// Has to follow the member definitions above, because an explicit instantiation covers only
// members already defined at this point.
template class element_info_h<element_info_t>;

element_info_t::element_info_t(std::unique_ptr<abc_element_info_i>&& implementation)
    : base_type(std::move(implementation)) {}
element_info_t::~element_info_t() = default;

element_info_t* element_info_t::clone() const { return core::clone_handle(*this); }

void register_element_info_handler() { ser::register_handler_class<element_info_h<element_info_t>>(); }

} // namespace kestro::scattering::mdb

namespace kestro::core::serialization {
template <>
void load_handle<scattering::mdb::element_info_t>(cereal::BinaryInputArchive& ar,
                                                  scattering::mdb::element_info_t& handle) {
  load_entity_handle(ar, handle);
}
} // namespace kestro::core::serialization
