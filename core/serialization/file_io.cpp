#include "core/serialization/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestro::core::serialization {

namespace {

/// A file buffer over a descriptor it owns (and closes); libstdc++'s, so that
/// reading, seeking and the stream errors are those of std::filebuf.
using descriptor_buffer = __gnu_cxx::stdio_filebuf<char>;

/// Links followed before a path counts as a loop, as the kernel counts them.
constexpr int max_link_hops = 40;

/// The folder part of `path` with its final slash ("" for a bare name).
std::string folder_prefix(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/// Whether the link `path` (whose status is `link`) may be followed: as the
/// kernel's symbolic-link protection has it, a link in a sticky folder that
/// everybody may write is followed only when the effective user or the
/// folder's owner owns it, so nobody can plant a link there that points a
/// save at another user's file.
bool may_follow(std::string const& path, struct stat const& link) {
  if (link.st_uid == ::geteuid()) return true;
  std::string const folder = folder_prefix(path);
  struct stat st;
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
  bool const shared_sticky = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
  return !shared_sticky || st.st_uid == link.st_uid;
}

/// `path` with the symbolic links of its last component followed: the file a
/// plain open of `path` for writing would reach. A link to a missing file
/// resolves to that file. Sets `error` and answers "" on a loop, on a link
/// that may not be followed (EACCES, see may_follow) or on a failure.
std::string real_target(std::string path, int& error) {
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!may_follow(path, st)) {
      error = EACCES;
      return {};
    }
    std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      ssize_t const n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) {
        error = errno;
        return {};
      }
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    std::string link(text.begin(), text.end());
    path = !link.empty() && link.front() == '/' ? link : folder_prefix(path) + link;
  }
  error = ELOOP;
  return {};
}

/// ".kestro-" and six random letters or digits.
std::string temporary_name(std::mt19937_64& random) {
  static char const alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".kestro-";
  for (int k = 0; k < 6; ++k) name += alphabet[random() % (sizeof alphabet - 1)];
  return name;
}

