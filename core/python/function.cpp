// The module layers' function type (see function.hpp).
#include "core/python/function.hpp"
#include "core/python/exceptions.hpp"

#include <cstddef>

namespace kestro::python {

namespace {

// Holds a strong reference to every Python object it points to; make_function fills the fields and
// function_dealloc gives the references back. `vectorcall` must stay a member at a fixed offset,
// because function_members publishes that offset to the interpreter.
struct function_object {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Not owned: this is the address of the signature passed to make_function, so that signature
  // must outlive the function.
  function_signature const* signature;
  /// The type whose instances a method binds to; null for a module function.
  PyTypeObject* owner;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* module;
  /// Tuple of defaults for the last parameters.
  PyObject* defaults;
  /// Dict of annotations (texts), "return" for the result.
  PyObject* annotations;
};

// Sets a TypeError and returns null, so callers can return its result directly. With 1 required of
// 3 parameters and none given it says "at least 1 positional argument (0 given)"; with 2 required
// of 2 and 3 given it says "exactly 2 positional arguments (3 given)".
PyObject* positional_count_error(function_signature const& signature, Py_ssize_t required, Py_ssize_t given) {
  Py_ssize_t const total = static_cast<Py_ssize_t>(signature.num_parameters);
  char const* bound;
  Py_ssize_t expected;
  if (given < required) {
    bound = "at least";
    expected = required;
  } else {
    bound = "at most";
    expected = total;
  }
  if (required == total) bound = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", signature.name,
               bound, expected, expected == 1 ? "" : "s", given);
  return nullptr;
}

// Binds the call's arguments to parameter slots in three passes (positional, keywords, defaults)
// and then runs the signature's body. The slots and `self` are borrowed references; `kwargs` is
// the one object owned here, so each exit after its creation has to release it.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  prepare_thread();
  auto* f = reinterpret_cast<function_object*>(callable);
  function_signature const& signature = *f->signature;
  // The raw count may carry a flag bit beside the number of arguments; the macro strips it.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

  PyObject* self = nullptr;
  if (f->owner) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
      return nullptr;
    }
    self = args[0];
    // The function can be called through the class with any first argument, so the body may rely
    // on the type of `self` only because of this test.
    if (!PyObject_TypeCheck(self, f->owner)) {
      PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                   f->name, f->owner->tp_name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    // Moving both together keeps the keyword values at args[nargs + k]: for (obj, 1, x=2) the
    // array is [obj, 1, 2] with nargs 2, and afterwards [1, 2] with nargs 1, so x is still found
    // at index 1.
    ++args;
    --nargs;
  }

  Py_ssize_t const num_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t const total = static_cast<Py_ssize_t>(signature.num_parameters);
  // Defaults belong to the last parameters: 3 parameters with 1 default leave the first 2
  // required.
  Py_ssize_t const required = total - PyTuple_GET_SIZE(f->defaults);

  // Gives functions of this style their own wording, and refuses keywords before any collecting
  // could start. Other functions without parameters fall through to the general checks below.
  if (total == 0 && signature.no_arguments_style) {
    if (nargs) {
      PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", signature.name, "takes no arguments", nargs);
      return nullptr;
    }
    if (num_keywords) {
      PyErr_Format(PyExc_TypeError, "%.200s() %s", signature.name, "takes no keyword arguments");
      return nullptr;
    }
  }
  // Must come before the copy into `values`: it keeps nargs within the parameter count, which
  // make_function has limited to the size of that array.
  if (nargs > total) return positional_count_error(signature, required, nargs);

  // A null slot means "not given yet"; the duplicate test and the filling in of defaults both
  // depend on it.
  PyObject* values[max_function_parameters] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];

  PyObject* kwargs = nullptr;
  if (signature.collect_keywords) {
    kwargs = PyDict_New();
    if (!kwargs) return nullptr;
  }
  for (Py_ssize_t k = 0; k < num_keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.name);
      Py_XDECREF(kwargs);
      return nullptr;
    }
    // A linear search by name; ending with index == total means that no parameter has this name.
    Py_ssize_t index = 0;
    while (index < total && PyUnicode_CompareWithASCIIString(key, signature.parameters[index]) != 0) ++index;
    if (index < total) {
      // The slot is already taken by a positional argument, as in f(1, a=2) where `a` is the first
      // parameter.
      if (values[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", signature.name, key);
        Py_XDECREF(kwargs);
        return nullptr;
      }
      values[index] = value;
    } else if (kwargs) {
      // The dictionary takes its own references, so key and value stay borrowed here.
      if (PyDict_SetItem(kwargs, key, value) < 0) {
        Py_DECREF(kwargs);
        return nullptr;
      }
    } else {
      // Reached only when `kwargs` is null, so there is nothing to release.
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.name, key);
      return nullptr;
    }
  }
  // Keywords can leave gaps anywhere, so every slot is looked at. For parameters a, b and c with
  // one default, f(b=2) stops at `a` and reports 0 given, while f(1, 2) takes `c` from defaults[2
  // - 2].
  for (Py_ssize_t i = 0; i < total; ++i) {
    if (values[i]) continue;
    if (i < required) {
      Py_XDECREF(kwargs);
      // An empty slot i was not reached by the positional arguments, so nargs <= i < required
      // holds and the message reports too few.
      return positional_count_error(signature, required, nargs);
    }
    values[i] = PyTuple_GET_ITEM(f->defaults, i - required);
  }

  // A body that lets a C++ exception pass (memory running out where it builds
  // its answer) raises it as a Python error instead of ending the process.
  PyObject* result = guarded([&] { return signature.body(self, values, kwargs); }, static_cast<PyObject*>(nullptr));
  // The body only borrows the dictionary. A C++ exception that guarded has turned into a null
  // result comes through here as well.
  Py_XDECREF(kwargs);
  return result;
}

