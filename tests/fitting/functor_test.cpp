// Functor handles: which variables a new functor gathers from its children,
// in which order, and what clone, reset and a record round trip keep.
#include <gtest/gtest.h>

#include <complex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/functor/functor.hpp"
#include "fitting_fixtures.hpp"

namespace {

using kestro::core::functor_t;
using kestro::core::variable_t;
using kestro::standins::functor;
using kestro::standins::functor_h;
namespace s = kestro::core::serialization;

// Each call makes a variable with a value cell of its own. Copies of the result share that cell,
// and the tests below use this to tell "same variable" from "same name".
variable_t var(std::string name, double value = 0.0, bool collectable = true) {
  variable_t v;
  v.name = std::move(name);
  *v.value = value;
  v.collectable = collectable;
  return v;
}

using fitting_fixtures::alias;

// Drops the cell of this fresh variable only, leaving a named variable with a null value pointer.
// Code that reads it has to check the pointer first.
variable_t without_value(std::string name) {
  variable_t v = var(std::move(name));
  v.value.reset();
  return v;
}

std::vector<std::string> names(std::vector<variable_t> const& vs) {
  std::vector<std::string> out;
  for (auto const& v : vs) out.push_back(v.name);
  return out;
}

// The handle must not be empty. If the implementation is of another type, the cast to a reference
// throws std::bad_cast instead of returning something unusable.
template <class T>
functor_h<T>& impl_of(functor_t<T> const& f) {
  return dynamic_cast<functor_h<T>&>(*f.impl);
}

struct gathering_case {
  char const* name;
  std::vector<std::vector<variable_t>> children;  // own variables of each child functor
  std::vector<std::string> expected;
};

class gathering : public ::testing::TestWithParam<gathering_case> {};

// Building the parent handle is what triggers the gathering; the test makes no explicit call. The
// variables_inherited flag is set even when there was nothing to gather, as in the case without
// children.
TEST_P(gathering, gathers_distinct_flagged_valued_variables_in_byte_order) {
  std::vector<functor_t<double>> children;
  for (auto const& own : GetParam().children) children.push_back(functor<double>(own));
  functor_t<double> parent = functor<double>({}, children);
  EXPECT_EQ(names(impl_of(parent).inherited_variables), GetParam().expected);
  EXPECT_TRUE(impl_of(parent).variables_inherited);
}

// One variable whose cell both aliases in the first case share.
variable_t const shared_x = var("x");

// Identity is the value cell and not the name: two aliases of one cell collapse into the first
// met, while two cells both named "q" are both kept. Names are then ordered as bytes: "x" sorts
// before "x1" as its prefix, "ab" before "b" despite being longer, and "B" before "a" because
// upper-case letters have smaller codes.
INSTANTIATE_TEST_SUITE_P(
    table, gathering,
    ::testing::Values(
        gathering_case{"one_cell_shared_by_two_children_gives_the_first_met",
                       {{alias(shared_x, "first")}, {alias(shared_x, "second")}}, {"first"}},
        gathering_case{"cells_without_value_and_cleared_flags_are_skipped",
                       {{without_value("novalue"), var("off", 1.0, false), var("kept")}}, {"kept"}},
        gathering_case{"prefix_sorts_first", {{var("x1"), var("x")}}, {"x", "x1"}},
        gathering_case{"byte_order_not_length", {{var("b")}, {var("ab")}}, {"ab", "b"}},
        gathering_case{"upper_case_before_lower_case", {{var("a"), var("B")}}, {"B", "a"}},
        gathering_case{"two_cells_of_one_name_both_kept", {{var("q", 1.0)}, {var("q", 2.0)}}, {"q", "q"}},
        gathering_case{"no_children_gives_nothing", {}, {}}),
    [](auto const& info) { return std::string(info.param.name); });

// Of two children holding the same cell, the first in child order supplies the entry. That entry
// points to the original cell and not to a copy of the number, so writing 4.0 to x afterwards is
// visible through the parent.
TEST(functor, the_first_met_copy_shares_the_childs_cell) {
  variable_t x = var("x", 1.0);
  functor_t<double> child = functor<double>({x});
  functor_t<double> parent = functor<double>({}, {child, functor<double>({alias(x, "other")})});
  auto const& gathered = impl_of(parent).inherited_variables;
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].value.get(), x.value.get());
  *x.value = 4.0;
  EXPECT_EQ(*gathered[0].value, 4.0);
}

// The parent holds only child, yet "deep" is in its list as well, so variables are passed up
// through more than one level.
TEST(functor, variables_of_grandchildren_arrive_through_the_child) {
  functor_t<double> grandchild = functor<double>({var("deep")});
  functor_t<double> child = functor<double>({var("mid")}, {grandchild});
  functor_t<double> parent = functor<double>({}, {child});
  EXPECT_EQ(names(impl_of(parent).inherited_variables), (std::vector<std::string>{"deep", "mid"}));
}

