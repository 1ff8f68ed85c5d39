// Model and data stacks: editing, the relay of member events (one per member
// identity), sums, walks, clones and records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/fitting/stacks.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "fitting_fixtures.hpp"
#include "standins/impl/constraint.hpp"

namespace {

using namespace fitting_fixtures;
using kestro::core::data_t;
using kestro::core::datastack_t;
using kestro::core::model_t;
using kestro::core::modelstack_t;
using kestro::standins::data_set;
using kestro::standins::linear_model;
using kestro::standins::linear_model_of;
namespace s = kestro::core::serialization;
using modelstack_impl = kestro::core::model::modelstack_h<modelstack_t>;

// The cast to a reference throws std::bad_cast when the handle holds another implementation class,
// so a wrong fixture fails at once instead of reading foreign memory. The handle itself must not
// be empty, because it is dereferenced first. Tests use this to reach `models` and `positions_of`
// on the concrete class.
modelstack_impl& impl_of(modelstack_t const& m) { return dynamic_cast<modelstack_impl&>(*m.impl); }

/// The address a handler pointer record tracks for the stack's implementation.
void const* most_derived(modelstack_t const& m) { return dynamic_cast<void const*>(m.impl.get()); }

// Both counters append their label to one shared string, so "ms" fixes the sequence as well as the
// number of events: a second relay would give "mss", and a stack told first would give "sm".
TEST(stack_events, a_members_value_change_reaches_the_stack_after_the_members_own_hook) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 2);
  std::string order;
  event_counter member(m, &order, "m");
  stack.impl->add(model_t(m));
  // Made after add, so the state change that add fires is not in this counter. The single state
  // event expected at the end can then come only from the member's own dispatch.
  event_counter seen(stack, &order, "s");
  set_value(linear_model_of(m).a, 3.0);
  EXPECT_EQ(order, "ms");
  EXPECT_EQ(seen.value, 1);
  // A state change must arrive as a state change; it has its own relay beside the one for value
  // changes.
  m.dispatch_state_changed();
  EXPECT_EQ(seen.state, 1);
}

TEST(stack_events, add_fires_one_state_change_and_refuses_empty_handles_silently) {
  modelstack_t stack = kestro::standins::model_stack();
  event_counter seen(stack);
  stack.impl->add(linear_model("m", 1));
  EXPECT_EQ(seen.state, 1);
  EXPECT_EQ(error_of([&] { stack.impl->add(model_t()); }), "modelstack: empty model is not allowed");
  datastack_t data = kestro::standins::data_stack();
  EXPECT_EQ(error_of([&] { data.impl->add(data_t()); }), "datastack: empty data is not allowed");
  // Still the one event of the accepted add: a refused member throws before the model stack
  // changes or tells anyone, and the size below confirms that nothing was stored.
  EXPECT_EQ(seen.state, 1);
  EXPECT_EQ(stack.impl->size(), 1u);
}

TEST(stack_events, after_set_only_the_new_members_events_arrive) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t old_model = linear_model("old", 1), new_model = linear_model("new", 1);
  stack.impl->add(model_t(old_model));
  event_counter seen(stack);
  stack.impl->set(0, model_t(new_model));
  EXPECT_EQ(seen.state, 1);
  // The old model is still alive through the local handle, so it does fire here. A count of 0
  // therefore means that set cut the relay, not that the sender was gone.
  set_value(linear_model_of(old_model).a, 2.0);
  EXPECT_EQ(seen.value, 0);
  set_value(linear_model_of(new_model).a, 2.0);
  EXPECT_EQ(seen.value, 1);
  EXPECT_EQ(stack.impl->model(0).get_hash_int(), new_model.get_hash_int());
}

