// Cost of the regression estimator:
//  - generate_train_data with the stand-in linear model (L = 100, P = 2) at
//    N = 1,000, 10,000 and 100,000 samples (T = 1), next to its two parts run
//    alone N times: the models' evaluation (calculate at one coordinate row)
//    and the shake (with its seeding from the random device) plus the
//    feasibility test. What is left per sample is the estimator's own
//    bookkeeping; heap allocations per sample are counted for each part.
//  - prediction of one data stack of 10,000 values (one model), next to a
//    plain copy of the same coordinate and value arrays, and the one model
//    evaluation that ends every prediction.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/fitting/estimator.hpp"
#include "core/fitting/stacks.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/fitting/learners.hpp"

namespace {
// Program-wide count of heap requests, raised by the replaced operator new below. Benchmarks read
// it before and after their inner loop and keep the difference, so allocations made while setting
// up stay out of the figures. It is atomic because any thread may allocate.
std::atomic<long> allocations{0};
}

// Replaces the global allocator for the whole program, libraries' C++ allocations included; direct
// malloc calls are not counted. Relaxed order is enough, since only the total matters. A request
// for zero bytes asks for one, because malloc(0) may return null and would be taken for
// exhaustion.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must be replaced along with operator new: the memory comes from malloc, so it
// has to go back through free whichever form the compiler picks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestro::core;
using kestro::standins::nearest_learner_h;

// Common fixture: one linear model, one data set and a learner over both. The coordinates are 0,
// 1, ..., length - 1 and every value is 1.0.
struct bench_setup {
  explicit bench_setup(std::uint64_t length) {
    models = kestro::standins::model_stack();
    model = kestro::standins::linear_model("m", length);
    models.impl->add(model_t(model));
    initial = kestro::standins::data_stack();
    std::vector<double> c(length), v(length, 1.0);
    for (std::uint64_t i = 0; i < length; ++i) c[i] = static_cast<double>(i);
    initial.impl->add(kestro::standins::data_set("d", c, v));
    // Built last, once both stacks are filled, so the learner is handed complete ones.
    handle = regressor_t(std::make_unique<nearest_learner_h>(models, initial, 1, 1));
  }
  // The cast is to a reference, so a handle holding another type throws std::bad_cast instead of
  // yielding null.
  nearest_learner_h& impl() { return dynamic_cast<nearest_learner_h&>(*handle.impl); }
  modelstack_t models;
  model_t model;
  datastack_t initial;
  regressor_t handle;
};

std::map<std::string, double> per_sample_ns;
// Filled by record() during the runs and read by main() for the table. Keys such as "shake/1000"
// must equal the benchmark's reported name, since the same key looks up its time.
std::map<std::string, double> per_sample_allocations;

// Expects allocations per iteration, already divided by the caller, and divides them by the
// samples of one iteration. With 6,000 allocations over 3 iterations of 1,000 samples, the caller
// passes 2,000 and 2.0 is stored. A later run under the same name overwrites the earlier result.
void record(benchmark::State& state, std::string const& name, long allocated, long samples) {
  state.counters["allocs_per_sample"] = static_cast<double>(allocated) / static_cast<double>(samples);
  per_sample_allocations[name] = static_cast<double>(allocated) / static_cast<double>(samples);
}

void generate(benchmark::State& state) {
  bench_setup s(100);
  long const n = state.range(0);
  long allocated = 0;
  for (auto _ : state) {
    long const before = allocations.load();
    s.impl().generate_train_data(static_cast<unsigned long>(n), 1);
    allocated += allocations.load() - before;
  }
  record(state, "generate/" + std::to_string(n), allocated / static_cast<long>(state.iterations()), n);
  state.SetItemsProcessed(state.iterations() * n);
}

void evaluation(benchmark::State& state) {
  bench_setup s(100);
  long const n = state.range(0);
  auto& model = *s.model.impl;
  // Fetched once ahead of the timed loop, so only calculate() is measured.
  array_t<double> coordinates = s.initial.impl->data(0).impl->coordinates();
  long allocated = 0;
  for (auto _ : state) {
    long const before = allocations.load();
    for (long i = 0; i < n; ++i) {
      model.calculate(coordinates, false, false);
      benchmark::DoNotOptimize(model.model_values().storage.get());
    }
    allocated += allocations.load() - before;
  }
  record(state, "evaluation/" + std::to_string(n), allocated / static_cast<long>(state.iterations()), n);
  state.SetItemsProcessed(state.iterations() * n);
}

void shake(benchmark::State& state) {
  bench_setup s(100);
  long const n = state.range(0);
  auto& stack = *s.models.impl;
  long allocated = 0;
  for (auto _ : state) {
    long const before = allocations.load();
    for (long i = 0; i < n; ++i) {
      // The filter is made anew for each sample, so its cost belongs to the shake's time and
      // allocations.
      stack.shake(entities::constrained_entity_i::exclude_type(&not_trainable));
      // The verdict is only kept from being optimised away; an infeasible draw is not repeated, so
      // each sample costs exactly one shake and one test.
      benchmark::DoNotOptimize(stack.is_feasible());
    }
    allocated += allocations.load() - before;
  }
  record(state, "shake/" + std::to_string(n), allocated / static_cast<long>(state.iterations()), n);
  state.SetItemsProcessed(state.iterations() * n);
}

