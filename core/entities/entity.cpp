// The walks, collections, caches and observer hooks of entity_i.
#include "core/entities/entity.hpp"

#include <optional>
#include <random>
#include <unordered_set>

#include "core/entities/gathering.hpp"
#include "core/entities/parameter.hpp"
#include "core/entities/python_hooks.hpp"
#include "core/entities/setting.hpp"
#include "core/variable.hpp"

namespace kestro::core::entities {

namespace {

/// One draw of a uniform int over [-2^31, 2^31 - 1] from a 32-bit engine:
/// the whole range has exactly 2^32 values, so each draw is one engine output.
int draw_seed(std::mt19937& generator) {
  // Widened before the subtraction, so the result can go below zero: output 0 gives -2147483648,
  // output 4294967295 gives 2147483647.
  return static_cast<int>(static_cast<long long>(generator()) - 2147483648LL);
}

} // namespace

template <class P, class V, class S>
entity_i<P, V, S>::entity_i() = default;

// Only the dispatcher base sees `other`; the members start from their in-class defaults, so the
// copy never holds a reference it did not take.
template <class P, class V, class S>
entity_i<P, V, S>::entity_i(entity_i const& other) : event_dispatcher_i(other) {}

template <class P, class V, class S>
entity_i<P, V, S>::~entity_i() {
  PyObject* const bound = python_object;
  // Cleared before the release, which can run Python code: that code must not find an observer
  // here that is going away.
  python_object = nullptr;
  python_hooks::release_reference_in_destructor(bound);
}

template <class P, class V, class S>
void entity_i<P, V, S>::on_state_changed() {
  // Done first, and without an observer too: a count the observer asks for is computed anew, and
  // both stay stale if the call throws.
  invalidate_counts();
  if (!python_object) return;
  python_hooks::call_observer(python_object, "on_state_changed");
}

template <class P, class V, class S>
void entity_i<P, V, S>::on_value_changed() {
  if (!python_object) return;
  python_hooks::call_observer(python_object, "on_value_changed");
}

template <class P, class V, class S>
std::vector<V> entity_i<P, V, S>::variables() {
  std::vector<V> found;
  std::optional<gathering> scope;
  if (!open_variables_gathering(scope, static_cast<event_dispatcher_i const*>(this))) return found;
  found.reserve(5);
  std::unordered_set<double const*> seen;
  iterate_variables(
      [&found, &seen](V& v) {
        // Tested before the insert: a non-collectable handle must not mark its value as seen, or a
        // later collectable handle sharing it would be lost.
        if (!v.collectable) return;
        if (seen.insert(v.value.get()).second) found.push_back(v);
      },
      false);
  return found;
}

template <class P, class V, class S>
bool entity_i<P, V, S>::has(V const& variable) const {
  bool found = false;
  double const* const wanted = variable.value.get();
  gathering const scope(gathering_kind::variables);
  // The visitor cannot end the walk, so after a match it only skips the comparison. The cast is
  // needed because walks are non-const; this visitor changes nothing.
  const_cast<entity_i*>(this)->iterate_variables(
      [&found, wanted](V& v) {
        if (!found && v.value.get() == wanted) found = true;
      },
      false);
  return found;
}

template <class P, class V, class S>
void entity_i<P, V, S>::reset(V const& old_variable, V new_variable) {
  // Each implementation below is walked once, however many paths reach it.
  gathering const scope(gathering_kind::replaced_variables);
  // Compared with a share of the value the old variable has now (kept alive
  // for the walk): `old_variable` may be a variable of this very tree, which
  // the walk replaces.
  auto const old_value = old_variable.value;
  iterate_variables(
      [&old_value, &new_variable](V& v) {
        // Matches by the address of the shared value: two variables holding equal numbers in
        // separate storage stay distinct.
        if (v.value.get() != old_value.get()) return;
        v.name = new_variable.name;
        v.value = new_variable.value;
        v.collectable = new_variable.collectable;
      },
      true);
}

template <class P, class V, class S>
void entity_i<P, V, S>::iterate_parameters(parameter_visitor_type visitor, bool deep) {
  // A child handle given depth 1 visits itself and then its own children, hence levels 1 and 2.
  // Level 2 can also be reached through a level 1 entity's own walk, so callers must expect
  // repeats.
  iterate_entities([&visitor, deep](interface_type* entity) { entity->iterate_parameters(visitor, deep); }, 1);
}

template <class P, class V, class S>
void entity_i<P, V, S>::iterate_variables(variable_visitor_type visitor, bool deep) {
  iterate_entities([&visitor, deep](interface_type* entity) { entity->iterate_variables(visitor, deep); }, 1);
}

template <class P, class V, class S>
void entity_i<P, V, S>::iterate_settings(setting_visitor_type visitor, int depth) {
  if (depth == 0) return;
  // The child handle counts itself as depth 0, so depth 3 passes 2 and reaches levels 1 to 3. Each
  // entity is asked with 0 for its own settings only; a deeper request would offer lower settings
  // repeatedly.
  iterate_entities([&visitor](interface_type* entity) { entity->iterate_settings(visitor, 0); },
                   depth < 0 ? -1 : depth - 1);
}

template <class P, class V, class S>
void entity_i<P, V, S>::iterate_entities(entity_visitor_type, int) {}

template <class P, class V, class S>
void entity_i<P, V, S>::bind_python_object(PyObject* object) {
  if (object == python_object) return;
  python_hooks::take_reference(object);
  PyObject* const previous = python_object;
  python_object = object;
  // Released last, when the field already names the new object, so Python code run by the release
  // sees the finished binding.
  python_hooks::release_reference(previous);
}

template <class P, class V, class S>
void entity_i<P, V, S>::unbind_python_object() {
  PyObject* const previous = python_object;
  // Cleared first, so a binding made by Python code during the release is not overwritten
  // afterwards.
  python_object = nullptr;
  python_hooks::release_reference(previous);
}

template <class P, class V, class S>
bool entity_i<P, V, S>::has(P const& parameter) const {
  bool found = false;
  gathering scope(gathering_kind::parameters);
  // Must precede the walk: it also stops entity visits below an implementation already walked,
  // which would otherwise repeat along every path to a shared subtree.
  scope.skip_walked_entities();
  const_cast<entity_i*>(this)->iterate_parameters(
      [&found, &parameter](P& p) {
        if (!found && p.get_hash_int() == parameter.get_hash_int()) found = true;
      },
      false);
  return found;
}

template <class P, class V, class S>
std::vector<P> entity_i<P, V, S>::parameters() const {
  return parameters(exclude_type([](P const&) { return false; }), false);
}

template <class P, class V, class S>
std::vector<P> entity_i<P, V, S>::parameters(exclude_type&& exclude, bool deep) const {
  std::vector<P> found;
  found.reserve(32);
  std::unordered_set<unsigned long> seen;
  gathering scope(gathering_kind::parameters);
  scope.skip_walked_entities();
  const_cast<entity_i*>(this)->iterate_parameters(
      [&exclude, &found, &seen](P& p) {
        {
          // The predicate may start walks of its own, which this gathering would cut short; the
          // braces end the pause before collecting resumes.
          gathering_pause const callers_own;
          if (exclude(p)) return;
        }
        // Reached only by kept parameters, so an excluded one is never marked as seen and the
        // predicate is asked again if it is offered again.
        if (seen.insert(p.get_hash_int()).second) found.push_back(p);
      },
      deep);
  return found;
}

template <class P, class V, class S>
std::size_t entity_i<P, V, S>::num_of_parameters() const {
  if (parameters_count_valid) return parameters_count;
  // The flag is set only after the count is stored: if collecting throws, the count stays stale
  // and the next call tries again.
  parameters_count = parameters().size();
  parameters_count_valid = true;
  return parameters_count;
}

template <class P, class V, class S>
std::size_t entity_i<P, V, S>::num_of_variables() const {
  if (variables_count_valid) return variables_count;
  gathering_pause const whole;  // a count answers in full, also inside a joinable gathering
  variables_count = const_cast<entity_i*>(this)->variables().size();
  variables_count_valid = true;
  return variables_count;
}

template <class P, class V, class S>
void entity_i<P, V, S>::shake(exclude_type exclude) {
  std::random_device device("default");
  std::mt19937 generator(device());
  iterate_parameters(
      [&exclude, &generator](P& p) {
        // An excluded parameter uses up no seed. No gathering is opened here, so a parameter
        // offered twice is shaken twice, with two seeds.
        if (exclude(p)) return;
        p.shake(draw_seed(generator));
      },
      false);
}

template <class P, class V, class S>
void entity_i<P, V, S>::invalidate_counts() const noexcept {
  // Lowers the flags of this implementation alone; those above it keep their own, so a change that
  // fires no event must call this on each of them.
  parameters_count_valid = false;
  variables_count_valid = false;
}

template <class P, class V, class S>
bool entity_i<P, V, S>::is_subscribed_to(unsigned long source_hash) const {
  return holds_source(source_hash);
}

// The members are defined in this source file, so this line supplies them to the rest of the
// program. It must follow every definition above, since a member defined later would not be
// instantiated.
template class entity_i<parameter_t, variable_t, setting_t>;

entity_walk_frame*& current_entity_walk() noexcept {
  // Returned by reference so that a walk can install its own frame and put the outer one back. The
  // frame lives on that walk's stack, so the pointer must be restored before the walk returns or
  // throws.
  thread_local entity_walk_frame* current = nullptr;
  return current;
}

} // namespace kestro::core::entities
