// The visit bridges of the iterators module (see visit_bridges.hpp).
#include "iterators/visit_bridges.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/entities/setting.hpp"
#include "core/workspace/project.hpp"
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

/// The depth a walk with `depth` hands to the level below.
int depth_below(int depth) { return depth < 0 ? -1 : depth - 1; }

/// An entity the walk has reached but not yet reported: an owning copy of
/// its handle, and the depth its own walk would have (0: nothing below it).
struct pending_entity {
  std::unique_ptr<visited_entity> entity;
  int depth = 0;
};

/// A borrowed entity pointer with its depth; valid only until a callback runs.
using reached_entity = std::pair<visited_entity*, int>;

/// The walk's explicit stack: the entity reported next is at the back. It
/// holds, for each level from the root down to the entity being reported,
/// the siblings still to come, so its size is bounded by depth times
/// fan-out, not by the size of the walk.
using walk_stack = std::vector<pending_entity>;

/// Pushes copies of the entities of a known kind that the walk reaches from
/// `reached` (borrowed pointers in reverse walk order: the back comes
/// first), so that they pop in walk order. An entity of no kind is not
/// reported: its direct children take its place, with the depth below it.
/// Runs no callback, so the borrowed pointers stay valid throughout; what
/// `reached` held is consumed. Throws what a copy or a child list throws.
void push_reached(std::vector<reached_entity>& reached, walk_stack& stack) {
  std::size_t const first = stack.size();
  while (!reached.empty()) {
    auto const [entity, depth] = reached.back();
    reached.pop_back();
    if (auto copy = copy_of_known_kind(entity)) {
      stack.push_back({std::move(copy), depth});
      continue;
    }
    if (depth == 0) continue;
    auto const children = session_entity_direct_children(*entity);
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      reached.emplace_back(*child, depth_below(depth));
  }
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
}

/// Starts the walk of `root` with `depth`: the root as its own walk hands it
/// to a visitor (the entity_t base of a constrained handle), nothing for an
/// empty handle, which visits nothing.
void push_root(visited_entity& root, int depth, walk_stack& stack) {
  std::vector<reached_entity> reached;
  root.iterate_entities(
      [&reached, depth](visited_entity* self) {
        if (reached.empty()) reached.emplace_back(self, depth);
      },
      0);
  push_reached(reached, stack);
}

/// Pushes the direct children of `node`, as they are now, when its depth
/// goes below it.
void push_children(pending_entity const& node, walk_stack& stack) {
  if (node.depth == 0) return;
  auto const children = session_entity_direct_children(*node.entity);
  std::vector<reached_entity> reached;
  reached.reserve(children.size());
  for (auto child = children.rbegin(); child != children.rend(); ++child)
    reached.emplace_back(*child, depth_below(node.depth));
  push_reached(reached, stack);
}

/// Copies of the own settings of `entity` (its settings walk of depth 0).
std::vector<setting_t> own_settings(visited_entity& entity) {
  std::vector<setting_t> settings;
  entity.iterate_settings([&settings](setting_t& setting) { settings.push_back(setting); }, 0);
  return settings;
}

} // namespace

int py_iterate_entities_bridge(visited_entity& root, int depth, py_entity_callback callback, PyObject* state) {
  walk_stack stack;
  push_root(root, depth, stack);
  while (!stack.empty()) {
    pending_entity const node = std::move(stack.back());
    stack.pop_back();
    if (int const status = callback(node.entity.get(), state); status != 0) return status;
    push_children(node, stack);
  }
  return 0;
}

int py_iterate_settings_bridge(visited_entity& root, int depth, py_setting_callback callback, PyObject* state) {
  walk_stack stack;
  push_root(root, depth, stack);
  while (!stack.empty()) {
    pending_entity const node = std::move(stack.back());
    stack.pop_back();
    for (setting_t& setting : own_settings(*node.entity)) {
      if (int const status = callback(node.entity.get(), &setting, state); status != 0) return status;
    }
    push_children(node, stack);
  }
  return 0;
}

} // namespace kestro::core::workspace
