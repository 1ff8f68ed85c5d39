// Class versions kept where cereal keeps them: the table of this module's
// declared versions (cereal::detail::Versions) and each archive's own record
// of the classes it has met. cereal keeps that record private and reaches it
// only for the static type of a versioned serialize call; handler records
// need it for a dynamic class known by its type hash alone. The explicit
// instantiations below name the private members (explicit instantiation is
// exempt from access checking), so cereal's versioned serialization and these
// functions share one record per archive.
#include "core/serialization/class_version.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <cereal/archives/binary.hpp>
#include <cereal/details/helpers.hpp>
#include <cereal/details/static_object.hpp>

#include "core/serialization/checked_io.hpp"

namespace kestro::core::serialization {
namespace {

using output_base = cereal::OutputArchive<cereal::BinaryOutputArchive, cereal::AllowEmptyClassElision>;
using input_base = cereal::InputArchive<cereal::BinaryInputArchive, cereal::AllowEmptyClassElision>;

struct output_versions {
  using type = std::unordered_set<cereal::size_type> output_base::*;
  friend type member(output_versions);
};
struct input_versions {
  using type = std::unordered_map<std::size_t, std::uint32_t> input_base::*;
  friend type member(input_versions);
};

template <class Tag, typename Tag::type Member>
struct expose {
  friend typename Tag::type member(Tag) { return Member; }
};

template struct expose<output_versions, &output_base::itsVersionedTypes>;
template struct expose<input_versions, &input_base::itsVersionedTypes>;

/// Guards the class-version table. cereal's own lock of the table locks nothing
/// unless cereal is built thread-safe, and a class's first save enters it into
/// the table, so archives saved on two threads would write it at once.
std::mutex& version_table_lock() {
  static std::mutex lock;
  return lock;
}

cereal::detail::Versions& version_table() {
  // The lock is made before the table so that it outlives it at exit.
  (void)version_table_lock();
  return cereal::detail::StaticObject<cereal::detail::Versions>::getInstance();
}

} // namespace

std::uint32_t declare_class_version(std::size_t type_hash, std::uint32_t version) {
  cereal::detail::Versions& table = version_table();
  std::lock_guard const lock(version_table_lock());
  return table.find(type_hash, version);
}

std::uint32_t class_version(std::size_t type_hash) { return declare_class_version(type_hash, 0); }

std::uint32_t save_class_version(cereal::BinaryOutputArchive& ar, std::size_t type_hash) {
  std::uint32_t const version = class_version(type_hash);
  auto& met = static_cast<output_base&>(ar).*member(output_versions{});
  if (!met.contains(type_hash)) {
    save_uint32(ar, version);
    met.insert(type_hash);
  }
  return version;
}

std::uint32_t load_class_version(cereal::BinaryInputArchive& ar, std::size_t type_hash) {
  auto& met = static_cast<input_base&>(ar).*member(input_versions{});
  if (auto const found = met.find(type_hash); found != met.end()) return found->second;
  std::uint32_t const version = load_uint32(ar);
  met.emplace(type_hash, version);
  return version;
}

} // namespace kestro::core::serialization
