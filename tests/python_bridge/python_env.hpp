// Test fixture support for GoogleTest binaries that embed the interpreter: one
// interpreter for the whole binary, and helpers to read the pending error.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include <string>

/// Leak checks stay on for C++ allocations; what the interpreter's own
/// allocators still hold after Py_FinalizeEx (CPython 3.12 keeps interned and
/// immortal objects to the end) is not a leak of this code. Each test binary
/// includes this header from exactly one file.
extern "C" [[gnu::used, gnu::visibility("default")]] char const* __lsan_default_suppressions() {
  return "leak:_PyObject_Malloc\n"
         "leak:_PyObject_Realloc\n"
         "leak:_PyMem_RawMalloc\n"
         "leak:_PyMem_RawRealloc\n"
         "leak:PyThread_allocate_lock\n";
}

namespace kestro_test {

/// Starts the interpreter before the first test and keeps it to the end.
class python_environment : public ::testing::Environment {
public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void TearDown() override {
    if (Py_IsInitialized()) Py_FinalizeEx();
  }
};

/// Type name and text of the pending Python error, which is cleared;
/// "<none>" when no error is pending.
inline std::string take_error() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "<none>";
  std::string text = Py_TYPE(exc)->tp_name;
  PyObject* str = PyObject_Str(exc);
  if (str) {
    text += ": ";
    Py_ssize_t size = 0;  // the whole text, past a NUL byte it may hold
    if (char const* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) text.append(utf8, static_cast<std::size_t>(size));
    Py_DECREF(str);
  }
  PyErr_Clear();
  Py_DECREF(exc);
  return text;
}

/// Runs Python statements in `globals`; answers "" or the error text.
inline std::string run(char const* code, PyObject* globals) {
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (!result) return take_error();
  Py_DECREF(result);
  return "";
}

/// A fresh globals dict with builtins.
inline PyObject* new_globals() {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  return globals;
}

/// The build tree's package folder (<build>/python, beside the test binary),
/// for tests that import the built modules.
inline std::string package_root() {
  char path[PATH_MAX] = {};
  ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/python";
}

} // namespace kestro_test
