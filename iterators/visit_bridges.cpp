// The visit bridges of the iterators module (see visit_bridges.hpp).
#include "iterators/visit_bridges.hpp"

#include <memory>
#include <vector>

#include "core/entities/setting.hpp"
#include "project_session_dispatch/session_kinds.hpp"

namespace kestro::core::workspace {

namespace {

using kestro::session_dispatch::entity_kinds;
using kestro::session_dispatch::for_each_row;

/// A heap copy of the handle behind `entity` (sharing its implementation),
/// owned through its entity interface, by the first entity kind whose handle
/// class is its dynamic class; null when no kind is. Throws std::bad_alloc.
std::unique_ptr<visited_entity> copy_of_known_kind(visited_entity* entity) {
  std::unique_ptr<visited_entity> copy;
  if (!entity) return copy;
  for_each_row(entity_kinds{}, [&](auto row) {
    using Row = decltype(row);
    auto const* handle = dynamic_cast<typename Row::handle const*>(entity);
    if (!handle) return false;
    auto made = std::make_unique<typename Row::handle>(*handle);
    // The interface has a virtual destructor: deleting through it destroys
    // the whole handle.
    copy.reset(Row::interface_of(made.release()));
    return true;
  });
  return copy;
}

/// One entity of a known kind with copies of its own settings.
struct owner_settings {
  std::unique_ptr<visited_entity> owner;
  std::vector<setting_t> settings;
};

} // namespace

int py_iterate_entities_bridge(visited_entity& root, int depth, py_entity_callback callback, PyObject* state) {
  std::vector<std::unique_ptr<visited_entity>> visited;
  root.iterate_entities(
      [&visited](visited_entity* entity) {
        if (auto copy = copy_of_known_kind(entity)) visited.push_back(std::move(copy));
      },
      depth);
  int status = 0;
  for (auto const& entity : visited) {
    status = callback(entity.get(), state);
    if (status != 0) break;
  }
  return status;
}

int py_iterate_settings_bridge(visited_entity& root, int depth, py_setting_callback callback, PyObject* state) {
  std::vector<owner_settings> visited;
  root.iterate_entities(
      [&visited](visited_entity* entity) {
        owner_settings entry;
        entity->iterate_settings([&entry](setting_t& setting) { entry.settings.push_back(setting); }, 0);
        if (entry.settings.empty()) return;
        entry.owner = copy_of_known_kind(entity);
        if (entry.owner) visited.push_back(std::move(entry));
      },
      depth);
  int status = 0;
  for (auto& entry : visited) {
    for (setting_t& setting : entry.settings) {
      status = callback(entry.owner.get(), &setting, state);
      if (status != 0) return status;
    }
  }
  return status;
}

} // namespace kestro::core::workspace
