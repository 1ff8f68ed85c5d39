// The GPU module cache against a fake compiler under a temporary toolkit root:
// keys, cache root, argument vector and log, the rebuild decision, every failure
// message, folder and library checks, and builds of one key overlapping in
// threads and in processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/functor/gpu_jit_cache.hpp"
#include "gpu/gpu_test_support.hpp"
#include "support/open_descriptors.hpp"

namespace {

using namespace kestro::core::functor;
using gpu_test::env_guard;
using gpu_test::read_file;
using gpu_test::temp_dir;
namespace fs = std::filesystem;

std::string const kernel_a = "extern \"C\" void kestro_gpu_jit_launch() {}\n";
std::string const kernel_b = "extern \"C\" void kestro_gpu_jit_launch() {}\n// changed\n";
std::string const kernel_without_entry = "extern \"C\" void some_other_entry() {}\n";
std::string const em_dash = "\xE2\x80\x94";
/// Kernels whose entry answers a number, to tell loaded libraries apart.
std::string const answers_1 = "extern \"C\" int kestro_gpu_jit_launch() { return 1; }\n";
std::string const answers_2 = "extern \"C\" int kestro_gpu_jit_launch() { return 2; }\n";
std::string const answers_3 = "extern \"C\" int kestro_gpu_jit_launch() { return 3; }\n";

int answer(std::shared_ptr<GpuJitModule> const& module) { return reinterpret_cast<int (*)()>(module->launch)(); }

class GpuJitCacheTest : public ::testing::Test {
public:
  void SetUp() override {
    toolkit = gpu_test::make_fake_toolkit(dir.path());
    record = dir.path() / "record";
    env.set("CUDA_HOME", toolkit.native());
    env.unset("CUDA_PATH");
    env.set("KESTRO_CUDA_ARCH", "75");
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").native());
    env.set("FAKE_NVCC_RECORD", record.native());
    for (char const* name : {"FAKE_NVCC_OUTPUT", "FAKE_NVCC_SLEEP", "FAKE_NVCC_PRODUCE", "FAKE_NVCC_SIGNAL",
                             "FAKE_NVCC_EXIT", "FAKE_NVCC_QUIET", "FAKE_NVCC_STARTED", "FAKE_NVCC_WAIT",
                             "FAKE_NVCC_WROTE", "FAKE_NVCC_HOLD", "FAKE_NVCC_TMPDIR", "FAKE_NVCC_SIGNALS"}) {
      env.unset(name);
    }
  }

  /// A key of this test alone (the cache is one per process).
  std::string key(std::string const& suffix = "") const {
    return std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  }
  fs::path root() const { return dir.path() / "cache" / "kestro-gpu-jit"; }
  fs::path folder(std::string const& k) const { return root() / k; }
  std::size_t runs() const { return gpu_test::recorded_runs(record).size(); }

  static std::shared_ptr<GpuJitModule> get(std::string const& k, std::string const& source) {
    return GpuJitCache::instance().get_or_build(k, source);
  }
  /// The message of the failure of a request, or "" when it succeeded.
  static std::string failure(std::string const& k, std::string const& source) {
    return message_of(outcome(k, source));
  }
  /// What a request threw, or null. The message is read later (message_of):
  /// a sanitizer's check of the exception's type reads /proc, which a test
  /// short of descriptors cannot open.
  static std::exception_ptr outcome(std::string const& k, std::string const& source) {
    try {
      get(k, source);
    } catch (kestro::kestro_exc const&) {
      return std::current_exception();
    }
    return nullptr;
  }
  static std::string message_of(std::exception_ptr const& raised) {
    if (!raised) return "";
    try {
      std::rethrow_exception(raised);
    } catch (kestro::kestro_exc const& error) {
      return error.what();
    }
  }

