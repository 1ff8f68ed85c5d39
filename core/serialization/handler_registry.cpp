// The handler registry of this module and its lookups.
#include "core/serialization/handler_registry.hpp"

#include <stdexcept>

#include <cereal/details/static_object.hpp>

namespace kestro::core::serialization {

Handlers& handlers() { return cereal::detail::StaticObject<Handlers>::getInstance(); }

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

  // A name stands for one class: a second class under a taken name would make
  // loads of that name build the wrong class.
  if (auto const taken = registry.name_to_hash.find(name); taken != registry.name_to_hash.end()) {
    auto const same_type = registry.typename_to_name.find(type_name);
    if (taken->second != hash || same_type == registry.typename_to_name.end() || same_type->second != name)
      throw std::logic_error(std::string("handler name '") + name + "' is already registered for another class than " +
                             type_name);
  }

  registry.name_to_hash.emplace(name, hash);
  registry.hash_to_name.emplace(hash, name);
  registry.typename_to_name.emplace(type_name, name);
  registry.factories.emplace(hash, std::move(factory));
  registry.pointer_throwers.emplace(hash, thrower);
  return name;
}

std::string const* find_registered_name(std::type_info const& type) {
  Handlers const& registry = handlers();
  if (auto const by_hash = registry.hash_to_name.find(type.hash_code());
      by_hash != registry.hash_to_name.end() && !by_hash->second.empty())
    return &by_hash->second;
  if (auto const by_name = registry.typename_to_name.find(platform_type_name(type));
      by_name != registry.typename_to_name.end() && !by_name->second.empty())
    return &by_name->second;
  return nullptr;
}

registered_class find_registered_class(std::string const& name) {
  Handlers const& registry = handlers();
  auto const hash = registry.name_to_hash.find(name);
  if (hash == registry.name_to_hash.end()) throw std::bad_function_call();
  auto const factory = registry.factories.find(hash->second);
  auto const thrower = registry.pointer_throwers.find(hash->second);
  if (factory == registry.factories.end() || thrower == registry.pointer_throwers.end())
    throw std::bad_function_call();
  return {hash->second, hash->first.c_str(), &factory->second, thrower->second};
}

} // namespace kestro::core::serialization
