// Cost of the event layer against bare Boost.Signals2 doing the same work:
//  - dispatching event 100 or 101 through a chain of 1, 10 or 100
//    implementations, each subscribed to the one before it (re-dispatching
//    subscriptions), against a chain of bare signals, each with a hook slot and
//    a relay slot to the next signal;
//  - constructing an implementation (two events, each with its own hook and a
//    registry entry) against constructing two bare signals with one slot each.
// After the runs a table gives each case's time as a ratio to its bare twin.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "core/entities/eventdispatchert.hpp"
#include "ratio_reporter.hpp"

namespace {

using kestro::core::event_dispatcher_t;
using kestro::core::state_changed_event;
using kestro::core::value_changed_event;
using kestro::core::entities::event_dispatcher_i;

/// A minimal implementation whose hooks do a little observable work.
class relay_h : public event_dispatcher_i {
public:
  void on_state_changed() override { ++states; }
  void on_value_changed() override { ++values; }
  relay_h* do_clone() const override { return new relay_h; }
  long states = 0;
  long values = 0;
};

using relay_t = event_dispatcher_t<relay_h>;

void kestro_chain(benchmark::State& state, int event_id) {
  std::vector<relay_t> chain;
  for (long i = 0; i < state.range(0); ++i) {
    chain.emplace_back(std::make_shared<relay_h>());
    if (i > 0) {
      chain[i].bind_to_state_changed(&chain[i - 1]);
      chain[i].bind_to_value_changed(&chain[i - 1]);
    }
  }
  for (auto _ : state) chain.front().dispatch(event_id);
  benchmark::DoNotOptimize(chain.back().impl->values + chain.back().impl->states);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// The same chain of bare signals: per link a hook slot and a relay slot for
/// each of the two events. Only the dispatched event's signals are emitted.
void bare_chain(benchmark::State& state, int event_id) {
  struct link {
    boost::signals2::signal<void()> state_changed, value_changed;
    relay_h counters;
  };
  long const n = state.range(0);
  std::vector<std::unique_ptr<link>> chain;
  std::vector<boost::signals2::scoped_connection> connections;
  for (long i = 0; i < n; ++i) {
    chain.push_back(std::make_unique<link>());
    link* l = chain.back().get();
    event_dispatcher_i* hooks = &l->counters;
    connections.emplace_back(
        l->state_changed.connect(boost::function<void()>(std::function<void()>([hooks] { hooks->on_state_changed(); }))));
    connections.emplace_back(
        l->value_changed.connect(boost::function<void()>(std::function<void()>([hooks] { hooks->on_value_changed(); }))));
    if (i > 0) {
      link* previous = chain[i - 1].get();
      connections.emplace_back(previous->state_changed.connect(
          boost::function<void()>(std::function<void()>([l] { l->state_changed(); }))));
      connections.emplace_back(previous->value_changed.connect(
          boost::function<void()>(std::function<void()>([l] { l->value_changed(); }))));
    }
  }
  // The dispatcher looks the event up in an ordered map; so does the bare twin.
  std::map<int, boost::signals2::signal<void()>*> by_id{{state_changed_event, &chain.front()->state_changed},
                                                        {value_changed_event, &chain.front()->value_changed}};
  for (auto _ : state) (*by_id.find(event_id)->second)();
  benchmark::DoNotOptimize(chain.back()->counters.values + chain.back()->counters.states);
  state.SetItemsProcessed(state.iterations() * n);
}

void kestro_construct(benchmark::State& state) {
  for (auto _ : state) {
    relay_h implementation;
    benchmark::DoNotOptimize(&implementation);
  }
}

void bare_construct(benchmark::State& state) {
  relay_h hooks;
  event_dispatcher_i* target = &hooks;
  for (auto _ : state) {
    boost::signals2::signal<void()> state_changed, value_changed;
    boost::signals2::scoped_connection a =
        state_changed.connect(boost::function<void()>(std::function<void()>([target] { target->on_state_changed(); })));
    boost::signals2::scoped_connection b =
        value_changed.connect(boost::function<void()>(std::function<void()>([target] { target->on_value_changed(); })));
    benchmark::DoNotOptimize(&state_changed);
    benchmark::DoNotOptimize(&value_changed);
  }
}

void register_benchmarks() {
  for (int const event_id : {state_changed_event, value_changed_event}) {
    std::string const event = event_id == state_changed_event ? "dispatch_100" : "dispatch_101";
    for (long const length : {1L, 10L, 100L}) {
      std::string const chain = "/chain_" + std::to_string(length);
      benchmark::RegisterBenchmark((event + chain + "/kestro").c_str(), kestro_chain, event_id)->Arg(length);
      benchmark::RegisterBenchmark((event + chain + "/bare").c_str(), bare_chain, event_id)->Arg(length);
    }
  }
  benchmark::RegisterBenchmark("construct/kestro", kestro_construct);
  benchmark::RegisterBenchmark("construct/bare", bare_construct);
}

} // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  return kestro::bench::run_with_ratios(argc, argv);
}
