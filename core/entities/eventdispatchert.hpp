// The event half of every value handle: the abstract event interface through
// which any object names another as the source of a subscription, and the
// handle template that holds one share of an implementation and forwards every
// event operation to it.
//
//   setting_t name = kestro::setting("Name", "", "", false);
//   auto connection = name.bind(value_changed_event, [] { /* react */ });
//   name.dispatch_value_changed();          // runs the handler
//   setting_t empty;
//   empty.get_hash_int();                   // throws kestro_exc:
//     // "core/entities/eventdispatchert:159: get_hash_int: attempt to call
//     //  method of class with empty implementation"
//
// Handles are values: copies share the implementation, its signals and its
// subscription registry.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/entities/eventdispatcher.hpp"
#include "core/errors.hpp"

namespace kestro::core {

/// The event operations of every handle, in this order. A subscriber names its
/// source through this interface, by pointer; a dispatcher calls only `bind`
/// and `get_hash_int` on it.
class event_dispatcher_interface_t {
public:
  using handler_type = std::function<void()>;

  virtual void dispatch(int event_id) = 0;
  virtual void dispatch_state_changed() = 0;
  virtual void dispatch_value_changed() = 0;
  virtual void register_event_type(int event_id) = 0;
  virtual void register_event_type(int event_id, handler_type handler) = 0;
  virtual boost::signals2::scoped_connection bind(int event_id, handler_type handler) = 0;
  virtual unsigned long bind_to(event_dispatcher_interface_t* source, int event_id, handler_type handler) = 0;
  virtual unsigned long bind_to_state_changed(event_dispatcher_interface_t* source) = 0;
  virtual unsigned long bind_to_state_changed(event_dispatcher_interface_t* source, handler_type handler) = 0;
  virtual unsigned long bind_to_value_changed(event_dispatcher_interface_t* source) = 0;
  virtual unsigned long bind_to_value_changed(event_dispatcher_interface_t* source, handler_type handler) = 0;
  virtual void unbind_all(int event_id) = 0;
  virtual void remove_disconnected() = 0;
  virtual void disconnect(unsigned long binding_id) = 0;
  virtual void disconnect_all() = 0;
  virtual void disconnect_from(unsigned long source_hash) = 0;
  virtual unsigned long get_hash_int() const = 0;
  /// A new heap handle (the caller owns it) over a deep copy of the
  /// implementation; derived handles answer their own type.
  virtual event_dispatcher_interface_t* clone() const = 0;
  virtual ~event_dispatcher_interface_t() = default;
};

namespace detail {
/// The header named in empty-implementation errors of event operations.
inline constexpr char const event_handle_header[] = "core/entities/eventdispatchert";

/// Throws the kestro_exc of an operation on an empty handle: the text of an
/// object_impl_exc for `header`, `operation` and `line`. Out of line, so that
/// the message is composed only on failure.
[[noreturn]] void throw_empty_implementation(char const* header, char const* operation, int line);
} // namespace detail

/// Handle over a shared implementation I (derived from
/// entities::event_dispatcher_i by single inheritance), held through the
/// smart-pointer template P (std::shared_ptr in the system). A null `impl`
/// is an empty handle: every operation but `clone` then throws the
/// empty-implementation error, naming its line below and its name.
template <class I, template <class...> class P = std::shared_ptr>
class event_dispatcher_t : public event_dispatcher_interface_t {
public:
  using implementation_type = I;
  using pointer_type = P<I>;

  /// Lines that the empty-implementation errors report, one per operation.
  struct guard_line {
    static constexpr int get_hash_int = 159;
    static constexpr int register_event_type = 171;
    static constexpr int register_event_type_with_handler = 184;
    static constexpr int bind = 198;
    static constexpr int bind_to = 203;
    static constexpr int bind_to_state_changed = 208;
    static constexpr int bind_to_state_changed_with_handler = 213;
    static constexpr int bind_to_value_changed_with_handler = 218;
    static constexpr int bind_to_value_changed = 223;
    static constexpr int unbind_all = 235;
    static constexpr int remove_disconnected = 248;
    static constexpr int disconnect = 260;
    static constexpr int disconnect_from = 271;
    static constexpr int disconnect_all = 283;
    static constexpr int dispatch = 295;
    static constexpr int dispatch_state_changed = 306;
    static constexpr int dispatch_value_changed = 317;
  };

  /// An empty handle.
  event_dispatcher_t() = default;
  /// A further share of `implementation`; null gives an empty handle.
  explicit event_dispatcher_t(pointer_type const& implementation) : impl(implementation) {}
  event_dispatcher_t(event_dispatcher_t const&) = default;
  event_dispatcher_t(event_dispatcher_t&&) noexcept = default;
  event_dispatcher_t& operator=(event_dispatcher_t const&) = default;
  event_dispatcher_t& operator=(event_dispatcher_t&&) noexcept = default;
  /// Releases this handle's share; fires nothing, touches no subscription.
  ~event_dispatcher_t() override = default;