  temp_dir dir;
  env_guard env;
  fs::path toolkit;
  fs::path record;
};

mode_t mode_of(fs::path const& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(GpuJitCacheTest, RefusesUnsafeKeysBeforeAnyFileAccess) {
  env.unset("CUDA_HOME");  // the key is checked before the toolkit is looked for
  std::string const keys[] = {"",      "/abs",  "/",       "..",     ".",
                              "../up", "a/../b", "a/..",   "./a",    "a/./b",
                              "a/.",   "k/",     "a//b",   "a/b/",   std::string("a\0b", 3),
                              // a folder below key "k" named as one of the files of k's folder
                              "k/kernel.cu", "k/gpu_integration.cuh", "k/libkestro_gpu_jit.so",
                              "k/libkestro_gpu_jit.so.building", "a/b/nvcc_build.log", "k/kestro_gpu_jit.lock/x"};
  for (std::string const& k : keys) {
    std::string const shown = k.find('\0') == std::string::npos ? k : "a\\0b";
    EXPECT_EQ(failure(k, kernel_a), "GPU JIT: invalid cache key: " + shown) << shown;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST_F(GpuJitCacheTest, NestedKeysAndDottedNamesAreKept) {
  for (std::string const suffix : {"/nested/inner", "/a..b", "/.hidden", "/kernel.cu.old"}) {
    std::string const k = key(suffix);
    ASSERT_EQ(failure(k, kernel_a), "") << k;
    EXPECT_TRUE(fs::exists(folder(k) / "libkestro_gpu_jit.so")) << k;
  }
}

TEST_F(GpuJitCacheTest, CacheRootFromEnvironment) {
  struct row {
    char const* xdg;  // null: unset
    char const* home;
    char const* root;
  };
  row const rows[] = {
      {"/x", "/h", "/x/kestro-gpu-jit"},
      {"", "/h", "/h/.cache/kestro-gpu-jit"},
      {nullptr, "/h", "/h/.cache/kestro-gpu-jit"},
      {nullptr, "", "/.cache/kestro-gpu-jit"},
      {"", nullptr, ".cache/kestro-gpu-jit"},
  };
  for (row const& r : rows) {
    r.xdg ? env.set("XDG_CACHE_HOME", r.xdg) : env.unset("XDG_CACHE_HOME");
    r.home ? env.set("HOME", r.home) : env.unset("HOME");
    EXPECT_EQ(gpu_jit_detail::cache_root(), r.root);
  }
}

TEST_F(GpuJitCacheTest, HomeUnsetBuildsBelowTheWorkingFolder) {
  env.unset("XDG_CACHE_HOME");
  env.unset("HOME");
  fs::path const previous = fs::current_path();
  fs::current_path(dir.path());
  std::string const message = failure(key(), kernel_a);
  fs::current_path(previous);
  EXPECT_EQ(message, "");
  EXPECT_TRUE(fs::exists(dir.path() / ".cache" / "kestro-gpu-jit" / key() / "libkestro_gpu_jit.so"));
}

TEST_F(GpuJitCacheTest, RelativeToolkitRootIsTakenFromTheCallersWorkingFolder) {
  // The compiler runs in the key folder: a relative toolkit root still names
  // the toolkit below the caller's working folder.
  env.set("CUDA_HOME", "toolkit");
  fs::path const previous = fs::current_path();
  fs::current_path(dir.path());
  std::string const message = failure(key(), kernel_a);
  fs::current_path(previous);
  EXPECT_EQ(message, "");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(GpuJitCacheTest, ToolkitAndCompilerAreRequired) {
  env.unset("CUDA_HOME");
  EXPECT_EQ(failure(key(), kernel_a), "GPU JIT: set CUDA_PATH (Windows) or CUDA_HOME to the CUDA toolkit root");
  env.set("CUDA_HOME", "");
  env.set("CUDA_PATH", "");
  EXPECT_EQ(failure(key(), kernel_a), "GPU JIT: set CUDA_PATH (Windows) or CUDA_HOME to the CUDA toolkit root");
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));

  // A cached, up-to-date library still needs the compiler to exist.
  env.set("CUDA_HOME", toolkit.native());
  ASSERT_EQ(failure(key(), kernel_a), "");
  temp_dir empty;
  env.set("CUDA_HOME", empty.path().native());
  EXPECT_EQ(failure(key(), kernel_a), "GPU JIT: nvcc not found at " + (empty.path() / "bin" / "nvcc").native());
  EXPECT_EQ(runs(), 1u);
}

TEST_F(GpuJitCacheTest, ExactArgumentVectorAndBothStreamsInTheLog) {
  // Quotes, blanks, a dollar sign, a semicolon and backquotes in the cache
  // path neither reach a shell nor the compiler: it works in the key folder
  // and is given the names of its files there.
  fs::path const odd_root = dir.path() / "c a'ch\"e $HOME; `true`";
  env.set("XDG_CACHE_HOME", odd_root.native());
  std::shared_ptr<GpuJitModule> const module = get(key(), kernel_a);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module->library_handle, nullptr);
  EXPECT_NE(module->launch, nullptr);

  fs::path const f = odd_root / "kestro-gpu-jit" / key();
  std::vector<std::vector<std::string>> const all = gpu_test::recorded_runs(record);
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> const expected = {"-shared",
                                             "-O2",
                                             "--use_fast_math",
                                             "-gencode",
                                             "arch=compute_75,code=sm_75",
                                             "kernel.cu",
                                             "-o",
                                             "libkestro_gpu_jit.so.building"};
  EXPECT_EQ(all[0], expected);

  EXPECT_EQ(read_file(f / "nvcc_build.log"), "fake nvcc: to standard output\nfake nvcc: to standard error\n");
  EXPECT_EQ(read_file(f / "kernel.cu"), kernel_a);
  EXPECT_EQ(read_file(f / "gpu_integration.cuh"), gpu_integration_header());
  EXPECT_TRUE(fs::exists(f / "libkestro_gpu_jit.so"));
  EXPECT_FALSE(fs::exists(f / "libkestro_gpu_jit.so.building"));
  // Every folder the cache made is private; the library is writable by its owner only.
  for (fs::path const& made : {odd_root, odd_root / "kestro-gpu-jit", f}) EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(f / "libkestro_gpu_jit.so") & 0022u, 0u);
}

TEST_F(GpuJitCacheTest, CompilerWorksInTheKeyFolderWhateverTheCallersTemporaryFolder) {
  // nvcc reads TMPDIR through a shell: the caller's value (here with a dollar
  // sign, blanks and quotes, or none) never reaches it; the compiler's
  // temporary files go to the private key folder it works in.
  fs::path const odd_tmp = dir.path() / "t$mp 'x' \"y\"";
  fs::create_directories(odd_tmp);
  fs::path const seen = dir.path() / "tmpdir_seen";
  env.set("FAKE_NVCC_TMPDIR", seen.native());
  for (bool const inherited : {true, false}) {
    inherited ? env.set("TMPDIR", odd_tmp.native()) : env.unset("TMPDIR");
    std::string const k = key(inherited ? "-set" : "-unset");
    ASSERT_EQ(failure(k, kernel_a), "") << k;
    EXPECT_EQ(read_file(seen), fs::canonical(folder(k)).native() + "\n") << k;
  }
  EXPECT_TRUE(fs::is_empty(odd_tmp));
}

TEST_F(GpuJitCacheTest, LogIsCreatedAnewForEachBuild) {
  fs::path const output = dir.path() / "output";
  gpu_test::write_file(output, std::string(5000, 'x'));
  env.set("FAKE_NVCC_OUTPUT", output.native());
  ASSERT_EQ(failure(key(), kernel_a), "");
  EXPECT_EQ(read_file(folder(key()) / "nvcc_build.log"),
            "fake nvcc: to standard output\nfake nvcc: to standard error\n" + std::string(5000, 'x'));
  env.unset("FAKE_NVCC_OUTPUT");
  ASSERT_EQ(failure(key(), kernel_b), "");
  EXPECT_EQ(read_file(folder(key()) / "nvcc_build.log"),
            "fake nvcc: to standard output\nfake nvcc: to standard error\n");
}

TEST_F(GpuJitCacheTest, RebuildDecision) {
  using namespace std::chrono_literals;
  struct row {
    char const* name;
    std::function<void(GpuJitCacheTest&, fs::path const&)> change;
    std::string const* second_source;
    bool rebuilds;
  };
  auto const lib = [](fs::path const& f) { return f / "libkestro_gpu_jit.so"; };
  auto const kernel = [](fs::path const& f) { return f / "kernel.cu"; };
  row const rows[] = {
      {"library missing", [&](GpuJitCacheTest&, fs::path const& f) { fs::remove(lib(f)); }, &kernel_a, true},
      {"library older",
       [&](GpuJitCacheTest&, fs::path const& f) { fs::last_write_time(kernel(f), fs::last_write_time(lib(f)) + 10s); },
       &kernel_a, true},
      {"equal time",
       [&](GpuJitCacheTest&, fs::path const& f) { fs::last_write_time(kernel(f), fs::last_write_time(lib(f))); },
       &kernel_a, false},
      {"library newer",
       [&](GpuJitCacheTest&, fs::path const& f) { fs::last_write_time(kernel(f), fs::last_write_time(lib(f)) - 10s); },
       &kernel_a, false},
      {"source changed", [](GpuJitCacheTest&, fs::path const&) {}, &kernel_b, true},
      {"source equal, time kept", [](GpuJitCacheTest&, fs::path const&) {}, &kernel_a, false},
      {"header only",
       [](GpuJitCacheTest&, fs::path const& f) { gpu_test::write_file(f / "gpu_integration.cuh", "stale"); },
       &kernel_a, false},
      {"architecture only", [](GpuJitCacheTest& t, fs::path const&) { t.env.set("KESTRO_CUDA_ARCH", "sm_86"); },
       &kernel_a, false},
      // Not whole shared objects: loading the cut one would end the process
      // with a bus error.
      {"library cut in half",
       [&](GpuJitCacheTest&, fs::path const& f) { fs::resize_file(lib(f), fs::file_size(lib(f)) / 2); }, &kernel_a,
       true},
      {"library cut after its header", [&](GpuJitCacheTest&, fs::path const& f) { fs::resize_file(lib(f), 64); },
       &kernel_a, true},
      {"library empty", [&](GpuJitCacheTest&, fs::path const& f) { fs::resize_file(lib(f), 0); }, &kernel_a, true},
      {"library garbled", [&](GpuJitCacheTest&, fs::path const& f) { gpu_test::write_file(lib(f), "not a library"); },
       &kernel_a, true},
  };
  int index = 0;
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    env.set("KESTRO_CUDA_ARCH", "75");
    std::string const k = key(std::to_string(index++));
    ASSERT_EQ(failure(k, kernel_a), "");  // built, then released
    std::size_t const before = runs();
    r.change(*this, folder(k));
    auto const changed_time = fs::last_write_time(kernel(folder(k)));
    ASSERT_EQ(failure(k, *r.second_source), "");
    EXPECT_EQ(runs() - before, r.rebuilds ? 1u : 0u);
    EXPECT_EQ(read_file(kernel(folder(k))), *r.second_source);
    EXPECT_EQ(read_file(folder(k) / "gpu_integration.cuh"), gpu_integration_header());
    if (r.second_source == &kernel_a) {
      EXPECT_EQ(fs::last_write_time(kernel(folder(k))), changed_time);  // an unchanged source is not rewritten
    }
  }
}

