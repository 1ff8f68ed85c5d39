// Shared helpers of the fitting tests: event counters, archive round trips and
// the stand-in registrations.
#pragma once

#include <exception>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/entities/eventdispatchert.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"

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

/// The bytes written by `write(archive)`.
template <class Write>
std::string archive_bytes(Write&& write) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive ar(stream);
    write(ar);
  }
  return stream.str();
}

/// The text of the std::exception that `run` throws, "<no error>" when none.
template <class Run>
std::string error_of(Run&& run) {
  try {
    run();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "<no error>";
}

inline void set_value(kestro::core::parameter_t const& p, double v) { p.impl->set_value(v, false, false); }

/// Number of subscription registry entries of `owner` with source `id`.
template <class Impl>
std::size_t entries_for(Impl const& owner, unsigned long id) {
  std::size_t n = 0;
  for (auto const& entry : owner.connections) n += entry.second.first == id;
  return n;
}

} // namespace fitting_fixtures
