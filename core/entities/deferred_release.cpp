// The per-thread loop of release_deferred.
#include "core/entities/deferred_release.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace kestro::core::entities {

namespace {

/// Set when the thread's list is destroyed (the thread ends): a release from
/// a later destructor is made at once. Trivially destructible, so it can be
/// read until the thread is gone.
thread_local bool list_ended = false;

/// Shares held without the heap when the list cannot grow: enough for the
/// few shares a level of a chain defers (a chain of any depth then releases
/// in the loop however exhausted memory is), and some more.
constexpr std::size_t spare_room = 64;

/// The shares waiting for the loop, and whether the loop runs.
struct deferred_list {
  std::vector<std::shared_ptr<void>> waiting;
  std::array<std::shared_ptr<void>, spare_room> spare;
  std::size_t spare_used = 0;
  bool draining = false;
  deferred_list() = default;
  deferred_list(deferred_list const&) = delete;
  deferred_list& operator=(deferred_list const&) = delete;
  ~deferred_list() { list_ended = true; }
};

deferred_list& list() {
  thread_local deferred_list shares;
  return shares;
}

} // namespace

void release_deferred(std::shared_ptr<void> share) noexcept {
  if (!share) return;
  // A share of an object others hold too releases nothing: dropped at once.
  // (Should the others let go meanwhile, the object's destructor defers its
  // own operands, so at most one level nests.)
  if (share.use_count() > 1 || list_ended) {
    share.reset();
    return;
  }
  deferred_list& r = list();
  bool grown = r.waiting.size() < r.waiting.capacity();
  if (!grown) {
    try {
      r.waiting.reserve(r.waiting.empty() ? 16 : 2 * r.waiting.capacity());
      grown = true;
    } catch (...) {
    }
  }
  if (grown) {
    r.waiting.push_back(std::move(share));
  } else if (r.spare_used < spare_room) {
    r.spare[r.spare_used++] = std::move(share);
  } else {
    // No room at all to defer it: released here, one level deeper.
    share.reset();
    return;
  }
  if (r.draining) return;
  r.draining = true;
  for (;;) {
    std::shared_ptr<void> next;
    if (r.spare_used > 0) next = std::move(r.spare[--r.spare_used]);
    else if (!r.waiting.empty()) {
      next = std::move(r.waiting.back());
      r.waiting.pop_back();
    } else break;
    next.reset();
  }
  r.draining = false;
}

void release_deferred(std::shared_ptr<void> a, int levels_a, std::shared_ptr<void> b, int levels_b) noexcept {
  // The loop takes the share handed over last first.
  if (levels_a <= levels_b) {
    release_deferred(std::move(b));
    release_deferred(std::move(a));
  } else {
    release_deferred(std::move(a));
    release_deferred(std::move(b));
  }
}

} // namespace kestro::core::entities
