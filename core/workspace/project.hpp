// The project: the workspace of one modelling session. It keeps two texts
// (the "Author" and "Notes" settings), keyed entities of the session entity
// types, and four keyed maps of plain values (variables and double, mask and
// complex arrays), under one key space.
//
//   project_t p = kestro::project("Ada", "first try");
//   p.impl->session_values.double_arrays.emplace("q", q);   // the project module edits the value maps
//   p.iterate_entities(visit, 1);                            // the project, then each stored entity
//   p.impl->save(out, 1);                                    // the session record
//
// The project never looks at the entities it stores: keeping, walking, writing
// and reading each one goes through the row of its class in the session
// entity table. The members that only the project module calls
// (insert_entity, session_contains, get_entity and the default constructor)
// are compiled into that module alone: their definitions live in
// project_registry.hpp and project_module/project_registry.cpp, which only the
// project module (and the tests) build in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/entities/entityt.hpp"
#include "core/entities/parameter.hpp"
#include "core/entities/setting.hpp"
#include "core/workspace/session_storage.hpp"

namespace kestro::core {

namespace workspace {

/// Implementation interface of projects: an entity implementation that can be emptied.
class abc_project_i : public entities::entity_i<parameter_t, variable_t, setting_t> {
public:
  abc_project_i() = default;
  abc_project_i(abc_project_i const&) = default;
  ~abc_project_i() override;

  abc_project_i* do_clone() const override = 0;
  /// Empties every entity and value map; the settings stay; fires nothing.
  virtual void clear() = 0;
};

/// The project implementation. Used by one thread at a time (the one holding
/// the interpreter lock); nothing here locks.
class project_h : public abc_project_i {
public:
  using entity_interface = entity_interface_t<parameter_t, variable_t, setting_t>;

  /// Empty author and notes (project module only).
  project_h();
  /// "Author" and "Notes" string settings holding the two texts (empty units,
  /// not read-only); five empty maps.
  project_h(std::string author, std::string notes);
  /// The copy do_clone makes: a fresh dispatcher (no subscription, observer or
  /// cached count), the two setting handles (sharing their implementations
  /// with the source) and a copy of every map entry (stored handles share
  /// their implementations, variables their value cells, arrays their storage).
  project_h(project_h const&) = default;
  project_h& operator=(project_h const&) = delete;
  ~project_h() override;

  project_h* do_clone() const override;
  /// Empties every entity and value map and drops the cached counts; the
  /// settings stay; fires nothing.
  void clear() override;

  /// For each stored entity with a row, in map order, that entity's own
  /// iterate_entities with `visitor` and `depth`. Never visits the project
  /// itself (its handle does).
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// The own settings of the entities within `depth` (entity_i's walk), then
  /// "Author", then "Notes".
  void iterate_settings(setting_visitor_type visitor, int depth) override;
  /// Each session variable in map order (all of them when `all` is true, else
  /// the collectable ones), then, for every stored entity, the variables of the
  /// entity and of each of its direct children.
  void iterate_variables(variable_visitor_type visitor, bool all) override;
  /// The distinct collectable variables (by value cell) of iterate_variables
  /// with false, in first-visit order.
  std::vector<variable_t> variables() override;

  /// The session record: the Author and Notes setting handle records, the
  /// stored entities (key, type hash, handle record) and, for a non-zero
  /// version, the variable, double, mask and complex maps. An entity whose
  /// class has no usable row throws kestro_exc "session entity type not
  /// registered for save" (after its key is written).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads a session record. Everything is read into new members first and
  /// takes the place of the project's contents only once the whole record has
  /// been read: a failed load throws and leaves the project as it was. On
  /// success the project stops listening to the settings and entities it no
  /// longer holds and drops its cached counts; it subscribes to nothing new
  /// and fires nothing. Of two entries with one key in one map the first
  /// stays. A record without an Author or Notes setting implementation is
  /// refused (kestro_exc); an unknown type hash fails with kestro_exc
  /// "session entity type not registered for load".
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  // --- members of the project module ---------------------------------------

  /// Stores a copy of `entity` (sharing its implementation) under `key`, then
  /// fires 100. A key used in any of the five maps throws kestro_exc "session
  /// key already in use: <key>"; a class without a row (or whose row cannot
  /// store) throws kestro_exc "session entity type not registered: <class>".
  /// Either failure changes nothing. The project does not subscribe to the
  /// entity.
  void insert_entity(std::string const& key, entity_interface& entity);
  /// Whether `key` names an entry of any of the five maps.
  bool session_contains(std::string const& key) const;
  /// The handle stored under `key` when its class is exactly T; null for an
  /// unknown key, another class or a key of a value map. The pointer stays
  /// valid until that entry is removed or replaced or the map is cleared.
  template <class T>
  T* get_entity(std::string const& key);

  setting_t author_setting;
  setting_t notes_setting;
  session_entity_map session_entities;
  session_value_storage session_values;
};

} // namespace workspace

extern template class entity_t<workspace::abc_project_i>;

/// The project handle. Copies share the implementation.
class project_t : public entity_t<workspace::abc_project_i> {
public:
  using base_type = entity_t<workspace::abc_project_i>;

  /// An empty handle.
  project_t() = default;
  /// Takes `implementation` into shared ownership and wires it: it subscribes
  /// to events 100 and 101 of every entity it holds now and to the value
  /// changes of its Author and Notes settings.
  explicit project_t(std::unique_ptr<workspace::abc_project_i>&& implementation)
      : base_type(std::move(implementation)) {}
  project_t(project_t const&) = default;
  project_t(project_t&&) noexcept = default;
  project_t& operator=(project_t const&) = default;
  project_t& operator=(project_t&&) noexcept = default;
  ~project_t() override;

  /// A new heap handle (the caller owns it) over the implementation's
  /// do_clone, wired as above: the clone shares the settings, copies the maps
  /// and listens to the entities it holds. An empty handle gives a new empty
  /// handle.
  project_t* clone() const override;
};

/// The direct children of `entity`: every non-null entity its iterate_entities
/// with depth 1 visits, apart from the first visit of the entity itself, in
/// visit order.
std::vector<entity_interface_t<parameter_t, variable_t, setting_t>*>
session_entity_direct_children(entity_interface_t<parameter_t, variable_t, setting_t>& entity);

} // namespace kestro::core

namespace kestro {

/// A new project with the two texts, wired as every new handle is (it listens
/// to its Author and Notes settings only).
core::project_t project(std::string author, std::string notes);

} // namespace kestro
