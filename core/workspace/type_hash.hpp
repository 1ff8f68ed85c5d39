// The 64-bit type hash that keys the rows of the session entity table and
// stands before every entity of a session record.
//
//   std::uint64_t h = kestro::core::workspace::type_name_hash(typeid(parameter_t));
//
// It is the 64-bit multiply-and-shift hash of the class's platform type name
// (the mangled name, without the '*' that marks internal linkage) with seed
// 0xc70f6907. This is the same value the platform's std::type_info::hash_code
// gives here, but it is computed by our own code, so records do not depend on
// the standard library's choice of hash: a record written by one build reads in
// any other build whose compiler mangles the class names alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace kestro::core::workspace {

/// Seed of the type hash.
inline constexpr std::uint64_t type_hash_seed = 0xc70f6907u;

/// The 64-bit hash of `size` bytes at `data` with `seed`: eight-byte words
/// are read little-endian, each mixed and folded into the running value; the
/// last 1 to 7 bytes are folded in as one little-endian word; two final mixes.
std::uint64_t hash_bytes64(void const* data, std::size_t size, std::uint64_t seed) noexcept;

/// The type hash of a class: hash_bytes64 over its platform type name with
/// type_hash_seed.
std::uint64_t type_name_hash(std::type_info const& type) noexcept;

/// Whether two type identities name one class: the same object, or equal
/// platform type names, so a handle made in another module (which carries its
/// own type information) still finds its row. Names of internal linkage
/// (leading '*') are equal only as the same object.
bool same_type(std::type_info const& a, std::type_info const& b) noexcept;

} // namespace kestro::core::workspace
