// Integer arguments of the module layers (see integers.hpp).
#include "core/python/integers.hpp"

#include <climits>

#include "core/python/ref.hpp"

namespace kestro::python {

// Goes through `__index__` first, so True gives 1 and 2.0 is refused.
bool int32_argument(PyObject* value, int& out) {
  ref index(PyNumber_Index(value));
  if (!index) return false;
  int overflow = 0;
  long const wide = PyLong_AsLongAndOverflow(index.get(), &overflow);
  // -1 is both a valid value and the overflow result, so only a pending exception means failure
  // here.
  if (wide == -1 && PyErr_Occurred()) return false;
  // With a 64-bit long, 2**31 sets no overflow flag and is caught by the range test.
  if (overflow != 0 || wide < INT_MIN || wide > INT_MAX) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return false;
  }
  out = static_cast<int>(wide);
  return true;
}

} // namespace kestro::python
