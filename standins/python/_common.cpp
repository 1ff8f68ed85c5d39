// Minimal stand-in for the C part of the package's sibling module
// kestro.core.common, which is not part of this repository. It publishes in
// `__pyx_capi__` the capsule "cy_call_func", named
// "PyObject *(PyObject *, std::string, int *)", through which the core calls a
// method of an implementation's bound Python object.
#include <Python.h>

#include <string>

namespace {

/// Calls `object.<method>()`. A Python error raised by the call is cleared and
/// reported by setting `*error` to 1 (0 on success). Answers a borrowed
/// reference (None on success, null on error): never a new reference. The
/// caller holds the interpreter lock.
PyObject* cy_call_func(PyObject* object, std::string method, int* error) {
  *error = 0;
  PyObject* result = PyObject_CallMethod(object, method.c_str(), nullptr);
  if (!result) {
    PyErr_Clear();
    *error = 1;
    return nullptr;
  }
  Py_DECREF(result);
  return Py_None;
}

using cy_call_func_t = PyObject* (*)(PyObject*, std::string, int*);

int exec_common(PyObject* module) {
  PyObject* capi = PyDict_New();
  if (!capi) return -1;
  cy_call_func_t const entry = &cy_call_func;
  PyObject* capsule = PyCapsule_New(reinterpret_cast<void*>(entry), "PyObject *(PyObject *, std::string, int *)", nullptr);
  int status = capsule ? PyDict_SetItemString(capi, "cy_call_func", capsule) : -1;
  Py_XDECREF(capsule);
  if (status == 0) status = PyModule_AddObjectRef(module, "__pyx_capi__", capi);
  Py_DECREF(capi);
  return status;
}

PyModuleDef_Slot common_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_common)},
    {0, nullptr},
};

PyModuleDef common_def = {
    PyModuleDef_HEAD_INIT, "_common", "Stand-in: C entry points of kestro.core.common.", 0, nullptr,
    common_slots, nullptr, nullptr, nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__common() { return PyModuleDef_Init(&common_def); }
