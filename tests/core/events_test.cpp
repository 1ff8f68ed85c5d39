// Event dispatcher and event handle: hook order, subscriptions, the
// dispatcher's own errors, the empty-implementation guard and cloning.
#include "core/entities/eventdispatchert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace {

using kestro::kestro_exc;
using kestro::core::event_dispatcher_t;
using kestro::core::state_changed_event;
using kestro::core::value_changed_event;
using kestro::core::entities::event_dispatcher_i;

using event_log = std::vector<std::string>;

/// An implementation whose hooks write "<name>.state" / "<name>.value" into a log.
class probe_h : public event_dispatcher_i {
public:
  probe_h(std::shared_ptr<event_log> log, std::string name, bool clone_to_null = false)
      : log(std::move(log)), name(std::move(name)), clone_to_null(clone_to_null) {}
  probe_h(probe_h const&) = default;

  void on_state_changed() override { log->push_back(name + ".state"); }
  void on_value_changed() override { log->push_back(name + ".value"); }
  probe_h* do_clone() const override { return clone_to_null ? nullptr : new probe_h(*this); }

  std::shared_ptr<event_log> log;
  std::string name;
  bool clone_to_null;
};

using probe_t = event_dispatcher_t<probe_h>;

class Events : public ::testing::Test {
protected:
  probe_t make(std::string name, bool clone_to_null = false) {
    return probe_t(std::make_shared<probe_h>(log, std::move(name), clone_to_null));
  }
  std::function<void()> note(std::string text) {
    return [log = log, text] { log->push_back(text); };
  }

  std::shared_ptr<event_log> log = std::make_shared<event_log>();
};

/// Calls `operation`, expecting an exception of exactly type E with text `what`.
template <class E>
void expect_error(std::function<void()> const& operation, std::string const& what, char const* name) {
  try {
    operation();
    ADD_FAILURE() << name << ": no exception";
  } catch (std::exception const& e) {
    EXPECT_EQ(typeid(e), typeid(E)) << name;
    EXPECT_EQ(std::string(e.what()), what) << name;
  }
}

TEST_F(Events, OwnHooksRunFirstThenHandlersInBindingOrder) {
  probe_t a = make("a");
  auto first = a.bind(value_changed_event, note("first"));
  auto second = a.bind(value_changed_event, note("second"));
  auto on_state = a.bind(state_changed_event, note("state handler"));

  a.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"a.value", "first", "second"}));
  log->clear();
  a.dispatch(state_changed_event);
  EXPECT_EQ(*log, (event_log{"a.state", "state handler"}));

  // The registry holds exactly the two own hooks, recorded under the object's identity.
  ASSERT_EQ(a.impl->connections.size(), 2u);
  for (auto const& [id, entry] : a.impl->connections) EXPECT_EQ(entry.first, a.get_hash_int());
}

TEST_F(Events, DroppedScopedConnectionLeavesNoHandler) {
  probe_t a = make("a");
  { auto dropped = a.bind(value_changed_event, note("gone")); }
  a.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"a.value"}));
}

TEST_F(Events, DispatcherErrorsAndTheirTexts) {
  probe_t a = make("a");
  std::function<void()> none = [] {};
  struct row {
    char const* name;
    std::function<void()> operation;
    std::string what;
    bool out_of_range;
  };
  row const rows[] = {
      {"dispatch unknown", [&] { a.dispatch(102); }, "Unknown event id: 102 map::at", false},
      {"dispatch negative", [&] { a.dispatch(-5); }, "Unknown event id: -5 map::at", false},
      {"bind unknown", [&] { auto c = a.bind(7, none); }, "Unknown event id: 7 map::at", false},
      {"register 100 again", [&] { a.register_event_type(100); }, "Signal ID already registered: 100", false},
      {"register 101 again with handler", [&] { a.register_event_type(101, none); },
       "Signal ID already registered: 101", false},
      {"unbind_all unknown", [&] { a.unbind_all(5); }, "map::at", true},
      {"disconnect unknown id", [&] { a.disconnect(12345); }, "map::at", true},
  };
  for (auto const& r : rows) {
    if (r.out_of_range) expect_error<std::out_of_range>(r.operation, r.what, r.name);
    else expect_error<std::runtime_error>(r.operation, r.what, r.name);
    // A failed operation changes neither map.
    EXPECT_EQ(a.impl->signals.size(), 2u) << r.name;
    EXPECT_EQ(a.impl->connections.size(), 2u) << r.name;
  }
}

