// One subscription per member identity: a container whose positions may share
// one member relays each member event once, and keeps the relay while any
// position still holds the member.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/entities/member_subscriptions.hpp"
#include "fixture_tree.hpp"

namespace {

using namespace fixture;
using kestro::core::entities::member_subscriptions;

/// A container of parameters kept at positions, with the helper under test.
class holder_h : public node_i {
public:
  holder_h* do_clone() const override { return new holder_h(*this); }
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& m : members) m.iterate_entities(visitor, depth);
  }
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}

  void put(parameter_t const& p) {
    members.push_back(p);
    subscriptions.enter(*this, members.back());
  }
  void drop(std::size_t i) {
    unsigned long const id = members.at(i).get_hash_int();
    members.erase(members.begin() + static_cast<long>(i));
    subscriptions.leave(*this, id);
  }

  std::vector<parameter_t> members;
  member_subscriptions subscriptions;
};

/// An empty holder wrapped in a handle (the generic wiring finds no member).
struct holder {
  holder() : handle(std::make_unique<holder_h>()) {}
  holder_h& impl() { return static_cast<holder_h&>(*handle.impl); }
  node_t handle;
};

/// Number of registry entries of `owner` with source `id`.
std::size_t entries_for(holder_h& owner, unsigned long id) {
  std::size_t n = 0;
  for (auto const& entry : owner.connections) n += entry.second.first == id;
  return n;
}

TEST(member_subscriptions, a_member_at_two_positions_relays_once_and_survives_losing_one) {
  holder h;
  parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 10.0);
  h.impl().put(p);
  h.impl().put(p);
  event_counter seen(h.handle);
  set_value(p, 2.0);
  EXPECT_EQ(seen.value, 1);
  EXPECT_EQ(entries_for(h.impl(), p.get_hash_int()), 2u);  // one 100, one 101
  EXPECT_EQ(h.impl().subscriptions.positions_of(p.get_hash_int()), 2u);

  h.impl().drop(0);
  set_value(p, 3.0);
  EXPECT_EQ(seen.value, 2) << "the remaining position still needs the relay";

  h.impl().drop(0);
  set_value(p, 4.0);
  EXPECT_EQ(seen.value, 2);
  EXPECT_EQ(entries_for(h.impl(), p.get_hash_int()), 0u);
  EXPECT_EQ(h.impl().subscriptions.distinct(), 0u);
}

TEST(member_subscriptions, state_changes_are_relayed_as_state_changes) {
  holder h;
  parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 10.0);
  h.impl().put(p);
  event_counter seen(h.handle);
  p.dispatch_state_changed();
  EXPECT_EQ(seen.state, 1);
  EXPECT_EQ(seen.value, 0);
}

TEST(member_subscriptions, rebuild_drops_duplicates_of_a_generic_wiring) {
  parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 10.0);
  parameter_t q = kestro::standins::free_parameter("q", 1.0, 0.0, 10.0);
  auto impl = std::make_unique<holder_h>();
  impl->members = {p, q, p};
  holder_h* raw = impl.get();
  node_t handle(std::move(impl));  // the handle wires each visited position
  raw->subscriptions.rebuild(*raw, raw->members);
  event_counter seen(handle);
  set_value(p, 2.0);
  set_value(q, 2.0);
  EXPECT_EQ(seen.value, 2);
  EXPECT_EQ(entries_for(*raw, p.get_hash_int()), 2u);
  EXPECT_EQ(raw->subscriptions.positions_of(p.get_hash_int()), 2u);
  EXPECT_EQ(raw->subscriptions.distinct(), 2u);
}

// Small containers find a member's subscriptions by a scan of the registry,
// large ones through its index by source: both keep one relay per identity.
TEST(member_subscriptions, every_member_relays_once_in_small_and_large_containers) {
  for (int const n : {3, 60}) {
    SCOPED_TRACE(n);
    std::vector<parameter_t> distinct;
    for (int i = 0; i < n; ++i) distinct.push_back(kestro::standins::free_parameter("p", 1.0, 0.0, 10.0));
    // Each member at two positions, after a generic wiring of each position.
    auto impl = std::make_unique<holder_h>();
    for (auto const& p : distinct) impl->members.push_back(p);
    for (auto const& p : distinct) impl->members.push_back(p);
    holder_h* raw = impl.get();
    node_t handle(std::move(impl));
    raw->subscriptions.rebuild(*raw, raw->members);
    event_counter seen(handle);
    auto heard_each = [&](std::vector<int> const& expected) {
      for (int i = 0; i < n; ++i) {
        int const before = seen.value;
        set_value(distinct[i], 2.0 + seen.value);
        EXPECT_EQ(seen.value - before, expected[i]) << "member " << i;
        EXPECT_EQ(entries_for(*raw, distinct[i].get_hash_int()), 2u * expected[i]) << "member " << i;
      }
    };
    heard_each(std::vector<int>(n, 1));

    // Dropping the first positions keeps every relay; dropping the second
    // position of the even members ends theirs; adding one back restarts it.
    for (int i = 0; i < n; ++i) raw->drop(0);
    for (int i = n - 1; i >= 0; --i)
      if (i % 2 == 0) raw->drop(static_cast<std::size_t>(i));
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i % 2;
    heard_each(expected);
    raw->put(distinct[0]);
    expected[0] = 1;
    heard_each(expected);
    EXPECT_EQ(raw->subscriptions.distinct(), static_cast<std::size_t>(n / 2 + 1));
  }
}

