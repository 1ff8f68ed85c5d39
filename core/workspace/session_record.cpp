// The session record: the byte form of a project.
//
//   Author setting handle record, Notes setting handle record,
//   N (uint64), N x { key (text), type hash (uint64), handle record },
//   version != 0 only: the variable, double, mask and complex value maps.
#include <cereal/archives/binary.hpp>

#include "core/errors.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/value_records.hpp"
#include "core/workspace/project.hpp"
#include "core/workspace/session_entities.hpp"

namespace kestro::core::workspace {
namespace {

namespace ser = serialization;

/// The fewest bytes of one entity entry: an empty key, the type hash and a
/// null pointer id.
constexpr std::size_t min_entity_entry_bytes = 8 + 8 + 4;

/// Reads the entity entries of a record into `entities` (empty on entry).
void load_session_entities_map(cereal::BinaryInputArchive& ar, session_entity_map& entities) {
  std::uint64_t const count = ser::load_count(ar, min_entity_entry_bytes);
  entities = ser::load_map_entries<session_entity_map>(
      count,
      [&ar] {
        std::string key;
        ser::load_string(ar, key);
        std::uint64_t const hash = ser::load_uint64(ar);
        session_entity_serializer const* row = find_session_entity_row(hash);
        kestro_assert(row != nullptr && row->load_slot != nullptr, "session entity type not registered for load");
        session_entity_slot slot{row->type, {}};
        row->load_slot(ar, slot.handle);
        return std::pair(std::move(key), std::move(slot));
      },
      "session entity map");
}

/// A setting handle of the record; an empty one is refused, as a project
/// always has both settings.
void load_project_setting(cereal::BinaryInputArchive& ar, setting_t& setting, char const* label) {
  ser::load_handle(ar, setting);
  kestro_assert(static_cast<bool>(setting.impl), std::string("session record without the ") + label + " setting");
}

/// The identities of the implementations the project listens to as its
/// settings and entities; empty handles are left out.
std::vector<unsigned long> listened_sources(project_h& project) {
  std::vector<unsigned long> sources;
  sources.reserve(project.session_entities.size() + 2);
  if (project.author_setting.impl) sources.push_back(project.author_setting.get_hash_int());
  if (project.notes_setting.impl) sources.push_back(project.notes_setting.get_hash_int());
  // Depth 0 visits each stored entity alone, and only one with an implementation.
  project.iterate_entities(
      [&sources](session_entity_interface* entity) {
        if (auto* source = dynamic_cast<event_dispatcher_interface_t*>(entity))
          sources.push_back(source->get_hash_int());
      },
      0);
  return sources;
}

} // namespace

void project_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  ser::save_handle(ar, author_setting);
  ser::save_handle(ar, notes_setting);
  ser::save_uint64(ar, session_entities.size());
  for (auto const& [key, slot] : session_entities) {
    ser::save_string(ar, key);
    session_entity_serializer const* row = slot.type ? find_session_entity_row(*slot.type) : nullptr;
    if (!row || !row->save_slot) kestro_throw("session entity type not registered for save");
    ser::save_uint64(ar, row->type_hash);
    row->save_slot(ar, slot.handle);
  }
  if (version == 0) return;
  ser::save_session_value_map(ar, session_values.session_variables);
  ser::save_session_value_map(ar, session_values.double_arrays);
  ser::save_session_value_map(ar, session_values.mask_arrays);
  ser::save_session_value_map(ar, session_values.cplx_arrays);
}

void project_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  setting_t author;
  setting_t notes;
  load_project_setting(ar, author, "Author");
  load_project_setting(ar, notes, "Notes");
  session_entity_map entities;
  load_session_entities_map(ar, entities);
  session_value_storage values;
  if (version != 0) {
    ser::load_session_value_map(ar, values.session_variables);
    ser::load_session_value_map(ar, values.double_arrays);
    ser::load_session_value_map(ar, values.mask_arrays);
    ser::load_session_value_map(ar, values.cplx_arrays);
  }

  std::vector<unsigned long> const replaced = listened_sources(*this);
  // The whole record is read: from here on nothing fails.
  std::swap(author_setting, author);
  std::swap(notes_setting, notes);
  std::swap(session_entities, entities);
  std::swap(session_values, values);
  for (unsigned long source : replaced) disconnect_from(source);
  // The counts were of the replaced contents; a load fires no event to drop them.
  invalidate_counts();
}

} // namespace kestro::core::workspace
