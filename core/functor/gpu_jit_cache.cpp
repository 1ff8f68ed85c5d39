#include "core/functor/gpu_jit_cache.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/functor/cuda_toolkit.hpp"

extern char** environ;

namespace kestro::core::functor {

namespace fs = std::filesystem;

namespace {

constexpr char const* kernel_name = "kernel.cu";
constexpr char const* header_name = "gpu_integration.cuh";
constexpr char const* library_name = "libkestro_gpu_jit.so";
constexpr char const* partial_library_name = "libkestro_gpu_jit.so.building";
constexpr char const* log_name = "nvcc_build.log";
constexpr char const* lock_name = "kestro_gpu_jit.lock";
constexpr std::size_t log_tail_bytes = 8000;

std::string system_text(int error) { return std::system_category().message(error); }

/// An open file descriptor, closed on scope exit.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(descriptor const&) = delete;
  descriptor& operator=(descriptor const&) = delete;
  int get() const { return fd_; }
  /// Closes now; false when close reports an error.
  bool close() {
    int const fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int fd_;
};

/// Creates every missing folder of `folder` with mode 0700. Returns 0, or the
/// error number of the step that failed.
int make_private_folders(fs::path const& folder) {
  struct stat existing {};
  if (::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return 0;
  fs::path prefix;
  for (fs::path const& part : folder) {
    prefix /= part;
    struct stat status {};
    if (::stat(prefix.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return ENOTDIR;
      continue;
    }
    if (errno != ENOENT) return errno;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return errno;
      continue;
    }
    int const error = errno;
    // Another caller may have made it meanwhile.
    if (error == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return error;
  }
  return 0;
}

/// True when `status` is of the current user and writable by nobody else.
bool private_to_user(struct stat const& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void require_private_folder(fs::path const& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !private_to_user(status)) {
    kestro_throw("GPU JIT: refusing cache directory " + folder.native() +
                 ": not owned by the user or writable by group or others");
  }
}

void require_private_library(fs::path const& library) {
  struct stat status {};
  if (::stat(library.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !private_to_user(status)) {
    kestro_throw("GPU JIT: refusing library " + library.native() +
                 ": not owned by the user or writable by group or others");
  }
}

/// True when the file at `path` opens and holds exactly `content`.
bool file_holds(fs::path const& path, std::string_view content) {
  descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::size_t>(status.st_size) != content.size()) return false;
  std::string buffer(content.size(), '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t const got = ::read(file.get(), buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return buffer == content;
}

/// Writes `content` to `path`, truncating it; false on any failure.
bool write_file(fs::path const& path, std::string_view content) {
  descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t const put = ::write(file.get(), content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return file.close();
}

/// The build lock of one key folder across processes: an exclusive advisory
/// lock on a file in that folder, held from construction to destruction.
class folder_lock {
public:
  explicit folder_lock(fs::path const& path)
      : file_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (file_.get() < 0) kestro_throw("GPU JIT: cannot open lock file " + path.native() + ": " + system_text(errno));
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) kestro_throw("GPU JIT: cannot lock " + path.native() + ": " + system_text(errno));
    }
  }

private:
  descriptor file_;  // closing it releases the lock
};

/// True unless "kernel.cu" is present and not newer than the library.
bool needs_build(fs::path const& kernel, fs::path const& library) {
  struct stat kernel_status {};
  struct stat library_status {};
  if (::stat(library.c_str(), &library_status) != 0) return true;
  if (::stat(kernel.c_str(), &kernel_status) != 0) return true;
  timespec const& k = kernel_status.st_mtim;
  timespec const& l = library_status.st_mtim;
  return k.tv_sec > l.tv_sec || (k.tv_sec == l.tv_sec && k.tv_nsec > l.tv_nsec);
}

/// Runs `program` with `arguments` (no shell, no PATH search), its standard
/// output and error into `log` (created anew), and answers its exit code, or
/// minus the signal number that ended it.
int run_compiler(std::string const& program, std::vector<std::string> const& arguments, fs::path const& log) {
  descriptor log_file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log_file.get() < 0) kestro_throw("GPU JIT: cannot write " + log.native() + ": " + system_text(errno));

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int const error = posix_spawn_file_actions_init(&actions); error != 0) {
    kestro_throw("GPU JIT: cannot start " + program + ": " + system_text(error));
  }
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_file.get(), 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_file.get(), 2);
  pid_t child = -1;
  if (error == 0) error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) kestro_throw("GPU JIT: cannot start " + program + ": " + system_text(error));
  log_file.close();

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) kestro_throw("GPU JIT: cannot wait for " + program + ": " + system_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

/// The last `log_tail_bytes` of the log, or all of it; "" when it cannot be read.
std::string log_tail(fs::path const& log) {
  descriptor file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::size_t const size = static_cast<std::size_t>(status.st_size);
  std::size_t const length = size < log_tail_bytes ? size : log_tail_bytes;
  std::string tail(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t const got = ::pread(file.get(), tail.data() + done, length - done,
                                static_cast<off_t>(size - length + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  tail.resize(done);
  return tail;
}

/// Compiles "kernel.cu" into a temporary library, then renames it into place.
void build_library(std::string const& compiler, fs::path const& folder) {
  cuda_detail::arch_words const arch = cuda_detail::gpu_arch_words();
  fs::path const kernel = folder / kernel_name;
  fs::path const partial = folder / partial_library_name;
  fs::path const library = folder / library_name;
  fs::path const log = folder / log_name;

  ::unlink(partial.c_str());
  std::vector<std::string> const arguments = {"-shared", "-O2", "--use_fast_math", arch.gencode, arch.target,
                                              kernel.native(), "-o", partial.native()};
  int const code = run_compiler(compiler, arguments, log);
  if (code != 0) {
    ::unlink(partial.c_str());
    std::string message = "GPU JIT: nvcc failed with exit code " + std::to_string(code);
    std::string const tail = log_tail(log);
    if (!tail.empty()) message += " \u2014 log: " + log.native() + " \u2014 output:\n" + tail;
    kestro_throw(message);
  }
  struct stat status {};
  if (::stat(partial.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    kestro_throw("GPU JIT: nvcc did not produce " + partial.native());
  }
  if (::chmod(partial.c_str(), 0700) != 0 || ::rename(partial.c_str(), library.c_str()) != 0) {
    int const error = errno;
    ::unlink(partial.c_str());
    kestro_throw("GPU JIT: cannot install " + library.native() + ": " + system_text(error));
  }
}

} // namespace

namespace gpu_jit_detail {

std::string cache_root() {
  char const* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/kestro-gpu-jit";
  if (char const* home = std::getenv("HOME")) return std::string(home) + "/.cache/kestro-gpu-jit";
  return ".cache/kestro-gpu-jit";
}

void check_key(std::string const& key) {
  bool valid = !key.empty() && key.front() != '/' && key.find('\0') == std::string::npos;
  std::size_t start = 0;
  while (valid && start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string_view const part(key.data() + start, end - start);
    if (part == "." || part == "..") valid = false;
    start = end + 1;
  }
  if (valid) return;
  // A message is a C text: a NUL byte of the key is shown as the two characters "\0".
  std::string shown;
  for (char const c : key) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  kestro_throw("GPU JIT: invalid cache key: " + shown);
}

} // namespace gpu_jit_detail

GpuJitModule::~GpuJitModule() {
  if (library_handle) dlclose(library_handle);
}

GpuJitCache& GpuJitCache::instance() {
  static GpuJitCache cache;
  return cache;
}

std::shared_ptr<GpuJitModule> GpuJitCache::live(std::string const& key) {
  std::lock_guard<std::mutex> guard(lock);
  auto const found = modules.find(key);
  return found == modules.end() ? nullptr : found->second.lock();
}

std::shared_ptr<std::mutex> GpuJitCache::build_lock(std::string const& folder) {
  std::lock_guard<std::mutex> guard(lock);
  std::shared_ptr<std::mutex>& entry = build_locks[folder];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::shared_ptr<GpuJitModule> GpuJitCache::get_or_build(std::string const& key, std::string const& source) {
  if (std::shared_ptr<GpuJitModule> module = live(key)) return module;
  gpu_jit_detail::check_key(key);

  std::string const root = cuda_toolkit_root();
  if (root.empty()) kestro_throw("GPU JIT: set CUDA_PATH (Windows) or CUDA_HOME to the CUDA toolkit root");
  std::string const compiler = nvcc_path(root);
  if (!fs::exists(compiler)) kestro_throw("GPU JIT: nvcc not found at " + compiler);

  fs::path const folder = fs::path(gpu_jit_detail::cache_root()) / key;
  if (int const error = make_private_folders(folder); error != 0) {
    kestro_throw("GPU JIT: cannot create cache directory " + folder.native() + ": " + system_text(error));
  }
  require_private_folder(folder);

  // One build of a key folder at a time: threads of this process queue on the
  // mutex, other processes on the lock file.
  std::shared_ptr<std::mutex> const key_mutex = build_lock(folder.lexically_normal().native());
  std::lock_guard<std::mutex> key_guard(*key_mutex);
  folder_lock const file_guard(folder / lock_name);
  if (std::shared_ptr<GpuJitModule> module = live(key)) return module;

  fs::path const kernel = folder / kernel_name;
  if (!file_holds(kernel, source) && !write_file(kernel, source)) {
    kestro_throw("GPU JIT: cannot write " + kernel.native());
  }
  fs::path const header = folder / header_name;
  bool const header_current = file_holds(header, gpu_integration_header()) ||
                              write_file(header, gpu_integration_header());

  fs::path const library = folder / library_name;
  if (needs_build(kernel, library)) {
    // A build against a stale header would be reported as success.
    if (!header_current) kestro_throw("GPU JIT: cannot write " + header.native());
    build_library(compiler, folder);
  }
  require_private_library(library);

  auto module = std::make_shared<GpuJitModule>();
  module->library_handle = dlopen(library.c_str(), RTLD_NOW);
  if (!module->library_handle) {
    char const* text = dlerror();
    kestro_throw(std::string("GPU JIT: dlopen failed: ") + (text ? text : ""));
  }
  module->launch = dlsym(module->library_handle, "kestro_gpu_jit_launch");
  if (!module->launch) kestro_throw("GPU JIT: dlsym kestro_gpu_jit_launch failed");

  std::lock_guard<std::mutex> guard(lock);
  modules[key] = module;
  return module;
}

} // namespace kestro::core::functor
