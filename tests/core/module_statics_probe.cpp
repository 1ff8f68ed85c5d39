// A stand-in for an extension module: a shared library that carries its own
// copy of the core, as every deliverable does. The statics test loads two
// copies of it and asks each about its own registry and version table.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/entities/setting.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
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

/// Writes into `out` (room for `capacity` bytes) an archive of `count` distinct
/// settings followed by a back-reference to each; answers its size, 0 when it
/// does not fit.
PROBE_EXPORT std::size_t probe_write_settings(char* out, std::size_t capacity, int count) {
  ser::register_setting_handlers();
  std::vector<kestro::core::setting_t> settings;
  for (int i = 0; i < count; ++i) settings.emplace_back(std::to_string(i));
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive ar(stream);
    for (auto const& setting : settings) ser::save_handle(ar, setting);
    for (auto const& setting : settings) ser::save_handle(ar, setting);
  }
  std::string const bytes = stream.str();
  if (bytes.size() > capacity) return 0;
  bytes.copy(out, bytes.size());
  return bytes.size();
}

/// An input archive over the `size` bytes at `data`, made by this copy's code.
PROBE_EXPORT void* probe_open_archive(char const* data, std::size_t size) {
  return new ser::binary_input_archive(data, size);
}

PROBE_EXPORT void probe_close_archive(void* archive) { delete static_cast<ser::binary_input_archive*>(archive); }

/// Reads one setting handle record from `archive` with this copy's code and
/// answers the address of its implementation (the archive keeps it alive);
/// null when the load failed.
PROBE_EXPORT void const* probe_read_setting(void* archive) {
  ser::register_setting_handlers();
  kestro::core::setting_t setting;
  try {
    ser::load_handle(*static_cast<ser::binary_input_archive*>(archive), setting);
  } catch (std::exception const&) {
    return nullptr;
  }
  return setting.impl.get();
}
