#include "core/functor/gpu_jit_cache.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/functor/cuda_toolkit.hpp"
#include "core/functor/shared_object.hpp"

extern char** environ;

namespace kestro::core::functor {

namespace fs = std::filesystem;
using shared_object_detail::descriptor_path;
using shared_object_detail::whole_shared_object;

namespace {

constexpr char const* kernel_name = "kernel.cu";
constexpr char const* header_name = "gpu_integration.cuh";
constexpr char const* library_name = "libkestro_gpu_jit.so";
constexpr char const* partial_library_name = "libkestro_gpu_jit.so.building";
constexpr char const* log_name = "nvcc_build.log";
constexpr char const* lock_name = "kestro_gpu_jit.lock";
constexpr std::size_t log_tail_bytes = 8000;
/// The files of a key's folder.
constexpr std::string_view folder_file_names[] = {kernel_name, header_name, library_name,
                                                  partial_library_name, log_name, lock_name};

std::string system_text(int error) { return std::system_category().message(error); }

/// An open file descriptor, closed on scope exit.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
  descriptor& operator=(descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  /// Hands the descriptor over to the caller, who then closes it.
  int release() {
    int const fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes now; false when close reports an error.
  bool close() {
    int const fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int fd_;
};

/// Creates every missing folder of `folder` with mode 0700, following links
/// (only for the folders down to the cache root, which the cache does not
/// own). Returns 0, or the error number of the step that failed.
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

/// True when `status` is of the current (effective) user and writable by nobody else.
bool private_to_user(struct stat const& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

[[noreturn]] void refuse_folder(fs::path const& folder, char const* reason) {
  kestro_throw("GPU JIT: refusing cache directory " + folder.native() + ": " + reason);
}

[[noreturn]] void refuse_library(fs::path const& library, char const* reason) {
  kestro_throw("GPU JIT: refusing library " + library.native() + ": " + reason);
}

[[noreturn]] void fail_creation(fs::path const& folder, int error) {
  kestro_throw("GPU JIT: cannot create cache directory " + folder.native() + ": " + system_text(error));
}

constexpr char const* not_private = "not owned by the user or writable by group or others";
constexpr char const* a_link = "a symbolic link";
constexpr char const* not_a_file = "not a regular file";

/// Refuses the open folder `folder` unless it is a folder of the user that
/// nobody else can write.
void require_private_folder(int folder_fd, fs::path const& folder) {
  struct stat status {};
  if (::fstat(folder_fd, &status) != 0 || !S_ISDIR(status.st_mode) || !private_to_user(status)) {
    refuse_folder(folder, not_private);
  }
}

/// The open key folder `root`/`key`, after creating what is missing and
/// checking every folder from the cache root down: each is a folder (no link
/// below the root is followed) of the user that nobody else can write, so no
/// other user can rename or replace anything the cache then opens through the
/// descriptor. The folders above the root are created as needed and not checked.
descriptor open_key_folder(fs::path const& root, std::string const& key, fs::path const& folder) {
  int constexpr root_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  descriptor current(::open(root.c_str(), root_flags));
  if (current.get() < 0) {
    if (int const error = make_private_folders(root); error != 0) fail_creation(folder, error);
    current = descriptor(::open(root.c_str(), root_flags));
    if (current.get() < 0) fail_creation(folder, errno);
  }
  require_private_folder(current.get(), root);

  fs::path prefix = root;
  std::size_t start = 0;
  while (start < key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string const part = key.substr(start, end - start);
    start = end + 1;
    prefix /= part;

    int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool created = false;
    int next = ::openat(current.get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      created = ::mkdirat(current.get(), part.c_str(), 0700) == 0;
      // Another caller may have made it meanwhile.
      if (!created && errno != EEXIST) fail_creation(folder, errno);
      next = ::openat(current.get(), part.c_str(), flags);
    }
    if (next < 0) {
      int const error = errno;
      struct stat status {};
      if (::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        refuse_folder(prefix, a_link);
      }
      fail_creation(folder, error);
    }
    descriptor opened(next);
    if (created && ::fchmod(opened.get(), 0700) != 0) fail_creation(folder, errno);
    require_private_folder(opened.get(), prefix);
    current = std::move(opened);
  }
  return current;
}

/// Opens `name` in the folder `folder_fd` without following a link and
/// without blocking on a special file.
int open_in(int folder_fd, char const* name, int flags, mode_t mode = 0) {
  return ::openat(folder_fd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
}

/// True when a failed open of a file of a key folder found no regular file at
/// the name: nothing there, a link (which is never followed) or a special file
/// without a reader. Any other error (no descriptor or memory left, a read
/// error, a denied read) tells nothing about the file.
bool no_file_there(int error) { return error == ENOENT || error == ELOOP || error == ENXIO || error == ENODEV; }

/// True when the file `name` of the folder opens and holds exactly `content`.
bool file_holds(int folder_fd, char const* name, std::string_view content) {
  descriptor file(open_in(folder_fd, name, O_RDONLY));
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

/// Writes `content` to the regular file `name` of the folder in place of what
/// it held. `before_change` runs once the file is open for writing and before
/// its old bytes go, so that a file that cannot be opened (no descriptor left,
/// say) is left as it was with everything that goes with it. Answers "" when
/// the file is written, else why not (the system's text).
template <class Step = void (*)()>
std::string write_file(int folder_fd, char const* name, std::string_view content, Step&& before_change = [] {}) {
  descriptor file(open_in(folder_fd, name, O_WRONLY | O_CREAT, 0600));
  if (file.get() < 0) return system_text(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return system_text(errno);
  if (!S_ISREG(status.st_mode)) return not_a_file;
  before_change();
  if (::ftruncate(file.get(), 0) != 0) return system_text(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t const put = ::write(file.get(), content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return system_text(put < 0 ? errno : EIO);
    done += static_cast<std::size_t>(put);
  }
  return file.close() ? std::string() : system_text(errno);
}

/// The build lock of one key folder across processes: an exclusive advisory
/// lock on a file in that folder, held from construction to destruction. In a
/// folder this process may not write (a read-only file system) the lock is
/// taken on the file as it is, which needs no write access, and without a
/// file there none is taken: nothing can be built or changed there, and a
/// folder that is up to date is used as it is. The lock belongs to the open
/// file, so it lasts while any copy of the descriptor is open: the compiler
/// is given one (run_compiler) and keeps the lock while it runs.
class folder_lock {
public:
  folder_lock(int folder_fd, fs::path const& path) : file_(open_in(folder_fd, lock_name, O_RDWR | O_CREAT, 0600)) {
    if (file_.get() < 0 && (errno == EROFS || errno == EACCES)) {
      int const refused = errno;
      file_ = descriptor(open_in(folder_fd, lock_name, O_RDONLY));
      if (file_.get() < 0 && errno == ENOENT) return;
      if (file_.get() < 0) errno = refused;
    }
    if (file_.get() < 0) kestro_throw("GPU JIT: cannot open lock file " + path.native() + ": " + system_text(errno));
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) kestro_throw("GPU JIT: cannot lock " + path.native() + ": " + system_text(errno));
    }
  }
  /// The locked descriptor, or -1 when no lock is taken.
  int get() const { return file_.get(); }

private:
  descriptor file_;  // closing it releases the lock
};

/// The library of the folder opened for reading without following a link, or
/// -1 when there is none to open (a build then makes it). A link is refused;
/// a library that is there but cannot be opened now (no descriptor left) is
/// an error, never a reason to build it again.
int open_library(int folder_fd, fs::path const& library) {
  int const fd = open_in(folder_fd, library_name, O_RDONLY);
  if (fd < 0 && errno == ELOOP) refuse_library(library, a_link);
  if (fd < 0 && !no_file_there(errno)) {
    kestro_throw("GPU JIT: cannot open " + library.native() + ": " + system_text(errno));
  }
  return fd;
}

/// Removes the library of the folder (a link there is removed, not followed);
/// its absence is fine. Called before "kernel.cu" takes a new source: the
/// library then never lies beside a source it was not built from, so the time
/// rule of needs_build is only asked about a library of the current source.
void remove_stale_library(int folder_fd, fs::path const& library) {
  if (::unlinkat(folder_fd, library_name, 0) != 0 && errno != ENOENT) {
    kestro_throw("GPU JIT: cannot remove stale library " + library.native() + ": " + system_text(errno));
  }
}

/// True unless "kernel.cu" is present and not newer than the open library.
/// Equal times count as up to date: this holds only because a library is
/// removed before its source changes (remove_stale_library), so a library and
/// a source in one timestamp tick are a source and the library built from it.
bool needs_build(int folder_fd, int library_fd) {
  struct stat kernel_status {};
  struct stat library_status {};
  if (library_fd < 0 || ::fstat(library_fd, &library_status) != 0) return true;
  if (::fstatat(folder_fd, kernel_name, &kernel_status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  timespec const& k = kernel_status.st_mtim;
  timespec const& l = library_status.st_mtim;
  return k.tv_sec > l.tv_sec || (k.tv_sec == l.tv_sec && k.tv_nsec > l.tv_nsec);
}

/// Runs `program` with `arguments` (no shell, no PATH search) in the folder
/// `folder_fd` as its working folder, its standard output and error into the
/// folder's log (created anew), and answers its exit code, or minus the signal
/// number that ended it. The working folder is the open folder itself, so the
/// relative names the compiler is given reach the files of that folder even if
/// a path to it were changed meanwhile. The key's locked descriptor
/// `lock_fd` (-1: none) is handed to the compiler as descriptor 3, so that
/// the compiler and whatever it starts hold the key's lock too: when the
/// caller alone is killed, its compiler still keeps other builds of the key
/// from starting (and from writing the same temporary library) until it ends.
int run_compiler(std::string const& program, std::vector<std::string> const& arguments, int folder_fd,
                 int lock_fd, fs::path const& log) {
  descriptor log_file(open_in(folder_fd, log_name, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (log_file.get() < 0) kestro_throw("GPU JIT: cannot write " + log.native() + ": " + system_text(errno));
  // A caller that closed its standard streams gives the folder and the log
  // descriptors 0 to 2, which the child's own streams replace: the log moves
  // above them, and the child changes folder before its streams are set.
  if (log_file.get() <= 2) {
    descriptor moved(::fcntl(log_file.get(), F_DUPFD_CLOEXEC, 3));
    if (moved.get() < 0) kestro_throw("GPU JIT: cannot write " + log.native() + ": " + system_text(errno));
    log_file = std::move(moved);
  }
  // The lock goes to descriptor 3 once the child's streams are set (the log
  // may stand there by then). A lock descriptor at 0 to 3 (a caller without
  // standard streams) is moved above them, so that no earlier action of the
  // child replaces it.
  descriptor moved_lock(-1);
  if (lock_fd >= 0 && lock_fd <= 3) {
    moved_lock = descriptor(::fcntl(lock_fd, F_DUPFD_CLOEXEC, 4));
    if (moved_lock.get() < 0) kestro_throw("GPU JIT: cannot start " + program + ": " + system_text(errno));
    lock_fd = moved_lock.get();
  }
  // Resolved now: after the change of working folder a relative name would
  // point into the key folder.
  std::error_code unresolved;
  fs::path const absolute = fs::absolute(program, unresolved);
  std::string const executable = unresolved ? program : absolute.native();

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The caller's environment but for TMPDIR, which names the key folder (the
  // child's working folder, so "."): nvcc hands TMPDIR to a shell, which would
  // read a "$" or a quote in the caller's value, and its temporary files then
  // stay in a folder only this user can enter, beside the build they belong to.
  static constexpr char tmpdir_entry[] = "TMPDIR=.";
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(tmpdir_entry));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int const error = posix_spawn_file_actions_init(&actions); error != 0) {
    kestro_throw("GPU JIT: cannot start " + program + ": " + system_text(error));
  }
  int error = posix_spawn_file_actions_addfchdir_np(&actions, folder_fd);
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_file.get(), 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, log_file.get(), 2);
  // A duplicate made by the child does not close on exec.
  if (error == 0 && lock_fd >= 0) error = posix_spawn_file_actions_adddup2(&actions, lock_fd, 3);
  // The compiler starts with the default action for the signals a caller may
  // ignore for itself (an interpreter ignores SIGPIPE and SIGXFSZ), so that a
  // broken pipe or an oversized file among its own children ends them as it
  // expects, and with no signal blocked by the calling thread.
  posix_spawnattr_t attributes;
  if (error == 0) error = posix_spawnattr_init(&attributes);
  bool const attributes_made = error == 0;
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigemptyset(&mask);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
#ifdef SIGXFZ
  sigaddset(&defaults, SIGXFZ);
#endif
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  if (error == 0) error = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  if (attributes_made) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) kestro_throw("GPU JIT: cannot start " + program + ": " + system_text(error));
  log_file.close();
  moved_lock.close();

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A process that ignores SIGCHLD has its children reaped by the kernel:
    // the status is lost, and the checks of the output decide.
    if (errno == ECHILD) return 0;
    if (errno != EINTR) kestro_throw("GPU JIT: cannot wait for " + program + ": " + system_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

/// The last `log_tail_bytes` of the folder's log, or all of it; "" when it
/// cannot be read.
std::string log_tail(int folder_fd) {
  descriptor file(open_in(folder_fd, log_name, O_RDONLY));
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

/// Removes the temporary library of a key folder when it goes out of scope,
/// unless it was renamed into place (`installed`).
class partial_file_guard {
public:
  explicit partial_file_guard(int folder_fd) : folder_fd_(folder_fd) {}
  ~partial_file_guard() {
    if (folder_fd_ >= 0) ::unlinkat(folder_fd_, partial_library_name, 0);
  }
  partial_file_guard(partial_file_guard const&) = delete;
  partial_file_guard& operator=(partial_file_guard const&) = delete;
  /// The file now has the library's name: nothing is left to remove.
  void installed() { folder_fd_ = -1; }

private:
  int folder_fd_;
};

/// Compiles "kernel.cu" of the open folder into a temporary library, renames
/// it into place and answers it opened for loading: the file the compiler
/// wrote, opened without following a link and checked, not whatever a name
/// points to later. `lock_fd` is the key's locked descriptor, which the
/// compiler holds while it runs.
descriptor build_library(std::string const& compiler, int folder_fd, int lock_fd, fs::path const& folder) {
  cuda_detail::arch_words const arch = cuda_detail::gpu_arch_words();
  fs::path const partial = folder / partial_library_name;
  fs::path const library = folder / library_name;
  fs::path const log = folder / log_name;

  // A fresh file of this user: nothing left at the temporary name, not even a
  // link, is written through.
  ::unlinkat(folder_fd, partial_library_name, 0);
  if (descriptor fresh(open_in(folder_fd, partial_library_name, O_WRONLY | O_CREAT | O_EXCL, 0700));
      fresh.get() < 0) {
    kestro_throw("GPU JIT: cannot create " + partial.native() + ": " + system_text(errno));
  }
  // From here on every way out but the rename into place removes the
  // temporary file: a compiler that cannot be started, that fails or whose
  // output is refused leaves nothing behind.
  partial_file_guard partial_guard(folder_fd);
  std::vector<std::string> const arguments = {"-shared", "-O2", "--use_fast_math", arch.gencode, arch.target,
                                              kernel_name, "-o", partial_library_name};
  int const code = run_compiler(compiler, arguments, folder_fd, lock_fd, log);
  if (code != 0) {
    std::string message = "GPU JIT: nvcc failed with exit code " + std::to_string(code);
    std::string const tail = log_tail(folder_fd);
    if (!tail.empty()) message += " \u2014 log: " + log.native() + " \u2014 output:\n" + tail;
    kestro_throw(message);
  }
  descriptor built(open_in(folder_fd, partial_library_name, O_RDONLY));
  struct stat status {};
  // Output that is there but cannot be opened or examined now (no descriptor
  // left) is reported as such, not as missing output.
  if ((built.get() < 0 && !no_file_there(errno)) || (built.get() >= 0 && ::fstat(built.get(), &status) != 0)) {
    kestro_throw("GPU JIT: cannot open the output of nvcc for " + library.native() + ": " + system_text(errno));
  }
  // The empty file made above is no output. These failures name the library
  // the build was for: the temporary file is gone by then.
  if (built.get() < 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    kestro_throw("GPU JIT: nvcc did not produce " + library.native());
  }
  if (status.st_uid != ::geteuid()) refuse_library(partial, not_private);
  if (!whole_shared_object(built.get(), static_cast<std::uint64_t>(status.st_size))) {
    kestro_throw("GPU JIT: nvcc did not produce a whole shared object at " + library.native());
  }
  // On the disk before its name: after a crash the library's name then
  // stands for the whole file or for none.
  if (::fchmod(built.get(), 0700) != 0 || ::fsync(built.get()) != 0 ||
      ::renameat(folder_fd, partial_library_name, folder_fd, library_name) != 0) {
    kestro_throw("GPU JIT: cannot install " + library.native() + ": " + system_text(errno));
  }
  partial_guard.installed();
  ::fsync(folder_fd);  // the new name; a folder that cannot be synced still holds it
  return built;
}

/// True when an object of the loader's list is loaded at `base`.
bool loaded_at(ElfW(Addr) base) {
  struct search {
    ElfW(Addr) base;
    bool found;
  } wanted{base, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* const s = static_cast<search*>(data);
        s->found = s->found || info->dlpi_addr == s->base;
        return 0;
      },
      &wanted);
  return wanted.found;
}

/// The descriptors of libraries still loaded after their module let them go,
/// by file (device and inode). The loader knows such a library by the name
/// "/proc/self/fd/<fd>" it was opened with, so the descriptor stays open while
/// the library is loaded (its number must never name another file); a later
/// load of the same file takes the descriptor back, so a file keeps one
/// however often it is requested. Never destroyed: modules may be released
/// while the process ends.
class kept_descriptors {
public:
  static kept_descriptors& instance() {
    static auto* const kept = new kept_descriptors;
    return *kept;
  }
  /// Keeps `fd` open for its file. A file kept already (a hard link under
  /// another key) leaves `fd` open untracked: its name is known to the loader too.
  void keep(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    std::lock_guard<std::mutex> const guard(lock);
    by_file.emplace(std::make_pair(status.st_dev, status.st_ino), fd);
  }
  /// The kept descriptor of the file `status` describes, handed over to the
  /// caller; -1 when none is kept. Closes first the kept descriptors whose
  /// library is loaded no more (its other holder let it go; a replaced
  /// library's file is requested no more), which the loader has forgotten.
  int take(struct stat const& status) {
    std::lock_guard<std::mutex> const guard(lock);
    for (auto entry = by_file.begin(); entry != by_file.end();) {
      if (void* const loaded = dlopen(descriptor_path(entry->second).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        ++entry;
      } else {
        ::close(entry->second);
        entry = by_file.erase(entry);
      }
    }
    auto const found = by_file.find(std::make_pair(status.st_dev, status.st_ino));
    if (found == by_file.end()) return -1;
    int const fd = found->second;
    by_file.erase(found);
    return fd;
  }

private:
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, int> by_file;
};

/// Closes a library loaded from the descriptor `fd`, then gives up the
/// descriptor. The loader knows a loaded library by the names it was opened
/// with, and a later dlopen of one of them answers that library whatever file
/// the name reaches by then. When the library is still loaded after the close
/// (another holder, or a library the loader never unloads), its name
/// "/proc/self/fd/<fd>" must keep naming it: the descriptor is then kept open
/// (kept_descriptors) for the next load of that file.
void close_library(void* handle, int fd) {
  link_map* map = nullptr;
  bool const located = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map;
  ElfW(Addr) const base = located ? map->l_addr : 0;
  dlclose(handle);
  if (fd < 0) return;
  bool still_loaded = false;
  if (located) {
    still_loaded = loaded_at(base);
  } else if (void* again = dlopen(descriptor_path(fd).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(again);
    still_loaded = true;
  }
  if (still_loaded) kept_descriptors::instance().keep(fd);
  else ::close(fd);
}

} // namespace

namespace gpu_jit_detail {

void (*on_release)() = nullptr;
void (*on_wait_for_release)() = nullptr;

/// Serialises the builds and loads of one key folder in this process and
/// orders the close of its released modules before the next load of the
/// folder, so that a load never takes up the mapping of a module its holders
/// gave up: it maps the library the folder holds at that moment (a file the
/// loader has mapped already, it shares).
struct key_lock {
  std::mutex mutex;
  /// Notified, under `mutex`, each time a module of the folder is closed.
  std::condition_variable closed;
  /// The modules handed out from the folder whose library is still open (the
  /// address identifies the entry its destructor removes). Guarded by `mutex`.
  std::vector<std::pair<GpuJitModule const*, std::weak_ptr<GpuJitModule>>> open;

  /// Whether a module of the folder was released but has not closed its
  /// library yet (its destructor waits for `mutex` or is about to). Only tests
  /// for expiry: taking a strong reference here could run a destructor that
  /// needs `mutex`, which the caller holds.
  bool release_pending() const {
    return std::any_of(open.begin(), open.end(), [](auto const& entry) { return entry.second.expired(); });
  }
};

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
    // An empty part would give one folder a second key ("k/", "a//b").
    if (part.empty() || part == "." || part == "..") valid = false;
    // A folder below another key's folder must not take the name of one of
    // the files the cache keeps there: the two keys would block each other.
    if (start != 0 && std::find(std::begin(folder_file_names), std::end(folder_file_names), part) !=
                          std::end(folder_file_names)) {
      valid = false;
    }
    start = end + 1;
  }
  if (valid) return;
  // A NUL byte of the key is shown as the two characters "\0".
  std::string shown;
  for (char const c : key) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  kestro_throw("GPU JIT: invalid cache key: " + shown);
}

} // namespace gpu_jit_detail

GpuJitModule::~GpuJitModule() {
  if (!library_handle) {
    if (library_file >= 0) ::close(library_file);
    return;
  }
  if (!loaded_from) {
    close_library(library_handle, library_file);
    return;
  }
  if (gpu_jit_detail::on_release) gpu_jit_detail::on_release();
  std::lock_guard<std::mutex> guard(loaded_from->mutex);
  close_library(library_handle, library_file);
  auto& open = loaded_from->open;
  open.erase(std::remove_if(open.begin(), open.end(), [this](auto const& entry) { return entry.first == this; }),
             open.end());
  loaded_from->closed.notify_all();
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

std::shared_ptr<gpu_jit_detail::key_lock> GpuJitCache::build_lock(std::string const& folder) {
  std::lock_guard<std::mutex> guard(lock);
  std::shared_ptr<gpu_jit_detail::key_lock>& entry = build_locks[folder];
  if (!entry) entry = std::make_shared<gpu_jit_detail::key_lock>();
  return entry;
}

std::shared_ptr<GpuJitModule> GpuJitCache::get_or_build(std::string const& key, std::string const& source) {
  if (std::shared_ptr<GpuJitModule> module = live(key)) return module;
  gpu_jit_detail::check_key(key);

  std::string const toolkit = cuda_toolkit_root();
  if (toolkit.empty()) kestro_throw("GPU JIT: set CUDA_PATH (Windows) or CUDA_HOME to the CUDA toolkit root");
  std::string const compiler = nvcc_path(toolkit);
  if (!fs::exists(compiler)) kestro_throw("GPU JIT: nvcc not found at " + compiler);

  fs::path const root = gpu_jit_detail::cache_root();
  fs::path const folder = root / key;
  descriptor const key_folder = open_key_folder(root, key, folder);

  // One build of a key folder at a time: threads of this process queue on the
  // mutex, other processes on the lock file. A module of the folder released
  // on another thread may not have closed its library yet: wait for that close.
  std::shared_ptr<gpu_jit_detail::key_lock> const key_state = build_lock(folder.lexically_normal().native());
  std::unique_lock<std::mutex> key_guard(key_state->mutex);
  if (key_state->release_pending()) {
    if (gpu_jit_detail::on_wait_for_release) gpu_jit_detail::on_wait_for_release();
    key_state->closed.wait(key_guard, [&] { return !key_state->release_pending(); });
  }
  folder_lock const file_guard(key_folder.get(), folder / lock_name);
  if (std::shared_ptr<GpuJitModule> module = live(key)) return module;

  fs::path const library_path = folder / library_name;
  // A new source first takes the old library away, under the folder's lock:
  // a rewrite within the library's timestamp tick, or a build that fails or is
  // killed after the rewrite (in any process), then leaves no library to be
  // taken for the new source's. The library goes only once the source is open
  // for its rewrite: a source that cannot be opened now (no descriptor left)
  // fails the request and keeps both as they were.
  if (!file_holds(key_folder.get(), kernel_name, source) &&
      !write_file(key_folder.get(), kernel_name, source,
                  [&] { remove_stale_library(key_folder.get(), library_path); })
           .empty()) {
    kestro_throw("GPU JIT: cannot write " + (folder / kernel_name).native());
  }
  // The header is this system's own text; only a build needs it current.
  std::string const header_failure = file_holds(key_folder.get(), header_name, gpu_integration_header())
                                         ? std::string()
                                         : write_file(key_folder.get(), header_name, gpu_integration_header());

  descriptor library(open_library(key_folder.get(), library_path));
  // A cut or garbled library (one file of this user's, checked below) is no
  // library: it is removed and built again instead of being loaded.
  if (struct stat found {}; library.get() >= 0 && ::fstat(library.get(), &found) == 0 && S_ISREG(found.st_mode) &&
                            private_to_user(found) &&
                            !whole_shared_object(library.get(), static_cast<std::uint64_t>(found.st_size))) {
    library = descriptor(-1);
    remove_stale_library(key_folder.get(), library_path);
  }
  if (needs_build(key_folder.get(), library.get())) {
    // A build against a stale header would be reported as success.
    if (!header_failure.empty()) {
      kestro_throw("GPU JIT: cannot write " + (folder / header_name).native() + ": " + header_failure);
    }
    library = build_library(compiler, key_folder.get(), file_guard.get(), folder);
  }
  // Checked and loaded through one descriptor: the file loaded is the file checked.
  struct stat status {};
  if (::fstat(library.get(), &status) != 0 || !S_ISREG(status.st_mode)) refuse_library(library_path, not_a_file);
  if (!private_to_user(status)) refuse_library(library_path, not_private);
  // A file still loaded through a kept descriptor is loaded by that one's name.
  if (int const kept = kept_descriptors::instance().take(status); kept >= 0) library = descriptor(kept);

  auto module = std::make_shared<GpuJitModule>();
  module->library_file = library.release();
  module->library_handle = dlopen(descriptor_path(module->library_file).c_str(), RTLD_NOW);
  if (!module->library_handle) {
    char const* text = dlerror();
    kestro_throw(std::string("GPU JIT: dlopen failed: ") + (text ? text : ""));
  }
  module->launch = dlsym(module->library_handle, "kestro_gpu_jit_launch");
  if (!module->launch) kestro_throw("GPU JIT: dlsym kestro_gpu_jit_launch failed");
  // The module takes its folder's lock only once nothing can fail any more: a
  // module dropped here is closed without it (this thread holds it).
  key_state->open.emplace_back(module.get(), module);
  try {
    std::lock_guard<std::mutex> guard(lock);
    modules[key] = module;
  } catch (...) {
    key_state->open.pop_back();
    throw;
  }
  module->loaded_from = key_state;
  return module;
}

} // namespace kestro::core::functor