// The state count adds up as 1 for erase_all on the empty stack, 2 and 3 for the two adds, and 4
// for the second erase_all, which fires once however many members it removes.
TEST(stack_events, erase_all_fires_also_on_an_empty_stack_and_ends_every_relay) {
  modelstack_t stack = kestro::standins::model_stack();
  event_counter seen(stack);
  stack.impl->erase_all();
  EXPECT_EQ(seen.state, 1);
  model_t a = linear_model("a", 1), b = linear_model("b", 1);
  stack.impl->add(model_t(a));
  stack.impl->add(model_t(b));
  stack.impl->erase_all();
  EXPECT_EQ(seen.state, 4);
  set_value(linear_model_of(a).a, 2.0);
  set_value(linear_model_of(b).a, 2.0);
  EXPECT_EQ(seen.value, 0);
  EXPECT_EQ(stack.impl->size(), 0u);
}

/// A model whose release reads the stack it was erased from, as a bound
/// Python object's finaliser may: what it sees is recorded.
struct reading_on_release : kestro::standins::linear_model_h {
  // Both pointers are non-owning, so the test has to keep the stack and the vector alive until
  // this model is released.
  modelstack_t* stack = nullptr;
  std::vector<std::uint64_t>* seen = nullptr;
  reading_on_release(modelstack_t* s, std::vector<std::uint64_t>* out)
      : kestro::standins::linear_model_h("d", 2), stack(s), seen(out) {}
  // The walk runs in the middle of the removal, from inside the destructor. A position left with
  // an empty handle would be recorded as 0 and so differ from the expected lengths. Nothing may
  // throw here, because a destructor is noexcept by default and an escaping exception would end
  // the process.
  ~reading_on_release() override {
    stack->impl->iterate_models([this](model_t& m) { seen->push_back(m.impl ? m.impl->data_length() : 0); });
  }
};

TEST(stack_removal, a_member_released_by_a_removal_finds_the_stack_whole) {
  struct removal {
    char const* name;
    void (*run)(modelstack_t&);
    std::vector<std::uint64_t> seen;  // data lengths of the members left
  };
  // The members have data lengths 2, 3 and 4, and the first is the one that reads. After erase(0)
  // it must find exactly 3 and 4, already closed up; after erase_all it must find no member at
  // all.
  for (removal const& r : {removal{"erase", [](modelstack_t& s) { s.impl->erase(0); }, {3, 4}},
                           removal{"erase_all", [](modelstack_t& s) { s.impl->erase_all(); }, {}}}) {
    SCOPED_TRACE(r.name);
    modelstack_t stack = kestro::standins::model_stack();
    std::vector<std::uint64_t> seen{99};
    // The stack gets the only handle to this model. If the test kept a copy, the removal would not
    // destroy the model and its destructor would not read the stack at that moment.
    stack.impl->add(model_t(std::make_unique<reading_on_release>(&stack, &seen)));
    stack.impl->add(linear_model("a", 3));
    stack.impl->add(linear_model("c", 4));
    // Empties the vector just before the removal, so that what is compared afterwards was written
    // during the removal alone.
    seen.clear();
    r.run(stack);
    EXPECT_EQ(seen, r.seen);
  }
}

/// A model whose release records how many state changes its stack had fired
/// by then.
struct counting_on_release : kestro::standins::linear_model_h {
  // Null until the test sets it, so a model destroyed before then writes nothing.
  // `heard_at_release` must be set along with it, since the destructor tests only `heard`.
  int const* heard = nullptr;
  int* heard_at_release = nullptr;
  counting_on_release() : kestro::standins::linear_model_h("d", 2) {}
  ~counting_on_release() override {
    if (heard) *heard_at_release = *heard;
  }
};

// As in a removal, a member replaced by set is released after the stack's
// event, so that what its release runs finds the change made and told.
TEST(stack_removal, a_member_replaced_by_set_is_released_after_the_event) {
  modelstack_t stack = kestro::standins::model_stack();
  auto made = std::make_unique<counting_on_release>();
  // Taken before the unique_ptr gives up ownership. It stays valid only while the stack holds the
  // model, so it must not be used once set has replaced the member.
  counting_on_release* const member = made.get();
  stack.impl->add(model_t(std::move(made)));
  event_counter seen(stack);
  // A value no counter can reach: if set kept the old member alive, -1 would remain and the check
  // would fail instead of passing by chance.
  int heard_at_release = -1;
  member->heard = &seen.state;
  member->heard_at_release = &heard_at_release;
  // The counter was made after add, so it stands at 0 before this call. Reading 1 at release means
  // the event came first; a release before the event would have stored 0.
  stack.impl->set(0, linear_model("n", 3));
  EXPECT_EQ(heard_at_release, 1);
  EXPECT_EQ(seen.state, 1);
}

