// The model stack and the data stack: ordered lists of member handles that
// relay their members' events, sum their models and are saved with their
// members. Both are one body of code, member_stack_h, over two member types.
//
//   modelstack_t models(std::make_unique<model::modelstack_h<modelstack_t>>());
//   models.impl->add(model_t(...));            // subscribes, fires 100
//   models.impl->set(0, model_t(...));         // the old member no longer reaches the stack
//   models.impl->erase_all();                  // fires 100 even when already empty
//
// One member implementation may stand at several positions. The stack keeps
// one pair of subscriptions (100, 101) per member identity, made when the
// first position takes it and dropped when the last position lets it go, so
// each member event reaches the stack once and removing one of two positions
// keeps the relay of the other.
//
// Every position holds an implementation: add and set refuse empty handles,
// load refuses a record with a null member. No lock: a stack is used from one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/entities/member_subscriptions.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"

namespace kestro::core {

namespace fitting_detail {

/// The body shared by both stacks. Derived names the stack class, which
/// provides `static constexpr char const* empty_member_message` and its member
/// list through `static std::vector<Member>& stored(Derived&)`; Interface is
/// the stack interface, Member the member handle type.
template <class Derived, class Interface, class Member>
class member_stack_h : public Interface {
public:
  using member_type = Member;

  member_stack_h() = default;
  /// Copies the constrained-entity base (Name and Notes shared, no
  /// constraints); the derived copy copies the member handles. No subscription.
  member_stack_h(member_stack_h const&) = default;
  ~member_stack_h() override = default;

  /// Refuses an empty handle (kestro_exc, nothing changes), appends the
  /// member, subscribes to it unless another position holds it already, and
  /// fires 100.
  void add(Member&& member) override {
    require_implementation(member);
    auto& list = members();
    list.push_back(std::move(member));
    try {
      subscriptions.enter(*this, list.back());
    } catch (...) {
      list.pop_back();
      throw;
    }
    this->dispatch(state_changed_event);
  }

  /// Refuses an empty handle, then an index not below size (std::out_of_range);
  /// replaces the member, keeps the relay of the old implementation while
  /// another position holds it, subscribes to the new one, and fires 100. The
  /// old member is released last, as in erase.
  void set(unsigned long index, Member&& member) override {
    require_implementation(member);
    auto& list = members();
    Member& place = list.at(index);
    if (&member == &place) {
      // The position's own member handed back to it: nothing moves.
      this->dispatch(state_changed_event);
      return;
    }
    unsigned long const old_id = place.get_hash_int();
    // The new member is entered while the old one still counts, so that a
    // failed subscription leaves the stack as it was; the swap and the leave
    // after it cannot fail.
    subscriptions.enter(*this, member);
    Member const previous = std::exchange(place, std::move(member));
    subscriptions.leave(*this, old_id);
    this->dispatch(state_changed_event);
  }

  std::uint64_t size() const override { return members().size(); }

