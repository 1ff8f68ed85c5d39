// Integer arguments of the module layers' functions and methods.
//
//   int depth = 0;
//   if (!kestro::python::int32_argument(args[2], depth)) return nullptr;   // TypeError or OverflowError set
//
// Runs with the interpreter lock held.
#pragma once

#include <Python.h>

namespace kestro::python {

/// The value of `value` for a parameter declared as a 32-bit signed int: an
/// int, or an object with `__index__` (a float or a str is refused with the
/// interpreter's TypeError). A value outside [-2**31, 2**31) gives
/// OverflowError "value too large to convert to int". Answers false with the
/// exception set; `out` is written only on success.
bool int32_argument(PyObject* value, int& out);

} // namespace kestro::python