TEST_F(Events, RegisteringANewEvent) {
  probe_t a = make("a");
  a.register_event_type(7);
  EXPECT_NO_THROW(a.dispatch(7));
  EXPECT_TRUE(log->empty());
  expect_error<std::runtime_error>([&] { a.register_event_type(7); }, "Signal ID already registered: 7", "again");

  a.register_event_type(8, note("eight"));
  a.dispatch(8);
  EXPECT_EQ(*log, (event_log{"eight"}));
  EXPECT_EQ(a.impl->connections.size(), 3u);
}

TEST_F(Events, HandlerExceptionEndsTheEmissionUnchanged) {
  struct own_error {};
  probe_t a = make("a");
  auto thrower = a.bind(value_changed_event, [] { throw own_error{}; });
  auto after = a.bind(value_changed_event, note("after"));
  EXPECT_THROW(a.dispatch_value_changed(), own_error);
  EXPECT_EQ(*log, (event_log{"a.value"}));

  probe_t b = make("b");
  auto empty = b.bind(state_changed_event, std::function<void()>());
  EXPECT_THROW(b.dispatch_state_changed(), std::bad_function_call);
}

TEST_F(Events, ReDispatchingSubscriptionsRelayOnlyTheirEvent) {
  probe_t source = make("source");
  probe_t subscriber = make("subscriber");
  auto watcher = subscriber.bind(value_changed_event, note("subscriber handler"));
  subscriber.bind_to_value_changed(&source);

  source.dispatch_state_changed();
  EXPECT_EQ(*log, (event_log{"source.state"}));
  log->clear();
  source.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"source.value", "subscriber.value", "subscriber handler"}));

  log->clear();
  subscriber.bind_to_state_changed(&source);
  source.dispatch_state_changed();
  EXPECT_EQ(*log, (event_log{"source.state", "subscriber.state"}));
}

TEST_F(Events, SubscriptionsWithHandlersRecordTheSourceHash) {
  probe_t source = make("source");
  probe_t subscriber = make("subscriber");
  unsigned long const on_state = subscriber.bind_to_state_changed(&source, note("custom state"));
  unsigned long const on_value = subscriber.bind_to_value_changed(&source, note("custom value"));
  unsigned long const on_seven = [&] {
    source.register_event_type(7);
    return subscriber.bind_to(&source, 7, note("custom seven"));
  }();

  source.dispatch_state_changed();
  source.dispatch_value_changed();
  source.dispatch(7);
  EXPECT_EQ(*log, (event_log{"source.state", "custom state", "source.value", "custom value", "custom seven"}));
  for (unsigned long id : {on_state, on_value, on_seven})
    EXPECT_EQ(subscriber.impl->connections.at(id).first, source.get_hash_int());
}

TEST_F(Events, DisconnectFromOneSourceKeepsTheOthers) {
  probe_t a = make("a");
  probe_t b = make("b");
  probe_t subscriber = make("subscriber");
  subscriber.bind_to_value_changed(&a);
  subscriber.bind_to_state_changed(&a);
  subscriber.bind_to_value_changed(&b);

  subscriber.disconnect_from(a.get_hash_int());
  EXPECT_EQ(subscriber.impl->connections.size(), 3u); // own hooks and b
  a.dispatch_value_changed();
  a.dispatch_state_changed();
  b.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"a.value", "a.state", "b.value", "subscriber.value"}));

  // The own address cuts the own hooks.
  log->clear();
  subscriber.disconnect_from(subscriber.get_hash_int());
  subscriber.dispatch_value_changed();
  EXPECT_TRUE(log->empty());
}

