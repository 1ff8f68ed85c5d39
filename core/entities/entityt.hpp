// The entity handle template: entity_t over an implementation interface I
// (derived from entity_i), the one type through which walks, callbacks, module
// layers and persistence see an entity. A handle owns no data: every
// operation forwards to the shared implementation, and an entity operation on
// an empty handle is quiet (an empty list, false, 0, or nothing).
//
//   parameter_t p = make_some_parameter();
//   parameter_t q = -p;                        // an expression over p
//   q.iterate_entities([](auto* e) { ... }, 0);  // visits q alone
//   q.parameters();                            // {p} when p is listed
//
// Building a handle over a new implementation wires change propagation: the
// implementation subscribes to events 100 and 101 of each direct child and to
// event 101 of each of its own settings (which it re-fires as 100). Copying a
// handle wires nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/entities/entity.hpp"
#include "core/entities/entity_interface.hpp"
#include "core/entities/eventdispatchert.hpp"
#include "core/entities/gathering.hpp"
#include "core/entities/setting.hpp"
#include "core/entities/stack_room.hpp"
#include "core/errors.hpp"
#include "core/variable.hpp"

namespace kestro::core {

/// Handle over a shared entity implementation of interface I.
template <class I>
class entity_t : public entity_interface_t<parameter_t, variable_t, setting_t>,
                 public event_dispatcher_t<I, std::shared_ptr> {
public:
  using interface_type = entity_interface_t<parameter_t, variable_t, setting_t>;
  using dispatcher_type = event_dispatcher_t<I, std::shared_ptr>;
  using typename interface_type::entity_visitor_type;
  using typename interface_type::exclude_type;
  using typename interface_type::parameter_visitor_type;
  using typename interface_type::setting_visitor_type;
  using typename interface_type::variable_visitor_type;
  using parameter_type = typename I::parameter_type;
  using variable_type = typename I::variable_type;
  using setting_type = typename I::setting_type;
  /// The entity_i base of I, through which the handle calls the walks.
  using entity_base_type = typename I::entity_base_type;

  /// An empty handle.
  entity_t() = default;
  /// Takes `implementation` into shared ownership (an empty pointer gives an
  /// empty handle), then bind_to_children(true) and bind_to_settings(). Fires
  /// nothing. `implementation` is empty afterwards, also on failure: if the
  /// shared ownership cannot be allocated the implementation is deleted, and
  /// if wiring throws it is released with the subscriptions it made; the
  /// error passes on.
  explicit entity_t(std::unique_ptr<I>&& implementation)
      : dispatcher_type(implementation ? std::shared_ptr<I>(implementation.release()) : std::shared_ptr<I>()) {
    bind_to_children(true);
    bind_to_settings();
  }
  entity_t(entity_t const&) = default;
  entity_t(entity_t&&) noexcept = default;
  entity_t& operator=(entity_t const&) = default;
  entity_t& operator=(entity_t&&) noexcept = default;
  ~entity_t() override = default;

  std::vector<parameter_type> parameters(exclude_type&& exclude) const override {
    if (!this->impl) return {};
    return implementation().parameters(std::move(exclude), false);
  }
  std::vector<parameter_type> parameters() const override {
    if (!this->impl) return {};
    return implementation().parameters(exclude_type([](parameter_type const&) { return false; }), false);
  }
  /// The argument's identity is taken first, so an empty argument throws the
  /// empty-implementation error even on an empty handle.
  bool has(parameter_type const& parameter) const override {
    (void)parameter.get_hash_int();
    if (!this->impl) return false;
    return implementation().has(parameter);
  }

  /// Makes every parameter handle of the tree that shares `old_parameter`'s
  /// implementation share `new_parameter`'s, and moves the subscriptions
  /// through which the tree relayed the old parameter to the new one.
  ///
  /// 1. Both identities are taken (an empty handle throws before anything
  ///    changes). A `new_parameter` whose deep walk reaches `old_parameter`
  ///    (-p or p / 2 for p) is refused with kestro_exc; nothing changes.
  /// 2. This handle's deep parameter walk replaces every matching handle in
  ///    place. Fires nothing.
  /// 3. The implementation (as it is now) forgets its cached counts, and every
  ///    entity at levels 1 and 2 below runs this same operation.
  /// 4. When the identities differ and the implementation was subscribed to
  ///    the old parameter but no longer holds it, those subscriptions are
  ///    dropped and one pair (100, 101) to the new parameter is made unless a
  ///    subscription to it already exists. A level that relayed nothing from
  ///    the old parameter, or still holds it, keeps its subscriptions.
  ///
  /// The replacements run below join the one open on this thread
  /// (entities::parameter_replacement): each implementation is walked and
  /// replaced once, so the cost is linear in the graph, and the result is the
  /// same, since replacing twice changes nothing more.
  void reset(parameter_type const& old_parameter, parameter_type new_parameter) override {
    // `old_parameter` may be a handle of this very tree, which step 2
    // re-points to the new parameter: the levels below are handed a copy, so
    // they still see the old one and move their subscriptions.
    parameter_type const old_copy(old_parameter);
    unsigned long const old_id = old_copy.get_hash_int();
    unsigned long const new_id = new_parameter.get_hash_int();
    std::optional<entities::parameter_replacement> own;
    replace_parameter(join_replacement(own, old_id, new_id, new_parameter, *this), old_copy, new_parameter, old_id,
                      new_id);
  }

  std::size_t num_of_parameters() const override {
    if (!this->impl) return 0;
    return implementation().num_of_parameters();
  }
  void shake(exclude_type&& exclude) override {
    if (!this->impl) return;
    implementation().shake(std::move(exclude));
  }
  /// shake with a predicate that leaves out the fixed parameters, through the
  /// virtual predicate form so that a handle class that replaces it is honoured.
  void shake() override {
    this->shake(exclude_type([](parameter_type const& p) { return p.impl->is_fixed(); }));
  }

  std::vector<variable_type> variables() const override {
    if (!this->impl) return {};
    return implementation().variables();
  }
  bool has(variable_type const& variable) const override {
    if (!this->impl) return false;
    return implementation().has(variable);
  }
  /// The implementation's count; an interface that declares its own
  /// num_of_variables (the data interface) answers with that one.
  std::size_t num_of_variables() const override {
    if (!this->impl) return 0;
    return this->impl->num_of_variables();
  }
  void reset(variable_type const& old_variable, variable_type new_variable) override {
    if (!this->impl) return;
    implementation().reset(old_variable, new_variable);
  }

  /// Calls `visitor` with this handle, then walks the implementation with
  /// depth - 1 (-1 for any negative depth; not at all for 0). An empty handle
  /// visits nothing. Entities are visited before their descendants, in the
  /// order of a recursive walk, but the walk does not recurse: while an
  /// implementation lists its children, the child handles it asks only
  /// record themselves (with the visitor and depth they were given), and the
  /// walk visits them from an explicit stack. A deep graph therefore needs no
  /// deep call stack.
  ///
  /// Inside a constraints gathering an entity whose constraint walk ran
  /// already is not visited again, nor is anything below it: that walk
  /// handed every constrained entity below it the same collector. The same
  /// holds inside a parameters collection for an entity whose parameter walk
  /// ran already (gathering::skips_below).
  void iterate_entities(entity_visitor_type visitor, int depth) override { walk_entities(visitor, depth); }
  /// The implementation's walk; inside a parameters gathering only the first
  /// time this implementation is met.
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override {
    if (!this->impl) return;
    if (!entities::gathering::enter(entities::gathering_kind::parameters, identity())) return;
    entities::with_stack_room([&] { implementation().iterate_parameters(visitor, deep); });
  }
  /// The implementation's own settings, then (depth not 0) the own settings of
  /// every entity that iterate_entities with the same depth visits below.
  void iterate_settings(setting_visitor_type visitor, int depth) override {
    if (!this->impl) return;
    implementation().iterate_settings(visitor, 0);
    if (depth == 0) return;
    implementation().iterate_entities(
        [&visitor](interface_type* entity) { entity->iterate_settings(visitor, 0); }, depth < 0 ? -1 : depth - 1);
  }
  /// The implementation's walk; inside a variables gathering (or a variable
  /// replacement) only the first time this implementation is met, and in a
  /// variables gathering on an explicit stack (see gathering::walk_variables).
  void iterate_variables(variable_visitor_type visitor, bool deep) override { walk_variables(visitor, deep); }

  /// Subscribes the implementation to event 100 (and, with `with_value`, 101)
  /// of each direct child handle, skipping this handle: once per child
  /// identity, however often the implementation holds that child (a + a), and
  /// not at all for an identity its registry already holds a subscription to.
  /// A visited entity without an event interface throws kestro_exc
  /// "Dependency dispatcher is null".
  void bind_to_children(bool with_value) {
    if (!this->impl) return;
    std::weak_ptr<I> const weak = this->impl;
    event_dispatcher_interface_t const* const self = this;
    std::unordered_set<unsigned long> subscribed;
    for (auto const& entry : this->impl->connections) subscribed.insert(entry.second.first);
    this->iterate_entities(
        [weak, self, with_value, &subscribed](interface_type* entity) {
          auto owner = weak.lock();
          if (!owner) return;
          auto* source = dynamic_cast<event_dispatcher_interface_t*>(entity);
          kestro_assert(source != nullptr, "Dependency dispatcher is null");
          if (source == self) return;
          if (!subscribed.insert(source->get_hash_int()).second) return;
          owner->bind_to_state_changed(source);
          if (with_value) owner->bind_to_value_changed(source);
        },
        1);
  }

  /// Subscribes the implementation to event 101 of each of its own settings;
  /// each such event makes it relay 100 (once per dispatch). Neither the walk nor the slots
  /// keep the implementation alive.
  void bind_to_settings() {
    if (!this->impl) return;
    std::weak_ptr<I> const weak = this->impl;
    this->iterate_settings(
        [weak](setting_type& setting) {
          auto owner = weak.lock();
          if (!owner) return;
          owner->bind_to_value_changed(&setting, [weak] {
            if (auto target = weak.lock()) target->relay(state_changed_event);
          });
        },
        0);
  }

  /// The settings that iterate_settings with `depth` reaches, in visiting order.
  std::vector<setting_type> settings(int depth) const {
    std::vector<setting_type> found;
    if (!this->impl) return found;
    const_cast<entity_t*>(this)->iterate_settings([&found](setting_type& s) { found.push_back(s); }, depth);
    return found;
  }

protected:
  static entity_base_type& base_of(I& implementation) { return implementation; }
  /// The replacement of `old_id` by `new_id` open on this thread, or else one
  /// opened in `own`, after refusing a `new_parameter` that depends on the
  /// old parameter while `owner`'s tree holds it (step 1 of reset, which a
  /// joined replacement did already).
  template <class Owner>
  static entities::parameter_replacement& join_replacement(std::optional<entities::parameter_replacement>& own,
                                                           unsigned long old_id, unsigned long new_id,
                                                           parameter_type& new_parameter, Owner& owner) {
    if (entities::parameter_replacement* const open = entities::parameter_replacement::current(old_id, new_id))
      return *open;
    if (old_id != new_id) refuse_dependent_replacement(old_id, new_parameter, owner);
    return own.emplace(old_id, new_id);
  }
  /// Steps 2 to 4 of reset within `scope`, once per implementation.
  void replace_parameter(entities::parameter_replacement& scope, parameter_type const& old_parameter,
                         parameter_type& new_parameter, unsigned long old_id, unsigned long new_id) {
    if (this->impl && !scope.first_time(identity())) return;
    this->iterate_parameters(
        [old_id, &new_parameter](parameter_type& p) {
          if (p.get_hash_int() == old_id) p.impl = new_parameter.impl;
        },
        true);

    if (!this->impl) return;
    std::shared_ptr<I> const keep = this->impl;
    auto& self = base_of(*keep);
    self.invalidate_counts();
    entities::with_stack_room([&] {
      self.iterate_entities(
          [&old_parameter, &new_parameter](interface_type* entity) { entity->reset(old_parameter, new_parameter); },
          1);
    });

    if (old_id == new_id) return;
    move_subscriptions(self, old_id, new_id);
  }
  /// The walk of iterate_entities over the caller's visitor, which it may
  /// move from (the overrides of both interface bases share it).
  void walk_entities(entity_visitor_type& visitor, int depth) {
    if (!this->impl) return;
    if (entities::gathering::skips_below(identity())) return;
    entities::entity_walk_frame*& current = entities::current_entity_walk();
    if (current && current->collecting) {
      current->found.push_back({static_cast<interface_type*>(this), std::move(visitor), depth});
      return;
    }
    if (current && current->expand_next) {
      // Asked by the loop below: visit, then collect the children into it.
      current->expand_next = false;
      visitor(static_cast<interface_type*>(this));
      if (depth == 0) return;
      current->collecting = true;
      struct stop_collecting {
        entities::entity_walk_frame* frame;
        ~stop_collecting() { frame->collecting = false; }
      } const stop{current};
      implementation().iterate_entities(visitor, depth < 0 ? -1 : depth - 1);
      return;
    }
    visitor(static_cast<interface_type*>(this));
    if (depth == 0) return;
    if (depth == 1) {
      // The children only visit themselves: nothing to defer.
      implementation().iterate_entities(visitor, 0);
      return;
    }
    entities::entity_walk_frame frame;
    frame.outer = current;
    current = &frame;
    struct close_walk {
      entities::entity_walk_frame& frame;
      ~close_walk() { entities::current_entity_walk() = frame.outer; }
    } const close{frame};
    std::vector<entities::entity_walk_frame::entry> stack;
    auto take_found = [&frame, &stack] {
      for (std::size_t i = frame.found.size(); i > 0; --i) stack.push_back(std::move(frame.found[i - 1]));
      frame.found.clear();
    };
    frame.collecting = true;
    {
      struct stop_collecting {
        entities::entity_walk_frame& frame;
        ~stop_collecting() { frame.collecting = false; }
      } const stop{frame};
      implementation().iterate_entities(visitor, depth < 0 ? -1 : depth - 1);
    }
    take_found();
    while (!stack.empty()) {
      entities::entity_walk_frame::entry next = std::move(stack.back());
      stack.pop_back();
      frame.expand_next = true;
      next.entity->iterate_entities(std::move(next.visitor), next.depth);
      frame.expand_next = false;
      take_found();
    }
  }
  /// The walk of iterate_variables over the caller's visitor.
  void walk_variables(variable_visitor_type& visitor, bool deep) {
    if (!this->impl) return;
    auto const run = [](void const* self, variable_visitor_type& v, bool d) {
      static_cast<entity_t const*>(self)->implementation().iterate_variables(v, d);
    };
    if (entities::gathering::walk_variables(static_cast<interface_type*>(this), identity(), visitor, deep,
                                            {run, this}))
      return;
    if (!entities::gathering::enter(entities::gathering_kind::replaced_variables, identity())) return;
    entities::with_stack_room([&] { implementation().iterate_variables(visitor, deep); });
  }
  entity_base_type& implementation() const { return *this->impl; }
  /// The implementation's identity in a gathering (its dispatcher address).
  void const* identity() const noexcept { return static_cast<entities::event_dispatcher_i const*>(this->impl.get()); }

  /// Throws when `new_parameter` depends on the parameter with identity
  /// `old_id` and `owner`'s tree holds that parameter: the replacement would
  /// make an expression an operand of itself. Where the tree does not hold
  /// it, the replacement changes nothing and is not refused.
  template <class Owner>
  static void refuse_dependent_replacement(unsigned long old_id, parameter_type& new_parameter, Owner& owner) {
    bool const cycle = reaches(new_parameter, old_id) && reaches(owner, old_id);
    kestro_assert(!cycle, "parameter replacement refused: the new parameter depends on the parameter it replaces");
  }
  /// Whether the replacement walk of `root` (deep) meets the parameter with
  /// identity `id`; each entity and expression is walked once.
  template <class Root>
  static bool reaches(Root& root, unsigned long id) {
    bool found = false;
    entities::gathering scope(entities::gathering_kind::parameters);
    scope.skip_walked_entities();
    root.iterate_parameters(
        [id, &found](parameter_type& p) {
          if (!found && p.get_hash_int() == id) found = true;
        },
        true);
    return found;
  }

  /// Moves `self`'s subscriptions from the parameter with identity `old_id` to
  /// the one with `new_id`, when it relayed the old one and no longer holds it.
  static void move_subscriptions(entity_base_type& self, unsigned long old_id, unsigned long new_id) {
    // The entries under the implementation's own address are its own hooks,
    // never a subscription to a child: replacing the implementation's own
    // parameter moves nothing here.
    auto const own_id = reinterpret_cast<unsigned long>(static_cast<entities::event_dispatcher_i const*>(&self));
    if (old_id == own_id || new_id == own_id) return;
    if (!self.is_subscribed_to(old_id)) return;
    bool holds_old = false;
    self.iterate_entities(
        [&holds_old, old_id](interface_type* entity) {
          if (holds_old) return;
          auto* source = dynamic_cast<event_dispatcher_interface_t*>(entity);
          if (source && source->get_hash_int() == old_id) holds_old = true;
        },
        1);
    if (holds_old) return;
    self.disconnect_from(old_id);
    if (self.is_subscribed_to(new_id)) return;
    bool bound = false;
    self.iterate_entities(
        [&self, &bound, new_id](interface_type* entity) {
          if (bound) return;
          auto* source = dynamic_cast<event_dispatcher_interface_t*>(entity);
          if (!source || source->get_hash_int() != new_id) return;
          self.bind_to_state_changed(source);
          self.bind_to_value_changed(source);
          bound = true;
        },
        1);
  }
};

} // namespace kestro::core
