// Running test code on a thread with a small stack: code that recurses once
// per level of a deep structure overflows there and fails the test.
//
//   run_on_small_stack([&] { walk(deep_tree); }, 128 * 1024);
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace kestro::testing_support {

/// How many times a small stack of a test grows in a build with the address
/// sanitizer, whose redzones widen every frame: a stack sized for the frames
/// of a plain build would overflow there in code that is sound.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t sanitized_stack_factor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t sanitized_stack_factor = 8;
#else
inline constexpr std::size_t sanitized_stack_factor = 1;
#endif
#else
inline constexpr std::size_t sanitized_stack_factor = 1;
#endif

/// Runs `work` on a new thread with a stack of `bytes`; rethrows its exception.
inline void run_on_small_stack(std::function<void()> const& work, std::size_t bytes) {
  struct job_t {
    std::function<void()> const* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    auto* j = static_cast<job_t*>(p);
    try {
      (*j->work)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

} // namespace kestro::testing_support
