// Loads arbitrary bytes as a session record into a project that holds
// entries. The first byte's lowest bit is the record version; the rest is the
// archive. Every input must end in success or an exception, never a crash, a
// leak or an allocation beyond the input; a failed load must leave the
// project exactly as it was, and a loaded project must save a record that
// loads again into the same numbers of entries.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/serialization/input_archive.hpp"
#include "core/workspace/project_registry.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
using kestro::core::array_t;
using kestro::core::variable_t;
using session_fixtures::make_shape;

/// A project with an entity tree, a body, a variable and an array.
void fill(ws::project_h& project) {
  auto width = kestro::standins::free_parameter("width", 1.0, 0.0, 2.0);
  project.insert_entity("outer", *make_shape("outer", {width}, {make_shape("inner", {width})}).as_entity());
  project.insert_entity("body", *session_fixtures::make_body("body", width).as_entity());
  variable_t v;
  v.name = "q";
  project.session_values.session_variables.emplace("q", v);
  array_t<double> d(3);
  d.fill_zero();
  project.session_values.double_arrays.emplace("d", d);
}

std::size_t entries(ws::project_h const& p) {
  auto const& v = p.session_values;
  return p.session_entities.size() + v.session_variables.size() + v.double_arrays.size() + v.mask_arrays.size() +
         v.cplx_arrays.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static bool const registered = (session_fixtures::register_session_test_classes(), true);
  (void)registered;
  if (size == 0) return 0;
  unsigned const version = data[0] & 1u;

  ws::project_h project("author", "notes");
  fill(project);
  std::string const before = session_fixtures::save_record(project, 1);

  bool loaded = false;
  try {
    ser::binary_input_archive in(data + 1, size - 1);
    project.load(in, version);
    loaded = true;
  } catch (std::exception const&) {
  }

  if (!loaded) {
    if (session_fixtures::save_record(project, 1) != before) std::abort(); // a failed load changed the project
    return 0;
  }
  std::string const record = session_fixtures::save_record(project, version);
  ws::project_h again;
  ser::binary_input_archive in(record.data(), record.size());
  again.load(in, version); // a record the system wrote always loads
  if (entries(again) != entries(project) || in.bytes_left() != 0) std::abort();
  return 0;
}
