// A test extension module that carries its own copy of the core library, built
// as the deliverables are; it is built twice, under two names, so that a Python
// test can import two such modules into one interpreter and ask each about its
// own handler registry:
//
//   from kestro import _registry_probe_a as a, _registry_probe_b as b
//   a.register_setting_classes()
//   a.registered_names()   # the load-time classes and the setting classes
//   b.registered_names()   # the load-time classes only
#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/python/exceptions.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/workspace/load_time.hpp"

#ifndef KESTRO_PROBE_MODULE
#error "KESTRO_PROBE_MODULE names the module (its last name)"
#endif

#define KESTRO_PROBE_CONCAT(a, b) a##b
#define KESTRO_PROBE_ENTRY(name) KESTRO_PROBE_CONCAT(PyInit_, name)
#define KESTRO_PROBE_TEXT(name) #name
#define KESTRO_PROBE_NAME(name) KESTRO_PROBE_TEXT(name)

namespace {

namespace ser = kestro::core::serialization;

/// The registered names of this module's registry, sorted.
PyObject* registered_names(PyObject*, PyObject*) {
  return kestro::python::guarded(
      [] {
        std::vector<std::string> names;
        for (auto const& entry : ser::handlers().name_to_hash) names.push_back(entry.first);
        std::sort(names.begin(), names.end());
        PyObject* out = PyList_New(0);
        for (auto const& name : names) {
          PyObject* text = out ? PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())) : nullptr;
          if (!text || PyList_Append(out, text) < 0) {
            Py_XDECREF(text);
            Py_XDECREF(out);
            return static_cast<PyObject*>(nullptr);
          }
          Py_DECREF(text);
        }
        return out;
      },
      static_cast<PyObject*>(nullptr));
}

/// Registers the setting classes in this module's registry.
PyObject* register_setting_classes(PyObject*, PyObject*) {
  return kestro::python::guarded(
      [] {
        ser::register_setting_handlers();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

/// Whether this module's load-time initialisation has run.
PyObject* initialised(PyObject*, PyObject*) {
  return PyBool_FromLong(kestro::core::workspace::load_time_initialised());
}

PyMethodDef methods[] = {
    {"registered_names", &registered_names, METH_NOARGS, "The names in this module's handler registry, sorted."},
    {"register_setting_classes", &register_setting_classes, METH_NOARGS,
     "Registers the setting classes in this module's handler registry."},
    {"initialised", &initialised, METH_NOARGS, "Whether this module's load-time initialisation has run."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kestro." KESTRO_PROBE_NAME(KESTRO_PROBE_MODULE),
                          "A module with its own copy of the core, for tests.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC KESTRO_PROBE_ENTRY(KESTRO_PROBE_MODULE)() { return PyModule_Create(&definition); }
