// What the parts of the project module layer share: the module's start-up
// record, the project_obj layout and type, and the execution steps each part
// defines. Internal to the project extension module.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/python/startup.hpp"

namespace kestro::core {
class project_t;
namespace workspace {
class project_h;
} // namespace workspace
} // namespace kestro::core

namespace kestro::project_module {

/// Start-up record of kestro.project.
extern kestro::python::module_state state;

/// Instance layout of project_obj: the object header and the owned heap
/// project handle, no function table. The iterators module imports the type
/// expecting exactly this size.
struct project_object {
  PyObject_HEAD
  /// Set when the object is made, never null afterwards; the handle may be
  /// empty (no implementation) for its whole life.
  core::project_t* ptr;
};

static_assert(sizeof(project_object) == 24, "project_obj layout is shared with the iterators module");
static_assert(offsetof(project_object, ptr) == 16, "project_obj layout is shared with the iterators module");

/// The project_obj type of the current module object (strong reference).
extern PyTypeObject* project_type;

/// A new project_obj over a new empty handle; null with an exception set.
PyObject* new_project_object();

/// The handle `self` (a project_obj) owns.
inline core::project_t& handle_of(PyObject* self) noexcept { return *reinterpret_cast<project_object*>(self)->ptr; }

/// The project implementation behind `self` (a project_obj); throws
/// kestro_exc "Implementation is empty" for an empty handle.
core::workspace::project_h& implementation(PyObject* self);

/// Kind of a wrapper: the `__name__` of its type without "_obj" and then
/// without "Obj". A new str, or null with TypeError when that is no str.
PyObject* wrapper_kind(PyObject* wrapper);

/// Whether the child wrapper `child` is shown in entity node trees: never a
/// variable; a parameter unless its attribute "independent" (default False)
/// is true, an Exception while reading it counting as visible; anything else
/// always. Answers 1, 0 or -1 with an exception set.
int _entity_tree_child_visible(PyObject* child);

/// Module execution steps of the parts: each answers 0 or -1 with an error set.
int add_project_type(PyObject* module);
int add_project_methods(PyObject* module);
int add_registry_methods(PyObject* module);
int add_module_functions(PyObject* module);

} // namespace kestro::project_module
