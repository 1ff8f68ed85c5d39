// The gatherings and parameter replacements open on each thread, which the
// package's modules share.
#include "core/entities/gathering.hpp"

#include <atomic>
#include <cstdint>

#include "core/entities/thread_exchange.hpp"

namespace kestro::core::entities {

namespace {

/// The parameter replacements ended so far, by any thread.
std::atomic<std::uint64_t>& own_replacement_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

/// What a thread has open: the innermost gathering and parameter replacement,
/// and where the replacements are counted (the counter of the module whose
/// state this is, so every thread that shares the modules' states shares it).
/// The modules share it (a walk started in one module reaches handles and
/// expressions of another, which must join the same gathering), so modules
/// of one build agree on the layout of what they share.
struct open_on_thread {
  gathering* gathering_open = nullptr;
  parameter_replacement* replacement_open = nullptr;
  std::atomic<std::uint64_t>* replacements = &own_replacement_count();
};
constexpr std::size_t shared_layout = sizeof(open_on_thread) + sizeof(gathering) + sizeof(parameter_replacement);
constexpr char open_exchange_name[] = "kestro.core.entities.gathering_exchange";

void* own_open() {
  thread_local open_on_thread state;
  return &state;
}

open_on_thread& thread_open() {
  static constexpr thread_exchange exchange{shared_layout, &own_open};
  thread_local open_on_thread* const state =
      static_cast<open_on_thread*>(shared_thread_state(open_exchange_name, exchange));
  return *state;
}

gathering*& open_gathering() noexcept { return thread_open().gathering_open; }

} // namespace

gathering::gathering(gathering_kind kind_, bool joinable_)
    : kind(kind_), can_join(joinable_), slots(64), outer(open_gathering()) {
  if (kind == gathering_kind::variables)
    recorder = [this](variable_t& v) { pending.push_back({nullptr, v}); };
  open_gathering() = this;
}

void gathering::expand(variable_walk walk, bool deep, std::vector<variable_record>& stack) {
  // Whatever happens, the records of this step leave `pending` and the
  // handles walk again as usual once the step ends.
  struct recording_scope {
    gathering& g;
    std::size_t first;
    recording_scope(gathering& g_, std::size_t first_) : g(g_), first(first_) {
      g.recording = true;
      ++g.record_serial;
    }
    ~recording_scope() {
      g.recording = false;
      g.pending.resize(first);
    }
  } const scope(*this, pending.size());
  walk.run(walk.self, recorder, deep);
  recording = false;
  for (std::size_t i = pending.size(); i > scope.first; --i) stack.push_back(std::move(pending[i - 1]));
}

bool gathering::walk_variables(interface_type* handle, void const* implementation, variable_visitor_type& visitor,
                               bool deep, variable_walk walk) {
  gathering* const open = open_gathering();
  if (!open || open->kind != gathering_kind::variables) return false;
  if (open->recording) {
    open->slot_for(implementation).listed_in = open->record_serial;
    open->pending.push_back({handle, std::nullopt});
    return true;
  }
  if (open->expand_next && open->taken) {
    // Taken from the stack below: walk it, recording, in this place.
    open->expand_next = false;
    if (open->record(implementation)) open->expand(walk, deep, *open->taken);
    return true;
  }
  if (!open->record(implementation)) return true;
  std::vector<variable_record> stack;
  std::vector<variable_record>* const outer_stack = open->taken;
  open->taken = &stack;
  struct restore {
    gathering& g;
    std::vector<variable_record>* stack;
    ~restore() {
      g.taken = stack;
      g.expand_next = false;
    }
  } const back{*open, outer_stack};
  open->expand(walk, deep, stack);
  while (!stack.empty()) {
    variable_record next = std::move(stack.back());
    stack.pop_back();
    if (!next.entity) {
      visitor(*next.variable);
      continue;
    }
    open->expand_next = true;
    next.entity->iterate_variables(open->recorder, deep);
    open->expand_next = false;
  }
  return true;
}

gathering::~gathering() { open_gathering() = outer; }

bool gathering::enter(gathering_kind kind, void const* implementation) {
  gathering* const open = open_gathering();
  if (!open || open->kind != kind) return true;
  return open->record(implementation);
}

bool gathering::met(gathering_kind kind, void const* implementation) {
  gathering const* const open = open_gathering();
  return open && open->kind == kind && open->slots[open->slot_of(implementation)].met;
}

std::size_t gathering::slot_of(void const* implementation) const noexcept {
  std::size_t const mask = slots.size() - 1;
  // Implementations are at least 16-byte aligned: drop the low bits, then mix.
  std::size_t i = ((reinterpret_cast<std::size_t>(implementation) >> 4) * 0x9E3779B97F4A7C15ull) >> 20 & mask;
  while (slots[i].implementation && slots[i].implementation != implementation) i = (i + 1) & mask;
  return i;
}

gathering::slot& gathering::slot_for(void const* implementation) {
  std::size_t i = slot_of(implementation);
  if (slots[i].implementation) return slots[i];
  if ((count + 1) * 2 > slots.size()) {
    std::vector<slot> old(slots.size() * 2);
    old.swap(slots);
    for (slot const& s : old)
      if (s.implementation) slots[slot_of(s.implementation)] = s;
    i = slot_of(implementation);
  }
  ++count;
  slots[i].implementation = implementation;
  return slots[i];
}

bool gathering::record(void const* implementation) {
  slot& s = slot_for(implementation);
  if (s.met) return false;
  s.met = true;
  return true;
}

gathering* gathering::joinable(gathering_kind kind) noexcept {
  gathering* const open = open_gathering();
  return open && open->kind == kind && open->can_join ? open : nullptr;
}

bool gathering::is_open(gathering_kind kind) noexcept {
  gathering const* const open = open_gathering();
  return open && open->kind == kind;
}

bool gathering::skips_below(void const* implementation) noexcept {
  gathering const* const open = open_gathering();
  if (!open) return false;
  switch (open->kind) {
  case gathering_kind::constraints:
  case gathering_kind::variables:
    break;
  case gathering_kind::parameters:
    if (!open->skips_walked) return false;
    break;
  default:
    return false;
  }
  slot const& s = open->slots[open->slot_of(implementation)];
  return s.met || (open->recording && s.listed_in == open->record_serial);
}

gathering_pause::gathering_pause() noexcept : paused(open_gathering()) { open_gathering() = nullptr; }

gathering_pause::~gathering_pause() { open_gathering() = paused; }

namespace {
parameter_replacement*& open_replacement() noexcept { return thread_open().replacement_open; }
} // namespace

parameter_replacement::parameter_replacement(unsigned long old_id_, unsigned long new_id_)
    : old_id(old_id_), new_id(new_id_), walk(gathering_kind::parameters), outer(open_replacement()) {
  open_replacement() = this;
}

parameter_replacement::~parameter_replacement() {
  open_replacement() = outer;
  thread_open().replacements->fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t parameter_replacement::count() noexcept {
  return thread_open().replacements->load(std::memory_order_relaxed);
}

parameter_replacement* parameter_replacement::current(unsigned long old_id, unsigned long new_id) noexcept {
  parameter_replacement* const open = open_replacement();
  return open && open->old_id == old_id && open->new_id == new_id ? open : nullptr;
}

bool parameter_replacement::first_time(void const* implementation) { return done.insert(implementation).second; }

bool open_variables_gathering(std::optional<gathering>& own, void const* implementation) {
  if (gathering* const joined = gathering::joinable(gathering_kind::variables)) return joined->record(implementation);
  own.emplace(gathering_kind::variables);
  return true;
}

} // namespace kestro::core::entities
