// One subscription per member identity for containers whose positions hold
// member handles: model and data stacks, multilayers, and any implementation
// where one member implementation may stand at several positions.
//
// The container's dispatcher re-fires a member's events 100 and 101 through
// exactly one pair of subscriptions per member identity (get_hash_int), made
// when the first position takes that identity and dropped when the last
// position lets it go. So a member at two positions relays each of its events
// once, and removing one of its positions keeps the relay the other needs.
//
//   class stack_h : public constrained_entity_i {
//     std::vector<model_t> models;
//     member_subscriptions subscriptions;
//     void add(model_t&& m) {
//       models.push_back(std::move(m));
//       subscriptions.enter(*this, models.back());   // subscribes at the first position only
//     }
//     void erase(std::size_t i) {
//       unsigned long const id = models.at(i).get_hash_int();
//       models.erase(models.begin() + i);
//       subscriptions.leave(*this, id);             // unsubscribes when no position holds it
//     }
//   };
//   // after wiring a new handle over a copy or a loaded container:
//   subscriptions.rebuild(*this, models);
//
// The counts live beside the container's member list and are not copied: a
// copy of a container starts with no subscriptions (the handle built over it
// wires it), and `rebuild` makes the counts and the subscriptions match the
// member list again, dropping any duplicate a generic wiring (one subscription
// per visited position) made before. A container that notes its registry just
// before a handle's generic wiring (`note_wiring`: a handle built over it, or
// its own load, which a wiring follows) lets the next `rebuild` keep the pair
// (100, 101) that this wiring made for a member identity: a clone or a load
// then subscribes once per member instead of twice. A load makes that note
// before it commits the record (`note_after_clear`, then `clear_noted` in the
// commit), so that nothing can fail once the container has begun to change.
//
// Nothing here locks: the container is used from one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/entities/eventdispatcher.hpp"
#include "core/entities/eventdispatchert.hpp"

namespace kestro::core::entities {

class member_subscriptions {
public:
  member_subscriptions() = default;
  /// A copy starts empty: the subscriptions belong to one dispatcher.
  member_subscriptions(member_subscriptions const&) noexcept {}

  /// Notes the sources `owner`'s registry holds now, just before a handle's
  /// generic wiring of `owner` (one relay pair, 100 then 101, per child
  /// identity the registry does not hold yet) and the `rebuild` after it. Any
  /// enter, leave or clear in between forgets the note.
  void note_wiring(event_dispatcher_i const& owner) {
    held_before.emplace();
    for (auto const& entry : owner.connections) held_before->insert(entry.second.first);
  }
  member_subscriptions& operator=(member_subscriptions const&) = delete;

