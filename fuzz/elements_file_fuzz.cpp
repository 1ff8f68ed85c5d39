// Loads an element database file of arbitrary bytes. Every input ends in
// success or a kestro_exc, with no crash, no leak and no allocation beyond
// what the file can hold; a failed load keeps the table loaded before, and a
// table that loads answers masses and scattering lengths (a value or a
// kestro_exc for every element) and saves again.
#include "fuzz/materials_fuzz_support.hpp"
#include "standins/impl/materials/source.hpp"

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
  // Masses and lengths of whatever was read end in a value or a kestro_exc.
  static auto const xray = kestro::standins::source(0, 1.5418, "A");
  static auto const neutrons = kestro::standins::source(1, 1.798, "A");
  for (auto const& [symbol, element] : database_of(db).element_table) {
    for (std::int32_t charge : {0, 2}) {
      mdb::element_t const entry(symbol, charge, 0, 1.0f, 1);
      materials_fuzz::expect_success_or_kestro_exc([&] { db.impl->mass(entry); });
      for (auto const* source : {&xray, &neutrons}) {
        materials_fuzz::expect_success_or_kestro_exc([&] { db.impl->scattering_factor(entry, *source); });
        materials_fuzz::expect_success_or_kestro_exc([&] { db.impl->scattering_factor(entry, 0.5, *source); });
      }
    }
  }
  db.impl->save_elements_db(dir + "/again.db");
  mdb_t again = database();
  again.impl->load_elements_db("again.db", dir);
  if (database_of(again).element_table.size() != database_of(db).element_table.size()) std::abort();
  return 0;
}
