// The multilayer: index edits, events and their relays, thickness, exports,
// walks, clones and records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/serialization/handler_registry.hpp"
#include "layer_fixtures.hpp"
#include "scattering/layers/multilayer.hpp"

// Ties a text name to the handler type. The name is written into the saved records, and the record
// tests below compare it, so both must change together.
KESTRO_HANDLER_NAME("test_multilayer_handler",
                    kestro::scattering::multilayer::multilayer_h<kestro::scattering::multilayer_t>);

namespace {

using namespace layer_fixtures;
using kestro::scattering::multilayer_t;
using entity_interface = fixture::entity_interface;
namespace s = kestro::core::serialization;

/// air | A (a1 10, a2 20; 2 repeats) | B (b1 5; 1 repeat) | C (c1 7; 1 repeat) | si
struct sample {
  // Members are initialised in the order of declaration, so the layers must stay above the stacks,
  // and the stacks' parts and the two ends above whatever is built from them.
  layer_t air = thick_layer("air", 0);
  layer_t si = thick_layer("si", 1000);
  layer_t a1 = thick_layer("a1", 10);
  layer_t a2 = thick_layer("a2", 20);
  layer_t b1 = thick_layer("b1", 5);
  layer_t c1 = thick_layer("c1", 7);
  layerstack_t A = kestro::standins::layerstack(2, {a1, a2});
  layerstack_t B = kestro::standins::layerstack(1, {b1});
  layerstack_t C = kestro::standins::layerstack(1, {c1});
  // Starts with the two ends and no stacks. The handles kept in this struct share their
  // implementations with the parts placed in ml, so a test can change a1 or compare A from
  // outside.
  multilayer_t ml = kestro::multilayer(air, si);

  /// The multilayer with the given stacks added in order.
  multilayer_t& with(std::initializer_list<layerstack_t> stacks) {
    // Copies the handle, not the stack: the multilayer then holds the very stack the test holds,
    // which order() and ids() rely on. With A and B the total is 2 * (10 + 20) + 5 = 65.
    for (auto const& st : stacks) ml.impl->add(layerstack_t(st));
    return ml;
  }
  /// Identities of the multilayer's stacks, in order.
  std::vector<unsigned long> order() const {
    // Goes through size and get, so a comparison with ids() checks the count, the order and the
    // identity of the stacks at once.
    std::vector<unsigned long> out;
    for (unsigned long i = 0; i < ml.impl->size(); ++i) out.push_back(ml.impl->get(i).get_hash_int());
    return out;
  }
  static std::vector<unsigned long> ids(std::initializer_list<layerstack_t> stacks) {
    std::vector<unsigned long> out;
    for (auto const& st : stacks) out.push_back(st.get_hash_int());
    return out;
  }
};

// --- index rules ---------------------------------------------------------------

TEST(multilayer_index, insert_at_size_appends_and_between_stacks_inserts) {
  // The list grows from A to A C, then A B C, then C A B C. Index 1 is the end at the first insert
  // and a place between two stacks at the second. C may stand at two positions.
  sample t;
  t.with({t.A});
  t.ml.impl->insert(1, layerstack_t(t.C));
  t.ml.impl->insert(1, layerstack_t(t.B));
  t.ml.impl->insert(0, layerstack_t(t.C));
  EXPECT_EQ(t.order(), sample::ids({t.C, t.A, t.B, t.C}));
}

// One call that must be refused. It gets the multilayer and the sample, so that it can pass one of
// the sample's stacks.
struct bad_index_case {
  char const* name;
  std::function<void(multilayer_t&, sample&)> call;
  friend void PrintTo(bad_index_case const& c, std::ostream* os) { *os << c.name; }
};

class multilayer_bad_index : public ::testing::TestWithParam<bad_index_case> {};

// The multilayer holds one stack, so index 0 is the only valid one, except that insert also takes
// 1. After the error the list must be as before and no event may have fired: the index has to be
// checked before the edit starts.
TEST_P(multilayer_bad_index, fails_with_the_index_message_before_anything_changes) {
  sample t;
  t.with({t.A});
  fixture::event_counter events(t.ml);
  try {
    GetParam().call(t.ml, t);
    // Reached only if the call returns. An exception of another type is not caught below and fails
    // the test as well.
    ADD_FAILURE() << "no error";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "Wrong multilayer index");
  }
  EXPECT_EQ(t.order(), sample::ids({t.A}));
  EXPECT_EQ(events.state, 0);
}

