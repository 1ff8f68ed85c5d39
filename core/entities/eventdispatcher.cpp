// Signals, subscriptions and binding ids of event_dispatcher_i.
#include "core/entities/eventdispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/entities/eventdispatchert.hpp"
#include "core/entities/thread_exchange.hpp"

namespace kestro::core {

void detail::throw_empty_implementation(char const* header, char const* operation, int line) {
  // Thrown as kestro_assert throws an error object: a plain kestro_exc copy
  // that keeps both texts.
  throw kestro_exc(object_impl_exc(header, operation, line));
}

namespace entities {

unsigned long genuid() {
  // Opening the random device costs far more than a draw: each thread seeds
  // its engine once.
  thread_local std::mt19937_64 engine([] {
    std::random_device device("default");
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  std::uint64_t const a = engine();
  std::uint64_t const b = engine();
  return static_cast<unsigned long>((a << 32) | b);
}

namespace {

/// The relays of this thread. A dispatch opens one: the objects whose events
/// it reaches through relaying subscriptions, each (object, event) entered
/// once. Events 100 and 101 are marked entered on the object itself (the
/// serial of the dispatch that entered them); other ids in a set of the
/// dispatch. A mark has room for one dispatch, so one that overwrites a mark
/// while another dispatch is open (a handler's own dispatch inside an outer
/// one, or a dispatch while another thread's waits in a handler) keeps the
/// mark it overwrote and puts it back when it closes: the outer dispatch
/// still finds what it entered, and enters nothing twice. The entered events
/// not yet run wait on one explicit stack that all open dispatches of the
/// thread share (an inner dispatch, started by a handler, uses the part above
/// the outer one's), so the depth of a subscription graph never becomes depth
/// of the call stack, and a dispatch allocates nothing once the stack has
/// grown.
///
/// A handler may give the interpreter lock away (a Python observer that waits
/// for another thread), and other threads then use the same objects while
/// this thread's dispatch stays open. So serials are drawn from one counter of
/// all threads (a mark of one thread's dispatch never passes for another's),
/// and every thread's state is listed, so that an object destroyed on one
/// thread leaves the stacks of all. Two such dispatches take turns: each one
/// overwrites the other's marks while the other waits, and the put-back helps
/// neither, as neither closes in between. A dispatch that has run beside one
/// of another thread therefore enters events 100 and 101 in its own set as
/// well, and enters nothing its set holds: what it entered before that, it
/// may enter once more (its mark may be gone by then), and nothing a third
/// time, however many paths lead there. A dispatch of a thread alone (nested
/// ones included) keeps to its marks. Threads that dispatch at the same time
/// without the interpreter lock (each in objects of its own) count as running
/// beside each other too; they share only atomic counters, and no thread
/// writes into another's open dispatches.
struct relay_state;

/// The relay states of all threads that use this module's states, and the
/// serial counter they share. Never destroyed: threads may end after the
/// module's statics are gone.
struct relay_registry {
  std::mutex lock;
  std::vector<relay_state*> states;
  std::atomic<std::uint64_t> last_serial{0};
  /// Dispatches open on all threads: while only one is, no mark belongs to
  /// another open dispatch, and none is kept to be put back. Threads that do
  /// not hold the interpreter lock (a training thread, a program of its own)
  /// dispatch at the same time as others, each in graphs of its own.
  std::atomic<std::uint32_t> open{0};
  /// How many dispatches have opened beside one of another thread. Every
  /// dispatch open at such an opening runs beside another from then on: it
  /// tells by this count differing from the one it opened with, so that no
  /// thread writes into another's open dispatches.
  std::atomic<std::uint64_t> besides{0};
};

struct relay_state {
  struct key_hash {
    std::size_t operator()(std::pair<event_dispatcher_i const*, int> const& k) const noexcept {
      return std::hash<event_dispatcher_i const*>()(k.first) ^
             (static_cast<std::size_t>(k.second) * 0x9e3779b97f4a7c15u);
    }
  };
  using other_set = std::unordered_set<std::pair<event_dispatcher_i const*, int>, key_hash>;
  /// What one open dispatch entered beside its marks; its frame owns it.
  struct entered_set {
    /// Entered events of other ids, and, once `shared`, of ids 100 and 101
    /// too (made on first need). A destroyed object's entries are erased: a
    /// new object at its address is a new object.
    std::unique_ptr<other_set> events;
    /// The set of the dispatch this one runs in; null for the outermost.
    entered_set* outer;
    /// Whether the dispatch opened beside one of another thread.
    bool beside;
    /// relay_registry::besides when it opened.
    std::uint64_t besides_at_open;
  };
  /// A mark that a dispatch overwrote, to be put back when it closes.
  struct overwritten_mark {
    event_dispatcher_i* object;
    std::size_t index;
    std::uint64_t serial;
  };

  /// Serial of the innermost open dispatch; 0 when none is open.
  std::uint64_t serial = 0;
  /// Entered events waiting to run, the next one at the back; a destroyed
  /// object's entries are nulled.
  std::vector<std::pair<event_dispatcher_i*, int>> pending;
  /// Marks overwritten by the open dispatches, each dispatch's above those of
  /// the dispatch it runs in; a destroyed object's entries are nulled.
  std::vector<overwritten_mark> overwritten;
  /// A signal that is emitting and its owner. When the owner is destroyed
  /// meanwhile, `owner` is nulled and `kept` holds the signal's state until
  /// the emission returns.
  struct emission {
    event_dispatcher_i* owner;
    event_dispatcher_i::signal_type const* signal;
    boost::shared_ptr<void> kept;
  };
  /// The signals emitting on this thread, the innermost at the back.
  std::vector<emission> emitting;
  /// The set of the innermost open dispatch; null when none is open.
  entered_set* entered = nullptr;
  /// Dispatches open on this thread.
  std::uint32_t depth = 0;
  /// Where this state is listed and its serials come from.
  relay_registry& home;

  explicit relay_state(relay_registry& registry) : home(registry) {
    pending.reserve(256);
    emitting.reserve(64);
    std::lock_guard<std::mutex> const hold(home.lock);
    home.states.push_back(this);
  }
  ~relay_state() {
    std::lock_guard<std::mutex> const hold(home.lock);
    std::erase(home.states, this);
  }
  relay_state(relay_state const&) = delete;
  relay_state& operator=(relay_state const&) = delete;

  /// Whether the dispatch of `set` has run beside one of another thread.
  bool shared(entered_set const& set) const noexcept {
    return set.beside || set.besides_at_open != home.besides.load(std::memory_order_relaxed);
  }

  /// A serial that no dispatch of any listed thread had.
  std::uint64_t next_serial() noexcept { return home.last_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

  /// Nulls the entries of `object` on this state's stacks; answers how many.
  std::uint32_t forget(event_dispatcher_i const* object) noexcept {
    std::uint32_t found = 0;
    for (auto& entry : pending)
      if (entry.first == object) {
        entry.first = nullptr;
        ++found;
      }
    for (auto& entry : overwritten)
      if (entry.object == object) {
        entry.object = nullptr;
        ++found;
      }
    for (auto& entry : emitting)
      if (entry.owner == object) {
        entry.kept = entry.signal->state();
        entry.owner = nullptr;
        ++found;
      }
    // Its entered events leave the sets too: a new object at its address is a
    // new object. Events of other ids are always in the sets, 100 and 101 only
    // once a dispatch runs beside another thread's.
    for (entered_set* set = entered; set; set = set->outer) {
      if (!set->events) continue;
      for (auto const& [event_id, signal] : object->signals)
        if (shared(*set) || (event_id != state_changed_event && event_id != value_changed_event))
          found += static_cast<std::uint32_t>(set->events->erase({object, event_id}));
    }
    return found;
  }
};

/// This module's relay state of the calling thread.
relay_state* own_relays() {
  static relay_registry* const registry = new relay_registry;
  thread_local relay_state state(*registry);
  return &state;
}

/// Under this name the modules share one relay state per thread: every module
/// carries its own copy of this code, but one dispatch crosses modules (a
/// parameter made in one module fires, the bodies of another relay it), and
/// its relays join only when all copies open and enter them in one state.
constexpr char relay_exchange_name[] = "kestro.core.entities.relay_exchange";
constexpr thread_exchange relay_exchange{sizeof(relay_state), [] { return static_cast<void*>(own_relays()); }};

/// The relay state of the calling thread, chosen once per thread: an object
/// whose events wait in a dispatch must find them in the state it entered.
relay_state& current_relays() {
  thread_local relay_state* const state =
      static_cast<relay_state*>(shared_thread_state(relay_exchange_name, relay_exchange));
  return *state;
}

} // namespace

event_dispatcher_i::event_dispatcher_i() {
  // Sets up this thread's relay state now rather than in a first dispatch.
  (void)current_relays();
  initialize_default_signals();
}

event_dispatcher_i::event_dispatcher_i(event_dispatcher_i const&) : event_dispatcher_i() {}

// The registry goes first (member order is reversed on destruction), so this
// object's subscriptions end before its own signals drop the handlers of others.
// An object destroyed during a dispatch leaves it: its waiting events and its
// overwritten marks are nulled, and its emitting signals leave their states
// to their emissions, on this thread's stacks and, when some wait elsewhere,
// on the stacks of the thread whose dispatch entered them (that thread waits
// meanwhile: it gave the interpreter lock away inside a handler). Only the
// states that hold entries are read: another thread may be running a graph of
// its own meanwhile, and its stacks are its own.
event_dispatcher_i::~event_dispatcher_i() {
  if (relay_entries == 0) return;
  relay_state& own = current_relays();
  std::uint32_t left = relay_entries - std::min(relay_entries, own.forget(this));
  for (relay_holder const& holder : relay_holders) {
    if (left == 0) return;
    if (holder.entries == 0 || holder.state == &own) continue;
    left -= std::min(left, static_cast<relay_state*>(const_cast<void*>(holder.state))->forget(this));
  }
  if (left == 0 || !relay_holders_unknown) return;
  // A third thread held entries as well: every other state is asked.
  std::lock_guard<std::mutex> const hold(own.home.lock);
  for (relay_state* other : own.home.states) {
    if (other == &own) continue;
    bool asked = false;
    for (relay_holder const& holder : relay_holders) asked = asked || (holder.entries != 0 && holder.state == other);
    if (asked) continue;
    left -= std::min(left, other->forget(this));
    if (left == 0) return;
  }
}

void event_dispatcher_i::count_entry(void const* state) noexcept {
  if (relay_entries++ == 0) {
    relay_holders[0] = {state, 1};
    relay_holders[1] = {};
    relay_holders_unknown = false;
    return;
  }
  for (relay_holder& holder : relay_holders)
    if (holder.state == state && holder.entries != 0) {
      ++holder.entries;
      return;
    }
  for (relay_holder& holder : relay_holders)
    if (holder.entries == 0) {
      holder = {state, 1};
      return;
    }
  relay_holders_unknown = true;
}

void event_dispatcher_i::drop_entry(void const* state) noexcept {
  --relay_entries;
  for (relay_holder& holder : relay_holders)
    if (holder.state == state && holder.entries != 0) {
      --holder.entries;
      return;
    }
}

void event_dispatcher_i::on_state_changed() {}

void event_dispatcher_i::on_value_changed() {}

void event_dispatcher_i::initialize_default_signals() {
  register_event_type(state_changed_event, [this] { on_state_changed(); });
  register_event_type(value_changed_event, [this] { on_value_changed(); });
}

void event_dispatcher_i::register_event_type(int event_id) {
  if (signals.find(event_id) != signals.end())
    throw std::runtime_error("Signal ID already registered: " + std::to_string(event_id));
  auto const made = signals.emplace(event_id, std::make_unique<signal_type>()).first;
  if (event_id == state_changed_event || event_id == value_changed_event)
    default_signals[event_id - state_changed_event] = made->second.get();
}

void event_dispatcher_i::register_event_type(int event_id, handler_type handler) {
  register_event_type(event_id);
  try {
    record(new_binding_id(), own_hash(), bind(event_id, std::move(handler)));
  } catch (...) {
    signals.erase(event_id);
    if (event_id == state_changed_event || event_id == value_changed_event)
      default_signals[event_id - state_changed_event] = nullptr;
    throw;
  }
}

event_dispatcher_i::signal_type& event_dispatcher_i::signal_of(int event_id) {
  if (event_id == state_changed_event || event_id == value_changed_event) [[likely]] {
    if (signal_type* const known = default_signals[event_id - state_changed_event]) return *known;
  }
  auto found = signals.find(event_id);
  if (found == signals.end()) [[unlikely]]
    throw std::runtime_error("Unknown event id: " + std::to_string(event_id) + " map::at");
  return *found->second;
}

boost::signals2::scoped_connection event_dispatcher_i::bind(int event_id, handler_type handler) {
  signal_type& signal = signal_of(event_id);
  boost::signals2::connection connection = signal.connect(std::move(handler));
  if (!connection.connected()) throw std::runtime_error("Failed to bind signal");
  return boost::signals2::scoped_connection(connection);
}

unsigned long event_dispatcher_i::bind_to(event_dispatcher_interface_t* source, int event_id,
                                          handler_type handler) {
  boost::signals2::scoped_connection connection = source->bind(event_id, std::move(handler));
  if (!connection.connected()) throw std::runtime_error("Failed to bind signal");
  unsigned long const binding_id = new_binding_id();
  record(binding_id, source->get_hash_int(), std::move(connection));
  return binding_id;
}

void event_dispatcher_i::record(unsigned long binding_id, unsigned long source_hash,
                                boost::signals2::scoped_connection connection) {
  auto const entry = connections.emplace(binding_id, std::make_pair(source_hash, std::move(connection))).first;
  try {
    index_source(binding_id, source_hash);
  } catch (...) {
    connections.erase(entry);
    throw;
  }
}

void event_dispatcher_i::index_source(unsigned long binding_id, unsigned long source_hash) {
  if (!sources) return;
  sources->ids[source_hash].push_back(binding_id);
  if (++sources->listed > 2 * connections.size() + scan_limit) rebuild_source_index();
}

event_dispatcher_i::source_index* event_dispatcher_i::indexed() const {
  if (!sources && connections.size() > scan_limit) {
    // Without memory for the index the scan still answers.
    try {
      rebuild_source_index();
    } catch (std::bad_alloc const&) {
      return nullptr;
    }
  }
  return sources.get();
}

void event_dispatcher_i::rebuild_source_index() const {
  auto fresh = std::make_unique<source_index>();
  for (auto const& [binding_id, entry] : connections) fresh->ids[entry.first].push_back(binding_id);
  fresh->listed = connections.size();
  sources = std::move(fresh);
}

unsigned long event_dispatcher_i::bind_to_state_changed(event_dispatcher_interface_t* source) {
  // The plain pointer is safe: the connection lives in this object's registry
  // and ends, at the latest, when this object is destroyed.
  return bind_to(source, state_changed_event, [this] { relay(state_changed_event); });
}

unsigned long event_dispatcher_i::bind_to_state_changed(event_dispatcher_interface_t* source,
                                                        handler_type handler) {
  return bind_to(source, state_changed_event, std::move(handler));
}

unsigned long event_dispatcher_i::bind_to_value_changed(event_dispatcher_interface_t* source) {
  return bind_to(source, value_changed_event, [this] { relay(value_changed_event); });
}

unsigned long event_dispatcher_i::bind_to_value_changed(event_dispatcher_interface_t* source,
                                                        handler_type handler) {
  return bind_to(source, value_changed_event, std::move(handler));
}

bool event_dispatcher_i::enter(int event_id) {
  relay_state& relays = current_relays();
  std::uint64_t const serial = relays.serial;
  if (event_id == state_changed_event || event_id == value_changed_event) {
    std::size_t const index = static_cast<std::size_t>(event_id - state_changed_event);
    std::uint64_t& mark = relay_marks[index];
    if (mark == serial) return false;
    if (relays.entered && relays.shared(*relays.entered)) {
      // Beside another thread's dispatch the mark may have been taken since
      // this dispatch set it: the set answers.
      auto& events = relays.entered->events;
      if (!events) events = std::make_unique<relay_state::other_set>();
      if (!events->insert({this, event_id}).second) return false;
      count_entry(&relays);
    }
    // The mark may be another open dispatch's: keep it to be put back.
    if (mark != 0 && relays.home.open.load(std::memory_order_relaxed) > 1) {
      relays.overwritten.push_back({this, index, mark});
      count_entry(&relays);
    }
    mark = serial;
    return true;
  }
  auto& others = relays.entered->events;
  if (!others) others = std::make_unique<relay_state::other_set>();
  if (!others->insert({this, event_id}).second) return false;
  count_entry(&relays);
  return true;
}

void event_dispatcher_i::dispatch(int event_id) {
  signal_type& first = signal_of(event_id);
  relay_state& r = current_relays();
  std::uint64_t const outer_serial = r.serial;
  std::size_t const base = r.pending.size();
  std::size_t const marks_base = r.overwritten.size();
  bool const beside = r.home.open.fetch_add(1, std::memory_order_relaxed) > r.depth;
  // Another thread's dispatch is open (it waits in a handler, or runs in a
  // graph of its own): this one and every open one run beside each other
  // from now on.
  if (beside) r.home.besides.fetch_add(1, std::memory_order_relaxed);
  relay_state::entered_set entered{nullptr, r.entered, beside, r.home.besides.load(std::memory_order_relaxed)};
  r.entered = &entered;
  r.serial = r.next_serial();
  ++r.depth;
  struct closer {
    relay_state& r;
    std::uint64_t outer_serial;
    relay_state::entered_set& entered;
    std::size_t base;
    std::size_t marks_base;
    ~closer() {
      if (entered.events)
        for (auto const& [object, event_id] : *entered.events)
          if (r.shared(entered) || (event_id != state_changed_event && event_id != value_changed_event))
            const_cast<event_dispatcher_i*>(object)->drop_entry(&r);
      // After a handler's exception the entries not run are dropped.
      for (std::size_t i = base; i < r.pending.size(); ++i)
        if (r.pending[i].first) r.pending[i].first->drop_entry(&r);
      r.pending.resize(base);
      // The overwritten marks go back, except where a dispatch of another
      // thread has marked the event since (its own closing puts that back).
      for (std::size_t i = r.overwritten.size(); i-- > marks_base;) {
        auto const& kept = r.overwritten[i];
        if (!kept.object) continue;
        kept.object->drop_entry(&r);
        std::uint64_t& mark = kept.object->relay_marks[kept.index];
        if (mark == r.serial) mark = kept.serial;
      }
      r.overwritten.resize(marks_base);
      r.home.open.fetch_sub(1, std::memory_order_relaxed);
      --r.depth;
      r.entered = entered.outer;
      r.serial = outer_serial;
    }
  } const close{r, outer_serial, entered, base, marks_base};
  (void)enter(event_id);

  // Runs one signal; the events it entered are then reversed, so that the
  // first subscriber's runs next (subscribers in connection order, each
  // before what it relays in turn).
  auto emit = [&r](event_dispatcher_i* owner, signal_type& signal) {
    std::size_t const mark = r.pending.size();
    r.emitting.push_back({owner, &signal, {}});
    owner->count_entry(&r);
    struct ender {
      relay_state& r;
      ~ender() {
        // A kept state is freed last: freeing it may run destructors of handlers.
        boost::shared_ptr<void> const kept = std::move(r.emitting.back().kept);
        if (event_dispatcher_i* const owner = r.emitting.back().owner) owner->drop_entry(&r);
        r.emitting.pop_back();
      }
    } const end{r};
    signal();
    std::reverse(r.pending.begin() + static_cast<std::ptrdiff_t>(mark), r.pending.end());
  };
  emit(this, first);
  while (r.pending.size() > base) {
    auto const [target, id] = r.pending.back();
    r.pending.pop_back();
    if (!target) continue;
    target->drop_entry(&r);
    emit(target, target->signal_of(id));
  }
}

void event_dispatcher_i::relay(int event_id) {
  relay_state& relays = current_relays();
  if (relays.serial == 0) {
    dispatch(event_id);
    return;
  }
  // An unknown id fails here, inside the handler, as dispatch would.
  (void)signal_of(event_id);
  // Room first: an event entered must also wait, or it would be lost for the
  // rest of the dispatch.
  if (relays.pending.size() == relays.pending.capacity()) relays.pending.reserve(relays.pending.size() * 2 + 16);
  if (!enter(event_id)) return;
  relays.pending.emplace_back(this, event_id);
  count_entry(&relays);
}

void event_dispatcher_i::unbind_all(int event_id) {
  signals.at(event_id)->disconnect_all_slots();
  remove_disconnected();
}

void event_dispatcher_i::remove_disconnected() {
  std::erase_if(connections, [](auto const& entry) { return !entry.second.second.connected(); });
}

// Erasing an entry destroys its scoped connection, which disconnects it.
void event_dispatcher_i::disconnect_from(unsigned long source_hash) {
  if (!indexed()) {
    std::erase_if(connections, [source_hash](auto const& entry) { return entry.second.first == source_hash; });
    return;
  }
  auto found = sources->ids.find(source_hash);
  if (found == sources->ids.end()) return;
  // Taken out first: dropping a handler may run destructors of what it holds.
  std::vector<unsigned long> const listed = std::move(found->second);
  sources->ids.erase(found);
  sources->listed -= listed.size();
  for (unsigned long binding_id : listed) {
    auto entry = connections.find(binding_id);
    if (entry != connections.end() && entry->second.first == source_hash) connections.erase(entry);
  }
}

bool event_dispatcher_i::holds_source(unsigned long source_hash) const {
  // Only a drop or a count by source makes the index: a yes or no is one
  // scan, where an index would stay with the registry for good.
  if (!sources)
    return std::any_of(connections.begin(), connections.end(),
                       [source_hash](auto const& entry) { return entry.second.first == source_hash; });
  return entries_from(source_hash) != 0;
}

std::size_t event_dispatcher_i::entries_from(unsigned long source_hash) const {
  if (!indexed()) {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [source_hash](auto const& entry) {
      return entry.second.first == source_hash;
    }));
  }
  auto found = sources->ids.find(source_hash);
  if (found == sources->ids.end()) return 0;
  // An id may stand twice in the list (left by another way, then drawn again
  // for the same source): count each registry entry once.
  std::vector<unsigned long> held;
  for (unsigned long binding_id : found->second) {
    auto entry = connections.find(binding_id);
    if (entry != connections.end() && entry->second.first == source_hash) held.push_back(binding_id);
  }
  std::sort(held.begin(), held.end());
  return static_cast<std::size_t>(std::unique(held.begin(), held.end()) - held.begin());
}

unsigned long event_dispatcher_i::new_binding_id() const { return first_unused_id(connections, genuid); }

} // namespace entities
} // namespace kestro::core
