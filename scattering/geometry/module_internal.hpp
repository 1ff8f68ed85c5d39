// What the parts of the geometry module layer share: the module's start-up
// record, the imported sibling types with their function tables, the module
// globals looked up at each use, and the entry points each part defines.
// Internal to the geometry extension module.
#pragma once

#include <Python.h>

#include <string>

#include "core/python/startup.hpp"
#include "scattering/geometry/geometry_obj.hpp"

namespace kestro::core {
class parameter_t;
} // namespace kestro::core

namespace kestro::scattering {
class vertex_t;
} // namespace kestro::scattering

namespace kestro::geometry_module {

/// Start-up record of kestro.scattering.geometry.
extern kestro::python::module_state state;

/// An imported sibling wrapper type and its function table. `type` is a
/// strong reference, replaced when the module is executed again after a
/// failed import.
struct imported_type {
  PyTypeObject* type = nullptr;
  void const* table = nullptr;
};

/// The sibling types this module's own code uses (the others are imported and
/// checked only).
extern imported_type parameter_type;
extern imported_type setting_type;

/// The geometry_obj type of the current module object (strong reference).
extern PyTypeObject* geometry_type;
extern geometry_obj_table const geometry_table;

/// The module global `name`, looked up in the module's namespace, then among
/// the builtins; NameError when neither has it. A new reference or null.
PyObject* module_global(char const* name);

/// Calls the module global `encode` with `text` and answers the bytes it
/// returns (bytes or bytearray, else TypeError). Throws error_already_set.
std::string encode_text(PyObject* text);

/// TypeError "Argument '<name>' has incorrect type (expected <expected>, got
/// <type of object>)"; answers null.
PyObject* incorrect_type(char const* name, char const* expected, PyObject* object);

/// Converts a Python position into a vertex (the `list_to_vertex` C export):
/// `label` is a str or None, `value` None (the origin) or a list or tuple of
/// three parameter-like values. On failure a Python error is set and the
/// vertex's three handles are empty.
scattering::vertex_t list_to_vertex(PyObject* label, PyObject* value);

/// Converts one parameter-like value through `parameter_obj.convert(value,
/// label)` and answers a copy of the handle of the parameter_obj it returns.
/// Anything but a parameter_obj gives TypeError "Cannot convert <type> to
/// <parameter_obj type>", a parameter_obj without implementation RuntimeError
/// "Implementation is empty". Throws (error_already_set or kestro_exc).
core::parameter_t convert_parameter(PyObject* value, PyObject* label);

/// Module execution steps of the parts: each answers 0 or -1 with an error set.
int add_geometry_type(PyObject* module);
int add_geometry_methods(PyObject* module);
int add_body_functions(PyObject* module);

} // namespace kestro::geometry_module
