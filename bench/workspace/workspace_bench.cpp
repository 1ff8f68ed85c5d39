// Cost of the session record against raw cereal writing the same values in
// plain containers, and of the project's key operations.
//
//   full project: 100,000 variables, 1,000 double arrays of 10,000 values and
//                 1,000 stored entities (a shape with Name, Notes and one
//                 parameter each); "tenth" has a tenth of each;
//   values:       the variables and arrays of the full project, no entities;
//   arrays only:  the 1,000 (or 100) double arrays alone;
//   keys:         insert_entity and session_contains of 1,000 to 100,000 keys.
//
// Records are written to and read from memory. Each save and load is paired
// with raw cereal over the same values ("/kestro" and "/bare"); the console
// shows MB/s and, for the key operations, keys per second; the ratios follow.
//
//   ./workspace_bench                   # all cases, then the ratio table
#include <benchmark/benchmark.h>

#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include "core/serialization/input_archive.hpp"
#include "ratio_reporter.hpp"
#include "core/workspace/project_registry.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
using kestro::core::array_t;
using kestro::core::variable_t;

constexpr std::size_t array_length = 10'000;

struct sizes {
  std::size_t variables, arrays, entities;
};
sizes scaled(int tenths) {
  return {10'000u * tenths, 100u * tenths, 100u * tenths};
}

// --- the plain containers raw cereal writes ----------------------------------

struct plain_variable {
  std::string name;
  bool collectable = true;
  double value = 0;
  template <class A>
  void serialize(A& ar) {
    ar(name, collectable, value);
  }
};
struct plain_entity {
  std::string name, notes, parameter_name;
  double value = 0, min = 0, max = 0, error = 0;
  template <class A>
  void serialize(A& ar) {
    ar(name, notes, parameter_name, value, min, max, error);
  }
};
struct plain_session {
  std::string author, notes;
  std::unordered_map<std::string, plain_entity> entities;
  std::unordered_map<std::string, plain_variable> variables;
  std::unordered_map<std::string, std::vector<double>> arrays;
  template <class A>
  void serialize(A& ar) {
    ar(author, notes, entities, variables, arrays);
  }
};

struct workload {
  ws::project_h project{"author", "notes"};
  plain_session plain;
};

enum class contents { full, values, arrays };

workload& make_workload(sizes n, contents what) {
  static std::map<std::pair<std::size_t, contents>, workload> made;
  auto [where, fresh] = made.try_emplace({n.arrays, what});
  workload& w = where->second;
  if (!fresh) return w;
  session_fixtures::register_session_test_classes();
  for (std::size_t i = 0; i < n.arrays; ++i) {
    std::string const key = "array " + std::to_string(i);
    array_t<double> a(array_length);
    for (std::size_t j = 0; j < array_length; ++j) a.at(j) = double(i + j);
    w.project.session_values.double_arrays.emplace(key, a);
    w.plain.arrays.emplace(key, std::vector<double>(a.storage.get(), a.storage.get() + array_length));
  }
  if (what == contents::arrays) return w;
  for (std::size_t i = 0; i < n.variables; ++i) {
    std::string const key = "variable " + std::to_string(i);
    variable_t v;
    v.name = key;
    *v.value = double(i);
    w.project.session_values.session_variables.emplace(key, v);
    w.plain.variables.emplace(key, plain_variable{key, true, double(i)});
  }
  if (what == contents::values) return w;
  for (std::size_t i = 0; i < n.entities; ++i) {
    std::string const key = "entity " + std::to_string(i);
    auto shape = session_fixtures::make_shape(key, {kestro::standins::free_parameter("p", 1.0, 0.0, 2.0)});
    w.project.insert_entity(key, *shape.as_entity());
    w.plain.entities.emplace(key, plain_entity{key, "", "p", 1.0, 0.0, 2.0, 0.0});
  }
  return w;
}

/// An output buffer that keeps its memory between records, so that the
/// figures measure the writers and not the growth of a fresh stream.
class reused_sink : public std::streambuf {
public:
  std::string bytes;

protected:
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    bytes.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

/// Runs `write` on an output archive over `sink`, emptied first.
template <class Write>
std::string const& write_into(reused_sink& sink, Write&& write) {
  sink.bytes.clear();
  std::ostream out(&sink);
  {
    cereal::BinaryOutputArchive ar(out);
    write(ar);
  }
  return sink.bytes;
}

template <class Write>
std::string to_bytes(Write&& write) {
  reused_sink sink;
  return write_into(sink, write);
}

void session_save(benchmark::State& state, contents what, int tenths) {
  workload& w = make_workload(scaled(tenths), what);
  std::size_t bytes = 0;
  reused_sink sink;
  for (auto _ : state) {
    std::string const& record = write_into(sink, [&](cereal::BinaryOutputArchive& ar) { w.project.save(ar, 1); });
    bytes = record.size();
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}

void session_load(benchmark::State& state, contents what, int tenths) {
  workload& w = make_workload(scaled(tenths), what);
  std::string const record = to_bytes([&](cereal::BinaryOutputArchive& ar) { w.project.save(ar, 1); });
  for (auto _ : state) {
    ws::project_h loaded("", "");
    ser::binary_input_archive in(record.data(), record.size());
    loaded.load(in, 1);
    benchmark::DoNotOptimize(loaded.session_values.double_arrays.size());
  }
  state.SetBytesProcessed(std::int64_t(record.size()) * state.iterations());
}

void cereal_save(benchmark::State& state, contents what, int tenths) {
  workload& w = make_workload(scaled(tenths), what);
  std::size_t bytes = 0;
  reused_sink sink;
  for (auto _ : state) {
    std::string const& record = write_into(sink, [&](cereal::BinaryOutputArchive& ar) { ar(w.plain); });
    bytes = record.size();
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}

void cereal_load(benchmark::State& state, contents what, int tenths) {
  workload& w = make_workload(scaled(tenths), what);
  std::string const record = to_bytes([&](cereal::BinaryOutputArchive& ar) { ar(w.plain); });
  for (auto _ : state) {
    plain_session loaded;
    ser::binary_input_archive ar(record.data(), record.size()); // the same in-memory source
    ar(loaded);
    benchmark::DoNotOptimize(loaded.arrays.size());
  }
  state.SetBytesProcessed(std::int64_t(record.size()) * state.iterations());
}

// Cases "<kind>_<contents>/<tenths>/kestro" (the session record) and
// ".../bare" (raw cereal), for a tenth and the full size.
void register_record_cases() {
  struct named {
    char const* name;
    contents what;
  };
  for (named const n : {named{"full", contents::full}, named{"values", contents::values},
                        named{"arrays", contents::arrays}})
    for (int tenths : {1, 10}) {
      std::string const stem = "/" + std::to_string(tenths);
      contents const what = n.what;
      auto add = [&](std::string const& name, void (*run)(benchmark::State&, contents, int)) {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [run, what, tenths](benchmark::State& state) { run(state, what, tenths); })
            ->Unit(benchmark::kMillisecond);
      };
      add(std::string("save_") + n.name + stem + "/kestro", &session_save);
      add(std::string("save_") + n.name + stem + "/bare", &cereal_save);
      add(std::string("load_") + n.name + stem + "/kestro", &session_load);
      add(std::string("load_") + n.name + stem + "/bare", &cereal_load);
    }
}

// --- key operations ----------------------------------------------------------

std::vector<std::string> const& keys(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> made;
  auto& k = made[n];
  if (k.empty())
    for (std::size_t i = 0; i < n; ++i) k.push_back("key " + std::to_string(i));
  return k;
}

void BM_insert_entity(benchmark::State& state) {
  session_fixtures::register_session_test_classes();
  auto const& k = keys(std::size_t(state.range(0)));
  kestro::core::parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 2.0);
  for (auto _ : state) {
    ws::project_h project("", "");
    for (auto const& key : k) project.insert_entity(key, p);
    benchmark::DoNotOptimize(project.session_entities.size());
  }
  state.SetItemsProcessed(std::int64_t(k.size()) * state.iterations());
}

void BM_session_contains(benchmark::State& state) {
  auto const& k = keys(std::size_t(state.range(0)));
  ws::project_h project("", "");
  for (auto const& key : k) project.session_values.session_variables.emplace(key, variable_t());
  std::size_t found = 0;
  for (auto _ : state) {
    for (auto const& key : k) found += project.session_contains(key);
    // A key of no map searches all five.
    found += project.session_contains("absent");
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(std::int64_t(k.size()) * state.iterations());
}

BENCHMARK(BM_insert_entity)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_session_contains)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  register_record_cases();
  return kestro::bench::run_with_ratios(argc, argv);
}
