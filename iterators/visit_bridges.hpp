// The bridges between the core's entity walks and plain visit callbacks, for
// the iterators module: each runs a callback once per visited entity (or per
// local setting of each visited entity) and carries a status that the first
// failing callback sets.
//
//   int visit(entity_interface* entity, PyObject* state);     // 0: go on, else: failed
//   int const status = py_iterate_entities_bridge(root, -1, &visit, state);
//
// No callback runs while the core walk holds iterators into live containers:
// a bridge first walks the tree and keeps heap copies of the visited handles
// (sharing their implementations) of every kind the session dispatch knows,
// in visit order, and of each such entity's own settings; then it calls the
// callback over the copies. A callback may therefore insert or remove
// entities of the tree, or drop every other reference to it, without
// invalidating the visit. Entities of other kinds are not reported while the
// entities below them are; for an entity of no kind its settings are not
// reported either. After the first non-zero answer no callback is called
// again and that answer is the result.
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
/// or a copy throws (std::bad_alloc), before any callback has run.
int py_iterate_entities_bridge(visited_entity& root, int depth, py_entity_callback callback, PyObject* state);

/// Walks `root` with `depth` and calls `callback` for each own setting
/// (iterate_settings with depth 0) of each visited entity of a known kind, in
/// visit order, until one answers non-zero. Answers and throws as above.
int py_iterate_settings_bridge(visited_entity& root, int depth, py_setting_callback callback, PyObject* state);

} // namespace kestro::core::workspace
