// The handle classes of the session entity table, in table order, and the
// lookups over the rows.
#include <cstddef>
#include <utility>

#include "core/entities/constraint.hpp"
#include "core/entities/parameter.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/fitting/regressor.hpp"
#include "core/functor/functor.hpp"
#include "core/workspace/session_entity_rows.hpp"
#include "scattering/geometry.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/shape.hpp"
#include "scattering/source.hpp"

namespace kestro::core::workspace {

// The handle classes whose headers declare their own load_handle.
template <>
inline constexpr bool has_own_load_handle<parameter_t> = true;
// Each of these specialisations has to stand before the table instantiates
// session_entity_load_slot for its class, because that template picks its branch from this flag at
// compile time.
template <>
inline constexpr bool has_own_load_handle<constraint_t> = true;
template <>
inline constexpr bool has_own_load_handle<functor_t<double>> = true;
template <>
inline constexpr bool has_own_load_handle<functor_t<std::complex<double>>> = true;
template <>
inline constexpr bool has_own_load_handle<functor_t<bool>> = true;
template <>
inline constexpr bool has_own_load_handle<data_t> = true;
template <>
inline constexpr bool has_own_load_handle<datastack_t> = true;
template <>
inline constexpr bool has_own_load_handle<model_t> = true;
template <>
inline constexpr bool has_own_load_handle<modelstack_t> = true;
template <>
inline constexpr bool has_own_load_handle<optimizer_t> = true;
template <>
inline constexpr bool has_own_load_handle<regressor_t> = true;
template <>
inline constexpr bool has_own_load_handle<cost_t> = true;
template <>
inline constexpr bool has_own_load_handle<scattering::source_t> = true;
template <>
inline constexpr bool has_own_load_handle<scattering::layer_t> = true;
// The seven listed classes without a specialisation (material_t, multilayer_t, layerstack_t,
// roughness_t, shape_t, geometry_t and unitcell_t) keep the default false and are read through
// load_entity_handle.
template <>
inline constexpr bool has_own_load_handle<scattering::mdb_t> = true;

namespace {

// Carries the classes only as template arguments. It has no data, so an object of it can be passed
// just to let a function deduce the pack.
template <class... T>
struct handle_list {
  static constexpr std::size_t size = sizeof...(T);
};

/// The handle classes, row 0 to row 21.
using session_entity_types = handle_list<parameter_t,                     // 0
                                         constraint_t,                    // 1
                                         functor_t<double>,               // 2
                                         functor_t<std::complex<double>>, // 3
                                         functor_t<bool>,                 // 4
                                         data_t,                          // 5
                                         datastack_t,                     // 6
                                         model_t,                         // 7
                                         modelstack_t,                    // 8
                                         optimizer_t,                     // 9
                                         regressor_t,                     // 10
                                         cost_t,                          // 11
                                         scattering::source_t,            // 12
                                         scattering::material_t,          // 13
                                         scattering::layer_t,             // 14
                                         scattering::multilayer_t,        // 15
                                         scattering::layerstack_t,        // 16
                                         scattering::roughness_t,         // 17
                                         scattering::shape_t,             // 18
                                         scattering::geometry_t,          // 19
                                         scattering::unitcell_t,          // 20
                                         scattering::mdb_t>;              // 21

// Adding or removing a class means changing the count in session_entities.hpp as well. With a
// longer list fill would write past the last row, and with a shorter one the rows at the end would
// stay empty.
static_assert(session_entity_types::size == session_entity_serializer_count);

template <class... T>
void fill(handle_list<T...>, session_entity_serializer (&rows)[session_entity_serializer_count]) {
  // A fold over the comma operator runs left to right, so `at` follows the list order: parameter_t
  // goes to rows[0], constraint_t to rows[1], and mdb_t to rows[21].
  std::size_t at = 0;
  ((rows[at++] = session_entity_row<T>()), ...);
}

} // namespace

void fill_session_entity_serializers(session_entity_serializer (&rows)[session_entity_serializer_count]) {
  // The temporary list object is there only for its type, from which fill deduces the 22 classes.
  fill(session_entity_types{}, rows);
}

// insert_entity passes the typeid of a reference to the entity, so the dynamic class is looked up;
// a class derived from a listed one does not match its base's row.
session_entity_serializer const* find_session_entity_row(std::type_info const& type) noexcept {
  for (auto const& row : session_entity_serializers) {
    // A row not yet filled has a null type, so a lookup before the table is filled finds nothing
    // instead of dereferencing null.
    if (row.type && same_type(*row.type, type)) return &row;
  }
  // Callers decide what a missing row means: insert_entity throws, while the project's walks skip
  // the entity.
  return nullptr;
}

session_entity_serializer const* find_session_entity_row(std::uint64_t type_hash) noexcept {
  for (auto const& row : session_entity_serializers) {
    // The type check matters here too: an unfilled row has hash 0, and without the check a
    // searched hash of 0 would return a row whose operations are all null.
    if (row.type && row.type_hash == type_hash) return &row;
  }
  return nullptr;
}

} // namespace kestro::core::workspace
