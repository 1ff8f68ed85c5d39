// The project members that only the project module calls. This folder is not
// part of the core library: it forms the kestro_project_registry library,
// which the project module and the tests link.
#include <boost/core/demangle.hpp>

#include "core/entities/eventdispatcher.hpp"
#include "core/errors.hpp"
#include "core/workspace/project_registry.hpp"
#include "core/workspace/session_entities.hpp"

namespace kestro::core::workspace {

project_h::project_h() : project_h(std::string(), std::string()) {}

bool project_h::session_contains(std::string const& key) const {
  return session_entities.contains(key) || session_values.session_variables.contains(key) ||
         session_values.double_arrays.contains(key) || session_values.mask_arrays.contains(key) ||
         session_values.cplx_arrays.contains(key);
}

void project_h::insert_entity(std::string const& key, entity_interface& entity) {
  if (session_contains(key)) kestro_throw("session key already in use: " + key);
  std::type_info const& type = typeid(entity);
  session_entity_serializer const* row = find_session_entity_row(type);
  if (!row || !row->store_slot) kestro_throw("session entity type not registered: " + boost::core::demangle(type.name()));
  session_entity_slot slot{row->type, {}};
  row->store_slot(entity, slot.handle);
  session_entities.emplace(key, std::move(slot));
  dispatch(state_changed_event);
}

} // namespace kestro::core::workspace
