// Change relay through body graphs against the least any relay must do.
//  - relay/doubling_<n>: a parameter change at the bottom of x = x + x
//    repeated n times (2^n paths, n + a few entities to enter);
//  - relay/union_chain_<n>: a change at the bottom of y = y + box, n times;
//  - relay/shared_<n>: a chain y = y + box of n boxes in which every other box
//    takes one shared parameter as its width: one change of it, against
//    "one_body", the same chain where the change is a parameter that only
//    the bottom box holds (both reach every union once); the growth exponent
//    from 2,000 to 20,000 boxes is printed after the table (goal <= 1.1).
// each against "bare": a chain of n + 1 bare Boost.Signals2 signals, each slot
// emitting the next one (one emission per level, nothing else).
// After the runs a table gives each case's time as a ratio to its bare twin.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "core/entities/parameter.hpp"
#include "ratio_reporter.hpp"
#include "scattering/bodies/boolean_nodes.hpp"
#include "scattering/bodies/builders.hpp"
#include "standins/impl/free_parameter.hpp"

namespace {

using kestro::core::parameter_t;
using kestro::scattering::geometry_t;
namespace geo = kestro::scattering::geometry;

parameter_t free_value(double value) { return kestro::standins::free_parameter("p", value, -1e9, 1e9); }

geometry_t box(parameter_t const& wx, double x) {
  return kestro::gbox(wx, free_value(2), free_value(2), "FFFFFF", "Box", "",
                      kestro::vertex(free_value(x), free_value(0), free_value(0)), free_value(0), free_value(0),
                      free_value(0));
}

geometry_t sum(geometry_t const& a, geometry_t const& b) {
  return geometry_t(std::make_unique<geo::geometry_sum_h<geometry_t>>(geometry_t(a), geometry_t(b)));
}

void relay_doubling(benchmark::State& state) {
  parameter_t const wx = free_value(2);
  geometry_t x = box(wx, 0);
  for (long i = 0; i < state.range(0); ++i) x = sum(x, x);
  double value = 2;
  for (auto _ : state) wx.impl->set_value(value = value == 2 ? 3 : 2, false, false);
}

void relay_union_chain(benchmark::State& state) {
  parameter_t const wx = free_value(2);
  geometry_t y = box(wx, 0);
  geometry_t const other = box(free_value(2), 3);
  for (long i = 0; i < state.range(0); ++i) y = sum(y, other);
  double value = 2;
  for (auto _ : state) wx.impl->set_value(value = value == 2 ? 3 : 2, false, false);
}

/// y = y + box over `boxes` boxes; every other box (the bottom one among
/// them) takes `shared` as its width, the others a width of their own.
geometry_t shared_chain(parameter_t const& shared, long boxes) {
  geometry_t y = box(shared, 0);
  for (long i = 1; i < boxes; ++i) y = sum(y, box(i % 2 == 0 ? shared : free_value(2), 3.0 * i));
  return y;
}

void relay_shared(benchmark::State& state) {
  parameter_t const shared = free_value(2);
  geometry_t top = shared_chain(shared, state.range(0));
  long seen = 0;
  auto const observer = top.bind(kestro::core::value_changed_event, [&seen] { ++seen; });
  double value = 2;
  for (auto _ : state) shared.impl->set_value(value = value == 2 ? 3 : 2, false, false);
  if (seen != static_cast<long>(state.iterations())) state.SkipWithError("the top heard other than one change per change");
}

void relay_one_body(benchmark::State& state) {
  parameter_t const shared = free_value(2);
  geometry_t y = box(free_value(2), 0);
  parameter_t const own = free_value(2);
  y = sum(y, box(own, 3));
  for (long i = 2; i < state.range(0); ++i) y = sum(y, box(i % 2 == 0 ? shared : free_value(2), 3.0 * i));
  double value = 2;
  for (auto _ : state) own.impl->set_value(value = value == 2 ? 3 : 2, false, false);
}

void bare_chain(benchmark::State& state) {
  std::vector<std::unique_ptr<boost::signals2::signal<void()>>> chain;
  for (long i = 0; i <= state.range(0); ++i) chain.push_back(std::make_unique<boost::signals2::signal<void()>>());
  std::vector<boost::signals2::scoped_connection> links;
  for (long i = 0; i < state.range(0); ++i) {
    auto* next = chain[i + 1].get();
    links.emplace_back(chain[i]->connect([next] { (*next)(); }));
  }
  for (auto _ : state) (*chain.front())();
}

void register_benchmarks() {
  // The bare chain recurses once per level: 1,000 levels keep it on any stack.
  for (long const n : {100L, 1000L}) {
    std::string const size = std::to_string(n);
    benchmark::RegisterBenchmark(("relay/doubling_" + size + "/kestro").c_str(), relay_doubling)->Arg(n);
    benchmark::RegisterBenchmark(("relay/doubling_" + size + "/bare").c_str(), bare_chain)->Arg(n);
    benchmark::RegisterBenchmark(("relay/union_chain_" + size + "/kestro").c_str(), relay_union_chain)->Arg(n);
    benchmark::RegisterBenchmark(("relay/union_chain_" + size + "/bare").c_str(), bare_chain)->Arg(n);
  }
  for (long const n : {2000L, 20000L}) {
    std::string const size = std::to_string(n);
    benchmark::RegisterBenchmark(("relay/shared_" + size + "/kestro").c_str(), relay_shared)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("relay/shared_" + size + "/one_body").c_str(), relay_one_body)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("relay/doubling_10000", relay_doubling)->Arg(10000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("relay/union_chain_10000", relay_union_chain)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  return kestro::bench::run_with_ratios(argc, argv, [](kestro::bench::ratio_reporter const& reporter) {
    std::printf("\n%-34s %12s %12s\n", "shared parameter, every other box", "ms", "/ one_body");
    for (char const* size : {"2000", "20000"}) {
      std::string const stem = std::string("relay/shared_") + size;
      double const* shared = reporter.time_of(stem + "/kestro/" + size);
      double const* one = reporter.time_of(stem + "/one_body/" + size);
      if (shared && one && *one > 0)
        std::printf("%-34s %12.3f %12.2f\n", (std::string(size) + " boxes").c_str(), *shared, *shared / *one);
    }
    if (auto const exponent =
            reporter.growth_exponent("relay/shared_2000/kestro/2000", "relay/shared_20000/kestro/20000", 10.0))
      std::printf("growth exponent 2,000 -> 20,000: %.3f (goal <= 1.1; goal < 50 ms at 20,000)\n", *exponent);
  });
}
