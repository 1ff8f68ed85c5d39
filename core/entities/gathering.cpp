// The open gathering of each thread.
#include "core/entities/gathering.hpp"

namespace kestro::core::entities {

namespace {

gathering*& open_gathering() noexcept {
  thread_local gathering* current = nullptr;
  return current;
}

} // namespace

gathering::gathering(gathering_kind kind_, bool joinable_) : kind(kind_), can_join(joinable_), outer(open_gathering()) {
  seen.reserve(64);
  open_gathering() = this;
}

gathering::~gathering() { open_gathering() = outer; }

bool gathering::enter(gathering_kind kind, void const* implementation) {
  gathering* const open = open_gathering();
  if (!open || open->kind != kind) return true;
  return open->record(implementation);
}

bool gathering::met(gathering_kind kind, void const* implementation) {
  gathering const* const open = open_gathering();
  return open && open->kind == kind && open->seen.count(implementation) != 0;
}

gathering* gathering::joinable(gathering_kind kind) noexcept {
  gathering* const open = open_gathering();
  return open && open->kind == kind && open->can_join ? open : nullptr;
}

gathering_pause::gathering_pause() noexcept : paused(open_gathering()) { open_gathering() = nullptr; }

gathering_pause::~gathering_pause() { open_gathering() = paused; }

bool open_variables_gathering(std::optional<gathering>& own, void const* implementation) {
  if (gathering* const joined = gathering::joinable(gathering_kind::variables)) return joined->record(implementation);
  own.emplace(gathering_kind::variables);
  return true;
}

} // namespace kestro::core::entities
