// The bridges between the core's entity walks and plain visit callbacks, for
// the iterators module: each runs a callback once per visited entity (or per
// local setting of each visited entity) and carries a status that the first
// failing callback sets.
//
//   int visit(entity_interface* entity, PyObject* state);     // 0: go on, else: failed
//   int const status = py_iterate_entities_bridge(root, -1, &visit, state);
//
// No callback runs while a core walk holds iterators into live containers.
// A bridge walks the tree itself, in the core walk's order (each entity
// before its descendants, children in the order their parent offers them),
// on an explicit stack of heap copies of the reached handles (sharing their
// implementations): it copies one entity's direct children at a time, when
// the walk reaches them, and calls the callback between those steps. The
// stack holds the siblings still to come on each level, so memory grows
// with depth times fan-out, not with the size of the walk, and a failing
// first callback returns before anything below the root is copied.
//
// A callback may therefore insert or remove entities of the tree, or drop
// every other reference to it, without invalidating the visit: what is
// already on the stack stays alive and is reported, and an entity's children
// are taken as they are after that entity has been reported (and, for the
// settings bridge, its settings). Entities of other kinds are not reported
// while the entities below them are; for an entity of no kind its settings
// are not reported either. An entity reached along several paths is reported
// once per path. After the first non-zero answer no callback is called again
// and that answer is the result.
//
// Everything runs with the interpreter lock held, on the calling thread.
#pragma once

#include <Python.h>

#include "core/entities/entity_interface.hpp"

namespace kestro::core::workspace {

/// What the walks hand to their visitors.
using visited_entity = entity_interface_t<parameter_t, variable_t, setting_t>;

/// Called with a copy of a visited entity (valid for the call) and the
/// caller's state; answers 0 to go on, anything else to stop.
using py_entity_callback = int (*)(visited_entity* entity, PyObject* state);

/// Called with a copy of the owning entity, a copy of one of its own settings
/// (both valid for the call) and the caller's state; answers as above.
using py_setting_callback = int (*)(visited_entity* owner, setting_t* setting, PyObject* state);

/// Walks `root` with `depth` (0 the root alone, negative the whole tree) and
/// calls `callback` for each visited entity of a known kind, in visit order,
/// until one answers non-zero. Answers 0 or that answer. Throws what the walk
/// or a copy throws (std::bad_alloc); the callbacks made before stay made.
int py_iterate_entities_bridge(visited_entity& root, int depth, py_entity_callback callback, PyObject* state);

/// Walks `root` with `depth` and calls `callback` for each own setting
/// (iterate_settings with depth 0) of each visited entity of a known kind, in
/// visit order, until one answers non-zero. Answers and throws as above.
int py_iterate_settings_bridge(visited_entity& root, int depth, py_setting_callback callback, PyObject* state);

} // namespace kestro::core::workspace
