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
// The mapping is by class, with what() as the message (the whole text of a
// kestro_exc, past a NUL byte; bytes that are not UTF-8 become escapes):
// std::bad_alloc -> MemoryError; std::bad_cast, std::bad_typeid -> TypeError;
// std::domain_error, std::invalid_argument -> ValueError;
// std::ios_base::failure -> IOError; std::out_of_range -> IndexError;
// std::overflow_error -> OverflowError; std::range_error, std::underflow_error
// -> ArithmeticError; any other std::exception (kestro_exc among them) ->
// RuntimeError; anything else -> RuntimeError "Unknown exception". A Python
// error that is already pending wins and is left untouched.
//
// C++ code that reports a Python error as text (an error flag and a message)
// takes it with take_error_text(), in the form "ValueError: bad value".
//
// A forced unwind is not an error and is never translated: at interpreter exit
// CPython ends a daemon thread that waits for the interpreter lock with
// pthread_exit, which unwinds the thread's C++ frames as
// abi::__forced_unwind. It must pass every handler on its way to the thread's
// start, and no frame on that way may be noexcept (std::terminate would stop
// the process): functions that can reach Python code (a call, a release that
// may run a finaliser, taking the interpreter lock) are therefore not
// noexcept; a destructor, which may not throw, drops Python references through
// release_where_nothing_may_throw (ref.hpp), where such a thread stops and
// waits for the process to end. translate_current_exception() rethrows it, so the catch (...)
// above lets it through; any other catch (...) around code that can run
// Python, whose handler would swallow it or run Python code itself, catches
// abi::__forced_unwind (<cxxabi.h>) first and rethrows it; its function
// carries KESTRO_CATCHES_FORCED_UNWIND.
#pragma once

#include <string>

/// For a function with a catch (abi::__forced_unwind&) handler: the runtime
/// binds that reference to no object (a forced unwind has none), which the
/// undefined-behaviour sanitizer's null check would report.
#define KESTRO_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace kestro::python {

/// Sets the Python error for the exception currently being handled. Must be
/// called inside a catch block, with the interpreter lock held. Throws only
/// to rethrow a forced unwind, which it leaves untouched.
void translate_current_exception();

/// The other way: the text of the pending Python error, "Type: message", or
/// the type's name alone when its str() is empty or cannot be made; "unknown
/// error" when none is pending. The error is cleared, also when the text
/// cannot be made for want of memory (std::bad_alloc then passes). Needs the
/// interpreter lock.
std::string take_error_text();

/// Makes this thread's per-thread state of the module and of the C++ runtime
/// (where a throw keeps its exception) exist. Both are allocated at a thread's
/// first use of them, and when that allocation fails the C library ends the
/// process: a first throw under memory exhaustion (std::bad_alloc) would end
/// it instead of raising MemoryError. Called at module start, by every module
/// function and method, at every guarded entry and by the types' constructors,
/// so the state is made while memory is still to be had.
void prepare_thread() noexcept;

/// Runs `body` and answers its result; a C++ exception becomes a Python error
/// and the answer is `on_error`. A forced unwind passes.
template <class Body, class Result>
Result guarded(Body&& body, Result on_error) {
  prepare_thread();
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return on_error;
  }
}

} // namespace kestro::python