TEST_F(GpuJitCacheTest, LiveModuleIsHandedOutWithoutFileOrEnvironmentAccess) {
  std::shared_ptr<GpuJitModule> const first = get(key(), kernel_a);
  fs::remove_all(dir.path() / "cache");
  env.unset("CUDA_HOME");
  EXPECT_EQ(get(key(), kernel_b), first);
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST_F(GpuJitCacheTest, ReleasedModuleIsLoadedAgainWithoutCompiling) {
  void* first_launch = nullptr;
  {
    std::shared_ptr<GpuJitModule> const module = get(key(), kernel_a);
    first_launch = module->launch;
    EXPECT_NE(first_launch, nullptr);
  }
  std::shared_ptr<GpuJitModule> const again = get(key(), kernel_a);
  EXPECT_NE(again->launch, nullptr);
  EXPECT_EQ(runs(), 1u);
}

/// Two steps of a release racing a rebuild, each one set by one thread and
/// awaited by the other (the seams are plain function pointers, so the state
/// is a global of the test).
struct release_race_steps {
  std::mutex mutex;
  std::condition_variable changed;
  bool releasing = false;  // a released module is about to close its library
  bool waiting = false;    // a request waits for that close

  void set(bool release_race_steps::*step) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      this->*step = true;
    }
    changed.notify_all();
  }
  /// False when the step does not come within a long guard time (the test then
  /// fails instead of hanging).
  bool await(bool release_race_steps::*step) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return this->*step; });
  }
} release_race;

