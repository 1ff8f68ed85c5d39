// The stack in use on each thread, and the new stacks deep steps move to.
#include "core/entities/stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <exception>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "core/entities/thread_exchange.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_STACK_ROOM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_STACK_ROOM_ASAN 1
#endif
#endif
#if defined(KESTRO_STACK_ROOM_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestro::core::entities {

constinit thread_local stack_span const* current_stack_span = nullptr;

namespace {

constexpr char stack_exchange_name[] = "kestro.core.entities.stack_exchange";

void* own_span() {
  thread_local stack_span span;
  return &span;
}

/// The span of the stack [low, high): a step needs stack_room bytes, or a
/// quarter of a smaller stack.
stack_span span_of(std::uintptr_t low, std::uintptr_t high) {
  std::uintptr_t const room = std::min<std::uintptr_t>(stack_room, (high - low) / 4);
  return {low + room, high};
}

/// The calling thread's span, which the modules share: a step started in one
/// module recurses through handles of another, and a step that moves to a
/// new stack moves all modules' view of it.
stack_span& shared_span() {
  static constexpr thread_exchange exchange{sizeof(stack_span), &own_span};
  thread_local stack_span* const span = static_cast<stack_span*>(shared_thread_state(stack_exchange_name, exchange));
  return *span;
}

} // namespace

stack_span const& first_stack_span() noexcept {
  stack_span& span = shared_span();
  if (span.high == 0) {
    // The thread's own stack, as the threads library reports it (for the
    // first thread: from the stack limit). Unknown bounds leave no room:
    // every step then moves to a new stack.
    span = {~std::uintptr_t(0), 1};
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void* address = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attributes, &address, &size) == 0 && address && size) {
        auto const low = reinterpret_cast<std::uintptr_t>(address);
        span = span_of(low, low + size);
      }
      pthread_attr_destroy(&attributes);
    }
  }
  current_stack_span = &span;
  return span;
}

bool run_on_new_stack(void (*step)(void*), void* argument) {
  namespace context = boost::context;
  context::protected_fixedsize_stack allocator(new_stack_size);
  context::stack_context made;
  try {
    made = allocator.allocate();
  } catch (...) {
    return false;
  }
  (void)first_stack_span();
  stack_span& span = shared_span();
  stack_span const outer = span;
  auto const top = reinterpret_cast<std::uintptr_t>(made.sp);
  auto const bottom = top - made.size;
  std::exception_ptr failure;
#if defined(KESTRO_STACK_ROOM_ASAN)
  void* fake_stack = nullptr;
  void const* outer_bottom = nullptr;
  std::size_t outer_size = 0;
#endif
  // The fiber's own record lives at the top of the new stack; ending the
  // fiber returns the stack to the allocator.
  context::fiber fiber(std::allocator_arg, context::preallocated(made.sp, made.size, made), allocator,
                       [&](context::fiber&& back) {
#if defined(KESTRO_STACK_ROOM_ASAN)
                         __sanitizer_finish_switch_fiber(nullptr, &outer_bottom, &outer_size);
#endif
                         span = span_of(bottom, top);
                         try {
                           step(argument);
                         } catch (...) {
                           failure = std::current_exception();
                         }
                         span = outer;
#if defined(KESTRO_STACK_ROOM_ASAN)
                         __sanitizer_start_switch_fiber(nullptr, outer_bottom, outer_size);
#endif
                         return std::move(back);
                       });
#if defined(KESTRO_STACK_ROOM_ASAN)
  __sanitizer_start_switch_fiber(&fake_stack, reinterpret_cast<void const*>(bottom), made.size);
#endif
  std::move(fiber).resume();
#if defined(KESTRO_STACK_ROOM_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  if (failure) std::rethrow_exception(failure);
  return true;
}

} // namespace kestro::core::entities
