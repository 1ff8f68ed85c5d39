// The implementation side of the event system: every implementation object of
// the core (parameters, settings, entities, domain implementations) is an
// event_dispatcher_i. It owns numbered events, each a signal without arguments
// or result, and a registry of the subscriptions it holds on other objects.
//
//   struct counter_h : event_dispatcher_i {
//     int changes = 0;
//     void on_value_changed() override { ++changes; }
//     counter_h* do_clone() const override { return new counter_h; }
//   };
//   event_dispatcher_t<counter_h> a(std::make_shared<counter_h>());
//   event_dispatcher_t<counter_h> b(std::make_shared<counter_h>());
//   b.bind_to_value_changed(&a);        // b re-fires 101 whenever a fires 101
//   a.dispatch(value_changed_event);    // a's hook, then b's hook
//
// Nothing here locks: the maps and the signals are used by one thread at a
// time (the thread holding the Python interpreter lock).
// Handle code reaches this class through event_dispatcher_t (eventdispatchert.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

namespace kestro::core {

class event_dispatcher_interface_t;

/// Id of the state-changed event that every dispatcher carries.
inline constexpr int state_changed_event = 100;
/// Id of the value-changed event that every dispatcher carries.
inline constexpr int value_changed_event = 101;

namespace entities {

/// A new binding id: two draws a and b of this thread's std::mt19937_64,
/// answered as (a << 32) | b. Each thread seeds its engine once, from
/// std::random_device ("default"), when it first asks.
unsigned long genuid();

/// Answers the first value of `draw()` that `registry` does not hold as a key,
/// drawing again as often as needed. The dispatcher draws its binding ids
/// through this, so that a repeated id never silently drops a subscription.
template <class Registry, class Draw>
unsigned long first_unused_id(Registry const& registry, Draw&& draw) {
  unsigned long id = draw();
  while (registry.find(id) != registry.end()) id = draw();
  return id;
}

/// Base of every implementation object. Derivation from it is single
/// inheritance all the way down, so the dispatcher part sits at the
/// implementation's own address: that address is the object's identity
/// (`get_hash_int` of a handle) and the source hash of its own hooks.
class event_dispatcher_i {
public:
  using handler_type = std::function<void()>;
  /// A signal without arguments or result whose slots are handler_type (no
  /// second wrapping) and which locks nothing: every dispatcher is used by
  /// one thread at a time (see the file comment), and a mutex per signal and
  /// per connection would be most of the memory of a small entity.
  using boost_signal_type = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>,
      boost::signals2::keywords::slot_function_type<handler_type>>::type;
  /// The signal of one event: the Boost.Signals2 signal above, whose shared
  /// state can be held apart from it.
  class signal_type final : public boost_signal_type {
  public:
    /// A strong reference to the signal's shared state (its slot list and
    /// the bookkeeping that ends an emission). An emission reads nothing of
    /// the signal object once its handlers have started, but ends on that
    /// state: a signal destroyed by one of its own handlers (an observer that
    /// drops the last reference to its own entity) must leave its state held
    /// until the emission returns.
    boost::shared_ptr<void> state() const { return lock_pimpl(); }
  };

  /// Registers events 100 and 101, each with this object's own hook bound
  /// first, so the hook runs before every other handler of that event.
  event_dispatcher_i();
  /// Builds a new dispatcher exactly as the default constructor does: nothing
  /// of the source's signals, handlers or subscriptions is copied.
  event_dispatcher_i(event_dispatcher_i const&);
  event_dispatcher_i& operator=(event_dispatcher_i const&) = delete;
  /// Ends every subscription of the registry (own hooks included), then drops
  /// every handler that others bound to this object's events.
  virtual ~event_dispatcher_i();

  /// Hook run first on event 100; does nothing here.
  virtual void on_state_changed();
  /// Hook run first on event 101; does nothing here.
  virtual void on_value_changed();
  /// A new heap copy of the implementation; the caller owns it. It may answer
  /// null, which the handle's clone turns into an empty handle.
  virtual event_dispatcher_i* do_clone() const = 0;

