// A benchmark reporter that prints, after the usual console output, each
// case's time as a ratio to its baseline twin measured in the same run: a
// case named "<case>/kestro" is paired with "<case>/bare".
//
//   int main(int argc, char** argv) {
//     register_benchmarks();
//     return kestro::bench::run_with_ratios(argc, argv);
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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

private:
  std::map<std::string, double> times;
};

/// The main program of a benchmark binary whose cases are registered: runs
/// them with a ratio_reporter and prints the ratio table.
inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

} // namespace kestro::bench
