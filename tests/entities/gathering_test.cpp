// The set-valued collections (distinct variables, parameters and constraints,
// membership, inherited parameters, a functor's gathered variables) against
// reference collections written here over the full per-path walks, on graphs
// that reach entities along many paths: diamonds, nested functors, x = x + x,
// a stack holding one member twice, a project holding one entity under two
// keys. The answers must agree element by element, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "bodies/body_fixtures.hpp"
#include "core/fitting/stacks.hpp"
#include "core/entities/math_parameter.hpp"
#include "core/functor/functor.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/workspace/project_registry.hpp"
#include "csg/small_stack.hpp"
#include "fitting/fitting_fixtures.hpp"
#include "scattering/layers/multilayer.hpp"
#include "standins/impl/constraint.hpp"
#include "standins/impl/free_parameter.hpp"
#include "standins/impl/layers/layers.hpp"

namespace {

using kestro::core::constraint_t;
using kestro::core::functor_t;
using kestro::core::parameter_t;
using kestro::core::variable_t;
using kestro::standins::functor;
using kestro::operator-;
using entity_interface = kestro::core::entity_interface_t<parameter_t, variable_t, kestro::core::setting_t>;
using entity_base = kestro::core::entities::entity_i<parameter_t, variable_t, kestro::core::setting_t>;
using kestro::core::entities::constrained_entity_i;
using functor_impl = kestro::core::functor::abc_functor_h<functor_t<double>>;
namespace bt = kestro::bodies_test;
namespace ws = kestro::core::workspace;

// Builds a variable from a default-constructed one. The tests below tell variables apart by the
// address of their value cell, so two calls with one name still count as two variables, while an
// alias counts as the variable it was copied from.
variable_t var(std::string name, bool collectable = true) {
  variable_t v;
  v.name = std::move(name);
  v.collectable = collectable;
  return v;
}

using fitting_fixtures::alias;

// --- reference collections over the full walks (no gathering open)

std::vector<variable_t> reference_variables(entity_interface& root) {
  // Keeps the first variable met for each cell, so the name reported for an aliased cell depends
  // on walk order. The collectable test runs before the insert: an uncollectable variable leaves
  // no mark in `seen` and cannot hide a later collectable one on the same cell.
  std::vector<variable_t> found;
  std::unordered_set<double const*> seen;
  root.iterate_variables(
      [&](variable_t& v) {
        if (v.collectable && seen.insert(v.value.get()).second) found.push_back(v);
      },
      false);
  return found;
}

// First-met order, one entry per hash. `exclude` is asked before the repeat check, so it runs once
// for each offer of the walk, repeats included. The predicate test further down relies on this to
// count the offers of a full walk.
std::vector<parameter_t> reference_parameters(entity_base& root, std::function<bool(parameter_t const&)> const& exclude,
                                              bool deep) {
  std::vector<parameter_t> found;
  std::unordered_set<unsigned long> seen;
  root.iterate_parameters(
      [&](parameter_t& p) {
        if (!exclude(p) && seen.insert(p.get_hash_int()).second) found.push_back(p);
      },
      deep);
  return found;
}

// The ids come out in the map's own iteration order, which depends on its bucket count and on how
// it grew. The result is compared in order, so the initial bucket count of 1 and the load factor
// of 1.0 are part of the expected answer, not tuning.
std::vector<unsigned long> reference_constraints(constrained_entity_i& root) {
  std::unordered_map<unsigned long, constraint_t> found(1);
  found.max_load_factor(1.0f);
  root.iterate_constraints([&found](constraint_t& c) {
    // A repeated hash replaces the stored constraint but adds no entry, so a constraint reached
    // along many paths yields one id.
    found.insert_or_assign(c.get_hash_int(), c);
    return true;
  });
  std::vector<unsigned long> ids;
  for (auto const& entry : found) ids.push_back(entry.first);
  return ids;
}

// Asks each entity that a walk of depth 1 reports for its parameters, and keeps the first sight of
// each hash. Unlike the variables below, the result is not sorted, so the order of the walk is
// part of what is compared.
std::vector<unsigned long> reference_inherited_parameters(entity_base& root) {
  std::vector<unsigned long> ids;
  std::unordered_set<unsigned long> seen;
  root.iterate_entities(
      [&](entity_interface* e) {
        e->iterate_parameters(
            [&](parameter_t& p) {
              if (seen.insert(p.get_hash_int()).second) ids.push_back(p.get_hash_int());
            },
            false);
      },
      1);
  return ids;
}

/// What a functor gathers at construction, from the full walks of its
/// children and grandchildren, sorted by name.
std::vector<variable_t> reference_inherited_variables(entity_base& root) {
  // Repeats are dropped in two stages: reference_variables does so within one entity, `taken`
  // across entities. A cell's first-met name is the one that later takes part in the sort.
  std::vector<variable_t> gathered;
  std::unordered_set<double const*> taken;
  root.iterate_entities(
      [&](entity_interface* e) {
        // The null test leaves out variables without a cell, which reference_variables lets
        // through.
        for (auto& v : reference_variables(*e))
          if (v.value && taken.insert(v.value.get()).second) gathered.push_back(v);
      },
      1);
  // std::sort gives equal names no fixed order. The functor graphs below therefore give different
  // cells different names, and a new one should do the same, or the comparison in order could fail
  // by chance.
  std::sort(gathered.begin(), gathered.end(), [](variable_t const& a, variable_t const& b) { return a.name < b.name; });
  return gathered;
}

std::vector<unsigned long> ids_of(std::vector<parameter_t> const& ps) {
  std::vector<unsigned long> ids;
  for (auto const& p : ps) ids.push_back(p.get_hash_int());
  return ids;
}

std::vector<unsigned long> ids_of(std::vector<constraint_t> const& cs) {
  std::vector<unsigned long> ids;
  for (auto const& c : cs) ids.push_back(c.get_hash_int());
  return ids;
}

/// Variables compared by value cell, name and flag, in order.
void expect_same_variables(std::vector<variable_t> const& got, std::vector<variable_t> const& want) {
  // The fatal check leaves this helper when the sizes differ, which keeps the loop from indexing
  // past the shorter list. It does not stop the calling test, which goes on with its next step.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].value.get(), want[i].value.get());
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].collectable, want[i].collectable);
  }
}

