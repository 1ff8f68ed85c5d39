// Dependency trees: every node below the project root comes from the sibling
// function _dependency_node_for_object, looked up as a module global at each
// call; the root is made with the entity node tree's (tree_methods.cpp).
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

} // namespace kestro::project_module
