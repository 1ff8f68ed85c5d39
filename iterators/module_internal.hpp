// What the parts of the iterators module layer share: the module's start-up
// record, the visit callbacks and the module functions. Internal to the
// iterators extension module.
#pragma once

#include <Python.h>

#include "core/python/startup.hpp"
#include "iterators/visit_bridges.hpp"

namespace kestro::iterators_module {

using core::workspace::visited_entity;

/// Start-up record of kestro.iterators.
extern kestro::python::module_state state;

/// Makes the interned keys of the visit state ("func", "exc"). Answers 0 or
/// -1 with an exception set.
int make_state_keys();

/// A new visit state {"func": func, "exc": None}; null with an exception set.
PyObject* new_visit_state(PyObject* func);

/// Entity callback: wraps `entity` (a kind without a wrapper answers 0 with
/// no call) and calls state["func"](wrapper). Any failure, a Python exception
/// (every BaseException) or a C++ one (translated, std::bad_alloc as
/// MemoryError), is stored as state["exc"] and answered with -1. When even
/// the storing fails, that second error goes to the interpreter's
/// unraisable-exception hook under "kestro.iterators._call_python_entity_visitor"
/// and the answer is still -1. Never leaves a Python error set. A forced
/// unwind (the interpreter ending this thread at exit) passes through.
int _call_python_entity_visitor(visited_entity* entity, PyObject* visit_state);

/// Settings callback: wraps `owner` (no wrapper: 0, no call), wraps a new
/// copy of `setting` through entry 1 of setting_obj's table, and calls
/// state["func"](owner_wrapper, setting_wrapper). Failures as above, under
/// "kestro.iterators._call_python_setting_visitor".
int _call_python_setting_visitor(visited_entity* owner, core::setting_t* setting, PyObject* visit_state);

/// Adds iterate_entities, iterate_settings and reset_parameter to `module`.
/// Answers 0 or -1 with an exception set.
int add_iterator_functions(PyObject* module);

} // namespace kestro::iterators_module