/// A graph under test: the root as an entity interface and as an
/// implementation, what keeps it alive, and parameters and variables held
/// nowhere in it.
struct graph {
  // Owns a heap copy of the root handle. The raw pointers below point at that handle or at its
  // implementation, so they stay valid as long as some copy of this graph lives.
  std::shared_ptr<void> keep;
  entity_interface* root = nullptr;
  entity_base* impl = nullptr;
  // Stays null unless the handle's declared implementation type is a constrained entity; the test
  // then leaves out the constraint checks.
  constrained_entity_i* constrained = nullptr;
  // Set just for functor roots; null makes the test leave out the checks of inherited variables
  // and parameters.
  functor_impl* functor_root = nullptr;
  /// The root keeps an inherited-parameter list that may be made again.
  bool inherits = false;
};

// Wraps a handle of whichever type as a graph. The branches are chosen at compile time from the
// implementation type the handle declares, because constrained handles give their entity interface
// through as_entity(), while others are that interface themselves.
template <class H>
graph graph_of(H handle) {
  // The handle moves to the heap before any address is taken, so returning or copying the graph
  // does not disturb the raw pointers.
  auto held = std::make_shared<H>(std::move(handle));
  graph g;
  g.keep = held;
  if constexpr (std::is_base_of_v<constrained_entity_i, typename decltype(held->impl)::element_type>) {
    g.root = held->as_entity();
  } else {
    g.root = held.get();
  }
  g.impl = held->impl.get();
  if constexpr (std::is_base_of_v<constrained_entity_i, typename decltype(held->impl)::element_type>) {
    g.constrained = held->impl.get();
  }
  // If the implementation is not a functor_impl the cast gives null, and the functor checks are
  // passed over without a failure.
  if constexpr (std::is_same_v<H, functor_t<double>>) g.functor_root = dynamic_cast<functor_impl*>(held->impl.get());
  return g;
}

