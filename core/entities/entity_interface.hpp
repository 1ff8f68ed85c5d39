// The two abstract interfaces through which walks, callbacks, module layers and
// persistence see entity handles. Every entity handle implements
// entity_interface_t; constrained handles implement constrained_entity_interface_t
// as well. Code holding an entity_interface_t* reaches the event operations of
// the same handle by a dynamic cast to event_dispatcher_interface_t*, and tells
// a constrained entity from a plain one by a dynamic cast to
// constrained_entity_interface_t*.
//
//   handle.iterate_entities([](entity_interface_t<parameter_t, variable_t, setting_t>* e) {
//     if (dynamic_cast<constrained_entity_interface_t*>(e)) { /* constrained */ }
//   }, -1);
//
// The interfaces name parameter, variable, setting and constraint handles only
// in signatures, so declarations of those classes are enough here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestro::core {

class parameter_t;
class variable_t;
class setting_t;
class constraint_t;

/// Operations of every entity handle, over the parameter, variable and
/// setting handle types (instantiated only with parameter_t, variable_t and
/// setting_t). Depths: 0 the entity alone, n down to n levels below it, any
/// negative value the whole tree. An exclude predicate answers true for a
/// parameter that is to be left out.
template <class P, class V, class S>
class entity_interface_t {
public:
  using exclude_type = std::function<bool(P const&)>;
  using entity_visitor_type = std::function<void(entity_interface_t*)>;
  using parameter_visitor_type = std::function<void(P&)>;
  using setting_visitor_type = std::function<void(S&)>;
  using variable_visitor_type = std::function<void(V&)>;

  virtual ~entity_interface_t() = default;

  /// The distinct parameters of the tree (by identity) not excluded.
  virtual std::vector<P> parameters(exclude_type&& exclude) const = 0;
  /// The distinct parameters of the tree.
  virtual std::vector<P> parameters() const = 0;
  /// Whether the tree holds the parameter (by identity).
  virtual bool has(P const& parameter) const = 0;
  /// Makes every occurrence of `old_parameter` share `new_parameter`'s
  /// implementation and moves the relayed subscriptions to it.
  virtual void reset(P const& old_parameter, P new_parameter) = 0;
  virtual std::size_t num_of_parameters() const = 0;
  /// Gives every free parameter not excluded a new random value in its bounds.
  virtual void shake(exclude_type&& exclude) = 0;
  /// shake, excluding the fixed parameters.
  virtual void shake() = 0;
  /// The distinct collectable variables of the tree (by shared value).
  virtual std::vector<V> variables() const = 0;
  virtual bool has(V const& variable) const = 0;
  virtual std::size_t num_of_variables() const = 0;
  /// Replaces every variable sharing `old_variable`'s value by a copy of
  /// `new_variable`.
  virtual void reset(V const& old_variable, V new_variable) = 0;
  /// Visits this entity and the entities below it, down to `depth`, each
  /// before its descendants.
  virtual void iterate_entities(entity_visitor_type visitor, int depth) = 0;
  virtual void iterate_parameters(parameter_visitor_type visitor, bool deep) = 0;
  virtual void iterate_settings(setting_visitor_type visitor, int depth) = 0;
  virtual void iterate_variables(variable_visitor_type visitor, bool deep) = 0;
};

/// Operations that the constrained entity handles add.
class constrained_entity_interface_t : public entity_interface_t<parameter_t, variable_t, setting_t> {
public:
  using constraint_visitor_type = std::function<bool(constraint_t&)>;

  /// Visits the constraints of the entity and of its tree; a visitor answering
  /// false ends the walk over the entity's own constraints.
  virtual void iterate_constraints(constraint_visitor_type visitor) = 0;
  /// The text of the "Name" setting.
  virtual std::string name() const = 0;
  /// The text of the "Notes" setting.
  virtual std::string notes() const = 0;
  /// Sets the "Name" setting (not silently: it fires its value-changed event).
  virtual void set_name(std::string const& name) = 0;
  /// Sets the "Notes" setting (not silently).
  virtual void set_notes(std::string const& notes) = 0;
};

} // namespace kestro::core
