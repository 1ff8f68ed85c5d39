// A stand-in for an extension module: a shared library that carries its own
// copy of the core, as every module does. The load-time test loads two copies
// and asks each about its own session table, registry and version table, and
// inserts a handle made by one copy into a project of the test itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/workspace/load_time.hpp"
#include "core/workspace/session_entities.hpp"
#include "standins/impl/free_parameter.hpp"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;

PROBE_EXPORT bool probe_initialised() { return ws::load_time_initialised(); }

/// This copy's session table.
PROBE_EXPORT ws::session_entity_serializer const* probe_session_table() { return ws::session_entity_serializers; }

/// The registered names of this copy's handler registry, one per line, sorted.
PROBE_EXPORT std::size_t probe_registered_names(char* out, std::size_t capacity) {
  std::string names;
  for (auto const& [name, hash] : ser::handlers().name_to_hash) names += name + "\n";
  std::size_t const n = names.size() < capacity ? names.size() : capacity;
  names.copy(out, n);
  return ser::handlers().name_to_hash.size();
}

/// The version this copy's class-version table holds for a class.
PROBE_EXPORT std::uint32_t probe_class_version(std::size_t hash) { return ser::class_version(hash); }

/// This copy's type information of parameter_t.
PROBE_EXPORT std::type_info const* probe_parameter_type() { return &typeid(kestro::core::parameter_t); }

/// A heap parameter handle over an implementation made by this copy.
PROBE_EXPORT kestro::core::parameter_t* probe_new_parameter() {
  return new kestro::core::parameter_t(kestro::standins::free_parameter("foreign", 4.0, 0, 10));
}
PROBE_EXPORT void probe_delete_parameter(kestro::core::parameter_t* p) { delete p; }
