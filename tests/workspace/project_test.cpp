// The project: one key space over five maps, insertion and lookup, walks,
// variables and the clone rules.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workspace/project_registry.hpp"
#include "core/workspace/session_entities.hpp"
#include "tests/entities/fixture_tree.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
using kestro::core::array_t;
using kestro::core::constraint_t;
using kestro::core::parameter_t;
using kestro::core::project_t;
using kestro::core::setting_t;
using kestro::core::variable_t;
using kestro::scattering::geometry_t;
using kestro::scattering::shape_t;
using session_fixtures::make_body;
using session_fixtures::make_shape;
using kestro::standins::free_parameter;

using fixture::event_counter;

// The default constructor already gives the variable a value cell, and a copy of the result shares
// that cell. The alias tests depend on this.
variable_t variable(std::string const& name, bool collectable) {
  variable_t v;
  v.name = name;
  v.collectable = collectable;
  return v;
}

// The casts go from shapes and bodies to the project to parameters, and the first match names the
// entity. A parameter is named through its implementation, so one with a null `impl` must not
// reach this function. The "?" turns an unexpected class into a readable mismatch in the compared
// lists.
std::string label_of(ws::session_entity_interface* e) {
  if (auto* c = dynamic_cast<kestro::core::constrained_entity_interface_t*>(e)) return c->name();
  if (dynamic_cast<project_t*>(e)) return "project";
  if (auto* p = dynamic_cast<parameter_t*>(e)) return p->impl->name();
  return "?";
}

// GoogleTest builds a new fixture for each test, so insertions and bindings made in one test don't
// carry over to the next.
class Project : public ::testing::Test {
protected:
  project_t project = kestro::project("Ada", "notes");
  // This is a view of the implementation behind `project`, not a copy, so a test can insert
  // through `impl` and observe through the handle. It must stay declared after `project`, because
  // members are initialised in declaration order.
  ws::project_h& impl = static_cast<ws::project_h&>(*project.impl);
  parameter_t size = free_parameter("size", 1, 0, 2);

  /// Labels of the entities the project handle visits at `depth`.
  std::vector<std::string> walk(int depth) {
    std::vector<std::string> seen;
    project.iterate_entities([&seen](ws::session_entity_interface* e) { seen.push_back(label_of(e)); }, depth);
    // The first element is left out of the sort, so the comparisons still prove that the project
    // is visited first. This needs at least one visited entity, which holds even at depth 0, where
    // the project itself is reported.
    std::sort(seen.begin() + 1, seen.end()); // map order is the hash map's own
    return seen;
  }
};

TEST_F(Project, StartsWithItsTwoSettingsAndEmptyMaps) {
  EXPECT_EQ(impl.author_setting.get<std::string>(), "Ada");
  EXPECT_EQ(impl.notes_setting.get<std::string>(), "notes");
  EXPECT_EQ(impl.author_setting.impl->label(), "Author");
  EXPECT_EQ(impl.notes_setting.impl->label(), "Notes");
  EXPECT_TRUE(impl.session_entities.empty());
  // A default-constructed implementation has both settings present with empty texts, so reading
  // them needs no null check.
  ws::project_h plain;
  EXPECT_EQ(plain.author_setting.get<std::string>(), "");
  EXPECT_EQ(plain.notes_setting.get<std::string>(), "");
}

