// Toolkit root, compiler path and target architecture. The runtime probe runs
// once per process, so every case that reaches it runs in a fresh process of
// its own (a re-executed death-test child).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/functor/cuda_toolkit.hpp"
#include "gpu/gpu_test_support.hpp"

namespace {

using namespace kestro::core::functor;
using gpu_test::env_guard;
using gpu_test::temp_dir;
namespace fs = std::filesystem;

char const* const no_runtime_message =
    "GPU JIT: could not load CUDA runtime (cudart) for architecture auto-detection. Install the CUDA toolkit, "
    "ensure cudart is discoverable (Windows: add the toolkit bin directory to PATH or set CUDA_PATH; Linux: "
    "libcudart in the dynamic linker path or under $CUDA_HOME/lib64), or set KESTRO_CUDA_ARCH (e.g. sm_89).";

class CudaToolkit : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  env_guard env;
};

TEST_F(CudaToolkit, RootPrefersCudaHomeAndSkipsEmptyValues) {
  struct row {
    char const* home;  // null: unset
    char const* path;
    char const* root;
  };
  row const rows[] = {
      {"/opt/a", "/opt/b", "/opt/a"}, {"", "/opt/b", "/opt/b"}, {nullptr, "/opt/b", "/opt/b"},
      {"", "", ""},                   {nullptr, nullptr, ""},
  };
  for (row const& r : rows) {
    r.home ? env.set("CUDA_HOME", r.home) : env.unset("CUDA_HOME");
    r.path ? env.set("CUDA_PATH", r.path) : env.unset("CUDA_PATH");
    EXPECT_EQ(cuda_toolkit_root(), r.root) << (r.home ? r.home : "(unset)") << " / " << (r.path ? r.path : "(unset)");
  }
}

TEST_F(CudaToolkit, CompilerLiesBelowBin) {
  EXPECT_EQ(nvcc_path("/usr/local/cuda"), "/usr/local/cuda/bin/nvcc");
  EXPECT_EQ(nvcc_path("/opt/cuda 13/"), "/opt/cuda 13/bin/nvcc");
}

TEST_F(CudaToolkit, ArchitectureFromEnvironment) {
  struct row {
    char const* value;
    char const* flags;
  };
  row const rows[] = {
      {"sm_89", "-gencode arch=compute_89,code=sm_89"},
      {"89", "-gencode arch=compute_89,code=sm_89"},
      {"sm_", "-gencode arch=compute_,code=sm_"},
      {"SM_89", "-gencode arch=compute_SM_89,code=sm_SM_89"},
      {"120", "-gencode arch=compute_120,code=sm_120"},
  };
  for (row const& r : rows) {
    env.set("KESTRO_CUDA_ARCH", r.value);
    EXPECT_EQ(gpu_arch_flags(), r.flags) << r.value;
    cuda_detail::arch_words const words = cuda_detail::gpu_arch_words();
    EXPECT_EQ(words.gencode + " " + words.target, r.flags);
  }
}

TEST_F(CudaToolkit, NoRuntimeMessageThroughCandidateList) {
  temp_dir dir;
  char const* const names[] = {"libkestro-no-such-cudart.so.1", "libkestro-no-such-cudart.so"};
  cuda_detail::cuda_runtime const runtime = cuda_detail::find_cuda_runtime(dir.path().native(), names);
  EXPECT_FALSE(runtime.found());
  try {
    cuda_detail::arch_from_runtime(runtime);
    FAIL() << "no exception";
  } catch (kestro::kestro_exc const& error) {
    EXPECT_STREQ(error.what(), no_runtime_message);
  }
}

