// Shared by the stand-in modules' factories: the handles of the wrappers in a
// Python sequence, checked against the wrapper type.
#pragma once

#include <Python.h>

#include <vector>

#include "core/entities/parameter.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"

namespace kestro::standins {

/// Copies (sharing their implementations) of the handles owned by the
/// instances of `type` in the sequence `items`. Anything else in it gives
/// TypeError "expected a sequence of <type name>". Throws error_already_set.
template <class Handle>
std::vector<Handle> handles_of(PyObject* items, PyTypeObject* type) {
  using kestro::python::ref;
  ref sequence(PySequence_Fast(items, "expected a sequence"));
  if (!sequence) throw kestro::python::error_already_set();
  std::vector<Handle> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyObject_TypeCheck(item, type)) {
      PyErr_Format(PyExc_TypeError, "expected a sequence of %s", type->tp_name);
      throw kestro::python::error_already_set();
    }
    out.push_back(*kestro::python::handle_of<Handle>(item));
  }
  return out;
}

/// The handle owned by `item`, an instance of `type` (TypeError "expected
/// <type name>" otherwise), as a copy sharing its implementation. Throws
/// error_already_set.
template <class Handle>
Handle handle_argument(PyObject* item, PyTypeObject* type) {
  if (!PyObject_TypeCheck(item, type)) {
    PyErr_Format(PyExc_TypeError, "expected %s", type->tp_name);
    throw kestro::python::error_already_set();
  }
  return *kestro::python::handle_of<Handle>(item);
}

/// The handles of the kestro.core.entities.parameter_obj instances in `items`.
inline std::vector<core::parameter_t> parameters_of(PyObject* items) {
  using kestro::python::check;
  using kestro::python::ref;
  ref entities(check(PyImport_ImportModule("kestro.core.entities")));
  ref type(check(PyObject_GetAttrString(entities.get(), "parameter_obj")));
  if (!PyType_Check(type.get())) {
    PyErr_SetString(PyExc_TypeError, "kestro.core.entities.parameter_obj is not a type");
    throw kestro::python::error_already_set();
  }
  return handles_of<core::parameter_t>(items, reinterpret_cast<PyTypeObject*>(type.get()));
}

} // namespace kestro::standins