// A small registry is scanned, a large one is looked up by source; both must
// drop exactly one source's entries, whatever edited the registry before.
TEST_F(Events, DisconnectFromDropsExactlyOneSourceAtEveryRegistrySize) {
  for (int const sources : {3, 40}) {
    SCOPED_TRACE(sources);
    std::vector<probe_t> source;
    for (int i = 0; i < sources; ++i) source.push_back(make("s" + std::to_string(i)));
    probe_t subscriber = make("subscriber");
    std::vector<unsigned long> value_binding;
    for (auto& s : source) value_binding.push_back(subscriber.bind_to_value_changed(&s));
    subscriber.bind_to_state_changed(&source[1]);
    auto relayed = [&] {
      std::vector<int> out;
      for (int i = 0; i < sources; ++i) {
        log->clear();
        source[i].dispatch_value_changed();
        source[i].dispatch_state_changed();
        out.push_back(static_cast<int>(std::count(log->begin(), log->end(), "subscriber.value") +
                                       std::count(log->begin(), log->end(), "subscriber.state")));
      }
      return out;
    };
    std::vector<int> expected(sources, 1);
    expected[1] = 2;
    EXPECT_EQ(relayed(), expected);

    // An entry the handle cut directly, then its source once more: nothing else goes.
    subscriber.disconnect(value_binding[2]);
    subscriber.disconnect_from(source[2].get_hash_int());
    subscriber.disconnect_from(source[1].get_hash_int());
    expected[1] = expected[2] = 0;
    EXPECT_EQ(relayed(), expected);
    EXPECT_EQ(subscriber.impl->connections.size(), static_cast<std::size_t>(2 + sources - 2));
    EXPECT_TRUE(subscriber.impl->holds_source(source[0].get_hash_int()));
    EXPECT_FALSE(subscriber.impl->holds_source(source[1].get_hash_int()));

    // Many subscriptions to one source made and cut one by one leave the
    // registry and its lookups as they were.
    for (int round = 0; round < 300; ++round) subscriber.disconnect(subscriber.bind_to_value_changed(&source[0]));
    subscriber.bind_to_value_changed(&source[1]);
    expected[1] = 1;
    EXPECT_EQ(relayed(), expected);
    subscriber.disconnect_from(source[0].get_hash_int());
    expected[0] = 0;
    EXPECT_EQ(relayed(), expected);

    // After disconnect_all, new subscriptions are found again.
    subscriber.disconnect_all();
    subscriber.bind_to_value_changed(&source[3 % sources]);
    EXPECT_TRUE(subscriber.impl->holds_source(source[3 % sources].get_hash_int()));
    subscriber.disconnect_from(source[3 % sources].get_hash_int());
    EXPECT_TRUE(subscriber.impl->connections.empty());

    // The own address cuts the own hooks, also in a large registry.
    probe_t fresh = make("fresh");
    for (auto& s : source) fresh.bind_to_value_changed(&s);
    fresh.disconnect_from(fresh.get_hash_int());
    EXPECT_EQ(fresh.impl->connections.size(), static_cast<std::size_t>(sources));
    log->clear();
    fresh.dispatch_value_changed();
    EXPECT_TRUE(log->empty());
  }
}

TEST_F(Events, UnbindAllCutsOneEventForEveryone) {
  probe_t a = make("a");
  probe_t subscriber = make("subscriber");
  subscriber.bind_to_value_changed(&a);
  auto outside = a.bind(value_changed_event, note("outside"));

  a.unbind_all(value_changed_event);
  a.dispatch_value_changed();
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(a.impl->connections.size(), 1u); // the hook of 100 stays
  a.dispatch_state_changed();
  EXPECT_EQ(*log, (event_log{"a.state"}));

  log->clear();
  auto later = a.bind(value_changed_event, note("later"));
  a.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"later"}));
  // The subscriber's entry is dead now and goes with its next sweep.
  subscriber.remove_disconnected();
  EXPECT_EQ(subscriber.impl->connections.size(), 2u);
}

TEST_F(Events, DestroyedSourceLeavesADeadEntryThatSweepingRemoves) {
  probe_t kept = make("kept");
  probe_t subscriber = make("subscriber");
  subscriber.bind_to_value_changed(&kept);
  {
    probe_t gone = make("gone");
    subscriber.bind_to_value_changed(&gone);
  }
  EXPECT_EQ(subscriber.impl->connections.size(), 4u);
  subscriber.remove_disconnected();
  EXPECT_EQ(subscriber.impl->connections.size(), 3u);
  kept.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"kept.value", "subscriber.value"}));
}

TEST_F(Events, DisconnectOneBindingSweepsEveryDeadEntry) {
  probe_t a = make("a");
  probe_t subscriber = make("subscriber");
  unsigned long const id = subscriber.bind_to_value_changed(&a);
  unsigned long const kept = subscriber.bind_to_state_changed(&a);
  { // a dead entry unrelated to `id`
    probe_t gone = make("gone");
    subscriber.bind_to_value_changed(&gone);
  }
  subscriber.disconnect(id);
  EXPECT_EQ(subscriber.impl->connections.size(), 3u);
  EXPECT_EQ(subscriber.impl->connections.count(kept), 1u);
  for (auto const& [binding, entry] : subscriber.impl->connections) EXPECT_TRUE(entry.second.connected());

  a.dispatch_value_changed();
  a.dispatch_state_changed();
  EXPECT_EQ(*log, (event_log{"a.value", "a.state", "subscriber.state"}));

  // The id is gone: a second disconnect fails and changes nothing.
  expect_error<std::out_of_range>([&] { subscriber.disconnect(id); }, "map::at", "again");
  EXPECT_EQ(subscriber.impl->connections.size(), 3u);
}