// The relay belongs to the member's identity, not to a position, so it has to last until the final
// position holding that member is gone. The value count traces this: 1 with two positions, 2 after
// one is replaced, and still 2 once the other is erased.
TEST(shared_members, a_member_at_two_positions_relays_once_and_keeps_relaying_after_one_goes) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 1), other = linear_model("other", 1);
  stack.impl->add(model_t(m));
  stack.impl->add(model_t(m));
  event_counter seen(stack);
  set_value(linear_model_of(m).a, 2.0);
  EXPECT_EQ(seen.value, 1);
  EXPECT_EQ(entries_for(*stack.impl, m.get_hash_int()), 2u);  // one 100, one 101

  stack.impl->set(0, model_t(other));  // position 1 still holds m
  set_value(linear_model_of(m).a, 3.0);
  EXPECT_EQ(seen.value, 2);
  stack.impl->erase(1);                // no position holds m now
  set_value(linear_model_of(m).a, 4.0);
  EXPECT_EQ(seen.value, 2);
  EXPECT_EQ(entries_for(*stack.impl, m.get_hash_int()), 0u);
}

// Old and new member are the same here, so removing the relay of the old one could also remove
// that of the new, and adding without a check could double it. The count of exactly 1 rules out
// both 0 and 2.
TEST(shared_members, setting_a_position_to_the_member_it_holds_keeps_one_relay) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 1);
  stack.impl->add(model_t(m));
  stack.impl->set(0, model_t(m));
  event_counter seen(stack);
  set_value(linear_model_of(m).a, 2.0);
  EXPECT_EQ(seen.value, 1);
}

// The member of a position moved back into that same position (the argument
// is the position itself): the position keeps it, and it still relays.
TEST(shared_members, a_member_put_back_into_its_own_position_stays) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 1);
  stack.impl->add(model_t(m));
  // A reference into the stack's own vector rather than a copied handle, so the move below has the
  // same object as source and destination. The result is then looked up afresh through the stack
  // instead of through this reference.
  auto& own = impl_of(stack).models[0];
  stack.impl->set(0, std::move(own));
  EXPECT_EQ(impl_of(stack).models[0].get_hash_int(), m.get_hash_int());
  event_counter seen(stack);
  set_value(linear_model_of(m).a, 2.0);
  EXPECT_EQ(seen.value, 1);
}

TEST(shared_members, a_clone_of_a_stack_with_a_repeated_member_relays_once) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 1);
  stack.impl->add(model_t(m));
  stack.impl->add(model_t(m));
  // clone hands back a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<modelstack_t> copy(stack.clone());
  event_counter seen(*copy);
  set_value(linear_model_of(m).a, 2.0);
  EXPECT_EQ(seen.value, 1);
  // Both positions are copied although only one relay is made, so the single event above does not
  // come from a dropped duplicate.
  EXPECT_EQ(impl_of(*copy).positions_of(m.get_hash_int()), 2u);
}

// With one member stored, index 1 is the first position out of range. None of the refused calls
// may fire an event or change the size, which the last two checks confirm.
TEST(stack_access, out_of_range_and_empty_member_are_refused_in_order) {
  modelstack_t stack = kestro::standins::model_stack();
  stack.impl->add(linear_model("m", 1));
  event_counter seen(stack);
  EXPECT_THROW(stack.impl->model(1), std::out_of_range);
  EXPECT_THROW(stack.impl->erase(1), std::out_of_range);
  EXPECT_THROW(stack.impl->set(1, linear_model("n", 1)), std::out_of_range);
  EXPECT_THROW(stack.impl->set(1, model_t()), kestro::kestro_exc);  // emptiness is tested first
  datastack_t data = kestro::standins::data_stack();
  EXPECT_THROW(data.impl->data(0), std::out_of_range);
  EXPECT_EQ(seen.state, 0);
  EXPECT_EQ(stack.impl->size(), 1u);
}

