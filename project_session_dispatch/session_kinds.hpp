// The session entity kinds and the session value kinds: one row per kind,
// naming its wrapper type, its core class and the entry of the wrapper type's
// function table that wraps a heap copy. The order of the rows is the order in
// which every dispatch tests them; the first match wins. Internal to the
// dispatch sources (the handle headers are heavy).
//
//   for_each_row(entity_kinds{}, [&](auto row) { ... return done; });   // stops at the first true
//   for_entity_kind(entity, [&](auto row, auto& handle) { ... });        // the kind of one entity
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "core/array.hpp"
#include "core/entities/constraint.hpp"
#include "core/entities/entity_interface.hpp"
#include "core/entities/parameter.hpp"
#include "core/variable.hpp"
#include "core/python/wrapper.hpp"
#include "core/workspace/session_storage.hpp"
#include "project_session_dispatch/wrapper_types.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/functor/functor.hpp"
#include "scattering/geometry.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/shape.hpp"
#include "scattering/source.hpp"

namespace kestro::session_dispatch {

using entity_interface = core::entity_interface_t<core::parameter_t, core::variable_t, core::setting_t>;

/// An entity kind: wrapper type W over handle class Handle, wrapped by entry Entry.
template <wrapper W, class Handle, std::size_t Entry>
struct entity_kind {
  static constexpr wrapper type = W;
  using handle = Handle;
  static constexpr std::size_t entry = Entry;

  /// The entity interface of a handle: the handle itself for an entity_t
  /// handle, the entity_t base of a constrained one (the pointer its walks
  /// hand to visitors).
  static entity_interface* interface_of(Handle* h) noexcept {
    if constexpr (std::is_base_of_v<core::constrained_entity_interface_t, Handle>)
      return h->as_entity();
    else
      return h;
  }
};

/// A session value kind: wrapper type W over value class Value, kept in the
/// map `Map` of the project's value storage, wrapped by entry Entry.
template <wrapper W, class Value, std::size_t Entry, auto Map>
struct value_kind {
  static constexpr wrapper type = W;
  using value = Value;
  static constexpr std::size_t entry = Entry;
  static constexpr auto map = Map;
};

template <class... Rows>
struct row_list {
  static constexpr std::size_t size = sizeof...(Rows);
};

/// Calls `f(Row{})` for each row in order until one answers true; answers
/// whether one did.
template <class... Rows, class F>
bool for_each_row(row_list<Rows...>, F&& f) {
  return (f(Rows{}) || ...);
}

using core::workspace::session_value_storage;

/// The value kinds, in dispatch order.
using value_kinds = row_list<
    value_kind<wrapper::variable, core::variable_t, 1, &session_value_storage::session_variables>,
    value_kind<wrapper::double_array, core::array_t<double>, 2, &session_value_storage::double_arrays>,
    value_kind<wrapper::mask_array, core::array_t<bool>, 2, &session_value_storage::mask_arrays>,
    value_kind<wrapper::cplx_array, core::array_t<std::complex<double>>, 0, &session_value_storage::cplx_arrays>>;

/// The 21 entity kinds, in dispatch order.
using entity_kinds = row_list<
    entity_kind<wrapper::parameter, core::parameter_t, 1>,
    entity_kind<wrapper::constraint, core::constraint_t, 1>,
    entity_kind<wrapper::functor, core::functor_t<double>, 1>,
    entity_kind<wrapper::cplx_functor, core::functor_t<std::complex<double>>, 1>,
    entity_kind<wrapper::bool_functor, core::functor_t<bool>, 1>,
    entity_kind<wrapper::data, core::data_t, 1>,
    entity_kind<wrapper::datastack, core::datastack_t, 1>,
    entity_kind<wrapper::model, core::model_t, 1>,
    entity_kind<wrapper::modelstack, core::modelstack_t, 1>,
    entity_kind<wrapper::cost, core::cost_t, 1>,
    entity_kind<wrapper::optimizer, core::optimizer_t, 1>,
    entity_kind<wrapper::source, scattering::source_t, 1>,
    entity_kind<wrapper::material, scattering::material_t, 1>,
    entity_kind<wrapper::layer, scattering::layer_t, 1>,
    entity_kind<wrapper::multilayer, scattering::multilayer_t, 1>,
    entity_kind<wrapper::roughness, scattering::roughness_t, 1>,
    entity_kind<wrapper::layerstack, scattering::layerstack_t, 1>,
    entity_kind<wrapper::unitcell, scattering::unitcell_t, 1>,
    entity_kind<wrapper::shape, scattering::shape_t, 1>,
    entity_kind<wrapper::geometry, scattering::geometry_t, 1>,
    entity_kind<wrapper::mdb, scattering::mdb_t, 0>>;  // entry 0, not 1

static_assert(value_kinds::size == 4 && entity_kinds::size == 21, "the insert dispatch has 25 rows");

/// How many rows of `Rows` have a handle class that is `Row`'s or a base of it.
template <class Row, class... Rows>
constexpr std::size_t rows_with_base_of() {
  return (std::size_t{std::is_base_of_v<typename Rows::handle, typename Row::handle>} + ...);
}

/// Whether no row's handle class derives from another row's.
template <class... Rows>
constexpr bool handles_unrelated(row_list<Rows...>) {
  return ((rows_with_base_of<Rows, Rows...>() == 1) && ...);
}

// for_entity_kind relies on this: an object whose dynamic class is exactly a
// row's handle class matches no earlier row of the dynamic_cast chain.
static_assert(handles_unrelated(entity_kinds{}), "an entity kind's handle derives from another kind's");

/// Calls `f(Row{}, handle)` for the first entity kind whose handle class
/// `entity` (non-null) converts to by dynamic_cast, with `handle` that
/// handle; answers whether a kind matched. Same answer as a dynamic_cast per
/// row in order, but an object whose dynamic class is exactly a kind's handle
/// class (every handle the walks and wrappers hold) is found by comparing its
/// type_info with each row's, as the runtime compares classes across modules
/// (by name; address first), and reached through its most-derived address:
/// no cast that searches the class hierarchy. Only an object of a class
/// derived from a handle class, or of no kind, takes the chain of casts.
template <class F>
bool for_entity_kind(entity_interface* entity, F&& f) {
  std::type_info const& type = typeid(*entity);
  void* const whole = dynamic_cast<void*>(entity);
  bool const exact = for_each_row(entity_kinds{}, [&](auto row) {
    using Handle = typename decltype(row)::handle;
    if (!(type == typeid(Handle))) return false;
    f(row, *static_cast<Handle*>(whole));
    return true;
  });
  return exact || for_each_row(entity_kinds{}, [&](auto row) {
    auto* const handle = dynamic_cast<typename decltype(row)::handle*>(entity);
    if (!handle) return false;
    f(row, *handle);
    return true;
  });
}

} // namespace kestro::session_dispatch

