// Per-thread state that the package's modules share. Every module carries its
// own copy of the core, so a thread-local of the core exists once per module;
// where one operation crosses modules (a walk started in one module enters
// handles made in another), the copies must open and read one state. The
// first module that asks publishes its own state in the interpreter's
// dictionary under a name; the others use it from then on.
//
//   constexpr thread_exchange relays{sizeof(relay_state), &own_relays};
//   thread_local relay_state* const state = static_cast<relay_state*>(shared_thread_state(name, relays));
#pragma once

#include <cstddef>

namespace kestro::core::entities {

/// What a module publishes (a constant of static storage: the interpreter's
/// dictionary points at it): the size of its state, so that modules of
/// another build are refused, and how to find its state of a thread.
struct thread_exchange {
  std::size_t size;
  void* (*own)();
};

/// The calling thread's state published under `name`: with the interpreter
/// running and its lock held, the state of the first module that published
/// one (this module's `own.own()`, published now, when none did); otherwise,
/// or when the published one has another size, this module's own. A pending
/// Python error is kept as it was. Call it once per thread and keep the
/// answer: a state must not change under a thread that uses it.
void* shared_thread_state(char const* name, thread_exchange const& own);

} // namespace kestro::core::entities
