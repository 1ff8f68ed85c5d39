// The binary interface of the Python type kestro.scattering.geometry.geometry_obj,
// for the extension modules that import it (project, iterators) and for the
// geometry module that defines it.
//
// A geometry_obj owns one heap geometry_t. Other modules import the type
// (instance size 32), read its function table from `__pyx_vtable__` and wrap a
// heap handle with entry 1:
//
//   auto const* table = static_cast<geometry_obj_table const*>(kestro::python::import_table(type));
//   PyObject* body = table->from_ptr(new kestro::scattering::geometry_t(handle));
#pragma once

#include <Python.h>

#include <cstddef>

namespace kestro::scattering {
class geometry_t;
} // namespace kestro::scattering

namespace kestro::geometry_module {

struct geometry_object;

/// Function table of geometry_obj, in entry order.
struct geometry_obj_table {
  /// Entry 0: deletes the handle `self` owns (dropping one share of its
  /// implementation), then owns `ptr` (never null). Answers None.
  PyObject* (*set_ptr)(geometry_object* self, scattering::geometry_t* ptr);
  /// Entry 1: a new geometry_obj that owns `ptr` (never null). On failure the
  /// handle is deleted and null is answered with an exception set.
  PyObject* (*from_ptr)(scattering::geometry_t* ptr);
};

/// Instance layout of geometry_obj (the shared wrapper layout).
struct geometry_object {
  PyObject_HEAD
  /// Set when the object is allocated.
  geometry_obj_table const* table;
  /// The owned handle; never null once the object exists, though the handle
  /// may have no implementation.
  scattering::geometry_t* ptr;
};

static_assert(sizeof(geometry_object) == 32, "geometry_obj layout is shared with other binaries");
static_assert(offsetof(geometry_object, table) == 16 && offsetof(geometry_object, ptr) == 24,
              "geometry_obj layout is shared with other binaries");
static_assert(sizeof(geometry_obj_table) == 2 * sizeof(void (*)()), "two table entries");

} // namespace kestro::geometry_module
