// Owning references to Python objects for C++ code of the module layers.
//
//   kestro::python::ref list(PyList_New(0));
//   if (!list) return nullptr;          // a Python error is set
//   return list.release();              // hand the reference to the caller
//
// Every function here runs with the interpreter lock held, but the two
// release_on_any_thread ones, which take it when the thread has not.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace kestro::python {

/// Thrown by C++ helpers after a C API call failed and left a Python error set.
/// translate_current_exception() keeps that pending error.
class error_already_set : public std::exception {
public:
  char const* what() const noexcept override { return "Python error already set"; }
};

/// Throws error_already_set when `object` is null (a failed C API call).
inline PyObject* check(PyObject* object) {
  if (!object) throw error_already_set();
  return object;
}

/// Throws error_already_set when `status` is negative (a failed C API call).
inline int check(int status) {
  if (status < 0) throw error_already_set();
  return status;
}

/// Whether this thread has its thread state attached, so it may touch Python
/// objects. False on a thread that does not hold the interpreter lock. Code
/// that uses this header runs with the lock, so there it is false only while
/// the interpreter ends the thread at exit: the thread then unwinds (a forced
/// unwind) without the interpreter lock, and the references its frames still
/// hold are left to the ending process.
inline bool holds_thread_state() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

/// Whether the interpreter is running and not finalizing, so that a thread
/// without a thread state may take the interpreter lock (PyGILState_Ensure).
/// While it finalizes, such a thread would be ended in the Ensure.
inline bool accepts_other_threads() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

/// Drops one strong reference (null is allowed) from a frame that may not
/// throw, such as a destructor. The release may run a finaliser, and when the
/// interpreter ends the thread at exit while the finaliser runs, the thread
/// unwinds as abi::__forced_unwind, which would stop the whole process at the
/// first frame that may not throw. Such a thread stops here instead and
/// sleeps until the process ends: it is being ended anyway, and it holds no
/// interpreter lock. Without a thread state nothing is touched.
void release_where_nothing_may_throw(PyObject* object) noexcept;

/// Drops one strong reference (null is allowed) on any thread, also one that
/// does not hold the interpreter lock (a C++ thread that drops the last
/// handle of an entity bound to a Python object): without a thread state the
/// lock is taken for the release. While the interpreter finalizes (or before
/// it is initialized) such a thread leaves the object to the ending process. A
/// thread that the interpreter ends at exit in the Ensure or in a finaliser
/// unwinds out of here (abi::__forced_unwind).
void release_on_any_thread(PyObject* object);

/// The same from a frame that may not throw: a thread ended at exit in the
/// Ensure or in a finaliser stops here and sleeps until the process ends, as
/// in release_where_nothing_may_throw.
void release_on_any_thread_where_nothing_may_throw(PyObject* object) noexcept;

/// One strong reference, released on destruction. Null is a valid state.
/// A thread that the interpreter ends at exit unwinds through these
/// destructors without a thread state: they then leave the object alone. A
/// finaliser that runs in the release while its thread is ended stops that
/// thread there (release_where_nothing_may_throw).
class ref {
public:
  ref() noexcept = default;
  /// Takes over a new reference (or null).
  explicit ref(PyObject* owned) noexcept : object(owned) {}
  ref(ref const& other) noexcept : object(other.object) { Py_XINCREF(object); }
  ref(ref&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  ref& operator=(ref other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~ref() { release_where_nothing_may_throw(object); }

  /// A new strong reference to a borrowed one.
  static ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return ref(borrowed);
  }

  PyObject* get() const noexcept { return object; }
  explicit operator bool() const noexcept { return object != nullptr; }
  /// Gives up ownership: the caller owns the returned reference.
  PyObject* release() noexcept { return std::exchange(object, nullptr); }

private:
  PyObject* object = nullptr;
};

} // namespace kestro::python