parameter_t free(std::string name) { return bt::free(1.0, std::move(name)); }

// The graph comes from a function, not as a ready object, because the test changes it: it resets
// caches and finally replaces a variable. Each run needs a fresh one.
struct graph_case {
  char const* name;
  std::function<graph()> build;
};

// A new graph with a constrained root must hold at least one constraint, since the test expects a
// non-empty list. Set `inherits` just where the root's inherited parameters can be made again.
std::vector<graph_case> cases() {
  return {
      {"functor diamond, one cell under two names",
       [] {
         variable_t x = var("x"), y = var("y");
         functor_t<double> bottom = functor<double>({x, y, var("hidden", false)});
         functor_t<double> left = functor<double>({alias(x, "a_x")}, {bottom});
         // Counting child links, `bottom` is reached four ways: once from the root, once through
         // `left` and twice through `right`. Its "hidden" variable must not show up in the
         // collections.
         functor_t<double> right = functor<double>({}, {bottom, bottom});
         bottom.impl->constraint_map.emplace(1, kestro::standins::constraint({free("c")}, true));
         return graph_of(functor<double>({var("z"), alias(y, "b_y")}, {left, right, bottom}));
       }},
      {"nested functors, 14 levels, a variable every third level",
       [] {
         variable_t shared = var("shared");
         functor_t<double> top = functor<double>({shared});
         for (int level = 1; level <= 14; ++level) {
           std::vector<variable_t> own;
           // Levels 3, 6, 9 and 12 add v17, v14, v11 and v8. Sorted as text they read v11, v14,
           // v17, v8, which differs from the order of the levels in either direction, so a missing
           // sort would show.
           if (level % 3 == 0) own.push_back(var("v" + std::to_string(20 - level)));
           if (level % 5 == 0) own.push_back(alias(shared, "again" + std::to_string(level)));
           top = functor<double>(own, {top});
           // Must follow the assignment to `top`, so that the constraint lands on the new level
           // and not on the one it wraps. Levels 4, 8 and 12 get one.
           if (level % 4 == 0) top.impl->constraint_map.emplace(level, kestro::standins::constraint({}, true));
         }
         return graph_of(top);
       }},
      {"functor doubling, f = functor({}, {f, f}) 8 times",
       [] {
         functor_t<double> f = functor<double>({var("x"), var("y")});
         f.impl->constraint_map.emplace(7, kestro::standins::constraint({}, false));
         // Each round doubles the paths, so the innermost functor, which holds both variables and
         // the constraint, is reached 2^8 = 256 ways through child links alone.
         for (int i = 0; i < 8; ++i) f = functor<double>({}, {f, f});
         return graph_of(f);
       }},
      {"functor over one functor at five places, which holds one functor at five",
       [] {
         variable_t x = var("x");
         functor_t<double> const c = functor<double>({x, var("y")});
         c.impl->constraint_map.emplace(2, kestro::standins::constraint({}, true));
         functor_t<double> const b = functor<double>({var("b"), alias(x, "b_x")}, std::vector<functor_t<double>>(5, c));
         std::vector<functor_t<double>> places(5, b);
         // The children become b, b, lone, b, b, b. Through child links `c` is reached 5 * 5 + 1 =
         // 26 ways, and the path through "lone" falls between repeats of `b`.
         places.insert(places.begin() + 2, functor<double>({var("lone")}, {c}));
         return graph_of(functor<double>({var("top")}, places));
       }},
      {"functor whose later child is met first two levels below an earlier one",
       [] {
         functor_t<double> const x = functor<double>({var("x"), var("x2")});
         functor_t<double> const d = functor<double>({var("d")}, {x});
         x.impl->constraint_map.emplace(4, kestro::standins::constraint({}, true));
         functor_t<double> const a = functor<double>({var("a")}, {d});
         // In child order `x` is met as a-d-x, then as the root's own child, then as b-d-x and
         // b-x. Being seen deeper down first must not change what the root reports or in which
         // order.
         return graph_of(functor<double>({var("t")}, {a, x, functor<double>({var("b")}, {d, x})}));
       }},
      {"x = x + x 10 times over expression sizes",
       [] {
         parameter_t const w = free("w");
         bt::geometry_t x = kestro::gbox(w, -w, free("h"), "FFFFFF", "Box", "", bt::point(0, 0, 0), free("yaw"),
                                         w, free("roll"));
         // Added while `x` still names the box. After the loop `x` names the outermost sum, and
         // the box with this constraint is reached 2^10 = 1024 ways.
         x.impl->constraint_map.emplace(3, kestro::standins::constraint({w}, true));
         for (int i = 0; i < 10; ++i) x = bt::node<bt::geo::geometry_sum_h>(x, x);
         return graph_of(x);
       }},
      {"model stack holding one model twice",
       [] {
         kestro::core::modelstack_t stack = kestro::standins::model_stack();
         kestro::core::model_t m = kestro::standins::linear_model("m", 2);
         m.impl->constraint_map.emplace(5, kestro::standins::constraint({kestro::standins::linear_model_of(m).a}, true));
         // Copying the handle shares the implementation, so the stack holds one and the same model
         // first and third, with a different one in between.
         stack.impl->add(kestro::core::model_t(m));
         stack.impl->add(kestro::standins::linear_model("other", 1));
         stack.impl->add(kestro::core::model_t(m));
         return graph_of(stack);
       }},
      {"multilayer holding one stack at three places, the stack one layer at three",
       [] {
         namespace sc = kestro::scattering;
         sc::layer_t const shared = kestro::standins::layer("L", free("d"));
         sc::layerstack_t const stack = kestro::standins::layerstack(2, {shared, shared, shared});
         sc::multilayer_t ml = kestro::multilayer(kestro::standins::layer("air", free("a")),
                                                  kestro::standins::layer("si", free("b_si")));
         for (int i = 0; i < 3; ++i) {
           ml.impl->add(sc::layerstack_t(stack));
           // Each round also adds a new stack with a new "o" layer. Over three rounds `shared` is
           // reached 3 * (3 + 1) = 12 ways, while the three "o" parameters remain distinct despite
           // their common name.
           ml.impl->add(kestro::standins::layerstack(1, {kestro::standins::layer("o", free("o")), shared}));
         }
         // Added after the stack was placed in the multilayer. It is still found there because the
         // copies made in the loop share this implementation.
         stack.impl->constraint_map.emplace(9, kestro::standins::constraint({free("c")}, true));
         graph g = graph_of(ml);
         g.inherits = true;
         return g;
       }},
      {"project holding one functor under two keys and sharing cells",
       [] {
         kestro::core::project_t project = kestro::project("Ada", "");
         auto& impl = static_cast<ws::project_h&>(*project.impl);
         variable_t x = var("x");
         functor_t<double> child = functor<double>({x, var("y")});
         functor_t<double> top = functor<double>({alias(x, "top_x")}, {child, child});
         // With `top` under two keys and `child` twice inside it, `child` is reached 2 + 2 + 1 = 5
         // ways, the last through its own key.
         impl.insert_entity("a", *top.as_entity());
         impl.insert_entity("b", *top.as_entity());
         impl.insert_entity("c", *child.as_entity());
         impl.session_values.session_variables.emplace("s", alias(x, "session_x"));
         impl.session_values.session_variables.emplace("t", var("t"));
         // Not collectable, so it must be missing from the variables, unlike "t", which is held by
         // the session alone.
         impl.session_values.session_variables.emplace("u", var("u", false));
         return graph_of(project);
       }},
  };
}

