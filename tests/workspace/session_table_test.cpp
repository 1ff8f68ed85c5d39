// The session entity table: its rows in order, lookups, and the four row
// operations on handles of the rows that hold entities here.
#include <any>
#include <cstdint>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/fitting/regressor.hpp"
#include "core/functor/functor.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/workspace/session_entities.hpp"
#include "core/workspace/type_hash.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/source.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
using kestro::core::constraint_t;
using kestro::core::parameter_t;
using kestro::scattering::geometry_t;
using kestro::scattering::shape_t;
using session_fixtures::make_shape;

// Pairs a row index with the class expected there. The class is held by pointer because
// std::type_info cannot be copied; typeid results live for the whole program, so the pointers stay
// valid.
struct expected_row {
  std::size_t row;
  std::type_info const* type;
};

// The expected table, rows 0 to 21. Each index is spelled out, so inserting a class in the middle
// of the serializer table means renumbering the entries after it here. A row added to only one of
// the two fails the count check in the handle test below.
std::vector<expected_row> const table_order{
    {0, &typeid(parameter_t)},
    {1, &typeid(constraint_t)},
    {2, &typeid(kestro::core::functor_t<double>)},
    {3, &typeid(kestro::core::functor_t<std::complex<double>>)},
    {4, &typeid(kestro::core::functor_t<bool>)},
    {5, &typeid(kestro::core::data_t)},
    {6, &typeid(kestro::core::datastack_t)},
    {7, &typeid(kestro::core::model_t)},
    {8, &typeid(kestro::core::modelstack_t)},
    {9, &typeid(kestro::core::optimizer_t)},
    {10, &typeid(kestro::core::regressor_t)},
    {11, &typeid(kestro::core::cost_t)},
    {12, &typeid(kestro::scattering::source_t)},
    {13, &typeid(kestro::scattering::material_t)},
    {14, &typeid(kestro::scattering::layer_t)},
    {15, &typeid(kestro::scattering::multilayer_t)},
    {16, &typeid(kestro::scattering::layerstack_t)},
    {17, &typeid(kestro::scattering::roughness_t)},
    {18, &typeid(shape_t)},
    {19, &typeid(geometry_t)},
    {20, &typeid(kestro::scattering::unitcell_t)},
    {21, &typeid(kestro::scattering::mdb_t)},
};

// Pins each class to its index, so swapping two rows fails here even though lookups by class would
// still succeed.
TEST(SessionTable, RowsStandInTableOrderWithTheHashOfTheirClass) {
  for (auto const& [row, type] : table_order) {
    SCOPED_TRACE(row);
    auto const& r = ws::session_entity_serializers[row];
    // Fatal on null, because the next checks dereference the pointer.
    ASSERT_NE(r.type, nullptr);
    EXPECT_TRUE(ws::same_type(*r.type, *type));
    EXPECT_EQ(r.type_hash, type->hash_code());
    EXPECT_EQ(r.type_hash, ws::type_name_hash(*type));
    EXPECT_TRUE(r.store_slot && r.save_slot && r.load_slot && r.iface_cast);
    // Compares addresses: both lookups, by type and by hash, must return the table's own element
    // and not an equal copy.
    EXPECT_EQ(ws::find_session_entity_row(*type), &r);
    EXPECT_EQ(ws::find_session_entity_row(r.type_hash), &r);
  }
}

