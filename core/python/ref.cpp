// Releases of Python references from frames that may not throw.
#include "core/python/ref.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include "core/python/exceptions.hpp"

namespace kestro::python {

KESTRO_CATCHES_FORCED_UNWIND void release_where_nothing_may_throw(PyObject* object) noexcept {
  if (!object || !holds_thread_state()) return;
  try {
    Py_DECREF(object);
  } catch (abi::__forced_unwind&) {
    // The thread is being ended at exit and holds no interpreter lock.
    for (;;) pause();
  }
}

void release_on_any_thread(PyObject* object) {
  if (!object) return;
  if (holds_thread_state()) {
    Py_DECREF(object);
    return;
  }
  if (!accepts_other_threads()) return;
  // The interpreter may begin to finalize after the check: the Ensure then
  // ends this thread (a forced unwind), which holds no lock to give back.
  PyGILState_STATE const state = PyGILState_Ensure();
  Py_DECREF(object);
  PyGILState_Release(state);
}

KESTRO_CATCHES_FORCED_UNWIND void release_on_any_thread_where_nothing_may_throw(PyObject* object) noexcept {
  try {
    release_on_any_thread(object);
  } catch (abi::__forced_unwind&) {
    // The thread is being ended at exit and holds no interpreter lock.
    for (;;) pause();
  }
}

} // namespace kestro::python
