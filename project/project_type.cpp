// The class kestro.project.project_obj: a Python object owning one heap
// project handle (header and handle pointer, no function table), its
// creation and destruction (with cyclic garbage collection through the bound
// observer), observer binding, the no-op change hooks, the
// refusal to pickle, and the module functions `project` and `session_project`.
// The registry methods are in registry_methods.cpp.
#include <Python.h>

#include <memory>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/function.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "core/python/wrapper_lifetime.hpp"
#include "core/workspace/project_registry.hpp"
#include "project/module_internal.hpp"

namespace kestro::project_module {

using kestro::core::project_t;
using kestro::core::workspace::project_h;
using kestro::python::ref;

// Wraps C++ projects as Python objects. Calling the class, or new_project_object, allocates an
// object with an empty handle; wrap_project then swaps in a handle on a real implementation, which
// is how both module functions produce their results. Method bodies reach that implementation
// through implementation(), inside guarded, so a C++ exception ends as a Python error and a null
// result. The class itself is shared through project_type, which owns one reference to it:
// add_project_type must run before the method registrations and before new_project_object, since
// they read this pointer.
PyTypeObject* project_type = nullptr;

// Throws on an empty handle instead of dereferencing null, so callers must run it where a C++
// exception is caught, as the bodies do inside guarded. The static_cast checks nothing at run
// time: whatever is put into a project_obj's handle must be a project_h.
project_h& implementation(PyObject* self) {
  project_t& project = handle_of(self);
  if (!project.impl) kestro::kestro_throw("Implementation is empty");
  return static_cast<project_h&>(*project.impl);
}

namespace {

// For a class made from a spec, Python takes the text before the last dot as __module__ and the
// rest as __name__, here kestro.project and project_obj.
char const project_type_name[] = "kestro.project.project_obj";

/// Calling the class: any arguments are accepted and ignored; the handle is empty.
PyObject* project_new(PyTypeObject* type, PyObject*, PyObject*) {
  kestro::python::prepare_thread();
  // tp_alloc returns zeroed memory, so ptr is null until the handle is created.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  try {
    reinterpret_cast<project_object*>(self)->ptr = new project_t();
  } catch (...) {
    // If creating the handle throws, the C++ exception is turned into the Python error first;
    // dropping the reference then runs project_dealloc on an object whose ptr is still null.
    kestro::python::translate_current_exception();
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// The project's bound observer (the object itself by default) is the one
// Python reference behind the handle: the collector sees it, and tp_clear
// releases it, while this object's handle is the implementation's only owner.
int project_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestro::python::traverse_owned_handle(self, reinterpret_cast<project_object*>(self)->ptr, visit, arg);
}

// Binding with None makes the project observe itself, a cycle of one object that reference
// counting alone cannot free. The collector finds it through project_traverse and breaks it here;
// the object's memory is released later, by project_dealloc.
int project_clear(PyObject* self) {
  kestro::python::clear_owned_handle(reinterpret_cast<project_object*>(self)->ptr);
  return 0;
}

// Gives up the handle that project_new allocated, or the one wrap_project put in its place.
void project_dealloc(PyObject* self) {
  kestro::python::destroy_wrapper(self, reinterpret_cast<project_object*>(self)->ptr, &project_dealloc);
}

// Serves both __reduce__ and __setstate__, which is possible because it reads no arguments. Since
// copy.copy and copy.deepcopy fall back on the reduce protocol, they fail with this TypeError as
// well as pickle.
PyObject* refuse_pickling(PyObject*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

// Gives on_state_changed and on_value_changed something to call when a project is bound to itself;
// a subclass can override either one to react to the event.
PyObject* no_op(PyObject*, PyObject* const*, PyObject*) { Py_RETURN_NONE; }

PyObject* bind_python_object_body(PyObject* self, PyObject* const* args, PyObject*) {
  // args[0] is present even when the caller passes nothing, because add_project_methods registers
  // None as the default. So bind_python_object() and bind_python_object(None) both select self.
  PyObject* target = args[0] == Py_None ? self : args[0];
  return kestro::python::guarded(
      [&]() -> PyObject* {
        implementation(self).bind_python_object(target);
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* unbind_python_object_body(PyObject* self, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        implementation(self).unbind_python_object();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

/// A new project_obj whose handle holds `project`'s implementation (the
/// object's handle then holds the only share when `project` is dropped).
PyObject* wrap_project(project_t const& project) {
  // Starts from an ordinary empty object, so until the swap below succeeds the ref frees it on any
  // failure. The result is a plain project_obj, not a subclass.
  ref self(new_project_object());
  if (!self) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // The new handle is built before the exchange. If that throws, the object keeps its old
        // empty handle and still owns it; otherwise the old handle is deleted once the new one is
        // in place. This order leaves no moment at which ptr dangles.
        delete std::exchange(reinterpret_cast<project_object*>(self.get())->ptr, new project_t(project));
        return self.release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* session_project_body(PyObject*, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* { return wrap_project(project_t(std::make_unique<project_h>())); },
      static_cast<PyObject*>(nullptr));
}

/// A project whose "Author" and "Notes" settings hold the two texts (None is
/// taken as the empty text), made by the core's factory.
PyObject* project_body(PyObject*, PyObject* const* args, PyObject*) {
  char const* const names[] = {"author", "notes"};
  for (int i = 0; i < 2; ++i) {
    // The exact check refuses subclasses of str too. Both arguments are checked before either is
    // converted, so project("a", 3) fails with a type error naming notes before any project is
    // made.
    if (args[i] != Py_None && !PyUnicode_CheckExact(args[i]))
      return kestro::python::incorrect_type(names[i], "str", args[i]);
  }
  return kestro::python::guarded(
      [&]() -> PyObject* {
        std::string const author = args[0] == Py_None ? std::string() : kestro::python::encode_text(state, args[0]);
        std::string const notes = args[1] == Py_None ? std::string() : kestro::python::encode_text(state, args[1]);
        return wrap_project(kestro::project(author, notes));
      },
      static_cast<PyObject*>(nullptr));
}

// There is no tp_init slot: object's own __init__ tolerates extra arguments when a class replaces
// only __new__, which is what lets the class accept any arguments. The zero entry ends the table.
PyType_Slot project_slots[] = {
    {Py_tp_doc, const_cast<char*>("Keyed registry of entities and session values over the core class project_t.\n\n"
                                  "Calling the class gives an object with an empty project; session_project()\n"
                                  "and project(author, notes) give working ones.")},
    {Py_tp_new, reinterpret_cast<void*>(&project_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&project_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&project_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&project_clear)},
    {0, nullptr},
};

// BASETYPE permits the subclasses that override hooks and contains. HAVE_GC requires the traverse
// slot above. IMMUTABLETYPE makes assigning to an attribute of the class from Python a TypeError.
PyType_Spec project_spec = {
    project_type_name,
    sizeof(project_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    project_slots,
};

// The order of names fixes the index at which a body finds its argument, and the count in each
// spec must equal the array's length. For project, author is args[0] and notes is args[1].
char const* const observer_names[] = {"observer"};
char const* const setstate_names[] = {"state"};
char const* const project_names[] = {"author", "notes"};

using kestro::python::function_signature;

function_signature const reduce_spec{"__reduce__", "project_obj.__reduce__", nullptr, nullptr, 0, &refuse_pickling};
function_signature const setstate_spec{"__setstate__", "project_obj.__setstate__", nullptr, setstate_names, 1,
                                       &refuse_pickling};
function_signature const state_changed_spec{"on_state_changed", "project_obj.on_state_changed",
                                            "Hook for the project's state changes while it is bound to itself; "
                                            "does nothing.",
                                            nullptr, 0, &no_op};
function_signature const value_changed_spec{"on_value_changed", "project_obj.on_value_changed",
                                            "Hook for the project's value changes while it is bound to itself; "
                                            "does nothing.",
                                            nullptr, 0, &no_op};
function_signature const bind_spec{
    "bind_python_object", "project_obj.bind_python_object",
    "Binds observer (this project_obj when None) to the project: its on_state_changed and\n"
    "on_value_changed methods are called on the project's change events. Replaces and\n"
    "releases an observer bound before.",
    observer_names, 1, &bind_python_object_body};
function_signature const unbind_spec{"unbind_python_object", "project_obj.unbind_python_object",
                                     "Releases the bound observer, if any.", nullptr, 0,
                                     &unbind_python_object_body};
function_signature const session_project_spec{"session_project", "session_project",
                                              "Empty project for kestro-vorrel session buckets.", nullptr, 0,
                                              &session_project_body, false, true};
function_signature const project_spec_function{"project", "project",
                                               "Create a project with author/notes metadata.", project_names, 2,
                                               &project_body};

/// Adds the module function made from `signature`.
int add_function(PyObject* module, function_signature const& signature, PyObject* defaults, PyObject* annotations) {
  // PyModule_GetNameObject gives a new reference, which the ref releases. PyModule_AddObjectRef
  // takes its own reference to the function, so the local one can be dropped too.
  ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  ref function(kestro::python::make_function(signature, name.get(), nullptr, defaults, annotations));
  if (!function) return -1;
  return PyModule_AddObjectRef(module, signature.name, function.get());
}

} // namespace

PyObject* new_project_object() {
  // Before add_project_type has stored the class there is nothing to allocate from, so the caller
  // gets a RuntimeError instead of a null dereference.
  if (!project_type) {
    PyErr_SetString(PyExc_RuntimeError, "project_obj is not ready");
    return nullptr;
  }
  return project_new(project_type, nullptr, nullptr);
}

int add_project_type(PyObject* module) {
  ref type(PyType_FromModuleAndSpec(module, &project_spec, nullptr));
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, "project_obj", type.get()) < 0) return -1;
  // The module already holds its own reference, so the one in type moves to the global. Py_XSETREF
  // releases a class left there by an earlier call, after the pointer has been replaced.
  Py_XSETREF(project_type, reinterpret_cast<PyTypeObject*>(type.release()));
  if (kestro::python::add_method(project_type, module, reduce_spec) < 0) return -1;
  return kestro::python::add_method(project_type, module, setstate_spec);
}

int add_project_methods(PyObject* module) {
  // A tuple of one None, the default for bind_python_object's single parameter.
  ref none_default(Py_BuildValue("(O)", Py_None));
  if (!none_default) return -1;
  if (kestro::python::add_method(project_type, module, state_changed_spec) < 0 ||
      kestro::python::add_method(project_type, module, value_changed_spec) < 0 ||
      kestro::python::add_method(project_type, module, bind_spec, none_default.get()) < 0 ||
      kestro::python::add_method(project_type, module, unbind_spec) < 0)
    return -1;
  return 0;
}

int add_module_functions(PyObject* module) {
  // Both functions are given this same annotations dict. The defaults tuple has one item per
  // parameter of project, so either text may be omitted; session_project has no parameters and
  // passes null.
  ref returns_project(Py_BuildValue("{ss}", "return", "project_obj"));
  ref empty_texts(Py_BuildValue("(ss)", "", ""));
  if (!returns_project || !empty_texts) return -1;
  if (add_function(module, project_spec_function, empty_texts.get(), returns_project.get()) < 0) return -1;
  return add_function(module, session_project_spec, nullptr, returns_project.get());
}

} // namespace kestro::project_module
