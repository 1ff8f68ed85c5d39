// The interpreter-wide exchange of per-thread states between modules.
#include "core/entities/thread_exchange.hpp"

#include <Python.h>

namespace kestro::core::entities {

void* shared_thread_state(char const* name, thread_exchange const& own) {
  // Finalisation clears the initialised flag before it runs the modules' and
  // objects' finalisers, which still call into the modules with the lock held.
  if ((!Py_IsInitialized() && !_Py_IsFinalizing()) || !PyGILState_Check()) return own.own();
  void* found = nullptr;
  PyObject* const pending_error = PyErr_GetRaisedException();
  if (PyObject* const dict = PyInterpreterState_GetDict(PyInterpreterState_Get())) {
    PyObject* const capsule = PyDict_GetItemString(dict, name);
    if (capsule && PyCapsule_IsValid(capsule, name)) {
      auto const* published = static_cast<thread_exchange const*>(PyCapsule_GetPointer(capsule, name));
      if (published && published->size == own.size) found = published->own();
    } else if (!capsule) {
      PyObject* const made = PyCapsule_New(const_cast<thread_exchange*>(&own), name, nullptr);
      if (made && PyDict_SetItemString(dict, name, made) == 0) found = own.own();
      Py_XDECREF(made);
    }
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending_error);
  return found ? found : own.own();
}

} // namespace kestro::core::entities
