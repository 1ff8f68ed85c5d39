// The database and element information when memory runs out: whichever
// allocation of an add or a load fails, the error passes on and the object is
// exactly as it was (the record and name lists still parallel, no isotope
// without its mass, each table with its own file name); once the allocations
// succeed the same call does what it always does. This binary replaces the
// global operator new so that the n-th allocation can be made to fail.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>

#include "core/serialization/input_archive.hpp"
#include "materials/material_fixtures.hpp"
#include "support/private_folder.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

using namespace material_fixtures;
namespace ser = kestro::core::serialization;

bool is_bad_alloc(std::exception const& e) { return typeid(e) == typeid(std::bad_alloc); }

/// What a failed load may throw: the allocation failure itself, or the load's
/// own error carrying it.
bool is_load_failure(std::exception const& e) {
  std::string const text = e.what();
  return is_bad_alloc(e) || (dynamic_cast<kestro::kestro_exc const*>(&e) != nullptr &&
                             text.size() > 14 && text.compare(text.size() - 14, 14, "std::bad_alloc") == 0);
}

/// Runs `operation` with allocation n failing, for n = 0, 1, ... until it
/// succeeds. After each failure the error must satisfy `expected` (the sweep
/// stops at another error) and `unchanged` checks the object. Answers how
/// many runs failed.
long failures_until_success(std::function<void()> const& operation, bool (*expected)(std::exception const&),
                            std::function<void()> const& unchanged) {
  for (long n = 0;; ++n) {
    if (n == 100000) {
      ADD_FAILURE() << "the operation never succeeded";
      return n;
    }
    allocations_left = n;
    try {
      operation();
      allocations_left = -1;
      return n;
    } catch (std::exception const& e) {
      allocations_left = -1;
      if (!expected(e)) {
        ADD_FAILURE() << "allocation " << n << ": " << e.what();
        return n;
      }
    }
    SCOPED_TRACE("allocation " + std::to_string(n));
    unchanged();
  }
}

/// An alloy record: no record class of the system has type 2.
class alloy_record_h : public mdb::amorphous_record_h<record_t> {
public:
  using amorphous_record_h::amorphous_record_h;
  std::int32_t type() const override { return mdb::alloy; }
};

record_t record_of(mdb::RecordType list, std::string name) {
  switch (list) {
  case mdb::crystal:
    return crystal(std::move(name), 2.33, {}, {{5.43, 5.43, 5.43, 90, 90, 90}});
  case mdb::alloy:
    return record_t(std::unique_ptr<mdb::abc_record_i>(new alloy_record_h(std::move(name), 7.9, {})));
  default:
    return amorphous(std::move(name), 2.2, {});
  }
}

class DatabaseOutOfMemory : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_material_classes(); }
};

TEST_F(DatabaseOutOfMemory, AddRecordKeepsTheListsParallel) {
  // Names longer than any short-string buffer, so that each add allocates its name.
  std::string const first = "the first record of the list", added = "the record added under failure",
                    later = "a record added after the failures";
  for (mdb::RecordType list : {mdb::amorphous, mdb::crystal, mdb::alloy}) {
    SCOPED_TRACE("list " + std::to_string(list));
    mdb_t db = database();
    auto& impl = database_of(db);
    auto const& records = list == mdb::crystal ? impl.materials.crystal_records
                          : list == mdb::alloy ? impl.materials.alloy_records
                                               : impl.materials.amorphous_records;
    auto const& names = list == mdb::crystal ? impl.materials.crystal_names
                        : list == mdb::alloy ? impl.materials.alloy_names
                                             : impl.materials.amorphous_names;
    record_t const a = record_of(list, first), x = record_of(list, added), y = record_of(list, later);
    db.impl->add_record(a); // both lists are full now: the next add grows both
    long const failures = failures_until_success([&] { db.impl->add_record(x); }, is_bad_alloc, [&] {
      EXPECT_EQ(records.size(), 1u);
      EXPECT_EQ(names, std::vector<std::string>{first});
      EXPECT_EQ(db.impl->record(first, list).impl, a.impl);
      EXPECT_EQ(error_of([&] { db.impl->record(added, list); }), "Material record not found: " + added);
    });
    EXPECT_GE(failures, 3); // the name's copy, the record list and the name list were each made to fail
    db.impl->add_record(y);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(names, (std::vector<std::string>{first, added, later}));
    EXPECT_EQ(db.impl->record(added, list).impl, x.impl);
    EXPECT_EQ(db.impl->record(later, list).impl, y.impl);
  }
}

