// The files the system saves and loads at paths its callers name: the element
// and material database files and the regressor's training-data file.
//
//   replacement_file out(path);        // a new temporary file beside path's real target
//   if (!out.is_open()) fail(...);     // or let the first write fail
//   write_archive(out.stream());
//   out.commit();                      // flushed, synced, renamed over the target
//
//   input_file in(path);               // never blocks, whatever path names
//   if (in.is_special()) fail(...);    // a FIFO, a device, a socket: refused unread
//   if (in.is_open()) read_archive(in.stream());
//
// A save either replaces the target whole or leaves it as it was: a failed or
// abandoned save removes its temporary file. Saving keeps what a user expects
// of a file written in place: through a symbolic link the link's target is
// replaced and the link stays; an existing file the user may not write is
// refused and left as it is; an existing file keeps its permission bits (and
// its owner and group, as far as the process may set them); a new file gets
// 0666 less the umask.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace kestro::core::serialization {

/// A file written in full before it replaces the file at a path.
///
/// The path's symbolic links are followed (in its last component, as a plain
/// open would follow them, refusing another user's link in a shared sticky
/// folder as the kernel's link protection does) to the real target; the
/// temporary file is created in
/// the target's folder with a short name of its own (O_EXCL), so a target name
/// up to the system's limit can be saved. Nothing is opened when the real
/// target exists and is not a regular file (a folder, a FIFO, a device), when
/// it exists and the effective user may not write it (as a plain open for
/// writing would refuse it), or when its folder is missing or cannot be
/// written: then is_open() is false and every write to stream() fails (writes
/// nothing).
class replacement_file {
public:
  explicit replacement_file(std::string const& path);
  /// Removes the temporary file unless commit() succeeded.
  ~replacement_file();
  replacement_file(replacement_file const&) = delete;
  replacement_file& operator=(replacement_file const&) = delete;

  /// Whether the temporary file was created and takes writes.
  bool is_open() const noexcept;
  /// The temporary file's stream (binary); writes to it fail when !is_open().
  std::ostream& stream() noexcept;
  /// Flushes and syncs the temporary file and renames it over the real target.
  /// Throws std::runtime_error naming the path when a step fails (the target
  /// is then unchanged) or when the file was never opened.
  void commit();

private:
  struct state;
  std::unique_ptr<state> own;
};

/// A file opened for reading without blocking: the path is opened with
/// O_NONBLOCK and checked with fstat on the descriptor that is then read, so
/// a FIFO or a device is never waited on and nothing can be swapped in between.
/// A folder is opened like a file (its first read fails with the stream's
/// error).
class input_file {
public:
  explicit input_file(std::string const& path);
  ~input_file();
  input_file(input_file const&) = delete;
  input_file& operator=(input_file const&) = delete;

  /// Whether the path was opened (a regular file or a folder).
  bool is_open() const noexcept;
  /// Whether the path names something else (a FIFO, a device, a socket); it
  /// was closed unread.
  bool is_special() const noexcept;
  /// The file's stream (binary, seekable); meaningful only when is_open().
  std::istream& stream() noexcept;

private:
  struct state;
  std::unique_ptr<state> own;
};

} // namespace kestro::core::serialization
