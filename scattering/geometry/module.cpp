// The Python module kestro.scattering.geometry: start-up and the module-level
// steps of its execution (the C export, the sibling imports, the module
// globals and `__all__`). The class geometry_obj is in geometry_type.cpp, the
// body functions in body_functions.cpp, the vertex conversion in
// vertex_conversion.cpp.
#include <Python.h>

#include "core/python/ref.hpp"
#include "core/python/startup.hpp"
#include "scattering/geometry/module_internal.hpp"

namespace kestro::geometry_module {

using kestro::python::ref;

// Shared by the slots in `definition` and by `module_global`, so name lookups from the other parts
// go through the same record that start-up uses.
kestro::python::module_state state{"geometry", "kestro.scattering.geometry"};
// Both records hold null until `import_sibling_types` fills them; `convert_parameter` reads
// `parameter_type.type` for its call and its type check.
imported_type parameter_type;
imported_type setting_type;

namespace {

// The same `sizeof` is the size expected of `builtins.type` below, so building against headers
// with another layout stops at compile time.
static_assert(sizeof(PyHeapTypeObject) == 920, "the interpreter's type object of CPython 3.12");

/// Every imported sibling type, in import order, with where its record goes.
struct type_import {
  char const* module;
  char const* name;
  Py_ssize_t size;
  // False only for `builtins.type`, whose record then keeps a null table.
  bool has_table;
  imported_type* target;
};

// One slot for each of the eleven rows except `setting_obj` and `parameter_obj`, which have named
// records: 11 - 2 = 9, indices 0 to 8.
imported_type checked_only[9];

type_import const type_imports[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), false, &checked_only[0]},
    {"kestro.core.array", "double_array_obj", 32, true, &checked_only[1]},
    {"kestro.core.array", "mask_array_obj", 32, true, &checked_only[2]},
    {"kestro.core.array", "cplx_array_obj", 32, true, &checked_only[3]},
    {"kestro.core.entities", "setting_obj", 32, true, &setting_type},
    {"kestro.core.entities", "variable_obj", 32, true, &checked_only[4]},
    {"kestro.core.entities", "parameter_obj", 32, true, &parameter_type},
    {"kestro.core.entities", "constraint_obj", 32, true, &checked_only[5]},
    {"kestro.core.entities", "bool_functor_obj", 32, true, &checked_only[6]},
    {"kestro.core.entities", "functor_obj", 32, true, &checked_only[7]},
    {"kestro.core.entities", "cplx_functor_obj", 32, true, &checked_only[8]},
};

// Stops at the first failing row. Rows already done keep their new records, and a later run
// replaces them.
int import_sibling_types() {
  for (type_import const& entry : type_imports) {
    PyTypeObject* type = kestro::python::import_type(entry.module, entry.name, entry.size);
    if (!type) return -1;
    void const* table = nullptr;
    if (entry.has_table) {
      table = kestro::python::import_table(type);
      if (!table) {
        // The record has not taken over the reference yet, so it must be released here.
        Py_DECREF(type);
        return -1;
      }
    }
    // Reached only once both type and table are at hand, so a failing row leaves its old pair
    // intact. The macro stores the new pointer before releasing the old one, which is null on the
    // first run.
    Py_XSETREF(entry.target->type, type);
    entry.target->table = table;
  }
  return 0;
}

/// The C export: `__pyx_capi__["list_to_vertex"]`, taking a dict the module
/// already has.
int add_capi(PyObject* module) {
  ref key(PyUnicode_FromString("__pyx_capi__"));
  if (!key) return -1;
  ref capi = ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), key.get()));
  if (!capi) {
    // A null result means either a missing key or a failed lookup; only a missing key may lead to
    // a new dict.
    if (PyErr_Occurred()) return -1;
    capi = ref(PyDict_New());
    if (!capi || PyObject_SetAttr(module, key.get(), capi.get()) < 0) return -1;
  }
  using export_type = scattering::vertex_t (*)(PyObject*, PyObject*);
  // The typed pointer makes the compiler check the function's signature before the cast to `void*`
  // erases it.
  export_type const entry = &list_to_vertex;
  // The capsule keeps the name pointer without copying it, which a string literal outlives.
  // Importers must ask for exactly this text. There is no destructor, as a function address needs
  // no freeing.
  ref capsule(PyCapsule_New(reinterpret_cast<void*>(entry), "kestro::scattering::vertex_t (PyObject *, PyObject *)",
                            nullptr));
  if (!capsule) return -1;
  return PyDict_SetItemString(capi.get(), "list_to_vertex", capsule.get());
}

/// The module-specific execution steps, in order.
int exec_body(PyObject* module) {
  if (add_capi(module) < 0) return -1;
  if (add_geometry_type(module) < 0) return -1;
  if (import_sibling_types() < 0) return -1;
  if (kestro::python::import_names(module, "kestro.core.common", {"_repr_object", "decode", "encode"}) < 0) return -1;
  if (kestro::python::import_names(module, "kestro.core.entities", {"ParameterLike"}) < 0) return -1;
  if (kestro::python::add_all(module, {"gbox", "gsphere", "gcylinder", "gcone", "gpyramid"}) < 0) return -1;
  if (add_geometry_methods(module) < 0) return -1;
  return add_body_functions(module);
}

char const module_doc[] =
    "Geometric bodies whose sizes, angles and positions are fit parameters.\n"
    "\n"
    "Functions: gbox, gsphere, gcylinder, gcone, gpyramid, each answering a new\n"
    "geometry_obj. Bodies combine with + (union), - (difference), * (intersection)\n"
    "and unary - (complement); geometry_obj.to_x3d() answers the X3D text of a body.";

// Size 0 means no per-module memory: the records above are process-wide statics.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "geometry", module_doc, 0, nullptr, kestro::python::module_slots<state, &exec_body>::slots,
    nullptr, nullptr, nullptr,
};

} // namespace

PyObject* module_global(char const* name) { return kestro::python::module_global(state, name); }

} // namespace kestro::geometry_module

// Returns only the definition, as multi-phase initialisation requires; the module object is
// created afterwards by the import machinery.
PyMODINIT_FUNC PyInit_geometry() { return PyModuleDef_Init(&kestro::geometry_module::definition); }