// Insert needs index 2 to fail, because inserting at the size appends; the others already fail at
// 1. The huge index is the largest unsigned long, where adding one wraps to 0 and a conversion to
// a signed type may turn negative, so a check done that way would let it through.
INSTANTIATE_TEST_SUITE_P(
    operations, multilayer_bad_index,
    ::testing::Values(
        bad_index_case{"insert_past_size", [](multilayer_t& m, sample& t) { m.impl->insert(2, layerstack_t(t.B)); }},
        bad_index_case{"get_at_size", [](multilayer_t& m, sample&) { m.impl->get(1); }},
        bad_index_case{"set_at_size", [](multilayer_t& m, sample& t) { m.impl->set(1, layerstack_t(t.B)); }},
        bad_index_case{"erase_at_size", [](multilayer_t& m, sample&) { m.impl->erase(1); }},
        bad_index_case{"move_up_at_size", [](multilayer_t& m, sample&) { m.impl->move_up(1); }},
        bad_index_case{"move_down_at_size", [](multilayer_t& m, sample&) { m.impl->move_down(1); }},
        bad_index_case{"huge_index", [](multilayer_t& m, sample&) { m.impl->get(~0ul); }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(multilayer_index, get_on_an_empty_multilayer_fails) {
  sample t;
  try {
    t.ml.impl->get(0);
    ADD_FAILURE() << "no error";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "Wrong multilayer index");
  }
}

// Up means towards index 0. From A B C, move_up(2) gives A C B and move_down(0) then gives C A B.
// Moving the first stack up or the last one down is a valid index with nothing to swap, so it
// raises no error and no event.
TEST(multilayer_moves, swap_neighbours_and_edge_moves_change_and_fire_nothing) {
  sample t;
  t.with({t.A, t.B, t.C});
  fixture::event_counter events(t.ml);
  t.ml.impl->move_up(2);
  EXPECT_EQ(t.order(), sample::ids({t.A, t.C, t.B}));
  t.ml.impl->move_down(0);
  EXPECT_EQ(t.order(), sample::ids({t.C, t.A, t.B}));
  EXPECT_EQ(events.state, 2);
  t.ml.impl->move_up(0);
  t.ml.impl->move_down(2);
  EXPECT_EQ(t.order(), sample::ids({t.C, t.A, t.B}));
  EXPECT_EQ(events.state, 2);
}

// --- edits and events ------------------------------------------------------------

TEST(multilayer_events, every_edit_fires_state_changed_once) {
  sample t;
  fixture::event_counter events(t.ml);
  // The edits run in this order and depend on each other: add gives A, insert B A, set B C,
  // move_up C B, erase B, and erase_all an empty list. The second erase_all finds nothing to
  // remove and must still fire.
  std::vector<std::pair<char const*, std::function<void()>>> const edits{
      {"add", [&] { t.ml.impl->add(layerstack_t(t.A)); }},
      {"insert", [&] { t.ml.impl->insert(0, layerstack_t(t.B)); }},
      {"set", [&] { t.ml.impl->set(1, layerstack_t(t.C)); }},
      {"set_frgr", [&] { t.ml.impl->set_frgr(thick_layer("vacuum", 0)); }},
      {"set_bkgr", [&] { t.ml.impl->set_bkgr(thick_layer("glass", 500)); }},
      {"move_up", [&] { t.ml.impl->move_up(1); }},
      {"erase", [&] { t.ml.impl->erase(0); }},
      {"erase_all", [&] { t.ml.impl->erase_all(); }},
      {"erase_all_again", [&] { t.ml.impl->erase_all(); }},
  };
  for (auto const& [name, edit] : edits) {
    // Comparing with the count just before each edit keeps a wrong count in one edit from failing
    // the ones after it.
    int const before = events.state;
    edit();
    EXPECT_EQ(events.state, before + 1) << name;
  }
  EXPECT_EQ(t.ml.impl->size(), 0u);
}

TEST(multilayer_events, a_change_inside_a_stack_arrives_until_it_is_erased_or_replaced) {
  sample t;
  t.with({t.A});
  fixture::event_counter events(t.ml);
  set_thickness(t.a1, 11);
  EXPECT_EQ(events.value, 1);

  // Putting B in the place of A has to cut the relay from A and make one from B. The next change
  // of a1 therefore adds nothing, while the change of b1 raises the count to 2.
  t.ml.impl->set(0, layerstack_t(t.B));
  set_thickness(t.a1, 12);
  EXPECT_EQ(events.value, 1);
  set_thickness(t.b1, 6);
  EXPECT_EQ(events.value, 2);

  // The test still holds b1 and its stack, so both live on after the erase. Only the relay is
  // gone.
  t.ml.impl->erase(0);
  set_thickness(t.b1, 7);
  EXPECT_EQ(events.value, 2);
}

TEST(multilayer_events, foreground_and_background_changes_arrive_and_stop_when_replaced) {
  sample t;
  fixture::event_counter events(t.ml);
  // Each new thickness differs from the old one, so each of the two calls is a real change and
  // gives one event.
  set_thickness(t.air, 1);
  set_thickness(t.si, 999);
  EXPECT_EQ(events.value, 2);
  t.ml.impl->set_frgr(thick_layer("vacuum", 0));
  t.ml.impl->set_bkgr(thick_layer("glass", 500));
  // The old ends are still alive in the sample. A relay left behind by the replacement would raise
  // the count above 2.
  set_thickness(t.air, 2);
  set_thickness(t.si, 998);
  EXPECT_EQ(events.value, 2);
}

/// How many state changes a multilayer had fired when a part was released.
struct release_log {
  // Points into an event counter made later than the part, so it stays null until that counter
  // exists.
  int const* heard = nullptr;
  // Stays -1 when no release was recorded, which tells that case from a release before the first
  // event, recorded as 0.
  int heard_at_release = -1;
};

/// A part that writes to its log when it is released.
template <class Part>
struct counting_on_release : Part {
  using Part::Part;
  release_log* log = nullptr;
  // Runs when the last owner lets the part go. A part without a log, or with a log that has no
  // counter yet, is destroyed without writing anything.
  ~counting_on_release() override {
    if (log && log->heard) log->heard_at_release = *log->heard;
  }
};

// A part replaced by set, set_frgr or set_bkgr is released after the
// multilayer's event, so that what its release runs finds the change made and
// told.
TEST(multilayer_events, a_replaced_part_is_released_after_the_event) {
  enum class which { stack, foreground, background };
  for (which const part : {which::stack, which::foreground, which::background}) {
    SCOPED_TRACE(static_cast<int>(part));
    // Declared before the parts, because a part writes here when it is destroyed and the log must
    // outlive it.
    release_log log;
    // Both parts are made in every pass and both go into the multilayer, but only the one under
    // test is given a log.
    auto stack_made = std::make_unique<counting_on_release<kestro::standins::layerstack_h>>(
        kestro::setting("Repetitions", 1, "", false), std::vector<layer_t>{thick_layer("s1", 3)});
    auto layer_made =
        std::make_unique<counting_on_release<kestro::standins::layer_h>>(kestro::standins::free_parameter("t", 1, 0, 10));
    (part == which::stack ? stack_made->log : layer_made->log) = &log;
    // The counting layer goes to the background only when that is the end under test; in the other
    // two passes it is the foreground.
    multilayer_t ml = part == which::background
                          ? kestro::multilayer(thick_layer("air", 0), layer_t(std::move(layer_made)))
                          : kestro::multilayer(layer_t(std::move(layer_made)), thick_layer("si", 1000));
    // The handle is moved in and no copy is kept in the test, so the multilayer is the only owner.
    // Otherwise the replacement below would not release the part.
    ml.impl->add(layerstack_t(std::move(stack_made)));
    fixture::event_counter events(ml);
    // The counter is attached after add, so the event of the replacement is the first it hears.
    log.heard = &events.state;
    switch (part) {
    case which::stack:
      ml.impl->set(0, kestro::standins::layerstack(1, {thick_layer("s2", 4)}));
      break;
    case which::foreground:
      ml.impl->set_frgr(thick_layer("vacuum", 0));
      break;
    case which::background:
      ml.impl->set_bkgr(thick_layer("glass", 500));
      break;
    }
    // A 1 means the event had been counted when the part was destroyed. A 0 would mean the part
    // went first, and -1 that something still held it.
    EXPECT_EQ(log.heard_at_release, 1);
    EXPECT_EQ(events.state, 1);
  }
}

// One relay serves both ends, so a change of the shared layer arrives once, not twice. The relay
// has to last as long as either end holds the layer.
TEST(multilayer_shared_parts, a_layer_at_both_ends_relays_once_and_keeps_relaying_while_one_end_holds_it) {
  sample t;
  layer_t const both = thick_layer("both", 1);
  multilayer_t ml = kestro::multilayer(both, both);
  fixture::event_counter events(ml);
  set_thickness(both, 2);
  EXPECT_EQ(events.value, 1);

  ml.impl->set_frgr(thick_layer("vacuum", 0));
  set_thickness(both, 3);
  EXPECT_EQ(events.value, 2);

  // The background still holds the layer, so its relay already exists. Putting the layer back in
  // front must not add a second one, which would make the count 4 here.
  ml.impl->set_frgr(layer_t(both));
  set_thickness(both, 4);
  EXPECT_EQ(events.value, 3);

  // Now both ends let the layer go, in two steps. After the second one nothing holds it, and the
  // count stays at 3.
  ml.impl->set_bkgr(thick_layer("glass", 0));
  ml.impl->set_frgr(thick_layer("vacuum", 0));
  set_thickness(both, 5);
  EXPECT_EQ(events.value, 3);
}

// The rule for the two ends holds for positions in the list too. A stands at 0 and 2, and erasing
// the first leaves B A with the relay of A still in place.
TEST(multilayer_shared_parts, a_repeated_stack_relays_once_until_its_last_position_goes) {
  sample t;
  t.with({t.A, t.B, t.A});
  fixture::event_counter events(t.ml);
  set_thickness(t.a1, 11);
  EXPECT_EQ(events.value, 1);

  t.ml.impl->erase(0);
  set_thickness(t.a1, 12);
  EXPECT_EQ(events.value, 2);

  // The old and the new stack are the same object, and this is its last position. If the relay
  // were made first and then cut for the old stack, A would go silent.
  t.ml.impl->set(1, layerstack_t(t.A));  // the same stack into its own place
  set_thickness(t.a1, 13);
  EXPECT_EQ(events.value, 3);

  t.ml.impl->set(1, layerstack_t(t.C));
  set_thickness(t.a1, 14);
  EXPECT_EQ(events.value, 3);
}

TEST(multilayer_shared_parts, erase_all_drops_a_repeated_stack_and_keeps_the_ends) {
  sample t;
  t.with({t.A, t.A});
  // A is met twice while the list is cleared, but it has only one relay to drop. The ends are no
  // part of the list, so of the two changes below only that of air is heard.
  t.ml.impl->erase_all();
  fixture::event_counter events(t.ml);
  set_thickness(t.a1, 11);
  set_thickness(t.air, 3);
  EXPECT_EQ(events.value, 1);
}

// A handle without implementation has nothing to relay from, so it is refused at the door. The
// check comes before the edit: the list, the foreground and the event count stay as they were.
TEST(multilayer_failures, parts_without_implementation_are_refused_before_anything_changes) {
  sample t;
  t.with({t.A});
  fixture::event_counter events(t.ml);
  expect_empty_implementation_error([&] { t.ml.impl->add(layerstack_t()); });
  expect_empty_implementation_error([&] { t.ml.impl->insert(0, layerstack_t()); });
  expect_empty_implementation_error([&] { t.ml.impl->set(0, layerstack_t()); });
  expect_empty_implementation_error([&] { t.ml.impl->set_frgr(layer_t()); });
  expect_empty_implementation_error([&] { t.ml.impl->set_bkgr(layer_t()); });
  EXPECT_EQ(t.order(), sample::ids({t.A}));
  EXPECT_EQ(t.ml.impl->get_frgr().get_hash_int(), t.air.get_hash_int());
  EXPECT_EQ(events.state, 0);
}

TEST(multilayer_failures, an_empty_stack_in_the_list_is_skipped_by_walks_and_refused_by_the_rest) {
  sample t;
  t.with({t.A});
  // The list of stacks is a member of the implementation, not reachable through the interface. The
  // cast is needed because add, insert and set all refuse an empty stack.
  auto& impl = dynamic_cast<kestro::scattering::multilayer::multilayer_h<multilayer_t>&>(*t.ml.impl);
  impl.stacks.emplace_back();  // only a loaded record can put one there
  std::vector<entity_interface*> seen;
  // A depth of 1 covers the multilayer and its direct parts. The walk passes over the empty stack,
  // while size still counts it.
  t.ml.iterate_entities([&](entity_interface* e) { seen.push_back(e); }, 1);
  EXPECT_EQ(seen.size(), 4u);  // the multilayer, air, A, si
  expect_empty_implementation_error([&] { t.ml.impl->total_thickness(); });
  expect_empty_implementation_error([&] { t.ml.impl->min_thickness(); });
  // Both the erase of the empty stack and the clearing of the whole list fail, and neither removes
  // anything, the good stack included: the size is still 2.
  expect_empty_implementation_error([&] { t.ml.impl->erase(1); });
  expect_empty_implementation_error([&] { t.ml.impl->erase_all(); });
  EXPECT_EQ(t.ml.impl->size(), 2u);
}

// --- thickness and exports -----------------------------------------------------------

TEST(multilayer_thickness, totals_the_stacks_and_finds_their_thinnest_layer) {
  sample t;
  // The ends count in neither result: without stacks the total is 0 although si is 1000 thick.
  EXPECT_EQ(t.ml.impl->total_thickness(), 0);
  EXPECT_EQ(t.ml.impl->min_thickness(), 0);

  layerstack_t const thick = kestro::standins::layerstack(3, {thick_layer("x", 10), thick_layer("y", 20)});
  layerstack_t const thin = kestro::standins::layerstack(1, {thick_layer("z", 5)});
  // The total is 3 * (10 + 20) + 1 * 5 = 95. The minimum is 5, not the 0 of air, since only layers
  // inside stacks are compared.
  t.with({thick, thin});
  EXPECT_DOUBLE_EQ(t.ml.impl->total_thickness(), 95);
  EXPECT_DOUBLE_EQ(t.ml.impl->min_thickness(), 5);

  // A stack repeated 0 times adds nothing, but its thinnest layer counts.
  t.ml.impl->add(kestro::standins::layerstack(0, {thick_layer("w", 2)}));
  EXPECT_DOUBLE_EQ(t.ml.impl->total_thickness(), 95);
  EXPECT_DOUBLE_EQ(t.ml.impl->min_thickness(), 2);
}

// The three exports append to one collector, so calling them in this order gives the whole sample
// from front to back. A comes out as 10 20 10 20, B as 5, and the stack repeated 0 times leaves no
// 99.
TEST(multilayer_exports, flatten_the_stacks_top_down_and_hand_out_the_ends_separately) {
  sample t;
  t.with({t.A, t.B, kestro::standins::layerstack(0, {thick_layer("none", 99)})});
  exported_thicknesses whole;
  t.ml.impl->export_foreground(whole.callback());
  t.ml.impl->export_multilayer(whole.callback());
  t.ml.impl->export_substrate(whole.callback());
  EXPECT_EQ(whole.values, (std::vector<double>{0, 10, 20, 10, 20, 5, 1000}));
}

TEST(multilayer_exports, an_empty_end_is_the_empty_implementation_error) {
  // Building a multilayer with empty ends is allowed, although set_frgr and set_bkgr refuse them.
  // The error comes only when an end is exported; export_multilayer does not touch the ends and
  // hands out nothing here.
  multilayer_t ml = kestro::multilayer(layer_t(), layer_t());
  exported_thicknesses got;
  expect_empty_implementation_error([&] { ml.impl->export_foreground(got.callback()); });
  expect_empty_implementation_error([&] { ml.impl->export_substrate(got.callback()); });
  ml.impl->export_multilayer(got.callback());
  EXPECT_TRUE(got.values.empty());
}

// --- walks and clones ------------------------------------------------------------------

TEST(multilayer_walks, visit_the_foreground_the_stacks_in_order_and_the_background) {
  sample t;
  t.with({t.A, t.B});
  std::vector<unsigned long> seen;
  auto record = [&](entity_interface* e) {
    // The walk gives entity interfaces, while the identity belongs to the dispatcher interface, so
    // the cast crosses from one base of the object to the other.
    seen.push_back(dynamic_cast<kestro::core::event_dispatcher_interface_t*>(e)->get_hash_int());
  };
  t.ml.iterate_entities(record, 1);
  EXPECT_EQ(seen, (std::vector<unsigned long>{t.ml.get_hash_int(), t.air.get_hash_int(), t.A.get_hash_int(),
                                              t.B.get_hash_int(), t.si.get_hash_int()}));
  seen.clear();
  // Each entity comes before its own parts. A depth of 2 reaches the thickness parameters of the
  // ends and the layers of the stacks; the parameters of those layers lie one level deeper and are
  // left out. The repeat counts do not appear in the walk.
  t.ml.iterate_entities(record, 2);
  EXPECT_EQ(seen, (std::vector<unsigned long>{t.ml.get_hash_int(), t.air.get_hash_int(),
                                              layer_of(t.air).thickness_parameter.get_hash_int(),
                                              t.A.get_hash_int(), t.a1.get_hash_int(), t.a2.get_hash_int(),
                                              t.B.get_hash_int(), t.b1.get_hash_int(), t.si.get_hash_int(),
                                              layer_of(t.si).thickness_parameter.get_hash_int()}));
}

TEST(multilayer_clones, own_every_part_and_share_none_between_positions) {
  sample t;
  // The same layer at both ends and A at two positions make a source with shared parts, which is
  // what the checks on separate parts need.
  t.ml = kestro::multilayer(t.air, t.air);
  t.with({t.A, t.B, t.A});
  std::unique_ptr<multilayer_t> copy(t.ml.clone());
  ASSERT_TRUE(copy->impl);
  EXPECT_NE(copy->get_hash_int(), t.ml.get_hash_int());
  EXPECT_NE(copy->impl->get_frgr().get_hash_int(), t.air.get_hash_int());
  EXPECT_NE(copy->impl->get_bkgr().get_hash_int(), t.air.get_hash_int());
  for (unsigned long i = 0; i < 3; ++i)
    EXPECT_NE(copy->impl->get(i).get_hash_int(), t.ml.impl->get(i).get_hash_int()) << i;
  // A part the source holds at two positions is two parts in the copy.
  EXPECT_NE(copy->impl->get_frgr().get_hash_int(), copy->impl->get_bkgr().get_hash_int());
  EXPECT_NE(copy->impl->get(0).get_hash_int(), copy->impl->get(2).get_hash_int());
  EXPECT_DOUBLE_EQ(copy->impl->total_thickness(), t.ml.impl->total_thickness());

  // The copy is wired to each of its own parts once; the source hears nothing
  // of them. (The layers' free thickness parameters are shared by the cloning
  // rule, so the copy's own repeat counts are what change here.) Changing the
  // copy's first stack leaves its third, and the source, as they were.
  fixture::event_counter on_copy(*copy), on_source(t.ml);
  // The first stack of the copy becomes 5 * 30 = 150, while the third stays at 2 * 30 = 60. Had
  // the two remained one stack, both would show 150. A repeat count arrives as a state change,
  // unlike a thickness, which arrives as a value change.
  repeats_of(copy->impl->get(0)).impl->set(5, false);
  EXPECT_EQ(on_copy.state, 1);
  EXPECT_EQ(on_source.state, 0);
  EXPECT_DOUBLE_EQ(copy->impl->get(0).impl->total_thickness(), 150);
  EXPECT_DOUBLE_EQ(copy->impl->get(2).impl->total_thickness(), 60);
  EXPECT_EQ(repeats_of(t.A).get<int>(), 2);
  // This shows that the third stack has a relay of its own. The sum is then 5 * 30 + 1 * 5 + 3 *
  // 30 = 245.
  repeats_of(copy->impl->get(2)).impl->set(3, false);
  EXPECT_EQ(on_copy.state, 2);
  EXPECT_DOUBLE_EQ(copy->impl->total_thickness(), 150 + 5 + 90);

  // The list itself is separate too: erasing from the copy leaves three stacks in the source.
  copy->impl->erase(0);
  EXPECT_EQ(copy->impl->size(), 2u);
  EXPECT_EQ(t.order(), sample::ids({t.A, t.B, t.A}));

  EXPECT_FALSE(std::unique_ptr<multilayer_t>(multilayer_t().clone())->impl);
}

/// A layer whose clone owns a new free thickness parameter.
class deep_layer_h : public kestro::standins::layer_h {
public:
  using layer_h::layer_h;
  // The base copy still refers to the free parameter of the source, so it is replaced here by a
  // clone. The raw pointer from do_clone goes straight into a unique_ptr, which owns it from then
  // on.
  deep_layer_h(deep_layer_h const& other) : layer_h(other) {
    thickness_parameter = parameter_t(std::unique_ptr<parameter_t::implementation_interface>(
        other.thickness_parameter.impl->do_clone()));
  }
  // Needed so that cloning through the base gives a deep_layer_h; the inherited version would not
  // run the copy constructor above. The caller takes ownership of the pointer.
  deep_layer_h* do_clone() const override { return new deep_layer_h(*this); }
};

TEST(multilayer_clones, list_their_own_parameters) {
  // A source whose handle has collected its parameters (no edit since).
  parameter_t const p = thickness("p", 4);
  auto impl = std::make_unique<kestro::scattering::multilayer::multilayer_h<multilayer_t>>(
      layer_t(std::make_unique<deep_layer_h>(p)), layer_t());
  multilayer_t const source(std::move(impl));
  // This call must come before the clone: it makes the source collect its list, so a copy that
  // took the list over would name p and not its own parameter.
  ASSERT_EQ(fixture::ids(source.parameters()), std::vector<unsigned long>{p.get_hash_int()});

  std::unique_ptr<multilayer_t> copy(source.clone());
  unsigned long const copied_p = layer_of(copy->impl->get_frgr()).thickness_parameter.get_hash_int();
  // Makes sure the two parameters really differ. Without this the last check could not tell a list
  // of the copy's own from one carried over.
  ASSERT_NE(copied_p, p.get_hash_int());
  // The list must hold exactly one parameter. The empty background adds none, and p must not be
  // left beside the new one.
  EXPECT_EQ(fixture::ids(copy->parameters()), std::vector<unsigned long>{copied_p});
}

// A replacement fires no event, so the stack and multilayer above a layer hear
// nothing when the layer alone is given a new parameter; their parameter lists
// must still name the new one, and a shake must move it.
TEST(multilayer_replacement, made_on_a_layer_reaches_the_lists_of_every_entity_above_it) {
  auto l = thick_layer("l", 10);
  parameter_t const old_p = layer_of(l).thickness_parameter;
  // The stack shares the layer with the handle l, so the reset below changes the layer inside the
  // stack and the multilayer as well.
  auto stack = kestro::standins::layerstack(1, {l});
  auto ml = kestro::multilayer(thick_layer("air", 0), thick_layer("si", 1000));
  ml.impl->add(layerstack_t(stack));
  // The three are the thickness parameters of air, l and si.
  ASSERT_EQ(ml.parameters().size(), 3u);  // the lists are made now
  parameter_t const new_p = thickness("new", 44);
  l.reset(old_p, new_p);

  // Asks for exactly one occurrence, so a parameter listed twice fails as well as one that is
  // absent.
  auto const holds = [](std::vector<parameter_t> const& list, parameter_t const& p) {
    return std::ranges::count(fixture::ids(list), p.get_hash_int()) == 1;
  };
  for (auto const& [name, list] : {std::pair{"stack", stack.parameters()}, std::pair{"multilayer", ml.parameters()}}) {
    EXPECT_TRUE(holds(list, new_p)) << name;
    EXPECT_FALSE(holds(list, old_p)) << name;
  }
  // Still 3: the new parameter took the place of the old one and was not added next to it.
  EXPECT_EQ(ml.parameters().size(), 3u);
  EXPECT_TRUE(stack.has(new_p));
  double const before = new_p.impl->value();
  // One shake may leave the value where it was, so up to five are tried. The loop ends at the
  // first change.
  for (int i = 0; i < 5 && new_p.impl->value() == before; ++i) stack.shake();
  EXPECT_NE(new_p.impl->value(), before);
  // The old parameter is no longer part of the stack, so shaking must not move it from the 10 it
  // was made with.
  EXPECT_EQ(old_p.impl->value(), 10.0);
}

// --- records -----------------------------------------------------------------------------

class multilayer_records : public ::testing::Test {
protected:
  // Loading finds a handler class by the name in the record, so the layer classes and the
  // multilayer handler have to be registered first. This runs before each test of the suite, so
  // the same classes are registered repeatedly.
  void SetUp() override {
    register_record_classes();
    s::register_handler_class<kestro::scattering::multilayer::multilayer_h<multilayer_t>>();
  }
};

TEST_F(multilayer_records, keep_order_values_names_and_sharing_and_are_wired_on_load) {
  sample t;
  t.with({t.A, t.B, t.A});
  t.ml.set_name("sample");
  std::string const bytes = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, t.ml); });

  s::binary_input_archive in(bytes.data(), bytes.size());
  multilayer_t loaded;
  s::load_entity_handle(in, loaded);
  // The load must use up exactly what was saved. Bytes left over would mean that the writer and
  // the reader disagree about the layout.
  EXPECT_EQ(in.bytes_left(), 0u);
  ASSERT_TRUE(loaded.impl);
  EXPECT_EQ(loaded.name(), "sample");
  ASSERT_EQ(loaded.impl->size(), 3u);
  EXPECT_DOUBLE_EQ(loaded.impl->get(0).impl->total_thickness(), 60);
  EXPECT_DOUBLE_EQ(loaded.impl->get(1).impl->total_thickness(), 5);
  // The stack saved at two positions comes back as one stack at both, not as two equal ones.
  EXPECT_EQ(loaded.impl->get(0).get_hash_int(), loaded.impl->get(2).get_hash_int());
  EXPECT_DOUBLE_EQ(loaded.impl->get_frgr().impl->thickness(), 0);
  EXPECT_DOUBLE_EQ(loaded.impl->get_bkgr().impl->thickness(), 1000);

  fixture::event_counter events(loaded);
  // This handle keeps the stack reachable after erase(0) below. The stack then still stands at the
  // last position, so its relay has to go on working.
  layerstack_t a = loaded.impl->get(0);
  set_thickness(kestro::standins::layerstack_of(a).layers[0], 3);
  EXPECT_EQ(events.value, 1);  // the stack at two places relays once
  loaded.impl->erase(0);
  set_thickness(kestro::standins::layerstack_of(a).layers[0], 4);
  EXPECT_EQ(events.value, 2);
}

