// The implementation base of every entity whose handle is a
// constrained_entity_t: it adds the "Name" and "Notes" settings, the entity's
// own constraints, the cached list of the distinct constraints of its tree and
// the cached list of the distinct parameters its children and grandchildren
// offer (collected once, when a handle is built over it).
//
// Both caches are marked stale by every state-changed event (100), before a
// bound Python observer is called; they are never stored.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/entities/constraint.hpp"
#include "core/entities/parameter.hpp"
#include "core/entities/setting.hpp"

namespace kestro::core::entities {

class constrained_entity_i : public entity_i<parameter_t, variable_t, setting_t> {
public:
  using constraint_visitor_type = std::function<bool(constraint_t&)>;

  /// Empty "Name" and "Notes" text settings, no constraints, stale caches.
  constrained_entity_i();
  /// The copy every do_clone starts with: shares the source's Name and Notes
  /// settings, takes its inherited-parameter list and flag, has no constraints
  /// of its own and a stale constraint cache; no subscription or observer.
  constrained_entity_i(constrained_entity_i const& other);
  ~constrained_entity_i() override;

  /// Marks the constraint cache and the inherited list stale, then runs the
  /// entity_i hook (counts stale, then the bound observer).
  void on_state_changed() override;
  /// A walk that is not deep answers from the inherited list while it is
  /// current; a deep walk, and any walk while the list is stale, goes through
  /// the children (entity_i's walk).
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override;
  /// entity_i's walk, then "Name", then "Notes".
  void iterate_settings(setting_visitor_type visitor, int depth) override;
  /// Record: the Name and Notes setting handle records, the number of own
  /// constraints (uint64), then per constraint its key (uint64) and handle record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads what save writes and changes nothing before the whole record is
  /// read (take_base of read_base). A record whose Name or Notes setting is
  /// empty is refused (kestro_exc); of two constraints under one key the
  /// first stays. Drops what take_base drops and subscribes nothing for this
  /// entity.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  /// The fields of the record above, read but not taken yet: a class whose
  /// record goes on after them reads the rest before it takes them, so that
  /// a record that fails anywhere leaves the entity as it was.
  struct base_record {
    setting_t name;
    setting_t notes;
    std::unordered_map<unsigned long, constraint_t> constraints;
  };
  static base_record read_base(cereal::BinaryInputArchive& ar);
  /// Takes the fields of a record read whole, drops the gathered constraints,
  /// the inherited list (it is stale, as after event 100) and the cached
  /// counts, and stops relaying the Name and Notes settings it no longer
  /// holds. So a load into a live entity ends as one into a new entity does:
  /// the handle's wiring that follows subscribes to the record's settings and
  /// children, and the parameter walks go through the children. Only moves,
  /// clears and drops subscriptions: it cannot fail, so a load may call it as
  /// part of its commit.
  void take_base(base_record&& record);
  /// Drops this entity's subscriptions to `held` (nothing when it is empty),
  /// unless `next`, the setting that takes its place, shares its
  /// implementation. Cannot fail.
  void release_setting(setting_t const& held, setting_t const& next) noexcept;

  /// Offers the own constraints in map order until `visitor` answers false,
  /// then, in every case, hands `visitor` to every constrained entity of the
  /// whole tree below. The walk runs inside one constraints gathering (the
  /// open one, else its own): each constrained entity offers its constraints
  /// the first time the walk meets it, so the cost is linear in the tree, and
  /// the visitor itself runs outside the gathering.
  virtual void iterate_constraints(constraint_visitor_type visitor);

  /// Fills the inherited list from the children and grandchildren (shallow
  /// walks, each parameter once, first-visit order) unless it is current
  /// (also after a parameter replacement: the parameter walk makes the list
  /// again when a replacement ended since it was made).
  /// Not virtual: the slot order of this interface is shared with
  /// implementations built elsewhere. A class whose parameter walk needs no
  /// stored list (bodies gather theirs when asked) marks an empty list current
  /// when it is made, so the call made by the handle's construction does nothing.
  void inherit_parameters();
  /// The distinct constraints of the tree, cached until the next event 100;
  /// the walk hands each constrained implementation the collector once (a
  /// constraints gathering). An empty constraint handle throws the
  /// empty-implementation error.
  std::vector<constraint_t> constraints() const;
  /// True when every constraint of constraints() is satisfied (or there is none).
  bool is_feasible() const;
  /// Makes every entry of the inherited list with identity `old_id` share
  /// `replacement`'s implementation (parameter replacement keeps the list
  /// current and of the same length).
  void replace_inherited_parameter(unsigned long old_id, parameter_t const& replacement);

  setting_t name_setting;
  setting_t notes_setting;
  /// The entity's own constraints under keys chosen by whoever adds them.
  std::unordered_map<unsigned long, constraint_t> constraint_map;
  mutable std::vector<constraint_t> constraints_cache;
  mutable bool constraints_cache_valid = false;
  std::vector<parameter_t> inherited_parameters;
  bool parameters_inherited = false;
  /// parameter_replacement::count() when the inherited list was made. A
  /// replacement anywhere fires no event, and one made on an entity below
  /// leaves this list naming the old parameter: a list made before the last
  /// replacement is made again before it is walked.
  std::uint64_t inherited_after_replacements = 0;
};

} // namespace kestro::core::entities
