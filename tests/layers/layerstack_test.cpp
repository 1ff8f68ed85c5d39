// Layer and stack handles: thicknesses, the repeated export, clones, and the
// material and unit-cell handles.
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "layer_fixtures.hpp"
#include "scattering/layers/material.hpp"

namespace {

using namespace layer_fixtures;
using kestro::scattering::material_t;
using kestro::scattering::unitcell_t;

// One row of the thickness table. The expected total is the repeat count times the sum of the
// layers, or 0 when the count is zero or negative. The expected minimum ignores the count and is 0
// without layers. PrintTo makes a failing row show its name instead of its raw bytes.
struct thickness_case {
  char const* name;
  int repeats;
  std::vector<double> layers;
  double total;
  double minimum;
  friend void PrintTo(thickness_case const& c, std::ostream* os) { *os << c.name; }
};

class stack_thickness : public ::testing::TestWithParam<thickness_case> {};

TEST_P(stack_thickness, totals_repeats_and_finds_the_thinnest_layer) {
  auto const& c = GetParam();
  std::vector<layer_t> layers;
  // The layers are named l0, l1 and so on, and are added in the order of the row, so the row
  // decides where the thinnest one sits.
  for (std::size_t i = 0; i < c.layers.size(); ++i) layers.push_back(thick_layer("l" + std::to_string(i), c.layers[i]));
  layerstack_t const stack = kestro::standins::layerstack(c.repeats, layers);
  EXPECT_DOUBLE_EQ(stack.impl->total_thickness(), c.total);
  EXPECT_DOUBLE_EQ(stack.impl->min_thickness(), c.minimum);
}

// For example, three_repeats gives 3 * (10 + 20) = 90, while negative_repeats gives 0 and not -60.
// The row thinnest_last puts the minimum at the end, so a search that looks at the first layer
// alone fails. The names become parts of test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, stack_thickness,
                         ::testing::Values(thickness_case{"three_repeats", 3, {10, 20}, 90, 10},
                                           thickness_case{"no_repeats", 0, {10, 20}, 0, 10},
                                           thickness_case{"no_layers", 3, {}, 0, 0},
                                           thickness_case{"thinnest_last", 1, {20, 30, 5}, 55, 5},
                                           thickness_case{"equal_layers", 2, {7, 7}, 28, 7},
                                           thickness_case{"negative_repeats", -2, {10, 20}, 0, 10}),
                         [](auto const& info) { return std::string(info.param.name); });

// The stack holds the same layer as the handle a, so a thickness set after the stack was built
// counts at the next call: 2 * 4 = 8. A total stored at construction would still give 20.
TEST(stack_thickness, follows_the_live_layer_thickness) {
  layer_t const a = thick_layer("a", 10);
  layerstack_t const stack = kestro::standins::layerstack(2, {a});
  set_thickness(a, 4);
  EXPECT_DOUBLE_EQ(stack.impl->total_thickness(), 8);
  EXPECT_DOUBLE_EQ(stack.impl->min_thickness(), 4);
}

TEST(stack_export, hands_the_layers_out_in_order_once_per_repetition) {
  layerstack_t const stack = kestro::standins::layerstack(3, {thick_layer("a", 10), thick_layer("b", 20)});
  exported_thicknesses got;
  stack.impl->export_stack(got.callback());
  EXPECT_EQ(got.values, (std::vector<double>{10, 20, 10, 20, 10, 20}));
  // The callback owns clones, not the stack's layers.
  for (auto const& l : got.layers) {
    // The pointer is cast to its event_dispatcher_i base first, because the address of a base can
    // differ from that of the whole object, and it is this number that is compared with the hash
    // of the stack's first layer.
    EXPECT_NE(reinterpret_cast<unsigned long>(static_cast<kestro::core::entities::event_dispatcher_i*>(l.get())),
              kestro::standins::layerstack_of(stack).layers[0].get_hash_int());
  }
}

// The repeat count is read again between repetitions, never inside one, so a callback may change
// it without cutting a repetition short.
TEST(stack_export, a_repeat_change_from_the_callback_applies_from_the_next_repetition) {
  layerstack_t const stack = kestro::standins::layerstack(3, {thick_layer("a", 10), thick_layer("b", 20)});
  setting_t repeats = repeats_of(stack);
  int calls = 0;
  stack.impl->export_stack([&](std::unique_ptr<abc_layer_i>&&) {
    if (++calls == 1) repeats.impl->set(1, false);   // within repetition 0: it still ends
  });
  EXPECT_EQ(calls, 2);

  // The count starts at 1 here. The second call hands out b, the last layer of repetition 0, and
  // raises the count to 2, so repetition 1 brings calls 3 and 4.
  calls = 0;
  repeats.impl->set(1, false);
  stack.impl->export_stack([&](std::unique_ptr<abc_layer_i>&&) {
    if (++calls == 2) repeats.impl->set(2, false);   // end of repetition 0: one more follows
  });
  EXPECT_EQ(calls, 4);
}

