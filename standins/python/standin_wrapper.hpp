// Minimal stand-in support for the wrapper types of the package's sibling
// modules, which are not part of this repository: a heap wrapper type over one
// core handle class with the shared 32-byte layout (see
// core/python/wrapper.hpp), a function table published as `__pyx_vtable__`
// whose wrapping entry sits at the index the extension modules expect, and
// raising entries everywhere else (never null).
//
//   struct parameter_kind {
//     using handle = kestro::core::parameter_t;
//     static constexpr char const* name = "kestro.core.entities.parameter_obj";
//     static constexpr std::size_t wrap_index = 1, table_size = 2;
//   };
//   PyTypeObject* t = standin_type<parameter_kind>::make(module, extra_slots);
//
// A kind may also give `basicsize` (a larger instance, for the types that add
// fields after the handle pointer), `entity_methods = true` (the methods
// `get_hash_int()` and, for a constrained entity, the property `name`), and
// `static handle make(PyObject* args)`, published as the static method `make`
// that builds a wrapper over a new handle (for tests that need entities with
// implementations and children).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/entities/entity_interface.hpp"
#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/startup.hpp"
#include "core/python/wrapper.hpp"

namespace kestro::standins {

/// Kind K gives: `handle` (the core handle class), `name` (dotted type name),
/// `wrap_index` and `table_size`.
template <class K>
class standin_type {
public:
  using handle = typename K::handle;
  using object = kestro::python::wrapper_object;

  /// The type made by make(); null before.
  static PyTypeObject* type;

  /// The handle owned by `self`, an instance of the type or a subclass.
  static handle* of(PyObject* self) noexcept { return kestro::python::handle_of<handle>(self); }

  /// Wrapping entry: takes ownership of `ptr` and answers a new wrapper owning
  /// it, or deletes it and answers null with an exception set.
  static PyObject* wrap(handle* ptr) { return wrap_as(type, ptr); }

  /// As wrap(), with a wrapper of class `cls` (the type or a subclass).
  static PyObject* wrap_as(PyTypeObject* cls, handle* ptr) {
    std::unique_ptr<handle> owner(ptr);
    if (!cls) {
      PyErr_Format(PyExc_RuntimeError, "%s is not ready", K::name);
      return nullptr;
    }
    PyObject* self = cls->tp_alloc(cls, 0);
    if (!self) return nullptr;
    auto* w = reinterpret_cast<object*>(self);
    w->table = table.data();
    w->ptr = owner.release();
    return self;
  }

  /// Instance size: 32, or the kind's `basicsize`.
  static constexpr Py_ssize_t basicsize() {
    if constexpr (requires { K::basicsize; })
      return K::basicsize;
    else
      return sizeof(object);
  }

  /// Makes the type with the layout slots plus `extra` (getters, methods...),
  /// publishes its function table and adds it to `module` under its short name.
  /// Answers the type (borrowed; the module and `type` hold it) or null.
  static PyTypeObject* make(PyObject* module, std::vector<PyType_Slot> extra) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&tp_dealloc)},
    };
    slots.insert(slots.end(), extra.begin(), extra.end());
    if constexpr (has_entity_methods()) {
      slots.push_back({Py_tp_methods, entity_method_table.data()});
      if constexpr (std::is_base_of_v<kestro::core::constrained_entity_interface_t, handle>)
        slots.push_back({Py_tp_getset, entity_getset});
    }
    slots.push_back({0, nullptr});
    static_assert(basicsize() >= static_cast<Py_ssize_t>(sizeof(object)));
    PyType_Spec type_spec = {K::name, static_cast<int>(basicsize()), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots.data()};
    PyObject* made = PyType_FromModuleAndSpec(module, &type_spec, nullptr);
    if (!made) return nullptr;
    auto* made_type = reinterpret_cast<PyTypeObject*>(made);
    if (kestro::python::publish_table(made_type, table.data()) < 0 ||
        PyModule_AddType(module, made_type) < 0) {
      Py_DECREF(made);
      return nullptr;
    }
    Py_XSETREF(type, made_type);
    return made_type;
  }