TEST(stack_access, sums_lengths_and_member_operations_visit_every_member_in_order) {
  modelstack_t stack = kestro::standins::model_stack();
  EXPECT_EQ((*stack.impl)(false, false), 0.0);
  EXPECT_EQ(stack.impl->data_length(), 0u);
  model_t a = linear_model("a", 2, 1.0, 0.0, 10.0, 1.0);  // 1*x + 1 at 0, 1: sum 3
  model_t b = linear_model("b", 3, 2.0, 0.0, 10.0, 0.0);  // 2*x at 0, 1, 2: sum 6
  stack.impl->add(model_t(a));
  stack.impl->add(model_t(b));
  stack.impl->add(model_t(a));
  // Member `a` stands at two positions and counts at each: 3 + 6 + 3 = 12 for the sum and 2 + 3 +
  // 2 = 7 for the length.
  EXPECT_EQ((*stack.impl)(true, false), 12.0);
  EXPECT_EQ(stack.impl->data_length(), 7u);
  stack.impl->stop();
  stack.impl->reset_cancellation();
  stack.impl->cache_snapshots();
  // Operations on members run once per position, unlike relays, which are one per identity. So `a`
  // is stopped and cached twice, while `b` is reset once.
  EXPECT_EQ(linear_model_of(a).stops, 2);
  EXPECT_EQ(linear_model_of(b).cancellation_resets, 1);
  EXPECT_EQ(linear_model_of(a).snapshots, 2);
  std::vector<unsigned long> visited;
  stack.impl->iterate_models([&](model_t& m) { visited.push_back(m.get_hash_int()); });
  EXPECT_EQ(visited, (std::vector<unsigned long>{a.get_hash_int(), b.get_hash_int(), a.get_hash_int()}));

  datastack_t data = kestro::standins::data_stack();
  data.impl->add(data_set("d1", {0, 1}, {1, 2}));
  data.impl->add(data_set("d2", {0}, {5}));
  EXPECT_EQ(data.impl->data_length(), 3u);
  data.impl->reset_arrays();
  EXPECT_EQ(kestro::standins::data_set_of(data.impl->data(1)).resets, 1);
}

TEST(stack_access, walks_visit_members_by_the_depth_rule_and_refuse_an_empty_visitor_at_the_first_member) {
  modelstack_t stack = kestro::standins::model_stack();
  // An empty visitor is not checked up front. It throws std::bad_function_call only when it is
  // called for a member, so an empty stack accepts it.
  stack.impl->iterate_models(nullptr);  // nothing to visit: no error
  stack.impl->iterate_entities(nullptr, 1);
  model_t m = linear_model("m", 1);
  stack.impl->add(model_t(m));
  int depth0 = 0, depth1 = 0, whole = 0;
  // These walks start at the handle, which counts the stack itself. A limit of 1 gives stack and
  // member, 2; a limit of 2 adds the parameters a and b, 4; and -1 sets no limit but finds nothing
  // deeper, so it is also 4.
  stack.iterate_entities([&](auto*) { ++depth0; }, 1);   // the stack and its member
  stack.iterate_entities([&](auto*) { ++depth1; }, 2);   // and the member's a and b
  stack.iterate_entities([&](auto*) { ++whole; }, -1);
  EXPECT_EQ(depth0, 2);
  EXPECT_EQ(depth1, 4);
  EXPECT_EQ(whole, 4);
  EXPECT_THROW(stack.impl->iterate_models(nullptr), std::bad_function_call);
  // Called on the implementation, a depth of 0 still reaches the direct members; otherwise the
  // empty visitor would not be called and nothing would throw.
  EXPECT_THROW(stack.impl->iterate_entities(nullptr, 0), std::bad_function_call);
  datastack_t data = kestro::standins::data_stack();
  data.impl->add(data_set("d", {0}, {1}));
  EXPECT_THROW(data.impl->iterate_data(nullptr), std::bad_function_call);
}

