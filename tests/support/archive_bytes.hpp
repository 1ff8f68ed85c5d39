// Record bytes in tests and benchmarks: the bytes an output archive receives,
// and their hex text for failures that can be read.
//
//   std::string const bytes = archive_support::archive_bytes([&](auto& ar) { save_handle(ar, h); });
//   EXPECT_EQ(archive_support::hex(bytes), "0100000000000000");
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include <cereal/archives/binary.hpp>

namespace archive_support {

/// The bytes that `write(archive)` puts into a fresh binary output archive,
/// taken after the archive is closed.
template <class Write>
std::string archive_bytes(Write&& write) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive ar(stream);
    write(ar);
  }
  return std::move(stream).str();
}

/// Lower-case hex text of `bytes`, two digits a byte, no separators.
inline std::string hex(std::string const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

} // namespace archive_support
