// A stand-in for an extension module: a shared library that carries its own
// copy of the core, as every deliverable does. The statics test loads two
// copies of it and asks each about its own registry and version table.
#include <cstddef>
#include <cstdint>

#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/setting_handlers.hpp"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace ser = kestro::core::serialization;

/// Registers the setting classes in this copy's handler registry.
PROBE_EXPORT void probe_register_settings() { ser::register_setting_handlers(); }

/// Names in this copy's handler registry.
PROBE_EXPORT std::size_t probe_registered_names() { return ser::handlers().name_to_hash.size(); }

/// Declares `version` for the class with `hash` in this copy's version table
/// and answers what the table then holds.
PROBE_EXPORT std::uint32_t probe_declare_version(std::size_t hash, std::uint32_t version) {
  return ser::declare_class_version(hash, version);
}
