// The GPU module cache's two fast paths against their bare baselines, measured
// side by side in one run:
// - a live module: one hashed lookup, against a bare std::unordered_map lookup
//   of the same key under a mutex (goal: within 2x);
// - a built, up-to-date library whose module was released: the file checks and
//   loading, against a bare dlopen + dlsym (+ dlclose) of the same file (goal:
//   within 2x).
// The library is built once by a fake compiler (a shell script running g++)
// under a temporary toolkit root; the real nvcc is never needed.
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/gpu/gpu_test_support.hpp"
#include "core/functor/gpu_jit_cache.hpp"

namespace {

using kestro::core::functor::GpuJitCache;
using kestro::core::functor::GpuJitModule;
namespace fs = std::filesystem;

std::string const source = "extern \"C\" void kestro_gpu_jit_launch() {}\n";
std::string const key = "bench/module";

struct setup {
  gpu_test::temp_dir dir;
  gpu_test::env_guard env;
  fs::path library;

  setup() {
    env.set("CUDA_HOME", gpu_test::make_fake_toolkit(dir.path()).native());
    env.set("KESTRO_CUDA_ARCH", "75");
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").native());
    GpuJitCache::instance().get_or_build(key, source);  // builds once, then released
    library = dir.path() / "cache" / "kestro-gpu-jit" / key / "libkestro_gpu_jit.so";
  }
};

setup* fixture = nullptr;

void live_kestro(benchmark::State& state) {
  std::shared_ptr<GpuJitModule> const held = GpuJitCache::instance().get_or_build(key, source);
  for (auto _ : state) benchmark::DoNotOptimize(GpuJitCache::instance().get_or_build(key, source));
}

void live_bare(benchmark::State& state) {
  std::shared_ptr<GpuJitModule> const held = GpuJitCache::instance().get_or_build(key, source);
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<GpuJitModule>> map{{key, held}};
  std::string const& wanted = key;
  for (auto _ : state) {
    std::shared_ptr<GpuJitModule> found;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto const it = map.find(wanted);
      if (it != map.end()) found = it->second.lock();
    }
    benchmark::DoNotOptimize(found);
  }
}

void load_kestro(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<GpuJitModule> module = GpuJitCache::instance().get_or_build(key, source);
    benchmark::DoNotOptimize(module->launch);
    module.reset();  // last holder: the library is closed
  }
}

void load_bare(benchmark::State& state) {
  for (auto _ : state) {
    void* handle = dlopen(fixture->library.c_str(), RTLD_NOW);
    if (!handle) {
      state.SkipWithError("dlopen failed");
      break;
    }
    benchmark::DoNotOptimize(dlsym(handle, "kestro_gpu_jit_launch"));
    dlclose(handle);
  }
}

/// Console output, then each measured case next to its baseline as a ratio.
class side_by_side : public benchmark::ConsoleReporter {
public:
  explicit side_by_side(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %12s %12s %8s\n", "case", "cache", "baseline", "ratio");
    for (auto const& [measured, baseline] : pairs_) {
      auto const m = seconds_.find(measured);
      auto const b = seconds_.find(baseline);
      if (m == seconds_.end() || b == seconds_.end() || b->second <= 0) continue;
      std::printf("%-44s %12.1f %12.1f %8.2f\n", measured.c_str(), m->second, b->second, m->second / b->second);
    }
  }

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv) {
  setup environment;
  fixture = &environment;
  std::string const size = "/key_" + std::to_string(key.size()) + "B_source_" + std::to_string(source.size()) + "B";
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"live_module" + size + "/cache", "live_module" + size + "/bare_map"},
      {"up_to_date_load" + size + "/cache", "up_to_date_load" + size + "/bare_dlopen"},
  };
  benchmark::RegisterBenchmark(pairs[0].first.c_str(), live_kestro);
  benchmark::RegisterBenchmark(pairs[0].second.c_str(), live_bare);
  benchmark::RegisterBenchmark(pairs[1].first.c_str(), load_kestro);
  benchmark::RegisterBenchmark(pairs[1].second.c_str(), load_bare);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  side_by_side reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
