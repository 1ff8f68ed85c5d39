// Per-thread state that the package's modules share. Every module carries its
// own copy of the core, so a thread-local of the core exists once per module;
// where one operation crosses modules (a walk started in one module enters
// handles made in another), the copies must open and read one state. The
// first module that asks publishes its own state in the interpreter's
// dictionary under a name; the others use it from then on.
//
//   thread_local relay_state* const state =
//       static_cast<relay_state*>(shared_thread_state(name, sizeof(relay_state), &own_relays));
#pragma once

#include <cstddef>

namespace kestro::core::entities {

/// The calling thread's state published under `name`: with the interpreter
/// running and its lock held, the state of the first module that published
/// one (this module's `own()`, published now, when none did); otherwise, or
/// when the published one was made with another `size`, `own()`. A pending
/// Python error is kept as it was. Call it once per thread and keep the
/// answer: a state must not change under a thread that uses it.
void* shared_thread_state(char const* name, std::size_t size, void* (*own)());

} // namespace kestro::core::entities
