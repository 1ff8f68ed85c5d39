// The registry of persistable implementation classes (handlers).
//
// A handler pointer record names the dynamic class of the object it holds by a
// stable registered name; saving looks the name up by the object's type, and
// loading makes a new object through the factory of the name it reads. Each
// module carries its own registry (hidden visibility: one copy per module).
//
//   KESTRO_HANDLER_NAME("xsf_handler", kestro::scattering::mdb::xsf_h<kestro::scattering::sf_t>);
//   kestro::core::serialization::register_handler_class<xsf_h<sf_t>>();   // at start-up
//
// Registration is explicit: a registration that sits in a static library and is
// referenced by nothing would be dropped by the linker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "core/serialization/class_version.hpp"

/// The registry itself: four maps filled by registration, plus the pointer
/// throwers that let loaders test whether a class implements an interface
/// without knowing the class and the type identity behind each type hash.
/// Registration and the lookups below take the registry's lock; code that
/// reads the maps directly must not run beside a registration.
class Handlers {
public:
  std::unordered_map<std::string, std::uint64_t> name_to_hash;    ///< registered name -> type hash
  std::unordered_map<std::uint64_t, std::string> hash_to_name;    ///< type hash -> registered name
  std::unordered_map<std::string, std::string> typename_to_name;  ///< platform type name -> registered name
  std::unordered_map<std::uint64_t, std::function<void*()>> factories; ///< type hash -> new default-constructed T
  /// type hash -> function that throws its argument (a T* passed as void*) as a
  /// T*: catching it as I* converts it to an interface I exactly when T
  /// implements I, which is how loaders check a class before using it.
  std::unordered_map<std::uint64_t, void (*)(void*)> pointer_throwers;
  /// type hash -> the type registered with it. Two classes of internal linkage
  /// (anonymous namespaces of two source files) can share a platform type name
  /// and so a type hash; this tells them apart.
  std::unordered_map<std::uint64_t, std::type_info const*> hash_to_type;
};

namespace kestro::core::serialization {

/// Throws `object`, which points to a T, as a T*.
template <class T>
[[noreturn]] void throw_pointer(void* object) {
  throw static_cast<T*>(object);
}

/// The registry of this module, created on first use.
Handlers& handlers();

/// Enters a class into the registry: `name` (a string literal), its type, a
/// factory of new default-constructed objects and its pointer thrower. An
/// existing entry is never overwritten, so registering a class again (under any
/// of its names) changes nothing; registering a different class under a name
/// already taken, or a class whose type hash belongs to a different registered
/// class, throws std::logic_error and changes nothing. A class may take further
/// names, which load as it; it saves under the name it was registered with
/// first. Answers `name`. Safe to call from several threads at once, and beside
/// the lookups below.
char const* register_handler(char const* name, std::type_info const& type, std::function<void*()> factory,
                             void (*thrower)(void*));

/// The platform type name of `type` (its mangled name without a leading '*').
std::string platform_type_name(std::type_info const& type);

/// Registered name of the dynamic class `type`, found by its type hash, then by
/// its platform type name, and answered only when the class registered under
/// that name is `type` itself; null when the class is not registered. The
/// name lives as long as the registry.
std::string const* find_registered_name(std::type_info const& type);

/// What a loader needs of a registered class.
struct registered_class {
  std::uint64_t hash = 0;
  char const* name = ""; ///< the registered name, owned by the registry
  std::function<void*()> const* factory = nullptr;
  void (*thrower)(void*) = nullptr;
};

/// The class registered under `name`; throws std::bad_function_call (the
/// failure of an absent factory) when there is none. Changes nothing.
registered_class find_registered_class(std::string const& name);

} // namespace kestro::core::serialization

namespace cereal::detail {

/// Registered name of T; specialise through KESTRO_HANDLER_NAME.
template <class T>
struct handler_name;

/// One instance per registered class T.
template <class T>
class Handler {
public:
  /// The registered name of T once register_handler_class<T> has run, else null.
  static char const* name;

  /// Registers T under its registered name if it is not registered yet and
  /// answers that name.
  static char const* registerHandler() {
    return kestro::core::serialization::register_handler(
        handler_name<T>::value, typeid(T), []() -> void* { return new T(); },
        &kestro::core::serialization::throw_pointer<T>);
  }
};

template <class T>
char const* Handler<T>::name = nullptr;

} // namespace cereal::detail

/// Gives the class `...` the registered name `registered` (a string literal).
/// Use at namespace scope, outside any namespace.
#define KESTRO_HANDLER_NAME(registered, ...)                                                         \
  template <>                                                                                        \
  struct cereal::detail::handler_name<__VA_ARGS__> {                                                 \
    static constexpr char const* value = registered;                                                 \
  }

namespace kestro::core::serialization {

/// The start-up registration of one handler class: class version 0, its
/// `name` set once from registerHandler, then registerHandler again (a no-op).
template <class T>
void register_handler_class() {
  declare_class_version<T>(0);
  static char const* const once = cereal::detail::Handler<T>::name = cereal::detail::Handler<T>::registerHandler();
  (void)once;
  cereal::detail::Handler<T>::registerHandler();
}

} // namespace kestro::core::serialization
