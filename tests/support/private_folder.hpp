// A fresh folder below the temporary directory, made with mkdtemp (so no other
// process shares it) and removed with everything in it when the object goes.
// A folder for the whole run is a function-local static:
//
//   std::string const& folder() {
//     static test_folders::private_folder const made("kestro_factors_bench_");
//     return made.path();
//   }
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <stdlib.h>

namespace test_folders {

class private_folder {
public:
  /// Makes "<temporary directory>/<prefix>XXXXXX"; throws std::runtime_error
  /// naming the pattern and the system's reason when mkdtemp fails.
  explicit private_folder(std::string const& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
    path_ = std::move(pattern);
  }
  ~private_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  private_folder(private_folder const&) = delete;
  private_folder& operator=(private_folder const&) = delete;

  /// The folder's absolute path, without a trailing separator.
  std::string const& path() const { return path_; }

private:
  std::string path_;
};

} // namespace test_folders
