// Test support standing in for the package's observer binding of bodies,
// which is not part of this repository: binds a Python observer to the
// implementation of a geometry_obj, whose hooks then call the observer's
// on_state_changed and on_value_changed on the body's change events.
//
//   from kestro._observers import bind, unbind
//   bind(body, observer)     # observer.on_value_changed() on each value change
#include <Python.h>

#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"
#include "scattering/geometry.hpp"

namespace {

using kestro::python::ref;

/// The body handle of `object`, or null with TypeError unless it is a
/// geometry_obj with an implementation.
kestro::scattering::geometry_t* body_of(PyObject* object) {
  ref module(PyImport_ImportModule("kestro.scattering.geometry"));
  if (!module) return nullptr;
  ref type(PyObject_GetAttrString(module.get(), "geometry_obj"));
  if (!type) return nullptr;
  int const is_body = PyObject_IsInstance(object, type.get());
  if (is_body < 0) return nullptr;
  auto* body = is_body ? kestro::python::handle_of<kestro::scattering::geometry_t>(object) : nullptr;
  if (!body || !body->impl) {
    PyErr_SetString(PyExc_TypeError, "expected a geometry_obj with an implementation");
    return nullptr;
  }
  return body;
}

PyObject* bind(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  PyObject* observer = nullptr;
  if (!PyArg_ParseTuple(args, "OO:bind", &object, &observer)) return nullptr;
  auto* body = body_of(object);
  if (!body) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        body->impl->bind_python_object(observer);
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* unbind(PyObject*, PyObject* object) {
  auto* body = body_of(object);
  if (!body) return nullptr;
  body->impl->unbind_python_object();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"bind", &bind, METH_VARARGS, "bind(body, observer): observer receives the body's change hooks."},
    {"unbind", &unbind, METH_O, "unbind(body): releases the body's observer."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_observers", "Stand-in: observers of bodies.", 0, methods, slots, nullptr, nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__observers() { return PyModuleDef_Init(&definition); }