private:
  static constexpr bool has_entity_methods() {
    if constexpr (requires { K::entity_methods; })
      return K::entity_methods;
    else
      return false;
  }

  static PyObject* hash_method(PyObject* self, PyObject*) {
    return kestro::python::guarded([&] { return PyLong_FromUnsignedLong(of(self)->get_hash_int()); },
                                   static_cast<PyObject*>(nullptr));
  }

  static PyObject* make_method(PyObject*, PyObject* args) {
    return kestro::python::guarded([&] { return wrap(new handle(K::make(args))); }, static_cast<PyObject*>(nullptr));
  }

  static PyObject* get_name(PyObject* self, void*) {
    return kestro::python::guarded(
        [&]() -> PyObject* {
          kestro::kestro_assert(static_cast<bool>(of(self)->impl), "Implementation is empty");
          std::string const text = of(self)->name();
          return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        },
        static_cast<PyObject*>(nullptr));
  }

  static int set_name(PyObject* self, PyObject* value, void*) {
    char const* text = value ? PyUnicode_AsUTF8(value) : nullptr;
    if (!text) {
      if (!value) PyErr_SetString(PyExc_AttributeError, "cannot delete name");
      return -1;
    }
    return kestro::python::guarded(
        [&] {
          kestro::kestro_assert(static_cast<bool>(of(self)->impl), "Implementation is empty");
          of(self)->set_name(text);
          return 0;
        },
        -1);
  }

  static std::vector<PyMethodDef> make_entity_methods() {
    std::vector<PyMethodDef> methods = {
        {"get_hash_int", &hash_method, METH_NOARGS, "The identity of the implementation."}};
    if constexpr (requires(PyObject* a) { K::make(a); })
      methods.push_back({"make", &make_method, METH_VARARGS | METH_STATIC,
                         "A new wrapper over a new handle with a stand-in implementation."});
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
  }

  static inline std::vector<PyMethodDef> entity_method_table = make_entity_methods();
  static inline PyGetSetDef entity_getset[] = {
      {"name", &get_name, &set_name, "The entity's name (its \"Name\" setting).", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  /// Calling the class: any arguments, an empty handle.
  static PyObject* tp_new(PyTypeObject* subtype, PyObject*, PyObject*) {
    PyObject* self = subtype->tp_alloc(subtype, 0);
    if (!self) return nullptr;
    auto* w = reinterpret_cast<object*>(self);
    w->table = table.data();
    try {
      w->ptr = new handle();
    } catch (...) {
      kestro::python::translate_current_exception();
      Py_DECREF(self);
      return nullptr;
    }
    return self;
  }

  static void tp_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject* kept = PyErr_GetRaisedException();
    delete of(self);
    PyErr_SetRaisedException(kept);
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  /// Entry `I` of the table when it is not the wrapping entry: refuses and
  /// leaves its argument alone.
  template <std::size_t I>
  static PyObject* unused_entry(void*) {
    PyErr_Format(PyExc_NotImplementedError, "function table entry %zu of %s is not provided by this stand-in", I,
                 K::name);
    return nullptr;
  }

  template <std::size_t... I>
  static std::array<kestro::python::table_entry, K::table_size> make_table(std::index_sequence<I...>) {
    return {entry<I>()...};
  }

  template <std::size_t I>
  static kestro::python::table_entry entry() {
    if constexpr (I == K::wrap_index) {
      return reinterpret_cast<kestro::python::table_entry>(&wrap);
    } else {
      return reinterpret_cast<kestro::python::table_entry>(&unused_entry<I>);
    }
  }

  static inline std::array<kestro::python::table_entry, K::table_size> const table =
      make_table(std::make_index_sequence<K::table_size>());
};

template <class K>
PyTypeObject* standin_type<K>::type = nullptr;

} // namespace kestro::standins
