// Cost of kestro.iterators walks from Python, each next to a plain Python
// loop measured in the same run (ratios printed at the end):
//
//   raise_first/doubled_30    iterate_entities over x = x + x repeated 30 times
//                             (2^31 - 1 paths) with a callable that raises at
//                             its first call, against one raising call; the
//                             growth of the peak resident size over the case is
//                             the counter peak_growth_MB;
//   whole_walk/chain_10000    a full walk of a union chain of 10,000 boxes,
//                             against a loop calling the same callable on a
//                             list of as many prepared wrappers (per visit);
//   whole_walk/doubled_12     a full walk of x = x + x repeated 12 times, which
//                             reports every path (2^12 boxes), against the
//                             same loop;
//   bridge/chain_10000        the walk of the same chain in C++ with a callback
//                             that only counts (the bridge's own share of a
//                             report), against the core walk of the chain
//                             counting the same reports.
//
//   PYTHONPATH=<build>/python ./iterators_bench
#include <Python.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "core/python/wrapper.hpp"
#include "iterators/visit_bridges.hpp"
#include "ratio_reporter.hpp"
#include "scattering/geometry.hpp"

namespace {

/// The script that builds the graphs and the timed callables.
char const setup[] = R"(
from kestro.iterators import iterate_entities
from kestro.scattering.geometry import gbox

def doubled(levels):
    x = gbox(name="x")
    for _ in range(levels):
        x = x + x
    return x

def chain(bodies):
    body = gbox(name="b")
    for _ in range(bodies - 1):
        body = body + gbox(name="b")
    return body

def raising(entity):
    raise ValueError("stop")

def raise_walk():
    try:
        iterate_entities(huge, raising)
    except ValueError:
        pass

def raise_bare():
    try:
        raising(huge)
    except ValueError:
        pass

visits = [0]

def counting(entity):
    visits[0] += 1

def walker(root):
    return lambda: iterate_entities(root, counting)

def looper(root):
    prepared = []
    iterate_entities(root, prepared.append)
    def loop():
        for wrapper in prepared:
            counting(wrapper)
    return loop, len(prepared)

huge = doubled(30)
chain_root = chain(10_000)
chain_walk = walker(chain_root)
chain_loop, chain_visits = looper(chain_root)
doubled_walk = walker(doubled(12))
doubled_loop, doubled_visits = looper(doubled(12))
)";

PyObject* globals = nullptr;

PyObject* global(char const* name) { return PyDict_GetItemString(globals, name); }

void call(benchmark::State& state, char const* name) {
  PyObject* const fn = global(name);
  for (auto _ : state) {
    PyObject* result = PyObject_CallNoArgs(fn);
    if (!result) {
      PyErr_Print();
      state.SkipWithError("the timed callable raised");
      return;
    }
    Py_DECREF(result);
  }
}

long peak_resident_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void raise_first(benchmark::State& state, char const* name) {
  long const before = peak_resident_kb();
  call(state, name);
  state.counters["peak_growth_MB"] = static_cast<double>(peak_resident_kb() - before) / 1024.0;
}

void per_visit(benchmark::State& state, char const* name, char const* visits) {
  call(state, name);
  state.SetItemsProcessed(state.iterations() * PyLong_AsLong(global(visits)));
}

using kestro::core::workspace::visited_entity;

/// The entity interface of the chain's root, read from its wrapper.
visited_entity& chain_root() {
  return *kestro::python::handle_of<kestro::scattering::geometry_t>(global("chain_root"))->as_entity();
}

int count_report(visited_entity*, PyObject* state) {
  ++*reinterpret_cast<long*>(state);
  return 0;
}

void bridge_walk(benchmark::State& state) {
  long reports = 0;
  for (auto _ : state)
    kestro::core::workspace::py_iterate_entities_bridge(chain_root(), -1, &count_report,
                                                       reinterpret_cast<PyObject*>(&reports));
  state.SetItemsProcessed(reports);
}

void core_walk(benchmark::State& state) {
  long reports = 0;
  for (auto _ : state)
    chain_root().iterate_entities(
        [&reports](visited_entity* e) {
          if (dynamic_cast<kestro::core::parameter_t*>(e) || dynamic_cast<kestro::scattering::geometry_t*>(e))
            ++reports;
        },
        -1);
  state.SetItemsProcessed(reports);
}

} // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* done = PyRun_String(setup, Py_file_input, globals, globals);
  if (!done) {
    PyErr_Print();
    std::fprintf(stderr, "set-up failed: run with PYTHONPATH=<build>/python\n");
    return 1;
  }
  Py_DECREF(done);
  // Registered first, so that the peak resident size has not yet grown by
  // the other cases' walks.
  benchmark::RegisterBenchmark("raise_first/doubled_30/kestro", raise_first, "raise_walk")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("raise_first/doubled_30/bare", raise_first, "raise_bare")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("whole_walk/chain_10000/kestro", per_visit, "chain_walk", "chain_visits")
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("whole_walk/chain_10000/bare", per_visit, "chain_loop", "chain_visits")
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("whole_walk/doubled_12/kestro", per_visit, "doubled_walk", "doubled_visits")
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("whole_walk/doubled_12/bare", per_visit, "doubled_loop", "doubled_visits")
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("bridge/chain_10000/kestro", bridge_walk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  benchmark::RegisterBenchmark("bridge/chain_10000/bare", core_walk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  int const status = kestro::bench::run_with_ratios(argc, argv);
  // The interpreter is left running: finalising it would only cost time.
  return status;
}