TEST(stack_clone, a_clone_shares_its_members_and_holds_its_own_relays) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 1);
  stack.impl->add(model_t(m));
  stack.set_name("stack");
  std::unique_ptr<modelstack_t> copy(stack.clone());
  EXPECT_NE(copy->get_hash_int(), stack.get_hash_int());
  EXPECT_EQ(copy->name(), "stack");
  // Written through the clone and read back through the original handle, which shows that the two
  // stacks hold the same model and not copies of it.
  set_value(linear_model_of(copy->impl->model(0)).a, 7.0);
  EXPECT_EQ(linear_model_of(m).a.impl->value(), 7.0);
  event_counter original(stack), cloned(*copy);
  // Ends only the clone's relays. The shared member then fires once more, and the original stack
  // must still hear it while the clone hears nothing.
  copy->impl->erase_all();
  set_value(linear_model_of(m).a, 8.0);
  EXPECT_EQ(original.value, 1);
  EXPECT_EQ(cloned.value, 0);
}

/// The fields of a model stack's record before its member count, written by
/// hand in the order the record gives them: handle class version, pointer id,
/// registered name, implementation and interface versions, the entity base.
void write_record_head(cereal::BinaryOutputArchive& ar, modelstack_t const& stack) {
  s::save_class_version<modelstack_t>(ar);
  // The aliasing constructor shares ownership with the handle but points at the most derived
  // object, because pointer tracking goes by address and a base subobject may lie elsewhere. The
  // call must answer true, meaning that this archive meets the pointer for the first time and the
  // full record follows.
  EXPECT_TRUE(s::detail::save_pointer_id(ar, std::shared_ptr<void const>(stack.impl, most_derived(stack))));
  s::save_string(ar, "test_modelstack");
  s::save_class_version(ar, typeid(modelstack_impl).hash_code());
  s::save_class_version<kestro::core::model::abc_modelstack_i>(ar);
  // The qualified name switches off virtual dispatch, so only the entity base is written. A plain
  // save call would write the whole stack, members included, and the count and members that
  // callers append would then come twice.
  stack.impl->kestro::core::entities::constrained_entity_i::save(ar, 0);
}

class stack_records : public ::testing::Test {
protected:
  // Runs before each test of this fixture, so the registration is repeated within one process. The
  // records name their implementation classes, and loading needs those names registered.
  void SetUp() override { kestro::standins::register_fitting_standins(); }
};

TEST_F(stack_records, the_record_holds_interface_version_base_count_and_members_with_shared_ones_once) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 2);
  stack.impl->add(model_t(m));
  stack.impl->add(model_t(m));
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, stack); });

  // The same fields written by hand, in the order the record gives them.
  std::string const expected = archive_bytes([&](auto& ar) {
    write_record_head(ar, stack);
    s::save_uint64(ar, 2);
    // The two calls are alike on purpose: the archive itself turns the second into a
    // back-reference, as it must for the stack's own record.
    s::save_handle(ar, m);
    s::save_handle(ar, m);
  });
  EXPECT_EQ(bytes, expected);
  // The second member is a bare back-reference: 4 bytes at the very end.
  std::uint32_t last = 0;
  // Copied with memcpy because the offset in the string need not be aligned. In cereal the top bit
  // of a pointer id marks the first appearance, with the object following; a clear bit means the
  // id refers to an object already written.
  std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(last & 0x80000000u, 0u);
}

