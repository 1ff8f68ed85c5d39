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
//                             same loop.
//
//   PYTHONPATH=<build>/python ./iterators_bench
#include <Python.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "ratio_reporter.hpp"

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
chain_walk = walker(chain(10_000))
chain_loop, chain_visits = looper(chain(10_000))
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
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("whole_walk/chain_10000/bare", per_visit, "chain_loop", "chain_visits")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("whole_walk/doubled_12/kestro", per_visit, "doubled_walk", "doubled_visits")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("whole_walk/doubled_12/bare", per_visit, "doubled_loop", "doubled_visits")
      ->Unit(benchmark::kMillisecond);
  int const status = kestro::bench::run_with_ratios(argc, argv);
  // The interpreter is left running: finalising it would only cost time.
  return status;
}