// Compares each collection with its reference, graph by graph. Stored results are reset before
// they are asked for again, and the variable replacement comes last because it changes the graph
// the earlier checks depend on.
TEST(Gathering, EveryCollectionAnswersAsTheFullPerPathWalkDoes) {
  variable_t const stranger = var("stranger");
  parameter_t const outsider = free("outsider");
  // Drops names that start with 'b', such as "b_si" in the multilayer. The test for an empty name
  // comes first, so unnamed parameters are kept and the first character is read just when there is
  // one.
  auto no_b = [](parameter_t const& p) { return !p.impl->name().empty() && p.impl->name()[0] == 'b'; };
  auto nothing = [](parameter_t const&) { return false; };
  for (graph_case const& c : cases()) {
    SCOPED_TRACE(c.name);
    graph const g = c.build();

    std::vector<variable_t> const variables = reference_variables(*g.root);
    expect_same_variables(g.root->variables(), variables);
    // Makes the count below be worked out anew instead of being answered from an earlier one.
    g.impl->invalidate_counts();
    EXPECT_EQ(g.root->num_of_variables(), variables.size());
    for (auto const& v : variables) EXPECT_TRUE(g.root->has(v)) << v.name;
    EXPECT_FALSE(g.root->has(stranger));

    std::vector<unsigned long> const parameters = ids_of(reference_parameters(*g.impl, nothing, false));
    EXPECT_EQ(ids_of(g.root->parameters()), parameters);
    EXPECT_EQ(g.root->num_of_parameters(), parameters.size());
    for (bool deep : {false, true}) {
      SCOPED_TRACE(deep);
      EXPECT_EQ(ids_of(g.impl->parameters(no_b, deep)), ids_of(reference_parameters(*g.impl, no_b, deep)));
    }
    for (auto const& p : g.root->parameters()) EXPECT_TRUE(g.root->has(p));
    EXPECT_FALSE(g.root->has(outsider));

    if (g.constrained) {
      // Without this reset, constraints() could answer with a list it already holds, and the
      // comparison would say nothing about gathering.
      g.constrained->constraints_cache_valid = false;
      EXPECT_EQ(ids_of(g.constrained->constraints()), reference_constraints(*g.constrained));
      // Two empty lists would agree as well; this makes sure the comparison above had something to
      // compare.
      EXPECT_FALSE(g.constrained->constraints().empty());
    }
    if (g.inherits) {
      g.constrained->parameters_inherited = false;
      std::vector<unsigned long> const inherited_parameters = reference_inherited_parameters(*g.impl);
      g.constrained->inherit_parameters();
      EXPECT_EQ(ids_of(g.constrained->inherited_parameters), inherited_parameters);
    }
    if (g.functor_root) {
      std::vector<variable_t> const inherited = reference_inherited_variables(*g.impl);
      // The list made at construction is checked first. It is then emptied and its flag cleared,
      // so the second comparison cannot pass on the old contents.
      expect_same_variables(g.functor_root->inherited_variables, inherited);
      g.functor_root->inherited_variables.clear();
      g.functor_root->variables_inherited = false;
      g.functor_root->inherit_variables({});
      expect_same_variables(g.functor_root->inherited_variables, inherited);

      g.functor_root->parameters_inherited = false;
      std::vector<unsigned long> const inherited_parameters = reference_inherited_parameters(*g.impl);
      g.functor_root->inherit_parameters();
      EXPECT_EQ(ids_of(g.functor_root->inherited_parameters), inherited_parameters);
    }

    // A variable replacement leaves every path's variables as a replacement
    // along each path would (it walks each implementation once).
    if (!variables.empty()) {
      variable_t const old = variables.back();
      variable_t const replacement = var("replacement", false);
      std::vector<variable_t> expected, after;
      // Recorded before the reset, because afterwards the old cell can no longer be recognised.
      // Matching goes by cell, so aliases of the old variable are expected to take the
      // replacement's name and flag too. Repeats are kept, one entry per offer.
      g.root->iterate_variables(
          [&](variable_t& v) { expected.push_back(v.value.get() == old.value.get() ? replacement : v); }, true);
      g.root->reset(old, replacement);
      g.root->iterate_variables([&](variable_t& v) { after.push_back(v); }, true);
      expect_same_variables(after, expected);
    }
  }
}

