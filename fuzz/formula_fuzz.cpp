// Reads arbitrary bytes as a chemical formula. Every input ends in a record
// or a kestro_exc; the only other outcome is the conversion error of an
// isotope, charge or count too large for its type (std::out_of_range "stoi"
// or "stod"). No crash, hang or deep recursion.
#include "fuzz/materials_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace material_fixtures;
  static mdb_t const db = [] {
    mdb_t d = database();
    d.impl->add_record(amorphous("water", 1.0, {mdb::element_t("H", 0, 0, 1.0f, 2), mdb::element_t("O", 0, 0, 1.0f, 1)}));
    return d;
  }();
  std::string const formula(reinterpret_cast<char const*>(data), size);
  materials_fuzz::expect_formula_outcome([&] {
    record_t const r = db.impl->formula_to_record(formula, 1.0);
    for (auto const& e : r.impl->elements())
      if (e.repeats <= 0 || !(e.occupation > 0.0f) || e.occupation > 1.0f) std::abort();
  });
  return 0;
}
