// Gatherings: the walks whose answer is a set (the distinct parameters,
// variables or constraints of a tree, a membership test, a functor's
// inherited variables). Such a walk needs each entity's own walk once: a
// second walk of the same implementation offers again exactly what its first
// one offered (the graph is not changed while it is gathered, and an entity
// is never reached from inside its own walk), so skipping it changes nothing
// in a set that keeps the first-met entry of each identity, nor in its order.
// This holds as long as every implementation hands on what its members' walks
// offer (it may choose which members it walks, and drop repeats): a walk that
// filtered a member's offers by another rule would hide them from the other
// paths to that member as well, and a recorded variable walk bypasses it.
//
//   entities::gathering const scope(entities::gathering_kind::variables);
//   root.iterate_variables(collect, false);   // each implementation walked once
//
// While a gathering of one kind is open on this thread, the handles enter
// their implementation's walk of that kind only the first time
// (gathering::enter); every other walk, and every gathering of another kind,
// is untouched. A walk of a graph reached along many paths thus costs time
// linear in the graph instead of in the number of paths. A gathering hands
// the caller's own callbacks (an exclude predicate) nothing of itself: it is
// suspended while they run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/entities/entity_interface.hpp"
#include "core/variable.hpp"

namespace kestro::core {
class parameter_t;
class setting_t;
} // namespace kestro::core

namespace kestro::core::entities {

/// The walk a gathering skips repeats of. `replaced_variables` is the variable
/// walk of a variable replacement, which is no set but is idempotent: a second
/// walk of an implementation would meet only variables replaced already.
enum class gathering_kind : unsigned char { parameters, variables, constraints, replaced_variables };

/// One gathering of this thread, open for the lifetime of the object; the
/// gathering it opened inside, if any, is open again afterwards.
class gathering {
public:
  /// Opens a gathering of `kind`. A `joinable` one lets the variables()
  /// collections asked inside it answer only what it has not met yet (the
  /// functor construction unites their answers, so a partial answer of an
  /// entity met already changes nothing).
  explicit gathering(gathering_kind kind, bool joinable = false);
  ~gathering();
  gathering(gathering const&) = delete;
  gathering& operator=(gathering const&) = delete;

  /// True when no gathering of `kind` is open on this thread, or when the open
  /// one meets `implementation` for the first time (it is then recorded).
  static bool enter(gathering_kind kind, void const* implementation);
  /// Whether the open gathering is one of `kind` that met `implementation`.
  static bool met(gathering_kind kind, void const* implementation);
  /// The open gathering when it is a joinable one of `kind`, else null.
  static gathering* joinable(gathering_kind kind) noexcept;
  /// Whether the gathering open on this thread is one of `kind`.
  static bool is_open(gathering_kind kind) noexcept;

  /// Makes this parameters gathering a collection that visits no entity whose
  /// parameter walk it ran already, nor anything below it (see skips_below).
  /// Every variables gathering is such a collection already.
  void skip_walked_entities() noexcept { skips_walked = true; }
  /// Whether an entity walk skips `implementation` and everything below it:
  /// inside a constraints gathering that met it (its constraint walk handed
  /// every constrained entity below it the same collector), and inside a
  /// variables gathering or a parameters collection that walked it already.
  /// Every visit of such a collection only walks the parameters (variables) of
  /// the visited entity, and that walk offers those of every entity below it (its
  /// members, their members, and so on down; a kept inherited list holds the
  /// same), so the skipped visits would offer only what was offered before,
  /// and the set and its first-met order stay as they were. While a variables
  /// collection records an implementation's walk (walk_variables), an entity
  /// recorded earlier in that same record is skipped too: its record comes
  /// first and is walked first.
  static bool skips_below(void const* implementation) noexcept;
  /// Records `implementation`; false when it was met already.
  bool record(void const* implementation);