// Takes each row through a full round trip using a handle with no implementation, so no class
// needs a fixture of its own: load from eight zero bytes, view as an entity, store into a second
// holder, save, and compare with the starting bytes.
TEST(SessionTable, EveryRowStoresSavesLoadsAndPresentsHandlesOfItsOwnClass) {
  std::size_t rows = 0;
  for (auto const& row : ws::session_entity_serializers) {
    // Slots without a type are skipped and not counted, so the totals at the end cover filled rows
    // only.
    if (!row.type) continue;
    ++rows;
    SCOPED_TRACE(row.type->name());
    std::string const empty_record(8, '\0'); // class version, pointer id 0
    ser::binary_input_archive in(empty_record.data(), empty_record.size());
    std::any holder;
    // The holder starts empty, so the row itself must put a handle of its class inside.
    row.load_slot(in, holder);
    EXPECT_TRUE(ws::same_type(holder.type(), *row.type));
    ws::session_entity_interface* entity = row.iface_cast(holder);
    ASSERT_NE(entity, nullptr);
    // typeid on the dereferenced interface gives the dynamic class, which must lead back to this
    // same row. This needs the non-null check above, since typeid of a dereferenced null pointer
    // throws.
    EXPECT_EQ(ws::find_session_entity_row(typeid(*entity)), &row);

    std::any stored;
    row.store_slot(*entity, stored);
    EXPECT_TRUE(ws::same_type(stored.type(), *row.type));
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive ar(out);
      row.save_slot(ar, stored);
    }
    EXPECT_EQ(out.str(), empty_record);
  }
  EXPECT_EQ(rows, table_order.size());
  EXPECT_EQ(rows, ws::session_entity_serializer_count);
}

// Row 5 is data_t while the holder contains a model_t, the class of row 7.
TEST(SessionTable, ARowRefusesAHolderOfAnotherClass) {
  std::any model = kestro::core::model_t();
  EXPECT_THROW(ws::session_entity_serializers[5].iface_cast(model), std::bad_any_cast);
}

// Lookup is by exact class: a class derived from shape_t does not fall back to the row of shape_t.
TEST(SessionTable, ADerivedClassAndAnUnknownHashHaveNoRow) {
  EXPECT_EQ(ws::find_session_entity_row(typeid(session_fixtures::derived_shape_t)), nullptr);
  EXPECT_EQ(ws::find_session_entity_row(typeid(int)), nullptr);
  EXPECT_EQ(ws::find_session_entity_row(std::uint64_t{0x1234}), nullptr);
}

class SessionRows : public ::testing::Test {
protected:
  // GoogleTest calls this before each TEST_F, so the registration is repeated within one run.
  void SetUp() override { session_fixtures::register_session_test_classes(); }

  // Dereferences the lookup unchecked, so it relies on shape_t having a row, number 18 in the list
  // above.
  static ws::session_entity_serializer const& shape_row() { return *ws::find_session_entity_row(typeid(shape_t)); }

  /// Bytes of the handle records of `holders`, written in one archive.
  static std::string save_all(std::vector<std::any const*> const& holders) {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive ar(out);
      // One archive serves all holders because cereal tracks shared pointers per archive; with an
      // archive each, a shared implementation would be written in full every time.
      for (auto const* h : holders) shape_row().save_slot(ar, *h);
    }
    return std::move(out).str();
  }
};

TEST_F(SessionRows, StoreKeepsACopySharingTheImplementationAndSubscribesNothing) {
  shape_t shape = make_shape("s");
  // Counted before storing, so a connection added by store_slot would show as a difference.
  auto const subscriptions = shape.impl->connections.size();
  std::any holder;
  shape_row().store_slot(*shape.as_entity(), holder);
  EXPECT_EQ(std::any_cast<shape_t&>(holder).impl, shape.impl);
  EXPECT_EQ(shape.impl->connections.size(), subscriptions);

  // Any entity interface of the handle will do; another class is refused.
  std::any again;
  shape_row().store_slot(static_cast<kestro::core::constrained_entity_interface_t&>(shape), again);
  EXPECT_EQ(std::any_cast<shape_t&>(again).impl, shape.impl);
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  // A parameter is an entity too, but not a shape, so the row must throw instead of storing it.
  EXPECT_THROW(shape_row().store_slot(p, again), std::bad_cast);
}

