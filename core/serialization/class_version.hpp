// Class versions: a uint32 written once per class and archive, before the
// first record of that class, and read once per class and archive.
//
//   auto v = save_class_version<setting_t>(out);   // writes 4 bytes the first time only
//   auto v = load_class_version<setting_t>(in);    // reads 4 bytes the first time only
//
// A class is identified by its type hash (typeid(T).hash_code()). The record of
// which classes an archive has met is cereal's own per-archive record, so these
// functions and cereal's versioned serialization agree. Versions come from
// cereal's class-version table of this module: a class never declared gets 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core::serialization {

/// Enters (hash, version) into the class-version table unless the class is
/// there already; answers the version the table holds. Safe to call from several
/// threads at once, as are the functions below (each on its own archive).
std::uint32_t declare_class_version(std::size_t type_hash, std::uint32_t version);

/// The version the table holds for a class, entering 0 when there is none.
std::uint32_t class_version(std::size_t type_hash);

/// Writes the version of the class with `type_hash` when `ar` has not yet
/// written it; answers the version either way.
std::uint32_t save_class_version(cereal::BinaryOutputArchive& ar, std::size_t type_hash);

/// Reads the version of the class with `type_hash` when `ar` has not yet met
/// it, and remembers it; otherwise answers the remembered one.
std::uint32_t load_class_version(cereal::BinaryInputArchive& ar, std::size_t type_hash);

template <class T>
std::uint32_t declare_class_version(std::uint32_t version) {
  return declare_class_version(typeid(T).hash_code(), version);
}

template <class T>
std::uint32_t save_class_version(cereal::BinaryOutputArchive& ar) {
  return save_class_version(ar, typeid(T).hash_code());
}

template <class T>
std::uint32_t load_class_version(cereal::BinaryInputArchive& ar) {
  return load_class_version(ar, typeid(T).hash_code());
}

} // namespace kestro::core::serialization
