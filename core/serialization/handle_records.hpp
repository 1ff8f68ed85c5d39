// Handle records: a value handle (setting_t, parameter_t, constraint_t and the
// domain handles) written as the class version of its handle type, at that
// type's first occurrence in the archive, followed by the handler pointer
// record of its implementation (handler_pointer.hpp).
//
//   save_handle(out, setting.followed_setting);
//   load_handle(in, followed);      // in: a binary_input_archive
//
// Every handle type has a public `impl`, the std::shared_ptr to its
// implementation. Saving is the same for all of them. Loading differs: a
// setting takes the implementation read and nothing else, while an entity
// handle also rebuilds its subscriptions and binds the archive's Python
// object. So load_handle is declared here for every handle type and each type
// that can be loaded provides its specialisation, built on load_handle_record.
#pragma once

#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_pointer.hpp"

namespace kestro::core {
class setting_t;
}

namespace kestro::core::serialization {

/// Writes the handle record of `handle`. An implementation whose class is not
/// registered throws std::runtime_error "serializing failed: type has not been
/// found for <type>".
template <class H>
void save_handle(cereal::BinaryOutputArchive& ar, H const& handle) {
  save_class_version<H>(ar);
  save_handler_pointer(ar, handle.impl);
}

/// Reads a handle record into `handle`, replacing its implementation with the
/// one read (none for a null record); on failure the handle is unchanged.
/// Rebuilds nothing: the common first step of every load_handle. Answers true
/// when the record made a new implementation (its first occurrence).
template <class H>
bool load_handle_record(cereal::BinaryInputArchive& ar, H& handle) {
  load_class_version<H>(ar);
  return load_handler_pointer(ar, handle.impl);
}

/// Reads a handle record into `handle`; specialised per handle type.
template <class H>
void load_handle(cereal::BinaryInputArchive& ar, H& handle);

/// A setting takes the implementation read and subscribes nothing (a loaded
/// setting implementation starts following its own followed setting itself).
template <>
void load_handle<setting_t>(cereal::BinaryInputArchive& ar, setting_t& handle);

} // namespace kestro::core::serialization
