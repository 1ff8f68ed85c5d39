// The system's binary input archive: cereal's binary input archive that knows
// where its bytes end and carries what loaders need beyond cereal's own state.
//
//   std::ifstream file(path, std::ios::binary);
//   kestro::core::serialization::binary_input_archive in(file, directory_of(path));
//   load_handle(in, setting);          // every record of the system loads from it
//
// Knowing the end lets every length, count and size read from the archive be
// checked against the bytes that remain before anything is allocated
// (checked_io.hpp). The archive also keeps the objects of this archive's
// handler pointer records with the type each was created as, so that a later
// back-reference can be checked before it is used.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include <cereal/archives/binary.hpp>

struct _object;
using PyObject = _object;

namespace kestro::core::serialization {

namespace detail {

class pointer_tracking;

/// A read-only stream buffer that hands out at most a known number of bytes,
/// taken either from memory or from another stream buffer, and knows how many
/// remain. It is the first base of binary_input_archive so that it exists
/// before cereal's archive takes a reference to its stream.
class bounded_source : public std::streambuf {
protected:
  bounded_source(char const* data, std::size_t size);
  bounded_source(std::streambuf* source, std::size_t size);
  ~bounded_source() override;

  std::size_t remaining() const noexcept;
  std::istream& stream() noexcept { return reader; }

  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize showmanyc() override;

private:
  std::streambuf* source = nullptr; ///< null when reading from memory (the get area)
  std::size_t source_left = 0;      ///< bytes still to take from `source`
  std::istream reader;
};

} // namespace detail

/// cereal::BinaryInputArchive with a known end, a base directory and a borrowed
/// Python object. Not copyable or movable; the bytes it reads must outlive it.
class binary_input_archive : private detail::bounded_source, public cereal::BinaryInputArchive {
public:
  /// Reads `stream` from its current position to its end. The stream must be
  /// seekable (std::invalid_argument otherwise) and must not be read by anyone
  /// else while the archive lives.
  explicit binary_input_archive(std::istream& stream, std::string base_directory = {});
  /// Reads the `size` bytes at `data` (null only when size is 0).
  binary_input_archive(void const* data, std::size_t size, std::string base_directory = {});
  ~binary_input_archive() override;

  binary_input_archive(binary_input_archive const&) = delete;
  binary_input_archive& operator=(binary_input_archive const&) = delete;

  /// Bytes not yet read.
  std::size_t bytes_left() const noexcept { return remaining(); }

  /// Directory against which loaders resolve relative file names; empty when none was given.
  std::string base_directory;
  /// Borrowed Python object (no reference is taken or dropped), null unless the
  /// maker of the archive sets it; entity handles loaded from the archive bind it.
  PyObject* archive_python_object = nullptr;

  /// Deepest nesting of handler pointer records a load accepts.
  static constexpr unsigned max_record_depth = 256;

  /// Objects of this archive's pointer records; for the record loaders only.
  detail::pointer_tracking& pointer_records() noexcept { return *tracking; }

private:
  std::unique_ptr<detail::pointer_tracking> tracking;
};

} // namespace kestro::core::serialization
