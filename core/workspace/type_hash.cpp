// The type hash and type identity comparison of the session entity table.
#include "core/workspace/type_hash.hpp"

#include <cstring>

namespace kestro::core::workspace {
namespace {

constexpr std::uint64_t multiplier = (std::uint64_t{0xc6a4a793u} << 32) + std::uint64_t{0x5bd1e995u};

// The shift brings the top 17 bits down into the low ones, which multiplication alone cannot do,
// since it carries only upwards.
constexpr std::uint64_t mix(std::uint64_t v) noexcept { return v ^ (v >> 47); }

/// Up to eight bytes as one little-endian word.
std::uint64_t load_le(unsigned char const* p, std::size_t n) noexcept {
  std::uint64_t word = 0;
  // Going from the last byte down leaves p[0] lowest on a machine of either byte order: bytes 01
  // 02 give 0x0201.
  for (std::size_t i = n; i > 0; --i) word = (word << 8) | p[i - 1];
  return word;
}

char const* linkage_free_name(std::type_info const& type) noexcept {
  char const* name = type.name();
  return *name == '*' ? name + 1 : name;
}

} // namespace

std::uint64_t hash_bytes64(void const* data, std::size_t size, std::uint64_t seed) noexcept {
  auto const* bytes = static_cast<unsigned char const*>(data);
  // Clearing the low three bits rounds down to whole words: size 13 gives 8 here and leaves 5
  // bytes for the tail.
  std::size_t const whole = size & ~std::size_t{7};
  std::uint64_t hash = seed ^ (static_cast<std::uint64_t>(size) * multiplier);
  for (std::size_t at = 0; at < whole; at += 8) {
    hash ^= mix(load_le(bytes + at, 8) * multiplier) * multiplier;
    hash *= multiplier;
  }
  if (std::size_t const rest = size & 7; rest != 0) {
    // Unlike whole words, the tail skips mix; altering that would change the hashes already stored
    // in session records.
    hash ^= load_le(bytes + whole, rest);
    hash *= multiplier;
  }
  hash = mix(hash) * multiplier;
  return mix(hash);
}

std::uint64_t type_name_hash(std::type_info const& type) noexcept {
  char const* name = linkage_free_name(type);
  return hash_bytes64(name, std::strlen(name), type_hash_seed);
}

bool same_type(std::type_info const& a, std::type_info const& b) noexcept {
  if (&a == &b) return true;
  char const* an = a.name();
  char const* bn = b.name();
  // Separate modules can each have their own class under one marked name, so text equality would
  // prove nothing here.
  if (*an == '*' || *bn == '*') return an == bn;
  return std::strcmp(an, bn) == 0;
}

} // namespace kestro::core::workspace