TEST_F(DatabaseOutOfMemory, AddIsotopeStoresFactorAndMassTogether) {
  struct row {
    char const* name;
    float earlier_mass;  // a mass recorded for 28 before the isotope, NaN for none
    float expected_mass; // the mass for 28 once the isotope is stored
  };
  float const none = std::nanf("");
  for (row const& r : {row{"new isotope", none, 27.977f}, row{"mass recorded before", 27.9f, 27.9f}}) {
    SCOPED_TRACE(r.name);
    auto const si = element("Silicon", "Si", 14);
    auto& impl = dynamic_cast<mdb::element_info_h<mdb::element_info_t>&>(*si.impl);
    si.impl->add_isotope(0, 28.0855f, neutron_constant({4.1491, 0}));
    if (!std::isnan(r.earlier_mass)) si.impl->add_isotope(28, r.earlier_mass);
    std::size_t const masses = impl.masses.size();
    sf_t const b = neutron_constant({4.107, 0});
    long const failures = failures_until_success([&] { si.impl->add_isotope(28, 27.977f, b); }, is_bad_alloc, [&] {
      EXPECT_EQ(impl.masses.size(), masses);
      EXPECT_EQ(impl.isotopes.size(), 1u);
      EXPECT_EQ(si.impl->nsf(28).impl, nullptr);
      if (std::isnan(r.earlier_mass)) EXPECT_TRUE(std::isnan(si.impl->mass(28)));
      else EXPECT_EQ(si.impl->mass(28), r.earlier_mass);
      EXPECT_EQ(si.impl->mass(0), 28.0855f);
    });
    EXPECT_GE(failures, 1); // the factor's entry was made to fail
    EXPECT_EQ(si.impl->nsf(28).impl, b.impl);
    EXPECT_EQ(si.impl->mass(28), r.expected_mass);
    EXPECT_EQ(error_of([&] { si.impl->add_isotope(28, 28.0f, b); }), "isotope 28 already exists");
  }
}

/// A database whose two halves and two file names are known, and files in a
/// private folder that would replace every one of them.
class DatabaseLoadsOutOfMemory : public DatabaseOutOfMemory {
protected:
  void SetUp() override {
    // File names longer than any short-string buffer, so that recording one allocates.
    mdb_t source = database();
    source.impl->add_element("Si", element("Silicon", "Si", 14));
    source.impl->add_record(record_of(mdb::crystal, "silicon"));
    source.impl->add_record(record_of(mdb::amorphous, "glass"));
    source.impl->save_elements_db(folder.path() + "/" + elements_file);
    source.impl->save_materials_db(folder.path() + "/" + materials_file);

    db.impl->add_element("H", hydrogen);
    db.impl->add_record(quartz);
    database_of(db).elements_db_file = "kept elements.db";
    database_of(db).materials_db_file = "kept materials.db";
  }

  /// The database is exactly as SetUp left it.
  void expect_unchanged() const {
    auto const& impl = database_of(db);
    EXPECT_EQ(impl.element_table.size(), 1u);
    EXPECT_EQ(impl.element_table.count("H"), 1u);
    EXPECT_EQ(impl.elements_db_file, "kept elements.db");
    EXPECT_EQ(impl.materials.crystal_records.size(), 1u);
    EXPECT_EQ(db.impl->crystals(), std::vector<std::string>{"quartz"});
    EXPECT_EQ(db.impl->record("quartz", mdb::crystal).impl, quartz.impl);
    EXPECT_TRUE(impl.materials.amorphous_records.empty() && db.impl->amorphs().empty());
    EXPECT_EQ(impl.materials_db_file, "kept materials.db");
  }
  /// The element half holds the element file.
  void expect_elements_loaded() const {
    EXPECT_EQ(db.impl->element("Si").impl->Z(), 14);
    EXPECT_EQ(database_of(db).element_table.count("H"), 0u);
    EXPECT_EQ(database_of(db).elements_db_file, elements_file);
  }
  /// The material half holds the material file.
  void expect_materials_loaded() const {
    EXPECT_EQ(db.impl->crystals(), std::vector<std::string>{"silicon"});
    EXPECT_EQ(db.impl->amorphs(), std::vector<std::string>{"glass"});
    EXPECT_EQ(db.impl->record("glass", mdb::amorphous).impl->material_name(), "glass");
    EXPECT_EQ(database_of(db).materials_db_file, materials_file);
  }

  test_folders::private_folder const folder{"kestro_database_alloc_"};
  std::string const elements_file = "elements of the silicon database.db";
  std::string const materials_file = "materials of the silicon database.db";
  mdb::element_info_t const hydrogen = element("Hydrogen", "H", 1);
  record_t const quartz = record_of(mdb::crystal, "quartz");
  mdb_t db = database();
};

TEST_F(DatabaseLoadsOutOfMemory, ElementFile) {
  long const failures = failures_until_success([&] { db.impl->load_elements_db(elements_file, folder.path()); },
                                               is_load_failure, [&] { expect_unchanged(); });
  EXPECT_GT(failures, 3);
  expect_elements_loaded();
}

TEST_F(DatabaseLoadsOutOfMemory, MaterialFile) {
  std::string const path = folder.path() + "/" + materials_file;
  long const failures = failures_until_success([&] { db.impl->load_materials_db(path, folder.path()); },
                                               is_load_failure, [&] { expect_unchanged(); });
  EXPECT_GT(failures, 3);
  expect_materials_loaded();
}

TEST_F(DatabaseLoadsOutOfMemory, SessionRecordReadsBothFilesBeforeEitherHalfChanges) {
  std::string const session = bytes().str(materials_file).str(elements_file).text;
  long const failures = failures_until_success(
      [&] {
        ser::binary_input_archive ar(session.data(), session.size(), folder.path());
        database_of(db).load(ar, 0);
      },
      is_load_failure, [&] { expect_unchanged(); });
  EXPECT_GT(failures, 6); // inside the element file and inside the material file
  expect_elements_loaded();
  expect_materials_loaded();
}

} // namespace