// Code may compare entities by address, and one object can have different addresses for its
// different bases. The cast must therefore yield the very pointer that iterate_entities passes to
// its visitor.
TEST_F(SessionRows, InterfaceCastAnswersTheInterfaceWalksHandOut) {
  std::any holder = make_shape("s");
  ws::session_entity_interface* cast = shape_row().iface_cast(holder);
  ws::session_entity_interface* visited = nullptr;
  cast->iterate_entities([&visited](ws::session_entity_interface* e) { visited = e; }, 0);
  EXPECT_EQ(cast, visited);

  std::any body = session_fixtures::make_body("b", parameter_t());
  std::any empty;
  EXPECT_THROW(shape_row().iface_cast(body), std::bad_any_cast);
  EXPECT_THROW(shape_row().iface_cast(empty), std::bad_any_cast);
  EXPECT_THROW(save_all({&empty}), std::bad_any_cast);
}

TEST_F(SessionRows, AHandleWithoutImplementationIsPointerIdZero) {
  std::any holder = shape_t();
  std::string const bytes = save_all({&holder});
  EXPECT_EQ(bytes, std::string(8, '\0')); // class version of shape_t, pointer id 0

  // Starts with a real implementation, so the null check below proves that loading pointer id 0
  // replaces old content.
  std::any loaded = make_shape("stale");
  ser::binary_input_archive in(bytes.data(), bytes.size());
  shape_row().load_slot(in, loaded);
  EXPECT_EQ(std::any_cast<shape_t&>(loaded).impl, nullptr);
  EXPECT_EQ(in.bytes_left(), 0u);
}

// In cereal the first sight of a shared pointer writes its new id with the top bit set, followed
// by the contents; a repeat writes the id alone. The class version is also written once per
// archive, so the second record shrinks to four bytes.
TEST_F(SessionRows, SharedImplementationsAreWrittenOnceAndSharedAgain) {
  std::any first = make_shape("s");
  std::any second = first;
  std::string const bytes = save_all({&first, &second});

  ser::binary_input_archive in(bytes.data(), bytes.size());
  std::any a, b;
  // Both loads must use the same archive, in saving order: the second record is only an id,
  // resolved against what the first one loaded.
  shape_row().load_slot(in, a);
  shape_row().load_slot(in, b);
  EXPECT_EQ(in.bytes_left(), 0u);
  auto const& sa = std::any_cast<shape_t&>(a);
  auto const& sb = std::any_cast<shape_t&>(b);
  ASSERT_NE(sa.impl, nullptr);
  EXPECT_EQ(sa.impl, sb.impl);
  // Loading builds a new implementation, shared by a and b but separate from the one that was
  // saved.
  EXPECT_NE(sa.impl, std::any_cast<shape_t&>(first).impl);
  EXPECT_EQ(sa.name(), "s");
  // The second record is the bare pointer id 1.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x01\x00\x00\x00", 4));
}

// Checks that change notifications work after a load, from a parameter, a child and the shape's
// own notes up to callbacks bound on the outer shape.
TEST_F(SessionRows, ALoadedEntityIsRewiredToItsChildrenAndSettings) {
  parameter_t size = kestro::standins::free_parameter("size", 1, 0, 2);
  std::any holder = make_shape("outer", {size}, {make_shape("inner")});
  std::string const bytes = save_all({&holder});
  ser::binary_input_archive in(bytes.data(), bytes.size());
  std::any loaded;
  shape_row().load_slot(in, loaded);
  shape_t& shape = std::any_cast<shape_t&>(loaded);
  EXPECT_EQ(shape.impl->bound_python_object(), nullptr); // the archive carries no Python object

  int state = 0, value = 0;
  auto s = shape.bind(100, [&state] { ++state; });
  auto v = shape.bind(101, [&value] { ++value; });
  auto& impl = session_fixtures::shape_impl(shape);
  impl.params[0].impl->set_value(1.5, false, false);
  // Checked before the child is renamed, because the rename fires 101 as well and would raise this
  // count.
  EXPECT_EQ(value, 1);
  impl.children[0].set_name("renamed"); // the child's Name fires 101, the child 100
  // Exact counts catch double wiring: state goes from 0 to 1 for the rename and to 2 for the
  // notes, so a child connected twice would overshoot.
  EXPECT_EQ(state, 1);
  shape.set_notes("n");
  EXPECT_EQ(state, 2);
}

} // namespace