// Makes obj.method a bound method that passes `obj` as the first argument to function_vectorcall,
// where its type is checked. A module function, or a method read from the class itself, is
// returned unbound with a new reference.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  auto* f = reinterpret_cast<function_object*>(self);
  if (!f->owner || !instance || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

/// Pickled and copied by reference, as Python's own functions are: pickle
/// finds the function again under its qualified name in its module, and copy
/// keeps the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<function_object*>(self)->qualname);
}

/// The signature `inspect` (and so help() and editors) reads: every parameter
/// positional-or-keyword, `self` first for a method (a bound method drops it),
/// the defaults and the annotations the function carries, and `**kwargs` for a
/// function that collects keywords. Made on each read from the inspect module.
PyObject* function_signature_get(PyObject* self, void*) {
  auto* f = reinterpret_cast<function_object*>(self);
  function_signature const& signature = *f->signature;
  PyObject* inspect = PyImport_ImportModule("inspect");
  if (!inspect) return nullptr;
  PyObject* parameter_type = PyObject_GetAttrString(inspect, "Parameter");
  // Each object fetched from here on may be null; the steps below test for that, and the releases
  // at the end accept null, so all failures share one exit.
  PyObject* signature_type = PyObject_GetAttrString(inspect, "Signature");
  Py_DECREF(inspect);
  PyObject* positional = parameter_type ? PyObject_GetAttrString(parameter_type, "POSITIONAL_OR_KEYWORD") : nullptr;
  PyObject* keywords = parameter_type ? PyObject_GetAttrString(parameter_type, "VAR_KEYWORD") : nullptr;
  PyObject* parameters = PyList_New(0);
  PyObject* result = nullptr;
  // Adds one parameter; `value` (the default, may be null) and the annotation
  // of `name` (when the function has one) go in as keywords.
  auto add = [&](char const* name, PyObject* kind, PyObject* value) {
    PyObject* kwargs = PyDict_New();
    if (!kwargs) return false;
    // A borrowed reference, or null when the parameter has no annotation; it must not be released.
    PyObject* annotation = PyDict_GetItemString(f->annotations, name);
    bool ok = (!value || PyDict_SetItemString(kwargs, "default", value) == 0) &&
              (!annotation || PyDict_SetItemString(kwargs, "annotation", annotation) == 0);
    PyObject* args = ok ? Py_BuildValue("(sO)", name, kind) : nullptr;
    PyObject* parameter = args ? PyObject_Call(parameter_type, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_DECREF(kwargs);
    // The list takes its own reference, so the parameter is released below whether or not the
    // append succeeded.
    ok = parameter && PyList_Append(parameters, parameter) == 0;
    Py_XDECREF(parameter);
    return ok;
  };
  // A non-null `positional` implies a non-null `parameter_type`, so from here on `add` has all
  // that it uses.
  if (signature_type && positional && keywords && parameters) {
    Py_ssize_t const total = static_cast<Py_ssize_t>(signature.num_parameters);
    Py_ssize_t const required = total - PyTuple_GET_SIZE(f->defaults);
    // `ok` stops the work at the first failure, which leaves `result` null with the Python error
    // of that failure set.
    bool ok = !f->owner || add("self", positional, nullptr);
    for (Py_ssize_t i = 0; ok && i < total; ++i)
      ok = add(signature.parameters[i], positional, i < required ? nullptr : PyTuple_GET_ITEM(f->defaults, i - required));
    if (ok && signature.collect_keywords) ok = add("kwargs", keywords, nullptr);
    PyObject* kwargs = ok ? PyDict_New() : nullptr;
    PyObject* return_annotation = PyDict_GetItemString(f->annotations, "return");
    if (kwargs && (!return_annotation || PyDict_SetItemString(kwargs, "return_annotation", return_annotation) == 0)) {
      // Signature takes the whole list as its single positional argument, hence a tuple of one
      // element around it.
      PyObject* args = PyTuple_Pack(1, parameters);
      if (args) result = PyObject_Call(signature_type, args, kwargs);
      Py_XDECREF(args);
    }
    Py_XDECREF(kwargs);
  }
  Py_XDECREF(parameters);
  Py_XDECREF(keywords);
  Py_XDECREF(positional);
  Py_XDECREF(signature_type);
  Py_XDECREF(parameter_type);
  return result;
}

// There is no setter, so `__signature__` is read-only and always computed from the current fields.
PyGetSetDef function_getset[] = {
    {"__signature__", &function_signature_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", &function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Reports the references that can be part of a cycle. The type is among them because an instance
// of a heap type owns a reference to its type. The name, qualified name and doc are text or None
// and cannot lead back here, so they are left out.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<function_object*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->owner);
  Py_VISIT(f->module);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  return 0;
}

// Breaks the cycle that add_method creates: the owner's dictionary holds the function and the
// function holds the owner. Py_CLEAR sets each field to null before releasing it, so
// function_dealloc can call this again after the collector has.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->module);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  return 0;
}

// The order matters. Untracking first keeps the collector away from a half-cleared object, and the
// type is released last because tp_free is read from it and this object's reference may be the one
// keeping it alive.
void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  type->tp_free(self);
  Py_DECREF(type);
}

