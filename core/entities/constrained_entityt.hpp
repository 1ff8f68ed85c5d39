// The constrained entity handle template: constrained_entity_t over an
// implementation interface I derived from constrained_entity_i. It is an
// entity_t in full and adds the constraint walk and the entity's name and
// notes (its implementation's "Name" and "Notes" settings).
//
//   shape.set_name("outer");      // the Name setting fires 101, the entity 100,
//                                 // and every entity holding it 100 in turn
//
// The handle holds entity_interface_t twice (through constrained_entity_interface_t
// and through its entity_t base); each entity operation is overridden once
// here, so a call through either view runs the same code. Wherever the handle
// is handed out as an entity_interface_t* (to iterate_entities visitors) it is
// the pointer of its entity_t base.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/entities/constrained_entity.hpp"
#include "core/entities/entity_interface.hpp"
#include "core/entities/entityt.hpp"

namespace kestro::core {

template <class I>
class constrained_entity_t : public constrained_entity_interface_t, public entity_t<I> {
public:
  using entity_base = entity_t<I>;
  using typename entity_base::entity_visitor_type;
  using typename entity_base::exclude_type;
  using typename entity_base::parameter_type;
  using typename entity_base::parameter_visitor_type;
  using typename entity_base::setting_type;
  using typename entity_base::setting_visitor_type;
  using typename entity_base::variable_type;
  using typename entity_base::variable_visitor_type;
  using constraint_visitor_type = constrained_entity_interface_t::constraint_visitor_type;

  /// An empty handle.
  constrained_entity_t() = default;
  /// As entity_t's constructor, then the implementation collects its
  /// inherited parameters. An empty pointer gives an empty handle.
  explicit constrained_entity_t(std::unique_ptr<I>&& implementation) : entity_base(std::move(implementation)) {
    if (this->impl) this->impl->inherit_parameters();
  }
  constrained_entity_t(constrained_entity_t const&) = default;
  constrained_entity_t(constrained_entity_t&&) noexcept = default;
  constrained_entity_t& operator=(constrained_entity_t const&) = default;
  constrained_entity_t& operator=(constrained_entity_t&&) noexcept = default;
  ~constrained_entity_t() override = default;

  /// This handle as the entity interface of its entity_t base.
  entity_interface_t<parameter_t, variable_t, setting_t>* as_entity() noexcept {
    return static_cast<entity_base*>(this);
  }

  std::vector<parameter_type> parameters(exclude_type&& exclude) const override {
    return entity_base::parameters(std::move(exclude));
  }
  std::vector<parameter_type> parameters() const override { return entity_base::parameters(); }
  bool has(parameter_type const& parameter) const override { return entity_base::has(parameter); }
  /// entity_t's replacement; the entries of a current inherited list that
  /// shared the old parameter then share the new one.
  void reset(parameter_type const& old_parameter, parameter_type new_parameter) override {
    unsigned long const old_id = old_parameter.get_hash_int();
    entity_base::reset(old_parameter, new_parameter);
    if (this->impl && this->impl->parameters_inherited) this->impl->replace_inherited_parameter(old_id, new_parameter);
  }
  std::size_t num_of_parameters() const override { return entity_base::num_of_parameters(); }
  void shake(exclude_type&& exclude) override { entity_base::shake(std::move(exclude)); }
  void shake() override { entity_base::shake(); }
  std::vector<variable_type> variables() const override { return entity_base::variables(); }
  bool has(variable_type const& variable) const override { return entity_base::has(variable); }
  std::size_t num_of_variables() const override { return entity_base::num_of_variables(); }
  void reset(variable_type const& old_variable, variable_type new_variable) override {
    entity_base::reset(old_variable, std::move(new_variable));
  }
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    entity_base::walk_entities(visitor, depth);
  }
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override {
    entity_base::iterate_parameters(std::move(visitor), deep);
  }
  void iterate_settings(setting_visitor_type visitor, int depth) override {
    entity_base::iterate_settings(std::move(visitor), depth);
  }
  void iterate_variables(variable_visitor_type visitor, bool deep) override {
    entity_base::walk_variables(visitor, deep);
  }

  /// The implementation's walk; inside a constraints gathering only the
  /// first time this implementation is met.
  void iterate_constraints(constraint_visitor_type visitor) override {
    if (!this->impl) return;
    if (!entities::gathering::enter(entities::gathering_kind::constraints, this->identity())) return;
    entities::with_stack_room([&] { this->impl->iterate_constraints(visitor); });
  }
  std::string name() const override {
    if (!this->impl) return {};
    return this->impl->name_setting.template get<std::string>();
  }
  std::string notes() const override {
    if (!this->impl) return {};
    return this->impl->notes_setting.template get<std::string>();
  }
  /// Sets "Name" (firing its 101, which the implementation re-fires as 100);
  /// an error from those events reaches the caller with the text stored.
  void set_name(std::string const& name) override {
    if (!this->impl) return;
    this->impl->name_setting.set_string(name, false);
  }
  void set_notes(std::string const& notes) override {
    if (!this->impl) return;
    this->impl->notes_setting.set_string(notes, false);
  }
};

} // namespace kestro::core
