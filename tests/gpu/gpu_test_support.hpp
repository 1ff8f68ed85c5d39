// Fixtures shared by the GPU tests: temporary folders, environment changes that
// are undone, child processes, and a fake CUDA toolkit whose "nvcc" is a shell
// script and whose runtime libraries are built with the host compiler.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

#include "../support/child_process.hpp"

namespace gpu_test {

namespace fs = std::filesystem;

/// A fresh folder below $TMPDIR (or /tmp), removed with its contents.
class temp_dir {
public:
  temp_dir() {
    std::string base = fs::temp_directory_path() / "kestro-gpu-test-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
    live().push_back(this);
  }
  ~temp_dir() {
    remove();
    std::erase(live(), this);
  }
  temp_dir(temp_dir const&) = delete;
  temp_dir& operator=(temp_dir const&) = delete;
  fs::path const& path() const { return path_; }

  /// Ends the child process of a death test run in the "threadsafe" style,
  /// with `code`: that child runs the whole test again up to its statement,
  /// so it made folders of its own, which no destructor removes after
  /// _Exit. Only for such a child: a forked child shares its parent's folders.
  [[noreturn]] static void end_death_test_child(int code) {
    for (temp_dir* dir : live()) dir->remove();
    std::fflush(nullptr);
    std::_Exit(code);
  }

private:
  void remove() const {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  static std::vector<temp_dir*>& live() {
    static std::vector<temp_dir*> folders;
    return folders;
  }
  fs::path path_;
};

using test_process::env_guard;
using test_process::run;

/// Takes up every free descriptor of the process but `spare`, as a process
/// that has run out of them: the soft limit is lowered to a little above the
/// highest descriptor open now (so that filling it is quick), and the gap is
/// filled with descriptors of /dev/null. Destruction closes them and restores
/// the limit. No other thread of the process may open files meanwhile.
class descriptors_taken {
public:
  explicit descriptors_taken(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + spare + 16);
    if (lowered.rlim_cur > saved_.rlim_cur) lowered.rlim_cur = saved_.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    held_.reserve(lowered.rlim_cur);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~descriptors_taken() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  descriptors_taken(descriptors_taken const&) = delete;
  descriptors_taken& operator=(descriptors_taken const&) = delete;

private:
  static int highest_open() {
    int highest = 2;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
      while (dirent const* entry = ::readdir(listing)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(listing);
    }
    return highest;
  }
  rlimit saved_{};
  std::vector<int> held_;
};

inline std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(fs::path const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// Builds a shared library from C++ `source` with the host compiler.
inline bool build_shared_library(std::string const& source, fs::path const& out) {
  return run({"g++", "-x", "c++", "-shared", "-fPIC", "-O0", "-o", out.native(), "-"}, source) == 0;
}

/// Fake runtime libraries: all three answer cudaGetDevice; they differ in what
/// follows.
inline std::string const fake_runtime_86 = R"(
extern "C" int cudaGetDevice(int* device) { *device = 0; return 0; }
extern "C" int cudaDeviceGetAttribute(int* value, int attribute, int) {
  if (attribute == 75) { *value = 8; return 0; }
  if (attribute == 76) { *value = 6; return 0; }
  return 1;
}
)";
inline std::string const fake_runtime_missing_symbol = R"(
extern "C" int cudaGetDevice(int* device) { *device = 0; return 0; }
)";
inline std::string const fake_runtime_failing = R"(
extern "C" int cudaGetDevice(int*) { return 35; }
extern "C" int cudaDeviceGetAttribute(int*, int, int) { return 35; }
)";