TEST_F(multilayer_records, start_with_the_handle_and_write_each_class_version_once) {
  sample t;
  t.with({t.A, t.B});
  std::string const one = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, t.ml); });
  ASSERT_GT(one.size(), 35u);
  // The record starts with the class version of multilayer_t, then the first pointer id, 4 bytes
  // each, so the name begins at offset 8.
  EXPECT_EQ(one.substr(0, 8), record_fixtures::u32(0) + record_fixtures::u32(0x80000001u));
  // The length 31 is the 23 characters of the handler name plus the 8 bytes that text adds to
  // them.
  EXPECT_EQ(one.substr(8, 31), record_fixtures::text("test_multilayer_handler"));

  sample u;
  u.with({u.A, u.B});
  // The second record repeats no class version. Classes met: multilayer_t,
  // multilayer_h, abc_multilayer_i, setting_t, the text and int setting
  // classes, layer_t, the layer class, parameter_t, the free parameter class,
  // abc_parameter_i, layerstack_t, the stack class: 13 versions.
  auto [first, second] = save_two_and_load(t.ml, u.ml, 13);
  // The second record has to load completely although it relies on versions written in the first:
  // 2 * (10 + 20) + 5 = 65.
  EXPECT_DOUBLE_EQ(second.impl->total_thickness(), 65);
  EXPECT_NE(first.get_hash_int(), second.get_hash_int());
}

