// The database's two files and its session record.
//
// Element file: class version of element_db_t, u64 count, then per element
// its symbol and element_info_t handle record. Material file: class version
// of materials_db_t, the crystal, amorphous and alloy record lists (u64 count,
// record_t handle records), then the three name lists (u64 count, strings).
//
// A load reads into fresh tables and replaces the database's half only when
// the whole file was read, so a failed load keeps the database as it was; the
// session load reads both files before it replaces either half. A
// save replaces the file whole or not at all (replacement_file), so a failed
// save keeps the previous file.
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/file_io.hpp"
#include "core/serialization/input_archive.hpp"
#include "scattering/materials/database.hpp"

namespace kestro::scattering::mdb {

namespace ser = core::serialization;

namespace {

/// An input archive over the file at `path`; a file that cannot be opened
/// reads as an empty one, so that its first read fails with the archive's
/// short-read error. A path that names no regular file or folder (a FIFO, a
/// device) is refused at once: reading one may wait for ever.
class file_archive {
public:
  file_archive(std::string const& path, std::string const& directory) : file(path) {
    if (file.is_special()) throw std::runtime_error("not a regular file: " + path);
    if (file.is_open()) archive.emplace(file.stream(), directory);
    else archive.emplace(nullptr, 0, directory);
  }
  ser::binary_input_archive& operator*() { return *archive; }

private:
  ser::input_file file;
  std::optional<ser::binary_input_archive> archive;
};

} // namespace

std::string material_file_name(std::string const& path, std::string const& directory) {
  auto const separator = [](char c) { return c == '/' || c == '\\'; };
  bool below = path.size() >= directory.size() && path.compare(0, directory.size(), directory) == 0;
  // A directory matches only as a whole: "/data" is no prefix of "/database/m.db".
  if (below && !directory.empty() && path.size() > directory.size())
    below = separator(directory.back()) || separator(path[directory.size()]);
  if (!below) return path;
  std::size_t start = directory.size();
  while (start < path.size() && separator(path[start])) ++start;
  return path.substr(start);
}

namespace {

template <class F>
void wrapped(char const* prefix, F&& body) {
  try {
    body();
  } catch (std::exception const& e) {
    kestro_throw(std::string(prefix) + error_text(e));
  }
}

/// An element table read from a file, with the name the database records for it.
struct staged_elements {
  element_db_t table;
  std::string file;
};

/// The three record lists and three name lists read from a file, with the name
/// the database records for it.
struct staged_materials {
  materials_db_t lists;
  std::string file;
};

// Committing a staged half swaps containers only, so it cannot fail part-way.
static_assert(std::is_nothrow_swappable_v<element_db_t> && std::is_nothrow_swappable_v<materials_db_t> &&
              std::is_nothrow_swappable_v<std::string>);

/// Reads the element file `directory` + "/" + `file` without touching any
/// database. The first entry for a symbol wins.
staged_elements read_elements(std::string const& file, std::string const& directory) {
  staged_elements read;
  wrapped("Error while loading elements database: ", [&] {
    file_archive source(directory + "/" + file, directory);
    ser::binary_input_archive& ar = *source;
    ser::load_class_version<element_db_t>(ar);
    // Each entry takes at least a symbol length and a pointer id.
    std::uint64_t const count = ser::load_count(ar, 12);
    read.table = ser::load_map_entries<element_db_t>(
        count,
        [&ar] {
          std::string symbol;
          ser::load_string(ar, symbol);
          element_info_t element;
          ser::load_handle(ar, element);
          return std::pair(std::move(symbol), std::move(element));
        },
        "element table");
    read.file = file;
  });
  return read;
}

/// Reads the material file at `path` without touching any database. The
/// counts of a name list and its record list are not compared.
staged_materials read_materials(std::string const& path, std::string const& directory) {
  staged_materials read;
  wrapped("Error while loading material database: ", [&] {
    file_archive source(path, directory);
    ser::binary_input_archive& ar = *source;
    ser::load_class_version<materials_db_t>(ar);
    for (auto* list : {&read.lists.crystal_records, &read.lists.amorphous_records, &read.lists.alloy_records}) {
      std::uint64_t const count = ser::load_count(ar, 4); // a pointer id at least
      list->resize(static_cast<std::size_t>(count));
      for (record_t& record : *list) ser::load_handle(ar, record);
    }
    for (auto* list : {&read.lists.crystal_names, &read.lists.amorphous_names, &read.lists.alloy_names}) {
      std::uint64_t const count = ser::load_count(ar, 8); // a length at least
      list->resize(static_cast<std::size_t>(count));
      for (std::string& name : *list) ser::load_string(ar, name);
    }
    read.file = material_file_name(path, directory);
  });
  return read;
}

/// Replaces the element half of `db` (table and file name) by `read`.
template <class H>
void commit(mdbh_h<H>& db, staged_elements&& read) noexcept {
  db.element_table.swap(read.table);
  db.elements_db_file.swap(read.file);
}

/// Replaces the material half of `db` (six lists and file name) by `read`.
template <class H>
void commit(mdbh_h<H>& db, staged_materials&& read) noexcept {
  using std::swap;
  swap(db.materials, read.lists);
  db.materials_db_file.swap(read.file);
}

} // namespace

template <class H>
void mdbh_h<H>::save_elements_db(std::string path) const {
  ser::replacement_file file(path);
  if (!file.is_open()) kestro_throw("Error while saving elements database: cannot open file for writing: " + path);
  wrapped("Error while saving elements database: ", [&] {
    {
      cereal::BinaryOutputArchive ar(file.stream());
      ser::save_class_version<element_db_t>(ar);
      ser::save_uint64(ar, element_table.size());
      for (auto const& [symbol, element] : element_table) {
        ser::save_string(ar, symbol);
        ser::save_handle(ar, element);
      }
    }
    file.commit();
  });
}

template <class H>
void mdbh_h<H>::load_elements_db(std::string const& file, std::string const& directory) {
  commit(*this, read_elements(file, directory));
}

template <class H>
void mdbh_h<H>::save_materials_db(std::string path) const {
  wrapped("Error while saving material database: ", [&] {
    // A file that cannot be opened fails at the first write with the
    // archive's short-write error.
    ser::replacement_file file(path);
    {
      cereal::BinaryOutputArchive ar(file.stream());
      ser::save_class_version<materials_db_t>(ar);
      for (auto const* list : {&materials.crystal_records, &materials.amorphous_records, &materials.alloy_records}) {
        ser::save_uint64(ar, list->size());
        for (record_t const& record : *list) ser::save_handle(ar, record);
      }
      for (auto const* list : {&materials.crystal_names, &materials.amorphous_names, &materials.alloy_names}) {
        ser::save_uint64(ar, list->size());
        for (std::string const& name : *list) ser::save_string(ar, name);
      }
    }
    file.commit();
  });
}

template <class H>
void mdbh_h<H>::load_materials_db(std::string const& path, std::string const& directory) {
  commit(*this, read_materials(path, directory));
}

template <class H>
void mdbh_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  ser::save_string(ar, materials_db_file);
  ser::save_string(ar, elements_db_file);
}

