// Minimal stand-in for the C part of the package's sibling module
// kestro.core.entities, which is not part of this repository: the wrapper types
// setting_obj, variable_obj, parameter_obj, constraint_obj, bool_functor_obj,
// functor_obj and cplx_functor_obj with the shared wrapper layout and their
// wrapping entries at index 1. Free parameters come from the stand-in library
// (kestro::standins::free_parameter), constraints and functors from the
// stand-in constraint and functor implementations; variable_obj, constraint_obj
// and the functor types have a static `make` factory for tests; parameter_obj
// has -p and p / q (q a number or parameter) as expression parameters.
#include <Python.h>

#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/entities/constraint.hpp"
#include "core/entities/math_parameter.hpp"
#include "core/entities/parameter.hpp"
#include "core/entities/setting.hpp"
#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/variable.hpp"
#include "standin_arguments.hpp"
#include "standin_wrapper.hpp"
#include "standins/impl/constraint.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"

namespace {

using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::core::variable_t;
using kestro::python::guarded;
using kestro::python::ref;
using kestro::standins::standin_type;

// Builds the Python types that wrap the core's handles, so that Python code can read, set and
// combine them. A kind struct describes a type at compile time, and standin_type turns it into a
// Python class when exec_entities runs at import. An accessor fetches the C++ handle from self
// with of, goes through implementation_of where it needs the implementation, and converts the
// result to a Python object. Calls into implementations run inside guarded, which is given the
// value that tells Python of a failure: null for objects, -1 for setters.
struct setting_kind {
  using handle = setting_t;
  static constexpr char const* name = "kestro.core.entities.setting_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
};
struct variable_kind {
  using handle = variable_t;
  static constexpr char const* name = "kestro.core.entities.variable_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
};
struct parameter_kind {
  using handle = parameter_t;
  static constexpr char const* name = "kestro.core.entities.parameter_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
};
/// make(parameters=(), answer=True): a stand-in constraint on the parameters.
struct constraint_kind {
  using handle = kestro::core::constraint_t;
  static constexpr char const* name = "kestro.core.entities.constraint_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
  static constexpr bool entity_methods = true;
  static handle make(PyObject* args) {
    PyObject* items = nullptr;
    int answer = 1;
    // Both arguments are optional; items stays null when absent and then stands for no parameters.
    // The p format stores a truth value in an int, hence the type of answer. This function answers
    // a handle and has no null to return, so a parsing error that Python has already recorded
    // leaves as an exception.
    if (!PyArg_ParseTuple(args, "|Op:make", &items, &answer)) throw kestro::python::error_already_set();
    return kestro::standins::constraint(items ? kestro::standins::parameters_of(items) : std::vector<parameter_t>(), answer != 0);
  }
};
using variable_wrapper = standin_type<variable_kind>;

/// make(variables=()): a stand-in functor carrying the variable_obj instances.
template <class T, char const* Name>
struct functor_kind {
  using handle = kestro::core::functor_t<T>;
  static constexpr char const* name = Name;
  static constexpr std::size_t wrap_index = 1, table_size = 2;
  static constexpr bool entity_methods = true;
  static handle make(PyObject* args) {
    PyObject* items = nullptr;
    if (!PyArg_ParseTuple(args, "|O:make", &items)) throw kestro::python::error_already_set();
    std::vector<variable_t> own;
    // variable_wrapper::type is read when make is called, after exec_entities has created
    // variable_obj. items is borrowed from args and needs no release.
    if (items) own = kestro::standins::handles_of<variable_t>(items, variable_wrapper::type);
    return kestro::standins::functor<T>(std::move(own));
  }
};

// The names are arrays at namespace scope because a template argument of type char const* must
// point to an object with static storage; a string literal is not allowed there.
constexpr char bool_functor_name[] = "kestro.core.entities.bool_functor_obj";
constexpr char functor_name[] = "kestro.core.entities.functor_obj";
constexpr char cplx_functor_name[] = "kestro.core.entities.cplx_functor_obj";
using bool_functor_kind = functor_kind<bool, bool_functor_name>;
using double_functor_kind = functor_kind<double, functor_name>;
using cplx_functor_kind = functor_kind<std::complex<double>, cplx_functor_name>;

using parameter_wrapper = standin_type<parameter_kind>;
using setting_wrapper = standin_type<setting_kind>;

/// The implementation of a parameter or setting handle; RuntimeError
/// "Implementation is empty" (thrown) for an empty handle.
template <class Handle>
auto& implementation_of(Handle const& handle) {
  kestro::kestro_assert(static_cast<bool>(handle.impl), "Implementation is empty");
  return *handle.impl;
}

PyObject* text(std::string const& value) {
  // The size is passed along, so a text with a zero byte inside is not cut short. Bytes that are
  // not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

// --- parameter_obj

/// convert(value, label), a class method: a parameter_obj (or subclass
/// instance) shares its implementation; anything float() accepts becomes a
/// new free parameter named `label`, unbounded. The answer is an instance of
/// the class convert is called on.
PyObject* parameter_convert(PyObject* cls, PyObject* const* args, Py_ssize_t nargs) {
  // With METH_FASTCALL the arguments come as a bare array whose length Python does not check, so
  // this must precede the reads of args[0] and args[1].
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "convert() takes exactly 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* value = args[0];
  PyObject* label = args[1];
  auto* const as_type = reinterpret_cast<PyTypeObject*>(cls);
  // This test comes first so that a parameter is shared instead of being turned into a number. The
  // label is ignored here: convert(p, "x") keeps p's name, and a value set through the result is
  // also seen through p.
  if (PyObject_TypeCheck(value, parameter_wrapper::type)) {
    return guarded([&] { return parameter_wrapper::wrap_as(as_type, new parameter_t(*parameter_wrapper::of(value))); },
                   static_cast<PyObject*>(nullptr));
  }
  double const number = PyFloat_AsDouble(value);
  // PyFloat_AsDouble answers -1.0 both for the number -1 and for a failure, and the pending
  // exception tells them apart: convert(-1, "x") goes on, while a list as value stops here with
  // TypeError.
  if (number == -1.0 && PyErr_Occurred()) return nullptr;
  std::string name;
  // None leaves the name empty. The UTF-8 buffer belongs to the label object, so its bytes are
  // copied into name; a label that is not a str fails with TypeError.
  if (label != Py_None) {
    Py_ssize_t size = 0;
    char const* utf8 = PyUnicode_AsUTF8AndSize(label, &size);
    if (!utf8) return nullptr;
    name.assign(utf8, static_cast<std::size_t>(size));
  }
  double const infinity = std::numeric_limits<double>::infinity();
  return guarded(
      [&] {
        return parameter_wrapper::wrap_as(as_type,
                                          new parameter_t(kestro::standins::free_parameter(name, number, -infinity, infinity)));
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* parameter_name(PyObject* self, void*) {
  return guarded([&] { return text(implementation_of(*parameter_wrapper::of(self)).name()); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* parameter_value(PyObject* self, void*) {
  return guarded([&] { return PyFloat_FromDouble(implementation_of(*parameter_wrapper::of(self)).value()); },
                 static_cast<PyObject*>(nullptr));
}

/// Sets the value (fires the value-changed event 101 of the parameter).
int parameter_set_value(PyObject* self, PyObject* value, void*) {
  // A null value is how Python asks a setter to delete the attribute, so it must be caught before
  // the conversion.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete value");
    return -1;
  }
  double const number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return -1;
  return guarded(
      [&] {
        implementation_of(*parameter_wrapper::of(self)).set_value(number, false, false);
        return 0;
      },
      -1);
}

PyObject* parameter_fixed(PyObject* self, void*) {
  return guarded([&] { return PyBool_FromLong(implementation_of(*parameter_wrapper::of(self)).is_fixed()); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* parameter_independent(PyObject* self, void*) {
  return guarded([&] { return PyBool_FromLong(implementation_of(*parameter_wrapper::of(self)).is_independent()); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* parameter_hash(PyObject* self, PyObject*) {
  return guarded([&] { return PyLong_FromUnsignedLong(parameter_wrapper::of(self)->get_hash_int()); },
                 static_cast<PyObject*>(nullptr));
}

/// -p: a new expression parameter over p's implementation.
PyObject* parameter_negative(PyObject* self) {
  // wrap is given no class, unlike wrap_as in convert, so the operand's class is not passed on to
  // the result.
  return guarded([&] { return parameter_wrapper::wrap(new parameter_t(kestro::operator-(*parameter_wrapper::of(self)))); },
                 static_cast<PyObject*>(nullptr));
}

/// p / q with q a parameter_obj or a number: a new expression parameter over
/// the operands' implementations (a number becomes a new constant).
PyObject* parameter_divide(PyObject* left, PyObject* right) {
  // Python may call this slot for the right operand's type too, so left can be the number, as in 2
  // / p. NotImplemented leaves the decision to Python, which raises TypeError when no operand
  // handles the division.
  if (!PyObject_TypeCheck(left, parameter_wrapper::type)) Py_RETURN_NOTIMPLEMENTED;
  if (PyObject_TypeCheck(right, parameter_wrapper::type)) {
    return guarded(
        [&] { return parameter_wrapper::wrap(new parameter_t(kestro::operator/(*parameter_wrapper::of(left), *parameter_wrapper::of(right)))); },
        static_cast<PyObject*>(nullptr));
  }
  // Strings and other non-numbers are declined with NotImplemented. A complex number passes this
  // check, but its conversion below ends in TypeError. For p / 2 the divisor goes on as 2.0.
  if (!PyNumber_Check(right)) Py_RETURN_NOTIMPLEMENTED;
  double const number = PyFloat_AsDouble(right);
  if (number == -1.0 && PyErr_Occurred()) return nullptr;
  return guarded([&] { return parameter_wrapper::wrap(new parameter_t(kestro::operator/(*parameter_wrapper::of(left), number))); },
                 static_cast<PyObject*>(nullptr));
}

// An entry with a null setter is read-only, and assigning to it raises AttributeError; value is
// the one that can be set. The type keeps pointers into this table, so the table needs static
// storage.
PyGetSetDef parameter_getset[] = {
    {"name", &parameter_name, nullptr, "The parameter's name.", nullptr},
    {"value", &parameter_value, &parameter_set_value, "The current value; setting it fires value-changed.", nullptr},
    {"fixed", &parameter_fixed, nullptr, "Whether fitting may not change the value.", nullptr},
    {"independent", &parameter_independent, nullptr, "Whether this is a free parameter.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the signature of parameter_convert: METH_CLASS puts the class first,
// METH_FASTCALL adds the argument array and its length. That signature differs from PyCFunction,
// hence the cast by way of void (*)(); Python calls it according to the flags.
PyMethodDef parameter_methods[] = {
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parameter_convert)),
     METH_FASTCALL | METH_CLASS, "convert(value, label): an instance of the class for a parameter-like value."},
    {"get_hash_int", &parameter_hash, METH_NOARGS, "The identity of the implementation."},
    {nullptr, nullptr, 0, nullptr},
};

// --- setting_obj

PyObject* setting_label(PyObject* self, void*) {
  return guarded([&] { return text(implementation_of(*setting_wrapper::of(self)).label()); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* setting_value(PyObject* self, void*) {
  return guarded(
      [&]() -> PyObject* {
        kestro::core::setting_value_t const value = implementation_of(*setting_wrapper::of(self)).get();
        return std::visit(
            [](auto const& v) -> PyObject* {
              using T = std::decay_t<decltype(v)>;
              // One branch is compiled for each alternative, which is needed because text(v) would
              // not compile for a number. The comparison is on the exact type, so a true setting
              // gives True and not 1, while 3 gives an int; what is left over is the text case.
              if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(v);
              else if constexpr (std::is_same_v<T, int>) return PyLong_FromLong(v);
              else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(v);
              else return text(v);
            },
            value);
      },
      static_cast<PyObject*>(nullptr));
}

PyGetSetDef setting_getset[] = {
    {"label", &setting_label, nullptr, "The setting's label.", nullptr},
    {"value", &setting_value, nullptr, "The setting's value (bool, int, float or str).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- variable_obj

PyObject* variable_name(PyObject* self, void*) { return text(variable_wrapper::of(self)->name); }

PyObject* variable_value(PyObject* self, void*) {
  variable_t const& variable = *variable_wrapper::of(self);
  if (!variable.value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*variable.value);
}

int variable_set_value(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete value");
    return -1;
  }
  double const number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return -1;
  variable_t& variable = *variable_wrapper::of(self);
  // The number is written through the existing pointer, so other holders of the same value see it.
  // With a null pointer there is nothing to write to, hence the error, where the getter answers
  // None.
  if (!variable.value) {
    PyErr_SetString(PyExc_RuntimeError, "variable has no value");
    return -1;
  }
  *variable.value = number;
  return 0;
}

PyObject* variable_collectable(PyObject* self, void*) { return PyBool_FromLong(variable_wrapper::of(self)->collectable); }

/// make(name, value=0.0, collectable=True): a variable with a value of its own.
PyObject* variable_make(PyObject*, PyObject* args) {
  // PyArg_ParseTuple leaves the target of an absent optional argument untouched, so these initial
  // values are the defaults: make("a") gives 0.0 and collectable. The name pointer borrows from
  // args and is copied below.
  char const* name = "";
  double value = 0.0;
  int collectable = 1;
  if (!PyArg_ParseTuple(args, "s|dp:make", &name, &value, &collectable)) return nullptr;
  return guarded(
      [&] {
        // The unique_ptr frees the variable if an assignment throws; release gives it up to the
        // wrapper once it is complete.
        auto made = std::make_unique<variable_t>();
        made->name = name;
        *made->value = value;
        made->collectable = collectable != 0;
        return variable_wrapper::wrap(made.release());
      },
      static_cast<PyObject*>(nullptr));
}

// METH_STATIC passes null in place of self, which is why variable_make leaves its first parameter
// unnamed.
PyMethodDef variable_methods[] = {
    {"make", &variable_make, METH_VARARGS | METH_STATIC, "make(name, value=0.0, collectable=True): a new variable."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef variable_getset[] = {
    {"name", &variable_name, nullptr, "The variable's name.", nullptr},
    {"value", &variable_value, &variable_set_value, "The shared value.", nullptr},
    {"collectable", &variable_collectable, nullptr, "Whether variable collections gather it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs when the module object already exists. The first type that cannot be made ends the import:
// -1 tells Python that an exception is set. The constraint and functor types get an empty slot
// list here, since their make comes from the kind struct.
int exec_entities(PyObject* module) {
  if (!setting_wrapper::make(module, {{Py_tp_getset, setting_getset}})) return -1;
  if (!variable_wrapper::make(module, {{Py_tp_getset, variable_getset}, {Py_tp_methods, variable_methods}}))
    return -1;
  if (!parameter_wrapper::make(module, {{Py_tp_getset, parameter_getset},
                                        {Py_tp_methods, parameter_methods},
                                        {Py_nb_negative, reinterpret_cast<void*>(&parameter_negative)},
                                        {Py_nb_true_divide, reinterpret_cast<void*>(&parameter_divide)}}))
    return -1;
  if (!standin_type<constraint_kind>::make(module, {})) return -1;
  if (!standin_type<bool_functor_kind>::make(module, {})) return -1;
  if (!standin_type<double_functor_kind>::make(module, {})) return -1;
  if (!standin_type<cplx_functor_kind>::make(module, {})) return -1;
  return 0;
}

PyModuleDef_Slot entities_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_entities)},
    {0, nullptr},
};

PyModuleDef entities_def = {
    PyModuleDef_HEAD_INIT, "_entities", "Stand-in: wrapper types of kestro.core.entities.", 0, nullptr,
    entities_slots, nullptr, nullptr, nullptr,
};

} // namespace

// Multi-phase initialisation: this returns the definition, and the import system then creates the
// module and runs the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__entities() { return PyModuleDef_Init(&entities_def); }
