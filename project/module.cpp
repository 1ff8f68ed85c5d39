// The Python module kestro.project: start-up and the module-level steps of its
// execution (the project_obj type, the sibling wrapper types, the module
// globals, `__all__`, the methods and the functions). The class is in
// project_type.cpp, its registry methods in registry_methods.cpp.
#include <Python.h>

#include "core/python/startup.hpp"
#include "project/module_internal.hpp"
#include "project/trees.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::project_module {

kestro::python::module_state state{"project", "kestro.project"};

namespace {

/// The module-specific execution steps, in order.
int exec_body(PyObject* module) {
  if (add_project_type(module) < 0) return -1;
  if (kestro::session_dispatch::import_wrapper_types(false) < 0) return -1;
  if (kestro::python::import_names(module, "typing", {"List"}) < 0) return -1;
  if (kestro::python::import_names(module, "kestro.core.common", {"decode", "encode"}) < 0) return -1;
  if (kestro::python::import_names(module, "kestro.core.entities", {"_dependency_node_for_object"}) < 0) return -1;
  if (kestro::python::add_all(module, {"project_obj", "project", "session_project"}) < 0) return -1;
  if (add_registry_methods(module) < 0) return -1;
  if (add_tree_methods(module) < 0) return -1;
  if (add_project_methods(module) < 0) return -1;
  return add_module_functions(module);
}

char const module_doc[] =
    "Project / session registry\n"
    "==========================\n"
    "\n"
    "``project_obj`` owns keyed entities (bodies, materials, stacks, models, ...) and\n"
    "non-entity session values (variables, double, mask and complex arrays) for MCP\n"
    "session persistence. ``session_project()`` gives an empty working project;\n"
    "entities put in share their implementations with the wrappers they came from.\n"
    "\n"
    "A whole project is serialised with ``kestro.serialization.dumps_project``.\n";

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "project", module_doc, 0, nullptr, kestro::python::module_slots<state, &exec_body>::slots,
    nullptr, nullptr, nullptr,
};

} // namespace

} // namespace kestro::project_module

PyMODINIT_FUNC PyInit_project() { return PyModuleDef_Init(&kestro::project_module::definition); }
