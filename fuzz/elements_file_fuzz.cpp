// Loads an element database file of arbitrary bytes. Every input ends in
// success or a kestro_exc, with no crash, no leak and no allocation beyond
// what the file can hold; a failed load keeps the table loaded before, and a
// table that loads saves again.
#include "fuzz/materials_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace material_fixtures;
  std::string const& dir = materials_fuzz::folder();
  materials_fuzz::write_input("input.db", data, size);
  mdb_t db = database();
  db.impl->add_element("Kept", element("Kept", "Kept", 1));
  bool loaded = false;
  materials_fuzz::expect_success_or_kestro_exc([&] {
    db.impl->load_elements_db("input.db", dir);
    loaded = true;
  });
  if (!loaded) {
    if (database_of(db).element_table.count("Kept") != 1 || !database_of(db).elements_db_file.empty()) std::abort();
    return 0;
  }
  db.impl->save_elements_db(dir + "/again.db");
  mdb_t again = database();
  again.impl->load_elements_db("again.db", dir);
  if (database_of(again).element_table.size() != database_of(db).element_table.size()) std::abort();
  return 0;
}
