// The constrained implementation base.
#include "core/entities/constrained_entity.hpp"

#include <cstdint>
#include <unordered_set>

#include <cereal/archives/binary.hpp>

#include "core/entities/gathering.hpp"
#include "core/variable.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core::entities {

constrained_entity_i::constrained_entity_i()
    : name_setting(kestro::setting("Name", std::string(), std::string(), false)),
      notes_setting(kestro::setting("Notes", std::string(), std::string(), false)) {}

constrained_entity_i::constrained_entity_i(constrained_entity_i const& other)
    : entity_i(other),
      name_setting(other.name_setting),
      notes_setting(other.notes_setting),
      inherited_parameters(other.inherited_parameters),
      parameters_inherited(other.parameters_inherited),
      inherited_after_replacements(other.inherited_after_replacements) {}

constrained_entity_i::~constrained_entity_i() = default;

void constrained_entity_i::on_state_changed() {
  constraints_cache_valid = false;
  parameters_inherited = false;
  entity_i::on_state_changed();
}

void constrained_entity_i::iterate_parameters(parameter_visitor_type visitor, bool deep) {
  if (parameters_inherited && !deep) {
    if (inherited_after_replacements != parameter_replacement::count()) {
      parameters_inherited = false;
      inherit_parameters();
    }
    // The visitor may run observers (a shake sets each value it is handed),
    // and they may replace a parameter here or rebuild this list (a read
    // after a replacement does): walk the list as it was when the walk
    // began, holding its parameters.
    std::vector<parameter_t> walked = inherited_parameters;
    for (auto& p : walked) p.iterate_parameters(visitor, deep);
    return;
  }
  entity_i::iterate_parameters(std::move(visitor), deep);
}

void constrained_entity_i::iterate_settings(setting_visitor_type visitor, int depth) {
  entity_i::iterate_settings(visitor, depth);
  visitor(name_setting);
  visitor(notes_setting);
}

void constrained_entity_i::iterate_constraints(constraint_visitor_type visitor) {
  if (!gathering::is_open(gathering_kind::constraints)) {
    // Each level hands the visitor to every constrained entity of its whole
    // tree, which does the same below itself: a chain of d levels would
    // offer its last constraints 2^(d-1) times. Inside one constraints
    // gathering every entity is walked the first time it is met, and the
    // caller's visitor runs outside it (it may walk again of its own).
    gathering const scope(gathering_kind::constraints);
    constraint_visitor_type const caller = std::move(visitor);
    iterate_constraints([&caller](constraint_t& c) {
      gathering_pause const pause;
      return caller(c);
    });
    return;
  }
  for (auto& entry : constraint_map) {
    if (!visitor(entry.second)) break;
  }
  iterate_entities(
      [&visitor](interface_type* entity) {
        if (auto* constrained = dynamic_cast<constrained_entity_interface_t*>(entity))
          constrained->iterate_constraints(visitor);
      },
      -1);
}

void constrained_entity_i::inherit_parameters() {
  if (parameters_inherited) return;
  std::uint64_t const made_after = parameter_replacement::count();
  inherited_parameters.clear();
  std::unordered_set<unsigned long> seen;
  gathering scope(gathering_kind::parameters);
  scope.skip_walked_entities();
  auto& list = inherited_parameters;
  iterate_entities(
      [&seen, &list](interface_type* entity) {
        entity->iterate_parameters(
            [&seen, &list](parameter_t& p) {
              if (seen.insert(p.get_hash_int()).second) list.push_back(p);
            },
            false);
      },
      1);
  parameters_inherited = true;
  inherited_after_replacements = made_after;
}

std::vector<constraint_t> constrained_entity_i::constraints() const {
  if (constraints_cache_valid) return constraints_cache;
  std::unordered_map<unsigned long, constraint_t> found(1);
  found.max_load_factor(1.0f);
  gathering const scope(gathering_kind::constraints);
  const_cast<constrained_entity_i*>(this)->iterate_constraints([&found](constraint_t& c) {
    found.insert_or_assign(c.get_hash_int(), c);
    return true;
  });
  constraints_cache.clear();
  constraints_cache.reserve(found.size());
  for (auto& entry : found) constraints_cache.push_back(entry.second);
  constraints_cache_valid = true;
  return constraints_cache;
}

bool constrained_entity_i::is_feasible() const {
  for (auto const& c : constraints()) {
    if (!c.impl->is_satisfied()) return false;
  }
  return true;
}

void constrained_entity_i::replace_inherited_parameter(unsigned long old_id, parameter_t const& replacement) {
  for (auto& p : inherited_parameters) {
    if (p.impl && p.get_hash_int() == old_id) p.impl = replacement.impl;
  }
}

void constrained_entity_i::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  serialization::save_handle(ar, name_setting);
  serialization::save_handle(ar, notes_setting);
  std::uint64_t const count = constraint_map.size();
  ar(count);
  for (auto const& entry : constraint_map) {
    std::uint64_t const key = entry.first;
    ar(key);
    serialization::save_handle(ar, entry.second);
  }
}

void constrained_entity_i::load(cereal::BinaryInputArchive& ar, unsigned int) { take_base(read_base(ar)); }

constrained_entity_i::base_record constrained_entity_i::read_base(cereal::BinaryInputArchive& ar) {
  base_record record;
  serialization::load_handle(ar, record.name);
  kestro_assert(static_cast<bool>(record.name.impl), "constrained entity record without a Name setting");
  serialization::load_handle(ar, record.notes);
  kestro_assert(static_cast<bool>(record.notes.impl), "constrained entity record without a Notes setting");
  serialization::load_constraint_map(ar, record.constraints);
  return record;
}

void constrained_entity_i::take_base(base_record&& record) {
  release_setting(name_setting, record.name);
  release_setting(notes_setting, record.notes);
  name_setting = std::move(record.name);
  notes_setting = std::move(record.notes);
  constraint_map = std::move(record.constraints);
  constraints_cache.clear();
  constraints_cache_valid = false;
  // The entity now holds the record's children: like an entity a loader has
  // just made, it walks them until a handle gathers its list again.
  inherited_parameters.clear();
  parameters_inherited = false;
  invalidate_counts();
}

void constrained_entity_i::release_setting(setting_t const& held, setting_t const& next) noexcept {
  if (!held.impl || held.impl == next.impl) return;
  disconnect_from(held.get_hash_int());
}

} // namespace kestro::core::entities
