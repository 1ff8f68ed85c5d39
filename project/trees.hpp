// The two tree views of a project_obj, shared by the parts that build them:
// entity node trees (nodes built here, carrying live wrappers) and dependency
// trees (nodes built by kestro.core.entities._dependency_node_for_object).
// Internal to the project extension module.
#pragma once

#include <Python.h>

namespace kestro::project_module {

/// The node of `obj` at `path` (a str) with `depth` levels of visible
/// children below it, under `key` (a str or None): a dict of the 12 keys
/// "id", "path", "key", "kind", "name", "hash", "openable", "has_children",
/// "children", "entity", "handler_type_hash", "handler_type_name". Children
/// are built without recursion, so a deep tree needs no deep C stack. A new
/// reference or null with an exception set.
PyObject* _entity_node_for_object(PyObject* obj, PyObject* path, int depth, PyObject* key);

/// `_dependency_node_for_object(obj, path, depth, key=key)`, the function
/// looked up as a module global at each call. A new reference or null.
PyObject* dependency_node(PyObject* obj, PyObject* path, int depth, PyObject* key);

/// Adds entity_dependency_tree, dependency_tree, entity_node and
/// entity_node_tree to project_obj. Answers 0 or -1 with an exception set.
int add_tree_methods(PyObject* module);

} // namespace kestro::project_module
