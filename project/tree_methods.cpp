// The tree methods of project_obj: entity_node and entity_dependency_tree
// give the tree of one keyed entry, entity_node_tree and dependency_tree the
// whole registry under a project root. They reach get_entity, get_variable,
// entity_keys, session_keys and the per-key method through attribute lookup on
// the object, so a subclass that overrides them changes the trees.
#include <Python.h>

#include "core/python/function.hpp"
#include "core/python/integers.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "project/module_internal.hpp"
#include "project/trees.hpp"

namespace kestro::project_module {

using kestro::python::ref;

namespace {

/// One of the two views: the method that makes a keyed entry's node, how a
/// node of an object is made, the path segment and depth of the variables at
/// the top, and the root.
struct tree_view {
  char const* keyed_method;
  PyObject* (*node)(PyObject* obj, PyObject* path, int depth, PyObject* key);
  char const* variable_path;
  bool variables_at_depth_zero;
  /// The root's "id" (formatted with the project_obj's id()), and whether
  /// the root carries "entity" and the handler keys too.
  char const* root_id;
  bool entity_root;
  bool node_must_be_dict;
};

tree_view const node_view{"entity_node", &_entity_node_for_object, "root/entity:%zd", false, "project:%S:root",
                          true, false};
tree_view const dependency_view{"entity_dependency_tree", &dependency_node, "root/variable:%zd", true, "project:%S",
                                false, true};

/// The project root of `view` over `children`: "id", "path", "key", "kind",
/// "name", "hash", "openable", "has_children", "children", and for an entity
/// node tree "entity" (the project_obj), "handler_type_hash" and
/// "handler_type_name".
PyObject* project_root(tree_view const& view, PyObject* self, PyObject* children) {
  ref identity(PyLong_FromVoidPtr(self));
  if (!identity) return nullptr;
  ref id(PyUnicode_FromFormat(view.root_id, identity.get()));
  if (!id) return nullptr;
  PyObject* const has_children = PyList_GET_SIZE(children) ? Py_True : Py_False;
  ref root(Py_BuildValue("{sO,ss,ss,ss,ss,si,sO,sO,sO}", "id", id.get(), "path", "root", "key", "", "kind",
                         "Project", "name", "Project", "hash", 0, "openable", Py_False, "has_children", has_children,
                         "children", children));
  if (!root || !view.entity_root) return root.release();
  ref zero(PyLong_FromLong(0));
  ref empty(PyUnicode_FromString(""));
  if (!zero || !empty || PyDict_SetItemString(root.get(), "entity", self) < 0 ||
      PyDict_SetItemString(root.get(), "handler_type_hash", zero.get()) < 0 ||
      PyDict_SetItemString(root.get(), "handler_type_name", empty.get()) < 0)
    return nullptr;
  return root.release();
}

/// TypeError unless `key` is exactly a str or None; false with the error set.
bool check_key(PyObject* key) {
  if (key == Py_None || PyUnicode_CheckExact(key)) return true;
  kestro::python::incorrect_type("key", "str", key);
  return false;
}

/// What `key` holds, as a new wrapper: the object's get_entity, else its
/// get_variable; KeyError "project key not found: <repr of key>" when both
/// answer None.
PyObject* keyed_object(PyObject* self, PyObject* key) {
  ref found(PyObject_CallMethod(self, "get_entity", "O", key));
  if (found && found.get() == Py_None) found = ref(PyObject_CallMethod(self, "get_variable", "O", key));
  if (!found || found.get() != Py_None) return found.release();
  ref text(PyObject_Repr(key));
  if (!text) return nullptr;
  ref message(PyUnicode_FromFormat("project key not found: %U", text.get()));
  if (message) PyErr_SetObject(PyExc_KeyError, message.get());
  return nullptr;
}

/// The node of the entry under `key` with `depth` levels below it.
PyObject* keyed_tree(tree_view const& view, PyObject* self, PyObject* key_object, PyObject* depth_object) {
  if (!check_key(key_object)) return nullptr;
  int depth = 0;
  if (!kestro::python::int32_argument(depth_object, depth)) return nullptr;
  ref obj(keyed_object(self, key_object));
  if (!obj) return nullptr;
  ref path(PyUnicode_FromString("root"));
  if (!path) return nullptr;
  ref node(view.node(obj.get(), path.get(), depth, key_object));
  if (node && view.node_must_be_dict && !PyDict_CheckExact(node.get()) && node.get() != Py_None) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "dict", Py_TYPE(node.get())->tp_name);
    return nullptr;
  }
  return node.release();
}

/// Calls `visit(item)` for each item of the iterable answered by the object's
/// method `method`; visit answers false with an exception set to stop.
template <class Visit>
bool for_each_answer(PyObject* self, char const* method, Visit&& visit) {
  ref answer(PyObject_CallMethod(self, method, nullptr));
  if (!answer) return false;
  ref iterator(PyObject_GetIter(answer.get()));
  if (!iterator) return false;
  while (ref item{PyIter_Next(iterator.get())}) {
    if (!visit(item.get())) return false;
  }
  return !PyErr_Occurred();
}

