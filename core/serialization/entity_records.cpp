// Loading of parameter and constraint handles, the constraint map, and the
// base part of computed parameter nodes.
#include "core/serialization/entity_records.hpp"

#include <cereal/archives/binary.hpp>

#include "core/entities/constraint.hpp"
#include "core/entities/math_parameter.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/input_archive.hpp"

namespace kestro::core::serialization {

// Reads entity handles, the constraint map and the shared start of computed parameter nodes. Both
// load_handle specializations go through load_entity_handle, which asks this function for the
// object to bind; load_constraint_map calls load_handle once per entry. An archive of another type
// gives null, so nothing is bound.
PyObject* archive_python_object(cereal::BinaryInputArchive& ar) noexcept {
  auto* system_archive = dynamic_cast<binary_input_archive*>(&ar);
  return system_archive ? system_archive->archive_python_object : nullptr;
}

template <>
void load_handle<parameter_t>(cereal::BinaryInputArchive& ar, parameter_t& handle) {
  load_entity_handle(ar, handle);
}

template <>
void load_handle<constraint_t>(cereal::BinaryInputArchive& ar, constraint_t& handle) {
  load_entity_handle(ar, handle);
}

void load_constraint_map(cereal::BinaryInputArchive& ar, std::unordered_map<unsigned long, constraint_t>& map) {
  // Each entry takes at least a key (8 bytes) and a pointer id (4 bytes).
  std::uint64_t const count = load_count(ar, 12);
  // Assigned only once all entries are read, so a record that throws midway leaves the old
  // contents of `map` in place.
  map = load_map_entries<std::unordered_map<unsigned long, constraint_t>>(
      count,
      [&ar] {
        // Read as a fixed 64-bit value, so the record does not depend on the width of unsigned
        // long.
        std::uint64_t key = 0;
        ar(key);
        constraint_t constraint;
        load_handle(ar, constraint);
        return std::pair(static_cast<unsigned long>(key), std::move(constraint));
      },
      "constraint map");
}

} // namespace kestro::core::serialization

namespace cereal {

using math_base = kestro::core::entities::abc_math_parameter_h<kestro::core::parameter_t>;
using parameter_interface = kestro::core::entities::abc_parameter_i<kestro::core::parameter_t>;

// When the archive has met neither class, this writes 4 + 4 + 1 = 9 bytes; once it has met both,
// only the flag byte.
void save(BinaryOutputArchive& ar, base_handler_class<math_base const> const& base, unsigned int) {
  kestro::core::serialization::save_class_version<math_base>(ar);
  kestro::core::serialization::save_class_version<parameter_interface>(ar);
  kestro::core::serialization::save_bool(ar, base.base.listed);
}

// The versions are read in save's order and their values dropped; skipping either call would make
// load_bool take a version byte for the flag.
void load(BinaryInputArchive& ar, base_handler_class<math_base> const& base, unsigned int) {
  kestro::core::serialization::load_class_version<math_base>(ar);
  kestro::core::serialization::load_class_version<parameter_interface>(ar);
  base.base.listed = kestro::core::serialization::load_bool(ar);
}

} // namespace cereal