template <class H>
void mdbh_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  std::string materials_file, elements_file;
  ser::load_string(ar, materials_file);
  ser::load_string(ar, elements_file);
  auto const* own = dynamic_cast<ser::binary_input_archive const*>(&ar);
  std::string const directory = own ? own->base_directory : std::string();
  // Both files are read before either half of the database changes.
  staged_elements elements = read_elements(elements_file, directory);
  std::optional<staged_materials> lists;
  if (!materials_file.empty()) {
    std::string const path = materials_file.front() == '/' ? materials_file : directory + "/" + materials_file;
    lists.emplace(read_materials(path, directory));
  }
  commit(*this, std::move(elements));
  if (lists) commit(*this, std::move(*lists));
}

template void mdbh_h<mdb_t>::save(cereal::BinaryOutputArchive&, unsigned int) const;
template void mdbh_h<mdb_t>::load(cereal::BinaryInputArchive&, unsigned int);
template void mdbh_h<mdb_t>::load_materials_db(std::string const&, std::string const&);
template void mdbh_h<mdb_t>::save_materials_db(std::string) const;
template void mdbh_h<mdb_t>::load_elements_db(std::string const&, std::string const&);
template void mdbh_h<mdb_t>::save_elements_db(std::string) const;

} // namespace kestro::scattering::mdb
