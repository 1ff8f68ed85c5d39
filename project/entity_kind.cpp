// The kind of a wrapper object and the filter of the children that entity
// node trees show.
#include <Python.h>

#include "core/python/ref.hpp"
#include "project/module_internal.hpp"

namespace kestro::project_module {

using kestro::python::ref;

PyObject* wrapper_kind(PyObject* wrapper) {
  ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(wrapper)), "__name__"));
  if (!name) return nullptr;
  ref without_obj(PyObject_CallMethod(name.get(), "replace", "ss", "_obj", ""));
  if (!without_obj) return nullptr;
  ref kind(PyObject_CallMethod(without_obj.get(), "replace", "ss", "Obj", ""));
  // A metaclass may give any object as the name; the kind is formatted and
  // compared as text.
  if (kind && !PyUnicode_Check(kind.get())) {
    PyErr_Format(PyExc_TypeError, "the kind of a tree entry must be a str, not %.200s", Py_TYPE(kind.get())->tp_name);
    return nullptr;
  }
  return kind.release();
}

int _entity_tree_child_visible(PyObject* child) {
  ref kind(wrapper_kind(child));
  if (!kind) return -1;
  if (PyUnicode_CompareWithASCIIString(kind.get(), "variable") == 0) return 0;
  if (PyUnicode_CompareWithASCIIString(kind.get(), "parameter") != 0) return 1;
  // A parameter is hidden when it is independent; failing to tell with an
  // ordinary exception leaves it visible.
  ref independent(PyObject_GetAttrString(child, "independent"));
  int truth = 0;
  if (!independent) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 1;
    }
    truth = -1;
  } else {
    truth = PyObject_IsTrue(independent.get());
  }
  if (truth < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 1;
  }
  return truth ? 0 : 1;
}

} // namespace kestro::project_module
