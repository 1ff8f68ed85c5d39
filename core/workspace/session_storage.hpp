// What a project keeps: the slot of one stored entity and the four maps of
// plain session values.
//
//   session_entity_slot slot{&typeid(parameter_t), std::any(p)};   // a copy of p, sharing its implementation
//   array_t<double> q(100);                                        // its values are not set yet
//   q.fill_zero();
//   storage.double_arrays.emplace("q", q);
//
// A slot names the handle class of what it holds and holds one handle by
// value; every type-dependent operation on it goes through the row of the
// session entity table for that class (session_entities.hpp).
#pragma once

#include <any>
#include <complex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "core/array.hpp"
#include "core/variable.hpp"

namespace kestro::core::workspace {

/// One stored entity.
struct session_entity_slot {
  /// The handle class of the stored entity: always the `type` of its row in
  /// session_entity_serializers. Never null in a slot of a project.
  std::type_info const* type = nullptr;
  /// Empty, or exactly one handle object of class `type`, held by value (a
  /// copy of the handle the caller gave, sharing its implementation).
  std::any handle;
};

/// The four maps of session values, keyed by text. Values share what their
/// copies share: a variable its value cell, an array its storage.
struct session_value_storage {
  std::unordered_map<std::string, variable_t> session_variables;
  std::unordered_map<std::string, array_t<double>> double_arrays;
  std::unordered_map<std::string, array_t<bool>> mask_arrays;
  std::unordered_map<std::string, array_t<std::complex<double>>> cplx_arrays;
};

/// The entities of a project by key.
using session_entity_map = std::unordered_map<std::string, session_entity_slot>;

} // namespace kestro::core::workspace