namespace kestro::session_dispatch {

/// A heap copy of a handle or value, waiting to be handed to the wrapping
/// entry of its kind's wrapper type.
class pending_wrap {
public:
  virtual ~pending_wrap() = default;
  /// Hands the copy to the wrapping entry (which owns it from then on, also
  /// when it fails) and answers the entry's result: a new wrapper, or null
  /// with an exception set. Called at most once.
  virtual PyObject* wrap() = 0;
};

/// The pending copy of a `Value` for wrapper type W, entry Entry.
template <wrapper W, class Value, std::size_t Entry>
class pending_wrap_of final : public pending_wrap {
public:
  /// Copies `source` to the heap (sharing what its copies share). Throws
  /// std::bad_alloc.
  explicit pending_wrap_of(Value const& source) : copy(new Value(source)) {}
  PyObject* wrap() override {
    auto const entry = kestro::python::wrapping_entry<Value>(imported(W).table, Entry);
    return entry(copy.release());
  }

private:
  std::unique_ptr<Value> copy;
};

/// A pending wrap of a copy of `source` by the row Row.
template <class Row, class Value>
std::unique_ptr<pending_wrap> pending_copy(Value const& source) {
  return std::make_unique<pending_wrap_of<Row::type, Value, Row::entry>>(source);
}

/// A pending wrap of a copy of the handle behind `entity`, by the first
/// entity kind whose handle class is its dynamic class; null when none is.
/// Throws std::bad_alloc.
std::unique_ptr<pending_wrap> pending_entity_copy(entity_interface* entity);

} // namespace kestro::session_dispatch
