// Loads a material database file of arbitrary bytes. Every input ends in
// success or a kestro_exc, with no crash, no leak and no allocation beyond
// what the file can hold; a failed load keeps the lists loaded before, and
// lists that load save again.
#include "fuzz/materials_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace material_fixtures;
  std::string const& dir = materials_fuzz::folder();
  std::string const path = materials_fuzz::write_input("input.db", data, size);
  mdb_t db = database();
  db.impl->add_record(amorphous("kept", 1.0, {}));
  bool loaded = false;
  materials_fuzz::expect_success_or_kestro_exc([&] {
    db.impl->load_materials_db(path, dir);
    loaded = true;
  });
  if (!loaded) {
    if (db.impl->amorphs().size() != 1 || !database_of(db).materials_db_file.empty()) std::abort();
    return 0;
  }
  // Lookups over whatever was read never read beyond the record lists.
  for (auto const& name : db.impl->crystals())
    materials_fuzz::expect_success_or_kestro_exc([&] { db.impl->record(name, mdb::crystal); });
  for (auto const& name : db.impl->amorphs())
    materials_fuzz::expect_formula_outcome([&] { db.impl->formula_to_record(name, 1.0); });
  db.impl->save_materials_db(dir + "/again.db");
  mdb_t again = database();
  again.impl->load_materials_db(dir + "/again.db", dir);
  if (again.impl->amorphs() != db.impl->amorphs()) std::abort();
  return 0;
}