  /// Registers the hooks of events 100 and 101 (called by the constructors).
  void initialize_default_signals();

  /// Adds a new, empty signal for `event_id`. An id already registered throws
  /// std::runtime_error "Signal ID already registered: <id>"; nothing changes.
  void register_event_type(int event_id);
  /// As above, then binds `handler` to the new signal and records that
  /// connection with this object's own address as source hash. On failure
  /// neither the signal nor the registry change.
  void register_event_type(int event_id, handler_type handler);

  /// Connects `handler` at the back of the event's signal. The caller owns the
  /// answered connection; dropping it disconnects the handler. An unknown id
  /// throws std::runtime_error "Unknown event id: <id> map::at".
  boost::signals2::scoped_connection bind(int event_id, handler_type handler);

  /// Binds `handler` to `source`'s event (through the source's `bind`, whose
  /// failures pass unchanged) and records the connection here under a new
  /// binding id with the source's `get_hash_int` as source hash. Answers the
  /// binding id. `source` must be a valid handle.
  unsigned long bind_to(event_dispatcher_interface_t* source, int event_id, handler_type handler);
  /// bind_to with event 100 and a handler that relays 100 on this object
  /// (see relay).
  unsigned long bind_to_state_changed(event_dispatcher_interface_t* source);
  /// bind_to with event 100 and `handler`.
  unsigned long bind_to_state_changed(event_dispatcher_interface_t* source, handler_type handler);
  /// bind_to with event 101 and a handler that relays 101 on this object.
  unsigned long bind_to_value_changed(event_dispatcher_interface_t* source);
  /// bind_to with event 101 and `handler`.
  unsigned long bind_to_value_changed(event_dispatcher_interface_t* source, handler_type handler);

  /// Runs every handler of the event synchronously, in connection order, and
  /// then every event it relays: a relaying subscription (bind_to_state_changed
  /// or bind_to_value_changed without a handler) enters its subscriber's event
  /// into this dispatch, and each (object, event) is entered once, however
  /// many paths lead to it (a handler's own dispatch is a new dispatch, and
  /// may enter them again; the dispatch it runs in still enters none of them
  /// twice). A dispatch that runs beside one of another thread (each waits
  /// in a handler while the other goes on) may enter an event it entered
  /// before that once more, and none a third time. Entered events run
  /// subscriber by subscriber, each before the events it relays in turn, on
  /// an explicit stack: the call depth does not grow with the subscription
  /// graph, and the cost is linear in it.
  /// A handler that dispatches anew starts a dispatch of its own. A handler
  /// may destroy any object of the dispatch, the one whose signal runs it
  /// included: the destroyed object's waiting events are skipped. An unknown
  /// id throws std::runtime_error "Unknown event id: <id> map::at"; an
  /// exception from a handler ends the whole dispatch and reaches the caller
  /// as is.
  void dispatch(int event_id);
  /// What a relaying subscription does: enters the event into the dispatch
  /// running on this thread (nothing when it is entered already), or, when
  /// none runs, dispatches it.
  void relay(int event_id);

  /// Disconnects every handler of the event (own hook included; the signal
  /// stays registered), then remove_disconnected(). An unknown id throws
  /// std::out_of_range ("map::at").
  void unbind_all(int event_id);
  /// Erases every registry entry whose connection is no longer connected.
  void remove_disconnected();
  /// Disconnects and erases every registry entry with that source hash. Its
  /// cost follows the entries of that source, not the size of the registry.
  void disconnect_from(unsigned long source_hash);
  /// Whether some registry entry has that source hash: the cost as above
  /// once the index exists; before, one scan of the registry, which makes
  /// no index.
  bool holds_source(unsigned long source_hash) const;
  /// How many registry entries have that source hash (the cost as above).
  std::size_t entries_from(unsigned long source_hash) const;

