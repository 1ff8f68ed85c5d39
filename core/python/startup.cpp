// Start-up machinery shared by the extension modules (see startup.hpp).
#include "core/python/startup.hpp"

#include <string>

#include "core/python/exceptions.hpp"
#include "core/workspace/load_time.hpp"

namespace kestro::python {

namespace {

// Compares major and minor only, so a different patch release passes silently. A mismatch is a
// warning, which normally answers 0; when the warning filters turn it into an exception this
// answers -1 and module_exec fails the import.
int check_version(module_state const& state) {
  int const compiled_major = PY_MAJOR_VERSION;
  int const compiled_minor = PY_MINOR_VERSION;
  // Py_Version packs major in the top byte and minor in the next: 0x030c01f0 gives 3 and 12.
  int const runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
  int const runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (compiled_major == runtime_major && compiled_minor == runtime_minor) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                compiled_major, compiled_minor, state.full_name, "does not match", runtime_major,
                runtime_minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// An entry already under the full name stays, even when it is another object: Contains answers 1,
// the insertion is skipped and the result is 0.
int enter_into_module_table(module_state const& state, PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* key = PyUnicode_FromString(state.full_name);
  if (!key) return -1;
  int status = PyDict_Contains(modules, key);
  if (status == 0) status = PyDict_SetItem(modules, key, module);
  Py_DECREF(key);
  return status < 0 ? -1 : 0;
}

/// Takes `module` out of the interpreter's module table where it stands under
/// the full name (entered there by enter_into_module_table; the import system
/// forgets only the name it imported, which may be another). The pending
/// error stays as it is.
void leave_module_table(module_state const& state, PyObject* module) {
  // The import's exception is set aside so that the dictionary calls below run without a pending
  // error and cannot replace it.
  PyObject* const pending = PyErr_GetRaisedException();
  PyObject* const modules = PyImport_GetModuleDict();  // borrowed
  if (PyObject* const key = PyUnicode_FromString(state.full_name)) {
    PyObject* const entered = PyDict_GetItemWithError(modules, key);  // borrowed
    // Compared by identity, because enter_into_module_table may have left a different object under
    // this name, and that one must stay.
    if (entered == module) PyDict_DelItem(modules, key);
    Py_DECREF(key);
  }
  // Drops any error of the clean-up itself before the original exception goes back; the set call
  // takes over the reference held in `pending`.
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

} // namespace

// Only makes or hands out the module object; the state's `module` field is filled in by
// module_exec. The interpreter check comes first, so a second interpreter never receives an object
// that belongs to the first.
PyObject* module_create(module_state& state, PyObject* module_spec) {
  // Referencing the core's load-time initialisation keeps it in every module;
  // it has run before any module code.
  (void)kestro::core::workspace::load_time_initialised();
  std::int64_t const id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  // The first interpreter to get here claims the module for the whole process. A failed execution
  // does not undo this, since module_exec resets only `state.module`.
  if (state.interpreter_id == -1) {
    state.interpreter_id = id;
  } else if (state.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // A repeated import gets the same object, for which module_exec then answers 0 without running
  // the body again.
  if (state.module) return Py_NewRef(state.module);

  PyObject* name = PyObject_GetAttrString(module_spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  // The import machinery sets __file__, __loader__, __package__ and __spec__
  // once create has answered.
  return module;
}

// `state.module` decides the path: the same object succeeds at once, another object is refused,
// and null starts a first run. On failure the state goes back to null, so the next import runs the
// body again.
int module_exec(module_state& state, PyObject* module, int (*body)(PyObject* module)) {
  if (state.module) {
    if (state.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 state.short_name);
    return -1;
  }
  prepare_thread();
  // Recorded before the body runs, so that module_global already finds the module's own names
  // while the body executes. The state owns this reference.
  state.module = Py_NewRef(module);
  // The order matters: the module is in the module table before the body starts, so an import of
  // the full name from within the body finds this object instead of starting another. The first
  // failing step skips the rest.
  if (check_version(state) < 0 || enter_into_module_table(state, module) < 0 || body(module) < 0) {
    std::string const entry = std::string("init ") + state.full_name;
    // Needs the exception still pending, as add_traceback does nothing without one;
    // leave_module_table then preserves it.
    add_traceback(entry.c_str(), state.full_name, 1);
    leave_module_table(state, module);
    Py_CLEAR(state.module);
    return -1;
  }
  return 0;
}

// The size check protects C++ code that accesses instances through a struct compiled against
// `size` bytes. The caller owns the returned type reference.
PyTypeObject* import_type(char const* module_name, char const* class_name, Py_ssize_t size) {
  PyObject* module = PyImport_ImportModule(module_name);
  if (!module) return nullptr;
  PyObject* object = PyObject_GetAttrString(module, class_name);
  Py_DECREF(module);
  if (!object) return nullptr;
  if (!PyType_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    Py_DECREF(object);
    return nullptr;
  }
  Py_ssize_t const basic_size = reinterpret_cast<PyTypeObject*>(object)->tp_basicsize;
  if (basic_size != size) {
    char message[600];
    PyOS_snprintf(message, sizeof message,
                  "%.200s.%.200s size changed, may indicate binary incompatibility. "
                  "Expected %zd from C header, got %zd from PyObject",
                  module_name, class_name, size, basic_size);
    // With an expected size of 48, an actual 40 is an error because the struct would reach past
    // the object, while 56 only warns since the known fields still fit.
    if (basic_size < size) {
      PyErr_SetString(PyExc_ValueError, message);
      Py_DECREF(object);
      return nullptr;
    }
    // The warning filters may raise this as an exception, which then counts as a failed import of
    // the type.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) {
      Py_DECREF(object);
      return nullptr;
    }
  }
  return reinterpret_cast<PyTypeObject*>(object);
}

// The returned pointer carries no reference: the capsule stays owned by the type's dictionary, so
// the caller must keep the type alive while using the table.
void const* import_table(PyTypeObject* type) {
  PyObject* dict = PyType_GetDict(type);
  if (!dict) return nullptr;
  PyObject* key = PyUnicode_FromString("__pyx_vtable__");
  if (!key) {
    Py_DECREF(dict);
    return nullptr;
  }
  PyObject* capsule = PyObject_GetItem(dict, key);  // KeyError when absent
  Py_DECREF(key);
  Py_DECREF(dict);
  if (!capsule) return nullptr;
  void* table = PyCapsule_GetPointer(capsule, nullptr);
  Py_DECREF(capsule);
  if (!table && !PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  return table;
}

// The capsule has no destructor and does not copy, so `table` must stay valid as long as anyone
// can reach it through the type. A null `table` fails in PyCapsule_New.
int publish_table(PyTypeObject* type, void const* table) {
  PyObject* capsule = PyCapsule_New(const_cast<void*>(table), nullptr, nullptr);
  if (!capsule) return -1;
  // Written into the type's dict, as the methods are: the type is immutable,
  // so Python code can replace neither the table nor __new__.
  PyObject* dict = PyType_GetDict(type);
  int const status = dict ? PyDict_SetItemString(dict, "__pyx_vtable__", capsule) : -1;
  Py_XDECREF(dict);
  Py_DECREF(capsule);
  // Writing to the dictionary directly bypasses the type's attribute caches, so they are
  // invalidated here.
  if (status == 0) PyType_Modified(type);
  return status;
}

int add_all(PyObject* module, std::initializer_list<char const*> names) {
  PyObject* all = PyList_New(0);
  if (!all) return -1;
  for (char const* name : names) {
    PyObject* text = PyUnicode_FromString(name);
    int const status = text ? PyList_Append(all, text) : -1;
    // The list holds its own reference after the append, so this one is dropped on success and
    // failure alike; `text` may be null.
    Py_XDECREF(text);
    if (status < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  int const status = PyModule_AddObjectRef(module, "__all__", all);
  Py_DECREF(all);
  return status;
}

int import_names(PyObject* module, char const* module_name, std::initializer_list<char const*> names) {
  PyObject* fromlist = PyList_New(0);
  if (!fromlist) return -1;
  for (char const* name : names) {
    PyObject* text = PyUnicode_FromString(name);
    int const status = text ? PyList_Append(fromlist, text) : -1;
    Py_XDECREF(text);
    if (status < 0) {
      Py_DECREF(fromlist);
      return -1;
    }
  }
  // The non-empty name list makes the import answer the module itself: for "a.b" an empty list
  // would give the package `a`. Level 0 means an absolute import.
  PyObject* source = PyImport_ImportModuleLevel(module_name, PyModule_GetDict(module), nullptr, fromlist, 0);
  Py_DECREF(fromlist);
  if (!source) return -1;
  int status = 0;
  // Names are bound one by one, so a failure leaves the earlier ones in the module's namespace.
  for (char const* name : names) {
    PyObject* value = PyObject_GetAttrString(source, name);
    if (!value) {
      // Only a missing attribute becomes an ImportError; other exceptions from the lookup pass
      // through unchanged.
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
      }
      status = -1;
      break;
    }
    status = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    if (status < 0) break;
  }
  Py_DECREF(source);
  return status;
}

// Looks the name up afresh on each call, so a global rebound from Python takes effect at the next
// call. Before execution, or after a failed one, only the builtins are searched.
PyObject* module_global(module_state const& state, char const* name) {
  if (state.module) {
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(state.module), name);  // borrowed
    if (value) return Py_NewRef(value);
  }
  PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
  if (value) return Py_NewRef(value);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return nullptr;
}

void add_traceback(char const* function, char const* file, int line) noexcept {
  if (!PyErr_Occurred()) return;
  _PyTraceback_Add(function, file, line);
}

} // namespace kestro::python
