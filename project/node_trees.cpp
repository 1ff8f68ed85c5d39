// Entity node trees: dict nodes that carry the live wrapper of their entity,
// the identity of its implementation class and the visible children that the
// core's walk finds, built level by level with an explicit stack.
#include <Python.h>

#include <utility>
#include <vector>

#include "core/python/ref.hpp"
#include "core/python/startup.hpp"
#include "project/module_internal.hpp"
#include "project/trees.hpp"
#include "project_session_dispatch/session_dispatch.hpp"

namespace kestro::project_module {

using kestro::python::ref;

namespace {

/// The attribute `name` of `object`, or a new reference to `fallback` when
/// it has none; other errors of the read give null.
PyObject* attribute_or(PyObject* object, char const* name, PyObject* fallback) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  return Py_NewRef(fallback);
}

/// Clears an exception derived from Exception and answers true; leaves any
/// other (KeyboardInterrupt, SystemExit, ...) pending and answers false.
bool clear_ordinary_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

/// The name of a node: the wrapper's truthy "name", else the truthy key, else
/// the kind, as a str.
PyObject* node_name(PyObject* obj, PyObject* key, PyObject* kind) {
  ref empty(PyUnicode_FromString(""));
  if (!empty) return nullptr;
  ref name(attribute_or(obj, "name", empty.get()));
  if (!name) return nullptr;
  int const named = PyObject_IsTrue(name.get());
  if (named < 0) return nullptr;
  if (!named) {
    int const keyed = PyObject_IsTrue(key);
    if (keyed < 0) return nullptr;
    name = ref::borrow(keyed ? key : kind);
  }
  if (PyUnicode_Check(name.get())) return name.release();
  return PyObject_Str(name.get());
}

/// The int of the wrapper's get_hash_int(); 0 when it has no such callable or
/// when calling it or converting its result raises an Exception.
PyObject* node_hash(PyObject* obj) {
  ref method(attribute_or(obj, "get_hash_int", Py_None));
  if (!method) return nullptr;
  if (PyCallable_Check(method.get())) {
    ref result(PyObject_CallNoArgs(method.get()));
    if (result && PyLong_CheckExact(result.get())) return result.release();
    if (result) result = ref(PyNumber_Long(result.get()));
    if (result) return result.release();
    if (!clear_ordinary_exception()) return nullptr;
  }
  return PyLong_FromLong(0);
}

/// A node being built: what it knows before its children, and the children
/// made so far.
struct pending_node {
  ref obj, path, key, kind, name, hash, info;
  int depth = 0;
  /// Wrappers of the direct children (null when depth < 1), and the next
  /// one to look at.
  ref child_wrappers;
  Py_ssize_t next_child = 0;
  ref children;
};

/// Steps before the children: kind, name, hash, handler info, and the child
/// wrappers when depth allows.
bool begin_node(pending_node& node, PyObject* obj, PyObject* path, int depth, PyObject* key) {
  node.obj = ref::borrow(obj);
  node.path = ref::borrow(path);
  node.key = ref::borrow(key);
  node.depth = depth;
  node.kind = ref(wrapper_kind(obj));
  if (!node.kind) return false;
  node.name = ref(node_name(obj, key, node.kind.get()));
  if (!node.name) return false;
  node.hash = ref(node_hash(obj));
  if (!node.hash) return false;
  ref decode(kestro::python::module_global(state, "decode"));
  if (!decode) return false;
  node.info = ref(kestro::session_dispatch::_session_entity_handler_info(obj, decode.get()));
  if (!node.info) return false;
  node.children = ref(PyList_New(0));
  if (!node.children) return false;
  if (depth >= 1) {
    node.child_wrappers = ref(kestro::session_dispatch::_session_entity_child_wrappers(obj));
    if (!node.child_wrappers) return false;
  }
  return true;
}

/// The node dict of a node whose children are all made.
PyObject* finish_node(pending_node& node) {
  ref id(PyUnicode_FromFormat("%U:%S:%U", node.kind.get(), node.hash.get(), node.path.get()));
  if (!id) return nullptr;
  int const keyed = PyObject_IsTrue(node.key.get());
  if (keyed < 0) return nullptr;
  ref key(keyed ? ref::borrow(node.key.get()) : ref(PyUnicode_FromString("")));
  if (!key) return nullptr;
  PyObject* const has_children = PyList_GET_SIZE(node.children.get()) ? Py_True : Py_False;
  return Py_BuildValue("{sO,sO,sO,sO,sO,sO,sO,sO,sO,sO,sO,sO}", "id", id.get(), "path", node.path.get(), "key",
                       key.get(), "kind", node.kind.get(), "name", node.name.get(), "hash", node.hash.get(),
                       "openable", Py_True, "has_children", has_children, "children", node.children.get(), "entity",
                       node.obj.get(), "handler_type_hash", PyTuple_GET_ITEM(node.info.get(), 0),
                       "handler_type_name", PyTuple_GET_ITEM(node.info.get(), 1));
}

} // namespace

PyObject* _entity_node_for_object(PyObject* obj, PyObject* path, int depth, PyObject* key) {
  ref empty_key(PyUnicode_FromString(""));
  if (!empty_key) return nullptr;
  // The nodes from the one asked for down to the one being built; each
  // finished node goes into its parent's children.
  std::vector<pending_node> stack(1);
  if (!begin_node(stack.back(), obj, path, depth, key)) return nullptr;
  for (;;) {
    pending_node& top = stack.back();
    if (top.child_wrappers && top.next_child < PyList_GET_SIZE(top.child_wrappers.get())) {
      PyObject* child = PyList_GET_ITEM(top.child_wrappers.get(), top.next_child++);
      int const visible = _entity_tree_child_visible(child);
      if (visible < 0) return nullptr;
      if (!visible) continue;
      ref child_path(PyUnicode_FromFormat("%U/entity:%zd", top.path.get(), PyList_GET_SIZE(top.children.get())));
      if (!child_path) return nullptr;
      int const child_depth = top.depth - 1;
      ref child_ref = ref::borrow(child);  // `top` may move when the stack grows
      stack.emplace_back();
      if (!begin_node(stack.back(), child_ref.get(), child_path.get(), child_depth, empty_key.get())) return nullptr;
      continue;
    }
    ref made(finish_node(top));
    if (!made) return nullptr;
    stack.pop_back();
    if (stack.empty()) return made.release();
    if (PyList_Append(stack.back().children.get(), made.get()) < 0) return nullptr;
  }
}

} // namespace kestro::project_module
