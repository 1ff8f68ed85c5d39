// Cost of the scattering-factor layer:
//  - one X-ray factor from a 500-point table at varying energies, against a
//    bare std::lower_bound over the same table at the same energies (the
//    search that any interpolation needs); that it allocates nothing is a test;
//  - loading an element table of 92 elements with 500-point X-ray tables
//    each (and of 23, to show the cost is linear) from its file, against a
//    bare read of the same file.
//
//   ./factors_bench      # console output, then the "ours / bare" table
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "materials/pair_report.hpp"
#include "scattering/materials/database.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/handle_records.hpp"
#include "tests/support/private_folder.hpp"


namespace {

namespace mdb = kestro::scattering::mdb;
namespace ser = kestro::core::serialization;
using kestro::scattering::mdb_t;
using kestro::scattering::sf_t;

constexpr double hc = 1.2398418743309972e-6 * 1e10;

/// A Henke-like table: energies 10 eV to 30 keV on a log scale.
std::vector<double> energies(std::size_t n) {
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = 10.0 * std::pow(3000.0, double(i) / double(n - 1));
  return e;
}

sf_t table(std::size_t n) {
  std::vector<double> const e = energies(n);
  std::vector<double> f1(n), f2(n);
  for (std::size_t i = 0; i < n; ++i) {
    f1[i] = 14.0 - 1.0 / (1.0 + i);
    f2[i] = 4.0 / (1.0 + 0.01 * i);
  }
  return sf_t(std::unique_ptr<mdb::abc_sf_i>(new mdb::xsf_h<sf_t>(e, f1, f2)));
}

/// 1024 energies spread over the table, as wavelengths and as energies.
std::vector<double> sample_energies(std::size_t n) {
  std::vector<double> const e = energies(n);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> pick(e.front(), e.back());
  std::vector<double> out(1024);
  for (double& x : out) x = pick(random);
  return out;
}

void factor_ours(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  sf_t const f = table(n);
  std::vector<double> wavelengths = sample_energies(n);
  for (double& x : wavelengths) x = hc / x;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(wavelengths[i++ & 1023]));
  }
}

void factor_bare(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  std::vector<double> const e = energies(n);
  std::vector<double> const samples = sample_energies(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::lower_bound(e.begin(), e.end(), samples[i++ & 1023]));
  }
}

/// The bytes of an element table as the element file holds it: version,
/// count, then each symbol and element record.
std::string element_table_bytes(int elements, std::size_t points) {
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive ar(out);
    ser::save_class_version<mdb::element_db_t>(ar);
    ser::save_uint64(ar, static_cast<std::uint64_t>(elements));
    for (int z = 1; z <= elements; ++z) {
      std::string symbol = "E";
      symbol += std::to_string(z);
      auto* h = new mdb::element_info_h<mdb::element_info_t>("element " + std::to_string(z), symbol, z);
      mdb::element_info_t info{std::unique_ptr<mdb::abc_element_info_i>(h)};
      h->set_xsf(table(points));
      h->add_isotope(0, float(2 * z),
                     sf_t(std::unique_ptr<mdb::abc_sf_i>(new mdb::nsf_const_h<sf_t>({double(z), 0.0}))));
      ser::save_string(ar, symbol);
      ser::save_handle(ar, info);
    }
  }
  return out.str();
}

/// A folder of this run for the table files, removed with them at exit.
std::string const& bench_folder() {
  static test_folders::private_folder const made("kestro_factors_bench_");
  return made.path();
}

/// The name of a file in bench_folder() holding `elements` elements of
/// 500-point tables, written once.
std::string table_file(int elements) {
  mdb::declare_material_class_versions();
  mdb::register_xsf_handler();
  mdb::register_nsf_const_handler();
  mdb::register_element_info_handler();
  std::string const name = "materials_bench_elements_" + std::to_string(elements) + ".db";
  std::string const path = bench_folder() + "/" + name;
  if (!std::ifstream(path).good())
    std::ofstream(path, std::ios::binary | std::ios::trunc) << element_table_bytes(elements, 500);
  return name;
}

void element_table_ours(benchmark::State& state) {
  std::string const name = table_file(static_cast<int>(state.range(0)));
  materials_bench::file_throughput(state, bench_folder() + "/" + name, [&] {
    mdb_t db(std::unique_ptr<mdb::abc_mdbi_h>(new mdb::mdbh_h<mdb_t>()));
    db.impl->load_elements_db(name, bench_folder());
    benchmark::DoNotOptimize(db.impl.get());
  });
}

void element_table_bare(benchmark::State& state) {
  materials_bench::bare_file_read(state, bench_folder() + "/" + table_file(static_cast<int>(state.range(0))));
}

// Repeated: the two are compared by their medians, which a busy machine disturbs least.
BENCHMARK(factor_ours)->Name("factor/ours")->Arg(500)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(factor_bare)->Name("factor/bare")->Arg(500)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(element_table_ours)->Name("element_table/ours")->Arg(23)->Arg(92)->Unit(benchmark::kMillisecond);
BENCHMARK(element_table_bare)->Name("element_table/bare")->Arg(23)->Arg(92)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return materials_bench::run(argc, argv); }
