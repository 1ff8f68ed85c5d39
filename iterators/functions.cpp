// The functions of kestro.iterators: iterate_entities and iterate_settings run
// a Python callable over a core walk through the visit bridges; reset_parameter
// makes every occurrence of one parameter in a tree share another's
// implementation.
#include <Python.h>

#include "core/entities/parameter.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/function.hpp"
#include "core/python/integers.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "core/python/wrapper.hpp"
#include "iterators/module_internal.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::iterators_module {

using kestro::python::ref;
using kestro::session_dispatch::wrapper;

namespace {

/// TypeError "<prefix><repr of the type of object>"; answers null.
PyObject* unsupported(char const* prefix, PyObject* object) {
  ref type_text(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(object))));
  if (type_text) PyErr_Format(PyExc_TypeError, "%s%U", prefix, type_text.get());
  return nullptr;
}

/// One of the two visiting functions: its texts and its bridge.
struct visit_kind {
  char const* not_callable;
  char const* unsupported;
  char const* failed;
  int (*run)(visited_entity& root, int depth, PyObject* visit_state);
};

int run_entities(visited_entity& root, int depth, PyObject* visit_state) {
  return core::workspace::py_iterate_entities_bridge(root, depth, &_call_python_entity_visitor, visit_state);
}

int run_settings(visited_entity& root, int depth, PyObject* visit_state) {
  return core::workspace::py_iterate_settings_bridge(root, depth, &_call_python_setting_visitor, visit_state);
}

visit_kind const entities_visit{"iterate_entities callback must be callable",
                                "unsupported entity type for iterate_entities: ", "iterate_entities visitor failed",
                                &run_entities};
visit_kind const settings_visit{"iterate_settings callback must be callable",
                                "unsupported entity type for iterate_settings: ", "iterate_settings visitor failed",
                                &run_settings};

/// The checks in their order (depth, callable, kind), the visit, then the
/// stored exception itself, RuntimeError when the visit failed without one.
PyObject* visit(visit_kind const& kind, PyObject* obj, PyObject* func, PyObject* depth_object) {
  int depth = -1;
  if (!kestro::python::int32_argument(depth_object, depth)) return nullptr;
  if (!PyCallable_Check(func)) {
    PyErr_SetString(PyExc_TypeError, kind.not_callable);
    return nullptr;
  }
  visited_entity* const root = kestro::session_dispatch::_entity_iface_of(obj);
  if (!root) return unsupported(kind.unsupported, obj);
  ref visit_state(new_visit_state(func));
  if (!visit_state) return nullptr;
  int status = 0;
  try {
    status = kind.run(*root, depth, visit_state.get());
  } catch (...) {
    kestro::python::translate_current_exception();
    return nullptr;
  }
  if (status == 0) Py_RETURN_NONE;
  PyObject* stored = PyDict_GetItemString(visit_state.get(), "exc");  // borrowed
  if (!stored || stored == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, kind.failed);
    return nullptr;
  }
  PyErr_SetRaisedException(Py_NewRef(stored));
  return nullptr;
}

PyObject* iterate_entities_body(PyObject*, PyObject* const* args, PyObject*) {
  return visit(entities_visit, args[0], args[1], args[2]);
}

PyObject* iterate_settings_body(PyObject*, PyObject* const* args, PyObject*) {
  return visit(settings_visit, args[0], args[1], args[2]);
}

/// TypeError naming `name` unless `value` is a parameter_obj (or subclass
/// instance); answers false with the error set.
bool check_parameter(char const* name, PyObject* value) {
  if (kestro::session_dispatch::is_instance(value, wrapper::parameter)) return true;
  kestro::python::incorrect_type(name, kestro::session_dispatch::imported(wrapper::parameter).type->tp_name, value);
  return false;
}

PyObject* reset_parameter_body(PyObject*, PyObject* const* args, PyObject*) {
  PyObject* const owner = args[0];
  PyObject* const old_parameter = args[1];
  PyObject* const new_parameter = args[2];
  if (!check_parameter("old", old_parameter) || !check_parameter("new", new_parameter)) return nullptr;
  visited_entity* const root = kestro::session_dispatch::_entity_iface_of(owner);
  if (!root) return unsupported("unsupported entity type for reset_parameter: ", owner);
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // Copies: old and new themselves are never changed, and the walk
        // compares against an identity that cannot change under it.
        core::parameter_t const old_handle(*kestro::python::handle_of<core::parameter_t>(old_parameter));
        core::parameter_t replacement(*kestro::python::handle_of<core::parameter_t>(new_parameter));
        if (kestro::session_dispatch::is_instance(owner, wrapper::parameter)) {
          // A parameter's tree is what it is made of: the walk runs on a copy
          // of its handle, which shares the expression nodes, so the
          // operands inside them are replaced while the owner's own handle
          // (old itself, when the owner is old) stays as it is.
          core::parameter_t tree(*kestro::python::handle_of<core::parameter_t>(owner));
          tree.reset(old_handle, std::move(replacement));
        } else {
          root->reset(old_handle, std::move(replacement));
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

char const* const visit_names[] = {"obj", "func", "depth"};
char const* const reset_names[] = {"owner", "old", "new"};

using kestro::python::function_signature;

function_signature const iterate_entities_spec{
    "iterate_entities", "iterate_entities",
    "Iterate over KESTRO entities with the core traversal.\n\n"
    "func is called once for every visited entity, obj included when it is a\n"
    "supported entity wrapper. A negative depth means unlimited traversal;\n"
    "depth 0 visits only the root entity.",
    visit_names, 3, &iterate_entities_body};
function_signature const iterate_settings_spec{
    "iterate_settings", "iterate_settings",
    "Iterate over KESTRO settings with their owning entity wrappers.\n\n"
    "func is called as func(owner_entity, setting) for each local setting on\n"
    "every visited owner. A negative depth means unlimited owner traversal;\n"
    "depth 0 visits only obj and therefore only its local settings.",
    visit_names, 3, &iterate_settings_body};
function_signature const reset_parameter_spec{
    "reset_parameter", "reset_parameter",
    "Rewire the matching parameter handles inside owner to share new.\n\n"
    "Walks the entity tree under owner and replaces every parameter whose\n"
    "identity matches old with the shared implementation of new, the same as\n"
    "the core entity operation reset(old, new).",
    reset_names, 3, &reset_parameter_body};

} // namespace

int add_iterator_functions(PyObject* module) {
  ref depth_default(Py_BuildValue("(i)", -1));
  ref entities_annotations(
      Py_BuildValue("{ssssss}", "obj", "Any", "func", "Callable[[object], None]", "return", "None"));
  ref settings_annotations(
      Py_BuildValue("{ssssss}", "obj", "Any", "func", "Callable[[object, object], None]", "return", "None"));
  ref reset_annotations(Py_BuildValue("{ssssssss}", "owner", "Any", "old", "parameter_obj", "new", "parameter_obj",
                                      "return", "None"));
  if (!depth_default || !entities_annotations || !settings_annotations || !reset_annotations) return -1;
  using kestro::python::add_module_function;
  if (add_module_function(module, iterate_entities_spec, depth_default.get(), entities_annotations.get()) < 0 ||
      add_module_function(module, iterate_settings_spec, depth_default.get(), settings_annotations.get()) < 0)
    return -1;
  return add_module_function(module, reset_parameter_spec, nullptr, reset_annotations.get());
}

} // namespace kestro::iterators_module
