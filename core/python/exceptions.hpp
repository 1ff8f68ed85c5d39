// Translation of C++ exceptions into Python exceptions at the module boundary.
//
// Every C entry of a module layer runs its C++ body inside try/catch:
//
//   try {
//     ...
//   } catch (...) {
//     kestro::python::translate_current_exception();
//     return nullptr;
//   }
//
// The mapping is by class, with what() as the message: std::bad_alloc ->
// MemoryError; std::bad_cast, std::bad_typeid -> TypeError; std::domain_error,
// std::invalid_argument -> ValueError; std::ios_base::failure -> IOError;
// std::out_of_range -> IndexError; std::overflow_error -> OverflowError;
// std::range_error, std::underflow_error -> ArithmeticError; any other
// std::exception (kestro_exc among them) -> RuntimeError; anything else ->
// RuntimeError "Unknown exception". A Python error that is already pending wins
// and is left untouched.
#pragma once

namespace kestro::python {

/// Sets the Python error for the exception currently being handled. Must be
/// called inside a catch block, with the interpreter lock held. Never throws.
void translate_current_exception() noexcept;

/// Runs `body` and answers its result; a C++ exception becomes a Python error
/// and the answer is `on_error`.
template <class Body, class Result>
Result guarded(Body&& body, Result on_error) noexcept {
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return on_error;
  }
}

} // namespace kestro::python