/// Binding ids of `owner`'s registry entries with source `id`, in id order.
std::vector<unsigned long> binding_ids_for(holder_h& owner, unsigned long id) {
  std::vector<unsigned long> ids;
  for (auto const& entry : owner.connections)
    if (entry.second.first == id) ids.push_back(entry.first);
  return ids;
}

// A rebuild after a noted wiring keeps the pair the wiring made for a member
// (a clone or a load subscribes once per member), and otherwise leaves what
// a plain rebuild leaves: one pair per member identity, nothing else.
TEST(member_subscriptions, a_rebuild_after_a_noted_wiring_keeps_the_wirings_pairs_and_nothing_else) {
  struct scene {
    parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 10.0);
    parameter_t q = kestro::standins::free_parameter("q", 1.0, 0.0, 10.0);
    int custom = 0;
  };
  struct case_t {
    char const* name;
    /// Runs on the container before its registry is noted.
    void (*before)(holder_h&, scene&);
    /// The member list at the wiring.
    std::vector<parameter_t> (*members)(scene&);
    bool p_pair_kept;  ///< p's entries after the rebuild are the wiring's own
  };
  std::vector<case_t> const cases = {
      {"fresh container, p at two positions", [](holder_h&, scene&) {},
       [](scene& s) { return std::vector<parameter_t>{s.p, s.q, s.p}; }, true},
      {"a handler of its own on p before the note is replaced by the pair",
       [](holder_h& h, scene& s) { h.bind_to_value_changed(&s.p, [&s] { ++s.custom; }); },
       [](scene& s) { return std::vector<parameter_t>{s.p, s.q}; }, false},
      {"p entered before and gone from the list is dropped",
       [](holder_h& h, scene& s) { h.put(s.p); },
       [](scene& s) { return std::vector<parameter_t>{s.q}; }, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    auto impl = std::make_unique<holder_h>();
    holder_h* raw = impl.get();
    c.before(*raw, s);
    std::vector<parameter_t> const wired = c.members(s);
    raw->members = wired;
    raw->subscriptions.note_wiring(*raw);
    node_t handle(std::move(impl));  // the generic wiring
    std::vector<unsigned long> const p_ids = binding_ids_for(*raw, s.p.get_hash_int());
    std::vector<unsigned long> const q_ids = binding_ids_for(*raw, s.q.get_hash_int());
    raw->subscriptions.rebuild(*raw, raw->members);

    bool const p_held = std::any_of(wired.begin(), wired.end(),
                                    [&s](parameter_t const& m) { return m.get_hash_int() == s.p.get_hash_int(); });
    EXPECT_EQ(entries_for(*raw, s.p.get_hash_int()), p_held ? 2u : 0u);
    EXPECT_EQ(entries_for(*raw, s.q.get_hash_int()), 2u);
    EXPECT_EQ(binding_ids_for(*raw, s.q.get_hash_int()), q_ids) << "q's pair is the wiring's";
    if (c.p_pair_kept) {
      EXPECT_EQ(binding_ids_for(*raw, s.p.get_hash_int()), p_ids);
    }
    EXPECT_EQ(raw->subscriptions.distinct(), p_held ? 2u : 1u);

    event_counter seen(handle);
    set_value(s.p, 2.0);
    set_value(s.q, 2.0);
    s.q.dispatch_state_changed();
    EXPECT_EQ(seen.value, p_held ? 2 : 1);
    EXPECT_EQ(seen.state, 1);
    EXPECT_EQ(s.custom, 0) << "the handler of its own was dropped";
  }
}

TEST(member_subscriptions, clear_ends_every_relay_and_a_copy_starts_empty) {
  holder h;
  parameter_t p = kestro::standins::free_parameter("p", 1.0, 0.0, 10.0);
  h.impl().put(p);
  member_subscriptions copy(h.impl().subscriptions);
  EXPECT_EQ(copy.distinct(), 0u);
  h.impl().subscriptions.clear(h.impl());
  event_counter seen(h.handle);
  set_value(p, 2.0);
  EXPECT_EQ(seen.value, 0);
}

TEST(member_subscriptions, an_empty_member_is_refused_before_anything_changes) {
  holder h;
  parameter_t empty;
  EXPECT_THROW(h.impl().subscriptions.enter(h.impl(), empty), kestro::kestro_exc);
  EXPECT_EQ(h.impl().subscriptions.distinct(), 0u);
}

} // namespace
