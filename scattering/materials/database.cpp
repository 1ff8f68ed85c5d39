// The element and material database: tables, lookups, clones and the handle.
// Its files and session record, the formula reader and the scattering
// computations live in database_files.cpp, formula.cpp and scattering_lengths.cpp.
#include "scattering/materials/database.hpp"

#include <memory>

#include "core/entities/eventdispatchert.hpp"
#include "core/entities/handle_copy.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/entity_records.hpp"
#include "scattering/materials/element_info.hpp"
#include "scattering/materials/records.hpp"
#include "scattering/materials/scattering_factors.hpp"

namespace kestro::scattering::mdb {

void materials_db_t::clear() {
  crystal_records.clear();
  amorphous_records.clear();
  alloy_records.clear();
  crystal_names.clear();
  amorphous_names.clear();
  alloy_names.clear();
}

record_t find_material_record(std::string const& name, std::vector<std::string> const& names,
                              std::vector<record_t> const& records) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // A material file may carry more names than records: no position beyond
    // the record list is read.
    if (i >= records.size()) return record_t();
    return records[i];
  }
  return record_t();
}

abc_mdbi_h::~abc_mdbi_h() = default;

template <class H>
mdbh_h<H>::~mdbh_h() = default;

template <class H>
mdbh_h<H>* mdbh_h<H>::do_clone() const {
  std::unique_ptr<mdbh_h> copy(new mdbh_h());  // owned until whole
  copy->materials_db_file = materials_db_file;
  copy->elements_db_file = elements_db_file;
  return copy.release();
}

template <class H>
void mdbh_h<H>::clear_materials_db() {
  materials.clear();
}

template <class H>
void mdbh_h<H>::clear_elements_db() {
  element_table.clear();
}

namespace {

/// Appends a record and its name to a record list and its name list together.
/// When the name cannot be appended the record comes off again, so a failure
/// leaves both lists as they were and the lists stay parallel.
void append_record(std::vector<record_t>& records, std::vector<std::string>& names, record_t const& record,
                   std::string&& name) {
  records.push_back(record);
  try {
    names.push_back(std::move(name));
  } catch (...) {
    records.pop_back();
    throw;
  }
}

} // namespace

template <class H>
void mdbh_h<H>::add_record(record_t const& record) {
  if (!record.impl)
    core::detail::throw_empty_implementation("scattering/materials/database", "add_record", __LINE__);
  std::string name = record.impl->material_name();
  switch (record.impl->type()) {
  case amorphous:
    append_record(materials.amorphous_records, materials.amorphous_names, record, std::move(name));
    break;
  case crystal:
    append_record(materials.crystal_records, materials.crystal_names, record, std::move(name));
    break;
  case alloy:
    append_record(materials.alloy_records, materials.alloy_names, record, std::move(name));
    break;
  default:
    break;
  }
}

template <class H>
void mdbh_h<H>::add_element(std::string symbol, element_info_t element) {
  element_table.emplace(std::move(symbol), std::move(element));
}

template <class H>
element_info_t mdbh_h<H>::element(std::string symbol) const {
  return element_table.at(symbol);
}

template <class H>
record_t mdbh_h<H>::record(std::string name, RecordType list) const {
  record_t found;
  switch (list) {
  case crystal:
    found = find_material_record(name, materials.crystal_names, materials.crystal_records);
    break;
  case alloy:
    found = find_material_record(name, materials.alloy_names, materials.alloy_records);
    break;
  case amorphous:
    found = find_material_record(name, materials.amorphous_names, materials.amorphous_records);
    break;
  default:
    break;
  }
  if (!found.impl) kestro_throw("Material record not found: " + name);
  return found;
}

// Members defined in the other database sources are instantiated there.
template class mdbh_h<mdb_t>;

void declare_material_class_versions() {
  core::serialization::declare_class_version<element_db_t>(0);
  core::serialization::declare_class_version<materials_db_t>(0);
  core::serialization::declare_class_version<element_t>(0);
  core::serialization::declare_class_version<unitcell_record_t>(0);
}

void register_material_classes() {
  declare_material_class_versions();
  register_amorphous_record_handler();
  register_crystal_record_handler();
  register_xsf_handler();
  register_nsf_handler();
  register_nsf_const_handler();
  register_cromermann_handler();
  register_element_info_handler();
}

} // namespace kestro::scattering::mdb

namespace kestro::scattering {

mdb_t::mdb_t(std::unique_ptr<mdb::abc_mdbi_h>&& implementation) : base_type(std::move(implementation)) {}
mdb_t::~mdb_t() = default;

mdb_t* mdb_t::clone() const { return core::clone_handle(*this); }

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <>
void load_handle<scattering::mdb_t>(cereal::BinaryInputArchive& ar, scattering::mdb_t& handle) {
  load_entity_handle(ar, handle);
}
} // namespace kestro::core::serialization
