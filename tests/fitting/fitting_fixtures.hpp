// Shared helpers of the fitting tests: event counters, archive round trips and
// the stand-in registrations.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/entities/eventdispatchert.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/variable.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"
#include "tests/support/archive_bytes.hpp"
#include "tests/support/error_text.hpp"

namespace fitting_fixtures {

/// Counts events 100 and 101 of one source, and records the order of arrival
/// against other counters sharing `log`.
struct event_counter {
  explicit event_counter(kestro::core::event_dispatcher_interface_t& source, std::string* log = nullptr,
                         std::string tag = {})
      : state_connection(source.bind(100, [this] { ++state; })),
        value_connection(source.bind(101, [this, log, tag] {
          ++value;
          if (log) *log += tag;
        })) {}
  int state = 0;
  int value = 0;
  boost::signals2::scoped_connection state_connection;
  boost::signals2::scoped_connection value_connection;
};

/// Record bytes written by hand, little-endian, without the archive code: the
/// expected side of the record tests.
struct byte_writer {
  std::string bytes;
  template <class T>
  byte_writer& raw(T v) {
    bytes.append(reinterpret_cast<char const*>(&v), sizeof v);
    return *this;
  }
  byte_writer& u32(std::uint32_t v) { return raw(v); }
  byte_writer& i32(std::int32_t v) { return raw(v); }
  byte_writer& u64(std::uint64_t v) { return raw(v); }
  byte_writer& f64(double v) { return raw(v); }
  byte_writer& byte(std::uint8_t v) { return raw(v); }
  byte_writer& text(std::string const& s) {
    u64(s.size());
    bytes += s;
    return *this;
  }
  /// An implementation's first occurrence: pointer id n with bit 31, its
  /// registered name, and its class version when `version` is due.
  byte_writer& first(std::uint32_t n, std::string const& name, bool version = true) {
    u32(0x80000000u | n).text(name);
    return version ? u32(0) : *this;
  }
  /// A string setting's fields (label, value, units, read-only flag, no
  /// followed setting).
  byte_writer& string_setting(std::string const& label, std::string const& value) {
    return text(label).text(value).text("").byte(0).u32(0);
  }
  /// The Name and Notes handle records of a constrained entity with ids n and
  /// n + 1, then an empty constraint map; `versions` when the setting handle
  /// and string setting classes have not been written yet.
  byte_writer& entity_base(std::uint32_t n, std::string const& name, bool versions) {
    if (versions) u32(0);
    first(n, "string_setting_handler", versions).string_setting("Name", name);
    first(n + 1, "string_setting_handler", false).string_setting("Notes", "");
    return u64(0);
  }
  /// An array record: its class version when `version`, size, rows, cols, values.
  byte_writer& array(std::vector<double> const& values, std::uint64_t rows, std::uint64_t cols, bool version) {
    if (version) u32(0);
    u64(values.size()).u64(rows).u64(cols);
    for (double v : values) f64(v);
    return *this;
  }
};

using archive_support::archive_bytes;
using archive_support::hex;

using test_support::error_of;  // "<no error>" when nothing is thrown

inline void set_value(kestro::core::parameter_t const& p, double v) { p.impl->set_value(v, false, false); }

/// A variable named `name` that shares the value cell of `of`: the same
/// variable reached under another name.
inline kestro::core::variable_t alias(kestro::core::variable_t const& of, std::string name) {
  kestro::core::variable_t v = of;
  v.name = std::move(name);
  return v;
}

/// Number of subscription registry entries of `owner` with source `id`.
template <class Impl>
std::size_t entries_for(Impl const& owner, unsigned long id) {
  std::size_t n = 0;
  for (auto const& entry : owner.connections) n += entry.second.first == id;
  return n;
}

} // namespace fitting_fixtures
