// The slot order of the interfaces that implementations built outside this
// system (sibling modules, other compilers' objects) are called through. Such
// an implementation fills the vtable by position, so an operation declared
// one place off calls another operation: the order is part of the binary
// interface and is pinned here slot by slot.
//
// Each table lists an interface's slots in order. The positions come from
// the compiler itself: under the Itanium C++ ABI a pointer to a virtual
// member function holds 1 plus the byte offset of its vtable slot, and the
// first virtual operation a class derived from the interface adds lands on
// the slot just past the interface's last one, which gives the slot count.
// Destructors have no member pointer; their two slots (complete, deleting)
// are the ones no listed operation takes, so a table passes only when every
// other slot holds the listed operation and the count matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/entities/constrained_entity.hpp"
#include "core/entities/entity_interface.hpp"
#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/fitting/regressor.hpp"
#include "core/workspace/project.hpp"
#include "scattering/geometry.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/materials/scattering_factors.hpp"
#include "scattering/shape.hpp"
#include "scattering/source.hpp"

namespace {

using namespace kestro;
using core::parameter_t;
using core::setting_t;
using core::variable_t;

/// What a table row stands for: a named operation, or a destructor (two slots).
struct row {
  std::string name;
  std::ptrdiff_t slot;  // -1 for the destructor pair
};

/// A slot no listed operation takes; the destructors' slots read so.
constexpr char const* unlisted = "(unnamed)";

/// The vtable slot of a virtual member function (Itanium C++ ABI).
template <class F, class C>
std::ptrdiff_t slot_of(F C::*member) {
  static_assert(sizeof(member) == 2 * sizeof(std::ptrdiff_t), "Itanium member-function pointer");
  std::ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return -2;  // not virtual: an address
  if (words[1] != 0) return -3;        // a slot of a secondary base's table
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

/// A class over I whose one new virtual operation takes the slot after I's last.
template <class I>
struct slots_end : I {
  virtual void first_slot_after() = 0;
};

template <class I>
std::ptrdiff_t slot_count() {
  return slot_of(&slots_end<I>::first_slot_after);
}

template <class F, class C>
row op(char const* name, F C::*member) {
  return {name, slot_of(member)};
}

row const destructor{unlisted, -1};

template <class Signature, class C>
using member_t = Signature C::*;

#define OP(I, name) op(#name, &I::name)
// An overloaded operation, picked by its function type.
#define OVERLOAD(I, name, ...) op(#name, static_cast<member_t<__VA_ARGS__, I>>(&I::name))

/// The slot names a table expects, and those the compiler laid out for I:
/// each listed operation at its real slot, every other slot unlisted (only
/// the destructors may be there).
template <class I>
void expect_layout(std::vector<row> const& table) {
  std::vector<std::string> expected;
  for (auto const& r : table) {
    expected.push_back(r.name);
    if (r.slot == -1) expected.push_back(unlisted);
  }
  std::ptrdiff_t const count = slot_count<I>();
  std::vector<std::string> actual(count > 0 ? static_cast<std::size_t>(count) : 0, unlisted);
  for (auto const& r : table) {
    if (r.slot == -1) continue;
    if (r.slot < 0 || r.slot >= count) {
      ADD_FAILURE() << r.name << " is not a virtual slot of the interface (" << r.slot << ")";
      continue;
    }
    std::string& cell = actual[static_cast<std::size_t>(r.slot)];
    cell = cell == unlisted ? r.name : cell + "|" + r.name;
  }
  if (actual == expected) return;
  std::string report;
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    std::string const want = i < expected.size() ? expected[i] : "(no slot)";
    std::string const got = i < actual.size() ? actual[i] : "(no slot)";
    if (want != got) report += "\n  slot " + std::to_string(i) + ": expected " + want + ", laid out " + got;
  }
  // The compiler's own spelling of I ("... [with I = ...]").
  ADD_FAILURE() << __PRETTY_FUNCTION__ << ": " << expected.size() << " slots expected, " << actual.size()
                << " laid out:" << report;
}

/// `t` followed by `own`.
std::vector<row> with(std::vector<row> t, std::vector<row> const& own) {
  t.insert(t.end(), own.begin(), own.end());
  return t;
}

/// The slots of event_dispatcher_i, then `own`.
template <class I>
std::vector<row> event_dispatcher_slots(std::vector<row> const& own = {}) {
  return with({destructor, OP(I, on_state_changed), OP(I, on_value_changed), OP(I, do_clone)}, own);
}

/// The slots of entity_i, in the order its implementations rely on, then `own`.
template <class I>
std::vector<row> entity_slots(std::vector<row> const& own = {}) {
  return event_dispatcher_slots<I>(with(
      {
          OP(I, variables),
          OVERLOAD(I, has, bool(variable_t const&) const),
          OVERLOAD(I, reset, void(variable_t const&, variable_t)),
          OP(I, iterate_parameters),
          OP(I, iterate_variables),
          OP(I, iterate_settings),
          OP(I, iterate_entities),
          OP(I, save),
          OP(I, load),
          OP(I, bind_python_object),
          OP(I, unbind_python_object),
      },
      own));
}

/// ... then iterate_constraints, then `own`.
template <class I>
std::vector<row> constrained_slots(std::vector<row> const& own = {}) {
  return entity_slots<I>(with({OP(I, iterate_constraints)}, own));
}

using entity_i = core::entities::entity_i<parameter_t, variable_t, setting_t>;
using entity_interface = core::entity_interface_t<parameter_t, variable_t, setting_t>;

class interface_layout : public ::testing::Test {
protected:
  void SetUp() override {
#if !defined(__GXX_ABI_VERSION) || !defined(__x86_64__)
    GTEST_SKIP() << "member-pointer slot reading assumes the x86-64 Itanium C++ ABI";
#endif
  }
};

/// The event interface's slots, as every event handle I (the interface
/// itself included) lays them out: the covariant clone in the interface's
/// slot, the destructors last.
template <class I>
std::vector<row> event_interface_slots() {
  using source = core::event_dispatcher_interface_t*;
  using handler = core::event_dispatcher_interface_t::handler_type;
  return {
      OP(I, dispatch),
      OP(I, dispatch_state_changed),
      OP(I, dispatch_value_changed),
      OVERLOAD(I, register_event_type, void(int)),
      OVERLOAD(I, register_event_type, void(int, handler)),
      OP(I, bind),
      OP(I, bind_to),
      OVERLOAD(I, bind_to_state_changed, unsigned long(source)),
      OVERLOAD(I, bind_to_state_changed, unsigned long(source, handler)),
      OVERLOAD(I, bind_to_value_changed, unsigned long(source)),
      OVERLOAD(I, bind_to_value_changed, unsigned long(source, handler)),
      OP(I, unbind_all),
      OP(I, remove_disconnected),
      OP(I, disconnect),
      OP(I, disconnect_all),
      OP(I, disconnect_from),
      OP(I, get_hash_int),
      OP(I, clone),
      destructor,
  };
}

/// The entity interface's slots, as every entity handle I (the interface
/// itself included) lays them out in its primary table.
template <class I>
std::vector<row> entity_interface_slots() {
  using exclude = entity_interface::exclude_type;
  return {
      destructor,
      OVERLOAD(I, parameters, std::vector<parameter_t>(exclude&&) const),
      OVERLOAD(I, parameters, std::vector<parameter_t>() const),
      OVERLOAD(I, has, bool(parameter_t const&) const),
      OVERLOAD(I, reset, void(parameter_t const&, parameter_t)),
      OP(I, num_of_parameters),
      OVERLOAD(I, shake, void(exclude&&)),
      OVERLOAD(I, shake, void()),
      OP(I, variables),
      OVERLOAD(I, has, bool(variable_t const&) const),
      OP(I, num_of_variables),
      OVERLOAD(I, reset, void(variable_t const&, variable_t)),
      OP(I, iterate_entities),
      OP(I, iterate_parameters),
      OP(I, iterate_settings),
      OP(I, iterate_variables),
  };
}

/// ... then the five operations of the constrained entity interface.
template <class I>
std::vector<row> constrained_interface_slots() {
  return with(entity_interface_slots<I>(),
              {OP(I, iterate_constraints), OP(I, name), OP(I, notes), OP(I, set_name), OP(I, set_notes)});
}

TEST_F(interface_layout, event_interfaces) {
  using I = core::event_dispatcher_interface_t;
  expect_layout<I>(event_interface_slots<I>());
  expect_layout<core::entities::event_dispatcher_i>(event_dispatcher_slots<core::entities::event_dispatcher_i>());
}

TEST_F(interface_layout, entity_handle_interfaces) {
  expect_layout<entity_interface>(entity_interface_slots<entity_interface>());
  using C = core::constrained_entity_interface_t;
  expect_layout<C>(constrained_interface_slots<C>());
}

TEST_F(interface_layout, value_and_entity_handles) {
  expect_layout<setting_t>(event_interface_slots<setting_t>());
  // A handle class over entity_t or constrained_entity_t adds its clone.
  using P = parameter_t;
  expect_layout<P>(with(entity_interface_slots<P>(), {OP(P, clone)}));
  using K = core::constraint_t;
  expect_layout<K>(with(entity_interface_slots<K>(), {OP(K, clone)}));
  using G = scattering::geometry_t;
  expect_layout<G>(with(constrained_interface_slots<G>(), {OP(G, clone)}));
}

TEST_F(interface_layout, entity_implementation_bases) {
  expect_layout<entity_i>(entity_slots<entity_i>());
  // Any further slot here shifts every interface over it.
  expect_layout<core::entities::constrained_entity_i>(constrained_slots<core::entities::constrained_entity_i>());
}

TEST_F(interface_layout, value_interfaces) {
  using P = core::entities::abc_parameter_i<parameter_t>;
  expect_layout<P>(entity_slots<P>({
      OP(P, operator()),
      OP(P, value),
      OP(P, set_value),
      OP(P, force_value),
      OP(P, set_scale),
      OP(P, scale),
      OP(P, set_error),
      OP(P, error),
      OP(P, is_fixed),
      OP(P, set_fixed),
      OP(P, is_trained),
      OP(P, set_trained),
      OP(P, weight),
      OP(P, set_weight),
      OP(P, set_min),
      OP(P, set_max),
      OP(P, set_boundaries),
      OP(P, min),
      OP(P, max),
      OP(P, is_independent),
      OP(P, units),
      OP(P, set_physical_min),
      OP(P, set_physical_max),
      OP(P, set_physical_boundaries),
      OP(P, name),
      OP(P, set_name),
      OP(P, set_notes),
      OP(P, notes),
      OP(P, set_units),
      OP(P, emit_jit_param_expr),
  }));
  using S = core::entities::abc_setting_i<setting_t>;
  expect_layout<S>(event_dispatcher_slots<S>({
      OP(S, set),
      OP(S, get),
      OP(S, is_readonly),
      OP(S, units),
      OP(S, label),
      OP(S, get_boundaries),
      OP(S, get_options),
      OP(S, save),
      OP(S, load),
      OP(S, check_value),
  }));
  using W = core::workspace::abc_project_i;
  expect_layout<W>(entity_slots<W>({OP(W, clear)}));
}

TEST_F(interface_layout, geometry) {
  using G = scattering::geometry::abc_geometry_i;
  expect_layout<G>(constrained_slots<G>({OP(G, csg)}));
}

TEST_F(interface_layout, fitting_stacks_and_regressor) {
  using M = core::model::abc_modelstack_i;
  expect_layout<M>(constrained_slots<M>({
      OP(M, add),
      OP(M, set),
      OP(M, size),
      OP(M, erase),
      OP(M, erase_all),
      OP(M, operator()),
      OP(M, data_length),
      OP(M, model),
      OP(M, iterate_models),
      OP(M, stop),
      OP(M, reset_cancellation),
      OP(M, cache_snapshots),
  }));
  using D = core::data::abc_datastack_i;
  expect_layout<D>(constrained_slots<D>({
      OP(D, add),
      OP(D, set),
      OP(D, size),
      OP(D, erase),
      OP(D, erase_all),
      OP(D, data_length),
      OP(D, data),
      OP(D, reset_arrays),
      OP(D, iterate_data),
  }));
  using R = core::regressor::abc_regressor_i;
  expect_layout<R>(constrained_slots<R>({
      OP(R, train),
      OP(R, stop),
      OP(R, is_stopped),
      OP(R, operator()),
      OP(R, reset_models),
      OP(R, modelstack),
      OP(R, nsamples),
      OP(R, ntests),
      OP(R, num_train_params),
      OP(R, data_length),
      OP(R, c_train),
      OP(R, x_train),
      OP(R, y_train),
      OP(R, c_test),
      OP(R, x_test),
      OP(R, y_test),
      OP(R, save_train_data),
      OP(R, load_train_data),
      OP(R, fit),
      OP(R, predict),
      OP(R, score),
  }));
  // Used only through the constrained-entity operations.
  using C = core::model::abc_cost_i;
  expect_layout<C>(constrained_slots<C>());
  using O = core::minimizer_interface;
  expect_layout<O>(constrained_slots<O>());
}

TEST_F(interface_layout, multilayer_and_roughness) {
  using L = scattering::multilayer::abc_multilayer_i;
  expect_layout<L>(constrained_slots<L>({
      OP(L, add),
      OP(L, insert),
      OP(L, get),
      OP(L, get_frgr),
      OP(L, get_bkgr),
      OP(L, set),
      OP(L, set_frgr),
      OP(L, set_bkgr),
      OP(L, erase),
      OP(L, erase_all),
      OP(L, move_up),
      OP(L, move_down),
      OP(L, size),
      OP(L, total_thickness),
      OP(L, min_thickness),
      OP(L, export_multilayer),
      OP(L, export_substrate),
      OP(L, export_foreground),
  }));
  using R = scattering::roughness::abc_roughness_i;
  expect_layout<R>(constrained_slots<R>({OP(R, rms), OP(R, lateral), OP(R, hurst)}));
}

TEST_F(interface_layout, layers_sources_and_materials) {
  // Own positions 5 and 8 of a layer, 8 to 10 of a stack; the others are the
  // outside implementations' own.
  using L = scattering::layer::abc_layer_i;
  expect_layout<L>(constrained_slots<L>({
      OP(L, outside_operation_1),
      OP(L, outside_operation_2),
      OP(L, outside_operation_3),
      OP(L, outside_operation_4),
      OP(L, thickness),
      OP(L, outside_operation_6),
      OP(L, outside_operation_7),
      OP(L, export_layer),
  }));
  using S = scattering::layer::abc_layerstack_i;
  expect_layout<S>(constrained_slots<S>({
      OP(S, outside_operation_1),
      OP(S, outside_operation_2),
      OP(S, outside_operation_3),
      OP(S, outside_operation_4),
      OP(S, outside_operation_5),
      OP(S, outside_operation_6),
      OP(S, outside_operation_7),
      OP(S, total_thickness),
      OP(S, min_thickness),
      OP(S, export_stack),
  }));
  using Src = scattering::source::abc_source_i;
  expect_layout<Src>(constrained_slots<Src>({OP(Src, wavelength), OP(Src, units), OP(Src, type)}));
  using Mat = scattering::material::abc_material_i;
  expect_layout<Mat>(constrained_slots<Mat>());
  using Cell = scattering::material::abc_unitcell_i;
  expect_layout<Cell>(constrained_slots<Cell>());
  using Shape = scattering::shape::abc_shape_i;
  expect_layout<Shape>(constrained_slots<Shape>());
}

TEST_F(interface_layout, materials_database_and_scattering_factors) {
  using Db = scattering::mdb::abc_mdbi_h;
  using scattering::source_t;
  using scattering::mdb::element_t;
  expect_layout<Db>(entity_slots<Db>({
      OP(Db, load_materials_db),
      OP(Db, save_materials_db),
      OP(Db, load_elements_db),
      OP(Db, save_elements_db),
      OP(Db, clear_materials_db),
      OP(Db, clear_elements_db),
      OP(Db, add_record),
      OP(Db, add_element),
      OVERLOAD(Db, scattering_factor, std::complex<double>(element_t, source_t) const),
      OVERLOAD(Db, scattering_factor, std::complex<double>(element_t, double, source_t) const),
      OP(Db, mass),
      OP(Db, element),
      OP(Db, record),
      OP(Db, crystals),
      OP(Db, amorphs),
      OP(Db, alloys),
      OP(Db, formula_to_record),
  }));
  using Sf = scattering::mdb::abc_sf_i;
  expect_layout<Sf>(entity_slots<Sf>({OP(Sf, operator())}));
  using SfTable = scattering::mdb::abc_sf_h<scattering::sf_t>;
  expect_layout<SfTable>(entity_slots<SfTable>({OP(SfTable, operator()), OP(SfTable, wl2en)}));
  using Sfq = scattering::mdb::abc_sfq_i;
  expect_layout<Sfq>(entity_slots<Sfq>({OP(Sfq, operator())}));
}

}  // namespace