// Exclusion goes by cell: an alias named "renamed" keeps x out although the names differ. The
// first call also settles the list, so neither the handle's construction nor a later call with no
// exclusions brings x back.
TEST(functor, excluded_variables_are_never_gathered_and_a_second_call_changes_nothing) {
  variable_t x = var("x"), y = var("y");
  auto impl = std::make_unique<functor_h<double>>(std::vector<variable_t>{},
                                                  std::vector<functor_t<double>>{functor<double>({x, y})});
  // Moving the unique_ptr hands over ownership but does not move the object, so raw stays valid
  // while the handle lives.
  auto* raw = impl.get();
  raw->inherit_variables({alias(x, "renamed")});  // before the handle: the exclusion takes effect
  EXPECT_EQ(names(raw->inherited_variables), (std::vector<std::string>{"y"}));
  functor_t<double> handle(std::move(impl));      // the handle's own call is a no-op now
  raw->inherit_variables({});
  EXPECT_EQ(names(raw->inherited_variables), (std::vector<std::string>{"y"}));
}

// The list is fixed at the first gathering. Growing a child afterwards and calling
// inherit_variables again leaves the parent with "a" alone.
TEST(functor, variables_added_to_a_child_later_are_not_gathered) {
  functor_t<double> child = functor<double>({var("a")});
  functor_t<double> parent = functor<double>({}, {child});
  impl_of(child).own_variables.push_back(var("late"));
  impl_of(parent).inherit_variables({});
  EXPECT_EQ(names(impl_of(parent).inherited_variables), (std::vector<std::string>{"a"}));
}

TEST(functor, a_clone_shares_the_cells_and_does_not_gather_again) {
  variable_t x = var("x", 1.0);
  functor_t<double> child = functor<double>({x});
  functor_t<double> parent = functor<double>({}, {child});
  impl_of(child).own_variables.push_back(var("late"));  // a second gathering would find it
  // clone returns a raw pointer that the caller owns, hence the unique_ptr. The clone is a new
  // implementation with its own hash, but its list is copied from the source: one entry, without
  // "late", pointing to x's cell. Cloning an empty handle yields an empty handle.
  std::unique_ptr<functor_t<double>> copy(parent.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), parent.get_hash_int());
  auto const& gathered = impl_of(*copy).inherited_variables;
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].value.get(), x.value.get());
  std::unique_ptr<functor_t<double>> empty_copy(functor_t<double>().clone());
  EXPECT_FALSE(empty_copy->impl);
}

// Unlike a default-constructed functor, which is allowed to be empty, a functor built from a null
// implementation pointer is an error.
TEST(functor, construction_refuses_an_empty_implementation) {
  EXPECT_THROW(functor_t<double>(std::unique_ptr<kestro::core::functor::abc_functor_i<double, variable_t>>()),
               kestro::kestro_exc);
}

TEST(functor, reset_replaces_a_variable_by_its_cell_and_is_quiet_on_an_empty_handle) {
  variable_t x = var("x", 1.0), z = var("z", 9.0);
  functor_t<double> f = functor<double>({x});
  // The variable to replace is found by its cell, so the alias "any" still matches x. Evaluation
  // then reads z's 9.0, and the same call on an empty handle does nothing.
  f.reset(alias(x, "any"), z);
  EXPECT_EQ(impl_of(f).own_variables[0].value.get(), z.value.get());
  EXPECT_EQ(f.impl->evaluate(), 9.0);
  functor_t<double>().reset(x, z);
}

// A replacement made at the top must reach the leaf that owns the variable and also the gathered
// lists of middle and top. A list left with the old cell would let callers write to a value that
// the leaf no longer reads.
TEST(functor, reset_reaches_the_gathered_lists_at_every_level) {
  variable_t x = var("x", 2.0), y = var("y", 5.0);
  functor_t<double> leaf = functor<double>({x});
  functor_t<double> middle = functor<double>({}, {leaf});
  functor_t<double> top = functor<double>({}, {middle});
  top.reset(alias(x, "any"), y);
  for (functor_t<double> const* f : {&middle, &top}) {
    auto const& gathered = impl_of(*f).inherited_variables;
    ASSERT_EQ(gathered.size(), 1u);
    EXPECT_EQ(gathered[0].value.get(), y.value.get());
    EXPECT_EQ(gathered[0].name, "y");
  }
  // A value written through the gathered list is the one the leaf reads.
  *impl_of(top).inherited_variables[0].value = 42.0;
  // The 42 was written through top's gathered entry; reading it back from the leaf proves that
  // both refer to y's cell.
  EXPECT_EQ(leaf.impl->evaluate(), 42.0);
  std::unique_ptr<functor_t<double>> copy(top.clone());
  EXPECT_EQ(impl_of(*copy).inherited_variables[0].value.get(), y.value.get());
  // The shallow walks still list the children's variables only once.
  EXPECT_EQ(names(top.variables()), (std::vector<std::string>{"y"}));
}

