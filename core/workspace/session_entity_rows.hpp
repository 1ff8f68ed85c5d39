// The four row operations of the session entity table, one template each over
// the handle class T of a row. Only the table's own source instantiates them.
//
// T is an entity handle: entity_t over its implementation interface, or
// constrained_entity_t (whose entity interface is that of its entity_t base).
// A holder is the `handle` of a session_entity_slot: empty or one T by value.
// Taking the T out of a holder that is empty or holds another class throws
// std::bad_any_cast.
#pragma once

#include <any>
#include <type_traits>
#include <typeinfo>

#include "core/entities/entity_interface.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/workspace/session_entities.hpp"
#include "core/workspace/type_hash.hpp"

namespace kestro::core::workspace {

/// The holder's content becomes a copy of `entity` made by T's copy
/// constructor (shares the implementation, subscribes to nothing). `entity`
/// must be a T; anything else throws std::bad_cast and leaves the holder alone.
template <class T>
void session_entity_store_slot(session_entity_interface& entity, std::any& holder) {
  holder = T(dynamic_cast<T&>(entity));
}

/// The handle record of the held T.
template <class T>
void session_entity_save_slot(cereal::BinaryOutputArchive& ar, std::any const& holder) {
  serialization::save_handle(ar, std::any_cast<T const&>(holder));
}

/// True for a handle class whose header declares its own
/// serialization::load_handle (which may rebuild more than the wiring every
/// entity handle gets); the table's source sets it for those classes.
template <class T>
inline constexpr bool has_own_load_handle = false;

/// The holder's content becomes a T without implementation, then the handle
/// record is read into it: a new implementation is wired to its children and
/// settings, and the archive's Python object, if any, is bound to what the
/// handle holds; a class with its own load_handle also gets what that adds.
template <class T>
void session_entity_load_slot(cereal::BinaryInputArchive& ar, std::any& holder) {
  holder = T();
  T& handle = std::any_cast<T&>(holder);
  if constexpr (has_own_load_handle<T>)
    serialization::load_handle(ar, handle);
  else
    serialization::load_entity_handle(ar, handle);
}

/// The entity interface of the held T.
template <class T>
session_entity_interface* session_entity_iface_cast(std::any& holder) {
  T& handle = std::any_cast<T&>(holder);
  if constexpr (std::is_base_of_v<constrained_entity_interface_t, T>)
    return handle.as_entity();
  else
    return &handle;
}

/// The row of T: its type, its type hash (computed now) and the four operations.
template <class T>
session_entity_serializer session_entity_row() {
  return {&typeid(T), type_name_hash(typeid(T)), &session_entity_store_slot<T>, &session_entity_save_slot<T>,
          &session_entity_load_slot<T>, &session_entity_iface_cast<T>};
}

} // namespace kestro::core::workspace