TEST_F(Events, DisconnectAllCutsOwnHooksAndSubscriptionsButNotOthersHandlers) {
  probe_t source = make("source");
  probe_t a = make("a");
  a.bind_to_value_changed(&source);
  auto outside = a.bind(value_changed_event, note("outside"));
  probe_t follower = make("follower");
  follower.bind_to_value_changed(&a);

  a.disconnect_all();
  EXPECT_TRUE(a.impl->connections.empty());
  a.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"outside", "follower.value"}));
  log->clear();
  source.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"source.value"}));
}

TEST_F(Events, HandlesSharingAnImplementationShareItsEvents) {
  probe_t a = make("a");
  probe_t copy = a;
  EXPECT_EQ(copy.get_hash_int(), a.get_hash_int());
  EXPECT_EQ(a.get_hash_int(), reinterpret_cast<unsigned long>(a.impl.get()));
  auto through_copy = copy.bind(value_changed_event, note("through copy"));
  a.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"a.value", "through copy"}));
}

TEST_F(Events, CloneHasAFreshRegistryAndIdentity) {
  probe_t source = make("source");
  probe_t a = make("a");
  a.bind_to_value_changed(&source);
  probe_t watcher = make("watcher");
  watcher.bind_to_value_changed(&a);

  std::unique_ptr<probe_t> copy(a.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), a.get_hash_int());
  ASSERT_EQ(copy->impl->connections.size(), 2u);
  for (auto const& [id, entry] : copy->impl->connections) EXPECT_EQ(entry.first, copy->get_hash_int());

  copy->dispatch_value_changed(); // its own hook only: the watcher follows `a`
  EXPECT_EQ(*log, (event_log{"a.value"}));
  log->clear();
  source.dispatch_value_changed(); // the copy does not follow `a`'s source
  EXPECT_EQ(*log, (event_log{"source.value", "a.value", "watcher.value"}));
}

TEST_F(Events, CloneOfNullCopyOrEmptyHandleIsEmpty) {
  probe_t refusing = make("refusing", true);
  std::unique_ptr<probe_t> from_null(refusing.clone());
  EXPECT_FALSE(from_null->impl);
  EXPECT_THROW(from_null->dispatch_value_changed(), kestro_exc);

  probe_t empty;
  std::unique_ptr<probe_t> from_empty(empty.clone());
  EXPECT_FALSE(from_empty->impl);
}

TEST_F(Events, EveryGuardedOperationOnAnEmptyHandleNamesItsLine) {
  probe_t empty;
  probe_t other = make("other");
  std::function<void()> none = [] {};
  struct row {
    char const* name;
    int line;
    std::function<void()> operation;
  };
  row const rows[] = {
      {"get_hash_int", 159, [&] { (void)empty.get_hash_int(); }},
      {"register_event_type", 171, [&] { empty.register_event_type(7); }},
      {"register_event_type", 184, [&] { empty.register_event_type(7, none); }},
      {"bind", 198, [&] { auto c = empty.bind(100, none); }},
      {"bind_to", 203, [&] { empty.bind_to(&other, 100, none); }},
      {"bind_to_state_changed", 208, [&] { empty.bind_to_state_changed(&other); }},
      {"bind_to_state_changed", 213, [&] { empty.bind_to_state_changed(&other, none); }},
      {"bind_to_value_changed", 218, [&] { empty.bind_to_value_changed(&other, none); }},
      {"bind_to_value_changed", 223, [&] { empty.bind_to_value_changed(&other); }},
      {"unbind_all", 235, [&] { empty.unbind_all(100); }},
      {"remove_disconnected", 248, [&] { empty.remove_disconnected(); }},
      {"disconnect", 260, [&] { empty.disconnect(1); }},
      {"disconnect_from", 271, [&] { empty.disconnect_from(1); }},
      {"disconnect_all", 283, [&] { empty.disconnect_all(); }},
      {"dispatch", 295, [&] { empty.dispatch(100); }},
      {"dispatch_state_changed", 306, [&] { empty.dispatch_state_changed(); }},
      {"dispatch_value_changed", 317, [&] { empty.dispatch_value_changed(); }},
  };
  for (auto const& r : rows) {
    std::string const what = "core/entities/eventdispatchert:" + std::to_string(r.line) + ": " + r.name +
                             ": attempt to call method of class with empty implementation";
    expect_error<kestro_exc>(r.operation, what, r.name);
  }
  // Nothing was bound to the source by the failed subscriptions.
  other.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"other.value"}));
}

