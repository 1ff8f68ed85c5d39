// The hot path of events allocates nothing: a guarded handle operation on a
// handle with an implementation composes no error message, and dispatching
// through a chain of re-dispatching subscriptions makes no heap allocation.
// This binary replaces the global operator new to count allocations.
#include "core/entities/eventdispatchert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/allocation_counter.hpp"

namespace {

using kestro::core::event_dispatcher_t;
using kestro::core::entities::event_dispatcher_i;

class counting_h : public event_dispatcher_i {
public:
  void on_value_changed() override { ++values; }
  counting_h* do_clone() const override { return new counting_h; }
  int values = 0;
};

using counting_t = event_dispatcher_t<counting_h>;

using allocation_counter::during;

TEST(EventsHotPath, GuardedOperationsOnABoundHandleAllocateNothing) {
  counting_t handle(std::make_shared<counting_h>());
  unsigned long hash = 0;
  EXPECT_EQ(during([&] {
              for (int i = 0; i < 100; ++i) {
                hash ^= handle.get_hash_int();
                handle.dispatch_value_changed();
                handle.remove_disconnected();
              }
            }),
            0);
  EXPECT_EQ(handle.impl->values, 100);
  (void)hash;
}

TEST(EventsHotPath, DispatchThroughASubscriptionChainAllocatesNothing) {
  std::vector<counting_t> chain;
  for (int i = 0; i < 10; ++i) {
    chain.emplace_back(std::make_shared<counting_h>());
    if (i > 0) chain[i].bind_to_value_changed(&chain[i - 1]);
  }
  EXPECT_EQ(during([&] {
              for (int i = 0; i < 50; ++i) chain.front().dispatch_value_changed();
            }),
            0);
  EXPECT_EQ(chain.back().impl->values, 50);
}

// Threads that change graphs of their own at the same time (no interpreter
// lock orders them) each reach their whole graph once per change, and leave
// nothing behind: a later change alone allocates nothing again.
TEST(EventsHotPath, ThreadsChangingGraphsOfTheirOwnAtOnceLeaveTheHotPathAsItWas) {
  auto const chain_of = [](std::vector<counting_t>& chain) {
    for (int i = 0; i < 5; ++i) {
      chain.emplace_back(std::make_shared<counting_h>());
      if (i > 0) chain[i].bind_to_value_changed(&chain[i - 1]);
    }
  };
  constexpr int threads = 4, changes = 50000;
  std::vector<int> heard(threads, 0);
  {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&chain_of, &heard, t] {
        std::vector<counting_t> chain;
        chain_of(chain);
        for (int i = 0; i < changes; ++i) chain.front().dispatch_value_changed();
        heard[t] = chain.back().impl->values;
      });
    for (auto& thread : running) thread.join();
  }
  EXPECT_EQ(heard, std::vector<int>(threads, changes));

  std::vector<counting_t> chain;
  chain_of(chain);
  chain.front().dispatch_value_changed();  // the thread's relay state is made
  EXPECT_EQ(during([&] {
              for (int i = 0; i < 50; ++i) chain.front().dispatch_value_changed();
            }),
            0);
  EXPECT_EQ(chain.back().impl->values, 51);
}

// Asking whether a subscription to a source is held (as a parameter
// replacement asks every entity it passes) makes no index by source: the
// index is for registries that drop or count by source.
TEST(EventsHotPath, AskingForASourceInALargeRegistryAllocatesNothing) {
  std::vector<counting_t> sources;
  for (int i = 0; i < 40; ++i) sources.emplace_back(std::make_shared<counting_h>());
  counting_t subscriber(std::make_shared<counting_h>());
  for (auto& source : sources) subscriber.bind_to_value_changed(&source);
  counting_t const stranger(std::make_shared<counting_h>());
  bool held = false, other = true;
  EXPECT_EQ(during([&] {
              held = subscriber.impl->holds_source(sources[7].get_hash_int());
              other = subscriber.impl->holds_source(stranger.get_hash_int());
            }),
            0);
  EXPECT_TRUE(held);
  EXPECT_FALSE(other);
}

} // namespace
