// Saves and loads at a caller's path when memory runs out: whichever
// allocation fails, the error passes on, the old file stays as it was, no
// temporary file is left beside it and no descriptor stays open; once the
// allocations succeed the save replaces the file. This binary replaces the
// global operator new so that the n-th allocation can be made to fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "core/serialization/file_io.hpp"
#include "support/open_descriptors.hpp"
#include "support/private_folder.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

namespace fs = std::filesystem;
using kestro::core::serialization::input_file;
using kestro::core::serialization::replacement_file;
using test_support::open_descriptors;

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// How many names `where` holds.
std::size_t entries(fs::path const& where) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(where), fs::directory_iterator()));
}

TEST(file_saves_out_of_memory, keep_the_old_file_and_leave_nothing_open_whichever_allocation_fails) {
  test_folders::private_folder const folder("kestro_file_saves_alloc_");
  fs::path const path = fs::path(folder.path()) / "kept.bin";
  { std::ofstream(path, std::ios::binary) << "old contents"; }
  int const descriptors = open_descriptors();
  long fail_at = 0;
  for (bool saved = false; !saved; ++fail_at) {
    allocations_left = fail_at;
    try {
      replacement_file out(path.string());
      out.stream() << "new contents";
      out.commit();
      saved = true;
    } catch (std::bad_alloc const&) {
    }
    allocations_left = -1;
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    EXPECT_EQ(read_file(path), saved ? "new contents" : "old contents");
    EXPECT_EQ(entries(folder.path()), 1u) << "a temporary file was left";
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  EXPECT_GT(fail_at, 3);  // the state, the names and the file's buffer were each made to fail

  for (long n = 0, done = 0; !done; ++n) {
    ASSERT_LT(n, 100) << "the load never read the file";
    allocations_left = n;
    try {
      input_file in(path.string());
      std::string text((std::istreambuf_iterator<char>(in.stream())), std::istreambuf_iterator<char>());
      done = text == "new contents";
    } catch (std::bad_alloc const&) {
    }
    allocations_left = -1;
    EXPECT_EQ(open_descriptors(), descriptors) << "load, allocation " << n;
  }
}

} // namespace
