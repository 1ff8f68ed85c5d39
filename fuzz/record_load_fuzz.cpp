// Loads every kind of archive record from arbitrary bytes. The first byte picks
// the kind; the rest is the archive. Loads must fail with an exception or
// succeed, never crash, leak or allocate beyond the input; whatever loads must
// save and load again to the same bytes.
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/entities/setting.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/serialization/value_records.hpp"
#include "tests/persistence/record_fixtures.hpp"

namespace {

namespace ser = kestro::core::serialization;
using kestro::core::array_t;
using kestro::core::setting_t;
using kestro::core::variable_t;

/// Everything one input may load: a few records of each kind, in input order.
struct loaded_records {
  std::vector<std::shared_ptr<record_fixtures::shape_i>> shapes;
  std::vector<setting_t> settings;
  std::vector<variable_t> variables;
  std::vector<array_t<double>> doubles;
  std::vector<array_t<bool>> masks;
  std::vector<array_t<std::complex<double>>> complexes;
};

/// Reads records as `plan` says (one letter per record) until the plan or
/// the archive ends.
void load_plan(ser::binary_input_archive& ar, std::string const& plan, loaded_records& out) {
  for (char kind : plan) {
    switch (kind) {
    case 'p': ser::load_handler_pointer(ar, out.shapes.emplace_back()); break;
    case 's': ser::load_handle(ar, out.settings.emplace_back()); break;
    case 'v': ser::load_variable(ar, out.variables.emplace_back()); break;
    case 'd': ser::load_array(ar, out.doubles.emplace_back()); break;
    case 'm': ser::load_array(ar, out.masks.emplace_back()); break;
    case 'c': ser::load_array(ar, out.complexes.emplace_back()); break;
    }
  }
}

std::string save_plan(std::string const& plan, loaded_records const& in) {
  return record_fixtures::saved([&](cereal::BinaryOutputArchive& ar) {
    std::size_t p = 0, s = 0, v = 0, d = 0, m = 0, c = 0;
    for (char kind : plan) {
      switch (kind) {
      case 'p': ser::save_handler_pointer(ar, in.shapes[p++]); break;
      case 's': ser::save_handle(ar, in.settings[s++]); break;
      case 'v': ser::save_variable(ar, in.variables[v++]); break;
      case 'd': ser::save_array(ar, in.doubles[d++]); break;
      case 'm': ser::save_array(ar, in.masks[m++]); break;
      case 'c': ser::save_array(ar, in.complexes[c++]); break;
      }
    }
  });
}

template <class T>
void load_map(ser::binary_input_archive& ar) {
  std::unordered_map<std::string, T> map;
  ser::load_session_value_map(ar, map);
  std::string const bytes = record_fixtures::saved([&](auto& out) { ser::save_session_value_map(out, map); });
  ser::binary_input_archive again(bytes.data(), bytes.size());
  std::unordered_map<std::string, T> reloaded;
  ser::load_session_value_map(again, reloaded);
  if (reloaded.size() != map.size() || again.bytes_left() != 0) std::abort();
}

// Plans by selector; the letters mix kinds so that pointer ids of one kind
// can be referred to by another.
char const* const plans[] = {"p", "ss", "v", "d", "m", "c", "vvv", "spvsp", "sss", "dmc"};
constexpr unsigned plan_count = sizeof plans / sizeof *plans;
constexpr unsigned map_selectors = 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static bool const registered = [] {
    record_fixtures::register_fixture_classes();
    ser::register_setting_handlers();
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  unsigned const selector = data[0] % (plan_count + map_selectors);
  ser::binary_input_archive ar(data + 1, size - 1);
  try {
    if (selector >= plan_count) {
      switch (selector - plan_count) {
      case 0: load_map<variable_t>(ar); break;
      case 1: load_map<array_t<double>>(ar); break;
      case 2: load_map<array_t<bool>>(ar); break;
      case 3: load_map<array_t<std::complex<double>>>(ar); break;
      }
      return 0;
    }
    std::string const plan = plans[selector];
    loaded_records first;
    load_plan(ar, plan, first);
    // What loaded saves, and what that saves loads and saves to the same bytes.
    std::string const bytes = save_plan(plan, first);
    ser::binary_input_archive again(bytes.data(), bytes.size());
    loaded_records second;
    load_plan(again, plan, second);
    if (again.bytes_left() != 0 || save_plan(plan, second) != bytes) std::abort();
    // Followers react to their leaders; failures of the follow are exceptions.
    for (auto& s : first.settings)
      if (s.impl) s.dispatch_state_changed();
  } catch (std::exception const&) {
  }
  return 0;
}