/// The fake compiler. It records its arguments (one per line between "run"
/// and "end") in $FAKE_NVCC_RECORD, reads the kernel (as a compiler reads its
/// input when it starts), writes a line to each output stream (unless
/// $FAKE_NVCC_QUIET is set) and the
/// file $FAKE_NVCC_OUTPUT to standard output, writes its ignored and blocked
/// signals (the "SigIgn" and "SigBlk" lines of its status) to the file
/// $FAKE_NVCC_SIGNALS, creates the file
/// $FAKE_NVCC_STARTED, waits (at most 20 s) until the file $FAKE_NVCC_WAIT
/// exists, sleeps $FAKE_NVCC_SLEEP seconds,
/// then produces per $FAKE_NVCC_PRODUCE: "nothing", "text" (a non-library file),
/// "partial" (half a file, then a long sleep) or by default a real shared
/// library built with g++ from the kernel read at the start; then it creates
/// the file $FAKE_NVCC_WROTE, waits (at most 20 s) until the file
/// $FAKE_NVCC_HOLD exists, and finally ends by signal $FAKE_NVCC_SIGNAL or
/// exits with $FAKE_NVCC_EXIT.
inline std::string const fake_nvcc_script = R"(#!/bin/sh
out=
src=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  case "$a" in *.cu) src=$a ;; esac
  prev=$a
done
await() {
  i=0
  while [ ! -e "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
}
kernel=$(cat "$src" 2>/dev/null)
if [ -n "$FAKE_NVCC_RECORD" ]; then
  { echo run; for a in "$@"; do printf '%s\n' "$a"; done; echo end; } >> "$FAKE_NVCC_RECORD"
fi
if [ -n "$FAKE_NVCC_TMPDIR" ]; then
  if [ -n "${TMPDIR+set}" ]; then (cd -- "$TMPDIR" && pwd -P) > "$FAKE_NVCC_TMPDIR"; else echo unset > "$FAKE_NVCC_TMPDIR"; fi
  t=$(mktemp) || exit 96
  rm -f -- "$t"
fi
if [ -z "$FAKE_NVCC_QUIET" ]; then
  echo "fake nvcc: to standard output"
  echo "fake nvcc: to standard error" >&2
fi
[ -n "$FAKE_NVCC_OUTPUT" ] && cat "$FAKE_NVCC_OUTPUT"
if [ -n "$FAKE_NVCC_SIGNALS" ]; then
  # Read by the shell itself: a shell blocks every signal while it forks.
  while read -r name value; do
    case "$name" in SigIgn:|SigBlk:) echo "$name $value" ;; esac
  done < /proc/$$/status > "$FAKE_NVCC_SIGNALS"
fi
[ -n "$FAKE_NVCC_STARTED" ] && : > "$FAKE_NVCC_STARTED"
[ -n "$FAKE_NVCC_WAIT" ] && await "$FAKE_NVCC_WAIT"
[ -n "$FAKE_NVCC_SLEEP" ] && sleep "$FAKE_NVCC_SLEEP"
case "$FAKE_NVCC_PRODUCE" in
  nothing) ;;
  text) echo "not a library" > "$out" ;;
  partial) head -c 6000 /bin/sh > "$out"; sleep 30 ;;
  *) printf '%s\n' "$kernel" | g++ -x c++ -shared -fPIC -O0 -o "$out" - || exit 97 ;;
esac
[ -n "$FAKE_NVCC_WROTE" ] && : > "$FAKE_NVCC_WROTE"
[ -n "$FAKE_NVCC_HOLD" ] && await "$FAKE_NVCC_HOLD"
[ -n "$FAKE_NVCC_SIGNAL" ] && kill -"$FAKE_NVCC_SIGNAL" $$
exit "${FAKE_NVCC_EXIT:-0}"
)";

/// A toolkit root below `base` with bin/nvcc being the fake compiler.
inline fs::path make_fake_toolkit(fs::path const& base) {
  fs::path const root = base / "toolkit";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib64");
  write_file(root / "bin" / "nvcc", fake_nvcc_script);
  fs::permissions(root / "bin" / "nvcc", fs::perms::owner_all);
  return root;
}

/// The argument lists of every recorded compiler run.
inline std::vector<std::vector<std::string>> recorded_runs(fs::path const& record) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "run") runs.emplace_back();
    else if (line != "end" && !runs.empty()) runs.back().push_back(line);
  }
  return runs;
}

/// The real toolkit root, or "" when no nvcc is installed.
inline std::string real_toolkit_root() {
  for (char const* name : {"CUDA_HOME", "CUDA_PATH"}) {
    char const* value = std::getenv(name);
    if (value && *value && fs::exists(fs::path(value) / "bin" / "nvcc")) return value;
  }
  return fs::exists("/usr/local/cuda/bin/nvcc") ? "/usr/local/cuda" : "";
}

} // namespace gpu_test
