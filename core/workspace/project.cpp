// The project implementation's construction, copies and walks, and the
// project handle.
#include "core/workspace/project.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "core/entities/gathering.hpp"
#include "core/workspace/session_entities.hpp"

namespace kestro::core {

template class entity_t<workspace::abc_project_i>;

namespace workspace {
namespace {

/// The entity interface of a stored entity through its row; null when its
/// class has no row or the row cannot present it.
session_entity_interface* interface_of(session_entity_slot& slot) {
  if (!slot.type) return nullptr;
  session_entity_serializer const* row = find_session_entity_row(*slot.type);
  if (!row || !row->iface_cast) return nullptr;
  return row->iface_cast(slot.handle);
}

} // namespace

abc_project_i::~abc_project_i() = default;

project_h::project_h(std::string author, std::string notes)
    : author_setting(kestro::setting("Author", std::move(author), "", false)),
      notes_setting(kestro::setting("Notes", std::move(notes), "", false)) {}

project_h::~project_h() = default;

project_h* project_h::do_clone() const { return new project_h(*this); }

void project_h::clear() {
  // The members leave the maps before any of them is destroyed: dropping an
  // entity can run Python code (an observer's finaliser, another thread),
  // which then finds the project empty and consistent, and may use it.
  session_entity_map entities;
  session_value_storage values;
  std::swap(session_entities, entities);
  std::swap(session_values, values);
  // The counts were of the old contents; clear fires no event to drop them.
  invalidate_counts();
}

void project_h::iterate_entities(entity_visitor_type visitor, int depth) {
  for (auto& entry : session_entities) {
    if (auto* entity = interface_of(entry.second)) entity->iterate_entities(visitor, depth);
  }
}

void project_h::iterate_settings(setting_visitor_type visitor, int depth) {
  abc_project_i::iterate_settings(visitor, depth);
  visitor(author_setting);
  visitor(notes_setting);
}

void project_h::iterate_variables(variable_visitor_type visitor, bool all) {
  for (auto& entry : session_values.session_variables) {
    if (all || entry.second.collectable) visitor(entry.second);
  }
  for (auto& entry : session_entities) {
    auto* entity = interface_of(entry.second);
    if (!entity) continue;
    entity->iterate_entities([&visitor, all](entity_interface* e) { e->iterate_variables(visitor, all); }, 1);
  }
}

std::vector<variable_t> project_h::variables() {
  std::vector<variable_t> found;
  std::optional<entities::gathering> scope;
  if (!entities::open_variables_gathering(scope, static_cast<entities::event_dispatcher_i const*>(this))) return found;
  found.reserve(session_values.session_variables.size() + 5);
  std::unordered_set<double const*> seen;
  iterate_variables(
      [&found, &seen](variable_t& v) {
        if (v.collectable && seen.insert(v.value.get()).second) found.push_back(v);
      },
      false);
  return found;
}

} // namespace workspace

project_t::~project_t() = default;

project_t* project_t::clone() const {
  if (!impl) return new project_t();
  std::unique_ptr<workspace::abc_project_i> copy(impl->do_clone());
  return std::make_unique<project_t>(std::move(copy)).release();
}

std::vector<entity_interface_t<parameter_t, variable_t, setting_t>*>
session_entity_direct_children(entity_interface_t<parameter_t, variable_t, setting_t>& entity) {
  std::vector<entity_interface_t<parameter_t, variable_t, setting_t>*> children;
  // A constrained handle may be given through either of its entity interfaces
  // and visits itself through its entity_t base: compare whole objects.
  void const* const self = dynamic_cast<void const*>(&entity);
  bool skipped = false;
  entity.iterate_entities(
      [&children, &skipped, self](entity_interface_t<parameter_t, variable_t, setting_t>* visited) {
        if (!visited) return;
        if (!skipped && dynamic_cast<void const*>(visited) == self) {
          skipped = true;
          return;
        }
        children.push_back(visited);
      },
      1);
  return children;
}

} // namespace kestro::core

namespace kestro {

core::project_t project(std::string author, std::string notes) {
  return core::project_t(std::make_unique<core::workspace::project_h>(std::move(author), std::move(notes)));
}

} // namespace kestro
