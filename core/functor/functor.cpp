// Functor handles and the variable gathering of abc_functor_h.
#include "core/functor/functor.hpp"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "core/entities/gathering.hpp"
#include "core/serialization/entity_records.hpp"

namespace kestro::core {

namespace functor {

template <class H>
void abc_functor_h<H>::collect_child_variables(std::vector<variable_t>& exclude) {
  std::unordered_set<double const*> taken;
  taken.reserve(exclude.size() + inherited_variables.size());
  for (auto const& v : exclude) taken.insert(v.value.get());
  for (auto const& v : inherited_variables) taken.insert(v.value.get());
  auto& gathered = inherited_variables;
  // One gathering for all children: an entity met under an earlier child
  // answers only what was not met yet, and that was offered already.
  entities::gathering const scope(entities::gathering_kind::variables, true);
  this->iterate_entities(
      [&taken, &gathered](typename base_type::interface_type* entity) {
        for (auto& v : entity->variables()) {
          if (!v.value || !v.collectable) continue;
          if (!taken.insert(v.value.get()).second) continue;
          gathered.push_back(v);
        }
      },
      1);
}

template <class H>
void abc_functor_h<H>::sort_variables() {
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), so a prefix sorts first and the order does not depend on locale.
  std::sort(inherited_variables.begin(), inherited_variables.end(),
            [](variable_t const& a, variable_t const& b) { return a.name < b.name; });
}

template <class H>
void abc_functor_h<H>::tidy_inherited() {
  // Which entries stay is known before the list changes: when memory runs
  // out meanwhile the list stays as the replacement left it (a repeat is
  // harmless), never half compacted.
  std::vector<char> keep(inherited_variables.size());
  try {
    std::unordered_set<double const*> kept;
    kept.reserve(inherited_variables.size());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      variable_t const& v = inherited_variables[i];
      keep[i] = v.value && kept.insert(v.value.get()).second;
    }
  } catch (std::bad_alloc const&) {
    return;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) inherited_variables[out] = std::move(inherited_variables[i]);
    ++out;
  }
  inherited_variables.erase(inherited_variables.begin() + static_cast<std::ptrdiff_t>(out), inherited_variables.end());
}

} // namespace functor

namespace {

/// `implementation` itself, refused when empty before any wiring starts.
template <class I>
std::unique_ptr<I>&& non_empty(std::unique_ptr<I>& implementation) {
  kestro_assert(static_cast<bool>(implementation), "functor: empty implementation is not allowed");
  return std::move(implementation);
}

} // namespace

template <class T>
functor_t<T>::functor_t(std::unique_ptr<interface_type>&& implementation) : base_type(non_empty(implementation)) {
  this->impl->inherit_variables({});
}

template <class T>
functor_t<T>::~functor_t() = default;

template <class T>
void functor_t<T>::reset(parameter_t const& old_parameter, parameter_t replacement) {
  base_type::reset(old_parameter, parameter_t(replacement));
}

template <class T>
void functor_t<T>::reset(variable_t const& old_variable, variable_t replacement) {
  if (!this->impl) return;
  this->impl->reset(old_variable, variable_t(replacement));
}

template <class T>
functor_t<T>* functor_t<T>::clone() const {
  if (!this->impl) return new functor_t();
  std::unique_ptr<interface_type> copy(this->impl->do_clone());
  if (!copy) return new functor_t();
  return new functor_t(std::move(copy));
}

namespace serialization {
namespace {
template <class H>
void load_functor_handle(cereal::BinaryInputArchive& ar, H& handle) {
  load_entity_handle(ar, handle);
  if (handle.impl) handle.impl->inherit_variables({});
}
} // namespace

template <>
void load_handle<functor_t<bool>>(cereal::BinaryInputArchive& ar, functor_t<bool>& handle) {
  load_functor_handle(ar, handle);
}
template <>
void load_handle<functor_t<double>>(cereal::BinaryInputArchive& ar, functor_t<double>& handle) {
  load_functor_handle(ar, handle);
}
template <>
void load_handle<functor_t<std::complex<double>>>(cereal::BinaryInputArchive& ar,
                                                  functor_t<std::complex<double>>& handle) {
  load_functor_handle(ar, handle);
}
} // namespace serialization

template class functor::abc_functor_h<functor_t<bool>>;
template class functor::abc_functor_h<functor_t<double>>;
template class functor::abc_functor_h<functor_t<std::complex<double>>>;
template class functor_t<bool>;
template class functor_t<double>;
template class functor_t<std::complex<double>>;

} // namespace kestro::core