/// A file buffer that takes `fd` over, or null when it cannot (`fd` is then
/// closed): whatever happens, `fd` is the caller's no more. When memory runs
/// out the error passes on with `fd` closed. The buffer's own room is taken
/// first, while `fd` is still ours to close; its constructor can fail only
/// after it took `fd` (it makes its array once the descriptor is adopted), and
/// then the half-made buffer closes `fd` as it is taken apart.
std::unique_ptr<descriptor_buffer> adopt(int fd, std::ios::openmode mode) {
  void* room = nullptr;
  try {
    room = ::operator new(sizeof(descriptor_buffer));
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::unique_ptr<descriptor_buffer> buffer;
  try {
    buffer.reset(new (room) descriptor_buffer(fd, mode));
  } catch (...) {
    ::operator delete(room);
    throw;
  }
  if (buffer->is_open()) return buffer;
  ::close(fd);
  return nullptr;
}

/// The access ACL, kept as an extended attribute of that name.
constexpr char const access_acl[] = "system.posix_acl_access";

/// Reads what `read` (a getxattr or listxattr call given a buffer and its size)
/// answers into `value`; false with errno set when it fails. The size is asked
/// first; when the value grows in between (ERANGE) it is asked again.
template <class Read>
bool read_attribute_bytes(Read const& read, std::vector<char>& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t const size = read(nullptr, 0);
    if (size < 0) return false;
    // A byte more than asked for: with no room at all the call would answer
    // a size again instead of the value.
    value.resize(static_cast<std::size_t>(size) + 1);
    ssize_t const n = read(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

/// Whether the attribute `name` describes the old contents rather than the
/// file: file capabilities and integrity hashes. A plain write drops or
/// renews them; handing them to new contents would vouch for what they never saw.
bool bound_to_contents(char const* name) {
  return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
         std::strcmp(name, "security.evm") == 0;
}

/// Gives the new file `fd` the extended attributes of the regular file `from`,
/// as a plain write would have left them: false with errno set when the access
/// ACL cannot be kept (the new file would be open to users the old one kept
/// out, or closed to users it let in). The new file's own ACL, taken from its
/// folder's default ACL, goes when the old file has none. Other attributes
/// that cannot be read or set (trusted.* for a user but root, a file system
/// without them) are left out.
bool copy_attributes(std::string const& from, int fd) {
  char const* const path = from.c_str();
  std::vector<char> value;
  if (read_attribute_bytes([&](char* to, std::size_t size) { return ::lgetxattr(path, access_acl, to, size); },
                           value)) {
    if (::fsetxattr(fd, access_acl, value.data(), value.size(), 0) != 0) return false;
  } else if (errno == ENODATA || errno == ENOTSUP) {
    if (::fremovexattr(fd, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  } else {
    return false;
  }
  std::vector<char> names;
  if (!read_attribute_bytes([&](char* to, std::size_t size) { return ::llistxattr(path, to, size); }, names))
    return true;
  // The list is a run of names, each ended by a zero byte.
  for (std::size_t at = 0; at < names.size();) {
    char const* const name = names.data() + at;
    std::size_t const length = ::strnlen(name, names.size() - at);
    at += length + 1;
    if (at > names.size() || length == 0) break;  // a list cut short
    if (std::strcmp(name, access_acl) == 0 || bound_to_contents(name)) continue;
    if (read_attribute_bytes([&](char* to, std::size_t size) { return ::lgetxattr(path, name, to, size); }, value))
      (void)::fsetxattr(fd, name, value.data(), value.size(), 0);
  }
  return true;
}

std::string with_cause(std::string text, int error) {
  return text + ": " + std::strerror(error);
}

} // namespace

struct replacement_file::state {
  std::string path;      ///< as the caller named it (for messages)
  std::string target;    ///< the real target, renamed over by commit
  std::string temporary; ///< empty until the temporary file exists
  int fd = -1;           ///< the temporary file, owned by `file` once that is made
  std::unique_ptr<std::filebuf> file;
  std::ostream out{nullptr};
  bool committed = false;

  /// Removes the temporary file unless commit() succeeded (also when the
  /// replacement_file was never made whole).
  ~state() {
    if (!committed) abandon();
  }

  /// Creates the temporary file; false (with errno set) when that cannot be done.
  bool open() {
    int error = 0;
    target = real_target(path, error);
    if (target.empty() || target.back() == '/') {
      errno = error ? error : EISDIR;
      return false;
    }
    struct stat existing;
    bool const exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
      errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    // The rename needs only the folder: refuse, as a plain open for writing
    // would, a file the effective user may not write (its mode, a read-only
    // file system, an immutable file). Root passes the mode bits as it would
    // in an open.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    std::string const folder = folder_prefix(target);
    std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string candidate = folder + temporary_name(random);
      // A new file gets 0666 as a plain open would ask for it (the umask
      // applies). One that replaces an existing file is the owner's alone
      // until it has the old file's owner, attributes and mode: whoever opened
      // it before then would keep reading through that descriptor whatever
      // the old file let them read.
      mode_t const made_mode = exists ? 0600 : 0666;
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, made_mode);
      if (fd >= 0) temporary = std::move(candidate);
      else if (errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (exists) {
      // The replacement takes the old file's place: keep its owner where this
      // process may set it, then its ACL and other extended attributes, then
      // its permission bits: at no step is the file open to anyone the old
      // one kept out.
      struct stat made;
      // A user may not give a file away but may give it any group of its own:
      // when the owner cannot be kept, the group still is where it may be.
      if (::fstat(fd, &made) == 0 && (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
          ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && made.st_gid != existing.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
      if (!copy_attributes(target, fd) || ::fchmod(fd, existing.st_mode & 0777) != 0) {
        int const failure = errno;
        abandon();
        errno = failure;
        return false;
      }
    }
    return true;
  }

  /// Closes and removes the temporary file.
  void abandon() noexcept {
    out.rdbuf(nullptr);
    if (file) file.reset();  // owns the descriptor once made
    else if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    temporary.clear();
  }
};

replacement_file::replacement_file(std::string const& path) : own(std::make_unique<state>()) {
  own->path = path;
  if (own->open()) {
    int const fd = std::exchange(own->fd, -1);  // the buffer's from here on, made or not
    own->file = adopt(fd, std::ios::out | std::ios::binary);
    if (own->file) own->fd = fd;
    else own->abandon();
  }
  // A buffer that was never opened takes no byte: the first write fails.
  if (!own->file) own->file = std::make_unique<std::filebuf>();
  own->out.rdbuf(own->file.get());
}

replacement_file::~replacement_file() = default;

bool replacement_file::is_open() const noexcept { return !own->temporary.empty() && own->file->is_open(); }

std::ostream& replacement_file::stream() noexcept { return own->out; }

void replacement_file::commit() {
  if (!is_open()) throw std::runtime_error("cannot open " + own->path + " for writing");
  if (own->file->pubsync() != 0) throw std::runtime_error(with_cause("cannot write " + own->path, errno));
  if (::fsync(own->fd) != 0) throw std::runtime_error(with_cause("cannot write " + own->path, errno));
  if (own->file->close() == nullptr) throw std::runtime_error(with_cause("cannot write " + own->path, errno));
  // Nothing after the rename may fail: the file is then saved.
  std::string const folder = folder_prefix(own->target);
  if (std::rename(own->temporary.c_str(), own->target.c_str()) != 0)
    throw std::runtime_error(with_cause("cannot replace " + own->path, errno));
  own->committed = true;
  // Make the rename itself durable; the new file is in place whatever this gives.
  int const dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

struct input_file::state {
  std::unique_ptr<descriptor_buffer> file;
  std::istream in{nullptr};
  bool special = false;
};

input_file::input_file(std::string const& path) : own(std::make_unique<state>()) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    own->special = true;
    ::close(fd);
    return;
  }
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  own->file = adopt(fd, std::ios::in | std::ios::binary);
  own->in.rdbuf(own->file.get());
}

input_file::~input_file() = default;

bool input_file::is_open() const noexcept { return own->file && own->file->is_open(); }

bool input_file::is_special() const noexcept { return own->special; }

std::istream& input_file::stream() noexcept { return own->in; }

} // namespace kestro::core::serialization
