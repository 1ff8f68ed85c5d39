// Stand-in radiation source.
#include "standins/impl/materials/source.hpp"

#include <cstdint>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"

namespace kestro::standins {

// Holds a source's type, wavelength and units, hands them out through a source_t handle, and
// stores them in a record whose field order save and load share.
source_h::source_h(int type, double wavelength, std::string units)
    : type_(type), wavelength_(wavelength), units_(std::move(units)) {}

source_h::~source_h() = default;

source_h* source_h::do_clone() const { return new source_h(*this); }

void source_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  constrained_entity_i::save(ar, version);
  // Copied into an int32_t so that the field takes four bytes whatever the width of the platform's
  // int.
  std::int32_t const type = type_;
  ar.saveBinary(&type, sizeof type);
  ar.saveBinary(&wavelength_, sizeof wavelength_);
  core::serialization::save_string(ar, units_);
}

void source_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  constrained_entity_i::load(ar, version);
  std::int32_t type = 0;
  double wavelength = 0.0;
  std::string units;
  // The fields are read into locals first, so a record that ends early throws before type_,
  // wavelength_ or units_ has changed.
  ar.loadBinary(&type, sizeof type);
  ar.loadBinary(&wavelength, sizeof wavelength);
  core::serialization::load_string(ar, units);
  type_ = type;
  wavelength_ = wavelength;
  units_ = std::move(units);
}

scattering::source_t source(int type, double wavelength, std::string units) {
  return scattering::source_t(
      std::unique_ptr<scattering::source::abc_source_i>(new source_h(type, wavelength, std::move(units))));
}

} // namespace kestro::standins
