// Test entities and registrations shared by the workspace tests, the session
// record fuzzer and the workspace benchmark.
//
//   test shapes (shape_t over test_shape_h): Name, Notes, a list of parameters
//     and of child shapes; registered as "test_shape_handler";
//   test bodies (geometry_t over test_body_h): Name, Notes and one parameter;
//     registered as "test_body_handler";
//   derived_shape_t: a class derived from shape_t, which has no row.
//
// register_session_test_classes() registers them together with the setting
// classes and the stand-in free parameter and constraint: the classes a
// session record of these tests meets.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/workspace/project.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/geometry.hpp"
#include "scattering/shape.hpp"
#include "standins/impl/constraint.hpp"
#include "standins/impl/free_parameter.hpp"

namespace session_fixtures {

using kestro::core::parameter_t;
using kestro::scattering::geometry_t;
using kestro::scattering::shape_t;

/// A shape holding parameters and child shapes (its children, in that order).
class test_shape_h : public kestro::scattering::shape::abc_shape_i {
public:
  test_shape_h() = default;
  test_shape_h(test_shape_h const&) = default;

  test_shape_h* do_clone() const override { return new test_shape_h(*this); }

  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& p : params) p.iterate_entities(visitor, depth);
    for (auto& c : children) c.iterate_entities(visitor, depth);
  }

  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override {
    namespace s = kestro::core::serialization;
    constrained_entity_i::save(ar, version);
    s::save_uint64(ar, params.size());
    for (auto const& p : params) s::save_handle(ar, p);
    s::save_uint64(ar, children.size());
    for (auto const& c : children) s::save_handle(ar, c);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override {
    namespace s = kestro::core::serialization;
    constrained_entity_i::load(ar, version);
    std::vector<parameter_t> loaded_params(s::load_count(ar, 4));
    for (auto& p : loaded_params) s::load_handle(ar, p);
    std::vector<shape_t> loaded_children(s::load_count(ar, 4));
    for (auto& c : loaded_children) s::load_entity_handle(ar, c);
    params = std::move(loaded_params);
    children = std::move(loaded_children);
  }

  std::vector<parameter_t> params;
  std::vector<shape_t> children;
};

/// A body with one parameter and no mesh of its own.
class test_body_h : public kestro::scattering::geometry::abc_geometry_i {
public:
  test_body_h() = default;
  test_body_h(test_body_h const&) = default;

  test_body_h* do_clone() const override { return new test_body_h(*this); }
  kestro::scattering::csg::csg_t csg() const override { return {}; }

  void iterate_entities(entity_visitor_type visitor, int depth) override { size.iterate_entities(visitor, depth); }

  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override {
    constrained_entity_i::save(ar, version);
    kestro::core::serialization::save_handle(ar, size);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override {
    constrained_entity_i::load(ar, version);
    kestro::core::serialization::load_handle(ar, size);
  }

  parameter_t size;
};

/// A handle class derived from a row's class: it has no row of its own.
class derived_shape_t : public shape_t {
public:
  using shape_t::shape_t;
};

/// A new named test shape over `params` and `children`.
inline shape_t make_shape(std::string const& name, std::vector<parameter_t> params = {},
                          std::vector<shape_t> children = {}) {
  auto impl = std::make_unique<test_shape_h>();
  impl->params = std::move(params);
  impl->children = std::move(children);
  impl->name_setting.set_string(name, true);
  return shape_t(std::move(impl));
}

/// A new named test body over `size`.
inline geometry_t make_body(std::string const& name, parameter_t size) {
  auto impl = std::make_unique<test_body_h>();
  impl->size = std::move(size);
  impl->name_setting.set_string(name, true);
  return geometry_t(std::move(impl));
}

inline test_shape_h& shape_impl(shape_t const& s) { return dynamic_cast<test_shape_h&>(*s.impl); }

/// The session record of `project` at `version`.
inline std::string save_record(kestro::core::workspace::project_h const& project, unsigned version) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive ar(out);
    project.save(ar, version);
  }
  return std::move(out).str();
}

/// Loads `record` into `project`; answers the bytes the load left unread.
inline std::size_t load_record(kestro::core::workspace::project_h& project, std::string const& record,
                               unsigned version) {
  kestro::core::serialization::binary_input_archive in(record.data(), record.size());
  project.load(in, version);
  return in.bytes_left();
}

/// Registers every class the session records of these tests meet (idempotent).
void register_session_test_classes();

} // namespace session_fixtures

KESTRO_HANDLER_NAME("test_shape_handler", session_fixtures::test_shape_h);
KESTRO_HANDLER_NAME("test_body_handler", session_fixtures::test_body_h);

inline void session_fixtures::register_session_test_classes() {
  kestro::core::serialization::register_setting_handlers();
  kestro::standins::register_standin_handlers();
  kestro::core::serialization::register_handler_class<test_shape_h>();
  kestro::core::serialization::register_handler_class<test_body_h>();
}