// Pins the order of the fields. Moving, adding or dropping one in save fails here, even when load
// is changed to match and a round trip still works.
TEST_F(multilayer_records, lay_out_the_constrained_part_the_two_ends_the_count_and_the_stacks) {
  sample t;
  t.with({t.A, t.B});
  std::string const bytes = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, t.ml); });

  // Read the record back field by field, with the generic readers for the
  // nested records only.
  s::binary_input_archive in(bytes.data(), bytes.size());
  EXPECT_EQ(s::load_uint32(in), 0u);            // class version of multilayer_t
  EXPECT_EQ(s::load_uint32(in), 0x80000001u);   // first pointer id
  std::string name;
  s::load_string(in, name);
  EXPECT_EQ(name, "test_multilayer_handler");
  EXPECT_EQ(s::load_uint32(in), 0u);            // class version of multilayer_h
  EXPECT_EQ(s::load_uint32(in), 0u);            // class version of abc_multilayer_i
  // Serves only as a target for the constrained part. The qualified call skips virtual dispatch,
  // so it reads that part alone and leaves the ends and the stacks in the archive.
  kestro::scattering::multilayer::multilayer_h<multilayer_t> scratch;
  scratch.kestro::core::entities::constrained_entity_i::load(in, 0);
  layer_t top, bottom;
  // The nested handles must be read from the same archive and in the saved order, foreground
  // first, since each read starts where the last one stopped.
  s::load_handle(in, top);
  s::load_handle(in, bottom);
  EXPECT_DOUBLE_EQ(top.impl->thickness(), 0);
  EXPECT_DOUBLE_EQ(bottom.impl->thickness(), 1000);
  // The count is a 64-bit number, and exactly that many stacks follow it.
  EXPECT_EQ(s::load_uint64(in), 2u);
  layerstack_t first, second;
  s::load_entity_handle(in, first);
  s::load_entity_handle(in, second);
  EXPECT_DOUBLE_EQ(first.impl->total_thickness(), 60);
  EXPECT_DOUBLE_EQ(second.impl->total_thickness(), 5);
  EXPECT_EQ(in.bytes_left(), 0u);
}

