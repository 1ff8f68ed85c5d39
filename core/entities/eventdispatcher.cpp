// Signals, subscriptions and binding ids of event_dispatcher_i.
#include "core/entities/eventdispatcher.hpp"

#include <random>
#include <stdexcept>
#include <string>

#include "core/entities/eventdispatchert.hpp"

namespace kestro::core {

void detail::throw_empty_implementation(char const* header, char const* operation, int line) {
  // Thrown as kestro_assert throws an error object: a plain kestro_exc copy
  // that keeps both texts.
  throw kestro_exc(object_impl_exc(header, operation, line));
}

namespace entities {

unsigned long genuid() {
  std::random_device device("default");
  std::mt19937_64 engine(device());
  std::uint64_t const a = engine();
  std::uint64_t const b = engine();
  return static_cast<unsigned long>((a << 32) | b);
}

event_dispatcher_i::event_dispatcher_i() { initialize_default_signals(); }

event_dispatcher_i::event_dispatcher_i(event_dispatcher_i const&) : event_dispatcher_i() {}

// The registry goes first (member order is reversed on destruction), so this
// object's subscriptions end before its own signals drop the handlers of others.
event_dispatcher_i::~event_dispatcher_i() = default;

void event_dispatcher_i::on_state_changed() {}

void event_dispatcher_i::on_value_changed() {}

void event_dispatcher_i::initialize_default_signals() {
  register_event_type(state_changed_event, [this] { on_state_changed(); });
  register_event_type(value_changed_event, [this] { on_value_changed(); });
}

void event_dispatcher_i::register_event_type(int event_id) {
  if (signals.find(event_id) != signals.end())
    throw std::runtime_error("Signal ID already registered: " + std::to_string(event_id));
  signals.emplace(event_id, std::make_unique<signal_type>());
}

void event_dispatcher_i::register_event_type(int event_id, handler_type handler) {
  register_event_type(event_id);
  try {
    auto connection = bind(event_id, std::move(handler));
    connections.emplace(new_binding_id(), std::make_pair(own_hash(), std::move(connection)));
  } catch (...) {
    signals.erase(event_id);
    throw;
  }
}

event_dispatcher_i::signal_type& event_dispatcher_i::signal_of(int event_id) {
  auto found = signals.find(event_id);
  if (found == signals.end()) [[unlikely]]
    throw std::runtime_error("Unknown event id: " + std::to_string(event_id) + " map::at");
  return *found->second;
}

boost::signals2::scoped_connection event_dispatcher_i::bind(int event_id, handler_type handler) {
  signal_type& signal = signal_of(event_id);
  boost::signals2::connection connection = signal.connect(boost::function<void()>(std::move(handler)));
  if (!connection.connected()) throw std::runtime_error("Failed to bind signal");
  return boost::signals2::scoped_connection(connection);
}

unsigned long event_dispatcher_i::bind_to(event_dispatcher_interface_t* source, int event_id,
                                          handler_type handler) {
  boost::signals2::scoped_connection connection = source->bind(event_id, std::move(handler));
  if (!connection.connected()) throw std::runtime_error("Failed to bind signal");
  unsigned long const binding_id = new_binding_id();
  unsigned long const source_hash = source->get_hash_int();
  connections.emplace(binding_id, std::make_pair(source_hash, std::move(connection)));
  return binding_id;
}

unsigned long event_dispatcher_i::bind_to_state_changed(event_dispatcher_interface_t* source) {
  // The plain pointer is safe: the connection lives in this object's registry
  // and ends, at the latest, when this object is destroyed.
  return bind_to(source, state_changed_event, [this] { dispatch(state_changed_event); });
}

unsigned long event_dispatcher_i::bind_to_state_changed(event_dispatcher_interface_t* source,
                                                        handler_type handler) {
  return bind_to(source, state_changed_event, std::move(handler));
}

unsigned long event_dispatcher_i::bind_to_value_changed(event_dispatcher_interface_t* source) {
  return bind_to(source, value_changed_event, [this] { dispatch(value_changed_event); });
}

unsigned long event_dispatcher_i::bind_to_value_changed(event_dispatcher_interface_t* source,
                                                        handler_type handler) {
  return bind_to(source, value_changed_event, std::move(handler));
}

void event_dispatcher_i::dispatch(int event_id) { signal_of(event_id)(); }

void event_dispatcher_i::unbind_all(int event_id) {
  signals.at(event_id)->disconnect_all_slots();
  remove_disconnected();
}

void event_dispatcher_i::remove_disconnected() {
  std::erase_if(connections, [](auto const& entry) { return !entry.second.second.connected(); });
}

void event_dispatcher_i::disconnect_from(unsigned long source_hash) {
  // Erasing an entry destroys its scoped connection, which disconnects it.
  std::erase_if(connections, [source_hash](auto const& entry) { return entry.second.first == source_hash; });
}

unsigned long event_dispatcher_i::new_binding_id() const { return first_unused_id(connections, genuid); }

} // namespace entities
} // namespace kestro::core
