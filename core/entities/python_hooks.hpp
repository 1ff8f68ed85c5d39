// How entity implementations reach their bound Python observer.
//
// An implementation holds at most one Python object. Its own hooks of events
// 100 and 101 call that object's "on_state_changed" or "on_value_changed"
// through the C function `cy_call_func` that the sibling module
// kestro.core.common exports in its `__pyx_capi__` dictionary, under a capsule
// named exactly "PyObject *(PyObject *, std::string, int *)". The function is
// fetched on the first call that has an object to call and kept for the life
// of the process (one pointer per module that carries the core library).
//
// Binding and releasing change reference counts without taking the
// interpreter lock: their callers hold it. Only call_observer takes the lock.
#pragma once

#include <string>

struct _object;
using PyObject = _object;

namespace kestro::core::entities::python_hooks {

/// Signature of kestro.core.common's call function: (object, method name,
/// error flag) answering the method's result; a non-zero flag means failure.
using call_function_type = PyObject* (*)(PyObject*, std::string, int*);

/// Name of the capsule that holds the call function.
inline constexpr char const call_function_signature[] = "PyObject *(PyObject *, std::string, int *)";

/// Calls `method` of `object` under the interpreter lock; `object` is read
/// again after the lock is taken and nothing is called when it is then null.
/// The object read is held for the call, so the call is made even when the
/// entity holding `object` is released meanwhile (by the first call's import).
/// Throws kestro_exc "Python '<method>' method returned error" when the call
/// reports an error (any Python error it left stays pending), and kestro_exc
/// naming the Python error when the call function cannot be fetched (that
/// Python error is cleared). The call's result is not released. The lock is
/// released before anything is thrown.
void call_observer(PyObject* const& object, char const* method);

/// Takes one strong reference to `object` (null: nothing). Lock held by caller.
void take_reference(PyObject* object) noexcept;
/// Releases one strong reference to `object` (null: nothing), on any thread: a
/// thread without the lock takes it for the release. While the interpreter
/// finalizes, a thread without a thread state (such as one it is ending at
/// exit) keeps the reference: it may not touch the object any more. The
/// release can run a finaliser, so a forced unwind can leave it.
void release_reference(PyObject* object);
/// The same from a destructor, which a forced unwind may not leave: a thread
/// ended in the finaliser stops there until the process ends.
void release_reference_in_destructor(PyObject* object) noexcept;

/// The call function fetched so far, null before the first successful fetch.
call_function_type fetched_call_function() noexcept;

} // namespace kestro::core::entities::python_hooks
