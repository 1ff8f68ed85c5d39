// The life of a Python wrapper that owns one heap entity handle, for wrapper
// types that take part in cyclic garbage collection (Py_TPFLAGS_HAVE_GC):
// what the collector may see through the handle, how it breaks a cycle there,
// and how the wrapper is destroyed.
//
// The only Python reference an entity implementation holds is its bound
// observer. An observer that refers back to its wrapper (the wrapper itself,
// an object holding it, an attribute of a subclass instance) makes a cycle
// that only the collector can find:
//
//   int traverse(PyObject* self, visitproc visit, void* arg) {
//     return kestro::python::traverse_owned_handle(self, handle_of(self), visit, arg);
//   }
//   int clear(PyObject* self) { kestro::python::clear_owned_handle(handle_of(self)); return 0; }
//   void dealloc(PyObject* self) { kestro::python::destroy_wrapper(self, handle_pointer_of(self), &dealloc); }
//
// The observer reference belongs to the implementation, which other wrappers
// (get_entity answers a new wrapper over a stored implementation) and C++
// handles (a project entry, an operand of a body) may share. It is reported as
// held by this wrapper only while the wrapper's handle is the implementation's
// only owner; otherwise it counts as a reference from outside, and the
// collector leaves the observer and everything it reaches alive.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace kestro::python {

/// tp_traverse of a wrapper owning `handle` (null while the wrapper is being
/// made): visits the wrapper's heap type and, when the handle is its
/// implementation's only owner, the implementation's bound observer.
template <class Handle>
int traverse_owned_handle(PyObject* self, Handle const* handle, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (handle && handle->impl && handle->impl.use_count() == 1) {
    PyObject* observer = handle->impl->bound_python_object();
    Py_VISIT(observer);
  }
  return 0;
}

/// tp_clear of a wrapper owning `handle`: when the handle is its
/// implementation's only owner, releases the bound observer (which may run
/// Python code), so a cycle through it is broken. A shared implementation
/// keeps its observer: another owner still uses it. The handle itself stays.
template <class Handle>
void clear_owned_handle(Handle* handle) {
  if (handle && handle->impl && handle->impl.use_count() == 1) handle->impl->unbind_python_object();
}

/// tp_dealloc `own_dealloc` of a wrapper owning the heap handle `*handle`:
/// stops the collector's tracking, deletes the handle (dropping its share of
/// the implementation) and frees the object. A Python subclass's finalizer has
/// run already (the subclass's dealloc calls it first). While the handle goes,
/// an extra reference keeps the object alive and a pending exception is kept
/// aside, since the release may reach Python code (an observer's last
/// reference).
///
/// That observer may be another wrapper whose own observer is a third, and so
/// on: such a chain is freed one wrapper inside the release of another. The
/// interpreter's trashcan puts the deeper ones off until the outer ones are
/// done, so the C stack stays flat whatever the chain's length. An instance of
/// a Python subclass comes here from the subclass's dealloc, which has its
/// trashcan already; `own_dealloc` tells the two apart.
template <class Handle>
void destroy_wrapper(PyObject* self, Handle*& handle, destructor own_dealloc) {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, own_dealloc)
  PyTypeObject* type = Py_TYPE(self);
  PyObject* kept = PyErr_GetRaisedException();
  Py_SET_REFCNT(self, Py_REFCNT(self) + 1);
  delete std::exchange(handle, nullptr);
  Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
  PyErr_SetRaisedException(kept);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

} // namespace kestro::python