  /// Event id to its signal; the dispatcher owns the signals.
  std::map<int, std::unique_ptr<signal_type>> signals;
  /// The subscription registry: binding id to (source hash, connection).
  /// Erasing an entry disconnects it. Entries are made only by
  /// register_event_type with a handler and by bind_to; the handle's
  /// disconnect and disconnect_all edit it directly.
  std::map<unsigned long, std::pair<unsigned long, boost::signals2::scoped_connection>> connections;

private:
  /// Registries up to this size are scanned; a larger one is indexed by source.
  static constexpr std::size_t scan_limit = 16;
  /// Binding ids of the registry by source hash, so that a container with many
  /// members finds the subscriptions to one of them without a scan. It is made
  /// at the first drop or count by source in a registry past scan_limit (a
  /// mere yes or no, holds_source, scans instead), and kept up
  /// from then on; an entity that never drops a subscription by source (most
  /// hold a few dozen) never pays for it. An id stays listed after its entry
  /// left the registry by another way (the handle's disconnect and
  /// disconnect_all edit `connections` directly, and remove_disconnected
  /// sweeps it): a listed id counts only while the registry holds it under
  /// that same source hash. `listed` counts every id listed; the index is made
  /// anew from the registry when it exceeds twice the registry's size, which
  /// keeps it linear in the registry and every operation amortised constant.
  struct source_index {
    std::unordered_map<unsigned long, std::vector<unsigned long>> ids;
    std::size_t listed = 0;
  };
  /// Null until the first drop or count by source in a registry past scan_limit.
  mutable std::unique_ptr<source_index> sources;
  /// Lists the new registry entry `binding_id` (already in `connections`)
  /// under `source_hash` when the index exists. On failure the caller drops
  /// the entry again.
  void index_source(unsigned long binding_id, unsigned long source_hash);
  /// Makes the index from the registry alone.
  void rebuild_source_index() const;
  /// The index, made now when the registry is past scan_limit; null while
  /// a scan is the cheaper look-up.
  source_index* indexed() const;
  /// Records a new registry entry, indexed; on failure nothing is recorded.
  void record(unsigned long binding_id, unsigned long source_hash, boost::signals2::scoped_connection connection);
  /// This object's address, the source hash of its own hooks.
  unsigned long own_hash() const { return reinterpret_cast<unsigned long>(this); }
  /// A binding id not yet in `connections`.
  unsigned long new_binding_id() const;
  /// Marks `event_id` entered in the innermost open dispatch; false when it
  /// was entered there already.
  bool enter(int event_id);
  /// How many entries of open dispatches name this object (its events waiting
  /// to run, its marks to put back when a dispatch closes, its entered events
  /// of other ids, its events 100 and 101 in the set of a dispatch that runs
  /// beside another thread's, and its signals that are emitting), of this
  /// thread or of one that gave the interpreter lock away inside a handler
  /// (so that destruction looks for them only when there are some).
  std::uint32_t relay_entries = 0;
  /// The relay states (threads) whose open dispatches hold relay_entries, and
  /// how many each, for two of them; `relay_holders_unknown` once a third
  /// held some while both slots did. Destruction looks for entries in these
  /// states only, never in those of threads running graphs of their own.
  struct relay_holder {
    void const* state = nullptr;
    std::uint32_t entries = 0;
  };
  relay_holder relay_holders[2];
  bool relay_holders_unknown = false;
  /// Counts one entry made by the relay state `state`.
  void count_entry(void const* state) noexcept;
  /// Counts one entry of the relay state `state` gone.
  void drop_entry(void const* state) noexcept;
  /// Serial of the last dispatch that entered event 100 (index 0) and 101
  /// (index 1) of this object. Serials are unique across threads. A dispatch
  /// that overwrites the mark of another open dispatch puts it back when it
  /// closes, so that the other one finds its mark again.
  std::uint64_t relay_marks[2] = {0, 0};
  /// The signals of events 100 (index 0) and 101 (index 1), owned by
  /// `signals`, once registered: every relay and dispatch of them finds its
  /// signal here without a map look-up. Registered signals are never erased
  /// (only a failed registration takes its own back, and clears its entry).
  signal_type* default_signals[2] = {nullptr, nullptr};
  signal_type& signal_of(int event_id);
};

} // namespace entities
} // namespace kestro::core
