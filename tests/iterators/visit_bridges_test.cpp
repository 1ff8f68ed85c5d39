// The visit bridges of the iterators module, driven with plain C callbacks:
// they report copies of the visited entities of the dispatch's kinds in the
// walk's order (skipping other kinds, never what lies below them), the own
// settings of each such entity, stop calling at the first non-zero answer,
// and stay valid when a callback edits or destroys the tree it is visiting.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fitting/stacks.hpp"
#include "iterators/visit_bridges.hpp"
#include "scattering/shape.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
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

/// Whether the walks report `entity`: the kinds the graphs below are made of.
bool reported_kind(visited_entity* entity) {
  return dynamic_cast<kestro::core::parameter_t*>(entity) || dynamic_cast<kestro::scattering::shape_t*>(entity) ||
         dynamic_cast<kestro::core::model_t*>(entity) || dynamic_cast<kestro::core::modelstack_t*>(entity);
}

/// What the core walk of `root` visits of the reported kinds, in order; with
/// `settings`, the own settings of each of them instead (labelled as the
/// settings callback labels them).
std::vector<std::string> core_walk(visited_entity& root, int depth, bool settings) {
  std::vector<std::string> labels;
  root.iterate_entities(
      [&labels, settings](visited_entity* e) {
        if (!reported_kind(e)) return;
        if (!settings) return labels.push_back(name_or_id(e));
        e->iterate_settings([&](kestro::core::setting_t& s) { labels.push_back(name_or_id(e) + "." + s.impl->label()); },
                            0);
      },
      depth);
  return labels;
}

/// Graphs in which entities are reached along several paths, and kinds the
/// bridges do not report lie between reported ones.
/// A graph kept alive by `keep`, walked from `root` (the entity_t base of a
/// constrained handle, as its own walk hands it out).
struct graph_root {
  std::shared_ptr<void> keep;
  visited_entity* root;
};

template <class Handle>
graph_root owned(Handle handle) {
  auto kept = std::make_shared<Handle>(std::move(handle));
  if constexpr (std::is_base_of_v<kestro::core::constrained_entity_interface_t, Handle>)
    return {kept, kept->as_entity()};
  else
    return {kept, kept.get()};
}

struct shared_graph {
  std::string name;
  std::function<graph_root()> make;
};

std::vector<shared_graph> shared_graphs() {
  using session_fixtures::make_shape;
  using kestro::standins::free_parameter;
  return {
      {"doubled shape",
       [] {
         auto x = make_shape("x", {free_parameter("w", 1.0, 0.0, 2.0)});
         for (int i = 0; i < 5; ++i) x = make_shape("u" + std::to_string(i), {}, {x, x});
         return owned(x);
       }},
      {"diamond with a shared parameter",
       [] {
         auto w = free_parameter("w", 1.0, 0.0, 2.0);
         auto left = make_shape("left", {w, w}), right = make_shape("right", {w}, {left});
         return owned(make_shape("top", {w}, {left, right, make_shape("mid", {}, {right, left})}));
       }},
      {"unreported kinds between reported ones",
       [] {
         fixture::tree t;
         return owned(fixture::node_t(t.root));
       }},
      {"model stack holding one model twice",
       [] {
         auto stack = kestro::standins::model_stack();
         auto m = kestro::standins::linear_model("m", 2);
         stack.impl->add(kestro::core::model_t(m));
         stack.impl->add(kestro::standins::linear_model("n", 1));
         stack.impl->add(kestro::core::model_t(m));
         return owned(stack);
       }},
  };
}

TEST(VisitBridges, ReportsOnSharedGraphsMatchTheCoreWalkPathForPath) {
  for (auto const& graph : shared_graphs()) {
    graph_root const g = graph.make();
    visited_entity& root = *g.root;
    for (int depth : {-1, 0, 1, 2, 3, 4}) {
      record entities, settings;
      EXPECT_EQ(py_iterate_entities_bridge(root, depth, &entity_callback, as_state(entities)), 0);
      EXPECT_EQ(entities.labels, core_walk(root, depth, false)) << graph.name << ", depth " << depth;
      EXPECT_EQ(py_iterate_settings_bridge(root, depth, &setting_callback, as_state(settings)), 0);
      EXPECT_EQ(settings.labels, core_walk(root, depth, true)) << graph.name << ", depth " << depth;
    }
  }
  // The doubled shape is reported once per path: 2^6 - 1 shapes, 2^5 parameters.
  record doubled;
  py_iterate_entities_bridge(*shared_graphs()[0].make().root, -1, &entity_callback, as_state(doubled));
  EXPECT_EQ(doubled.labels.size(), 63u + 32u);
}

