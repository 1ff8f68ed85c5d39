// Records of entity handles: loading a parameter or constraint handle (and any
// other entity handle) rebuilds what is never stored, and the base part that
// every computed parameter node writes.
//
//   load_handle(in, parameter);          // record, then wiring, then the archive's Python object
//   load_constraint_map(in, constraint_map);
//
// Loading an entity handle reads its handle record (handle_records.hpp); when
// the record brought a new implementation (its first occurrence in the
// archive) the handle wires it to its children and settings as a new handle
// does, exactly once however many handles of the archive share it; then, when
// the handle holds an implementation and the archive carries a Python object,
// that object is bound to the implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/serialization/handle_records.hpp"
#include "core/serialization/handler_pointer.hpp"

struct _object;
using PyObject = _object;

namespace kestro::core {
class parameter_t;
class constraint_t;
namespace entities {
template <class P>
class abc_math_parameter_h;
}
} // namespace kestro::core

namespace kestro::core::serialization {

/// The Python object that `ar` carries (borrowed), null when none or when
/// `ar` is not the system's binary_input_archive.
PyObject* archive_python_object(cereal::BinaryInputArchive& ar) noexcept;

/// Reads the handle record of an entity handle H into `handle`; a new
/// implementation is wired (bind_to_children(true), then bind_to_settings());
/// the archive's Python object, if any, is bound to the implementation held.
/// A record that fails anywhere, in the wiring too, leaves `handle` holding
/// what it held: a half-wired implementation never stays behind in it.
template <class H>
void load_entity_handle(cereal::BinaryInputArchive& ar, H& handle) {
  load_class_version<H>(ar);
  auto previous = handle.impl;
  try {
    if (load_handler_pointer(ar, handle.impl)) {
      handle.bind_to_children(true);
      handle.bind_to_settings();
    }
    if (handle.impl) {
      if (PyObject* object = archive_python_object(ar)) handle.impl->bind_python_object(object);
    }
  } catch (...) {
    handle.impl = std::move(previous);
    throw;
  }
}

template <>
void load_handle<parameter_t>(cereal::BinaryInputArchive& ar, parameter_t& handle);
template <>
void load_handle<constraint_t>(cereal::BinaryInputArchive& ar, constraint_t& handle);

/// Reads a constraint map: a uint64 count (checked against the bytes left),
/// then per entry a uint64 key and a constraint handle record. The map is
/// emptied first; of two entries under one key the first stays.
void load_constraint_map(cereal::BinaryInputArchive& ar, std::unordered_map<unsigned long, constraint_t>& map);

} // namespace kestro::core::serialization

namespace cereal {

/// The base part of a computed parameter node, written and read by every
/// node's save and load before its operands.
template <class T>
struct base_handler_class {
  explicit base_handler_class(T& object) : base(object) {}
  T& base;
};

/// Class version of abc_math_parameter_h (first time), class version of
/// abc_parameter_i (first time), then the node's `listed` flag (1 byte).
void save(BinaryOutputArchive& ar,
          base_handler_class<kestro::core::entities::abc_math_parameter_h<kestro::core::parameter_t> const> const& base,
          unsigned int version);
/// Reads what save writes into the node's `listed` flag.
void load(BinaryInputArchive& ar,
          base_handler_class<kestro::core::entities::abc_math_parameter_h<kestro::core::parameter_t>> const& base,
          unsigned int version);

} // namespace cereal