TEST(stack_export, zero_or_negative_repeats_export_nothing_and_no_layers_end_at_once) {
  for (int repeats : {0, -5}) {
    layerstack_t const stack = kestro::standins::layerstack(repeats, {thick_layer("a", 10)});
    exported_thicknesses got;
    stack.impl->export_stack(got.callback());
    EXPECT_TRUE(got.values.empty()) << repeats;
  }
  // Without layers the callback never runs, so nothing could end a loop over the largest int
  // except counting through it. Such a loop would show as a very slow test.
  layerstack_t const empty = kestro::standins::layerstack(std::numeric_limits<int>::max(), {});
  exported_thicknesses got;
  empty.impl->export_stack(got.callback());
  EXPECT_TRUE(got.values.empty());
}

TEST(stack_failures, a_repeat_count_that_is_not_an_int_is_a_variant_access_error) {
  // The setting holds the text "3", not the number. It is not converted: reading it as an int
  // throws.
  layerstack_t const stack = kestro::standins::layerstack(kestro::setting("Repetitions", std::string("3"), "", false),
                                                          {thick_layer("a", 10)});
  EXPECT_THROW(stack.impl->total_thickness(), std::bad_variant_access);
  exported_thicknesses got;
  EXPECT_THROW(stack.impl->export_stack(got.callback()), std::bad_variant_access);
  EXPECT_DOUBLE_EQ(stack.impl->min_thickness(), 10);  // the repeat count plays no part
}

TEST(stack_failures, a_layer_without_implementation_is_the_empty_implementation_error) {
  layerstack_t const stack = kestro::standins::layerstack(1, {thick_layer("a", 10), layer_t()});
  expect_empty_implementation_error([&] { stack.impl->total_thickness(); });
  expect_empty_implementation_error([&] { stack.impl->min_thickness(); });
  exported_thicknesses got;
  expect_empty_implementation_error([&] { stack.impl->export_stack(got.callback()); });
  // The export is not all or nothing. A caller that catches the error has already received the
  // layer of thickness 10.
  EXPECT_EQ(got.values, std::vector<double>{10});  // layers before the empty one were exported
}

TEST(layer_handles, a_value_change_of_the_thickness_reaches_the_layer_and_the_stack) {
  layer_t a = thick_layer("a", 10);
  layerstack_t stack = kestro::standins::layerstack(2, {a});
  // The counters are attached after the stack is built, so they count only what set_thickness
  // causes. One change gives one event at each level, although the stack repeats the layer twice.
  fixture::event_counter on_layer(a), on_stack(stack);
  set_thickness(a, 3);
  EXPECT_EQ(on_layer.value, 1);
  EXPECT_EQ(on_stack.value, 1);
}

TEST(layer_handles, clones_are_new_implementations_and_empty_clones_are_empty) {
  layerstack_t const stack = kestro::standins::layerstack(2, {thick_layer("a", 10)});
  std::unique_ptr<layerstack_t> copy(stack.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), stack.get_hash_int());
  EXPECT_NE(kestro::standins::layerstack_of(*copy).layers[0].get_hash_int(), kestro::standins::layerstack_of(stack).layers[0].get_hash_int());
  // The repeat count of the copy is its own: 5 * 10 = 50 there, while the source stays at 2.
  repeats_of(*copy).impl->set(5, false);
  EXPECT_EQ(repeats_of(stack).get<int>(), 2);
  EXPECT_DOUBLE_EQ(copy->impl->total_thickness(), 50);

  // The result of clone is dereferenced here, so even an empty handle has to give back a new
  // handle and not a null pointer.
  EXPECT_FALSE(std::unique_ptr<layer_t>(layer_t().clone())->impl);
  EXPECT_FALSE(std::unique_ptr<layerstack_t>(layerstack_t().clone())->impl);
  EXPECT_FALSE(std::unique_ptr<material_t>(material_t().clone())->impl);
  EXPECT_FALSE(std::unique_ptr<unitcell_t>(unitcell_t().clone())->impl);
}

TEST(material_handles, reset_of_variables_reaches_the_implementation_and_an_empty_handle_does_nothing) {
  kestro::core::variable_t old_v = fixture::tree::named_variable("x", true);
  kestro::core::variable_t new_v = fixture::tree::named_variable("y", true);
  material_t material = kestro::standins::material({thickness("m", 1)}, {old_v});
  ASSERT_TRUE(material.has(old_v));
  material.reset(old_v, new_v);
  EXPECT_FALSE(material.has(old_v));
  EXPECT_TRUE(material.has(new_v));

  // An empty handle has nowhere to keep a variable, so reset must neither throw nor make has true
  // for the new one.
  material_t empty;
  empty.reset(old_v, new_v);
  EXPECT_FALSE(empty.has(new_v));
}

TEST(material_handles, materials_and_unit_cells_walk_their_parameters_and_clone) {
  // Both handles hold the same parameter p. Their clones are compared by the identity of the
  // implementation only, which says nothing about whether p itself is copied.
  parameter_t const p = thickness("p", 1);
  unitcell_t const cell = kestro::standins::unitcell({p});
  material_t const material = kestro::standins::material({p}, {});
  EXPECT_EQ(fixture::ids(cell.parameters()), fixture::ids(std::vector<parameter_t>{p}));
  EXPECT_EQ(fixture::ids(material.parameters()), fixture::ids(std::vector<parameter_t>{p}));
  std::unique_ptr<unitcell_t> cell_copy(cell.clone());
  EXPECT_NE(cell_copy->get_hash_int(), cell.get_hash_int());
  std::unique_ptr<material_t> material_copy(material.clone());
  EXPECT_NE(material_copy->get_hash_int(), material.get_hash_int());
}

} // namespace