TEST(VisitBridges, AnEntitysChildrenAreTakenWhenTheWalkReachesThem) {
  using session_fixtures::make_shape;
  using session_fixtures::shape_impl;
  struct edit_case {
    std::string name;
    /// Run at the first call (the root's report) on the tree root -> {a -> {c}, b}.
    std::function<void(kestro::scattering::shape_t&)> edit;
    std::vector<std::string> reported;
  };
  std::vector<edit_case> const cases{
      {"children of the root cleared", [](auto& root) { shape_impl(root).children.clear(); }, {"root"}},
      {"a child added to the root",
       [](auto& root) { shape_impl(root).children.push_back(make_shape("new")); },
       {"root", "a", "c", "b", "new"}},
      {"the children of a child cleared", [](auto& root) { shape_impl(root).children[0] = make_shape("a2"); },
       {"root", "a2", "b"}},
      {"the root's implementation dropped",
       [](auto& root) { root = kestro::scattering::shape_t(); },
       {"root", "a", "c", "b"}},
  };
  for (auto const& c : cases) {
    auto root = make_shape("root", {}, {make_shape("a", {}, {make_shape("c")}), make_shape("b")});
    record r;
    r.at_first_call = [&] { c.edit(root); };
    EXPECT_EQ(py_iterate_entities_bridge(*root.as_entity(), -1, &entity_callback, as_state(r)), 0);
    EXPECT_EQ(r.labels, c.reported) << c.name;
  }
  // Siblings already on the stack stay alive and are reported even when
  // their parent lets go of them; their own children are taken afterwards.
  auto root = make_shape("root", {}, {make_shape("a"), make_shape("b", {}, {make_shape("c")})});
  struct edit_at_a {
    std::vector<std::string> labels;
    kestro::scattering::shape_t* root;
  } state{{}, &root};
  auto const callback = [](visited_entity* entity, PyObject* raw) {
    auto& s = *reinterpret_cast<edit_at_a*>(raw);
    s.labels.push_back(name_or_id(entity));
    if (s.labels.back() == "a") {
      shape_impl(shape_impl(*s.root).children[1]).children.clear();
      shape_impl(*s.root).children.clear();
      *s.root = kestro::scattering::shape_t();
    }
    return 0;
  };
  EXPECT_EQ(py_iterate_entities_bridge(*root.as_entity(), -1, callback, reinterpret_cast<PyObject*>(&state)), 0);
  EXPECT_EQ(state.labels, (std::vector<std::string>{"root", "a", "b"}));
}

TEST(VisitBridges, AStackEmptiedOrDroppedWhileItsMembersAreWalked) {
  using kestro::core::model_t;
  for (bool drop : {false, true}) {
    auto stack = std::make_unique<kestro::core::modelstack_t>(kestro::standins::model_stack());
    model_t first = kestro::standins::linear_model("first", 2);
    stack->impl->add(model_t(first));
    stack->impl->add(kestro::standins::linear_model("second", 1));
    visited_entity& root = *stack->as_entity();
    std::vector<std::string> const expected = core_walk(root, -1, false);
    // At the first model's report the stack is emptied (or destroyed) and
    // the first model's parameters replaced: the second model, already on
    // the walk's stack, is still reported, and the first model's children
    // are taken as they are after the edit.
    record r;
    auto const edit = [&] {
      if (drop)
        stack.reset();
      else
        stack->impl->erase_all();
      first.reset(kestro::standins::linear_model_of(first).a, kestro::standins::free_parameter("r", 1.0, 0.0, 2.0));
      first = model_t();
    };
    struct edit_state {
      record* r;
      std::function<void()> edit;
    } state{&r, edit};
    auto const callback = [](visited_entity* entity, PyObject* raw) {
      auto& s = *reinterpret_cast<edit_state*>(raw);
      s.r->labels.push_back(name_or_id(entity));
      if (s.r->labels.size() == 2) s.edit();
      return 0;
    };
    EXPECT_EQ(py_iterate_entities_bridge(root, -1, callback, reinterpret_cast<PyObject*>(&state)), 0);
    EXPECT_EQ(r.labels.size(), expected.size()) << drop;
    EXPECT_EQ(r.labels.back(), expected.back()) << drop;
  }
}

} // namespace
