// The number of descriptors open in this process, read with the C library
// alone (no operator new), so a test that makes allocations fail can count
// them too.
#pragma once

#include <dirent.h>

namespace test_support {

/// Entries of /proc/self/fd (the listing's own descriptor included); -1 when
/// it cannot be read.
inline int open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return -1;
  int count = 0;
  while (::readdir(listing)) ++count;
  ::closedir(listing);
  return count;
}

} // namespace test_support