  /// Refuses an index not below size (std::out_of_range); removes the
  /// position (later members move up), drops the relay when no position holds
  /// that implementation any more, and fires 100.
  /// The member leaves the list before it is released, after the event:
  /// releasing it can run code (a bound Python object's finaliser) that then
  /// finds the stack whole.
  void erase(unsigned long index) override {
    auto& list = members();
    unsigned long const id = list.at(index).get_hash_int();
    auto const taken = std::move(list[index]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    subscriptions.leave(*this, id);
    this->dispatch(state_changed_event);
  }

  /// Drops every relay, clears the list and fires 100 (also when empty); the
  /// members are released afterwards, as in erase.
  void erase_all() override {
    subscriptions.clear(*this);
    auto const taken = std::move(members());
    members().clear();
    this->dispatch(state_changed_event);
  }

  /// Each member in stack order with `depth` (the walk rule of every entity);
  /// an empty visitor throws std::bad_function_call at the first member.
  void iterate_entities(typename Interface::entity_visitor_type visitor, int depth) override {
    for (auto& member : members()) {
      if (member.impl) member.iterate_entities(visitor, depth);
    }
  }

  /// Record: class version of the stack interface (first time), the
  /// constrained-entity base record, the member count (uint64), then the
  /// handle record of each member in stack order (a member written before in
  /// the archive as a reference to it).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads what save writes. The base record and the members are read into
  /// locals that replace the stack's only once all are in, by steps that
  /// cannot fail: a record that fails anywhere (also for want of memory)
  /// leaves the stack exactly as it was. A null member is refused with the
  /// empty-member kestro_exc. Subscribes nothing (the loading handle does).
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// Makes the stack's relays match its member list: one pair of
  /// subscriptions per distinct member, dropping any duplicate a wiring per
  /// position made. The handles call it after wiring a new implementation.
  void rewire_members() { subscriptions.rebuild(*this, members()); }
  /// Notes the registry just before a handle's generic wiring, so that the
  /// rewire after it keeps the pair the wiring made for each member.
  void note_wiring() { subscriptions.note_wiring(*this); }

  /// The number of positions holding the implementation with identity `id`.
  std::size_t positions_of(unsigned long id) const noexcept { return subscriptions.positions_of(id); }

protected:
  std::vector<Member>& members() { return Derived::stored(static_cast<Derived&>(*this)); }
  std::vector<Member> const& members() const {
    return Derived::stored(static_cast<Derived&>(const_cast<member_stack_h&>(*this)));
  }

private:
  static void require_implementation(Member const& member) {
    kestro_assert(static_cast<bool>(member.impl), Derived::empty_member_message);
  }

  entities::member_subscriptions subscriptions;
};

} // namespace fitting_detail

namespace model {

/// The model stack over handle type H (modelstack_t).
template <class H>
class modelstack_h : public fitting_detail::member_stack_h<modelstack_h<H>, abc_modelstack_i, model_t> {
public:
  static constexpr char const* empty_member_message = "modelstack: empty model is not allowed";
  static std::vector<model_t>& stored(modelstack_h& self) { return self.models; }

  modelstack_h() = default;
  /// A stack of the same members (sharing their implementations), with the
  /// constrained-entity base copied; no subscription.
  modelstack_h(modelstack_h const& other) = default;
  ~modelstack_h() override;

  modelstack_h* do_clone() const override { return new modelstack_h(*this); }

  /// Each model's operator() with the flags, in stack order; the sum from 0.0.
  double operator()(bool first, bool second) override;
  /// The sum of the members' data_length.
  std::uint64_t data_length() const override;
  /// A copy of member `index` (std::out_of_range when not below size).
  model_t model(unsigned long index) const override { return models.at(index); }
  /// `visitor` with each stored handle in stack order. The visitor may use
  /// the model but not assign the handle (an empty or other model there would
  /// pass by the stack's checks and relays: set() replaces a member).
  void iterate_models(std::function<void(model_t&)> visitor) override;
  void stop() override;
  void reset_cancellation() override;
  void cache_snapshots() override;

  /// The members in stack order; each holds an implementation.
  std::vector<model_t> models;
};

} // namespace model

namespace data {

/// The data stack over handle type H (datastack_t).
template <class H>
class datastack_h : public fitting_detail::member_stack_h<datastack_h<H>, abc_datastack_i, data_t> {
public:
  static constexpr char const* empty_member_message = "datastack: empty data is not allowed";
  static std::vector<data_t>& stored(datastack_h& self) { return self.data_items; }

  datastack_h() = default;
  datastack_h(datastack_h const& other) = default;
  ~datastack_h() override;

  datastack_h* do_clone() const override { return new datastack_h(*this); }

  /// The sum of the members' data_length.
  std::uint64_t data_length() const override;
  /// A copy of member `index` (std::out_of_range when not below size).
  data_t data(unsigned long index) const override { return data_items.at(index); }
  void reset_arrays() override;
  /// `visitor` with each stored handle in stack order, read-only.
  void iterate_data(std::function<void(data_t const&)> visitor) const override;

  /// The members in stack order; each holds an implementation.
  std::vector<data_t> data_items;
};

} // namespace data

extern template class fitting_detail::member_stack_h<model::modelstack_h<modelstack_t>, model::abc_modelstack_i,
                                                     model_t>;
extern template class fitting_detail::member_stack_h<data::datastack_h<datastack_t>, data::abc_datastack_i, data_t>;
extern template class model::modelstack_h<modelstack_t>;
extern template class data::datastack_h<datastack_t>;

} // namespace kestro::core