// `__vectorcalloffset__` is not an ordinary attribute: PyType_FromSpec reads it to learn where the
// call pointer lies. The other entries expose fields read-only and raise AttributeError for a null
// one.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(function_object, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(function_object, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(function_object, doc), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(function_object, module), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(function_object, defaults), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(function_object, annotations), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Py_tp_call goes through PyVectorcall_Call, so a call made with a tuple and a dictionary also
// ends in function_vectorcall and follows the same binding rules.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(&function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object not filled by make_function would have
// no signature or call pointer to work with.
PyType_Spec function_type_spec = {
    "kestro_function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

/// The function type of this binary, made on first use and kept for the life
/// of the process (guarded by the interpreter lock).
PyTypeObject* function_type() {
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null with the Python error set, so the next request tries
  // again.
  if (!type) type = PyType_FromSpec(&function_type_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

} // namespace

// Returns a new reference, or null with a Python error set. It takes its own references to the
// arguments it keeps, so callers still release theirs. Null `defaults` and `annotations` become an
// empty tuple and an empty dictionary, which lets the other functions use them without a null
// test.
PyObject* make_function(function_signature const& signature, PyObject* module_name, PyTypeObject* owner,
                        PyObject* defaults, PyObject* annotations) {
  // function_vectorcall relies on this limit for its fixed array of slots.
  if (signature.num_parameters > max_function_parameters) {
    PyErr_Format(PyExc_SystemError, "%s(): too many parameters", signature.name);
    return nullptr;
  }
  // A longer tuple would make the required count negative: 1 parameter with 2 defaults gives -1,
  // and slot 0 would then read defaults[1].
  if (defaults && (!PyTuple_Check(defaults) ||
                   PyTuple_GET_SIZE(defaults) > static_cast<Py_ssize_t>(signature.num_parameters))) {
    PyErr_Format(PyExc_SystemError, "%s(): defaults must be a tuple no longer than the parameters", signature.name);
    return nullptr;
  }
  if (annotations && !PyDict_Check(annotations)) {
    PyErr_Format(PyExc_SystemError, "%s(): annotations must be a dict", signature.name);
    return nullptr;
  }
  PyTypeObject* type = function_type();
  if (!type) return nullptr;
  // The memory after the object header is not zeroed, so every field must be assigned before the
  // object is tracked or released. A new field needs its line here too.
  auto* f = PyObject_GC_New(function_object, type);
  if (!f) return nullptr;
  f->vectorcall = &function_vectorcall;
  f->signature = &signature;
  f->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
  f->name = PyUnicode_FromString(signature.name);
  f->qualname = PyUnicode_FromString(signature.qualname);
  f->doc = signature.doc ? PyUnicode_FromString(signature.doc) : Py_NewRef(Py_None);
  f->module = Py_NewRef(module_name ? module_name : Py_None);
  f->defaults = defaults ? Py_NewRef(defaults) : PyTuple_New(0);
  f->annotations = annotations ? Py_NewRef(annotations) : PyDict_New();
  // By now each field holds an object or null, which traversal and deallocation both accept; that
  // is why the failure check can simply drop the half-made function.
  PyObject_GC_Track(f);
  if (!f->name || !f->qualname || !f->doc || !f->defaults || !f->annotations) {
    Py_DECREF(f);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(f);
}

// Returns 0, or -1 with a Python error set. Storing the function in the type's dictionary directly
// also works for a type that refuses attribute assignment.
int add_method(PyTypeObject* owner, PyObject* module, function_signature const& signature, PyObject* defaults,
               PyObject* annotations) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  PyObject* function = make_function(signature, module_name, owner, defaults, annotations);
  Py_DECREF(module_name);
  if (!function) return -1;
  PyObject* dict = PyType_GetDict(owner);
  int const status = dict ? PyDict_SetItemString(dict, signature.name, function) : -1;
  Py_XDECREF(dict);
  // On success the dictionary holds its own reference; on failure this drop frees the function.
  Py_DECREF(function);
  if (status < 0) return -1;
  // A direct write to the dictionary goes past the interpreter's attribute caches, which could
  // otherwise keep answering with an older lookup of this name.
  PyType_Modified(owner);
  return 0;
}

// Passes a null owner, so the function never binds to an instance and its call does not take a
// `self`.
int add_module_function(PyObject* module, function_signature const& signature, PyObject* defaults,
                        PyObject* annotations) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  PyObject* function = make_function(signature, module_name, nullptr, defaults, annotations);
  Py_DECREF(module_name);
  if (!function) return -1;
  int const status = PyModule_AddObjectRef(module, signature.name, function);
  // PyModule_AddObjectRef does not take over the caller's reference, so it is dropped on success
  // and failure alike.
  Py_DECREF(function);
  return status;
}

} // namespace kestro::python
