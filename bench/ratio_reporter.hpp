// A benchmark reporter that prints, after the usual console output, each
// case's time as a ratio to its baseline twin measured in the same run: a
// case named "<case>/kestro" is paired with "<case>/bare".
//
//   int main(int argc, char** argv) {
//     register_benchmarks();
//     return kestro::bench::run_with_ratios(argc, argv);
//   }
//
// A binary with closing figures of its own, such as a growth exponent, prints
// them from the reporter after the ratio table:
//
//   return kestro::bench::run_with_ratios(argc, argv, [](auto const& reporter) {
//     if (auto e = reporter.growth_exponent("walk/1000/kestro", "walk/100000/kestro", 100.0))
//       std::printf("growth exponent: %.3f\n", *e);
//   });
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bench {

/// Console output as usual, and the measured times kept for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  /// Pairs "<case>/kestro" with "<case>/bare" and prints their ratio.
  void print_ratios() const {
    std::printf("\n%-40s %14s\n", "case", "kestro / bare");
    for (auto const& [name, time] : times) {
      auto const at = name.find("/kestro");
      if (at == std::string::npos) continue;
      std::string twin = name;
      twin.replace(at, 7, "/bare");
      auto const bare = times.find(twin);
      if (bare == times.end() || bare->second <= 0) continue;
      std::string shown = name;
      shown.erase(at, 7);
      std::printf("%-40s %14.2f\n", shown.c_str(), time / bare->second);
    }
  }

  /// The adjusted real time measured for case `name`; null when the case did
  /// not run or failed.
  double const* time_of(std::string const& name) const {
    auto const found = times.find(name);
    return found == times.end() ? nullptr : &found->second;
  }

  /// The growth exponent log(t_large / t_small) / log(size_ratio) from case
  /// `small` to case `large`, whose sizes differ by `size_ratio` (1 is linear);
  /// empty when either did not run or the small case took no time.
  std::optional<double> growth_exponent(std::string const& small, std::string const& large, double size_ratio) const {
    double const* a = time_of(small);
    double const* b = time_of(large);
    if (!a || !b || *a <= 0) return std::nullopt;
    return std::log(*b / *a) / std::log(size_ratio);
  }

private:
  std::map<std::string, double> times;
};

/// The main program of a benchmark binary whose cases are registered: runs
/// them with a ratio_reporter, prints the ratio table, then calls
/// `after(reporter)` for the binary's own closing figures.
template <class After>
int run_with_ratios(int argc, char** argv, After&& after) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  after(static_cast<ratio_reporter const&>(reporter));
  benchmark::Shutdown();
  return 0;
}

/// The main program of a benchmark binary whose cases are registered: runs
/// them with a ratio_reporter and prints the ratio table.
inline int run_with_ratios(int argc, char** argv) {
  return run_with_ratios(argc, argv, [](ratio_reporter const&) {});
}

} // namespace kestro::bench
