// The visit bridges of the iterators module (see visit_bridges.hpp).
#include "iterators/visit_bridges.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "core/entities/setting.hpp"
#include "core/workspace/project.hpp"
#include "project_session_dispatch/session_kinds.hpp"

namespace kestro::core::workspace {

namespace {

using kestro::session_dispatch::for_entity_kind;

/// A heap copy of the handle behind `entity` (sharing its implementation),
/// owned through its entity interface, by the first entity kind whose handle
/// class `entity` converts to; null when no kind's does. Throws std::bad_alloc.
std::unique_ptr<visited_entity> copy_of_known_kind(visited_entity* entity) {
  std::unique_ptr<visited_entity> copy;
  if (!entity) return copy;
  for_entity_kind(entity, [&](auto row, auto const& handle) {
    using Row = decltype(row);
    auto made = std::make_unique<typename Row::handle>(handle);
    // The interface has a virtual destructor: deleting through it destroys
    // the whole handle.
    copy.reset(Row::interface_of(made.release()));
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

/// Appends to `out`, in the order the entity offers them, its direct children
/// (every non-null entity its walk of depth 1 visits after itself), each
/// with `child_depth`. The visitor captures one pointer, so that the walk's
/// function object needs no allocation of its own.
void append_children(visited_entity& entity, int child_depth, std::vector<reached_entity>& out) {
  struct collector {
    std::vector<reached_entity>& out;
    int depth;
    /// The entity's whole object (a constrained handle may be given through
    /// either of its interfaces and visits itself through its entity_t base);
    /// null once its own visit has been passed.
    void const* self;
  } state{out, child_depth, dynamic_cast<void const*>(&entity)};
  entity.iterate_entities(
      [c = &state](visited_entity* visited) {
        if (!visited) return;
        if (c->self && dynamic_cast<void const*>(visited) == c->self) {
          c->self = nullptr;
          return;
        }
        c->out.emplace_back(visited, c->depth);
      },
      1);
}

/// Pushes copies of the entities of a known kind that the walk reaches from
/// `reached` (borrowed pointers in walk order, taken from the back), so that
/// they pop in walk order. An entity of no kind is not reported: its direct
/// children take its place, with the depth below it. Runs no callback, so
/// the borrowed pointers stay valid throughout; `reached` is left empty.
/// Throws what a copy or a child walk throws.
void push_reached(std::vector<reached_entity>& reached, walk_stack& stack) {
  while (!reached.empty()) {
    auto const [entity, depth] = reached.back();
    reached.pop_back();
    if (auto copy = copy_of_known_kind(entity)) {
      stack.push_back({std::move(copy), depth});
    } else if (depth != 0) {
      append_children(*entity, depth_below(depth), reached);
    }
  }
}

/// A streaming walk: its stack and the scratch list of reached entities that
/// every step reuses.
struct streaming_walk {
  walk_stack stack;
  std::vector<reached_entity> reached;

  /// Starts the walk of `root` with `depth`: the root as its own walk hands
  /// it to a visitor (the entity_t base of a constrained handle); nothing
  /// for an empty handle, which visits nothing.
  streaming_walk(visited_entity& root, int depth) {
    root.iterate_entities(
        [r = &reached, depth](visited_entity* self) {
          if (r->empty()) r->emplace_back(self, depth);
        },
        0);
    push_reached(reached, stack);
  }

  /// The next entity to report, taken off the stack; empty at the end.
  pending_entity next() {
    if (stack.empty()) return {};
    pending_entity node = std::move(stack.back());
    stack.pop_back();
    return node;
  }

  /// Pushes the direct children of `node`, as they are now, when its depth
  /// goes below it.
  void push_children(pending_entity const& node) {
    if (node.depth == 0) return;
    append_children(*node.entity, depth_below(node.depth), reached);
    push_reached(reached, stack);
  }
};

} // namespace

int py_iterate_entities_bridge(visited_entity& root, int depth, py_entity_callback callback, PyObject* state) {
  streaming_walk walk(root, depth);
  for (pending_entity node = walk.next(); node.entity; node = walk.next()) {
    if (int const status = callback(node.entity.get(), state); status != 0) return status;
    walk.push_children(node);
  }
  return 0;
}

int py_iterate_settings_bridge(visited_entity& root, int depth, py_setting_callback callback, PyObject* state) {
  streaming_walk walk(root, depth);
  std::vector<setting_t> settings;
  for (pending_entity node = walk.next(); node.entity; node = walk.next()) {
    // Copies first: the callback may edit the entity's own settings list.
    settings.clear();
    node.entity->iterate_settings([s = &settings](setting_t& setting) { s->push_back(setting); }, 0);
    for (setting_t& setting : settings) {
      if (int const status = callback(node.entity.get(), &setting, state); status != 0) return status;
    }
    walk.push_children(node);
  }
  return 0;
}

} // namespace kestro::core::workspace
