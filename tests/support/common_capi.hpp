// A stand-in for the __pyx_capi__ of kestro.core.common in tests that embed
// the interpreter: the entity hooks look their call function up there.
//
//   set_common_capi(reinterpret_cast<void*>(&call), "cy_call_func",
//                   kestro::core::entities::python_hooks::call_function_signature);
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

namespace common_capi {

/// Gives kestro.core.common, already in sys.modules, a __pyx_capi__ dict
/// holding under `entry` a capsule of `function` named `capsule_name`.
inline void set_common_capi(void* function, char const* entry, char const* capsule_name) {
  PyObject* capsule = PyCapsule_New(function, capsule_name, nullptr);
  PyObject* capi = PyDict_New();
  PyDict_SetItemString(capi, entry, capsule);
  PyObject* module = PyImport_ImportModule("kestro.core.common");
  ASSERT_NE(module, nullptr);
  PyObject_SetAttrString(module, "__pyx_capi__", capi);
  Py_DECREF(module);
  Py_DECREF(capi);
  Py_DECREF(capsule);
}

} // namespace common_capi
