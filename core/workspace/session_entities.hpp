// The session entity table: one row per entity handle class that a project
// may hold, with the four operations a project needs for a handle of that
// class without knowing the class.
//
//   auto const* row = find_session_entity_row(typeid(entity));   // by class
//   if (row && row->store_slot) row->store_slot(entity, slot.handle);
//   auto const* same = find_session_entity_row(type_hash_read);  // by hash
//
// Every operation of a row is one instantiation, for the row's class, of one
// template per operation (session_entity_rows.hpp); the rows are filled once
// by the load-time initialisation of the module, in table order, and are only
// read afterwards. Lookups scan the rows in table order; the first match wins.
// A null operation means "not supported" and every caller checks for it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "core/entities/entity_interface.hpp"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core::workspace {

using session_entity_interface = entity_interface_t<parameter_t, variable_t, setting_t>;

/// One row of the table.
struct session_entity_serializer {
  /// The handle class of the row.
  std::type_info const* type = nullptr;
  /// type_name_hash of `type`: written before each entity of a session record
  /// and used to find the row when reading one.
  std::uint64_t type_hash = 0;
  /// Replaces the holder's content by a copy of `entity`, a handle whose class
  /// is exactly `type` (the copy shares the implementation and subscribes to
  /// nothing).
  void (*store_slot)(session_entity_interface& entity, std::any& holder) = nullptr;
  /// Writes the handle record of the held handle (class version at its first
  /// occurrence in the archive, then the handler pointer record).
  void (*save_slot)(cereal::BinaryOutputArchive& ar, std::any const& holder) = nullptr;
  /// Replaces the holder's content by a handle read from a handle record and
  /// rewired to its children and settings; the archive's Python object, if
  /// any, is bound to its implementation.
  void (*load_slot)(cereal::BinaryInputArchive& ar, std::any& holder) = nullptr;
  /// The entity interface of the held handle (for a constrained handle, that of
  /// its entity_t base, the one its walks hand to visitors).
  session_entity_interface* (*iface_cast)(std::any& holder) = nullptr;
};

/// Number of rows.
inline constexpr std::size_t session_entity_serializer_count = 22;

/// The table of this module, filled at load time.
extern session_entity_serializer session_entity_serializers[session_entity_serializer_count];

/// The first row whose `type` is `type` (same_type: same identity or equal
/// platform type names); null when none.
session_entity_serializer const* find_session_entity_row(std::type_info const& type) noexcept;

/// The first row whose `type_hash` is `type_hash`; null when none.
session_entity_serializer const* find_session_entity_row(std::uint64_t type_hash) noexcept;

/// Fills `rows` from the handle class list, in table order (load-time
/// initialisation only).
void fill_session_entity_serializers(session_entity_serializer (&rows)[session_entity_serializer_count]);

} // namespace kestro::core::workspace