TEST(Gathering, TheFullWalksStillReportEveryPath) {
  // Only the collections skip repeats: a walk asked directly offers a cell
  // once per path, here 2^8 times through f = functor({}, {f, f}).
  functor_t<double> f = functor<double>({var("x")});
  for (int i = 0; i < 8; ++i) f = functor<double>({}, {f, f});
  std::size_t offers = 0;
  f.iterate_variables([&offers](variable_t&) { ++offers; }, false);
  // 256 is what two children per level give on their own, so it serves as a lower bound and not as
  // the exact count.
  EXPECT_GT(offers, 256u);
  EXPECT_EQ(f.variables().size(), 1u);
}

TEST(Gathering, AnExcludePredicateSeesNoGatheringOfItsOwn) {
  // A predicate that walks parameters itself gets the full walk, not the
  // skipping one of the collection it was called from: the shared expression
  // -w is entered once per path.
  parameter_t const w = free("w");
  parameter_t const minus_w = -w;
  bt::geometry_t body = kestro::gbox(minus_w, minus_w, free("h"), "FFFFFF", "Box", "", bt::point(0, 0, 0),
                                     free("yaw"), free("pitch"), free("roll"));
  // Counts how often a deep walk of the body offers `w`. The same lambda runs outside any
  // collection and again inside the predicate, so the two numbers can be compared directly.
  auto offers_of_w = [&] {
    std::size_t n = 0;
    body.iterate_parameters([&](parameter_t& p) { n += p.get_hash_int() == w.get_hash_int(); }, true);
    return n;
  };
  std::size_t const direct = offers_of_w();
  // A baseline of one could not tell a full walk from a skipping one, so the test stops here if
  // the body offers `w` too seldom.
  ASSERT_GT(direct, 2u);  // once per vertex expression over -w
  kestro::core::modelstack_t stack = kestro::standins::model_stack();
  kestro::core::model_t m = kestro::standins::linear_model("m", 2);
  stack.impl->add(kestro::core::model_t(m));
  stack.impl->add(kestro::core::model_t(m));
  std::size_t calls = 0;
  auto const listed = stack.impl->parameters(
      [&](parameter_t const&) {
        ++calls;
        EXPECT_EQ(offers_of_w(), direct);
        // Starts a second lookup while the stack's own collection is still running; neither may
        // disturb the other.
        EXPECT_TRUE(body.has(w));
        return false;
      },
      false);
  EXPECT_EQ(listed.size(), 2u);
  std::size_t full = 0;
  // The comma expression counts the offer and then returns false, so nothing is excluded. The
  // returned list is not needed, just the number of calls.
  reference_parameters(*stack.impl, [&full](parameter_t const&) { return ++full, false; }, false);
  EXPECT_LT(calls, full);  // the member held twice is walked once
}

