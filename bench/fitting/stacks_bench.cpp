// Cost of the model stack against the work it wraps:
//  - relay: a member's event 101 reaching an observer of a stack of 1, 10 or
//    1,000 members (one hop: member, then stack), next to a bare dispatch of
//    101 through one implementation with an observer (the event layer's unit);
//    the relay is two dispatches, so "the hop alone" is (relay - bare) / bare;
//  - sum: operator() of a stack of 1,000 trivial models, next to calling the
//    same models' operator() directly through their interface.
// After the runs a table prints each case next to its baseline as a ratio,
// and the sum's overhead per member in nanoseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ratio_reporter.hpp"
#include "core/fitting/stacks.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"

namespace {

using namespace kestro::core;

/// A model whose evaluation is one add: what is left is the stack's own cost.
class trivial_model_h : public kestro::standins::linear_model_h {
public:
  trivial_model_h* do_clone() const override { return new trivial_model_h(*this); }
  double operator()(bool, bool) override { return ++calls; }
  double calls = 0.0;
};

/// One implementation with a hook, dispatched directly.
class bare_h : public entities::event_dispatcher_i {
public:
  void on_value_changed() override { ++values; }
  bare_h* do_clone() const override { return new bare_h; }
  long values = 0;
};

void bare_dispatch(benchmark::State& state) {
  event_dispatcher_t<bare_h> one(std::make_shared<bare_h>());
  long seen = 0;
  auto observer = one.bind(value_changed_event, [&seen] { ++seen; });
  for (auto _ : state) one.dispatch(value_changed_event);
  benchmark::DoNotOptimize(seen + one.impl->values);
}

void stack_relay(benchmark::State& state) {
  modelstack_t stack = kestro::standins::model_stack();
  for (long i = 0; i < state.range(0); ++i) stack.impl->add(kestro::standins::linear_model("m", 1));
  model_t member = stack.impl->model(stack.impl->size() - 1);
  long seen = 0;
  auto observer = stack.bind(value_changed_event, [&seen] { ++seen; });
  for (auto _ : state) member.dispatch(value_changed_event);
  if (seen != static_cast<long>(state.iterations())) state.SkipWithError("relay count differs");
}

void stack_sum(benchmark::State& state) {
  modelstack_t stack = kestro::standins::model_stack();
  for (long i = 0; i < state.range(0); ++i) stack.impl->add(model_t(std::make_unique<trivial_model_h>()));
  for (auto _ : state) benchmark::DoNotOptimize((*stack.impl)(false, false));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void direct_sum(benchmark::State& state) {
  std::vector<model_t> keep;
  std::vector<model::abc_model_i*> models;
  for (long i = 0; i < state.range(0); ++i) {
    keep.emplace_back(std::make_unique<trivial_model_h>());
    models.push_back(keep.back().impl.get());
  }
  for (auto _ : state) {
    double sum = 0.0;
    for (auto* m : models) sum += (*m)(false, false);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// Prints case / baseline for each pair measured; members > 0 adds the
/// difference per member, otherwise the difference in bare dispatches.
void print_pairs(kestro::bench::ratio_reporter const& reporter,
                 std::vector<std::pair<std::string, std::string>> const& pairs, long members) {
  for (auto const& [measured, baseline] : pairs) {
    double const* m = reporter.time_of(measured);
    double const* b = reporter.time_of(baseline);
    if (!m || !b || *b <= 0) continue;
    std::printf("%-28s %-26s ratio %6.2f", measured.c_str(), baseline.c_str(), *m / *b);
    if (members > 0) std::printf("   overhead per member %.2f ns", (*m - *b) / members);
    else std::printf("   the hop alone %.2f bare dispatches", (*m - *b) / *b);
    std::printf("\n");
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("relay_101/bare_dispatch", bare_dispatch);
  for (long n : {1L, 10L, 1000L}) benchmark::RegisterBenchmark("relay_101/stack", stack_relay)->Arg(n);
  for (long n : {10L, 100L, 1000L}) benchmark::RegisterBenchmark("sum/stack", stack_sum)->Arg(n);
  benchmark::RegisterBenchmark("sum/direct_virtual", direct_sum)->Arg(1000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestro::bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nrelay of one member event through the stack (1 hop) against a bare dispatch (goal <= 2):\n");
  print_pairs(reporter,
              {{"relay_101/stack/1", "relay_101/bare_dispatch"},
               {"relay_101/stack/10", "relay_101/bare_dispatch"},
               {"relay_101/stack/1000", "relay_101/bare_dispatch"}},
              0);
  std::printf("\nsum of 1,000 trivial models against direct virtual calls (sum/stack/10, /100, /1000 show the growth):\n");
  print_pairs(reporter, {{"sum/stack/1000", "sum/direct_virtual/1000"}}, 1000);
  benchmark::Shutdown();
  return 0;
}
