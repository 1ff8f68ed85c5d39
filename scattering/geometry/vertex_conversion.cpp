// list_to_vertex: a Python position (None, or three parameter-like values in a
// list or tuple) turned into a vertex of three parameters, one per axis, made
// by parameter_obj.convert. Exported to other extension modules through the
// module's __pyx_capi__.
#include <Python.h>

#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"
#include "scattering/geometry/module_internal.hpp"
#include "scattering/vertex.hpp"

namespace kestro::geometry_module {

using kestro::core::parameter_t;
using kestro::python::check;
using kestro::python::ref;

parameter_t convert_parameter(PyObject* value, PyObject* label) {
  PyTypeObject* type = parameter_type.type;
  ref method(check(PyUnicode_FromString("convert")));
  ref converted(check(PyObject_CallMethodObjArgs(reinterpret_cast<PyObject*>(type), method.get(), value, label,
                                                 nullptr)));
  // The sibling module promises a parameter_obj; anything else would be read
  // as a wrapper it is not.
  if (!PyObject_TypeCheck(converted.get(), type)) {
    PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(converted.get())->tp_name,
                 type->tp_name);
    throw kestro::python::error_already_set();
  }
  parameter_t const* held = kestro::python::handle_of<parameter_t>(converted.get());
  // An empty parameter would fail only later, when a mesh is made.
  kestro::kestro_assert(held && held->impl, "Implementation is empty");
  return *held;
}

scattering::vertex_t list_to_vertex(PyObject* label, PyObject* value) {
  try {
    ref position = ref::borrow(value);
    if (value == Py_None) position = ref(check(Py_BuildValue("[ddd]", 0.0, 0.0, 0.0)));
    if (!PyList_Check(position.get()) && !PyTuple_Check(position.get())) {
      PyErr_SetString(PyExc_TypeError, "Wrong type of vertex value, expected list, tuple or None");
      return scattering::vertex_t();
    }
    if (PySequence_Size(position.get()) != 3) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "Wrong vertex value, expected a list of 3d coordinates like (x, y, z)");
      return scattering::vertex_t();
    }
    ref stem(check(PyObject_Str(label)));  // None reads "None"
    char const* const suffixes[3] = {" X", " Y", " Z"};
    parameter_t axes[3];
    for (int i = 0; i < 3; ++i) {
      ref item(check(PySequence_GetItem(position.get(), i)));
      ref axis_label(check(PyUnicode_FromFormat("%U%s", stem.get(), suffixes[i])));
      axes[i] = convert_parameter(item.get(), axis_label.get());
    }
    return kestro::vertex(std::move(axes[0]), std::move(axes[1]), std::move(axes[2]));
  } catch (...) {
    kestro::python::translate_current_exception();
    return scattering::vertex_t();
  }
}

} // namespace kestro::geometry_module