TEST(Gathering, ALongChainOfNestedFunctorsBuildsGathersAndLoads) {
  // 2,000 levels of top = functor({}, {top}): reached along Fibonacci(k)
  // paths per level, which no full walk finishes.
  kestro::standins::register_fitting_standins();
  variable_t const x = var("x");
  functor_t<double> top = functor<double>({x});
  for (int i = 0; i < 2000; ++i) top = functor<double>({}, {top});
  // Refers into the implementation held by `top`, so `top` must not be reassigned while this is in
  // use. The round trip below builds its chain in `stored` instead.
  auto const& gathered = dynamic_cast<functor_impl&>(*top.impl).inherited_variables;
  // No level above the innermost has variables of its own, so `x` can get here just by being
  // handed up through all 2,000 levels.
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].value.get(), x.value.get());
  ASSERT_EQ(top.variables().size(), 1u);
  EXPECT_TRUE(top.has(x));
  EXPECT_EQ(top.num_of_variables(), 1u);
  top.impl->constraints_cache_valid = false;
  EXPECT_TRUE(top.impl->constraints().empty());

  // A record holds at most 256 nested levels: the round trip takes 200.
  functor_t<double> stored = functor<double>({x});
  for (int i = 0; i < 200; ++i) stored = functor<double>({}, {stored});
  namespace s = kestro::core::serialization;
  // The input archive is given a pointer and a size, so the bytes stay in a named string until
  // loading is done.
  std::string const bytes = fitting_fixtures::archive_bytes([&](auto& ar) { s::save_handle(ar, stored); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  functor_t<double> loaded;
  s::load_handle(in, loaded);
  // Casting to a reference throws if the loaded implementation has another type, which fails the
  // test instead of going on with a null pointer.
  auto const& again = dynamic_cast<functor_impl&>(*loaded.impl).inherited_variables;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "x");
  EXPECT_EQ(loaded.variables().size(), 1u);
}