// After a replacement the gathered lists at every level hold each cell with a
// value once, as a new gathering would.
TEST(functor, after_a_replacement_the_gathered_lists_hold_each_cell_once) {
  struct Case {
    char const* name;
    char const* old_name;  // the variable replaced, by name
    variable_t replacement;
    std::vector<std::string> expected;  // names in the middle's and top's lists
  };
  variable_t const x = var("x", 1.0), y = var("y", 2.0), b = var("b", 3.0);
  // Before the reset both lists read b, x, y. Replacing y by x would give x's cell two entries, so
  // they merge and b, x remain. Replacing x by a variable without a value leaves no cell to list,
  // so the entry disappears and b, y remain.
  Case const cases[] = {
      {"joins two gathered variables into one", "y", x, {"b", "x"}},
      {"leaves one without a value", "x", without_value("w"), {"b", "y"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, variable_t> const by_name{{"x", x}, {"y", y}, {"b", b}};
    // The functors are rebuilt for each case because reset changes them. Top reaches one both
    // directly and through middle, so duplicates could also arise from the two paths.
    functor_t<double> const one = functor<double>({x}), other = functor<double>({y, b});
    functor_t<double> middle = functor<double>({}, {one, other});
    functor_t<double> top = functor<double>({}, {middle, one});
    top.reset(by_name.at(c.old_name), c.replacement);
    for (functor_t<double> const* f : {&middle, &top}) {
      EXPECT_EQ(names(impl_of(*f).inherited_variables), c.expected);
      std::set<double const*> cells;
      for (variable_t const& v : f->variables())
        if (v.value) cells.insert(v.value.get());
      std::set<double const*> gathered;
      // These sets compare the gathered cells with those the functor reports, skipping variables
      // without a value. Sets hide repeats, so it is the name comparison above that would reveal a
      // cell listed twice.
      for (variable_t const& v : impl_of(*f).inherited_variables) gathered.insert(v.value.get());
      EXPECT_EQ(gathered, cells);
    }
  }
}

// The parent only holds the child as an operand, yet construction subscribes it, so the child's
// event arrives exactly once.
TEST(functor, a_childs_value_change_reaches_the_functor) {
  functor_t<double> child = functor<double>({var("x")});
  functor_t<double> parent = functor<double>({}, {child});
  fitting_fixtures::event_counter seen(parent);
  child.dispatch_value_changed();
  EXPECT_EQ(seen.value, 1);
}

template <class T>
class every_value_type : public ::testing::Test {};
using value_types = ::testing::Types<bool, double, std::complex<double>>;
TYPED_TEST_SUITE(every_value_type, value_types);

TYPED_TEST(every_value_type, gathers_alike_and_survives_a_record_round_trip) {
  // Must run before the round trip, since the record names implementations by their registered
  // names.
  kestro::standins::register_fitting_standins();
  variable_t x = var("x", 1.0);
  functor_t<TypeParam> child = functor<TypeParam>({x, var("a")});
  // The same child is held twice: its variables must be gathered once, and the record must restore
  // one shared child instead of two equal ones.
  functor_t<TypeParam> parent = functor<TypeParam>({}, {child, child});
  EXPECT_EQ(names(impl_of(parent).inherited_variables), (std::vector<std::string>{"a", "x"}));

  std::string const bytes = fitting_fixtures::archive_bytes([&](auto& ar) { s::save_handle(ar, parent); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  functor_t<TypeParam> loaded;
  s::load_handle(in, loaded);
  // Reading has to consume exactly what was written; leftover bytes would mean that saving and
  // loading disagree about the layout.
  EXPECT_EQ(in.bytes_left(), 0u);
  auto& again = impl_of(loaded);
  ASSERT_EQ(again.children.size(), 2u);
  // Equal hashes show that both restored handles lead to one implementation, so the sharing
  // survived the record.
  EXPECT_EQ(again.children[0].get_hash_int(), again.children[1].get_hash_int());
  EXPECT_EQ(names(again.inherited_variables), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(again.evaluate(), TypeParam());  // the parent has no own variable
  // The value 1.0 of x becomes true for bool and 1+0i for the complex type, which the cast
  // expresses for all three types.
  EXPECT_EQ(impl_of(again.children[0]).evaluate(), static_cast<TypeParam>(1.0));
}

} // namespace