  using interface_type = entity_interface_t<parameter_t, variable_t, setting_t>;
  using variable_visitor_type = std::function<void(variable_t&)>;
  /// How a handle runs its implementation's iterate_variables with a given
  /// visitor: `run(self, visitor, deep)`. A function pointer and an object,
  /// so a handle that only records itself builds no std::function.
  struct variable_walk {
    void (*run)(void const* self, variable_visitor_type& visitor, bool deep);
    void const* self;
  };
  /// The step of a handle whose implementation is `implementation`, asked
  /// for its variables inside a variables gathering: walks the
  /// implementation with `walk` once per gathering, without a call frame per
  /// level. While an implementation walks, the handles it asks record
  /// themselves and the variables it offers are recorded as copies; the
  /// records are then taken in walk order from an explicit stack (a handle is
  /// walked in its place, the first time it is met), so the visitor sees what
  /// the recursive walk would show it. Answers false when the gathering is not
  /// one of variables: the caller then walks as usual.
  static bool walk_variables(interface_type* handle, void const* implementation, variable_visitor_type& visitor,
                             bool deep, variable_walk walk);

private:
  /// A handle to walk in this place, or a copy of an offered variable; a
  /// handle's record holds no variable, so making and moving it copies no
  /// name and no value cell.
  struct variable_record {
    interface_type* entity = nullptr;
    std::optional<variable_t> variable;
  };
  /// Runs `walk` with the recording visitor and moves what it recorded,
  /// last first, onto `stack`.
  void expand(variable_walk walk, bool deep, std::vector<variable_record>& stack);
  /// The handles of the recorded walk report here instead of walking.
  bool recording = false;
  /// The next handle asked is the one the explicit stack takes.
  bool expand_next = false;
  std::vector<variable_record> pending;
  /// The explicit stack of the walk in progress, null when none is.
  std::vector<variable_record>* taken = nullptr;
  variable_visitor_type recorder;

  friend class gathering_pause;
  /// What the gathering knows of one implementation: whether it met it (its
  /// walk ran), and the record (expand call) that last listed it as a handle
  /// to walk (0: none).
  struct slot {
    void const* implementation = nullptr;
    bool met = false;
    std::uint64_t listed_in = 0;
  };
  /// Slot of `implementation` in `slots`: where it is, or the empty slot
  /// where it belongs.
  std::size_t slot_of(void const* implementation) const noexcept;
  /// The slot of `implementation`, made when there is none.
  slot& slot_for(void const* implementation);
  gathering_kind kind;
  bool can_join;
  bool skips_walked = false;
  /// The record in progress (counted from 1).
  std::uint64_t record_serial = 0;
  /// The implementations known: an open-addressing table (a power of two
  /// long, at most half full, an empty slot without implementation), so that
  /// recording allocates only when the table doubles.
  std::vector<slot> slots;
  std::size_t count = 0;
  gathering* outer;
};

/// No gathering is open on this thread for the lifetime of the object (for
/// callbacks of the caller and collections that must answer in full).
class gathering_pause {
public:
  gathering_pause() noexcept;
  ~gathering_pause();
  gathering_pause(gathering_pause const&) = delete;
  gathering_pause& operator=(gathering_pause const&) = delete;

private:
  gathering* paused;
};

/// One parameter replacement of this thread, open for the lifetime of the
/// object: the replacement of a handle, with every replacement it runs below
/// (each entity at levels 1 and 2 repeats the operation). A replacement is
/// idempotent, so within one each implementation is replaced once: its walks
/// run inside one parameters gathering (every parameter slot is still
/// offered, but an expression or entity met before is not walked again), and
/// `first_time` lets the steps after the walk run once per implementation.
/// The cost is then linear in the graph, where the repeated steps grew as the
/// number of paths.
class parameter_replacement {
public:
  /// Opens the replacement of the parameter with identity `old_id` by the one
  /// with identity `new_id`.
  parameter_replacement(unsigned long old_id, unsigned long new_id);
  ~parameter_replacement();
  parameter_replacement(parameter_replacement const&) = delete;
  parameter_replacement& operator=(parameter_replacement const&) = delete;

  /// The replacement of `old_id` by `new_id` open on this thread, or null
  /// (also when the open one replaces another pair: a replacement asked for
  /// inside it is then one of its own).
  static parameter_replacement* current(unsigned long old_id, unsigned long new_id) noexcept;
  /// True the first time `implementation` is asked for in this replacement.
  bool first_time(void const* implementation);
  /// How many parameter replacements have ended, on any thread. A
  /// replacement fires no event, so a list of parameters kept from a walk is
  /// current only while this count stays what it was when the list was made.
  static std::uint64_t count() noexcept;

private:
  unsigned long old_id, new_id;
  gathering walk;
  std::unordered_set<void const*> done;
  parameter_replacement* outer;
};

/// Opens the gathering in which a variables() collection of `implementation`
/// runs: the open joinable variables gathering when there is one (answering
/// false when it met `implementation` already: the collection may then
/// answer nothing), else a new one in `own`.
bool open_variables_gathering(std::optional<gathering>& own, void const* implementation);

} // namespace kestro::core::entities
