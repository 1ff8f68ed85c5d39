// Start-up machinery shared by the extension modules (geometry, project,
// iterators): multi-phase initialisation with one interpreter per process, no
// re-initialisation, the version warning, imports of sibling wrapper types with
// their size and function-table checks, and the "init <module>" traceback entry.
//
// A module keeps one module_state in a static and wires it into its definition:
//
//   kestro::python::module_state state{"geometry", "kestro.scattering.geometry"};
//   PyModuleDef definition = {PyModuleDef_HEAD_INIT, "geometry", doc, 0, nullptr,
//                             kestro::python::module_slots<state, &exec_body>::slots, ...};
//
// All functions run with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>

namespace kestro::python {

/// Start-up record of one extension module. Written only during import.
struct module_state {
  /// Short name used in the re-initialisation message ("geometry").
  char const* short_name;
  /// Full dotted name ("kestro.scattering.geometry").
  char const* full_name;
  /// Id of the interpreter that first imported the module; -1 before that.
  std::int64_t interpreter_id = -1;
  /// The module object whose execution step ran or runs; null before the
  /// first execution and after a failed one (a strong reference otherwise).
  PyObject* module = nullptr;
};

/// Body of the Py_mod_create slot. Refuses a second interpreter with
/// ImportError "Interpreter change detected - this module can only be loaded
/// into one interpreter per process.", hands out the already executed module
/// object again, and otherwise makes a new module named by `module_spec.name`.
PyObject* module_create(module_state& state, PyObject* module_spec);

/// Body of the Py_mod_exec slot. A second run on the executed module object
/// succeeds at once; a run on another object fails with RuntimeError "Module
/// '<short>' has already been imported. Re-initialisation is not supported.".
/// Otherwise it warns on a Python version other than the compile-time one,
/// enters the module into sys.modules under the full name when absent, and
/// runs `body`. When anything fails it adds the traceback entry
/// "init <full name>" and forgets the module object, so that a later import
/// starts afresh. Answers 0 or -1 with an exception set.
int module_exec(module_state& state, PyObject* module, int (*body)(PyObject* module));

/// The create and execution slots of a module whose start-up record is
/// `State` and whose own execution steps are `Body`.
template <module_state& State, int (*Body)(PyObject* module)>
struct module_slots {
  static PyObject* create(PyObject* module_spec, PyModuleDef*) { return module_create(State, module_spec); }
  static int exec(PyObject* module) { return module_exec(State, module, Body); }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&create)},
      {Py_mod_exec, reinterpret_cast<void*>(&exec)},
      {0, nullptr},
  };
};

/// Imports `module_name` and answers a new reference to its attribute
/// `class_name`, which must be a type whose instance size is at least `size`:
/// not a type gives TypeError "<m>.<c> is not a type object", a smaller size
/// ValueError and a larger one a RuntimeWarning, both "<m>.<c> size changed,
/// may indicate binary incompatibility. Expected <size> from C header, got <n>
/// from PyObject". Null with an exception set on failure.
PyTypeObject* import_type(char const* module_name, char const* class_name, Py_ssize_t size);

/// The function table of `type`: the pointer of the unnamed capsule stored
/// under `__pyx_vtable__` in the type's dictionary. A missing entry gives the
/// KeyError of the lookup; a capsule without a pointer RuntimeError "invalid
/// vtable found for imported type". Null with an exception set on failure.
void const* import_table(PyTypeObject* type);

/// Stores `table` in the dictionary of the heap type `type` as an
/// unnamed capsule under `__pyx_vtable__`. Answers 0 or -1 with an exception set.
int publish_table(PyTypeObject* type, void const* table);

/// `from <module_name> import <names...>` into `module`'s namespace. A missing
/// name gives ImportError "cannot import name '<name>' from '<module_name>'".
/// Answers 0 or -1 with an exception set.
int import_names(PyObject* module, char const* module_name, std::initializer_list<char const*> names);

/// Sets the module's `__all__` to a new list of `names`, in their order.
/// Answers 0, or -1 with an exception set.
int add_all(PyObject* module, std::initializer_list<char const*> names);

/// The global `name` of the executed module of `state`, looked up in its
/// namespace, then among the builtins; NameError "name '<name>' is not
/// defined" when neither has it. A new reference or null.
PyObject* module_global(module_state const& state, char const* name);

/// Adds a traceback entry for function `function` at `file`:`line` to the
/// pending exception.
void add_traceback(char const* function, char const* file, int line) noexcept;

} // namespace kestro::python
