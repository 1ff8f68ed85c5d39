// The Python module kestro.iterators: start-up and the steps of its execution
// (the sibling wrapper types with kestro.project's project_obj, the module
// globals, `__all__`, the functions). The functions are in functions.cpp, the
// visit callbacks in visitors.cpp, the bridges over the core walks in
// visit_bridges.cpp.
#include <Python.h>

#include "core/python/ref.hpp"
#include "core/python/startup.hpp"
#include "iterators/module_internal.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::iterators_module {

using kestro::python::ref;

kestro::python::module_state state{"iterators", "kestro.iterators"};

namespace {

int add_test_dict(PyObject* module) {
  ref tests(PyDict_New());
  if (!tests) return -1;
  return PyModule_AddObjectRef(module, "__test__", tests.get());
}

/// The module-specific execution steps, in order.
int exec_body(PyObject* module) {
  if (make_state_keys() < 0) return -1;
  if (kestro::session_dispatch::import_wrapper_types(true) < 0) return -1;
  if (kestro::python::import_names(module, "typing", {"Any", "Callable"}) < 0) return -1;
  if (kestro::python::import_names(module, "kestro.core.common", {"decode"}) < 0) return -1;
  if (kestro::python::add_all(module, {"iterate_entities", "iterate_settings", "reset_parameter"}) < 0) return -1;
  if (add_iterator_functions(module) < 0) return -1;
  return add_test_dict(module);
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "iterators", nullptr, 0, nullptr, kestro::python::module_slots<state, &exec_body>::slots,
    nullptr, nullptr, nullptr,
};

} // namespace

} // namespace kestro::iterators_module

PyMODINIT_FUNC PyInit_iterators() { return PyModuleDef_Init(&kestro::iterators_module::definition); }
