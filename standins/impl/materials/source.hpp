// Stand-in for a radiation source implementation, which the package's source
// module makes outside this system: a type, a wavelength and its units.
//
//   source_t xray = kestro::standins::source(0, 1.5418, "A");
//   source_t neutrons = kestro::standins::source(1, 0.1798, "nm");
#pragma once

#include <string>

#include "scattering/source.hpp"

namespace kestro::standins {

class source_h : public scattering::source::abc_source_i {
public:
  source_h() = default;
  source_h(int type, double wavelength, std::string units);
  source_h(source_h const&) = default;
  ~source_h() override;

  source_h* do_clone() const override;
  double wavelength() const override { return wavelength_; }
  std::string units() const override { return units_; }
  int type() const override { return type_; }
  /// Record: the constrained-entity base record, type (i32), wavelength (f64), units (string).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  int type_ = 0;
  double wavelength_ = 0.0;
  std::string units_;
};

/// A handle over a new stand-in source.
scattering::source_t source(int type, double wavelength, std::string units);

} // namespace kestro::standins