// The record against bytes written by hand from its layout: handle class
// version, the stack's pointer record (id, name, class version), the interface
// version, the entity base, the member count, then each member as a handle
// record, a repeated one as its id alone.
TEST_F(stack_records, a_data_stack_record_is_the_layout_byte_for_byte) {
  datastack_t data = kestro::standins::data_stack();
  data.set_name("measured");
  data_t d = data_set("d", {0.5, 1.5}, {3, 4});
  data.impl->add(data_t(d));
  data.impl->add(data_set("e", {2}, {5}));
  data.impl->add(data_t(d));

  byte_writer w;
  // Ids run in order of first appearance: the stack takes 1, its base starts at 2, `d` takes 4
  // with its base at 5, and the second data set takes 7 with its base at 8. The gaps show that
  // each entity base uses two ids, so adding a tracked pointer to the base would shift all later
  // ones.
  w.u32(0).first(1, "test_datastack").u32(0);  // datastack_t, the stack's class, abc_datastack_i
  w.entity_base(2, "measured", true);
  w.u64(3);
  w.u32(0).first(4, "test_data_set").entity_base(5, "d", false);  // data_t, then d
  w.array({0.5, 1.5}, 1, 2, true).array({3, 4}, 1, 2, false);
  w.first(7, "test_data_set", false).entity_base(8, "e", false).array({2}, 1, 1, false).array({5}, 1, 1, false);
  // The third member is `d` again, so just its id 4 is written, without the first-appearance bit
  // and without any content.
  w.u32(4);
  EXPECT_EQ(hex(archive_bytes([&](auto& ar) { s::save_handle(ar, data); })), hex(w.bytes));

  // The handwritten bytes are also read back, so the reader is tested against the layout itself
  // and not only against what the writer produces. No bytes left over means that both agree on
  // where the record ends.
  s::binary_input_archive in(w.bytes.data(), w.bytes.size());
  datastack_t loaded;
  s::load_handle(in, loaded);
  EXPECT_EQ(in.bytes_left(), 0u);
  ASSERT_EQ(loaded.impl->size(), 3u);
  EXPECT_EQ(loaded.name(), "measured");
  EXPECT_EQ(loaded.impl->data(0).get_hash_int(), loaded.impl->data(2).get_hash_int());
  EXPECT_EQ(loaded.impl->data(1).impl->coordinates().at(0), 2.0);
}

TEST_F(stack_records, a_loaded_stack_shares_its_repeated_member_and_relays_it_once) {
  modelstack_t stack = kestro::standins::model_stack();
  model_t m = linear_model("m", 2, 3.0);
  stack.impl->add(model_t(m));
  stack.impl->add(linear_model("n", 1));
  stack.impl->add(model_t(m));
  stack.set_name("models");
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, stack); });

  // The stack's own reader and the generic reader of handle records.
  using reader = void (*)(cereal::BinaryInputArchive&, modelstack_t&);
  // Both readers get the same bytes, and each pass starts with a new archive and an empty handle,
  // because an archive remembers the pointers it has already read.
  for (reader const read : {reader(&s::load_handle<modelstack_t>), reader(&s::load_entity_handle<modelstack_t>)}) {
    s::binary_input_archive in(bytes.data(), bytes.size());
    modelstack_t loaded;
    read(in, loaded);
    EXPECT_EQ(in.bytes_left(), 0u);
    ASSERT_EQ(loaded.impl->size(), 3u);
    EXPECT_EQ(loaded.name(), "models");
    model_t first = loaded.impl->model(0), third = loaded.impl->model(2);
    EXPECT_EQ(first.get_hash_int(), third.get_hash_int());
    EXPECT_NE(first.get_hash_int(), loaded.impl->model(1).get_hash_int());
    EXPECT_EQ(linear_model_of(first).a.impl->value(), 3.0);
    // Two entries for three positions: one for each relayed event of the repeated member, not one
    // set per position.
    EXPECT_EQ(entries_for(*loaded.impl, first.get_hash_int()), 2u);
    event_counter seen(loaded);
    set_value(linear_model_of(first).a, 5.0);
    EXPECT_EQ(seen.value, 1);
    loaded.impl->erase(0);  // position 1 still holds the member
    set_value(linear_model_of(first).a, 6.0);
    EXPECT_EQ(seen.value, 2);
  }
}

TEST_F(stack_records, a_data_stack_round_trips_its_members) {
  datastack_t data = kestro::standins::data_stack();
  data_t d = data_set("d", {0, 1, 2}, {3, 4, 5});
  data.impl->add(data_t(d));
  data.impl->add(data_t(d));
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, data); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  datastack_t loaded;
  s::load_handle(in, loaded);
  ASSERT_EQ(loaded.impl->size(), 2u);
  EXPECT_EQ(loaded.impl->data(0).get_hash_int(), loaded.impl->data(1).get_hash_int());
  // Three points counted at both positions, 3 + 3 = 6, although the record holds the data only
  // once.
  EXPECT_EQ(loaded.impl->data_length(), 6u);
  EXPECT_EQ(loaded.impl->data(0).impl->values().at(2), 5.0);
}

