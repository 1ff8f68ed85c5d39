// The element and material database: an element table (symbol to element
// information) and three lists of material records (crystals, amorphous
// materials, alloys), each with a parallel list of names.
//
//   mdb_t db(std::unique_ptr<abc_mdbi_h>(new mdbh_h<mdb_t>()));
//   db.impl->add_element("Si", silicon);
//   db.impl->add_record(quartz);                          // into the list of its type
//   record_t r = db.impl->record("SiO2", RecordType::crystal);
//   record_t water = db.impl->formula_to_record("H2O", 1.0);
//   float m = db.impl->mass(water.impl->elements()[0]);
//
// The tables are filled from the element and material database files or one
// entry at a time; nothing is built in. None of the operations dispatches an
// event. In a session the database keeps only the two file names and reads
// both files again when it is loaded.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "scattering/materials/element_info.hpp"
#include "scattering/materials/records.hpp"
#include "scattering/source.hpp"

namespace kestro::scattering {
class mdb_t;
}

namespace kestro::scattering::mdb {

/// The element table: symbol (case-sensitive bytes) to element information.
class element_db_t : public std::unordered_map<std::string, element_info_t> {
public:
  /// The X-ray quantities of ion `charge` of element `symbol`: f0 the form
  /// factor at q, f the X-ray factor at `wavelength`, Z the atomic number.
  /// A missing symbol throws std::out_of_range "unordered_map::at"; a missing
  /// form factor or X-ray factor throws "scattering factor is unknown".
  void xsfq(std::string const& symbol, std::int32_t charge, double wavelength, double q, double& f0,
            std::complex<double>& f, std::int32_t& Z) const;
};

/// The three record lists and their parallel name lists.
struct materials_db_t {
  std::vector<record_t> crystal_records;
  std::vector<record_t> amorphous_records;
  std::vector<record_t> alloy_records;
  std::vector<std::string> crystal_names;
  std::vector<std::string> amorphous_names;
  std::vector<std::string> alloy_names;

  void clear();
};

/// The first record of `records` whose name in `names` equals `name`; an
/// empty handle when there is none (or the name lies beyond the record list).
record_t find_material_record(std::string const& name, std::vector<std::string> const& names,
                              std::vector<record_t> const& records);

/// The name a database records for material file `path` loaded against
/// `directory`: the rest of `path` after `directory`, without leading slashes
/// or backslashes, when `path` lies below `directory` (the directory ends at a
/// separator of the path; an empty directory always qualifies); else `path`.
std::string material_file_name(std::string const& path, std::string const& directory);

/// Interface of the database.
class abc_mdbi_h : public entity_base {
public:
  ~abc_mdbi_h() override;
  abc_mdbi_h* do_clone() const override = 0;

  virtual void load_materials_db(std::string const& path, std::string const& directory) = 0;
  virtual void save_materials_db(std::string path) const = 0;
  virtual void load_elements_db(std::string const& file, std::string const& directory) = 0;
  virtual void save_elements_db(std::string path) const = 0;
  virtual void clear_materials_db() = 0;
  virtual void clear_elements_db() = 0;
  virtual void add_record(record_t const& record) = 0;
  virtual void add_element(std::string symbol, element_info_t element) = 0;
  virtual std::complex<double> scattering_factor(element_t entry, source_t source) const = 0;
  virtual std::complex<double> scattering_factor(element_t entry, double q, source_t source) const = 0;
  virtual float mass(element_t entry) const = 0;
  virtual element_info_t element(std::string symbol) const = 0;
  virtual record_t record(std::string name, RecordType list) const = 0;
  virtual std::vector<std::string> crystals() const = 0;
  virtual std::vector<std::string> amorphs() const = 0;
  virtual std::vector<std::string> alloys() const = 0;
  virtual record_t formula_to_record(std::string formula, double density) const = 0;
};

/// The database class.
template <class H>
class mdbh_h : public abc_mdbi_h {
public:
  mdbh_h() = default;
  ~mdbh_h() override;

  /// A new database with this one's file names and empty tables.
  mdbh_h* do_clone() const override;
  /// Session record: materials_db_file, then elements_db_file (strings).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads the session record, then both files again against the archive's
  /// base directory; the database changes only when both were read.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  void load_materials_db(std::string const& path, std::string const& directory) override;
  void save_materials_db(std::string path) const override;
  void load_elements_db(std::string const& file, std::string const& directory) override;
  void save_elements_db(std::string path) const override;
  void clear_materials_db() override;
  void clear_elements_db() override;
  /// Appends to the lists of the record's type (0, 1, 2; another type is
  /// ignored). An empty handle throws the empty-implementation error. When
  /// memory runs out both lists stay as they were.
  void add_record(record_t const& record) override;
  /// Inserts unless the symbol is present (the first entry wins).
  void add_element(std::string symbol, element_info_t element) override;
  std::complex<double> scattering_factor(element_t entry, source_t source) const override;
  std::complex<double> scattering_factor(element_t entry, double q, source_t source) const override;
  float mass(element_t entry) const override;
  /// The stored element; a missing symbol throws std::out_of_range "unordered_map::at".
  element_info_t element(std::string symbol) const override;
  /// The first record named `name` in list `list`; otherwise kestro_exc
  /// "Material record not found: <name>".
  record_t record(std::string name, RecordType list) const override;
  std::vector<std::string> crystals() const override { return materials.crystal_names; }
  std::vector<std::string> amorphs() const override { return materials.amorphous_names; }
  std::vector<std::string> alloys() const override { return materials.alloy_names; }
  record_t formula_to_record(std::string formula, double density) const override;

  /// Material file last loaded, relative to that load's directory when below it.
  std::string materials_db_file;
  /// Element file last loaded, as given to that load.
  std::string elements_db_file;
  element_db_t element_table;
  materials_db_t materials;
};

/// Class version 0 of element_db_t, materials_db_t, element_t and unitcell_record_t.
void declare_material_class_versions();

/// The load-time registrations of the material database, in their order:
/// declare_material_class_versions, then the seven handler classes (amorphous
/// and crystal records, the X-ray, neutron and constant neutron factors,
/// Cromer-Mann, element information), each with class version 0 and its name.
/// Calling it again changes nothing.
void register_material_classes();

} // namespace kestro::scattering::mdb

namespace kestro::scattering {

/// The database handle; copies share the implementation.
class mdb_t : public core::entity_t<mdb::abc_mdbi_h> {
public:
  using base_type = core::entity_t<mdb::abc_mdbi_h>;
  mdb_t() = default;
  explicit mdb_t(std::unique_ptr<mdb::abc_mdbi_h>&& implementation);
  mdb_t(mdb_t const&) = default;
  mdb_t(mdb_t&&) noexcept = default;
  mdb_t& operator=(mdb_t const&) = default;
  mdb_t& operator=(mdb_t&&) noexcept = default;
  ~mdb_t() override;

  /// A new heap handle over do_clone (file names kept, tables empty).
  mdb_t* clone() const override;
};

namespace mdb {
extern template class mdbh_h<mdb_t>;
}

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <>
void load_handle<scattering::mdb_t>(cereal::BinaryInputArchive& ar, scattering::mdb_t& handle);
} // namespace kestro::core::serialization
