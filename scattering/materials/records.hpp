// Material records: a named material with its density and the element entries
// of its formula unit; a crystal record adds its unit cell.
//
//   element_t oxygen("O", 0, 0, 1.0f, 1);         // symbol, charge, isotope, occupation, repeats
//   record_t water(std::unique_ptr<abc_record_i>(
//       new amorphous_record_h<record_t>("H2O", 1.0, {element_t("H", 0, 0, 1.0f, 2), oxygen})));
//   water.impl->type();                           // 0: amorphous
//
// Records have no parameters, settings or children and fire no events; only
// loading changes them. Registered handler names: "amorphous_record_handler"
// (type 0) and "crystal_record_handler" (type 1).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scattering/materials/scattering_factors.hpp"

namespace kestro::scattering {
class record_t;
class source_t;
} // namespace kestro::scattering

namespace kestro::scattering::mdb {

class element_db_t;

/// Selects a record list; also the type of a record.
enum RecordType : std::int32_t { amorphous = 0, crystal = 1, alloy = 2 };

/// A crystal's unit cell: six values kept in the order given.
struct unitcell_record_t {
  std::array<double, 6> values{};
  bool operator==(unitcell_record_t const&) const = default;
};

/// One atom of a formula unit. Record: symbol, charge (i32), isotope (i32),
/// the three value lists (u64 count, f32 each), repeats (i32), occupation
/// (f32), preceded by the class version of element_t at the archive's first entry.
struct element_t {
  std::string symbol;
  std::int32_t charge = 0;  ///< ion charge; 0 neutral
  std::int32_t isotope = 0; ///< mass number; 0 natural isotope mixture
  std::vector<float> values_a;
  std::vector<float> values_b;
  std::vector<float> values_c;
  float occupation = 1.0f;  ///< 0 < occupation <= 1
  std::int32_t repeats = 1; ///< > 0

  /// An entry for loading into.
  element_t() = default;
  /// Checks, in this order (kestro_exc): repeats > 0 "number of repeats of the
  /// element == 0"; occupation > 0 "occupation of the element <= 0";
  /// occupation <= 1 "occupation of the element > 1".
  element_t(std::string symbol, std::int32_t charge, std::int32_t isotope, float occupation, std::int32_t repeats);

  /// Scattering length (angstrom) at zero momentum transfer for `source`,
  /// from the factors of `elements`; see the database for the units.
  std::complex<double> scattering_factor(source_t const& source, element_db_t const& elements) const;

  bool operator==(element_t const&) const = default;
};

/// Interface of material records.
class abc_record_i : public entity_base {
public:
  ~abc_record_i() override;
  abc_record_i* do_clone() const override = 0;
  virtual std::string material_name() const = 0;
  virtual double density() const = 0;
  /// 0 amorphous, 1 crystal, 2 alloy.
  virtual std::int32_t type() const = 0;
  virtual unitcell_record_t unitcell() const = 0;
  /// A copy of the element entries.
  virtual std::vector<element_t> elements() const = 0;
};

/// Name, density and entries. Record: name, density (f64), u64 count of
/// entries, then each entry.
template <class H>
class abc_record_h : public abc_record_i {
public:
  abc_record_h() = default;
  abc_record_h(std::string name, double density, std::vector<element_t> elements);
  abc_record_h(abc_record_h const&) = default;
  ~abc_record_h() override;

  std::string material_name() const override { return name; }
  double density() const override { return density_; }
  std::vector<element_t> elements() const override { return elements_; }
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::string name;
  double density_ = 0.0;
  std::vector<element_t> elements_;
};

/// A crystal: type 1, with a unit cell. Record: class version of abc_record_h
/// (first time), the base record, class version of unitcell_record_t (first
/// time), six f64.
template <class H>
class crystal_record_h : public abc_record_h<H> {
public:
  crystal_record_h() = default;
  crystal_record_h(std::string name, double density, std::vector<element_t> elements, unitcell_record_t cell);
  crystal_record_h(crystal_record_h const&) = default;

  std::int32_t type() const override { return crystal; }
  unitcell_record_t unitcell() const override { return cell; }
  crystal_record_h* do_clone() const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  unitcell_record_t cell;
};

/// An amorphous material: type 0, a unit cell of six zeros, the base record.
template <class H>
class amorphous_record_h : public abc_record_h<H> {
public:
  using abc_record_h<H>::abc_record_h;
  std::int32_t type() const override { return amorphous; }
  unitcell_record_t unitcell() const override { return {}; }
  amorphous_record_h* do_clone() const override;
};

/// Writes an element list: u64 count, then each entry.
void save_element_list(cereal::BinaryOutputArchive& ar, std::vector<element_t> const& elements);
/// Reads an element list, the count checked against the bytes left.
void load_element_list(cereal::BinaryInputArchive& ar, std::vector<element_t>& elements);

/// Start-up registrations: class version 0 and the registered name.
void register_amorphous_record_handler();
void register_crystal_record_handler();

} // namespace kestro::scattering::mdb

namespace kestro::scattering {

/// Handle of a material record; copies share the implementation. An empty
/// handle is what a failed lookup yields.
class record_t : public core::entity_t<mdb::abc_record_i> {
public:
  using base_type = core::entity_t<mdb::abc_record_i>;
  record_t() = default;
  explicit record_t(std::unique_ptr<mdb::abc_record_i>&& implementation);
  record_t(record_t const&) = default;
  record_t(record_t&&) noexcept = default;
  record_t& operator=(record_t const&) = default;
  record_t& operator=(record_t&&) noexcept = default;
  ~record_t() override;

  record_t* clone() const override;
};

namespace mdb {
extern template class abc_record_h<record_t>;
extern template class crystal_record_h<record_t>;
extern template class amorphous_record_h<record_t>;
} // namespace mdb

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <>
void load_handle<scattering::record_t>(cereal::BinaryInputArchive& ar, scattering::record_t& handle);
} // namespace kestro::core::serialization