TEST_F(Project, OneKeySpaceAcrossTheFiveMaps) {
  // The four value maps are filled directly, which bypasses the key check in `insert_entity`. The
  // loop then shows that the check looks at these maps as well as at the entity map.
  impl.session_values.session_variables.emplace("v", variable("v", true));
  impl.session_values.double_arrays.emplace("d", array_t<double>(2));
  impl.session_values.mask_arrays.emplace("m", array_t<bool>(2));
  impl.session_values.cplx_arrays.emplace("c", array_t<std::complex<double>>(2));
  shape_t shape = make_shape("s");
  impl.insert_entity("e", *shape.as_entity());
  for (std::string key : {"v", "d", "m", "c", "e"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(impl.session_contains(key));
    try {
      impl.insert_entity(key, *shape.as_entity());
      ADD_FAILURE() << "inserted under a used key";
    } catch (kestro::kestro_exc const& e) {
      EXPECT_STREQ(e.what(), ("session key already in use: " + key).c_str());
    }
  }
  EXPECT_FALSE(impl.session_contains("x"));
  // Five refused insertions leave the single entry "e", so a refusal doesn't replace or add
  // anything.
  EXPECT_EQ(impl.session_entities.size(), 1u);
}

TEST_F(Project, TheSameHandleUnderTwoKeysSharesOneImplementationAndFiresOncePerInsert) {
  event_counter events(project);
  shape_t shape = make_shape("s");
  // The count is taken before the first insertion, so the comparison at the end would reveal a
  // subscription added by either insert.
  auto const subscriptions = shape.impl->connections.size();
  impl.insert_entity("a", *shape.as_entity());
  // The same shape goes in through its other base interface. Both routes must resolve to the full
  // `shape_t`, or the lookup of "b" below would return null.
  impl.insert_entity("b", static_cast<kestro::core::constrained_entity_interface_t&>(shape));
  EXPECT_EQ(events.state, 2);
  EXPECT_EQ(impl.get_entity<shape_t>("a")->impl, shape.impl);
  EXPECT_EQ(impl.get_entity<shape_t>("b")->impl, shape.impl);
  // Here the handle addresses are compared, not the implementations. Each slot holds its own
  // handle object while both point at the one implementation.
  EXPECT_NE(impl.get_entity<shape_t>("a"), impl.get_entity<shape_t>("b"));
  // The project listens to nothing it stores.
  shape.set_name("renamed");
  EXPECT_EQ(events.state, 2);
  EXPECT_EQ(shape.impl->connections.size(), subscriptions);
}

// Null comes back for three different reasons: the key holds another class, the key is unknown, or
// the key belongs to a variable instead of an entity. A caller can't tell them apart from the
// result alone.
TEST_F(Project, GetEntityAnswersOnlyTheExactClassOfAnEntityKey) {
  impl.insert_entity("shape", *make_shape("s").as_entity());
  impl.insert_entity("size", size);
  impl.session_values.session_variables.emplace("v", variable("v", true));
  EXPECT_NE(impl.get_entity<shape_t>("shape"), nullptr);
  EXPECT_EQ(impl.get_entity<geometry_t>("shape"), nullptr);
  EXPECT_EQ(impl.get_entity<shape_t>("size"), nullptr);
  EXPECT_EQ(impl.get_entity<parameter_t>("size")->impl, size.impl);
  EXPECT_EQ(impl.get_entity<shape_t>("unknown"), nullptr);
  EXPECT_EQ(impl.get_entity<parameter_t>("v"), nullptr);
}

TEST_F(Project, AClassWithoutARowIsRefusedAndNothingChanges) {
  event_counter events(project);
  // The row is looked up by the dynamic class, so being derived from the registered `shape_t` is
  // not enough. The refusal comes before anything is stored or fired, as the missing key and the
  // zero count show.
  session_fixtures::derived_shape_t derived(std::make_unique<session_fixtures::test_shape_h>());
  try {
    impl.insert_entity("d", *derived.as_entity());
    ADD_FAILURE() << "a derived class was inserted";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "session entity type not registered: session_fixtures::derived_shape_t");
  }
  EXPECT_FALSE(impl.session_contains("d"));
  EXPECT_EQ(events.state, 0);
}

TEST_F(Project, AnObserverFailureReachesTheCallerAfterTheEntryIsStored) {
  // The observer runs inside `insert_entity`, after the entry is in the map, and its exception
  // passes straight through. A caller that catches it must not simply retry, since the key is now
  // in use and a second insert would be refused.
  auto failing = project.bind(100, [] { throw std::runtime_error("observer"); });
  EXPECT_THROW(impl.insert_entity("s", size), std::runtime_error);
  EXPECT_TRUE(impl.session_contains("s"));
}

TEST_F(Project, ClearKeepsTheSettingsAndFiresNothing) {
  impl.insert_entity("s", size);
  impl.session_values.double_arrays.emplace("d", array_t<double>(1));
  // The counter is attached after the two additions, so it sees what `clear` fires and nothing
  // from the setup.
  event_counter events(project);
  impl.clear();
  EXPECT_FALSE(impl.session_contains("s"));
  EXPECT_FALSE(impl.session_contains("d"));
  EXPECT_EQ(impl.author_setting.get<std::string>(), "Ada");
  EXPECT_EQ(events.state + events.value, 0);
}

TEST_F(Project, WalksVisitTheProjectThenTheStoredEntitiesByDepth) {
  EXPECT_EQ(walk(-1), std::vector<std::string>{"project"});
  impl.insert_entity("outer", *make_shape("outer", {size}, {make_shape("inner")}).as_entity());
  impl.insert_entity("body", *make_body("body", free_parameter("r", 1, 0, 2)).as_entity());
  impl.insert_entity("empty", *shape_t().as_entity()); // visits nothing

  // Depth 0 is the project alone and depth 1 adds the stored entities. Depth 2 adds what those
  // hold: `size` and "inner" below "outer", and "r" below "body". Nothing lies deeper, so the
  // unlimited walk with -1 equals the walk at 2. The shape without an implementation appears in
  // none of the lists.
  EXPECT_EQ(walk(0), std::vector<std::string>{"project"});
  EXPECT_EQ(walk(1), (std::vector<std::string>{"project", "body", "outer"}));
  EXPECT_EQ(walk(2), (std::vector<std::string>{"project", "body", "inner", "outer", "r", "size"}));
  EXPECT_EQ(walk(-1), walk(2));
}

