// Deep copies of entity handles: a new handle over the implementation's
// do_clone, wired as a handle built from a new implementation (subscribed to
// its children and settings, inherited parameters collected). Any handle with
// a public `impl` and an `implementation_type` (every entity handle) serves.
//
//   layer_t copy = deep_copy(layer);          // empty in, empty out
//   layer_t* heap = clone_handle(layer);      // what layer_t::clone answers
#pragma once

#include <memory>
#include <utility>

namespace kestro::core {

/// A new handle over a copy of `handle`'s implementation; an empty handle
/// gives an empty handle.
template <class H>
H deep_copy(H const& handle) {
  if (!handle.impl) return H();
  using implementation = typename H::implementation_type;
  return H(std::unique_ptr<implementation>(handle.impl->do_clone()));
}

/// deep_copy on the heap; the caller owns the answer.
template <class H>
H* clone_handle(H const& handle) {
  return std::make_unique<H>(deep_copy(handle)).release();
}

/// The implementation behind `handle`; an empty handle throws the
/// empty-implementation error (through get_hash_int).
template <class H>
typename H::implementation_type& implementation_of(H const& handle) {
  (void)handle.get_hash_int();
  return *handle.impl;
}

} // namespace kestro::core
