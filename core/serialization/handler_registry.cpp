// The handler registry of this module and its lookups.
#include "core/serialization/handler_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <cereal/details/static_object.hpp>

namespace kestro::core::serialization {
namespace {

/// Guards the maps of the registry: exclusive while a class is entered, shared
/// while one is looked up. Entries are never removed and the maps' nodes do not
/// move, so what a lookup answers stays valid after the lock is released.
std::shared_mutex& registry_lock() {
  static std::shared_mutex lock;
  return lock;
}

/// Whether `hash` was registered for `type` itself; the registry's lock is held.
/// The comparison is the standard one: equal names for classes of external
/// linkage (so an object made by another module's code still finds its
/// class), the same identity for classes of internal linkage, whose names
/// type_info::name() shows without the mark that tells them apart.
bool registered_as(Handlers const& registry, std::uint64_t hash, std::type_info const& type) {
  auto const found = registry.hash_to_type.find(hash);
  return found != registry.hash_to_type.end() && *found->second == type;
}

} // namespace

Handlers& handlers() {
  // The lock is made before the registry so that it outlives it at exit.
  (void)registry_lock();
  return cereal::detail::StaticObject<Handlers>::getInstance();
}

std::string platform_type_name(std::type_info const& type) {
  char const* name = type.name();
  if (*name == '*') ++name;
  return name;
}

char const* register_handler(char const* name, std::type_info const& type, std::function<void*()> factory,
                             void (*thrower)(void*)) {
  Handlers& registry = handlers();
  std::uint64_t const hash = type.hash_code();
  std::string const type_name = platform_type_name(type);
  std::unique_lock const lock(registry_lock());

  // A name stands for one class: a second class under a taken name would make
  // loads of that name build the wrong class. A type hash stands for one class
  // too: two classes with one hash would save under each other's names.
  if (auto const known = registry.hash_to_type.find(hash);
      known != registry.hash_to_type.end() && *known->second != type)
    throw std::logic_error("handler class " + type_name + " has the type hash of another registered class of that " +
                           "name; it cannot be registered as '" + name + "'");
  if (auto const taken = registry.name_to_hash.find(name);
      taken != registry.name_to_hash.end() && (taken->second != hash || !registered_as(registry, hash, type)))
    throw std::logic_error(std::string("handler name '") + name + "' is already registered for another class than " +
                           type_name);

  registry.name_to_hash.emplace(name, hash);
  registry.hash_to_name.emplace(hash, name);
  registry.typename_to_name.emplace(type_name, name);
  registry.factories.emplace(hash, std::move(factory));
  registry.pointer_throwers.emplace(hash, thrower);
  registry.hash_to_type.emplace(hash, &type);
  return name;
}

std::string const* find_registered_name(std::type_info const& type) {
  Handlers const& registry = handlers();
  std::shared_lock const lock(registry_lock());
  // A name found is the type's own only when the class registered under it is
  // this type, not another of the same platform type name.
  auto const own = [&](std::string const& name) {
    auto const hash = registry.name_to_hash.find(name);
    return hash != registry.name_to_hash.end() && registered_as(registry, hash->second, type);
  };
  if (auto const by_hash = registry.hash_to_name.find(type.hash_code());
      by_hash != registry.hash_to_name.end() && !by_hash->second.empty() && own(by_hash->second))
    return &by_hash->second;
  if (auto const by_name = registry.typename_to_name.find(platform_type_name(type));
      by_name != registry.typename_to_name.end() && !by_name->second.empty() && own(by_name->second))
    return &by_name->second;
  return nullptr;
}

registered_class find_registered_class(std::string const& name) {
  Handlers const& registry = handlers();
  std::shared_lock const lock(registry_lock());
  auto const hash = registry.name_to_hash.find(name);
  if (hash == registry.name_to_hash.end()) throw std::bad_function_call();
  auto const factory = registry.factories.find(hash->second);
  auto const thrower = registry.pointer_throwers.find(hash->second);
  if (factory == registry.factories.end() || thrower == registry.pointer_throwers.end())
    throw std::bad_function_call();
  return {hash->second, hash->first.c_str(), &factory->second, thrower->second};
}

} // namespace kestro::core::serialization
