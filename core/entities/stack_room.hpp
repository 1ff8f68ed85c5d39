// Deep recursions without a deep call stack. Parameter expressions are trees
// whose depth the user chooses (`a = a / b` in a loop), and their walks,
// evaluation, cloning and release recurse once per level. A recursive step
// run through with_stack_room runs in place while the thread's stack has
// room left; near its end the step continues on a new stack of its own
// (a Boost.Context fiber on the same thread), which is released when the
// step returns. The depth is then bounded by memory, not by the stack.
//
//   double value() { return with_stack_room([&] { return -operand(); }); }
//
// The step runs on the calling thread, with the interpreter lock as it was,
// and what it throws reaches the caller. The modules share each thread's
// record of the stack in use (a step started in one module recurses through
// handles of another); a stack nobody recorded counts as one with no room.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestro::core::entities {

/// The part of the stack in use in which a step may start: above `floor`
/// (its low end plus the room a step needs) and below `high`.
struct stack_span {
  std::uintptr_t floor = 0;
  std::uintptr_t high = 0;
};
/// The calling thread's span (shared by the modules), null until it is
/// first asked for; see stack_has_room.
extern constinit thread_local stack_span const* current_stack_span;
/// Records the calling thread's own stack and answers its span (one with no
/// room while its bounds cannot be found; they are asked for again at the
/// next move to a new stack).
stack_span const& first_stack_span() noexcept;

/// True while the calling thread's current stack has at least stack_room
/// bytes below the caller's frame (a quarter of the stack, when that is
/// less: a thread made with a small stack).
inline bool stack_has_room() noexcept {
  stack_span const* span = current_stack_span;
  if (!span) [[unlikely]]
    span = &first_stack_span();
  auto const here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > span->floor && here < span->high;
}
/// Runs `step(argument)` on a new stack and frees that stack; throws what
/// the step threw. Answers false, and runs nothing, when no stack could be
/// made. A thread ended inside the step (pthread_exit) is ended anew from
/// here, on the caller's stack; the new stack is then kept, never freed.
bool run_on_new_stack(void (*step)(void*), void* argument);

/// Bytes a step may use before it recurses again: one level of the
/// recursions guarded here, with any callback (Python code among them) that
/// runs at that level.
inline constexpr unsigned long stack_room = 1ul << 20;
/// Size of each new stack: a step continues on one when less than
/// stack_room bytes remain.
inline constexpr unsigned long new_stack_size = 8ul << 20;

/// Calls the step behind `step` (a Step*), for run_on_new_stack.
template <class Step>
void call_step(void* step) {
  (*static_cast<Step*>(step))();
}

/// `step()` on this stack when it has room, else on a new one; answers what
/// the step answers. Throws std::bad_alloc when a new stack is needed and
/// none can be made.
template <class Step>
auto with_stack_room(Step&& step) -> decltype(step()) {
  using result_type = decltype(step());
  static_assert(!std::is_reference_v<result_type>, "a step answers a value");
  if (stack_has_room()) return step();
  if constexpr (std::is_void_v<result_type>) {
    if (!run_on_new_stack(&call_step<std::remove_reference_t<Step>>, &step)) throw std::bad_alloc();
  } else {
    struct call {
      std::remove_reference_t<Step>& step;
      std::optional<result_type> result;
    } run{step, std::nullopt};
    if (!run_on_new_stack(
            [](void* c) {
              auto& self = *static_cast<call*>(c);
              self.result.emplace(self.step());
            },
            &run))
      throw std::bad_alloc();
    return std::move(*run.result);
  }
}

} // namespace kestro::core::entities