void predict(benchmark::State& state) {
  bench_setup s(static_cast<std::uint64_t>(state.range(0)));
  s.impl().answer = array_t<double>(2);
  s.impl().answer.at(0) = 0.25;
  s.impl().answer.at(1) = 0.75;
  data_t measured = s.initial.impl->data(0);
  for (auto _ : state) {
    // Building the input stack is the caller's cost, not the prediction's.
    state.PauseTiming();
    // Each iteration needs a fresh stack, because the prediction is given it by move.
    datastack_t d = kestro::standins::data_stack();
    d.impl->add(data_t(measured));
    state.ResumeTiming();
    s.impl()(std::move(d), 0.0);
  }
}

/// Step 13 of a prediction alone: one evaluation of the model stack.
void evaluate_stack(benchmark::State& state) {
  bench_setup s(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize((*s.models.impl)(false, false));
}

void copy_arrays(benchmark::State& state) {
  bench_setup s(static_cast<std::uint64_t>(state.range(0)));
  data_t measured = s.initial.impl->data(0);
  for (auto _ : state) {
    array_t<double> const c = measured.impl->coordinates(), v = measured.impl->values();
    // Allocated inside the timed loop, so the baseline pays for two new arrays as well as the
    // copying: 160,000 bytes for 10,000 coordinates and values.
    array_t<double> x(v.size), y(c.size);
    std::memcpy(x.storage.get(), v.storage.get(), v.size * sizeof(double));
    std::memcpy(y.storage.get(), c.storage.get(), c.size * sizeof(double));
    benchmark::DoNotOptimize(x.storage.get());
    benchmark::DoNotOptimize(y.storage.get());
  }
}

// Keeps each run's time by name for the closing tables while still printing the usual console
// output. Aggregates such as means and failed runs are left out. Times stay in the unit chosen at
// registration.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  ///< ns per iteration
};

} // namespace

int main(int argc, char** argv) {
  long const sizes[] = {1000, 10000, 100000};
  for (long n : sizes) {
    // The library appends the argument to the name, giving "generate/1000", the form the lookups
    // below rely on.
    benchmark::RegisterBenchmark("generate", generate)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("evaluation", evaluation)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("shake", shake)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("predict", predict)->Arg(10000)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("copy_arrays", copy_arrays)->Arg(10000)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("evaluate_stack", evaluate_stack)->Arg(10000)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nper sample (ns)    generate   evaluation   shake   bookkeeping (goal < 1000)   allocs/sample "
              "generate, evaluation, shake, bookkeeping (goal 0)\n");
  for (long n : sizes) {
    std::string const g = "generate/" + std::to_string(n), e = "evaluation/" + std::to_string(n),
                      s = "shake/" + std::to_string(n);
    auto const& t = reporter.times;
    // A command-line filter may have left out one of the three cases; the row is then skipped, as
    // the subtraction needs them all.
    if (!t.count(g) || !t.count(e) || !t.count(s)) continue;
    // Reported times are in the benchmark's unit (ms): to ns per sample.
    double const scale = 1e6 / static_cast<double>(n);
    // For example, 2.5 ms at N = 1,000 becomes 2.5 * 1e6 / 1,000 = 2,500 ns per sample.
    double const gen = t.at(g) * scale, ev = t.at(e) * scale, sh = t.at(s) * scale;
    double const ag = per_sample_allocations[g], ae = per_sample_allocations[e], as = per_sample_allocations[s];
    // Bookkeeping is a difference between separately timed runs, so noise can push it slightly
    // below zero.
    std::printf("N = %-7ld  %10.1f %12.1f %7.1f %13.1f              %8.3f %8.3f %8.3f %8.3f\n", n, gen, ev, sh,
                gen - ev - sh, ag, ae, as, ag - ae - as);
  }
  if (reporter.times.count("predict/10000") && reporter.times.count("copy_arrays/10000"))
    std::printf("\nprediction of 10,000 values %.1f us, copy of the same arrays %.1f us: ratio %.2f (goal <= 3)\n",
                reporter.times.at("predict/10000"), reporter.times.at("copy_arrays/10000"),
                reporter.times.at("predict/10000") / reporter.times.at("copy_arrays/10000"));
  // Subtracts the evaluation before comparing: with 50 us for the prediction, 20 us for the
  // evaluation and 10 us for the copy, the ratio is 3 rather than 5.
  if (reporter.times.count("predict/10000") && reporter.times.count("copy_arrays/10000") &&
      reporter.times.count("evaluate_stack/10000"))
    std::printf("  of which the one model evaluation the prediction ends with: %.1f us; the rest against the copy: "
                "ratio %.2f\n",
                reporter.times.at("evaluate_stack/10000"),
                (reporter.times.at("predict/10000") - reporter.times.at("evaluate_stack/10000")) /
                    reporter.times.at("copy_arrays/10000"));
  benchmark::Shutdown();
  return 0;
}
