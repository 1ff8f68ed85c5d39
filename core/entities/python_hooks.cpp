// Calls into the bound Python observer of an entity implementation.
#include "core/entities/python_hooks.hpp"

#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"

namespace kestro::core::entities::python_hooks {

namespace {

char const common_module[] = "kestro.core.common";
char const call_function_name[] = "cy_call_func";

/// Set by the first successful fetch, never reset. Written and read only with
/// the interpreter lock held.
call_function_type call_function = nullptr;

/// Fetches the call function from kestro.core.common's `__pyx_capi__`. On
/// failure a Python error is set and null is answered; every reference taken
/// here is released again.
call_function_type fetch_call_function() {
  PyObject* module = PyImport_ImportModule(common_module);
  if (!module) return nullptr;
  call_function_type found = nullptr;
  PyObject* capi = PyObject_GetAttrString(module, "__pyx_capi__");
  if (capi) {
    PyObject* capsule = PyDict_Check(capi) ? PyDict_GetItemString(capi, call_function_name) : nullptr;
    if (!capsule) {
      PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", common_module, "function",
                   call_function_name);
    } else if (!PyCapsule_IsValid(capsule, call_function_signature)) {
      char const* got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
      PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                   "function", common_module, call_function_name, call_function_signature, got ? got : "(null)");
    } else {
      found = reinterpret_cast<call_function_type>(PyCapsule_GetPointer(capsule, call_function_signature));
    }
    Py_DECREF(capi);
  }
  Py_DECREF(module);
  return found;
}

} // namespace

void call_observer(PyObject* const& object, char const* method) {
  // A thread that the interpreter ends at exit unwinds out of the Ensure or
  // the call, past the Release: it holds no lock to give back.
  // What may fail for want of memory is made before the lock is taken, or
  // gives the lock back before it passes on.
  std::string name(method);
  PyGILState_STATE const state = PyGILState_Ensure();
  // Read once the lock is held, and held from then on: the first call imports
  // kestro.core.common, which runs Python code (an import hook, a collection)
  // that may release the entity, and `object` with it.
  PyObject* const observer = Py_XNewRef(object);
  std::string fetch_failure;
  int flag = 0;
  if (!call_function) {
    call_function = fetch_call_function();
    if (!call_function) {
      try {
        fetch_failure = kestro::python::take_error_text();
      } catch (std::bad_alloc const&) {
        Py_XDECREF(observer);
        PyGILState_Release(state);
        throw;
      }
    }
  }
  if (call_function && observer) {
    // The result belongs to the call function's contract; it is not released.
    (void)call_function(observer, std::move(name), &flag);
  }
  Py_XDECREF(observer);
  PyGILState_Release(state);
  if (!fetch_failure.empty()) {
    kestro_throw(std::string("Python '") + method + "' method could not be called: " + fetch_failure);
  }
  kestro_assert(flag == 0, std::string("Python '") + method + "' method returned error");
}

void take_reference(PyObject* object) noexcept { Py_XINCREF(object); }

void release_reference(PyObject* object) { kestro::python::release_on_any_thread(object); }

void release_reference_in_destructor(PyObject* object) noexcept {
  kestro::python::release_on_any_thread_where_nothing_may_throw(object);
}

call_function_type fetched_call_function() noexcept { return call_function; }

} // namespace kestro::core::entities::python_hooks
