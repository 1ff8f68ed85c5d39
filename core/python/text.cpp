// Text and argument helpers shared by the module layers (see text.hpp).
#include "core/python/text.hpp"

#include "core/python/ref.hpp"

namespace kestro::python {

// Calls whatever the module's global `encode` is at that moment, so the result type has to be
// checked. Failures leave as error_already_set, unlike the decode functions below, which answer
// null.
std::string encode_text(module_state const& state, PyObject* text) {
  ref encode(check(module_global(state, "encode")));
  ref bytes(check(PyObject_CallOneArg(encode.get(), text)));
  // Copied by length, so embedded zero bytes survive and the string outlives `bytes`.
  if (PyBytes_Check(bytes.get()))
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  if (PyByteArray_Check(bytes.get()))
    return std::string(PyByteArray_AS_STRING(bytes.get()),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(bytes.get())));
  PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(bytes.get())->tp_name);
  throw error_already_set();
}

// Answers whatever `decode` returns, as a new reference and without a type check.
PyObject* decode_bytes(PyObject* decode, std::string const& text) {
  ref bytes(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!bytes) return nullptr;
  return PyObject_CallOneArg(decode, bytes.get());
}

PyObject* decode_text(module_state const& state, std::string const& text) {
  ref decode(module_global(state, "decode"));
  if (!decode) return nullptr;
  return decode_bytes(decode.get(), text);
}

// Always answers null, so a caller returning PyObject* can set the error and leave in one return
// statement.
PyObject* incorrect_type(char const* name, char const* expected, PyObject* object) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
               Py_TYPE(object)->tp_name);
  return nullptr;
}

} // namespace kestro::python
