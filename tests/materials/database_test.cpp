// The database's tables: elements, records, lookups, clears and clones.
#include <gtest/gtest.h>

#include <stdexcept>

#include "materials/material_fixtures.hpp"

namespace {

using namespace material_fixtures;

// GoogleTest builds a new fixture object for each test, so each one starts with an empty database,
// while the class registration runs once for the suite. Tests normally work through db.impl; those
// that must set or inspect the tables directly reach the implementing class with database_of.
class Database : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_material_classes(); }
  mdb_t db = database();
};

TEST_F(Database, TheFirstElementForASymbolWins) {
  auto const first = element("Silicon", "Si", 14);
  db.impl->add_element("Si", first);
  // A second element under a stored key neither throws nor replaces: the lookup still gives the
  // first implementation, with Z 14 and not 99.
  db.impl->add_element("Si", element("Other", "Si", 99));
  EXPECT_EQ(db.impl->element("Si").impl, first.impl);
  EXPECT_EQ(db.impl->element("Si").impl->Z(), 14);
  // Keys are case-sensitive, so "si" misses the stored "Si".
  EXPECT_THROW(db.impl->element("si"), std::out_of_range);
  EXPECT_EQ(error_of([&] { db.impl->element("Xx"); }), "unordered_map::at");
}

TEST_F(Database, RecordsGoToTheListOfTheirType) {
  auto const quartz = crystal("SiO2", 2.65, {}, {});
  auto const glass = amorphous("SiO2", 2.2, {});
  auto const second_glass = amorphous("SiO2", 2.5, {});
  db.impl->add_record(quartz);
  db.impl->add_record(glass);
  db.impl->add_record(second_glass);
  EXPECT_EQ(db.impl->record("SiO2", mdb::crystal).impl, quartz.impl);
  EXPECT_EQ(db.impl->record("SiO2", mdb::amorphous).impl, glass.impl); // the first of two names
  EXPECT_EQ(db.impl->crystals(), std::vector<std::string>{"SiO2"});
  // Names are listed once per record, not once per name: second_glass is stored as well, although
  // a lookup by name reaches only the first.
  EXPECT_EQ(db.impl->amorphs(), (std::vector<std::string>{"SiO2", "SiO2"}));
  EXPECT_TRUE(db.impl->alloys().empty());

  struct row {
    char const* name;
    std::string material;
    int list;
  };
  // A missing name, an empty list and a list number out of range all give the same message, which
  // names the material but not the list.
  for (row const& r : {row{"list 3", "SiO2", 3}, row{"alloy list", "SiO2", 2}, row{"unknown", "Al2O3", 1},
                       row{"negative list", "SiO2", -1}}) {
    EXPECT_EQ(error_of([&] { db.impl->record(r.material, static_cast<mdb::RecordType>(r.list)); }),
              "Material record not found: " + r.material)
        << r.name;
  }
  auto const c = crystal("only crystal", 1, {}, {});
  db.impl->add_record(c);
  EXPECT_EQ(error_of([&] { db.impl->record("only crystal", mdb::amorphous); }),
            "Material record not found: only crystal");
}

/// A record of a type no list holds.
class odd_record_h : public mdb::amorphous_record_h<record_t> {
public:
  using amorphous_record_h::amorphous_record_h;
  // Everything but the type number is inherited from the amorphous record, so this shows that the
  // list is chosen by type() and not by the C++ class.
  std::int32_t type() const override { return 7; }
};

TEST_F(Database, EmptyAndUnknownRecordsAreNotStored) {
  // error_of answers "" when nothing is thrown, so the search would then fail too; an empty handle
  // has to throw, whereas the unknown type below is dropped silently.
  EXPECT_NE(error_of([&] { db.impl->add_record(record_t()); })
                .find("attempt to call method of class with empty implementation"),
            std::string::npos);
  db.impl->add_record(record_t(std::unique_ptr<mdb::abc_record_i>(new odd_record_h("odd", 1, {}))));
  EXPECT_TRUE(db.impl->crystals().empty() && db.impl->amorphs().empty() && db.impl->alloys().empty());
}

TEST_F(Database, LookupsNeverReadBeyondTheRecordList) {
  auto& impl = database_of(db);
  // Names and records are parallel lists matched by index. Here "b" has index 1 but only one
  // record exists, so the lookup must report it missing instead of reading past the end.
  impl.materials.amorphous_names = {"a", "b"};
  impl.materials.amorphous_records = {amorphous("a", 1, {})};
  EXPECT_EQ(db.impl->record("a", mdb::amorphous).impl->material_name(), "a");
  EXPECT_EQ(error_of([&] { db.impl->record("b", mdb::amorphous); }), "Material record not found: b");
  impl.materials.amorphous_names.push_back("");
  EXPECT_EQ(error_of([&] { db.impl->record("", mdb::amorphous); }), "Material record not found: ");
}

TEST_F(Database, ClearsKeepTheOtherHalfAndTheFileNames) {
  auto& impl = database_of(db);
  impl.materials_db_file = "m.db";
  impl.elements_db_file = "e.db";
  db.impl->add_element("O", element("Oxygen", "O", 8));
  db.impl->add_record(amorphous("H2O", 1, {}));
  db.impl->clear_materials_db();
  EXPECT_TRUE(db.impl->amorphs().empty());
  // Both lists must be emptied together; a record left behind at index 0 would be paired with the
  // next name added.
  EXPECT_EQ(impl.materials.amorphous_records.size(), 0u);
  EXPECT_EQ(db.impl->element("O").impl->Z(), 8);
  // The first clear removed the record, so it is added again to give the element clear something
  // to leave alone.
  db.impl->add_record(amorphous("H2O", 1, {}));
  db.impl->clear_elements_db();
  EXPECT_THROW(db.impl->element("O"), std::out_of_range);
  EXPECT_EQ(db.impl->amorphs().size(), 1u);
  EXPECT_EQ(impl.materials_db_file, "m.db");
  EXPECT_EQ(impl.elements_db_file, "e.db");
}

TEST_F(Database, ACloneHasTheFileNamesAndEmptyTables) {
  auto& impl = database_of(db);
  impl.materials_db_file = "sub/m.db";
  impl.elements_db_file = "e.db";
  db.impl->add_element("O", element("Oxygen", "O", 8));
  db.impl->add_record(crystal("c", 1, {}, {}));
  std::unique_ptr<mdb_t> const copy(db.clone());
  auto& c = database_of(*copy);
  EXPECT_EQ(c.materials_db_file, "sub/m.db");
  EXPECT_EQ(c.elements_db_file, "e.db");
  EXPECT_TRUE(c.element_table.empty());
  EXPECT_TRUE(copy->impl->crystals().empty());
  copy->impl->add_element("H", element("Hydrogen", "H", 1));
  // The tables are separate after cloning as well: an element added to the copy does not appear in
  // the source.
  EXPECT_THROW(db.impl->element("H"), std::out_of_range);
  // Cloning an empty handle gives a handle that is itself empty, not a null pointer. clone()
  // returns a raw pointer, which the unique_ptr takes over.
  EXPECT_FALSE(std::unique_ptr<mdb_t>(mdb_t().clone())->impl);
}

} // namespace
