// The binary layout of the Python wrapper objects that the module layers and the
// package's sibling modules share, and access to their function tables.
//
// A wrapper is the object header, a pointer to its type's function table and a
// pointer to one heap core handle that the wrapper owns:
//
//   struct parameter_obj { PyObject_HEAD; void* table; kestro::core::parameter_t* ptr; };
//
// Other binaries read and write these fields directly, so the layout is a binary
// contract: 32 bytes on a 64-bit release build of CPython. A type's function
// table is published as an unnamed capsule under `__pyx_vtable__` in the type's
// dictionary; its entries are function pointers at fixed indices. The entry that
// wraps a heap handle (`PyObject* (*)(Handle*)`) always takes ownership of the
// handle: on failure it deletes the handle and answers null with a Python error
// set, so a caller never deletes a handle it has passed in.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "core/python/ref.hpp"

namespace kestro::python {

/// One entry of a function table, stored type-erased.
using table_entry = void (*)();

/// The common prefix of every wrapper object.
struct wrapper_object {
  PyObject_HEAD
  /// The type's function table; set when the object is allocated, never null.
  table_entry const* table;
  /// The owned heap handle; never null once the object exists (the handle
  /// itself may have no implementation). The concrete type is the wrapper
  /// type's core handle class.
  void* ptr;
};

static_assert(sizeof(wrapper_object) == 32, "wrapper layout shared with other binaries");
static_assert(offsetof(wrapper_object, table) == 16, "wrapper layout shared with other binaries");
static_assert(offsetof(wrapper_object, ptr) == 24, "wrapper layout shared with other binaries");

/// The handle that `object` owns; `object` must be an instance of a wrapper type
/// whose core handle class is `Handle`.
template <class Handle>
Handle* handle_of(PyObject* object) noexcept {
  return static_cast<Handle*>(reinterpret_cast<wrapper_object*>(object)->ptr);
}

/// The wrapping entry type of a table: takes ownership of a heap handle and
/// answers a new wrapper, or null with a Python error set.
template <class Handle>
using wrap_entry = PyObject* (*)(Handle*);

/// The wrapping entry of a wrapper type that was never imported (its module's
/// start-up failed before it read the table, and an object of that module
/// was reached all the same): RuntimeError, and the handle is deleted.
template <class Handle>
PyObject* unimported_entry(Handle* handle) {
  delete handle;
  PyErr_SetString(PyExc_RuntimeError, "a wrapper type of this module was not imported: its start-up failed");
  return nullptr;
}

/// Entry `index` of a function table, as a wrapping entry over `Handle`; a
/// null table gives unimported_entry.
template <class Handle>
wrap_entry<Handle> wrapping_entry(void const* table, std::size_t index) noexcept {
  if (!table) return &unimported_entry<Handle>;
  return reinterpret_cast<wrap_entry<Handle>>(static_cast<table_entry const*>(table)[index]);
}

/// A new list of new wrappers, one per element of `values`, each over a heap
/// copy handed to entry `index` of `table` (which owns it from then on).
/// Null with an exception set; no partial list is answered. Throws
/// std::bad_alloc when a copy cannot be made.
template <class Handle>
PyObject* wrap_list(std::vector<Handle> const& values, void const* table, std::size_t index) {
  auto const wrap = wrapping_entry<Handle>(table, index);
  ref list(PyList_New(0));
  if (!list) return nullptr;
  for (Handle const& value : values) {
    ref item(wrap(new Handle(value)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

} // namespace kestro::python