TEST_F(Events, SubscribingToAnEmptySourceFailsInItsBindBeforeRecording) {
  probe_t subscriber = make("subscriber");
  probe_t empty_source;
  expect_error<kestro_exc>([&] { subscriber.bind_to_value_changed(&empty_source); },
                           "core/entities/eventdispatchert:198: bind: "
                           "attempt to call method of class with empty implementation",
                           "empty source");
  EXPECT_EQ(subscriber.impl->connections.size(), 2u);
}

TEST(BindingIds, ARepeatedDrawIsDrawnAgain) {
  std::map<unsigned long, int> const taken{{5, 0}, {7, 0}};
  std::vector<unsigned long> draws{5, 7, 5, 9, 11};
  std::size_t next = 0;
  auto draw = [&] { return draws.at(next++); };
  EXPECT_EQ(kestro::core::entities::first_unused_id(taken, draw), 9u);
  EXPECT_EQ(next, 4u);
}

TEST(BindingIds, GenuidVariesAcrossCalls) {
  std::set<unsigned long> ids;
  for (int i = 0; i < 16; ++i) ids.insert(kestro::core::entities::genuid());
  EXPECT_GT(ids.size(), 1u);
}

} // namespace

namespace {

// --- relays: each subscriber once per dispatch, on an explicit stack

TEST_F(Events, ASubscriberReachedAlongSeveralPathsIsEnteredOncePerDispatch) {
  // source -> left -> top, source -> right -> top, source -> top.
  probe_t source = make("source"), left = make("left"), right = make("right"), top = make("top");
  left.bind_to_value_changed(&source);
  right.bind_to_value_changed(&source);
  top.bind_to_value_changed(&left);
  top.bind_to_value_changed(&right);
  top.bind_to_value_changed(&source);
  source.dispatch_value_changed();
  // Source's subscribers in connection order (top is entered by its direct
  // subscription, so left's relay finds it entered already).
  EXPECT_EQ(*log, (event_log{"source.value", "left.value", "right.value", "top.value"}));
  log->clear();
  source.dispatch_value_changed();  // a second dispatch enters everything again
  EXPECT_EQ(log->size(), 4u);
}

TEST_F(Events, AHandlersOwnDispatchIsANewDispatch) {
  probe_t source = make("source"), follower = make("follower"), other = make("other");
  follower.bind_to_value_changed(&source);
  follower.bind_to_value_changed(&other);
  auto kick = source.bind(value_changed_event, [&] { other.dispatch_value_changed(); });
  source.dispatch_value_changed();
  // The handler's dispatch of `other` runs (and enters the follower) at once;
  // the follower is then entered once more by source's own dispatch.
  EXPECT_EQ(*log, (event_log{"source.value", "other.value", "follower.value", "follower.value"}));
}

TEST_F(Events, AnExceptionEndsTheWholeDispatchAndTheNextOneIsWhole) {
  probe_t source = make("source"), a = make("a"), b = make("b");
  a.bind_to_value_changed(&source);
  b.bind_to_value_changed(&a);
  bool fail = true;
  auto failing = a.bind(value_changed_event, [&] {
    if (fail) throw std::runtime_error("handler failed");
  });
  expect_error<std::runtime_error>([&] { source.dispatch_value_changed(); }, "handler failed", "failing");
  EXPECT_EQ(*log, (event_log{"source.value", "a.value"}));
  log->clear();
  fail = false;
  source.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"source.value", "a.value", "b.value"}));
}

TEST_F(Events, ASubscriberDestroyedDuringADispatchIsSkipped) {
  probe_t source = make("source"), first = make("first");
  auto doomed = std::make_unique<probe_t>(make("doomed"));
  first.bind_to_value_changed(&source);
  doomed->bind_to_value_changed(&source);
  // first runs before doomed (connection order), and destroys it while its
  // event is still waiting.
  auto destroy = first.bind(value_changed_event, [&] { doomed.reset(); });
  source.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"source.value", "first.value"}));
}

