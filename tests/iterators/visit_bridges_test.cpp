// The visit bridges of the iterators module, driven with plain C callbacks:
// they report copies of the visited entities of the dispatch's kinds in the
// walk's order (skipping other kinds, never what lies below them), the own
// settings of each such entity, stop calling at the first non-zero answer,
// and stay valid when a callback destroys the tree it is visiting.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "iterators/visit_bridges.hpp"
#include "scattering/shape.hpp"
#include "tests/entities/fixture_tree.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

using kestro::core::workspace::py_iterate_entities_bridge;
using kestro::core::workspace::py_iterate_settings_bridge;
using kestro::core::workspace::visited_entity;

/// What the callbacks saw; the bridges hand it over as the state pointer.
struct record {
  std::vector<std::string> labels;
  std::vector<visited_entity*> pointers;
  /// The call (counting from 1) that answers `answer`; 0: never.
  std::size_t fail_at = 0;
  int answer = -1;
  /// Run at the first call.
  std::function<void()> at_first_call;

  int next() {
    if (labels.size() == 1 && at_first_call) std::exchange(at_first_call, nullptr)();
    return labels.size() == fail_at ? answer : 0;
  }
};

PyObject* as_state(record& r) { return reinterpret_cast<PyObject*>(&r); }
record& of_state(PyObject* state) { return *reinterpret_cast<record*>(state); }

std::string name_or_id(visited_entity* entity) {
  if (auto* c = dynamic_cast<kestro::core::constrained_entity_interface_t*>(entity)) return c->name();
  return std::to_string(dynamic_cast<kestro::core::event_dispatcher_interface_t*>(entity)->get_hash_int());
}

int entity_callback(visited_entity* entity, PyObject* state) {
  record& r = of_state(state);
  r.labels.push_back(name_or_id(entity));
  r.pointers.push_back(entity);
  return r.next();
}

int setting_callback(visited_entity* owner, kestro::core::setting_t* setting, PyObject* state) {
  record& r = of_state(state);
  r.labels.push_back(name_or_id(owner) + "." + setting->impl->label());
  return r.next();
}

/// The labels of the parameters that the core walk of `root` visits, in order.
std::vector<std::string> parameters_walked(visited_entity& root, int depth) {
  std::vector<std::string> labels;
  root.iterate_entities(
      [&labels](visited_entity* e) {
        if (dynamic_cast<kestro::core::parameter_t*>(e)) labels.push_back(name_or_id(e));
      },
      depth);
  return labels;
}

TEST(VisitBridges, OtherKindsAreSkippedWhileWhatLiesBelowThemIsReported) {
  fixture::tree t;  // nodes have no kind; their parameters have one
  for (int depth : {-1, 0, 1, 2}) {
    record r;
    EXPECT_EQ(py_iterate_entities_bridge(*t.root.as_entity(), depth, &entity_callback, as_state(r)), 0);
    EXPECT_EQ(r.labels, parameters_walked(*t.root.as_entity(), depth)) << depth;
    if (depth != 0) {
      EXPECT_FALSE(r.labels.empty());
    }
    for (visited_entity* reported : r.pointers) {
      EXPECT_NE(reported, static_cast<visited_entity*>(&t.a));
      EXPECT_NE(reported, static_cast<visited_entity*>(&t.neg));
    }
  }
  record settings;
  EXPECT_EQ(py_iterate_settings_bridge(*t.root.as_entity(), -1, &setting_callback, as_state(settings)), 0);
  EXPECT_TRUE(settings.labels.empty());  // node settings are skipped, free parameters have none
}

TEST(VisitBridges, OwnSettingsOfEachVisitedEntityInOrder) {
  using session_fixtures::make_shape;
  auto leaf = make_shape("leaf");
  auto root = make_shape("root", {kestro::standins::free_parameter("p", 1.0, 0.0, 2.0)}, {leaf, leaf});
  record r;
  EXPECT_EQ(py_iterate_settings_bridge(*root.as_entity(), -1, &setting_callback, as_state(r)), 0);
  EXPECT_EQ(r.labels, (std::vector<std::string>{"root.Name", "root.Notes", "leaf.Name", "leaf.Notes", "leaf.Name",
                                                "leaf.Notes"}));
  record only_root;
  py_iterate_settings_bridge(*root.as_entity(), 0, &setting_callback, as_state(only_root));
  EXPECT_EQ(only_root.labels, (std::vector<std::string>{"root.Name", "root.Notes"}));
}

TEST(VisitBridges, TheFirstNonZeroAnswerEndsTheCalls) {
  using session_fixtures::make_shape;
  auto root = make_shape("root", {}, {make_shape("a"), make_shape("b")});
  for (int answer : {-1, 7}) {
    record entities;
    entities.fail_at = 2;
    entities.answer = answer;
    EXPECT_EQ(py_iterate_entities_bridge(*root.as_entity(), -1, &entity_callback, as_state(entities)), answer);
    EXPECT_EQ(entities.labels, (std::vector<std::string>{"root", "a"}));
    record settings;
    settings.fail_at = 3;
    settings.answer = answer;
    EXPECT_EQ(py_iterate_settings_bridge(*root.as_entity(), -1, &setting_callback, as_state(settings)), answer);
    EXPECT_EQ(settings.labels, (std::vector<std::string>{"root.Name", "root.Notes", "a.Name"}));
  }
}

TEST(VisitBridges, ACallbackMayDestroyTheTreeItVisits) {
  using session_fixtures::make_shape;
  auto tree = std::make_unique<kestro::scattering::shape_t>(
      make_shape("root", {kestro::standins::free_parameter("p", 1.0, 0.0, 2.0)}, {make_shape("a"), make_shape("b")}));
  visited_entity& root = *tree->as_entity();
  record entities;
  entities.at_first_call = [&tree] { tree.reset(); };  // the last share of every implementation but the copies
  EXPECT_EQ(py_iterate_entities_bridge(root, -1, &entity_callback, as_state(entities)), 0);
  EXPECT_EQ(entities.labels.size(), 4u);
  EXPECT_EQ(entities.labels.back(), "b");

  tree = std::make_unique<kestro::scattering::shape_t>(make_shape("again", {}, {make_shape("a")}));
  record settings;
  settings.at_first_call = [&tree] { tree.reset(); };
  EXPECT_EQ(py_iterate_settings_bridge(*tree->as_entity(), -1, &setting_callback, as_state(settings)), 0);
  EXPECT_EQ(settings.labels, (std::vector<std::string>{"again.Name", "again.Notes", "a.Name", "a.Notes"}));
}

TEST(VisitBridges, AnEmptyHandleVisitsNothing) {
  kestro::scattering::shape_t empty;
  record r;
  EXPECT_EQ(py_iterate_entities_bridge(*empty.as_entity(), -1, &entity_callback, as_state(r)), 0);
  EXPECT_EQ(py_iterate_settings_bridge(*empty.as_entity(), -1, &setting_callback, as_state(r)), 0);
  EXPECT_TRUE(r.labels.empty());
}

} // namespace
