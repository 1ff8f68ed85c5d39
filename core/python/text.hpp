// Text and argument helpers shared by the module layers: texts cross into the
// core through the module global `encode` and come back through `decode`
// (both imported from kestro.core.common and looked up at each call), and
// wrongly typed arguments get the interpreter's usual TypeError.
//
//   std::string const key = kestro::python::encode_text(state, key_object);   // throws error_already_set
//   PyObject* text = kestro::python::decode_text(state, key);                 // new reference or null
//
// All functions run with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string>

#include "core/python/startup.hpp"

namespace kestro::python {

/// Calls the module global `encode` of `state` with `text` and answers the
/// bytes it returns (bytes or bytearray, else TypeError "expected bytes, <type>
/// found"). Throws error_already_set.
std::string encode_text(module_state const& state, PyObject* text);

/// Calls `decode` on `text` as a bytes object. A new reference or null.
PyObject* decode_bytes(PyObject* decode, std::string const& text);

/// Calls the module global `decode` of `state` on `text` as bytes. A new
/// reference or null.
PyObject* decode_text(module_state const& state, std::string const& text);

/// TypeError "Argument '<name>' has incorrect type (expected <expected>, got
/// <type of object>)"; answers null.
PyObject* incorrect_type(char const* name, char const* expected, PyObject* object);

} // namespace kestro::python