// An object made during a dispatch at the address of one destroyed in it is
// a new object: the events the old one entered do not count as its own, for
// the relayed ids 100 and 101 and for ids of a caller's own.
TEST_F(Events, ANewObjectAtTheAddressOfADestroyedOneIsEnteredAnew) {
  // One slot of storage, so that the second object takes the first one's place.
  alignas(probe_h) static unsigned char place[sizeof(probe_h)];
  auto const at_place = [this](std::string name) {
    return probe_t(std::shared_ptr<probe_h>(new (place) probe_h(log, std::move(name)), [](probe_h* p) { p->~probe_h(); }));
  };
  for (int const id : {7, value_changed_event, state_changed_event}) {
    SCOPED_TRACE(id);
    probe_t x = make("x"), z = make("z");
    x.register_event_type(7);
    z.register_event_type(7);
    auto const relaying = [id](probe_t& follower, probe_t& source) {
      std::weak_ptr<probe_h> const weak = follower.impl;
      follower.bind_to(&source, id, [weak, id] {
        if (auto const alive = weak.lock()) alive->relay(id);
      });
    };
    auto old = std::make_unique<probe_t>(at_place("old"));
    old->register_event_type(7);
    relaying(*old, x);  // x's event enters old's
    int heard = 0;
    std::unique_ptr<probe_t> fresh;
    boost::signals2::scoped_connection listen;
    // Then old is dropped and fresh, at its address, follows z, which follows x.
    auto const swap = x.bind(id, [&] {
      old.reset();
      fresh = std::make_unique<probe_t>(at_place("fresh"));
      ASSERT_EQ(static_cast<void*>(fresh->impl.get()), static_cast<void*>(place));
      fresh->register_event_type(7);
      relaying(*fresh, z);
      listen = fresh->bind(id, [&] { ++heard; });
    });
    relaying(z, x);
    x.dispatch(id);
    EXPECT_EQ(heard, 1);
    fresh.reset();
  }
}

// A handler may wait while another thread works on the same objects (a Python
// observer that gives the interpreter lock away): the dispatch it runs in
// stays open meanwhile. `in_turn` runs `work` on a new thread and waits for it.
void in_turn(std::function<void()> const& work) { std::thread(work).join(); }

TEST_F(Events, AnObjectDestroyedByItsOwnEmissionEndsItCleanly) {
  // A handler of `doomed` destroys it and its three subscribers while its
  // signal is emitting (an observer that drops the last references to its own
  // entity), on this thread or on another while it waits: the subscribers'
  // slots, later in that emission, are skipped, and the emission ends on the
  // signal's state, which outlives the signal until then. Both as the
  // dispatch's first signal and as a relayed one.
  for (int const run : {0, 1, 2, 3}) {
    bool const relayed = run & 1, elsewhere = run & 2;
    SCOPED_TRACE(std::string(relayed ? "relayed" : "dispatched") + (elsewhere ? ", other thread" : ""));
    log->clear();
    probe_t source = make("source");
    auto doomed = std::make_unique<probe_t>(make("doomed"));
    std::vector<probe_t> subscribers;
    auto const destroy = [&] {
      subscribers.clear();
      doomed.reset();
    };
    auto drop = doomed->bind(value_changed_event, [&] { elsewhere ? in_turn(destroy) : destroy(); });
    for (int i = 0; i < 3; ++i) {
      subscribers.push_back(make("subscriber"));
      subscribers.back().bind_to_value_changed(doomed.get());
    }
    if (relayed) {
      doomed->bind_to_value_changed(&source);
      source.dispatch_value_changed();
      EXPECT_EQ(*log, (event_log{"source.value", "doomed.value"}));
    } else {
      doomed->dispatch_value_changed();
      EXPECT_EQ(*log, (event_log{"doomed.value"}));
    }
    EXPECT_FALSE(doomed);
    source.dispatch_value_changed();  // the next dispatch is whole
    EXPECT_EQ(log->back(), "source.value");
  }
}

TEST_F(Events, ADispatchInsideAnotherEntersNothingOfTheOuterOneAgain) {
  // p -> a -> u, p -> b -> u, q -> b. u's handler dispatches q once, on this
  // thread or on another while it waits: q's dispatch reaches b and u once,
  // and p's, going on with b, finds u entered already.
  struct kick {
    char const* name;
    std::function<void(std::function<void()> const&)> run;
  };
  for (kick const& how : {kick{"nested", [](auto const& work) { work(); }}, kick{"other thread", in_turn}}) {
    SCOPED_TRACE(how.name);
    log->clear();
    probe_t p = make("p"), q = make("q"), a = make("a"), b = make("b"), u = make("u");
    a.bind_to_value_changed(&p);
    b.bind_to_value_changed(&p);
    b.bind_to_value_changed(&q);
    u.bind_to_value_changed(&a);
    u.bind_to_value_changed(&b);
    bool kicked = false;
    auto reaction = u.bind(value_changed_event, [&] {
      if (!std::exchange(kicked, true)) how.run([&] { q.dispatch_value_changed(); });
    });
    p.dispatch_value_changed();
    EXPECT_EQ(*log, (event_log{"p.value", "a.value", "u.value", "q.value", "b.value", "u.value", "b.value"}));
  }
}

