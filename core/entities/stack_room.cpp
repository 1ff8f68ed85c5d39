// The stack in use on each thread, and the new stacks deep steps move to.
#include "core/entities/stack_room.hpp"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "core/entities/thread_exchange.hpp"
#include "core/python/exceptions.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_STACK_ROOM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_STACK_ROOM_ASAN 1
#endif
#endif
#if defined(KESTRO_STACK_ROOM_ASAN)
#include <sanitizer/asan_interface.h>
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

/// Forgets the thread's end that the running handler caught, which can never
/// be ended or rethrown (see run_step). The thread's caught-exception
/// record is the Itanium C++ ABI's __cxa_eh_globals, whose first member is the
/// stack of caught exceptions; a caught forced unwind (a foreign exception)
/// is only ever caught alone on it, so the stack is empty again afterwards.
/// Without this the next unwind of the thread, caught by another handler,
/// would stop the process.
void forget_caught_thread_end() noexcept {
  struct eh_globals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
  };
  reinterpret_cast<eh_globals*>(abi::__cxa_get_globals())->caught_exceptions = nullptr;
}

/// Keeps a stack on which a thread's end was stopped (see run_step):
/// it must never be resumed or unwound, and it stays reachable.
void abandon(boost::context::fiber&& suspended) {
  static std::mutex guard;
  static auto* const abandoned = new std::vector<boost::context::fiber>();
  std::lock_guard const lock(guard);
  abandoned->push_back(std::move(suspended));
}

} // namespace

namespace {

/// The first thread's stack from its stack limit, for when the threads library
/// cannot tell (for the first thread it reads /proc/self/maps, which fails with
/// no descriptor left, no memory or no /proc). The stack ends at the page above
/// the program's file name, which the kernel writes at its top, and may grow
/// down by the limit, counted up to 8 MiB (the usual limit): the kernel keeps
/// the room below the stack free of mappings for the limit the program started
/// with, which a limit raised since may exceed. An unlimited stack, or a frame
/// outside those bounds (a stack of the thread's own), gives no span (high 0).
stack_span first_thread_span() noexcept {
  if (getpid() != gettid()) return {};
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  auto const name = static_cast<std::uintptr_t>(getauxval(AT_EXECFN));
  long const page = sysconf(_SC_PAGESIZE);
  if (name == 0 || page <= 0) return {};
  std::uintptr_t const end = name + std::strlen(reinterpret_cast<char const*>(name)) + 1 + sizeof(void*);
  std::uintptr_t const top = (end + std::uintptr_t(page) - 1) & ~(std::uintptr_t(page) - 1);
  std::uintptr_t const size = std::min<std::uintptr_t>(limit.rlim_cur, std::uintptr_t(8) << 20);
  auto const here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (size >= top || here >= top || here < top - size) return {};
  return span_of(top - size, top);
}

/// The calling thread's own stack, as the threads library reports it, else
/// (the first thread) from its stack limit; no span (high 0) when neither can
/// tell.
stack_span probed_span() noexcept {
  stack_span span;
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
  if (span.high == 0) span = first_thread_span();
  return span;
}

/// The calling thread's span, recorded when first asked for. Unknown bounds
/// leave no room (high 0: no frame lies in the span), so every step moves to a
/// new stack; they are not recorded, and each move asks again, so that a
/// failure of the moment (descriptors or memory exhausted) does not slow the
/// thread's steps for the rest of its life.
stack_span& recorded_span() noexcept {
  stack_span& span = shared_span();
  if (span.high == 0) span = probed_span();
  current_stack_span = &span;
  return span;
}

/// One step on a new stack, and how it ended.
struct new_stack_run {
  void (*step)(void*);
  void* argument;
  /// The thread's span, moved to the new stack while the step runs.
  stack_span& span;
  stack_span outer;
  std::uintptr_t bottom, top;
  std::exception_ptr failure;
  bool thread_ended = false;
#if defined(KESTRO_STACK_ROOM_ASAN)
  void const* outer_bottom = nullptr;
  std::size_t outer_size = 0;
#endif
};

/// Gives the thread its span below back before the switch to it.
void leave_new_stack(new_stack_run& run) noexcept {
  run.span = run.outer;
#if defined(KESTRO_STACK_ROOM_ASAN)
  // This stack is not resumed again: its fake frames go.
  __sanitizer_start_switch_fiber(nullptr, run.outer_bottom, run.outer_size);
#endif
}

/// The new stack's body: runs the step, keeps what it threw, and switches back.
/// Not inlined, so that its handler's exemption from the null check stays its own.
KESTRO_CATCHES_FORCED_UNWIND __attribute__((noinline)) boost::context::fiber run_step(new_stack_run& run,
                                                                                      boost::context::fiber&& back) {
#if defined(KESTRO_STACK_ROOM_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &run.outer_bottom, &run.outer_size);
#endif
  run.span = span_of(run.bottom, run.top);
  try {
    run.step(run.argument);
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit, as the interpreter does to a
    // daemon thread at exit). That unwind cannot cross to the stack below
    // (the fiber's frames beneath this one may not throw), and ending this
    // handler would abort: this stack stays suspended here, and the thread
    // is ended anew from the caller's frame on the stack below.
    run.thread_ended = true;
    forget_caught_thread_end();
    leave_new_stack(run);
    std::move(back).resume();
  } catch (...) {
    run.failure = std::current_exception();
  }
  leave_new_stack(run);
  return std::move(back);
}

} // namespace

stack_span const& first_stack_span() noexcept { return recorded_span(); }

bool run_on_new_stack(void (*step)(void*), void* argument) {
  namespace context = boost::context;
  context::protected_fixedsize_stack allocator(new_stack_size);
  context::stack_context made;
  try {
    made = allocator.allocate();
  } catch (...) {
    return false;
  }
#if defined(KESTRO_STACK_ROOM_ASAN)
  // The mapping may reuse the addresses of an earlier stack whose frames
  // ended by a switch, not by returns, and left their red zones marked.
  __asan_unpoison_memory_region(static_cast<char*>(made.sp) - made.size, made.size);
#endif
  stack_span& span = recorded_span();
  auto const top = reinterpret_cast<std::uintptr_t>(made.sp);
  new_stack_run run{step, argument, span, span, top - made.size, top, nullptr};
  // The fiber's own record lives at the top of the new stack; ending the
  // fiber returns the stack to the allocator.
  context::fiber fiber(std::allocator_arg, context::preallocated(made.sp, made.size, made), allocator,
                       [&run](context::fiber&& back) { return run_step(run, std::move(back)); });
#if defined(KESTRO_STACK_ROOM_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, reinterpret_cast<void const*>(run.bottom), made.size);
#endif
  context::fiber suspended = std::move(fiber).resume();
#if defined(KESTRO_STACK_ROOM_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  if (run.thread_ended) {
    abandon(std::move(suspended));
    pthread_exit(nullptr);
  }
  if (run.failure) std::rethrow_exception(run.failure);
  return true;
}

} // namespace kestro::core::entities
