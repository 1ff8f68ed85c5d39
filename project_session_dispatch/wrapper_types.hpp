// The sibling wrapper types that the project and iterators modules import, in
// import order, with their instance sizes and function tables.
//
//   if (kestro::session_dispatch::import_wrapper_types(false) < 0) return -1;   // project module
//   auto const& geometry = kestro::session_dispatch::imported(wrapper::geometry);
//   PyObject* body = kestro::python::wrapping_entry<geometry_t>(geometry.table, 1)(new geometry_t(handle));
//
// Every module that compiles this in keeps its own records, written only while
// the module is executed and read afterwards under the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>

namespace kestro::session_dispatch {

/// The imported wrapper types, in import order (the interpreter's `type`
/// comes first and has no entry here).
enum class wrapper : std::size_t {
  double_array,
  mask_array,
  cplx_array,
  data,
  datastack,
  model,
  modelstack,
  cost,
  optimizer,
  project,  ///< imported by the iterators module only
  setting,
  variable,
  parameter,
  constraint,
  bool_functor,
  functor,
  cplx_functor,
  geometry,
  source,
  sf,
  sfq,
  mdb,
  unitcell,
  material,
  roughness,
  layer,
  layerstack,
  multilayer,
  shape,
  count
};

/// One imported type: a strong reference to it and its function table (null
/// for a type imported without one). Both null before the import.
struct imported_wrapper {
  PyTypeObject* type = nullptr;
  void const* table = nullptr;
};

/// The record of `which` in this module.
imported_wrapper& imported(wrapper which) noexcept;

/// Imports the interpreter's `type` (920 bytes) and then every wrapper type
/// in the order of `wrapper`, `project_obj` (24 bytes, no table) only when
/// `with_project_type` is true: each module is imported, the type taken and
/// its size checked, and its function table read from `__pyx_vtable__` (a
/// missing one gives the KeyError of the lookup). The records change only
/// when every import succeeded. Answers 0 or -1 with an exception set.
int import_wrapper_types(bool with_project_type);

/// Whether `object` is an instance of the imported type `which` or of a
/// subclass; false before the import.
inline bool is_instance(PyObject* object, wrapper which) noexcept {
  PyTypeObject* type = imported(which).type;
  return type && PyObject_TypeCheck(object, type);
}

} // namespace kestro::session_dispatch