TEST_F(Events, ReactionsInsideAChangeOfASharedGraphReachTheTopOncePerChange) {
  // Each level holds two subscribers of both below (2^12 paths from the
  // bottom to the top). The top's handler answers each of the first three
  // changes it hears with a change of r, one inside the other; each of the
  // four changes reaches the top once.
  probe_t p = make("p"), r = make("r");
  std::vector<std::vector<probe_t>> levels{{make("bottom"), make("bottom")}};
  for (probe_t& bottom : levels[0]) {
    bottom.bind_to_value_changed(&p);
    bottom.bind_to_value_changed(&r);
  }
  for (int i = 0; i < 12; ++i) {
    std::vector<probe_t> next{make("node"), make("node")};
    for (probe_t& node : next)
      for (probe_t& below : levels.back()) node.bind_to_value_changed(&below);
    levels.push_back(std::move(next));
  }
  int heard = 0;
  auto reaction = levels.back()[0].bind(value_changed_event, [&] {
    if (++heard <= 3) r.dispatch_value_changed();
  });
  p.dispatch_value_changed();
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(log->size(), 4u * (1 + 2 + 24));  // the changed one, and every subscriber once
}

TEST_F(Events, ASubscriberDestroyedOnAnotherThreadDuringADispatchIsSkipped) {
  probe_t source = make("source"), first = make("first");
  auto doomed = std::make_unique<probe_t>(make("doomed"));
  first.bind_to_value_changed(&source);
  doomed->bind_to_value_changed(&source);
  auto destroy = first.bind(value_changed_event, [&] { in_turn([&] { doomed.reset(); }); });
  source.dispatch_value_changed();
  EXPECT_EQ(*log, (event_log{"source.value", "first.value"}));
  source.dispatch_value_changed();
  EXPECT_EQ(log->size(), 4u);
}

// The same beside threads that change graphs of their own all the while (no
// interpreter lock orders them): the destruction reads the stacks of the
// waiting dispatch only, never those of the running threads.
TEST_F(Events, ASubscriberDestroyedDuringAWaitIsSkippedWhileOtherThreadsRunGraphsOfTheirOwn) {
  constexpr int runners = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<int> sent(runners, 0), heard(runners, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < runners; ++t)
    running.emplace_back([&, t] {
      auto own_log = std::make_shared<event_log>();
      probe_t head(std::make_shared<probe_h>(own_log, "head"));
      std::vector<probe_t> fan;  // many subscribers: the waiting stack grows and moves
      for (int i = 0; i < 300; ++i) {
        fan.emplace_back(std::make_shared<probe_h>(own_log, "fan"));
        fan.back().bind_to_value_changed(&head);
      }
      started.fetch_add(1);
      while (!stop.load()) {
        own_log->clear();
        head.dispatch_value_changed();
        ++sent[static_cast<std::size_t>(t)];
        heard[static_cast<std::size_t>(t)] += own_log->size() == 301u ? 1 : 0;
      }
    });
  while (started.load() < runners) std::this_thread::yield();
  for (int round = 0; round < 300; ++round) {
    log->clear();
    probe_t source = make("source"), first = make("first");
    auto doomed = std::make_unique<probe_t>(make("doomed"));
    first.bind_to_value_changed(&source);
    doomed->bind_to_value_changed(&source);
    std::vector<probe_t> below;  // relays of the doomed one
    for (int i = 0; i < 3; ++i) {
      below.push_back(make("below"));
      below.back().bind_to_value_changed(doomed.get());
    }
    auto destroy = first.bind(value_changed_event, [&] {
      in_turn([&] {
        below.clear();
        doomed.reset();
      });
    });
    source.dispatch_value_changed();
    EXPECT_EQ(*log, (event_log{"source.value", "first.value"})) << "round " << round;
  }
  stop = true;
  for (std::thread& thread : running) thread.join();
  EXPECT_EQ(heard, sent);
}