TEST_F(CudaToolkit, SearchSkipsLibraryMissingASymbol) {
  temp_dir dir;
  fs::path const lib64 = dir.path() / "lib64";
  fs::create_directories(lib64);
  ASSERT_TRUE(gpu_test::build_shared_library(gpu_test::fake_runtime_missing_symbol, lib64 / "libfake-first.so"));
  ASSERT_TRUE(gpu_test::build_shared_library(gpu_test::fake_runtime_86, lib64 / "libfake-second.so"));
  char const* const names[] = {"libfake-first.so", "libfake-second.so"};
  cuda_detail::cuda_runtime const runtime = cuda_detail::find_cuda_runtime(dir.path().native(), names);
  ASSERT_TRUE(runtime.found());
  EXPECT_EQ(cuda_detail::arch_from_runtime(runtime), "86");
  // The library lacking a function was closed again.
  EXPECT_EQ(dlopen((lib64 / "libfake-first.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

/// What the fake runtime of ArchitectureFromComputeCapability reports.
int reported_major = 0;
int reported_minor = 0;
int device_zero(int* device) {
  *device = 0;
  return 0;
}
int reported_attribute(int* value, int attribute, int) {
  *value = attribute == 75 ? reported_major : reported_minor;
  return 0;
}

TEST_F(CudaToolkit, ArchitectureFromComputeCapability) {
  struct row {
    int major, minor;
    char const* arch;
  };
  // Beyond 1.0 to 99.9 a device's answer is no compute capability: as a
  // failed query, it gives the fallback (major * 10 + minor would overflow or
  // give a negative architecture).
  row const rows[] = {
      {8, 6, "86"},       {12, 0, "120"},     {1, 0, "10"},   {99, 9, "999"},  {INT_MAX, 0, "75"},
      {INT_MAX, INT_MAX, "75"}, {-1, 0, "75"}, {INT_MIN, 5, "75"}, {8, -1, "75"}, {8, 10, "75"},
      {0, 0, "75"},       {100, 0, "75"},
  };
  cuda_detail::cuda_runtime const runtime{device_zero, reported_attribute};
  for (row const& r : rows) {
    reported_major = r.major;
    reported_minor = r.minor;
    EXPECT_EQ(cuda_detail::arch_from_runtime(runtime), r.arch) << r.major << "." << r.minor;
  }
}

// --- candidates below the root that are no library: each case in a process of
// its own, since before the check a FIFO blocked the search for ever and a cut
// library ended the process with a bus error.

/// A candidate file that the search must pass over.
struct bad_candidate {
  char const* name;
  char const* kind;  // "fifo", "cut", "folder" or "garbage"
  bool then_runtime;  // a working runtime follows as the next candidate
};
void PrintTo(bad_candidate const& c, std::ostream* out) { *out << c.name; }

class CudaRuntimeCandidate : public ::testing::TestWithParam<bad_candidate> {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

/// Puts a `kind` of non-library at `path`; `whole` is a working library to cut.
void make_bad_candidate(std::string const& kind, fs::path const& path, fs::path const& whole) {
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "cut") {
    // The ELF header and the first segment, without the rest the loader maps.
    std::string const bytes = gpu_test::read_file(whole);
    ASSERT_GT(bytes.size(), 6000u);
    gpu_test::write_file(path, bytes.substr(0, 6000));
  } else if (kind == "folder") {
    fs::create_directory(path);
  } else {
    gpu_test::write_file(path, std::string(4096, '\x7f') + "not a library");
  }
}

TEST_P(CudaRuntimeCandidate, SearchPassesOverNonLibrary) {
  bad_candidate const& c = GetParam();
  temp_dir dir;
  fs::path const lib64 = dir.path() / "lib64";
  fs::create_directories(lib64);
  fs::path const next = lib64 / "libkestro-test-next.so";
  ASSERT_TRUE(gpu_test::build_shared_library(gpu_test::fake_runtime_86, next));
  fs::path const candidate = lib64 / "libkestro-test-candidate.so.13";
  ASSERT_NO_FATAL_FAILURE(make_bad_candidate(c.kind, candidate, next));
  std::vector<char const*> names = {"libkestro-test-candidate.so.13"};
  if (c.then_runtime) names.push_back("libkestro-test-next.so");
  EXPECT_EXIT(
      {
        ::alarm(5);  // a search that blocks ends the child by SIGALRM
        cuda_detail::cuda_runtime const runtime = cuda_detail::find_cuda_runtime(dir.path().native(), names);
        std::string arch;
        try {
          arch = cuda_detail::arch_from_runtime(runtime);
        } catch (kestro::kestro_exc const& error) {
          arch = error.what() == std::string(no_runtime_message) ? "none" : error.what();
        }
        bool const next_loaded = dlopen(next.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
        bool const right = c.then_runtime ? arch == "86" && next_loaded : arch == "none" && !next_loaded;
        std::fprintf(stderr, "arch=%s next_loaded=%d right=%d\n", arch.c_str(), next_loaded, right);
        temp_dir::end_death_test_child(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "right=1");
}

INSTANTIATE_TEST_SUITE_P(NonLibraries, CudaRuntimeCandidate,
                         ::testing::Values(bad_candidate{"FifoThenRuntime", "fifo", true},
                                           bad_candidate{"FifoAlone", "fifo", false},
                                           bad_candidate{"CutLibraryThenRuntime", "cut", true},
                                           bad_candidate{"CutLibraryAlone", "cut", false},
                                           bad_candidate{"FolderThenRuntime", "folder", true},
                                           bad_candidate{"FolderAlone", "folder", false},
                                           bad_candidate{"GarbageThenRuntime", "garbage", true},
                                           bad_candidate{"GarbageAlone", "garbage", false}),
                         [](::testing::TestParamInfo<bad_candidate> const& info) { return std::string(info.param.name); });

// --- cases that run the once-only probe, each in a process of its own

/// Prints the architecture flags (or the error) and exits 0 when they match.
[[noreturn]] void report_flags(std::string const& expected) {
  std::string flags;
  try {
    flags = gpu_arch_flags();
  } catch (std::exception const& error) {
    flags = error.what();
  }
  std::fprintf(stderr, "flags: %s\n", flags.c_str());
  std::fflush(stderr);
  temp_dir::end_death_test_child(flags == expected ? 0 : 1);
}

/// A toolkit root whose lib64 holds `source` as libcudart.so.13.
fs::path fake_runtime_root(temp_dir const& dir, std::string const& source) {
  fs::path const lib64 = dir.path() / "lib64";
  fs::create_directories(lib64);
  if (!gpu_test::build_shared_library(source, lib64 / "libcudart.so.13")) ADD_FAILURE() << "g++ failed";
  return dir.path();
}

TEST_F(CudaToolkit, ProbeFakeRuntimeGives86) {
  temp_dir dir;
  env.unset("KESTRO_CUDA_ARCH");
  env.set("CUDA_HOME", fake_runtime_root(dir, gpu_test::fake_runtime_86).native());
  EXPECT_EXIT(report_flags("-gencode arch=compute_86,code=sm_86"), ::testing::ExitedWithCode(0), "compute_86");
}

TEST_F(CudaToolkit, ProbeFailingRuntimeFallsBackTo75) {
  temp_dir dir;
  env.unset("KESTRO_CUDA_ARCH");
  env.set("CUDA_HOME", fake_runtime_root(dir, gpu_test::fake_runtime_failing).native());
  EXPECT_EXIT(report_flags("-gencode arch=compute_75,code=sm_75"), ::testing::ExitedWithCode(0), "compute_75");
}

TEST_F(CudaToolkit, ProbeSkipsRuntimeMissingASymbol) {
  temp_dir dir;
  fs::path const root = fake_runtime_root(dir, gpu_test::fake_runtime_missing_symbol);
  fs::path const second = root / "lib64" / "libcudart.so.12";
  ASSERT_TRUE(gpu_test::build_shared_library(gpu_test::fake_runtime_86, second));
  env.unset("KESTRO_CUDA_ARCH");
  env.set("CUDA_HOME", root.native());
  EXPECT_EXIT(
      {
        std::string const flags = gpu_arch_flags();
        bool const first_closed =
            dlopen((root / "lib64" / "libcudart.so.13").c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
        // The bare name "libcudart.so.13" comes before lib64's libcudart.so.12:
        // where the loader finds a real runtime, that one answers.
        bool const fake_used = dlopen(second.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
        bool const right = fake_used ? flags == "-gencode arch=compute_86,code=sm_86"
                                     : flags == "-gencode arch=compute_75,code=sm_75";
        std::fprintf(stderr, "flags=%s first_closed=%d right=%d\n", flags.c_str(), first_closed, right);
        temp_dir::end_death_test_child(first_closed && right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first_closed=1 right=1");
}

TEST_F(CudaToolkit, EnvironmentArchitectureLoadsNoRuntime) {
  temp_dir dir;
  fs::path const root = fake_runtime_root(dir, gpu_test::fake_runtime_86);
  env.set("CUDA_HOME", root.native());
  env.set("KESTRO_CUDA_ARCH", "sm_89");
  EXPECT_EXIT(
      {
        bool const same = gpu_arch_flags() == "-gencode arch=compute_89,code=sm_89";
        setenv("KESTRO_CUDA_ARCH", "89", 1);
        bool const same_bare = gpu_arch_flags() == "-gencode arch=compute_89,code=sm_89";
        bool const loaded = dlopen((root / "lib64" / "libcudart.so.13").c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
        std::fprintf(stderr, "same=%d same_bare=%d loaded=%d\n", same, same_bare, loaded);
        temp_dir::end_death_test_child(same && same_bare && !loaded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "loaded=0");
}

TEST_F(CudaToolkit, ProbeRunsOnceAndKeepsItsResult) {
  temp_dir dir;
  fs::path const root = fake_runtime_root(dir, gpu_test::fake_runtime_86);
  temp_dir empty;
  env.unset("KESTRO_CUDA_ARCH");
  env.set("CUDA_HOME", root.native());
  EXPECT_EXIT(
      {
        bool const first = gpu_arch_flags() == "-gencode arch=compute_86,code=sm_86";
        // A later toolkit root does not repeat the search...
        setenv("CUDA_HOME", empty.path().c_str(), 1);
        bool const second = gpu_arch_flags() == "-gencode arch=compute_86,code=sm_86";
        // ...while the environment still wins at every call.
        setenv("KESTRO_CUDA_ARCH", "90", 1);
        bool const third = gpu_arch_flags() == "-gencode arch=compute_90,code=sm_90";
        std::fprintf(stderr, "first=%d second=%d third=%d\n", first, second, third);
        temp_dir::end_death_test_child(first && second && third ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first=1 second=1 third=1");
}

TEST_F(CudaToolkit, ProbeRealRuntimeWithoutDeviceGives75) {
  std::string const root = gpu_test::real_toolkit_root();
  if (root.empty() || !fs::exists(fs::path(root) / "lib64" / "libcudart.so.13")) {
    GTEST_SKIP() << "no CUDA toolkit with libcudart.so.13 installed";
  }
  env.unset("KESTRO_CUDA_ARCH");
  env.set("CUDA_HOME", root);
  // No GPU on the machines this runs on: the device query fails.
  EXPECT_EXIT(report_flags("-gencode arch=compute_75,code=sm_75"), ::testing::ExitedWithCode(0), "compute_75");
}

} // namespace
