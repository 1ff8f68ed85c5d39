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

} // namespace kestro::python
