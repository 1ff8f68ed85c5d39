// The GPU module cache and the device quadrature header with the real CUDA
// compiler: a kernel that instantiates every rule of the header builds, loads
// and is reused; an architecture the compiler refuses fails with the compiler's
// own words in the message. Skipped only where no toolkit is installed. Nothing
// here launches a kernel.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/functor/gpu_jit_cache.hpp"
#include "gpu/gpu_test_support.hpp"

namespace {

using namespace kestro::core::functor;
namespace fs = std::filesystem;

std::string const kernel_source = R"(#include "gpu_integration.cuh"

struct square {
  __device__ double operator()(double x) const { return x * x; }
};
struct bell {
  __device__ double operator()(const double* p) const { return exp(-(p[0] * p[0] + p[1] * p[1])); }
};

__global__ void integrate(double* out) {
  const double xgk[2] = {0.7745966692414834, 0.0};
  const double wgk[2] = {5.0 / 9.0, 8.0 / 9.0};
  const double wg[1] = {2.0};
  const double centre[2] = {0.0, 0.0}, half[2] = {1.0, 1.0}, lower[2] = {-1.0, -1.0}, upper[2] = {1.0, 1.0};
  double err = 0.0, resabs = 0.0, resasc = 0.0;
  square f;
  bell g;
  out[0] = kestro_gpu::dev_gkq<square, 2>(f, 0.0, 1.0, xgk, wgk, wg, 1, err, resabs, resasc);
  out[1] = kestro_gpu::dev_agkq<square, 2>(f, 0.0, 1.0, 1e-10, 1e-10, 50, xgk, wgk, wg, 1);
  out[2] = kestro_gpu::dev_filon_cos<square, 11>(f, 0.0, 1.0, 3.0);
  out[3] = kestro_gpu::dev_filon_sin<square, 11>(f, 0.0, 1.0, 3.0);
  out[4] = kestro_gpu::dev_gkq_nd<bell, 2, 2>(g, centre, half, xgk, wgk, wg, 1, err, resabs);
  out[5] = kestro_gpu::dev_amgkq_nd<bell, 2, 2>(g, lower, upper, 1e-8, 1e-8, 20, xgk, wgk, wg, 1);
}

extern "C" void kestro_gpu_jit_launch(double* out) { integrate<<<1, 1>>>(out); }
)";

class NvccBuild : public ::testing::Test {
protected:
  void SetUp() override {
    toolkit = gpu_test::real_toolkit_root();
    if (toolkit.empty()) GTEST_SKIP() << "no CUDA toolkit installed (no bin/nvcc under CUDA_HOME, CUDA_PATH or /usr/local/cuda)";
    env.set("CUDA_HOME", toolkit);
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").native());
  }
  fs::path folder(std::string const& key) const { return dir.path() / "cache" / "kestro-gpu-jit" / key; }

  gpu_test::temp_dir dir;
  gpu_test::env_guard env;
  std::string toolkit;
};

TEST_F(NvccBuild, KernelWithTheHeaderBuildsLoadsAndIsReused) {
  env.unset("KESTRO_CUDA_ARCH");  // no device here: the probe falls back to 75
  std::string const key = "nvcc-test/quadrature";
  fs::file_time_type built;
  {
    std::shared_ptr<GpuJitModule> const module = GpuJitCache::instance().get_or_build(key, kernel_source);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(module->library_handle, nullptr);
    EXPECT_NE(module->launch, nullptr);
    built = fs::last_write_time(folder(key) / "libkestro_gpu_jit.so");
  }
  // Released, asked again: loaded from the folder, not compiled again.
  std::shared_ptr<GpuJitModule> const again = GpuJitCache::instance().get_or_build(key, kernel_source);
  EXPECT_NE(again->launch, nullptr);
  EXPECT_EQ(fs::last_write_time(folder(key) / "libkestro_gpu_jit.so"), built);
}

TEST_F(NvccBuild, UnsupportedArchitectureQuotesTheCompiler) {
  env.set("KESTRO_CUDA_ARCH", "52");
  std::string message;
  try {
    GpuJitCache::instance().get_or_build("nvcc-test/sm52", kernel_source);
  } catch (kestro::kestro_exc const& error) {
    message = error.what();
  }
  EXPECT_EQ(message.rfind("GPU JIT: nvcc failed with exit code ", 0), 0u) << message;
  EXPECT_NE(message.find(" \xE2\x80\x94 log: " + (folder("nvcc-test/sm52") / "nvcc_build.log").native()),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("Unsupported gpu architecture 'compute_52'"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(folder("nvcc-test/sm52") / "libkestro_gpu_jit.so"));
}

TEST_F(NvccBuild, HeaderCompilesForSm75) {
  fs::path const source_header = fs::path(__FILE__).parent_path().parent_path().parent_path() / "core" /
                                 "functor" / "gpu_integration.cuh";
  fs::copy_file(source_header, dir.path() / "gpu_integration.cuh");
  gpu_test::write_file(dir.path() / "unit.cu", kernel_source);
  // nvcc reads TMPDIR through a shell, and the caller's may hold a "$": it
  // works in the test's folder and keeps its temporary files there, as the
  // module cache has it do in the key folder.
  env.set("TMPDIR", ".");
  int const code = gpu_test::run({toolkit + "/bin/nvcc", "-c", "-gencode", "arch=compute_75,code=sm_75", "unit.cu",
                                  "-o", "unit.o"},
                                 {}, {}, dir.path());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(dir.path() / "unit.o"));
}

} // namespace
