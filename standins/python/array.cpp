// Minimal stand-in for the package's sibling module kestro.core.array, which is
// not part of this repository: the wrapper types double_array_obj,
// mask_array_obj and cplx_array_obj over kestro::core::array_t, with the shared
// wrapper layout and the wrapping entries the extension modules use (entry 2
// for the double and mask arrays, entry 0 for the complex array). Python can
// make an array from a list, read it back and ask its length.
#include <Python.h>

#include <complex>
#include <cstdint>

#include "core/array.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "standin_wrapper.hpp"

namespace {

using kestro::core::array_t;
using kestro::python::ref;
using kestro::standins::standin_type;

// Traits read at compile time: handle is the C++ array type, and table_size is wrap_index + 1, so
// the wrapping entry is the table's last.
struct double_array_kind {
  using handle = array_t<double>;
  static constexpr char const* name = "kestro.core.array.double_array_obj";
  static constexpr std::size_t wrap_index = 2, table_size = 3;
};
struct mask_array_kind {
  using handle = array_t<bool>;
  static constexpr char const* name = "kestro.core.array.mask_array_obj";
  static constexpr std::size_t wrap_index = 2, table_size = 3;
};
struct cplx_array_kind {
  using handle = array_t<std::complex<double>>;
  static constexpr char const* name = "kestro.core.array.cplx_array_obj";
  static constexpr std::size_t wrap_index = 0, table_size = 1;
};

// Converts one Python object to T. On false a Python exception is set and out holds no meaningful
// value.
template <class T>
bool from_python(PyObject* item, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = PyFloat_AsDouble(item);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Truth testing takes objects of other types too: 2 gives true, an empty list false. Only a
    // failing test yields -1.
    int const truth = PyObject_IsTrue(item);
    out = truth > 0;
    if (truth < 0) return false;
  } else {
    Py_complex const c = PyComplex_AsCComplex(item);
    out = std::complex<double>(c.real, c.imag);
  }
  // The float and complex conversions signal failure with -1.0, which is also a valid element, so
  // only the pending exception tells the two apart.
  return !PyErr_Occurred();
}

template <class T>
PyObject* to_python(T const& value) {
  if constexpr (std::is_same_v<T, double>)
    return PyFloat_FromDouble(value);
  else if constexpr (std::is_same_v<T, bool>)
    return PyBool_FromLong(value);
  else
    return PyComplex_FromDoubles(value.real(), value.imag());
}

// Python methods for one array kind; element is deduced from what the handle's at() returns, so it
// follows the kind.
template <class K>
struct array_methods {
  using wrapper = standin_type<K>;
  using handle = typename K::handle;
  using element = std::remove_reference_t<decltype(std::declval<handle&>().at(0))>;

  /// from_list(values): a new array of the given elements, shape 1 x n.
  static PyObject* from_list(PyObject*, PyObject* values) {
    // Lists and tuples are used as they are and other iterables are copied into a list; the
    // unchecked size and item macros below rely on that.
    ref sequence(PySequence_Fast(values, "from_list expects a sequence"));
    if (!sequence) return nullptr;
    Py_ssize_t const n = PySequence_Fast_GET_SIZE(sequence.get());
    try {
      // Owned here until release(), so a failed element conversion frees the half-filled array.
      auto made = std::make_unique<handle>(static_cast<std::uint64_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        element value{};
        if (!from_python(PySequence_Fast_GET_ITEM(sequence.get(), i), value)) return nullptr;
        made->at(static_cast<std::uint64_t>(i)) = value;
      }
      return wrapper::wrap(made.release());
    } catch (...) {
      // A C++ exception must not unwind into the interpreter's C code, so it becomes a Python
      // error paired with the null return.
      kestro::python::translate_current_exception();
      return nullptr;
    }
  }

  static PyObject* tolist(PyObject* self, PyObject*) {
    handle const& array = *wrapper::of(self);
    ref list(PyList_New(static_cast<Py_ssize_t>(array.size)));
    if (!list) return nullptr;
    for (std::uint64_t i = 0; i < array.size; ++i) {
      PyObject* item = to_python(array.at(i));
      if (!item) return nullptr;
      // Steals the reference to item, so it is not released here. If a later element fails, ref
      // drops the list with those already stored.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }

  static Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(wrapper::of(self)->size); }

  // Needs static storage because the type's method descriptors keep pointing into this table.
  static inline PyMethodDef methods[] = {
      {"from_list", reinterpret_cast<PyCFunction>(&from_list), METH_O | METH_STATIC,
       "A new array holding the given elements."},
      {"tolist", reinterpret_cast<PyCFunction>(&tolist), METH_NOARGS, "The elements as a list."},
      {nullptr, nullptr, 0, nullptr},
  };

  static bool make(PyObject* module) {
    return wrapper::make(module, {{Py_tp_methods, methods}, {Py_sq_length, reinterpret_cast<void*>(&length)}});
  }
};

// Stops at the first type that fails; -1 makes the import fail.
int exec_array(PyObject* module) {
  if (!array_methods<double_array_kind>::make(module) || !array_methods<mask_array_kind>::make(module) ||
      !array_methods<cplx_array_kind>::make(module))
    return -1;
  return 0;
}

PyModuleDef_Slot array_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_array)},
    {0, nullptr},
};

PyModuleDef array_def = {
    PyModuleDef_HEAD_INIT, "array", "Stand-in: shared numeric arrays of the kestro core.", 0, nullptr,
    array_slots, nullptr, nullptr, nullptr,
};

} // namespace

// Returns the definition, not a module: the import machinery creates the module and then runs
// exec_array through the slot.
PyMODINIT_FUNC PyInit_array() { return PyModuleDef_Init(&array_def); }