TEST_F(Events, ADispatchOnAnotherThreadIsNotTakenForTheOneItInterrupts) {
  // Both dispatches are the first of a new thread, so serials counted per
  // thread would be equal, and the second would find `both` entered already.
  probe_t p = make("p"), q = make("q"), both = make("both");
  both.bind_to_value_changed(&p);
  both.bind_to_value_changed(&q);
  bool interrupted = false;
  auto interrupt = both.bind(value_changed_event, [&] {
    if (std::exchange(interrupted, true)) return;
    in_turn([&] { q.dispatch_value_changed(); });
  });
  in_turn([&] { p.dispatch_value_changed(); });
  EXPECT_EQ(*log, (event_log{"p.value", "both.value", "q.value", "both.value"}));
}

/// Lets threads 0 .. n-1 run one at a time, in turn (as the interpreter lock
/// would, handed over in handlers that wait): `start` waits for the calling
/// thread's first turn, `pass_on` hands the turn to the next thread still
/// running and waits for it to come back, `finish` hands it on for good.
class baton_t {
public:
  explicit baton_t(int threads) : running(static_cast<std::size_t>(threads), true) {}
  void start(int me) {
    std::unique_lock<std::mutex> hold(lock);
    wait_for_turn(hold, me);
  }
  void pass_on(int me) {
    std::unique_lock<std::mutex> hold(lock);
    turn = next(me);
    changed.notify_all();
    wait_for_turn(hold, me);
  }
  void finish(int me) {
    std::lock_guard<std::mutex> const hold(lock);
    running[static_cast<std::size_t>(me)] = false;
    turn = next(me);
    changed.notify_all();
  }

private:
  int next(int me) const {
    int const n = static_cast<int>(running.size());
    for (int step = 1; step <= n; ++step)
      if (running[static_cast<std::size_t>((me + step) % n)]) return (me + step) % n;
    return -1;
  }
  void wait_for_turn(std::unique_lock<std::mutex>& hold, int me) {
    if (!changed.wait_for(hold, std::chrono::seconds(10), [&] { return turn == me; }))
      throw std::runtime_error("no turn came back");
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<bool> running;
  int turn = 0;
};

TEST_F(Events, DispatchesOfThreadsTakingTurnsEnterEachSubscriberAtMostTwice) {
  // Each level holds two subscribers of both below (2^8 paths from the
  // bottom to the top); each thread dispatches its own source, held by both
  // bottoms, and every node's handler hands the turn on: each dispatch waits
  // while the others overwrite its marks. Each still reaches every node, and
  // none more than twice.
  for (int const threads : {2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<probe_t> sources;
    for (int t = 0; t < threads; ++t) sources.push_back(make("source"));
    std::vector<probe_t> nodes{make("bottom"), make("bottom")};
    for (probe_t& bottom : nodes)
      for (probe_t& source : sources) bottom.bind_to_value_changed(&source);
    for (int level = 0; level < 8; ++level) {
      std::size_t const below = nodes.size() - 2;
      for (int i = 0; i < 2; ++i) {
        nodes.push_back(make("node"));
        nodes.back().bind_to_value_changed(&nodes[below]);
        nodes.back().bind_to_value_changed(&nodes[below + 1]);
      }
    }
    baton_t baton(threads);
    std::vector<std::vector<int>> heard(static_cast<std::size_t>(threads), std::vector<int>(nodes.size()));
    thread_local int me = -1;
    std::vector<boost::signals2::scoped_connection> counters;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      counters.push_back(nodes[i].bind(value_changed_event, [&, i] {
        ++heard[static_cast<std::size_t>(me)][i];
        baton.pass_on(me);
      }));
    std::vector<std::string> errors(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        me = t;
        try {
          baton.start(t);
          sources[static_cast<std::size_t>(t)].dispatch_value_changed();
        } catch (std::exception const& e) {
          errors[static_cast<std::size_t>(t)] = e.what();
        }
        baton.finish(t);
      });
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
      auto const& counts = heard[static_cast<std::size_t>(t)];
      EXPECT_EQ(errors[static_cast<std::size_t>(t)], "") << "thread " << t;
      EXPECT_EQ(*std::min_element(counts.begin(), counts.end()), 1) << "thread " << t;
      EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 2) << "thread " << t;
    }
  }
}

TEST_F(Events, AChainOfAHundredThousandRelaysNeedsNoDeepStack) {
  std::vector<probe_t> chain;
  chain.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    chain.push_back(probe_t(std::make_shared<probe_h>(log, "c")));
    if (i > 0) chain[i].bind_to_state_changed(&chain[i - 1]);
  }
  chain.front().dispatch_state_changed();
  EXPECT_EQ(log->size(), 100000u);
}

} // namespace
