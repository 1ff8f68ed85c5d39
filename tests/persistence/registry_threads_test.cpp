// Saving and registering on several threads at once: the handler registry and
// the class-version table are shared by every archive of the module, so two
// threads each saving its own objects to its own archive, or registering its
// own classes, must neither lose entries nor see a half-made one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cereal/details/helpers.hpp>
#include <cereal/details/static_object.hpp>

#include "persistence/record_fixtures.hpp"
#include "core/serialization/class_version.hpp"

namespace {

using namespace record_fixtures;
namespace ser = kestro::core::serialization;

/// Entries each thread adds: enough that the tables are rehashed many times
/// while the other thread works.
constexpr int per_thread = 20000;

/// Ends the process when the scope it guards has not been left within
/// `seconds`: a table corrupted by a race can make a lookup loop for ever.
class deadline {
public:
  explicit deadline(int seconds)
      : watchdog([this, seconds] {
          std::unique_lock lock(mutex);
          if (!left.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
            std::fprintf(stderr, "the threads had not ended after %d s\n", seconds);
            std::abort();
          }
        }) {}
  ~deadline() {
    {
      std::lock_guard const lock(mutex);
      done = true;
    }
    left.notify_one();
    watchdog.join();
  }

private:
  std::mutex mutex;
  std::condition_variable left;
  bool done = false;
  std::thread watchdog; ///< last: it uses the members above
};

/// Runs `work(t)` for t = 0 and 1 on two threads released together.
template <class Work>
void on_two_threads(Work work) {
  std::atomic<int> waiting{2};
  auto run = [&](int t) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    work(t);
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
}

TEST(RegistryThreads, ClassesMetFirstOnTwoThreadsAllGetTheirVersions) {
  auto& table = cereal::detail::StaticObject<cereal::detail::Versions>::getInstance().mapping;
  std::size_t const before = table.size();
  // Type hashes of classes no archive of this process has met.
  auto hash = [](int t, int i) { return std::size_t{0x7e57'0000'0000'0000ull} + std::size_t(t) * per_thread + i; };
  std::string bytes[2];
  deadline const limit(20);
  on_two_threads([&](int t) {
    bytes[t] = saved([&](auto& ar) {
      for (int i = 0; i < per_thread; ++i) ser::save_class_version(ar, hash(t, i));
    });
  });
  EXPECT_EQ(bytes[0].size(), 4u * per_thread);
  EXPECT_EQ(bytes[1].size(), 4u * per_thread);
  EXPECT_EQ(table.size(), before + 2 * per_thread);
  int missing = 0;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < per_thread; ++i) missing += table.count(hash(t, i)) == 0;
  EXPECT_EQ(missing, 0);
}

TEST(RegistryThreads, RegistrationsOnTwoThreadsAreAllKeptAndLookupsBesideThemSucceed) {
  register_fixture_classes();
  Handlers const& registry = ser::handlers();
  std::size_t const before = registry.name_to_hash.size();
  // One class per thread, under many names each (a class may have several).
  std::vector<std::string> names[2];
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < per_thread; ++i) names[t].push_back((t ? "square_" : "circle_") + std::to_string(i));
  deadline const limit(20);
  std::atomic<bool> registering{true};
  std::atomic<long> lookups{0};
  long failed = 0;
  std::thread reader([&] {
    while (registering.load()) {
      ++lookups;
      try {
        auto const found = ser::find_registered_class("circle_handler");
        auto const* name = ser::find_registered_name(typeid(square_h));
        failed += found.hash != typeid(circle_h).hash_code() || !name || *name != "square_handler";
      } catch (...) {
        ++failed;
      }
    }
  });
  while (lookups.load() == 0) std::this_thread::yield();
  on_two_threads([&](int t) {
    for (auto const& name : names[t]) {
      if (t)
        ser::register_handler(name.c_str(), typeid(square_h), [] { return static_cast<void*>(new square_h()); },
                              &ser::throw_pointer<square_h>);
      else
        ser::register_handler(name.c_str(), typeid(circle_h), [] { return static_cast<void*>(new circle_h()); },
                              &ser::throw_pointer<circle_h>);
    }
  });
  registering = false;
  reader.join();
  EXPECT_EQ(failed, 0) << "of " << lookups.load() << " lookups beside the registrations";
  EXPECT_EQ(registry.name_to_hash.size(), before + 2 * per_thread);
  int wrong = 0;
  for (int t = 0; t < 2; ++t)
    for (auto const& name : names[t]) {
      try {
        wrong += ser::find_registered_class(name).hash != (t ? typeid(square_h) : typeid(circle_h)).hash_code();
      } catch (std::bad_function_call const&) {
        ++wrong;
      }
    }
  EXPECT_EQ(wrong, 0);
}

} // namespace