// The loader knows an open library by its path: were a rebuilt library opened
// while the released module's dlclose is still to come, the old mapping would
// come back. The releasing thread is held after its module expired and before
// the close until the request waits for that close.
TEST_F(GpuJitCacheTest, ReleaseOnAnotherThreadClosesTheLibraryBeforeARebuildIsLoaded) {
  std::shared_ptr<GpuJitModule> first = get(key(), answers_1);
  ASSERT_EQ(answer(first), 1);

  gpu_jit_detail::on_release = [] {
    release_race.set(&release_race_steps::releasing);
    EXPECT_TRUE(release_race.await(&release_race_steps::waiting)) << "the request did not wait for the close";
  };
  gpu_jit_detail::on_wait_for_release = [] { release_race.set(&release_race_steps::waiting); };
  std::thread releaser([&first] { first.reset(); });
  bool const releasing = release_race.await(&release_race_steps::releasing);
  std::shared_ptr<GpuJitModule> second;
  if (releasing) second = get(key(), answers_2);
  releaser.join();
  gpu_jit_detail::on_release = nullptr;
  gpu_jit_detail::on_wait_for_release = nullptr;

  ASSERT_TRUE(releasing);
  EXPECT_EQ(answer(second), 2) << "the old library came back";
  EXPECT_EQ(runs(), 2u);
  second.reset();  // a plain release, without the seams
  EXPECT_EQ(answer(get(key(), answers_2)), 2);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(GpuJitCacheTest, CompilerFailureQuotesTheLogTail) {
  env.set("FAKE_NVCC_EXIT", "3");
  std::string const k = key();
  fs::path const log = folder(k) / "nvcc_build.log";

  // A short log is quoted whole.
  std::string const whole = failure(k, kernel_a);
  EXPECT_EQ(whole, "GPU JIT: nvcc failed with exit code 3 " + em_dash + " log: " + log.native() + " " + em_dash +
                       " output:\nfake nvcc: to standard output\nfake nvcc: to standard error\n");

  // A long one by exactly its last 8,000 bytes.
  std::string output;
  for (int i = 0; output.size() < 12000; ++i) output += "line " + std::to_string(i) + "\n";
  gpu_test::write_file(dir.path() / "output", output);
  env.set("FAKE_NVCC_OUTPUT", (dir.path() / "output").native());
  std::string const tail = failure(k, kernel_a);
  std::string const prefix = "GPU JIT: nvcc failed with exit code 3 " + em_dash + " log: " + log.native() + " " +
                             em_dash + " output:\n";
  ASSERT_EQ(tail.substr(0, prefix.size()), prefix);
  EXPECT_EQ(tail.substr(prefix.size()), output.substr(output.size() - 8000));

  // An empty log leaves the exit code alone.
  env.unset("FAKE_NVCC_OUTPUT");
  env.set("FAKE_NVCC_QUIET", "1");
  EXPECT_EQ(failure(k, kernel_a), "GPU JIT: nvcc failed with exit code 3");

  // A compiler ended by a signal shows minus the signal number.
  env.set("FAKE_NVCC_EXIT", "0");
  env.set("FAKE_NVCC_SIGNAL", "KILL");
  EXPECT_EQ(failure(k, kernel_a), "GPU JIT: nvcc failed with exit code -9");

  // No failed build leaves a library, finished or not.
  EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so"));
  EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so.building"));
  EXPECT_EQ(runs(), 4u);
}

TEST_F(GpuJitCacheTest, FailureMessagesAfterTheCompiler) {
  std::string const k = key();
  env.set("FAKE_NVCC_PRODUCE", "nothing");
  EXPECT_EQ(failure(k, kernel_a),
            "GPU JIT: nvcc did not produce " + (folder(k) / "libkestro_gpu_jit.so").native());

  env.set("FAKE_NVCC_PRODUCE", "text");
  EXPECT_EQ(failure(k, kernel_a), "GPU JIT: nvcc did not produce a whole shared object at " +
                                      (folder(k) / "libkestro_gpu_jit.so").native());
  EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so.building"));
  EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so"));

  env.unset("FAKE_NVCC_PRODUCE");
  EXPECT_EQ(failure(key("-no-entry"), kernel_without_entry), "GPU JIT: dlsym kestro_gpu_jit_launch failed");
  // A failed request enters nothing: the next one starts again and succeeds.
  EXPECT_EQ(failure(key("-no-entry"), kernel_a), "");
}

TEST_F(GpuJitCacheTest, FolderAndKernelWriteFailures) {
  gpu_test::write_file(dir.path() / "not-a-folder", "x");
  env.set("XDG_CACHE_HOME", (dir.path() / "not-a-folder").native());
  EXPECT_EQ(failure(key(), kernel_a), "GPU JIT: cannot create cache directory " +
                                          (dir.path() / "not-a-folder" / "kestro-gpu-jit" / key()).native() +
                                          ": Not a directory");

  env.set("XDG_CACHE_HOME", (dir.path() / "cache").native());
  fs::create_directories(folder(key()) / "kernel.cu");
  EXPECT_EQ(failure(key(), kernel_a), "GPU JIT: cannot write " + (folder(key()) / "kernel.cu").native());
  EXPECT_EQ(runs(), 0u);
}

TEST_F(GpuJitCacheTest, UnwritableHeaderFailsOnlyWhenABuildWouldRun) {
  fs::create_directories(folder(key()) / "gpu_integration.cuh");
  EXPECT_EQ(failure(key(), kernel_a),
            "GPU JIT: cannot write " + (folder(key()) / "gpu_integration.cuh").native() + ": Is a directory");
  EXPECT_EQ(runs(), 0u);

  // With an up-to-date library the stale header is left as it is.
  std::string const k = key("-built");
  ASSERT_EQ(failure(k, kernel_a), "");
  fs::remove(folder(k) / "gpu_integration.cuh");
  fs::create_directories(folder(k) / "gpu_integration.cuh");
  EXPECT_EQ(failure(k, kernel_a), "");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(GpuJitCacheTest, RefusesFoldersAndLibrariesOthersCanChange) {
  std::string const k = key();
  ASSERT_EQ(failure(k, kernel_a), "");
  std::string const folder_refused = "GPU JIT: refusing cache directory " + folder(k).native() +
                                     ": not owned by the user or writable by group or others";
  std::string const library_refused = "GPU JIT: refusing library " + (folder(k) / "libkestro_gpu_jit.so").native() +
                                      ": not owned by the user or writable by group or others";
  for (mode_t mode : {0770, 0702, 0777}) {
    ::chmod(folder(k).c_str(), mode);
    EXPECT_EQ(failure(k, kernel_a), folder_refused) << std::oct << mode;
  }
  ::chmod(folder(k).c_str(), 0700);
  for (mode_t mode : {0720, 0702}) {
    ::chmod((folder(k) / "libkestro_gpu_jit.so").c_str(), mode);
    EXPECT_EQ(failure(k, kernel_a), library_refused) << std::oct << mode;
  }
  ::chmod((folder(k) / "libkestro_gpu_jit.so").c_str(), 0755);
  EXPECT_EQ(failure(k, kernel_a), "");

  // A folder in the library's place is refused for what it is.
  fs::path const library = folder(k) / "libkestro_gpu_jit.so";
  fs::rename(library, folder(k) / "saved.so");
  fs::create_directory(library);
  EXPECT_EQ(failure(k, kernel_a), "GPU JIT: refusing library " + library.native() + ": not a regular file");
  fs::remove(library);
  fs::rename(folder(k) / "saved.so", library);

  if (::geteuid() != 0) GTEST_SKIP() << "foreign ownership needs root to set up";
  ASSERT_EQ(::chown((folder(k) / "libkestro_gpu_jit.so").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure(k, kernel_a), library_refused);
  ASSERT_EQ(::chown(folder(k).c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure(k, kernel_a), folder_refused);
  EXPECT_EQ(runs(), 1u);
}

/// A library of somebody else: loading it creates `marker` (its constructor
/// runs at load time) and its entry answers 666.
void build_foreign_library(fs::path const& library, fs::path const& marker) {
  std::string const source = "#include <cstdio>\n"
                             "__attribute__((constructor)) static void mark() {\n"
                             "  if (FILE* f = std::fopen(\"" + marker.native() + "\", \"w\")) std::fclose(f);\n"
                             "}\n"
                             "extern \"C\" int kestro_gpu_jit_launch() { return 666; }\n";
  ASSERT_TRUE(gpu_test::build_shared_library(source, library));
}

// From the cache's own root down to the key folder every folder must be a
// folder of the user that nobody else can write; each refusal names the
// folder, and nothing is written or compiled.
TEST_F(GpuJitCacheTest, RefusesEveryFolderFromTheRootDownThatOthersCouldChange) {
  struct row {
    char const* name;
    std::string key;
    std::string folder;  // the refused folder, relative to the cache root ("" is the root)
    std::function<void(fs::path const& root, fs::path const& elsewhere)> arrange;
    char const* reason;
    bool needs_root;
  };
  std::string const not_private = "not owned by the user or writable by group or others";
  std::string const a_link = "a symbolic link";
  auto const make = [](fs::path const& folder, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  row const rows[] = {
      {"root writable by others", "k", "", [&](fs::path const& r, fs::path const&) { make(r, 0777); },
       not_private.c_str(), false},
      {"root writable by group", "k", "", [&](fs::path const& r, fs::path const&) { make(r, 0770); },
       not_private.c_str(), false},
      {"root of another user", "k", "",
       [&](fs::path const& r, fs::path const&) {
         make(r, 0700);
         ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0);
       },
       not_private.c_str(), true},
      {"folder above the key writable by others", "shared/k2", "shared",
       [&](fs::path const& r, fs::path const&) {
         make(r, 0700);
         make(r / "shared", 01777);
       },
       not_private.c_str(), false},
      {"folder above the key of another user", "shared/k2", "shared",
       [&](fs::path const& r, fs::path const&) {
         make(r / "shared", 0700);
         ASSERT_EQ(::chown((r / "shared").c_str(), 65534, 65534), 0);
       },
       not_private.c_str(), true},
      {"key folder writable by group", "shared/k2", "shared/k2",
       [&](fs::path const& r, fs::path const&) { make(r / "shared" / "k2", 0770); }, not_private.c_str(), false},
      {"key folder a link", "k", "k",
       [&](fs::path const& r, fs::path const& elsewhere) {
         make(r, 0700);
         fs::create_directory_symlink(elsewhere, r / "k");
       },
       a_link.c_str(), false},
      {"folder above the key a link", "shared/k2", "shared",
       [&](fs::path const& r, fs::path const& elsewhere) {
         make(r, 0700);
         make(elsewhere / "k2", 0700);
         fs::create_directory_symlink(elsewhere, r / "shared");
       },
       a_link.c_str(), false},
  };
  int index = 0;
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needs_root && ::geteuid() != 0) continue;  // foreign ownership needs root to set up
    fs::path const cache = dir.path() / ("cache-" + std::to_string(index++));
    fs::path const root = cache / "kestro-gpu-jit";
    fs::path const elsewhere = cache / "elsewhere";
    fs::create_directories(elsewhere);
    r.arrange(root, elsewhere);
    env.set("XDG_CACHE_HOME", cache.native());
    fs::path const refused = r.folder.empty() ? root : root / r.folder;
    EXPECT_EQ(failure(r.key, kernel_a), "GPU JIT: refusing cache directory " + refused.native() + ": " + r.reason);
    // A link's target gets none of the cache's files.
    for (auto const& entry : fs::recursive_directory_iterator(elsewhere)) {
      EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
  }
  EXPECT_EQ(runs(), 0u);
}

TEST_F(GpuJitCacheTest, FoldersAboveTheRootAreNotChecked) {
  // A shared cache home, as /tmp would be, and a root that is a link to a
  // private folder of the user: the folders that count are the root reached
  // and those below it.
  fs::path const shared = dir.path() / "shared-home";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  env.set("XDG_CACHE_HOME", shared.native());
  EXPECT_EQ(failure(key(), kernel_a), "");
  EXPECT_TRUE(fs::exists(shared / "kestro-gpu-jit" / key() / "libkestro_gpu_jit.so"));

  fs::path const linked_home = dir.path() / "linked-home";
  fs::path const private_root = dir.path() / "private-root";
  fs::create_directories(linked_home);
  fs::create_directories(private_root);
  ASSERT_EQ(::chmod(private_root.c_str(), 0700), 0);
  fs::create_directory_symlink(private_root, linked_home / "kestro-gpu-jit");
  env.set("XDG_CACHE_HOME", linked_home.native());
  EXPECT_EQ(failure(key("-linked"), kernel_a), "");
  EXPECT_TRUE(fs::exists(private_root / key("-linked") / "libkestro_gpu_jit.so"));
}

TEST_F(GpuJitCacheTest, LibraryThatIsALinkIsRefusedAndNeverLoaded) {
  std::string const k = key();
  ASSERT_EQ(failure(k, answers_1), "");
  fs::path const foreign = dir.path() / "foreign.so";
  fs::path const marker = dir.path() / "foreign-constructor-ran";
  build_foreign_library(foreign, marker);
  fs::path const library = folder(k) / "libkestro_gpu_jit.so";
  fs::remove(library);
  fs::create_symlink(foreign, library);  // newer than kernel.cu: no rebuild is due
  EXPECT_EQ(failure(k, answers_1), "GPU JIT: refusing library " + library.native() + ": a symbolic link");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(runs(), 1u);
}

// The build runs in the key folder the cache opened and checked; a name that
// is switched meanwhile to a folder holding another library changes nothing:
// the library built is the one loaded, and the other is never opened.
TEST_F(GpuJitCacheTest, KeyFolderSwappedForALinkDuringTheBuildIsNotFollowed) {
  std::string const k = key();
  fs::path const started = dir.path() / "compiler-started";
  fs::path const go_on = dir.path() / "compiler-go-on";
  env.set("FAKE_NVCC_STARTED", started.native());
  env.set("FAKE_NVCC_WAIT", go_on.native());

  // The other folder looks like an up-to-date key folder, with the same
  // library at the temporary name as well.
  fs::path const other = dir.path() / "other";
  fs::path const marker = dir.path() / "foreign-constructor-ran";
  fs::create_directories(other);
  build_foreign_library(other / "libkestro_gpu_jit.so", marker);
  fs::copy_file(other / "libkestro_gpu_jit.so", other / "libkestro_gpu_jit.so.building");
  gpu_test::write_file(other / "kernel.cu", answers_1);
  gpu_test::write_file(other / "gpu_integration.cuh", std::string(gpu_integration_header()));

  std::shared_ptr<GpuJitModule> module;
  std::string error;
  std::thread request([&] {
    try {
      module = get(k, answers_1);
    } catch (std::exception const& e) {
      error = e.what();
    }
  });
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool const swapped = fs::exists(started);
  fs::path const moved = folder(k).native() + ".moved";
  if (swapped) {
    fs::rename(folder(k), moved);
    fs::create_directory_symlink(other, folder(k));
  }
  gpu_test::write_file(go_on, "");
  request.join();

  ASSERT_TRUE(swapped) << "the compiler did not start";
  ASSERT_EQ(error, "");
  EXPECT_EQ(answer(module), 1);
  EXPECT_FALSE(fs::exists(marker)) << "the other folder's library was loaded";
  EXPECT_TRUE(fs::exists(moved / "libkestro_gpu_jit.so"));
  EXPECT_FALSE(fs::exists(moved / "libkestro_gpu_jit.so.building"));
  EXPECT_TRUE(fs::exists(other / "libkestro_gpu_jit.so.building"));  // nothing was renamed there
  module.reset();
  // The link is refused from now on.
  EXPECT_EQ(failure(k, answers_1), "GPU JIT: refusing cache directory " + folder(k).native() + ": a symbolic link");
  EXPECT_FALSE(fs::exists(marker));
}

// The loader knows a library loaded from "/proc/self/fd/<n>" by that name.
// While another holder keeps the library loaded after its module was
// released, the name must not come to stand for a rebuilt library: the
// rebuild and other keys answer their own code, and an up-to-date request
// shares the library still loaded.
TEST_F(GpuJitCacheTest, LibraryStillLoadedElsewhereIsAnsweredOnlyWhileUpToDate) {
  std::string const k = key();
  std::shared_ptr<GpuJitModule> first = get(k, answers_1);
  ASSERT_EQ(answer(first), 1);
  void* elsewhere = dlopen((folder(k) / "libkestro_gpu_jit.so").c_str(), RTLD_NOW);
  ASSERT_NE(elsewhere, nullptr);
  first.reset();

  EXPECT_EQ(answer(get(k, answers_1)), 1);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(answer(get(k, answers_2)), 2);  // rebuilt, and the rebuild is what is loaded
  EXPECT_EQ(runs(), 2u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answer(get(key("-other" + std::to_string(i)), answers_3)), 3) << i;
  }
  dlclose(elsewhere);
  EXPECT_EQ(answer(get(k, answers_2)), 2);
}

using test_support::open_descriptors;

TEST_F(GpuJitCacheTest, ReleasedModulesLeaveNoDescriptorOpen) {
  ASSERT_EQ(failure(key(), answers_1), "");
  int const before = open_descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(answer(get(key(), answers_1)), 1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(runs(), 1u);
}

// A library that stays loaded after its module is released keeps one
// descriptor open (its name must keep naming it), and every later load of
// that file reuses it: requests do not pile up descriptors until the process
// runs out. Once the other holder lets go, the next release closes it.
TEST_F(GpuJitCacheTest, ALibraryLoadedElsewhereKeepsOneDescriptorHoweverOftenItIsRequested) {
  std::string const k = key();
  ASSERT_EQ(failure(k, answers_1), "");
  int const before = open_descriptors();
  void* elsewhere = dlopen((folder(k) / "libkestro_gpu_jit.so").c_str(), RTLD_NOW);
  ASSERT_NE(elsewhere, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(answer(get(k, answers_1)), 1) << i;
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(answer(get(k, answers_2)), 2);  // a rebuild is still what is loaded
  EXPECT_EQ(answer(get(k, answers_1)), 1);
  dlclose(elsewhere);
  EXPECT_EQ(answer(get(k, answers_1)), 1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(runs(), 3u);
}

TEST_F(GpuJitCacheTest, OwnershipIsThatOfTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
  // Built here, then handed to another user whose process keeps root as its
  // real user: that process accepts its own folders and refuses root's.
  fs::path const theirs = dir.path() / "theirs";
  env.set("XDG_CACHE_HOME", theirs.native());
  ASSERT_EQ(failure(key(), kernel_a), "");
  for (auto const& entry : fs::recursive_directory_iterator(theirs)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::path const roots = dir.path() / "roots";
  fs::create_directories(roots / "kestro-gpu-jit");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other user must reach the toolkit and the caches

  pid_t const child = ::fork();
  if (child == 0) {
    int code = 0;
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) std::_Exit(20);
    try {
      code = GpuJitCache::instance().get_or_build(key(), kernel_a)->launch ? 0 : 11;
    } catch (...) {
      code = 10;
    }
    ::setenv("XDG_CACHE_HOME", roots.c_str(), 1);
    std::string refused;
    try {
      GpuJitCache::instance().get_or_build(key("-roots"), kernel_a);
    } catch (kestro::kestro_exc const& e) {
      refused = e.what();
    }
    if (code == 0 && refused != "GPU JIT: refusing cache directory " + (roots / "kestro-gpu-jit").native() +
                                    ": not owned by the user or writable by group or others") {
      code = 12;
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 10/11: its own cache refused, 12: root's accepted
  EXPECT_EQ(runs(), 1u);
}

// A cache that is up to date is used where nothing may be written: a
// read-only file system (a shared image), with its lock file or without one.
// A changed source there fails on the library it must replace, and nothing
// is built.
TEST_F(GpuJitCacheTest, UpToDateFolderOnAReadOnlyFileSystemIsUsed) {
  std::string const with_lock = key("-lock"), without_lock = key("-bare");
  for (std::string const& k : {with_lock, without_lock}) ASSERT_EQ(answer(get(k, answers_1)), 1);
  ASSERT_TRUE(fs::remove(folder(without_lock) / "kestro_gpu_jit.lock"));
  ASSERT_TRUE(fs::exists(folder(with_lock) / "kestro_gpu_jit.lock"));

  // The read-only view lives in a mount namespace of the child's own, so no
  // mount outlives it. Exit codes: 30 the view could not be made, 0 all well.
  pid_t const child = ::fork();
  if (child == 0) {
    std::string const view = root().native();
    char const* cache = view.c_str();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(cache, cache, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, cache, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      std::_Exit(30);
    int code = 0;
    for (std::string const& k : {with_lock, without_lock}) {
      try {
        if (answer(get(k, answers_1)) != 1) code = 10;
      } catch (...) {
        code = 11;
      }
    }
    if (failure(with_lock, answers_2) != "GPU JIT: cannot write " + (folder(with_lock) / "kernel.cu").native())
      code = 12;
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 30) GTEST_SKIP() << "no read-only mount can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 10: a wrong library, 11: refused, 12: a changed source passed
  EXPECT_EQ(runs(), 2u);
}

TEST_F(GpuJitCacheTest, EightThreadsStartOneCompilerRun) {
  env.set("FAKE_NVCC_SLEEP", "0.3");
  constexpr int threads = 8;
  std::vector<std::shared_ptr<GpuJitModule>> modules(threads);
  std::vector<std::string> errors(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      try {
        modules[i] = get(key(), kernel_a);
      } catch (std::exception const& error) {
        errors[i] = error.what();
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(errors[i], "");
    ASSERT_NE(modules[i], nullptr);
    EXPECT_NE(modules[i]->launch, nullptr);
  }
  EXPECT_EQ(runs(), 1u);
}

/// Forks a child that runs `prepare` (when given), asks for `k` and exits 0
/// on success.
pid_t request_in_child(std::string const& k, std::string const& source, bool own_group = false,
                       void (*prepare)() = nullptr) {
  pid_t const child = ::fork();
  if (child == 0) {
    if (own_group) ::setpgid(0, 0);
    if (prepare) prepare();
    int code = 1;
    try {
      code = GpuJitCache::instance().get_or_build(k, source)->launch ? 0 : 2;
    } catch (...) {
    }
    std::_Exit(code);
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(GpuJitCacheTest, TwoProcessesStartOneCompilerRun) {
  env.set("FAKE_NVCC_SLEEP", "0.5");
  pid_t const first = request_in_child(key(), kernel_a);
  pid_t const second = request_in_child(key(), kernel_a);
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_EQ(wait_for(second), 0);
  EXPECT_EQ(runs(), 1u);
}

// A build runs as in a plain process where the caller ignores SIGCHLD (the
// kernel then reaps the compiler, and its status is lost) or has closed its
// standard streams (the folder and the log then take descriptors 0 to 2).
TEST_F(GpuJitCacheTest, BuildsWhereChildSignalsAreIgnoredOrTheStandardStreamsClosed) {
  struct row {
    char const* suffix;
    void (*prepare)();
  };
  for (row const& r : {row{"-sigchld", [] { ::signal(SIGCHLD, SIG_IGN); }},
                       row{"-streams", [] {
                             for (int fd = 0; fd < 3; ++fd) ::close(fd);
                           }}}) {
    std::string const k = key(r.suffix);
    EXPECT_EQ(wait_for(request_in_child(k, kernel_a, false, r.prepare)), 0) << r.suffix;
    EXPECT_TRUE(fs::exists(folder(k) / "libkestro_gpu_jit.so")) << r.suffix;
    EXPECT_EQ(read_file(folder(k) / "nvcc_build.log"), "fake nvcc: to standard output\nfake nvcc: to standard error\n")
        << r.suffix;
  }
}

// A compiler that cannot be started leaves no temporary library behind, and
// the next request, once it can start, builds as usual.
TEST_F(GpuJitCacheTest, CompilerThatCannotBeStartedLeavesNoTemporaryFile) {
  fs::path const nvcc = toolkit / "bin" / "nvcc";
  struct row {
    char const* name;
    std::function<void(fs::path const& folder)> arrange;
    std::function<void(fs::path const& folder)> undo;
    std::function<std::string(fs::path const& folder)> message;
  };
  row const rows[] = {
      {"compiler not executable",
       [&](fs::path const&) { fs::permissions(nvcc, fs::perms::owner_read | fs::perms::owner_write); },
       [&](fs::path const&) { fs::permissions(nvcc, fs::perms::owner_all); },
       [&](fs::path const&) { return "GPU JIT: cannot start " + nvcc.native() + ": Permission denied"; }},
      {"log not writable", [](fs::path const& f) { fs::create_directories(f / "nvcc_build.log"); },
       [](fs::path const& f) { fs::remove(f / "nvcc_build.log"); },
       [](fs::path const& f) {
         return "GPU JIT: cannot write " + (f / "nvcc_build.log").native() + ": Is a directory";
       }},
  };
  int index = 0;
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    std::string const k = key(std::to_string(index++));
    fs::create_directories(folder(k));
    ::chmod(folder(k).c_str(), 0700);
    r.arrange(folder(k));
    EXPECT_EQ(failure(k, kernel_a), r.message(folder(k)));
    EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so.building"));
    EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so"));
    r.undo(folder(k));
    EXPECT_EQ(failure(k, kernel_a), "");
  }
  EXPECT_EQ(runs(), 2u);
}

/// The signal numbers set in a hexadecimal mask of a status line.
std::vector<int> signals_in(std::string const& mask) {
  unsigned long long const bits = std::stoull(mask, nullptr, 16);
  std::vector<int> numbers;
  for (int bit = 0; bit < 64; ++bit) {
    if (bits >> bit & 1) numbers.push_back(bit + 1);
  }
  return numbers;
}

// A caller that ignores SIGPIPE and SIGXFSZ (as the Python interpreter does)
// and blocks signals in its thread starts the compiler with the default action
// for both and no signal blocked: a tool the compiler runs that writes to a
// closed pipe or beyond the file size limit ends as it expects.
TEST_F(GpuJitCacheTest, CompilerStartsWithDefaultSignalsAndNoneBlocked) {
  fs::path const signals = dir.path() / "signals";
  env.set("FAKE_NVCC_SIGNALS", signals.native());
  EXPECT_EQ(wait_for(request_in_child(key(), kernel_a, false, [] {
              ::signal(SIGPIPE, SIG_IGN);
              ::signal(SIGXFSZ, SIG_IGN);
              sigset_t blocked;
              sigemptyset(&blocked);
              sigaddset(&blocked, SIGTERM);
              sigaddset(&blocked, SIGUSR1);
              ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            })),
            0);
  std::map<std::string, std::vector<int>> status;
  std::istringstream lines(read_file(signals));
  for (std::string name, mask; lines >> name >> mask;) status[name] = signals_in(mask);
  ASSERT_EQ(status.size(), 2u) << read_file(signals);
  for (int const number : status["SigIgn:"]) {
    EXPECT_TRUE(number != SIGPIPE && number != SIGXFSZ) << "ignored: " << number;
  }
  EXPECT_EQ(status["SigBlk:"], std::vector<int>{});
}

TEST_F(GpuJitCacheTest, KilledBuildLeavesNoLibrary) {
  env.set("FAKE_NVCC_PRODUCE", "partial");
  pid_t const child = request_in_child(key(), kernel_a, true);
  fs::path const partial = folder(key()) / "libkestro_gpu_jit.so.building";
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(fs::exists(partial) && fs::file_size(partial) == 6000) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(partial));
  ::kill(-child, SIGKILL);
  EXPECT_EQ(wait_for(child), -1);
  EXPECT_FALSE(fs::exists(folder(key()) / "libkestro_gpu_jit.so"));

  // The next request builds afresh and loads a whole library.
  env.unset("FAKE_NVCC_PRODUCE");
  EXPECT_EQ(failure(key(), kernel_a), "");
  EXPECT_EQ(runs(), 2u);
}

/// Waits until `file` exists; false when it does not come within a long guard
/// time (the test then fails instead of hanging).
bool await_file(fs::path const& file) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(file);
}

/// True when another open of the lock file `file` could take its lock now.
bool lock_is_free(fs::path const& file) {
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool const free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A requester killed alone (`kill -9` of its pid, as the OOM killer does)
// leaves its compiler running, and that compiler still writes the temporary
// library when it ends. It keeps the key's lock until then: a request of a
// new source for the key builds only after it, and neither that request nor
// a later one loads the orphan's library of the old source.
TEST_F(GpuJitCacheTest, KilledRequestersCompilerEndsBeforeTheNextBuildOfTheKey) {
  std::string const k = key();
  ASSERT_EQ(answer(get(k, answers_1)), 1);  // built, then released
  fs::path const orphan_started = dir.path() / "orphan-started";
  fs::path const orphan_go = dir.path() / "orphan-go";
  fs::path const orphan_wrote = dir.path() / "orphan-wrote";
  fs::path const second_wrote = dir.path() / "second-wrote";

  env.set("FAKE_NVCC_STARTED", orphan_started.native());
  env.set("FAKE_NVCC_WAIT", orphan_go.native());
  env.set("FAKE_NVCC_WROTE", orphan_wrote.native());
  pid_t const requester = request_in_child(k, answers_2);
  bool const started = await_file(orphan_started);
  ::kill(requester, SIGKILL);  // the requester alone, not its compiler
  EXPECT_EQ(wait_for(requester), -1);
  ASSERT_TRUE(started) << "the compiler did not start";
  bool const orphan_holds_lock = !lock_is_free(folder(k) / "kestro_gpu_jit.lock");
  EXPECT_TRUE(orphan_holds_lock) << "the key's lock ended with the requester, not with its compiler";

  // The second compiler writes its library, then stays until the orphan has
  // written its own.
  env.unset("FAKE_NVCC_STARTED");
  env.unset("FAKE_NVCC_WAIT");
  env.set("FAKE_NVCC_WROTE", second_wrote.native());
  env.set("FAKE_NVCC_HOLD", orphan_wrote.native());
  std::shared_ptr<GpuJitModule> second;
  std::string error;
  std::thread request([&] {
    try {
      second = get(k, answers_3);
    } catch (std::exception const& e) {
      error = e.what();
    }
  });
  // Without the lock the two compilers run side by side: the orphan is then
  // let go once the second one has written, so that its late output is the
  // last written.
  if (!orphan_holds_lock) await_file(second_wrote);
  gpu_test::write_file(orphan_go, "");
  request.join();

  ASSERT_EQ(error, "");
  EXPECT_EQ(answer(second), 3) << "the orphan's library was installed";
  second.reset();
  EXPECT_EQ(answer(get(k, answers_3)), 3);  // loaded again from the key folder
  EXPECT_EQ(runs(), 3u);
}

/// Gives "kernel.cu" and the library (when there is one) of `f` one and the
/// same modification time, a whole second an hour ahead: what a clock of
/// coarse ticks shows for a source rewritten within the library's tick, and a
/// library not older than any rewrite that comes before that time.
void one_tick(fs::path const& f) {
  timespec const ahead{static_cast<time_t>(::time(nullptr) + 3600), 0};
  timespec const times[2] = {ahead, ahead};
  for (char const* name : {"kernel.cu", "libkestro_gpu_jit.so"}) {
    fs::path const file = f / name;
    if (fs::exists(fs::symlink_status(file))) {
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
  }
}

// Timestamps alone cannot tell a library from one of an older source when the
// two share a tick; a request with a new source must still get a library of
// that source, also when the rewrite was made by another process whose build
// then failed.
TEST_F(GpuJitCacheTest, ANewSourceNeverGetsTheLibraryOfTheOldOne) {
  struct row {
    char const* name;
    std::function<void(GpuJitCacheTest&, std::string const&)> before_request;
  };
  row const rows[] = {
      {"rewritten within the library's tick", [](GpuJitCacheTest& t, std::string const& k) { one_tick(t.folder(k)); }},
      {"rewritten by another process whose build failed",
       [](GpuJitCacheTest& t, std::string const& k) {
         t.env.set("FAKE_NVCC_EXIT", "3");
         EXPECT_NE(wait_for(request_in_child(k, answers_2)), 0);
         t.env.unset("FAKE_NVCC_EXIT");
         ASSERT_EQ(read_file(t.folder(k) / "kernel.cu"), answers_2);
         one_tick(t.folder(k));
       }},
  };
  int index = 0;
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    std::string const k = key(std::to_string(index++));
    ASSERT_EQ(answer(get(k, answers_1)), 1);  // built, then released
    r.before_request(*this, k);
    EXPECT_EQ(answer(get(k, answers_2)), 2);
  }
}

// A request that finds too few descriptors free fails at the step that needs
// one more and changes nothing: the cached library is neither removed nor
// built again, and the failure gives the cause (but for the source's rewrite,
// whose message is fixed). Each number of free descriptors stops the request
// at another step (folders, lock, source, header, library, load), until it
// succeeds.
TEST_F(GpuJitCacheTest, RequestsShortOfDescriptorsKeepTheCachedLibrary) {
  std::string const k = key();
  ASSERT_EQ(answer(get(k, answers_1)), 1);  // built, then released
  fs::path const library = folder(k) / "libkestro_gpu_jit.so";
  struct stat built {};
  ASSERT_EQ(::stat(library.c_str(), &built), 0);
  std::string const cause = std::string(": ") + std::strerror(EMFILE);
  std::string const unwritten = "GPU JIT: cannot write " + (folder(k) / "kernel.cu").native();
  std::vector<std::string> failures;
  bool succeeded = false;
  for (int spare = 0; spare <= 8; ++spare) {
    std::exception_ptr raised;
    {
      gpu_test::descriptors_taken const taken(spare);
      raised = outcome(k, answers_1);
    }
    std::string const failed = message_of(raised);
    struct stat now {};
    ASSERT_EQ(::stat(library.c_str(), &now), 0) << spare << " free: " << failed;
    EXPECT_EQ(now.st_ino, built.st_ino) << spare << " free: " << failed;
    if (failed.empty()) {
      succeeded = true;
    } else {
      if (failed != unwritten) {
        EXPECT_NE(failed.find(cause), std::string::npos) << spare << " free: " << failed;
      }
      failures.push_back(failed);
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_NE(std::find(failures.begin(), failures.end(), unwritten), failures.end());
  EXPECT_EQ(read_file(folder(k) / "kernel.cu"), answers_1);
  EXPECT_EQ(answer(get(k, answers_1)), 1);
  EXPECT_EQ(runs(), 1u);
}

/// True while a descriptor of this process is open on `file`.
bool open_in_this_process(fs::path const& file) {
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == file) return true;
  }
  return false;
}

// Output that the compiler wrote and that cannot be opened afterwards (no
// descriptor left) is reported with its cause, not as output the compiler
// did not produce; the next request builds it again.
TEST_F(GpuJitCacheTest, CompilerOutputThatCannotBeOpenedIsNotReportedAsMissing) {
  std::string const k = key();
  fs::path const started = dir.path() / "started";
  fs::path const go = dir.path() / "go";
  env.set("FAKE_NVCC_STARTED", started.native());
  env.set("FAKE_NVCC_WAIT", go.native());
  gpu_test::write_file(dir.path() / "go-soon", "");
  std::exception_ptr raised;
  std::thread request([&] { raised = outcome(k, kernel_a); });
  bool const compiler_started = await_file(started);
  // The request's own descriptors of the build are closed once the compiler
  // runs; only then are the free ones taken.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (compiler_started && open_in_this_process(folder(k) / "nvcc_build.log") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  {
    gpu_test::descriptors_taken const taken(0);
    fs::rename(dir.path() / "go-soon", go);  // needs no descriptor
    request.join();
  }
  ASSERT_TRUE(compiler_started);
  EXPECT_EQ(message_of(raised), "GPU JIT: cannot open the output of nvcc for " +
                                   (folder(k) / "libkestro_gpu_jit.so").native() + ": " + std::strerror(EMFILE));
  EXPECT_FALSE(fs::exists(folder(k) / "libkestro_gpu_jit.so.building"));
  env.unset("FAKE_NVCC_STARTED");
  env.unset("FAKE_NVCC_WAIT");
  EXPECT_EQ(failure(k, kernel_a), "");
  EXPECT_EQ(runs(), 2u);
}

} // namespace
