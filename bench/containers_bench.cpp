// Cost per member of the containers that relay their members' events: the
// model stack, the data stack and the multilayer (its stacks), at 1,000,
// 10,000 and 100,000 members (and 20,000 for adding):
//  - add: a new container filled by adding one member after another;
//  - clone: a clone of the filled container;
//  - save: the container's handle record;
//  - load: reading that record back (wiring included).
// Each case "<op>/<container>_<n>/kestro" runs next to "<op>/<container>_<n>/bare",
// the members' own work without the container: the same handles pushed onto a
// vector, each member cloned, saved or loaded in turn. After the runs come the
// ratio table and, per operation and container, the growth exponent of the
// whole operation from 1,000 to 100,000 members (1 is linear; goal <= 1.1),
// next to the bare twin's: past the caches both grow alike, and what the
// container adds is the ratio, which stays flat. Peak memory about 1.8 GB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/entities/handle_copy.hpp"
#include "core/fitting/stacks.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "ratio_reporter.hpp"
#include "scattering/layers/multilayer.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"
#include "standins/impl/layers/layers.hpp"
#include "tests/support/archive_bytes.hpp"

KESTRO_HANDLER_NAME("bench_multilayer_handler",
                    kestro::scattering::multilayer::multilayer_h<kestro::scattering::multilayer_t>);

namespace {

using namespace kestro::core;
using kestro::scattering::layerstack_t;
using kestro::scattering::multilayer_t;
namespace s = kestro::core::serialization;

/// One kind of container: how to make it, its members and their adding.
struct model_stack_kind {
  using container = modelstack_t;
  using member = model_t;
  static container make() { return kestro::standins::model_stack(); }
  static member member_at(long i) { return kestro::standins::linear_model("m" + std::to_string(i), 1); }
  static void add(container& c, member m) { c.impl->add(std::move(m)); }
};

struct data_stack_kind {
  using container = datastack_t;
  using member = data_t;
  static container make() { return kestro::standins::data_stack(); }
  static member member_at(long i) {
    return kestro::standins::data_set("d" + std::to_string(i), {0.0}, {static_cast<double>(i)});
  }
  static void add(container& c, member m) { c.impl->add(std::move(m)); }
};

struct multilayer_kind {
  using container = multilayer_t;
  using member = layerstack_t;
  static container make() {
    return kestro::multilayer(kestro::standins::layer("air", thickness(0)), kestro::standins::layer("si", thickness(0)));
  }
  static member member_at(long i) {
    return kestro::standins::layerstack(static_cast<int>(i % 3 + 1), {});
  }
  static void add(container& c, member m) { c.impl->add(std::move(m)); }
  static parameter_t thickness(double value) { return kestro::standins::free_parameter("t", value, 0.0, 1000.0); }
};

template <class Kind>
std::vector<typename Kind::member> members_of(long n) {
  std::vector<typename Kind::member> out;
  out.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) out.push_back(Kind::member_at(i));
  return out;
}

template <class Kind>
typename Kind::container filled(std::vector<typename Kind::member> const& members) {
  auto c = Kind::make();
  for (auto const& m : members) Kind::add(c, m);
  return c;
}

/// Reads a handle record: the stacks and their members through their own
/// readers, the multilayer and the layer stacks as every entity handle.
template <class H>
void load_record(cereal::BinaryInputArchive& ar, H& handle) {
  if constexpr (std::is_same_v<H, multilayer_t> || std::is_same_v<H, layerstack_t>) s::load_entity_handle(ar, handle);
  else s::load_handle(ar, handle);
}

using archive_support::archive_bytes;

template <class Kind>
void add_kestro(benchmark::State& state, long n) {
  auto const members = members_of<Kind>(n);
  for (auto _ : state) benchmark::DoNotOptimize(filled<Kind>(members).get_hash_int());
}

template <class Kind>
void add_bare(benchmark::State& state, long n) {
  auto const members = members_of<Kind>(n);
  for (auto _ : state) {
    std::vector<typename Kind::member> list;
    for (auto const& m : members) list.push_back(m);
    benchmark::DoNotOptimize(list.data());
  }
}

template <class Kind>
void clone_kestro(benchmark::State& state, long n) {
  auto const c = filled<Kind>(members_of<Kind>(n));
  for (auto _ : state) {
    std::unique_ptr<typename Kind::container> copy(c.clone());
    benchmark::DoNotOptimize(copy->get_hash_int());
  }
}

template <class Kind>
void clone_bare(benchmark::State& state, long n) {
  auto const members = members_of<Kind>(n);
  for (auto _ : state) {
    std::vector<typename Kind::member> copies;
    for (auto const& m : members) copies.push_back(deep_copy(m));
    benchmark::DoNotOptimize(copies.data());
  }
}

