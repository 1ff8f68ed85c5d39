// A small Python function type for the module layers' functions and methods,
// which need what built-in functions lack: `__defaults__`, `__annotations__`
// and a `__signature__` for inspect and help(), and argument binding with the
// interpreter's usual error texts.
//
//   static char const* const names[] = {"wx", "wy"};
//   static kestro::python::function_signature const signature{"gbox", "gbox", doc, names, 2, &gbox_body};
//   PyObject* f = kestro::python::make_function(signature, module_name, nullptr, defaults, annotations);
//
// All parameters are positional-or-keyword. A method (made with an owner type)
// binds to instances like a Python function and checks that its `self` is an
// instance of the owner. The body receives one borrowed value per parameter with
// the defaults filled in. Argument errors are TypeErrors:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
//   "%s() got an unexpected keyword argument '%U'",
//   "%s() got multiple values for keyword argument '%U'",
//   "%.200s() keywords must be strings",
// and, for a function without parameters made with `no_arguments_style`,
//   "%.200s() %s (%zd given)" with "takes no arguments" and
//   "%.200s() %s" with "takes no keyword arguments".
#pragma once

#include <Python.h>

#include <cstddef>

namespace kestro::python {

/// Implementation of a function. `self` is the instance for a method, null for
/// a module function; `args` holds one borrowed value per parameter, never
/// null; `kwargs` is a dict of the keywords that name no parameter when the
/// function collects them, else null. Answers a new reference or null with an
/// exception set.
using function_body = PyObject* (*)(PyObject* self, PyObject* const* args, PyObject* kwargs);

/// Most parameters a function may have.
inline constexpr std::size_t max_function_parameters = 16;

/// Static description of a function; must outlive every function made from it.
struct function_signature {
  /// Name used in `__name__` and in every error text.
  char const* name;
  /// `__qualname__` ("geometry_obj.to_x3d" for a method).
  char const* qualname;
  /// `__doc__`, or null for None.
  char const* doc;
  /// Parameter names in signature order, `self` excluded.
  char const* const* parameters;
  std::size_t num_parameters;
  function_body body;
  /// Keywords that name no parameter go into the body's `kwargs` dict instead
  /// of being refused.
  bool collect_keywords = false;
  /// For a function without parameters: the "takes no arguments" texts in
  /// place of the positional-count text.
  bool no_arguments_style = false;
};

/// Makes a function object from `signature`. `module_name` becomes `__module__`;
/// `owner` (may be null) makes it a method of that type; `defaults` is a tuple
/// for the last parameters (null for none); `annotations` a dict (null for an
/// empty one). Answers a new reference or null with an exception set.
PyObject* make_function(function_signature const& signature, PyObject* module_name, PyTypeObject* owner,
                        PyObject* defaults, PyObject* annotations);

/// Makes a method of `owner` from `signature` (as make_function, with the
/// module's name as `__module__`) and puts it straight into the type's
/// dictionary under `signature.name`: unlike a setattr of "__add__" this keeps
/// the type's slots. Answers 0 or -1 with an exception set.
int add_method(PyTypeObject* owner, PyObject* module, function_signature const& signature,
               PyObject* defaults = nullptr, PyObject* annotations = nullptr);

/// Makes a module function from `signature` (as make_function, with the
/// module's name as `__module__`) and adds it to `module` under
/// `signature.name`. Answers 0 or -1 with an exception set.
int add_module_function(PyObject* module, function_signature const& signature, PyObject* defaults = nullptr,
                        PyObject* annotations = nullptr);

} // namespace kestro::python