TEST_F(Project, SettingsWalkGivesAuthorAndNotesFirst) {
  impl.insert_entity("outer", *make_shape("outer").as_entity());
  auto labels = [this](int depth) {
    std::vector<std::string> seen;
    project.iterate_settings([&seen](setting_t& s) { seen.push_back(s.impl->label()); }, depth);
    return seen;
  };
  EXPECT_EQ(labels(0), (std::vector<std::string>{"Author", "Notes"}));
  // The third and fourth labels are the shape's own settings. Its "Notes" is a different setting
  // from the project's, so equal labels are not merged.
  EXPECT_EQ(labels(1), (std::vector<std::string>{"Author", "Notes", "Name", "Notes"}));
}

TEST_F(Project, VariablesAreTheFlaggedOnesOncePerValueCell) {
  variable_t shared = variable("shared", true);
  // Copying the handle shares the value cell, so the three map entries below have only two cells
  // between them.
  variable_t alias = shared;
  alias.name = "alias";
  impl.session_values.session_variables.emplace("shared", shared);
  impl.session_values.session_variables.emplace("alias", alias);
  impl.session_values.session_variables.emplace("hidden", variable("hidden", false));

  std::vector<std::string> all, flagged;
  // With true the walk passes all three entries, and with false it skips the one that isn't
  // collectable. Neither walk merges aliases, which is why the flagged count is 2 here but 1 in
  // `variables()`.
  impl.iterate_variables([&all](variable_t& v) { all.push_back(v.name); }, true);
  impl.iterate_variables([&flagged](variable_t& v) { flagged.push_back(v.name); }, false);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(flagged.size(), 2u);
  EXPECT_EQ(std::count(flagged.begin(), flagged.end(), "hidden"), 0);

  auto const found = project.variables();
  ASSERT_EQ(found.size(), 1u);
  // Which of the two names survives the merge depends on map order, so the test compares the cell
  // and not the name.
  EXPECT_EQ(found[0].value, shared.value);
  EXPECT_EQ(project.num_of_variables(), 1u);
}

TEST_F(Project, AClonesSharesSettingsAndStorageAndListensToItsEntities) {
  shape_t shape = make_shape("s");
  impl.insert_entity("s", *shape.as_entity());
  variable_t v = variable("v", true);
  impl.session_values.session_variables.emplace("v", v);
  array_t<double> d(3);
  impl.session_values.double_arrays.emplace("d", d);

  // `clone` returns a raw pointer that the caller owns. The new project has its own implementation
  // and maps, but the settings, entities, value cells and array storage in them are the same
  // objects as in the source.
  std::unique_ptr<project_t> clone(project.clone());
  auto& copy = static_cast<ws::project_h&>(*clone->impl);
  EXPECT_NE(&copy, &impl);
  EXPECT_EQ(copy.author_setting.impl, impl.author_setting.impl);
  EXPECT_EQ(copy.get_entity<shape_t>("s")->impl, shape.impl);
  EXPECT_EQ(copy.session_values.session_variables.at("v").value, v.value);
  EXPECT_EQ(copy.session_values.double_arrays.at("d").storage, d.storage);

  // Both counters start after the clone is made, so the counts below cover later changes only. The
  // author change raises both to 1 because the setting is shared, and the rename then raises the
  // clone's alone to 2.
  event_counter source_events(project), clone_events(*clone);
  copy.author_setting.set_string("Grace", false);
  EXPECT_EQ(impl.author_setting.get<std::string>(), "Grace");
  EXPECT_EQ(source_events.state, 1);
  EXPECT_EQ(clone_events.state, 1);

  // The clone listens to the entities it held when it was made; the source does not.
  shape.set_name("renamed");
  EXPECT_EQ(clone_events.state, 2);
  EXPECT_EQ(source_events.state, 1);

  // The maps themselves are not shared, so an entity added to the clone stays unknown to the
  // source.
  copy.insert_entity("new", size);
  EXPECT_FALSE(impl.session_contains("new"));

  // Cloning a handle without an implementation is allowed and gives another empty handle, not a
  // null pointer.
  std::unique_ptr<project_t> empty_clone(project_t().clone());
  EXPECT_EQ(empty_clone->impl, nullptr);
}

TEST(SessionEntityDirectChildren, AreTheEntitiesOneLevelBelowInVisitOrder) {
  parameter_t size = free_parameter("size", 1, 0, 2);
  shape_t inner = make_shape("inner");
  shape_t outer = make_shape("outer", {size}, {inner});
  auto children = kestro::core::session_entity_direct_children(*outer.as_entity());
  // The two children are the parameter and then the child shape, in the order `test_shape_h`
  // visits them. The outer shape itself is not in the result.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(label_of(children[0]), "size");
  EXPECT_EQ(label_of(children[1]), "inner");
  // Through the other entity interface of the handle, too.
  EXPECT_EQ(kestro::core::session_entity_direct_children(static_cast<kestro::core::constrained_entity_interface_t&>(outer)).size(), 2u);
  // A shape with nothing below it and a handle without an implementation both give an empty list,
  // so callers need no special case for either.
  EXPECT_TRUE(kestro::core::session_entity_direct_children(*inner.as_entity()).empty());
  EXPECT_TRUE(kestro::core::session_entity_direct_children(*shape_t().as_entity()).empty());
}

} // namespace