TEST(Gathering, TheVariablesOfADeepChainAreGatheredWithoutADeepStack) {
  // The chain is built here; its variables and constraints are gathered and
  // its variables replaced on a thread whose stack holds far fewer frames
  // than the chain has levels. A replacement along every path (Fibonacci(k)
  // of them per level) would never end.
  variable_t const x = var("x");
  functor_t<double> top = functor<double>({x});
  parameter_t const a = kestro::standins::free_parameter("a", 1, 0, 2);
  // Placed on the innermost functor and made with false. The is_feasible() check below has to
  // carry that answer up through 1,500 levels.
  top.impl->constraint_map.emplace(1, kestro::standins::constraint({a}, false));
  for (int i = 0; i < 1500; ++i) top = functor<double>({}, {top});
  // 128 * 1024 bytes over 1,500 levels leaves about 87 bytes a level, too little for recursion
  // that takes several calls per level.
  kestro::testing_support::run_on_small_stack(
      [&] {
        std::vector<variable_t> const found = top.variables();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].value.get(), x.value.get());
        EXPECT_TRUE(top.has(x));
        EXPECT_EQ(top.impl->constraints().size(), 1u);
        EXPECT_FALSE(top.impl->is_feasible());
        top.impl->invalidate_counts();
        EXPECT_EQ(top.num_of_variables(), 1u);
        // Construction gathers inherited variables as well, so building one more level here tests
        // that step on the small stack too.
        functor_t<double> one_more = functor<double>({}, {top});
        EXPECT_EQ(dynamic_cast<functor_impl&>(*one_more.impl).inherited_variables.size(), 1u);
        variable_t const y = var("y");
        one_more.reset(x, y);
        EXPECT_FALSE(one_more.has(x));
        // `one_more` holds a copy of the `top` handle, which shares its implementation. A
        // replacement made through the outer functor must therefore be visible through `top`.
        EXPECT_TRUE(top.has(y));
      },
      128 * 1024);
}

TEST(Gathering, ADeepChainIsReleasedWithoutADeepStack) {
  functor_t<double> top = functor<double>({var("x")});
  // Taken while `top` is still the innermost functor. A weak pointer does not keep it alive, so it
  // can report whether the far end of the chain was destroyed.
  std::weak_ptr<void> const bottom = top.impl;
  for (int i = 0; i < 1500; ++i) top = functor<double>({}, {top});
  // Assigning an empty handle drops the last owner of the outermost level, which sets off the
  // release of the rest. With 32 * 1024 bytes there are about 21 bytes a level, so nested
  // destructor calls would not fit.
  kestro::testing_support::run_on_small_stack([&] { top = functor_t<double>(); }, 32 * 1024);
  EXPECT_TRUE(bottom.expired());
}

} // namespace