/// The object's entity_keys() as a frozenset, or as the list of its items
/// when one of them cannot be hashed. A new reference or null.
PyObject* entity_key_set(PyObject* self) {
  ref answer(PyObject_CallMethod(self, "entity_keys", nullptr));
  if (!answer) return nullptr;
  ref items(PySequence_List(answer.get()));
  if (!items) return nullptr;
  PyObject* set = PyFrozenSet_New(items.get());
  if (set || !PyErr_ExceptionMatches(PyExc_TypeError)) return set;
  PyErr_Clear();
  return items.release();
}

/// The whole registry: one node per entity key (a failing one, with an
/// Exception, is left out), then one per variable among the other session
/// keys, under the view's root.
PyObject* whole_tree(tree_view const& view, PyObject* self, PyObject* depth_object) {
  int depth = 0;
  if (!kestro::python::int32_argument(depth_object, depth)) return nullptr;
  int const child_depth = depth > 0 ? depth - 1 : 0;
  ref child_depth_int(PyLong_FromLong(child_depth));
  ref children(PyList_New(0));
  if (!child_depth_int || !children) return nullptr;

  bool const entities_done = for_each_answer(self, "entity_keys", [&](PyObject* key) {
    ref node(PyObject_CallMethod(self, view.keyed_method, "OO", key, child_depth_int.get()));
    if (node) return PyList_Append(children.get(), node.get()) == 0;
    return PyErr_ExceptionMatches(PyExc_Exception) ? (PyErr_Clear(), true) : false;
  });
  if (!entities_done) return nullptr;

  // The entity keys are asked for once more, after the entity nodes, and kept
  // as a set: asking again for each session key would cost the square of the
  // project's size.
  ref entity_keys(entity_key_set(self));
  if (!entity_keys) return nullptr;
  bool const variables_done = for_each_answer(self, "session_keys", [&](PyObject* key) {
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
      PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(key)->tp_name);
      return false;
    }
    int const is_entity = PySequence_Contains(entity_keys.get(), key);
    if (is_entity < 0) return false;
    if (is_entity) return true;
    ref variable(PyObject_CallMethod(self, "get_variable", "O", key));
    if (!variable) return false;
    if (variable.get() == Py_None) return true;
    ref path(PyUnicode_FromFormat(view.variable_path, PyList_GET_SIZE(children.get())));
    if (!path) return false;
    ref node(view.node(variable.get(), path.get(), view.variables_at_depth_zero ? 0 : child_depth, key));
    return node && PyList_Append(children.get(), node.get()) == 0;
  });
  if (!variables_done) return nullptr;
  return project_root(view, self, children.get());
}

PyObject* entity_node_body(PyObject* self, PyObject* const* args, PyObject*) {
  return keyed_tree(node_view, self, args[0], args[1]);
}

PyObject* entity_node_tree_body(PyObject* self, PyObject* const* args, PyObject*) {
  return whole_tree(node_view, self, args[0]);
}

PyObject* entity_dependency_tree_body(PyObject* self, PyObject* const* args, PyObject*) {
  return keyed_tree(dependency_view, self, args[0], args[1]);
}

PyObject* dependency_tree_body(PyObject* self, PyObject* const* args, PyObject*) {
  return whole_tree(dependency_view, self, args[0]);
}

char const* const keyed_names[] = {"key", "depth"};
char const* const depth_names[] = {"depth"};

using kestro::python::function_signature;

/// The four methods in the order of the type's method table.
function_signature const tree_methods[] = {
    {"entity_dependency_tree", "project_obj.entity_dependency_tree",
     "Return a depth-limited dependency tree for a keyed project entity.", keyed_names, 2,
     &entity_dependency_tree_body},
    {"dependency_tree", "project_obj.dependency_tree",
     "Return a depth-limited dependency tree for the whole project registry.", depth_names, 1,
     &dependency_tree_body},
    {"entity_node", "project_obj.entity_node", "Return a wrapper-bearing native entity tree for a keyed project entry.",
     keyed_names, 2, &entity_node_body},
    {"entity_node_tree", "project_obj.entity_node_tree",
     "Return a project tree whose entity nodes carry live Python wrappers.", depth_names, 1,
     &entity_node_tree_body},
};

} // namespace

int add_tree_methods(PyObject* module) {
  ref depth_default(Py_BuildValue("(i)", 1));
  if (!depth_default) return -1;
  for (function_signature const& signature : tree_methods) {
    ref returns_dict(Py_BuildValue("{ss}", "return", "dict"));
    if (!returns_dict) return -1;
    if (kestro::python::add_method(project_type, module, signature, depth_default.get(), returns_dict.get()) < 0)
      return -1;
  }
  return 0;
}

} // namespace kestro::project_module
