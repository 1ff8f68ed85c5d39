/*
 * Judges an ELF file by reading its header and then its program headers through an open
 * descriptor, comparing the offsets and lengths they give with the file's size. The order matters:
 * the table's place must be checked before it is read, and the table read before its segments are
 * compared.
 */
#include "core/functor/shared_object.hpp"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestro::core::functor::shared_object_detail {

namespace {

/// Reads exactly `size` bytes at `offset` of `fd`; false when the file ends first.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* const bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    // Continues a short read from `done` and leaves the descriptor's own file position untouched.
    ssize_t const got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace

bool whole_shared_object(int fd, std::uint64_t size) {
  ElfW(Ehdr) header {};
  if (size < sizeof header || !read_at(fd, &header, sizeof header, 0)) return false;
  unsigned char const own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != own_class ||
      header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) {
    return false;
  }
  auto const fits = [size](std::uint64_t offset, std::uint64_t length) {
    // Subtracting after the first test cannot wrap, as offset + length could: size 100, offset 90,
    // length 20 compares 20 with 10 and fails.
    return offset <= size && length <= size - offset;
  };
  if (!fits(header.e_phoff, std::uint64_t(header.e_phnum) * header.e_phentsize)) return false;
  if (header.e_shnum != 0 && !fits(header.e_shoff, std::uint64_t(header.e_shnum) * header.e_shentsize)) return false;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_at(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff)) return false;
  return std::all_of(segments.begin(), segments.end(), [&](ElfW(Phdr) const& segment) {
    // Compares p_filesz, not p_memsz: the zero-filled tail of a segment has no bytes in the file.
    return segment.p_type != PT_LOAD || fits(segment.p_offset, segment.p_filesz);
  });
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace kestro::core::functor::shared_object_detail
