// Checks on a shared library's file made before the loader maps it, shared by
// the CUDA runtime probe and the GPU module cache. Internal to core/functor.
//
//   if (whole_shared_object(fd, size)) handle = dlopen(descriptor_path(fd).c_str(), RTLD_NOW);
#pragma once

#include <cstdint>
#include <string>

namespace kestro::core::functor::shared_object_detail {

/// True when the open file `fd` of `size` bytes is a whole shared object of
/// this machine's class: its header and every table and loaded segment it
/// names lie inside the file. The loader maps the segments; a part of one
/// beyond the end of a cut file (a copy or build cut short, a disk that
/// filled) would end the process with a bus error at first touch, so such a
/// file is taken for no library at all.
bool whole_shared_object(int fd, std::uint64_t size);

/// The name under which the loader opens the file of descriptor `fd`:
/// "/proc/self/fd/<fd>", the file itself, whatever its names point to by then.
/// The loader knows a library by this name while it stays loaded, so the
/// descriptor must stay open as long as the library does.
std::string descriptor_path(int fd);

} // namespace kestro::core::functor::shared_object_detail
