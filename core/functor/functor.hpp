// Functors: functions of independent variables (value type bool, double or
// std::complex<double>) that depend on parameters and on child entities such
// as other functors. Their implementations (expression trees, evaluation) are
// made by the package outside the core; the core holds them through
// functor_t<T> and gives them a common base, abc_functor_h, which gathers the
// independent variables of their children once:
//
//   functor_t<double> f(std::make_unique<my_functor_h>(...));  // gathers the children's variables
//   for (auto const& v : impl.inherited_variables) ...         // distinct, sorted by name
//
// A variable's identity is its shared value cell: two variable_t sharing one
// cell are one variable, whatever their names.
#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "core/entities/constrained_entityt.hpp"
#include "core/entities/gathering.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/variable.hpp"

namespace kestro::core {

template <class T>
class functor_t;

namespace functor {

/// Interface of functor implementations of value type T over variables V.
/// Slot order after the constrained entity's operations: evaluate, then
/// inherit_variables, then the inherited list, then collect_child_variables.
template <class T, class V>
class abc_functor_i : public entities::constrained_entity_i {
public:
  using value_type = T;

  abc_functor_i* do_clone() const override = 0;

  /// The functor's value at the current values of its variables.
  virtual T evaluate() = 0;
  /// Gathers the children's variables once, leaving out those in `exclude`.
  virtual void inherit_variables(std::vector<V> exclude) = 0;
  /// The variables gathered so far, in name order once gathered.
  virtual std::vector<V> const& inherited() const = 0;
  /// Appends the children's variables that are neither in `exclude` nor
  /// gathered already; inherit_variables calls it through the object.
  virtual void collect_child_variables(std::vector<V>& exclude) = 0;
};

/// Base of every functor implementation whose handle is H = functor_t<T>.
template <class H>
class abc_functor_h : public abc_functor_i<typename H::value_type, variable_t> {
public:
  using value_type = typename H::value_type;
  using base_type = abc_functor_i<value_type, variable_t>;

  abc_functor_h() = default;
  /// Copies the constrained-entity base, the gathered list (sharing the value
  /// cells) and the flag, so a clone does not gather again.
  abc_functor_h(abc_functor_h const&) = default;
  ~abc_functor_h() override = default;

  abc_functor_h* do_clone() const override = 0;

  /// 1. Nothing when the variables were gathered already. 2. Gathers through
  /// the virtual collect_child_variables. 3. Sorts by name. 4. Marks them
  /// gathered; later calls change nothing whatever their exclusion list.
  void inherit_variables(std::vector<variable_t> exclude) override {
    if (variables_inherited) return;
    this->collect_child_variables(exclude);
    sort_variables();
    variables_inherited = true;
  }

  std::vector<variable_t> const& inherited() const override { return inherited_variables; }

  /// The constrained entity's walk of the children's variables. A deep walk
  /// (the one a variable replacement runs) also hands over the gathered
  /// list, so that a replacement reaches the copies kept there as well; after
  /// a replacement the list holds each value cell once again (tidy_inherited).
  void iterate_variables(typename base_type::variable_visitor_type visitor, bool deep) override {
    entities::constrained_entity_i::iterate_variables(visitor, deep);
    if (!deep) return;
    for (auto& v : inherited_variables) visitor(v);
    if (entities::gathering::is_open(entities::gathering_kind::replaced_variables)) tidy_inherited();
  }

  /// Walks the direct children and appends, as a copy sharing its value, each
  /// variable of theirs (in the order they give them) that has a value, has
  /// its flag set, shares no value with a variable of `exclude` and none with
  /// one gathered already. Earlier visits win. Cost: linear in the number of
  /// variables offered (one hash lookup each).
  void collect_child_variables(std::vector<variable_t>& exclude) override;

  /// Sorts the gathered variables by name as byte strings ("x" before "x1",
  /// "ab" before "b"); variables of equal names stay next to each other.
  void sort_variables();

  /// Keeps the gathered list distinct after a replacement changed its entries
  /// in place: the first entry of each value cell stays, and an entry left
  /// without a value goes. A replacement that joins two gathered variables
  /// into one would otherwise leave two entries of one cell. Names, flags and
  /// the order stay as the replacement left them.
  void tidy_inherited();

  /// The distinct variables gathered from the children.
  std::vector<variable_t> inherited_variables;
  /// Set once the gathering has run; never cleared.
  bool variables_inherited = false;
};

} // namespace functor

/// Handle of a functor of value type T. Building it over an implementation
/// wires the constrained entity handle (subscriptions, inherited parameters)
/// and then has the implementation gather its children's variables.
template <class T>
class functor_t : public constrained_entity_t<functor::abc_functor_i<T, variable_t>> {
public:
  using value_type = T;
  using interface_type = functor::abc_functor_i<T, variable_t>;
  using base_type = constrained_entity_t<interface_type>;

  /// An empty handle.
  functor_t() = default;
  /// Takes `implementation`, which must not be empty (kestro_exc "functor:
  /// empty implementation is not allowed" otherwise), wires it and calls its
  /// inherit_variables with an empty list.
  explicit functor_t(std::unique_ptr<interface_type>&& implementation);
  functor_t(functor_t const&) = default;
  functor_t(functor_t&&) noexcept = default;
  functor_t& operator=(functor_t const&) = default;
  functor_t& operator=(functor_t&&) noexcept = default;
  ~functor_t() override;

  /// The constrained entity handle's parameter replacement.
  void reset(parameter_t const& old_parameter, parameter_t replacement) override;
  /// Hands `old_variable` and a copy of `replacement` to the implementation's
  /// variable reset; nothing on an empty handle.
  void reset(variable_t const& old_variable, variable_t replacement) override;
  /// A new heap handle (the caller owns it) over the implementation's
  /// do_clone, built as above; an empty handle (or a null copy) gives an
  /// empty handle.
  functor_t* clone() const override;
};

namespace serialization {
/// Handle record, then the wiring of a new implementation and the archive's
/// Python object, as for every entity handle; then the implementation's
/// inherit_variables with an empty list (a no-op when its record restored
/// the gathered list), so a loaded functor knows its children's variables as
/// a newly built one does.
template <>
void load_handle<functor_t<bool>>(cereal::BinaryInputArchive& ar, functor_t<bool>& handle);
template <>
void load_handle<functor_t<double>>(cereal::BinaryInputArchive& ar, functor_t<double>& handle);
template <>
void load_handle<functor_t<std::complex<double>>>(cereal::BinaryInputArchive& ar,
                                                  functor_t<std::complex<double>>& handle);
} // namespace serialization

extern template class functor::abc_functor_h<functor_t<bool>>;
extern template class functor::abc_functor_h<functor_t<double>>;
extern template class functor::abc_functor_h<functor_t<std::complex<double>>>;
extern template class functor_t<bool>;
extern template class functor_t<double>;
extern template class functor_t<std::complex<double>>;

} // namespace kestro::core