  void dispatch(int event_id) override {
    guard("dispatch", guard_line::dispatch);
    impl->dispatch(event_id);
  }
  void dispatch_state_changed() override {
    guard("dispatch_state_changed", guard_line::dispatch_state_changed);
    impl->dispatch(state_changed_event);
  }
  void dispatch_value_changed() override {
    guard("dispatch_value_changed", guard_line::dispatch_value_changed);
    impl->dispatch(value_changed_event);
  }
  void register_event_type(int event_id) override {
    guard("register_event_type", guard_line::register_event_type);
    impl->register_event_type(event_id);
  }
  void register_event_type(int event_id, handler_type handler) override {
    guard("register_event_type", guard_line::register_event_type_with_handler);
    impl->register_event_type(event_id, std::move(handler));
  }
  boost::signals2::scoped_connection bind(int event_id, handler_type handler) override {
    guard("bind", guard_line::bind);
    return impl->bind(event_id, std::move(handler));
  }
  unsigned long bind_to(event_dispatcher_interface_t* source, int event_id, handler_type handler) override {
    guard("bind_to", guard_line::bind_to);
    return impl->bind_to(source, event_id, std::move(handler));
  }
  unsigned long bind_to_state_changed(event_dispatcher_interface_t* source) override {
    guard("bind_to_state_changed", guard_line::bind_to_state_changed);
    return impl->bind_to_state_changed(source);
  }
  unsigned long bind_to_state_changed(event_dispatcher_interface_t* source, handler_type handler) override {
    guard("bind_to_state_changed", guard_line::bind_to_state_changed_with_handler);
    return impl->bind_to_state_changed(source, std::move(handler));
  }
  unsigned long bind_to_value_changed(event_dispatcher_interface_t* source) override {
    guard("bind_to_value_changed", guard_line::bind_to_value_changed);
    return impl->bind_to_value_changed(source);
  }
  unsigned long bind_to_value_changed(event_dispatcher_interface_t* source, handler_type handler) override {
    guard("bind_to_value_changed", guard_line::bind_to_value_changed_with_handler);
    return impl->bind_to_value_changed(source, std::move(handler));
  }
  void unbind_all(int event_id) override {
    guard("unbind_all", guard_line::unbind_all);
    impl->unbind_all(event_id);
  }
  void remove_disconnected() override {
    guard("remove_disconnected", guard_line::remove_disconnected);
    impl->remove_disconnected();
  }
  /// Ends the subscription recorded under `binding_id`, then sweeps every dead
  /// entry. An id the registry lacks throws std::out_of_range ("map::at") and
  /// changes nothing.
  void disconnect(unsigned long binding_id) override {
    guard("disconnect", guard_line::disconnect);
    impl->connections.at(binding_id).second.disconnect();
    impl->remove_disconnected();
  }
  /// Empties the registry: every subscription of the implementation ends, its
  /// own hooks of events 100 and 101 included. Handlers that others bound to
  /// its events stay.
  void disconnect_all() override {
    guard("disconnect_all", guard_line::disconnect_all);
    impl->connections.clear();
  }
  void disconnect_from(unsigned long source_hash) override {
    guard("disconnect_from", guard_line::disconnect_from);
    impl->disconnect_from(source_hash);
  }
  /// The implementation's address: the identity shared by every handle of it.
  unsigned long get_hash_int() const override {
    guard("get_hash_int", guard_line::get_hash_int);
    return reinterpret_cast<unsigned long>(static_cast<entities::event_dispatcher_i const*>(impl.get()));
  }
  /// A new heap handle over the implementation's do_clone (empty when that
  /// answers null, and for an empty handle). Shares nothing with this one.
  event_dispatcher_t* clone() const override { return new event_dispatcher_t(clone_implementation()); }

  /// This handle's share of the implementation; null for an empty handle.
  pointer_type impl;

protected:
  /// Throws the empty-implementation error for `operation` when `impl` is null.
  void guard(char const* operation, int line) const {
    if (!impl) [[unlikely]]
      detail::throw_empty_implementation(detail::event_handle_header, operation, line);
  }

  /// The implementation's do_clone taken into a new owning pointer; null for
  /// an empty handle or when do_clone answers null. A copy whose dynamic type
  /// is not an I is deleted and refused with std::bad_cast.
  pointer_type clone_implementation() const {
    if (!impl) return pointer_type();
    auto* copy = impl->do_clone();
    using copy_type = std::remove_pointer_t<decltype(copy)>;
    std::unique_ptr<copy_type> owner(copy);
    if constexpr (std::is_convertible_v<copy_type*, I*>) {
      return pointer_type(std::move(owner));
    } else {
      if (!owner) return pointer_type();
      I* typed = dynamic_cast<I*>(owner.get());
      if (!typed) throw std::bad_cast();
      owner.release();
      return pointer_type(std::unique_ptr<I>(typed));
    }
  }
};

} // namespace kestro::core
