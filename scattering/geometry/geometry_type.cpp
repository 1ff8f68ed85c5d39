// The class kestro.scattering.geometry.geometry_obj: a Python wrapper that owns
// one heap geometry_t (collected with a cycle through the body's bound
// observer), its function table (set_ptr, from_ptr), its properties,
// its Python-level methods, the boolean operators and the refusal to pickle.
#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/function.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "core/python/wrapper.hpp"
#include "core/python/wrapper_lifetime.hpp"
#include "scattering/csg/x3d.hpp"
#include "scattering/geometry/module_internal.hpp"
#include "scattering/bodies/boolean_nodes.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/geometry.hpp"

namespace kestro::geometry_module {

using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::python::ref;
using kestro::scattering::geometry_t;

// Holds a strong reference to the type once add_geometry_type has run and is null before that.
// from_ptr, the operators and put_method all read it.
PyTypeObject* geometry_type = nullptr;

namespace {

// Serves both as the type's own name in geometry_spec and as the expected type in the error for a
// wrong operand.
char const geometry_type_name[] = "kestro.scattering.geometry.geometry_obj";

// The cast is unchecked, so `self` must already be known to be a geometry_obj. The handle behind
// it exists, but its impl may be empty, which callers have to test before using it.
geometry_t& handle(PyObject* self) { return *reinterpret_cast<geometry_object*>(self)->ptr; }

// The new pointer is stored before the old handle is deleted, so anything that runs during the
// deletion already finds the new handle in place. `ptr` must not be the handle that `self` holds
// already, as that one is deleted here.
PyObject* set_ptr(geometry_object* self, geometry_t* ptr) {
  delete std::exchange(self->ptr, ptr);
  Py_RETURN_NONE;
}

// The arguments are ignored. Calling the type from Python gives an object around an empty handle;
// from_ptr starts from the same state and then replaces the handle.
PyObject* geometry_new(PyTypeObject* type, PyObject*, PyObject*) {
  kestro::python::prepare_thread();
  // tp_alloc hands out zeroed memory, so ptr is null until the handle has been made. The Py_DECREF
  // on the failure path runs geometry_dealloc in that state.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<geometry_object*>(self);
  object->table = &geometry_table;
  try {
    // An empty handle is created instead of leaving the pointer null, which is what lets handle()
    // dereference it without a test.
    object->ptr = new geometry_t();
  } catch (...) {
    kestro::python::translate_current_exception();
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// The pointer goes into an owner first, so that the early returns below delete the handle, as the
// table's contract demands.
PyObject* from_ptr(geometry_t* ptr) {
  std::unique_ptr<geometry_t> owner(ptr);
  // Reached when a body is wrapped before add_geometry_type has stored the type.
  if (!geometry_type) {
    PyErr_SetString(PyExc_RuntimeError, "geometry_obj is not ready");
    return nullptr;
  }
  ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  // This calls the allocation function directly and not the type object, so no __init__ runs for
  // objects made here.
  PyObject* self = geometry_new(geometry_type, empty.get(), nullptr);
  if (!self) return nullptr;
  // Ownership passes from the local owner to the object, and set_ptr deletes the empty handle that
  // geometry_new had put there.
  PyObject* none = set_ptr(reinterpret_cast<geometry_object*>(self), owner.release());
  // set_ptr answers a new reference to None, as its table entry promises, and that reference has
  // to be given back.
  Py_DECREF(none);
  return self;
}

// A body's bound observer is the one Python reference behind the handle: the
// collector sees it, and tp_clear releases it, while this object's handle is
// the implementation's only owner.
int geometry_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestro::python::traverse_owned_handle(self, reinterpret_cast<geometry_object*>(self)->ptr, visit, arg);
}

int geometry_clear(PyObject* self) {
  kestro::python::clear_owned_handle(reinterpret_cast<geometry_object*>(self)->ptr);
  return 0;
}

void geometry_dealloc(PyObject* self) {
  kestro::python::destroy_wrapper(self, reinterpret_cast<geometry_object*>(self)->ptr, &geometry_dealloc);
}

// The text comes from the Python function `_repr_object`, looked up among the module's globals at
// each call. If the lookup fails, repr raises that error.
PyObject* geometry_repr(PyObject* self) {
  ref function(module_global("_repr_object"));
  if (!function) return nullptr;
  return PyObject_CallOneArg(function.get(), self);
}

using kestro::python::decode_bytes;

// --- properties

PyObject* get_name(PyObject* self, void*) {
  kestro::python::prepare_thread();
  // The decoder is fetched before the name is read, so a missing one is reported without touching
  // the body.
  ref decode(module_global("decode"));
  if (!decode) return nullptr;
  std::string name;
  try {
    // The name goes into a local string, so the decoding below works on data that does not depend
    // on the handle.
    name = handle(self).name();
  } catch (...) {
    kestro::python::translate_current_exception();
    return nullptr;
  }
  return decode_bytes(decode.get(), name);
}

int set_name(PyObject* self, PyObject* value, void*) {
  // Python passes a null value for `del body.name`. It must be caught here, because the type check
  // below would dereference it.
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  if (!PyUnicode_CheckExact(value)) {
    incorrect_type("val", "str", value);
    return -1;
  }
  return kestro::python::guarded(
      [&] {
        // The text is encoded completely before the body is touched, so a failure there leaves the
        // old name in place and no change event is fired.
        std::string const text = encode_text(value);
        handle(self).set_name(text);
        return 0;
      },
      -1);
}

PyObject* get_parameters(PyObject* self, void*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // The vector and the wrapping may throw, so both run inside guarded, which turns the
        // exception into a Python one and answers null.
        return kestro::python::wrap_list(handle(self).parameters(), parameter_type.table, 1);
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* get_settings(PyObject* self, void*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        std::vector<setting_t> settings;
        // An empty handle has no settings to walk, so the property answers an empty list in that
        // case and not an error. The handles are gathered first and wrapped in one step
        // afterwards.
        if (handle(self).impl)
          handle(self).iterate_settings([&settings](setting_t& setting) { settings.push_back(setting); }, 0);
        return kestro::python::wrap_list(settings, setting_type.table, 1);
      },
      static_cast<PyObject*>(nullptr));
}

// Only name has a setter. With a null setter Python itself raises AttributeError when parameters
// or settings are assigned to.
PyGetSetDef geometry_getset[] = {
    {"name", &get_name, &set_name, "The body's name (its \"Name\" setting).", nullptr},
    {"parameters", &get_parameters, nullptr, "The distinct free parameters of the body, as parameter_obj.", nullptr},
    {"settings", &get_settings, nullptr, "The body's own settings, as setting_obj.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- operators

template <class Node>
PyObject* binary_operation(PyObject* self, PyObject* p2) {
  // Subclass instances are accepted. For anything else the operator raises at once instead of
  // answering NotImplemented, so Python does not go on to ask the right operand for a reflected
  // method.
  if (!PyObject_TypeCheck(p2, geometry_type)) return incorrect_type("p2", geometry_type_name, p2);
  geometry_t& first = handle(self);
  geometry_t& second = handle(p2);
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // An object made by calling geometry_obj() has no implementation. Both operands are tested
        // before the node is built, because a node over an empty operand could not be meshed.
        kestro::kestro_assert(first.impl && second.impl, "Implementation is empty");
        // Copies share the operands' implementations; nothing is cloned.
        geometry_t second_copy(second);
        geometry_t first_copy(first);
        // The order of the operands matters for the difference, where the second body is taken
        // away from the first. Since the node shares them, a later change to a parameter of an
        // operand shows in the next mesh of the result.
        auto node = std::make_unique<Node>(std::move(first_copy), std::move(second_copy));
        // Constructing the handle from the node is what subscribes the node to its operands'
        // events.
        geometry_t body(std::unique_ptr<scattering::geometry::abc_geometry_i>(std::move(node)));
        // The heap copy shares the node with the local handle, which goes away on return. from_ptr
        // deletes the copy if no object can be made.
        return from_ptr(new geometry_t(body));
      },
      static_cast<PyObject*>(nullptr));
}

using sum_node = scattering::geometry::geometry_sum_h<geometry_t>;
using diff_node = scattering::geometry::geometry_diff_h<geometry_t>;
using intersect_node = scattering::geometry::geometry_intersect_h<geometry_t>;
using inverse_node = scattering::geometry::geometry_inverse_h<geometry_t>;

// Python calls this slot only with an instance of the type, so the operand needs no type check;
// just its implementation is tested.
PyObject* geometry_negative(PyObject* self) {
  geometry_t& operand = handle(self);
  return kestro::python::guarded(
      [&]() -> PyObject* {
        kestro::kestro_assert(static_cast<bool>(operand.impl), "Implementation is empty");
        // The complement is a new node over the shared operand and nothing is simplified here:
        // -(-a) gives a complement node over another complement node.
        auto node = std::make_unique<inverse_node>(geometry_t(operand));
        geometry_t body(std::unique_ptr<scattering::geometry::abc_geometry_i>(std::move(node)));
        return from_ptr(new geometry_t(body));
      },
      static_cast<PyObject*>(nullptr));
}

/// Number slot dispatch: the left operand is the wrapper when both have one
/// type, when its type uses this very slot or when it is a geometry_obj;
/// there are no reflected operations, so anything else is NotImplemented.
template <binaryfunc Method, std::size_t SlotOffset>
PyObject* number_slot(PyObject* left, PyObject* right) {
  // Reads the function pointer at the given byte offset of the type's number table and compares it
  // with this instantiation. A Python subclass that defines its own operator has a different
  // function there, which is why the type check below is needed too.
  auto uses_this_slot = [](PyObject* object) {
    PyNumberMethods* numbers = Py_TYPE(object)->tp_as_number;
    return numbers && *reinterpret_cast<binaryfunc*>(reinterpret_cast<char*>(numbers) + SlotOffset) ==
                          &number_slot<Method, SlotOffset>;
  };
  // Python may call the slot with the body on either side. For body + 3 the left side qualifies
  // and the method raises its type error. For 3 + body none of the tests holds, so NotImplemented
  // is answered and Python raises its own TypeError.
  if (Py_TYPE(left) == Py_TYPE(right) || uses_this_slot(left) || PyObject_TypeCheck(left, geometry_type)) {
    PyObject* result = Method(left, right);
    // A null result also leaves here, so an exception raised by the method reaches the caller and
    // is not hidden by NotImplemented.
    if (result != Py_NotImplemented) return result;
    Py_DECREF(result);
  }
  Py_RETURN_NOTIMPLEMENTED;
}

// These three serve both the number slots and the function objects made further down, so body +
// other and body.__add__(other) take the same path.
PyObject* add_method(PyObject* self, PyObject* p2) { return binary_operation<sum_node>(self, p2); }
PyObject* sub_method(PyObject* self, PyObject* p2) { return binary_operation<diff_node>(self, p2); }
PyObject* mul_method(PyObject* self, PyObject* p2) { return binary_operation<intersect_node>(self, p2); }

// The methods to_x3d, show and the two hooks are absent from this table; they are attached after
// the type exists, as function objects built from the specs below.
PyType_Slot geometry_slots[] = {
    {Py_tp_doc, const_cast<char*>("A geometric body: owns one body handle whose implementation may be shared.\n\n"
                                  "Bodies come from gbox, gsphere, gcylinder, gcone and gpyramid and combine\n"
                                  "with + (union), - (difference), * (intersection) and unary - (complement).")},
    {Py_tp_new, reinterpret_cast<void*>(&geometry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&geometry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&geometry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&geometry_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&geometry_repr)},
    {Py_tp_getset, geometry_getset},
    {Py_nb_add, reinterpret_cast<void*>(&number_slot<&add_method, offsetof(PyNumberMethods, nb_add)>)},
    {Py_nb_subtract, reinterpret_cast<void*>(&number_slot<&sub_method, offsetof(PyNumberMethods, nb_subtract)>)},
    {Py_nb_multiply, reinterpret_cast<void*>(&number_slot<&mul_method, offsetof(PyNumberMethods, nb_multiply)>)},
    {Py_nb_negative, reinterpret_cast<void*>(&geometry_negative)},
    {0, nullptr},
};

// The basic size is the layout shared with other modules. The flags allow Python subclasses, make
// the traverse function mandatory, and stop Python code from setting attributes on the class.
PyType_Spec geometry_spec = {
    geometry_type_name,
    sizeof(geometry_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    geometry_slots,
};

// --- methods made as function objects

PyObject* refuse_pickling() {
  // Both pickling methods end here, so an attempt to pickle a body fails with a clear TypeError
  // instead of storing a wrapper without its handle.
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

PyObject* reduce_body(PyObject*, PyObject* const*, PyObject*) { return refuse_pickling(); }
PyObject* setstate_body(PyObject*, PyObject* const*, PyObject*) { return refuse_pickling(); }
// args[0] is p2, the single parameter its spec declares. It has no default, so the method cannot
// be called without an operand.
PyObject* operator_add_body(PyObject* self, PyObject* const* args, PyObject*) { return add_method(self, args[0]); }
PyObject* operator_sub_body(PyObject* self, PyObject* const* args, PyObject*) { return sub_method(self, args[0]); }
PyObject* operator_mul_body(PyObject* self, PyObject* const* args, PyObject*) { return mul_method(self, args[0]); }

PyObject* no_op_body(PyObject*, PyObject* const*, PyObject*) { Py_RETURN_NONE; }

PyObject* to_x3d_body(PyObject* self, PyObject* const*, PyObject*) {
  // Looked up before the mesh is made, so a missing decoder fails before the expensive work
  // starts.
  ref decode(module_global("decode"));
  if (!decode) return nullptr;
  std::string text;
  try {
    geometry_t& body = handle(self);
    // Guards the dereference of impl below: an empty handle gives the "Implementation is empty"
    // error.
    kestro::kestro_assert(static_cast<bool>(body.impl), "Implementation is empty");
    // The mesh is a temporary that lives until the text is finished. Exceptions from the meshing,
    // such as bad_alloc for a mesh that is too large, are translated by the catch below.
    text = scattering::csg::csg_to_x3d(body.impl->csg());
  } catch (...) {
    kestro::python::translate_current_exception();
    return nullptr;
  }
  ref result(decode_bytes(decode.get(), text));
  if (!result) return nullptr;
  // The decoder is an ordinary Python object, so the type of its answer has to be checked to keep
  // the "str" that the annotation announces. None is let through as well.
  if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  return result.release();
}

/// `from kestro.utils.widgets.shape import <name>`, at each call of show.
PyObject* import_widget(PyObject* widgets, char const* name) {
  PyObject* value = PyObject_GetAttrString(widgets, name);
  // Only a missing attribute becomes an ImportError, as the import statement would have it. Other
  // exceptions from the lookup pass unchanged.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, "kestro.utils.widgets.shape");
  }
  return value;
}

PyObject* show_body(PyObject* self, PyObject* const* args, PyObject* kwargs) {
  PyObject* config = args[0];
  // With a non-empty name list the import answers the shape module itself; with none it would
  // answer the top-level kestro package, where the two lookups below would fail.
  ref fromlist(Py_BuildValue("[ss]", "ShapeConfig", "ShapeLayout"));
  if (!fromlist) return nullptr;
  // Importing inside the call means the widget module is needed only by those who show a body.
  // Later calls find it already loaded.
  ref widgets(PyImport_ImportModuleLevel("kestro.utils.widgets.shape", nullptr, nullptr, fromlist.get(), 0));
  if (!widgets) return nullptr;
  ref shape_config(import_widget(widgets.get(), "ShapeConfig"));
  if (!shape_config) return nullptr;
  ref shape_layout(import_widget(widgets.get(), "ShapeLayout"));
  if (!shape_layout) return nullptr;
  if (config != Py_None) {
    // The answer has three values: -1 for an error raised during the check, 0 for no and 1 for
    // yes, so the error is separated from the plain no.
    int const is_config = PyObject_IsInstance(config, shape_config.get());
    if (is_config < 0) return nullptr;
    if (!is_config) {
      PyErr_SetString(PyExc_TypeError, "config must be a ShapeConfig instance");
      return nullptr;
    }
  }
  // config is always passed on, even as None. The caller's extra keywords are merged after it, and
  // an update overwrites equal keys, so the order of the two steps matters.
  ref keywords(PyDict_New());
  if (!keywords || PyDict_SetItemString(keywords.get(), "config", config) < 0 ||
      PyDict_Update(keywords.get(), kwargs) < 0)
    return nullptr;
  ref positional(PyTuple_Pack(1, self));
  if (!positional) return nullptr;
  // The new ShapeLayout is returned as it is; a null from the call carries its exception along.
  return PyObject_Call(shape_layout.get(), positional.get(), keywords.get());
}

char const* const p2_names[] = {"p2"};
char const* const setstate_names[] = {"state"};
char const* const show_names[] = {"config"};

kestro::python::function_signature const reduce_spec{"__reduce__", "geometry_obj.__reduce__", nullptr, nullptr, 0,
                                                &reduce_body};
kestro::python::function_signature const setstate_spec{"__setstate__", "geometry_obj.__setstate__", nullptr,
                                                  setstate_names, 1, &setstate_body};
kestro::python::function_signature const add_spec{"__add__", "geometry_obj.__add__", "Union of this body and p2.",
                                             p2_names, 1, &operator_add_body};
kestro::python::function_signature const sub_spec{"__sub__", "geometry_obj.__sub__", "This body minus p2.", p2_names,
                                             1, &operator_sub_body};
kestro::python::function_signature const mul_spec{"__mul__", "geometry_obj.__mul__",
                                             "Intersection of this body and p2.", p2_names, 1, &operator_mul_body};
kestro::python::function_signature const to_x3d_spec{
    "to_x3d", "geometry_obj.to_x3d",
    "The X3D text of the body: one Shape with an IndexedFaceSet, its points and one colour per face.\n"
    "The mesh is made afresh from the current parameter values.",
    nullptr, 0, &to_x3d_body};
kestro::python::function_signature const state_changed_spec{"on_state_changed", "geometry_obj.on_state_changed",
                                                       "Hook for a bound body's state changes; does nothing.",
                                                       nullptr, 0, &no_op_body};
kestro::python::function_signature const value_changed_spec{"on_value_changed", "geometry_obj.on_value_changed",
                                                       "Hook for a bound body's value changes; does nothing.",
                                                       nullptr, 0, &no_op_body};
// This is the one spec that ends in true, and show_body is the one body that reads kwargs; the two
// belong together.
kestro::python::function_signature const show_spec{
    "show", "geometry_obj.show",
    "Displays the body: answers ShapeLayout(self, config=config, **kwargs) of kestro.utils.widgets.shape.\n"
    "config must be None or a ShapeConfig.",
    show_names, 1, &show_body, true};

// Needs geometry_type to be set already. The defaults and annotations stay owned by the caller,
// which drops its references after the call.
int put_method(PyObject* module, kestro::python::function_signature const& signature, PyObject* defaults = nullptr,
               PyObject* annotations = nullptr) {
  return kestro::python::add_method(geometry_type, module, signature, defaults, annotations);
}

} // namespace

// The entries must stand in the order of geometry_obj_table, because other modules call them by
// position. Each object stores this address, so the table has static lifetime.
geometry_obj_table const geometry_table = {&set_ptr, &from_ptr};

PyObject* incorrect_type(char const* name, char const* expected, PyObject* object) {
  return kestro::python::incorrect_type(name, expected, object);
}

std::string encode_text(PyObject* text) { return kestro::python::encode_text(state, text); }

// The steps build on each other: the type is made, given its table, added to the module, stored in
// the global and only then given methods. Failure answers -1 with an exception set.
int add_geometry_type(PyObject* module) {
  ref type(PyType_FromModuleAndSpec(module, &geometry_spec, nullptr));
  if (!type) return -1;
  auto* made = reinterpret_cast<PyTypeObject*>(type.get());
  // The table is attached before the type appears in the module, so code that finds the type there
  // also finds its table.
  if (kestro::python::publish_table(made, &geometry_table) < 0) return -1;
  if (PyModule_AddObjectRef(module, "geometry_obj", type.get()) < 0) return -1;
  // The local reference moves into the global, and a type left from an earlier run is released.
  // This must precede the put_method calls, which read the global.
  Py_XSETREF(geometry_type, reinterpret_cast<PyTypeObject*>(type.release()));
  if (put_method(module, reduce_spec) < 0 || put_method(module, setstate_spec) < 0) return -1;
  // The operators are also ordinary one-argument methods (argument p2).
  if (put_method(module, add_spec) < 0 || put_method(module, sub_spec) < 0 || put_method(module, mul_spec) < 0)
    return -1;
  return 0;
}

// Must run after add_geometry_type, since put_method attaches to the type that function stores.
int add_geometry_methods(PyObject* module) {
  ref returns_str(Py_BuildValue("{ss}", "return", "str"));
  // The parentheses in the format make a tuple of one element, the default for config. A bare "O"
  // would give None itself, which is not a tuple of defaults.
  ref none_default(Py_BuildValue("(O)", Py_None));
  if (!returns_str || !none_default) return -1;
  if (put_method(module, to_x3d_spec, nullptr, returns_str.get()) < 0) return -1;
  if (put_method(module, state_changed_spec) < 0 || put_method(module, value_changed_spec) < 0) return -1;
  return put_method(module, show_spec, none_default.get());
}

} // namespace kestro::geometry_module
