// Cost of what a database user does every day:
//  - reading 1,000 formulas of typical length (4 to 20 bytes: plain,
//    grouped, with ions, isotopes and fractional counts): the parser alone
//    (text to element entries, goal under 2 us each) beside the whole
//    formula_to_record (lookup of a stored name, parsing, the new record);
//  - loading a material file of 2,500 and 10,000 amorphous records (three
//    entries each), against a bare read of the same file.
//
//   ./formulas_bench      # console output, then the "ours / bare" table
#include <fstream>
#include <string>
#include <vector>

#include "materials/pair_report.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/materials/formula.hpp"

namespace {

namespace mdb = kestro::scattering::mdb;
using kestro::scattering::mdb_t;
using kestro::scattering::record_t;

/// 1,000 formulas cycling through typical forms.
std::vector<std::string> const& formulas() {
  static std::vector<std::string> const list = [] {
    std::vector<std::string> const forms = {"H2O",       "SiO2",          "Fe2O3",      "CaCO3",         "Al2O3",
                                            "2(H2O)3",   "Fe[56]{3+}2O3", "Ca{2+}CO3",  "Si0.8Ge0.2",    "NaCl",
                                            "C6H12O6",   "(CH2)10",       "LaAlO3",     "Y3Al5O12",      "D2O",
                                            "MgAl2O4",   "Ti0.5Zr0.5O2",  "H2O + NaCl", "Pb(Zr0.52Ti0.48)O3", "O{2-}"};
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(forms[i % forms.size()]);
    return out;
  }();
  return list;
}

mdb_t database() { return mdb_t(std::unique_ptr<mdb::abc_mdbi_h>(new mdb::mdbh_h<mdb_t>())); }

void formula_parser(benchmark::State& state) {
  auto const& list = formulas();
  for (auto _ : state)
    for (auto const& f : list) benchmark::DoNotOptimize(mdb::formula_elements(f));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
  state.counters["seconds_per_formula"] = benchmark::Counter(
      double(list.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void formula_to_record(benchmark::State& state) {
  auto const& list = formulas();
  mdb_t const db = database();
  for (auto _ : state)
    for (auto const& f : list) benchmark::DoNotOptimize(db.impl->formula_to_record(f, 1.0));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
  state.counters["seconds_per_formula"] = benchmark::Counter(
      double(list.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// A material file of `records` amorphous records, written once.
std::string material_file(int records) {
  mdb::declare_material_class_versions();
  mdb::register_amorphous_record_handler();
  mdb::register_crystal_record_handler();
  std::string const path = "materials_bench_records_" + std::to_string(records) + ".db";
  if (!std::ifstream(path).good()) {
    mdb_t db = database();
    for (int i = 0; i < records; ++i) {
      std::string formula = "Fe2O3 Si";
      formula += std::to_string(i % 9 + 1);
      record_t r = db.impl->formula_to_record(formula, 5.0);
      db.impl->add_record(r);
    }
    db.impl->save_materials_db(path);
  }
  return path;
}

void material_file_ours(benchmark::State& state) {
  std::string const path = material_file(static_cast<int>(state.range(0)));
  mdb_t db = database();
  materials_bench::file_throughput(state, path, [&] {
    db.impl->load_materials_db(path, ".");
    benchmark::DoNotOptimize(db.impl.get());
  });
}

void material_file_bare(benchmark::State& state) {
  materials_bench::bare_file_read(state, material_file(static_cast<int>(state.range(0))));
}

BENCHMARK(formula_parser)->Name("formula/parser/1000")->Unit(benchmark::kMicrosecond);
BENCHMARK(formula_to_record)->Name("formula/formula_to_record/1000")->Unit(benchmark::kMicrosecond);
BENCHMARK(material_file_ours)->Name("material_file/ours")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(material_file_bare)->Name("material_file/bare")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return materials_bench::run(argc, argv); }
