// Dependency trees: the project module builds only the root; every node below
// it comes from the sibling function _dependency_node_for_object, looked up
// as a module global at each call.
#include <Python.h>

#include "core/python/ref.hpp"
#include "core/python/startup.hpp"
#include "project/module_internal.hpp"
#include "project/trees.hpp"

namespace kestro::project_module {

using kestro::python::ref;

PyObject* dependency_node(PyObject* obj, PyObject* path, int depth, PyObject* key) {
  ref function(kestro::python::module_global(state, "_dependency_node_for_object"));
  if (!function) return nullptr;
  ref depth_int(PyLong_FromLong(depth));
  ref keywords(Py_BuildValue("(s)", "key"));
  if (!depth_int || !keywords) return nullptr;
  PyObject* const arguments[] = {obj, path, depth_int.get(), key};
  return PyObject_Vectorcall(function.get(), arguments, 3, keywords.get());
}

PyObject* dependency_tree_root(PyObject* self, PyObject* children) {
  ref identity(PyLong_FromVoidPtr(self));
  if (!identity) return nullptr;
  ref id(PyUnicode_FromFormat("project:%S", identity.get()));
  if (!id) return nullptr;
  return Py_BuildValue("{sO,ss,ss,ss,ss,si,sO,sO,sO}", "id", id.get(), "path", "root", "key", "", "kind", "Project",
                       "name", "Project", "hash", 0, "openable", Py_False, "has_children",
                       PyList_GET_SIZE(children) ? Py_True : Py_False, "children", children);
}

} // namespace kestro::project_module
