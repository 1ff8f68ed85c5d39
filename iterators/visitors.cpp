// The visit callbacks of the iterators module: each reports one visited
// entity (or one setting with its owner) to the Python callable of the visit
// state, and turns every failure into a stored exception and the answer -1.
#include <Python.h>

#include "core/entities/setting.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"
#include "iterators/module_internal.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::iterators_module {

using kestro::python::ref;

namespace {

/// Interned "func" and "exc"; made at module execution, kept for the process.
PyObject* func_key = nullptr;
PyObject* exc_key = nullptr;

char const entity_visitor_name[] = "kestro.iterators._call_python_entity_visitor";
char const setting_visitor_name[] = "kestro.iterators._call_python_setting_visitor";

/// Moves the pending exception into state["exc"] and answers -1. When that
/// fails, the new error goes to the unraisable-exception hook under `where`
/// and the answer is -1 all the same, so the visit still ends as failed.
int store_failure(PyObject* visit_state, char const* where) {
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) {
    PyErr_SetString(PyExc_SystemError, "visit callback failed without an exception");
    raised = PyErr_GetRaisedException();
  }
  if (raised && PyObject_SetItem(visit_state, exc_key, raised) < 0) {
    PyObject* context = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(context);  // clears the storing error
    Py_XDECREF(context);
  }
  Py_XDECREF(raised);
  return -1;
}

/// Calls state["func"](args...); answers 0, or -1 with the failure stored.
template <class... Args>
int call_func(PyObject* visit_state, char const* where, Args... args) {
  // The state is the plain dict new_visit_state made (no Python code sees
  // it), so a direct lookup answers what the mapping protocol would.
  ref func;
  if (PyDict_CheckExact(visit_state)) {
    func = ref(Py_XNewRef(PyDict_GetItemWithError(visit_state, func_key)));
    if (!func && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, func_key);
  } else {
    func = ref(PyObject_GetItem(visit_state, func_key));
  }
  if (!func) return store_failure(visit_state, where);
  PyObject* const arguments[] = {args...};
  ref result(PyObject_Vectorcall(func.get(), arguments, sizeof...(Args), nullptr));
  if (!result) return store_failure(visit_state, where);
  return 0;
}

} // namespace

int make_state_keys() {
  if (!func_key) func_key = PyUnicode_InternFromString("func");
  if (!exc_key) exc_key = PyUnicode_InternFromString("exc");
  return func_key && exc_key ? 0 : -1;
}

PyObject* new_visit_state(PyObject* func) {
  ref visit_state(PyDict_New());
  if (!visit_state || PyDict_SetItem(visit_state.get(), func_key, func) < 0 ||
      PyDict_SetItem(visit_state.get(), exc_key, Py_None) < 0)
    return nullptr;
  return visit_state.release();
}

int _call_python_entity_visitor(visited_entity* entity, PyObject* visit_state) {
  try {
    ref wrapper(kestro::session_dispatch::_session_entity_wrap_iface(entity));
    if (!wrapper) return store_failure(visit_state, entity_visitor_name);
    if (wrapper.get() == Py_None) return 0;
    return call_func(visit_state, entity_visitor_name, wrapper.get());
  } catch (...) {
    kestro::python::translate_current_exception();
    return store_failure(visit_state, entity_visitor_name);
  }
}

int _call_python_setting_visitor(visited_entity* owner, core::setting_t* setting, PyObject* visit_state) {
  try {
    ref owner_wrapper(kestro::session_dispatch::_session_entity_wrap_iface(owner));
    if (!owner_wrapper) return store_failure(visit_state, setting_visitor_name);
    if (owner_wrapper.get() == Py_None) return 0;
    using kestro::session_dispatch::wrapper;
    auto const wrap = kestro::python::wrapping_entry<core::setting_t>(
        kestro::session_dispatch::imported(wrapper::setting).table, 1);
    ref setting_wrapper(wrap(new core::setting_t(*setting)));
    if (!setting_wrapper) return store_failure(visit_state, setting_visitor_name);
    return call_func(visit_state, setting_visitor_name, owner_wrapper.get(), setting_wrapper.get());
  } catch (...) {
    kestro::python::translate_current_exception();
    return store_failure(visit_state, setting_visitor_name);
  }
}

} // namespace kestro::iterators_module
