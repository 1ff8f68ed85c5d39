// The interpreter-wide exchange of per-thread states between modules.
#include "core/entities/thread_exchange.hpp"

#include <Python.h>

namespace kestro::core::entities {

namespace {

/// What a module publishes: modules of one build agree on the layout of the
/// state, and `size` refuses another build's.
struct exchange {
  std::size_t size;
  void* (*current)();
};

void drop_exchange(PyObject* capsule) {
  delete static_cast<exchange*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

} // namespace

void* shared_thread_state(char const* name, std::size_t size, void* (*own)()) {
  if (!Py_IsInitialized() || !PyGILState_Check()) return own();
  void* found = nullptr;
  PyObject* const pending_error = PyErr_GetRaisedException();
  if (PyObject* const dict = PyInterpreterState_GetDict(PyInterpreterState_Get())) {
    PyObject* const capsule = PyDict_GetItemString(dict, name);
    if (capsule && PyCapsule_IsValid(capsule, name)) {
      auto const* published = static_cast<exchange const*>(PyCapsule_GetPointer(capsule, name));
      if (published && published->size == size) found = published->current();
    } else if (!capsule) {
      // The capsule owns the record: it goes with the interpreter's dictionary.
      auto* const made_exchange = new exchange{size, own};
      PyObject* const made = PyCapsule_New(made_exchange, name, &drop_exchange);
      if (!made) delete made_exchange;
      if (made && PyDict_SetItemString(dict, name, made) == 0) found = own();
      Py_XDECREF(made);
    }
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending_error);
  return found ? found : own();
}

} // namespace kestro::core::entities