  /// The note that note_wiring would take right after clear(owner), made
  /// without changing anything. A load makes it before it commits the record
  /// and hands it to clear_noted, so that nothing can fail once the target
  /// has begun to change.
  class wiring_note {
    friend class member_subscriptions;
    std::unordered_set<unsigned long> held;
    std::vector<unsigned long> dropped;
  };
  wiring_note note_after_clear(event_dispatcher_i const& owner) const {
    std::vector<event_dispatcher_interface_t*> const none;
    return note_after_clear(owner, none);
  }
  /// The same for a commit that also replaces the members in `replaced`
  /// (pointers to handles, each holding an implementation) whatever they
  /// were entered as: a parameter replacement swaps parameter members in
  /// place, unseen by the counts. clear_noted drops every subscription
  /// `owner` has to them as well, so the old members reach it no more.
  template <class Range>
  wiring_note note_after_clear(event_dispatcher_i const& owner, Range const& replaced) const {
    wiring_note note;
    note.dropped.reserve(std::size(replaced));
    for (event_dispatcher_interface_t const* handle : replaced) note.dropped.push_back(handle->get_hash_int());
    for (auto const& entry : owner.connections) {
      unsigned long const source = entry.second.first;
      if (positions.find(source) != positions.end()) continue;
      if (std::find(note.dropped.begin(), note.dropped.end(), source) != note.dropped.end()) continue;
      note.held.insert(source);
    }
    return note;
  }
  /// clear(owner) and the drop of the note's replaced handles, then takes
  /// `note` as note_wiring would have noted the registry at that point.
  /// Cannot fail.
  void clear_noted(event_dispatcher_i& owner, wiring_note&& note) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<std::unordered_set<unsigned long>>);
    clear(owner);
    for (unsigned long const id : note.dropped) owner.disconnect_from(id);
    held_before.emplace(std::move(note.held));
  }

  /// `member` now stands at one more position of `owner`'s list. At its first
  /// position `owner` is subscribed to the member's 100 and then 101 (any
  /// subscription `owner` held to that identity before is dropped first, so
  /// exactly one pair exists). An empty member throws the empty-implementation
  /// error before anything changes; a failed subscription leaves the counts
  /// unchanged and `owner` with no subscription to that identity.
  void enter(event_dispatcher_i& owner, event_dispatcher_interface_t& member) {
    held_before.reset();
    unsigned long const id = member.get_hash_int();
    auto found = positions.find(id);
    if (found != positions.end()) {
      ++found->second;
      return;
    }
    subscribe_once(owner, member, id);
    try {
      positions.emplace(id, 1);
    } catch (...) {
      owner.disconnect_from(id);
      throw;
    }
  }

  /// A position of `owner`'s list no longer holds the member with identity
  /// `id`. When no position holds it any more, every subscription `owner` has
  /// to it is dropped. An identity that was never entered drops what `owner`
  /// holds to it as well (nothing when it holds nothing).
  void leave(event_dispatcher_i& owner, unsigned long id) noexcept {
    held_before.reset();
    auto found = positions.find(id);
    if (found != positions.end() && --found->second > 0) return;
    if (found != positions.end()) positions.erase(found);
    owner.disconnect_from(id);
  }

  /// Drops `owner`'s subscriptions to every member entered, in no set order,
  /// and forgets all counts.
  void clear(event_dispatcher_i& owner) noexcept {
    held_before.reset();
    for (auto const& entry : positions) owner.disconnect_from(entry.first);
    positions.clear();
  }

  /// Makes the counts and the subscriptions match `members` (a range of
  /// member handles, or of pointers to them, each holding an implementation):
  /// one pair per distinct identity, whatever `owner` held to those
  /// identities before. Members entered earlier but absent from `members` are
  /// unsubscribed. After note_wiring, an identity that the noted registry did
  /// not hold and that now has exactly two entries keeps them: they are the
  /// pair the wiring made.
  template <class Range>
  void rebuild(event_dispatcher_i& owner, Range& members) {
    std::optional<std::unordered_set<unsigned long>> const noted = std::exchange(held_before, std::nullopt);
    std::unordered_map<unsigned long, std::size_t> counted;
    counted.reserve(positions.size());
    for (auto& member : members) ++counted[handle_of(member).get_hash_int()];
    for (auto const& entry : positions)
      if (counted.find(entry.first) == counted.end()) owner.disconnect_from(entry.first);
    positions.clear();
    for (auto& member : members) {
      event_dispatcher_interface_t& handle = handle_of(member);
      unsigned long const id = handle.get_hash_int();
      auto const [place, first] = positions.try_emplace(id, 0);
      ++place->second;
      if (!first) continue;
      if (noted && noted->find(id) == noted->end() && owner.entries_from(id) == 2) continue;
      try {
        subscribe_once(owner, handle, id);
      } catch (...) {
        positions.erase(place);
        throw;
      }
    }
  }

  /// The number of positions holding the identity (0 when none).
  std::size_t positions_of(unsigned long id) const noexcept {
    auto found = positions.find(id);
    return found == positions.end() ? 0 : found->second;
  }
  /// The number of distinct identities entered.
  std::size_t distinct() const noexcept { return positions.size(); }

private:
  static event_dispatcher_interface_t& handle_of(event_dispatcher_interface_t& member) noexcept { return member; }
  static event_dispatcher_interface_t& handle_of(event_dispatcher_interface_t* member) noexcept { return *member; }

  static void subscribe_once(event_dispatcher_i& owner, event_dispatcher_interface_t& member, unsigned long id) {
    owner.disconnect_from(id);
    try {
      owner.bind_to_state_changed(&member);
      owner.bind_to_value_changed(&member);
    } catch (...) {
      owner.disconnect_from(id);
      throw;
    }
  }

  /// Member identity to the number of positions that hold it.
  std::unordered_map<unsigned long, std::size_t> positions;
  /// The sources of the registry noted before a wiring, until the next rebuild.
  std::optional<std::unordered_set<unsigned long>> held_before;
};

/// `implementation` itself, after a container of class Container behind it
/// noted its registry (Container::note_wiring) for the handle about to wire
/// it; for the mem-initializer of that handle's constructor.
template <class Container, class I>
std::unique_ptr<I>&& noted_for_wiring(std::unique_ptr<I>& implementation) {
  if (auto* container = dynamic_cast<Container*>(implementation.get())) container->note_wiring();
  return std::move(implementation);
}

} // namespace kestro::core::entities