template <class Kind>
void save_kestro(benchmark::State& state, long n) {
  auto const c = filled<Kind>(members_of<Kind>(n));
  for (auto _ : state) benchmark::DoNotOptimize(archive_bytes([&](auto& ar) { s::save_handle(ar, c); }).size());
}

template <class Kind>
void save_bare(benchmark::State& state, long n) {
  auto const members = members_of<Kind>(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(archive_bytes([&](auto& ar) {
                               for (auto const& m : members) s::save_handle(ar, m);
                             }).size());
}

template <class Kind>
void load_kestro(benchmark::State& state, long n) {
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, filled<Kind>(members_of<Kind>(n))); });
  for (auto _ : state) {
    s::binary_input_archive in(bytes.data(), bytes.size());
    typename Kind::container loaded;
    load_record(in, loaded);
    benchmark::DoNotOptimize(loaded.get_hash_int());
  }
}

template <class Kind>
void load_bare(benchmark::State& state, long n) {
  std::string const bytes = archive_bytes([&](auto& ar) {
    for (auto const& m : members_of<Kind>(n)) s::save_handle(ar, m);
  });
  for (auto _ : state) {
    s::binary_input_archive in(bytes.data(), bytes.size());
    std::vector<typename Kind::member> loaded(static_cast<std::size_t>(n));
    for (auto& m : loaded) load_record(in, m);
    benchmark::DoNotOptimize(loaded.data());
  }
}

constexpr long sizes[] = {1000, 10000, 100000};
constexpr char const* operations[] = {"add", "clone", "save", "load"};
constexpr char const* containers[] = {"model_stack", "data_stack", "multilayer"};

template <class Kind>
void register_kind(char const* name) {
  using case_function = void (*)(benchmark::State&, long);
  case_function const kestro_cases[] = {add_kestro<Kind>, clone_kestro<Kind>, save_kestro<Kind>, load_kestro<Kind>};
  case_function const bare_cases[] = {add_bare<Kind>, clone_bare<Kind>, save_bare<Kind>, load_bare<Kind>};
  for (int op = 0; op < 4; ++op) {
    std::vector<long> ns(std::begin(sizes), std::end(sizes));
    if (op == 0) ns.insert(ns.begin() + 2, 20000);
    for (long n : ns) {
      std::string const stem = std::string(operations[op]) + "/" + name + "_" + std::to_string(n);
      for (auto [suffix, fn] : {std::pair{"/kestro", kestro_cases[op]}, std::pair{"/bare", bare_cases[op]}})
        benchmark::RegisterBenchmark((stem + suffix).c_str(), [fn = fn, n](benchmark::State& state) {
          state.counters["members"] = static_cast<double>(n);
          fn(state, n);
        })->Unit(benchmark::kMillisecond);
    }
  }
}

/// The growth exponent of case `stem` + "<n>" + `twin` from 1,000 to 100,000;
/// 0 when either did not run.
double exponent_of(kestro::bench::ratio_reporter const& reporter, std::string const& stem, char const* twin) {
  return reporter.growth_exponent(stem + "1000" + twin, stem + "100000" + twin, 100.0).value_or(0.0);
}

void print_exponents(kestro::bench::ratio_reporter const& reporter) {
  std::printf("\n%-22s %11s %13s %9s %14s %16s\n", "operation/container", "1,000 (ms)", "100,000 (ms)", "exponent",
              "bare exponent", "per member (us)");
  for (char const* container : containers)
    for (char const* op : operations) {
      std::string const stem = std::string(op) + "/" + container + "_";
      double const* small = reporter.time_of(stem + "1000/kestro");
      double const* large = reporter.time_of(stem + "100000/kestro");
      if (!small || !large || *small <= 0) continue;
      std::printf("%-22s %11.3f %13.3f %9.3f %14.3f %16.3f\n", (std::string(op) + "/" + container).c_str(), *small,
                  *large, exponent_of(reporter, stem, "/kestro"), exponent_of(reporter, stem, "/bare"),
                  *large * 1000.0 / 100000.0);
    }
  for (char const* container : containers)
    if (double const* t = reporter.time_of(std::string("add/") + container + "_20000/kestro"))
      std::printf("20,000 adds to a %-12s %8.1f ms (goal < 200 ms)\n", container, *t);
}

} // namespace

int main(int argc, char** argv) {
  kestro::standins::register_fitting_standins();
  kestro::standins::register_layer_standin_handlers();
  s::register_handler_class<kestro::scattering::multilayer::multilayer_h<multilayer_t>>();
  register_kind<model_stack_kind>("model_stack");
  register_kind<data_stack_kind>("data_stack");
  register_kind<multilayer_kind>("multilayer");
  return kestro::bench::run_with_ratios(argc, argv, print_exponents);
}
