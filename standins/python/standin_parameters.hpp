// Shared by the stand-in modules' factories: the parameter handles of a
// Python sequence of parameter_obj instances.
#pragma once

#include <Python.h>

#include <vector>

#include "core/entities/parameter.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"

namespace kestro::standins {

/// Copies (sharing their implementations) of the handles of the
/// kestro.core.entities.parameter_obj instances in the sequence `items`.
/// Anything else in it gives TypeError "expected a sequence of
/// parameter_obj". Throws error_already_set.
inline std::vector<core::parameter_t> parameters_of(PyObject* items) {
  using kestro::python::check;
  using kestro::python::ref;
  ref entities(check(PyImport_ImportModule("kestro.core.entities")));
  ref type(check(PyObject_GetAttrString(entities.get(), "parameter_obj")));
  ref sequence(check(PySequence_Fast(items, "expected a sequence of parameter_obj")));
  std::vector<core::parameter_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyType_Check(type.get()) || !PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(type.get()))) {
      PyErr_SetString(PyExc_TypeError, "expected a sequence of parameter_obj");
      throw kestro::python::error_already_set();
    }
    out.push_back(*kestro::python::handle_of<core::parameter_t>(item));
  }
  return out;
}

} // namespace kestro::standins