TEST_F(multilayer_records, a_truncated_record_fails_and_leaves_the_handle_unchanged) {
  sample t;
  t.with({t.A, t.B});
  std::string const bytes = record_fixtures::saved([&](auto& ar) { s::save_handle(ar, t.ml); });
  // The cuts drop the last byte, drop half of the record, and leave 9 bytes, which is one byte
  // into the handler name.
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t{9}}) {
    s::binary_input_archive in(bytes.data(), cut);
    // The target shares its implementation with t.ml, so an equal hash afterwards shows that the
    // failed load did not swap the implementation.
    multilayer_t target = t.ml;
    EXPECT_ANY_THROW(s::load_entity_handle(in, target)) << cut;
    EXPECT_EQ(target.get_hash_int(), t.ml.get_hash_int()) << cut;
  }
}

// A load into a live implementation reads the whole record before it takes
// anything, the Name included: a record cut anywhere leaves the multilayer
// with its own Name, parts, record and relays.
TEST_F(multilayer_records, a_cut_record_leaves_a_live_multilayer_as_it_was) {
  sample source;
  source.with({source.A, source.B});
  source.ml.set_name("from the record");
  // Saves the implementation alone, without the pointer id and handler name of a handle record, to
  // match the direct load into a live implementation below.
  std::string const bytes = record_fixtures::saved([&](auto& ar) { source.ml.impl->save(ar, 0); });
  sample t;
  t.with({t.C});
  t.ml.set_name("kept");
  // Saving the target again and comparing bytes also catches changes in fields that the single
  // checks do not look at, such as the background or a repeat count.
  auto const record_of_target = [&] { return record_fixtures::saved([&](auto& ar) { t.ml.impl->save(ar, 0); }); };
  std::string const before = record_of_target();
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t{9}}) {
    s::binary_input_archive in(bytes.data(), cut);
    // The same target takes all three failed loads in turn, so anything a failed load left behind
    // would also show in the next pass.
    EXPECT_ANY_THROW(t.ml.impl->load(in, 0)) << cut;
    EXPECT_EQ(t.ml.name(), "kept") << cut;
    EXPECT_EQ(t.order(), sample::ids({t.C})) << cut;
    EXPECT_EQ(t.ml.impl->get_frgr().get_hash_int(), t.air.get_hash_int()) << cut;
    EXPECT_EQ(record_of_target(), before) << cut;
  }
  fixture::event_counter events(t.ml);
  // Changes c1 from 7 to 8. Exactly one event shows that the three failed loads neither cut the
  // relay of C nor added another.
  set_thickness(kestro::standins::layerstack_of(t.C).layers[0], 8);
  EXPECT_EQ(events.value, 1);
}

} // namespace
