// The implementation base of every entity: entity_i over the parameter,
// variable and setting handle types (one instantiation, over parameter_t,
// variable_t and setting_t).
//
// An implementation reaches what lies below it only through the handles it
// holds (its children), which it offers in iterate_entities; every other walk
// of this class is built on that one operation:
//
//   class box_h : public constrained_entity_i {
//     parameter_t width, height;
//     void iterate_entities(entity_visitor_type visit, int depth) override {
//       width.iterate_entities(visit, depth);     // same visitor, same depth
//       height.iterate_entities(visit, depth);
//     }
//   };
//
// It also keeps two cached counts (dropped by every state-changed event) and
// at most one bound Python observer, whose "on_state_changed" or
// "on_value_changed" runs under the interpreter lock whenever the own hook of
// event 100 or 101 runs. Nothing here locks: an implementation is used by one
// thread at a time, the one holding the interpreter lock.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/entities/entity_interface.hpp"
#include "core/entities/eventdispatcher.hpp"

struct _object;
using PyObject = _object;

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core::entities {

/// Base of every entity implementation. Walks hand their visitor on by copy:
/// a visitor keeps what it gathers through references, never in itself.
template <class P, class V, class S>
class entity_i : public event_dispatcher_i {
public:
  using parameter_type = P;
  using variable_type = V;
  using setting_type = S;
  using entity_base_type = entity_i;
  using interface_type = entity_interface_t<P, V, S>;
  using exclude_type = std::function<bool(P const&)>;
  using entity_visitor_type = std::function<void(interface_type*)>;
  using parameter_visitor_type = std::function<void(P&)>;
  using variable_visitor_type = std::function<void(V&)>;
  using setting_visitor_type = std::function<void(S&)>;

  /// Hash of a parameter by identity (get_hash_int).
  template <class Q>
  struct parameter_hash_t {
    std::size_t operator()(Q const& parameter) const { return parameter.get_hash_int(); }
  };
  /// Equality of parameters by identity (get_hash_int).
  template <class Q>
  struct parameter_equal_t {
    bool operator()(Q const& a, Q const& b) const { return a.get_hash_int() == b.get_hash_int(); }
  };

  /// Counts 0 and stale, no Python object.
  entity_i();
  /// Built as a new implementation: no count, subscription or Python object
  /// of the source is taken over.
  entity_i(entity_i const&);
  entity_i& operator=(entity_i const&) = delete;
  /// Releases the bound Python object (the caller holds the interpreter lock),
  /// then the dispatcher part ends every subscription.
  ~entity_i() override;

  /// Own hook of event 100: marks both counts stale, then calls the bound
  /// observer's "on_state_changed". Throws kestro_exc "Python
  /// 'on_state_changed' method returned error" when the observer reports an
  /// error, and kestro_exc when the call function cannot be had.
  void on_state_changed() override;
  /// Own hook of event 101: calls the bound observer's "on_value_changed";
  /// touches no cache. Fails as on_state_changed does.
  void on_value_changed() override;
  entity_i* do_clone() const override = 0;

  /// The distinct collectable variables of a shallow walk, by shared value,
  /// in first-visit order. Runs in a variables gathering (each implementation
  /// below walked once, on an explicit stack); inside the joinable gathering
  /// of a functor construction it answers only what that gathering has not
  /// met yet (nothing when it met this implementation).
  virtual std::vector<V> variables();
  /// Whether a shallow variable walk offers a variable sharing `variable`'s value.
  virtual bool has(V const& variable) const;
  /// Every variable of a deep walk that shares `old_variable`'s value becomes a
  /// copy of `new_variable`. Fires nothing. The walk enters each implementation
  /// below once (a gathering of replaced_variables): the result is that of the
  /// walk along every path, at a cost linear in the graph.
  virtual void reset(V const& old_variable, V new_variable);
  /// Asks every entity at levels 1 and 2 below for its parameters, with `deep`
  /// unchanged. Does not de-duplicate.
  virtual void iterate_parameters(parameter_visitor_type visitor, bool deep);
  /// As iterate_parameters, for variables.
  virtual void iterate_variables(variable_visitor_type visitor, bool deep);
  /// The own settings of every entity at levels 1 to `depth` below (every
  /// level when negative; nothing at 0). Classes with settings call this first
  /// and then offer their own.
  virtual void iterate_settings(setting_visitor_type visitor, int depth);
  /// Offers nothing: an implementation without children. An override calls
  /// iterate_entities of each child handle, in a fixed order, with the same
  /// visitor and depth. The walk runs on the handles the implementations
  /// hold (the one being visited, and those it has still to enter), so its
  /// visitor must not add or remove children anywhere in the walked tree; the
  /// Python walks copy the handles they keep and allow it.
  virtual void iterate_entities(entity_visitor_type visitor, int depth);
  virtual void save(cereal::BinaryOutputArchive& ar, unsigned int version) const = 0;
  virtual void load(cereal::BinaryInputArchive& ar, unsigned int version) = 0;
  /// Binds `object` (one strong reference; null unbinds). The new reference
  /// is taken before the old one is released. The caller holds the lock.
  virtual void bind_python_object(PyObject* object);
  /// Releases the bound object, if any. The caller holds the lock.
  virtual void unbind_python_object();

  /// Whether a shallow parameter walk offers a parameter with `parameter`'s
  /// identity; an empty `parameter` throws the empty-implementation error
  /// once the walk offers anything.
  bool has(P const& parameter) const;
  /// The distinct parameters of a shallow walk.
  std::vector<P> parameters() const;
  /// The distinct parameters of the walk with `deep` that `exclude` does not
  /// leave out, in first-kept order. The walk enters each implementation once
  /// (a parameters gathering); `exclude` is asked at every parameter it offers
  /// (an empty one throws std::bad_function_call), runs outside the gathering,
  /// and is neither copied nor moved.
  std::vector<P> parameters(exclude_type&& exclude, bool deep) const;
  /// Size of parameters(), cached until the next event 100.
  std::size_t num_of_parameters() const;
  /// Size of variables(), cached until the next event 100.
  std::size_t num_of_variables() const;
  /// Gives every parameter of a shallow walk that `exclude` does not leave out
  /// a new random value: one seed per visit from an MT19937 seeded once from
  /// std::random_device("default"). Fires nothing of its own.
  void shake(exclude_type exclude);

  /// Marks both counts stale without firing anything (parameter replacement
  /// uses it; a replacement fires no event).
  void invalidate_counts() const noexcept;
  /// Whether the subscription registry holds an entry with `source_hash`.
  bool is_subscribed_to(unsigned long source_hash) const;
  /// The bound Python object (borrowed), null when none.
  PyObject* bound_python_object() const noexcept { return python_object; }

  /// Counts as last computed; current only while the matching flag is set.
  mutable std::size_t parameters_count = 0;
  mutable std::size_t variables_count = 0;
  mutable bool parameters_count_valid = false;
  mutable bool variables_count_valid = false;

protected:
  /// The bound observer; this object owns one reference to it.
  PyObject* python_object = nullptr;
};

/// The state of one deep entity walk of this thread (see entity_t's
/// iterate_entities): while `collecting`, a handle asked to walk does not
/// walk but records itself, with the visitor and depth it was given, in
/// `found`; `expand_next` tells the next handle asked that the walk's loop
/// asks it, so it visits itself and collects its children into this frame.
struct entity_walk_frame {
  using interface_type = entity_interface_t<parameter_t, variable_t, setting_t>;
  struct entry {
    interface_type* entity;
    std::function<void(interface_type*)> visitor;
    int depth;
  };
  bool collecting = false;
  bool expand_next = false;
  std::vector<entry> found;
  entity_walk_frame* outer = nullptr;
};

/// The innermost deep entity walk of this thread, or null.
entity_walk_frame*& current_entity_walk() noexcept;

} // namespace kestro::core::entities
