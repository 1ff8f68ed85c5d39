// Console output of the materials benchmarks plus a closing table that sets
// each case "<name>/ours/<size>" beside its baseline "<name>/bare/<size>"
// measured in the same run: both times, their ratio, and the throughput of
// each when the case reports bytes processed. A case run with repetitions is
// shown by its median. Also the timing of file loads against a bare read.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace materials_bench {

class pair_report : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      // A repeated case is kept by its median.
      bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto const bytes = run.counters.find("bytes_per_second");
      measured[median ? run.run_name.str() : run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                        bytes == run.counters.end() ? 0.0 : double(bytes->second)};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_pairs() const {
    std::printf("\n%-36s %12s %12s %8s %10s %10s\n", "case", "ours", "bare", "ratio", "ours MB/s", "bare MB/s");
    for (auto const& [name, ours] : measured) {
      auto const at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string twin = name;
      twin.replace(at, 5, "/bare");
      auto const bare = measured.find(twin);
      if (bare == measured.end() || bare->second.time <= 0) continue;
      std::string shown = name;
      shown.erase(at, 5);
      std::printf("%-36s %12.1f %12.1f %8.2f %10.1f %10.1f\n", shown.c_str(), ours.time, bare->second.time,
                  ours.time / bare->second.time, ours.bytes_per_second / 1e6, bare->second.bytes_per_second / 1e6);
    }
  }

private:
  struct figures {
    double time = 0;
    double bytes_per_second = 0;
  };
  std::map<std::string, figures> measured;
};

/// Times `load` of the file at `path` per iteration and reports the file's bytes.
template <class F>
void file_throughput(benchmark::State& state, std::string const& path, F&& load) {
  auto const bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) load();
  state.SetBytesProcessed(state.iterations() * bytes);
}

/// The baseline of a file load: reading the whole file into memory.
inline void bare_file_read(benchmark::State& state, std::string const& path) {
  file_throughput(state, path, [&] {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(content.data());
  });
}

/// Runs the registered benchmarks with the pair table at the end.
inline int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pair_report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  report.print_pairs();
  benchmark::Shutdown();
  return 0;
}

} // namespace materials_bench
