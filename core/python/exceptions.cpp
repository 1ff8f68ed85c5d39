// Translation of C++ exceptions into Python exceptions (see exceptions.hpp).
#include "core/python/exceptions.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <exception>
#include <typeinfo>

#include "core/errors.hpp"
#include "core/python/ref.hpp"

namespace kestro::python {

namespace {

/// Set once this thread's state exists (see prepare_thread).
thread_local bool thread_prepared = false;

/// Sets an error of `type` with `size` bytes of `text`: all of them, a NUL
/// byte included, and a byte that is not UTF-8 shown as an escape, so the
/// error raised is always the one meant.
void set_error_text(PyObject* type, char const* text, std::size_t size) {
  PyObject* const message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "backslashreplace");
  if (!message) return;  // MemoryError is set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void set_error_text(PyObject* type, char const* text) { set_error_text(type, text, std::strlen(text)); }

/// Sets the Python error for the exception being handled (not a forced unwind).
void set_python_error() {
  // The order matters where classes derive from one another:
  // ios_base::failure is a runtime_error, bad_array_new_length a bad_alloc.
  try {
    throw;
  } catch (std::bad_alloc const& e) {
    set_error_text(PyExc_MemoryError, e.what());
  } catch (std::bad_cast const& e) {
    set_error_text(PyExc_TypeError, e.what());
  } catch (std::bad_typeid const& e) {
    set_error_text(PyExc_TypeError, e.what());
  } catch (std::domain_error const& e) {
    set_error_text(PyExc_ValueError, e.what());
  } catch (std::invalid_argument const& e) {
    set_error_text(PyExc_ValueError, e.what());
  } catch (std::ios_base::failure const& e) {
    set_error_text(PyExc_IOError, e.what());
  } catch (std::out_of_range const& e) {
    set_error_text(PyExc_IndexError, e.what());
  } catch (std::overflow_error const& e) {
    set_error_text(PyExc_OverflowError, e.what());
  } catch (std::range_error const& e) {
    set_error_text(PyExc_ArithmeticError, e.what());
  } catch (std::underflow_error const& e) {
    set_error_text(PyExc_ArithmeticError, e.what());
  } catch (std::exception const& e) {
    std::string text;
    try {
      text = error_text(e);  // a kestro_exc's whole text
    } catch (std::bad_alloc const&) {
      PyErr_NoMemory();  // not even the message could be copied
      return;
    }
    set_error_text(PyExc_RuntimeError, text.data(), text.size());
  } catch (...) {
    set_error_text(PyExc_RuntimeError, "Unknown exception");
  }
}

} // namespace

void prepare_thread() noexcept {
  // Reading the flag makes this module's thread-local block exist.
  if (thread_prepared) return;
  // The runtime's exception state; the function is declared pure, so its
  // answer is kept where the compiler cannot drop the call.
  int volatile uncaught = std::uncaught_exceptions();
  (void)uncaught;
  thread_prepared = true;
}

KESTRO_CATCHES_FORCED_UNWIND void translate_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    // Rethrown before anything touches the interpreter: the thread being
    // ended holds no thread state any more.
    throw;
  } catch (...) {
    if (!PyErr_Occurred()) set_python_error();
  }
}

std::string take_error_text() {
  ref const raised(PyErr_GetRaisedException());
  if (!raised) return "unknown error";
  ref const message(PyObject_Str(raised.get()));
  PyErr_Clear();
  std::string text = Py_TYPE(raised.get())->tp_name;
  if (message) {
    if (char const* utf8 = PyUnicode_AsUTF8(message.get())) {
      if (*utf8) text += std::string(": ") + utf8;
    }
    PyErr_Clear();
  }
  return text;
}

} // namespace kestro::python