TEST_F(stack_records, a_live_stack_takes_a_record_only_when_the_whole_record_is_read) {
  modelstack_t target = kestro::standins::model_stack();
  target.set_name("kept name");
  // An infeasible constraint serves as a marker: as long as is_feasible answers false, the target
  // still has its old constraints.
  target.impl->constraint_map.emplace(1, kestro::standins::constraint({}, false));
  target.impl->add(linear_model("kept", 2));
  ASSERT_FALSE(target.impl->is_feasible());  // the constraints are gathered now
  modelstack_t other = kestro::standins::model_stack();
  other.set_name("other name");
  other.impl->add(linear_model("m", 2));
  other.impl->add(linear_model("n", 2));
  // Written by the implementation and not as a handle record, to match the load below, which reads
  // straight into an existing implementation.
  std::string const bytes = archive_bytes([&](auto& ar) { other.impl->save(ar, 0); });

  // Cut in the base part, and in the last member.
  for (std::size_t cut : {std::size_t(10), bytes.size() - 5}) {
    SCOPED_TRACE(cut);
    s::binary_input_archive in(bytes.data(), cut);
    // The same target goes through both cuts and then the complete load, so a failed load must
    // also leave it fit to take a later record.
    EXPECT_ANY_THROW(target.impl->load(in, 0));
    EXPECT_EQ(target.name(), "kept name");
    EXPECT_EQ(target.impl->constraint_map.size(), 1u);
    EXPECT_FALSE(target.impl->is_feasible());
    EXPECT_EQ(target.impl->size(), 1u);
  }
  s::binary_input_archive in(bytes.data(), bytes.size());
  target.impl->load(in, 0);
  EXPECT_EQ(target.name(), "other name");
  // The record's two members replace the kept one; a load that appended would give 3.
  EXPECT_EQ(target.impl->size(), 2u);
  EXPECT_TRUE(target.impl->constraint_map.empty());
  EXPECT_TRUE(target.impl->constraints().empty());  // not the constraints gathered before
  EXPECT_TRUE(target.impl->is_feasible());
}

TEST_F(stack_records, truncated_records_and_null_members_fail_without_a_stack) {
  modelstack_t stack = kestro::standins::model_stack();
  stack.impl->add(linear_model("m", 2));
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, stack); });
  // The cuts fall one byte short of the end, halfway, and near the start. In each case the handle
  // must stay empty, so a caller never receives a partly read stack.
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t(12)}) {
    s::binary_input_archive in(bytes.data(), cut);
    modelstack_t loaded;
    EXPECT_ANY_THROW(s::load_handle(in, loaded)) << cut;
    EXPECT_FALSE(loaded.impl);
  }
  // A forged member count far beyond the bytes left.
  std::string forged = archive_bytes([&](auto& ar) {
    write_record_head(ar, stack);
    // All bits set gives the largest 64-bit count, 2^64 - 1, with no member bytes behind it. The
    // load has to end in an exception.
    s::save_uint64(ar, ~0ull);
  });
  {
    s::binary_input_archive in(forged.data(), forged.size());
    modelstack_t loaded;
    EXPECT_ANY_THROW(s::load_handle(in, loaded));
  }
  // A null member record.
  std::string null_member = forged.substr(0, forged.size() - 8) + archive_bytes([](auto& ar) {
                              s::save_uint64(ar, 1);
                              s::save_class_version<model_t>(ar);
                              s::save_uint32(ar, 0);
                            });
  s::binary_input_archive in(null_member.data(), null_member.size());
  modelstack_t loaded;
  // The same message as for adding an empty handle, so a null member in a record is refused by the
  // same rule as one passed by a caller.
  EXPECT_EQ(error_of([&] { s::load_handle(in, loaded); }), "modelstack: empty model is not allowed");
}

} // namespace
