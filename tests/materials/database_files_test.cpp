// The element and material database files, the recorded file names and the
// database's session record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "core/serialization/handler_registry.hpp"
#include "materials/material_fixtures.hpp"
#include "support/crowded_keys.hpp"

// The system registers no database class at start-up; this test does, under a name of its own.
KESTRO_HANDLER_NAME("test_database_handler", kestro::scattering::mdb::mdbh_h<kestro::scattering::mdb_t>);

namespace {

using namespace material_fixtures;
namespace fs = std::filesystem;
namespace ser = kestro::core::serialization;

// Gives each test an empty working folder and small databases to save. Tests use dir in two ways:
// as the prefix of the full path they save to, and as the directory argument of a load, against
// which file names are resolved or shortened.
class DatabaseFiles : public ::testing::Test {
protected:
  // Registered once for the suite, before any record is written or read. The database handler
  // itself is needed only where a whole database handle is saved, as in the session record tests.
  static void SetUpTestSuite() {
    register_material_classes();
    ser::register_handler_class<mdb::mdbh_h<mdb_t>>();
  }
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    dir = (fs::current_path() / ("materials_files_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/sub");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file that cannot be opened reads as an empty string, not as an error, so a comparison with
  // expected bytes is what reveals it.
  static std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write_file(std::string const& path, std::string const& text) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a test loads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  /// A database with hydrogen (a mass and a constant neutron length).
  static mdb_t hydrogen_database() {
    mdb_t db = database();
    auto const h = element("Hydrogen", "H", 1);
    // Stored under key 0, which is the key mass(0) reads and the i32(0) seen in the golden bytes.
    h.impl->add_isotope(0, 1.008f, neutron_constant({-3.739, 0}));
    db.impl->add_element("H", h);
    return db;
  }

  /// A database whose crystal list holds one silicon record twice.
  static mdb_t silicon_database() {
    mdb_t db = database();
    auto const si = crystal("Si", 2.33, {mdb::element_t("Si", 0, 0, 1.0f, 8)}, {{5.43, 5.43, 5.43, 90, 90, 90}});
    // Both adds pass the same handle, so the list holds two entries with one implementation; the
    // golden material file relies on that to show a repeated pointer.
    db.impl->add_record(si);
    db.impl->add_record(si);
    return db;
  }

  std::string dir;
};

TEST_F(DatabaseFiles, GoldenElementFiles) {
  database().impl->save_elements_db(dir + "/empty.db");
  // Twelve bytes: a 4-byte version and an 8-byte count of zero. The truncation tests below count
  // on this layout.
  EXPECT_EQ(read_file(dir + "/empty.db"), bytes().u32(0).u64(0).text);

  hydrogen_database().impl->save_elements_db(dir + "/h.db");
  bytes b;
  b.u32(0).u64(1).str("H");
  // The high bit of 0x80000001 marks the first meeting of pointer 1, so its class name and
  // contents follow. A later use of the same object would be the plain id 1.
  b.u32(0).u32(0x80000001u).str("element_info_handler").u32(0);
  b.str("Hydrogen").str("H").i32(1).u64(1).i32(0).f32(1.008f);
  b.u32(0).u32(0); // no X-ray factor
  // No ions, then one isotope under key 0. Its factor is the second new pointer, hence 0x80000002,
  // and no handle version precedes it, because that was already written with the absent X-ray
  // factor.
  b.u64(0).u64(1).i32(0).u32(0x80000002u).str("nsf_const_handler").u32(0).f64(-3.739).f64(0);
  EXPECT_EQ(read_file(dir + "/h.db"), b.text);

  mdb_t db = database();
  db.impl->load_elements_db("h.db", dir);
  EXPECT_EQ(db.impl->element("H").impl->mass(0), 1.008f);
  EXPECT_EQ(database_of(db).elements_db_file, "h.db");
  // Loading replaces the table rather than merging into it: hydrogen from the first file is gone
  // once the empty file has been read.
  db.impl->load_elements_db("empty.db", dir);
  EXPECT_TRUE(database_of(db).element_table.empty());
  EXPECT_EQ(database_of(db).elements_db_file, "empty.db");
}

// Two entries with one symbol: the first stays; the second is still read
// whole, so a later entry can share its implementation by pointer id.
TEST_F(DatabaseFiles, TheFirstOfTwoEntriesWithOneSymbolIsKept) {
  // A class version is written only at its first use in an archive, so sf_version is true for the
  // first entry alone. A second version there would shift every later field by four bytes.
  auto const element_fields = [](bytes& b, std::string const& name, float mass, bool sf_version) {
    b.str(name).str("H").i32(1).u64(1).i32(0).f32(mass);
    if (sf_version) b.u32(0);
    b.u32(0).u64(0).u64(0);  // no X-ray factor, ions or isotopes
  };
  bytes b;
  b.u32(0).u64(3);
  b.str("H").u32(0).u32(0x80000001u).str("element_info_handler").u32(0);
  element_fields(b, "Hydrogen", 1.008f, true);
  b.str("H").u32(0x80000002u).str("element_info_handler");
  element_fields(b, "Second hydrogen", 2.014f, false);
  // Pointer 2 is defined only inside the second "H" entry. A loader that skipped that entry's
  // contents could not resolve this id.
  b.str("D").u32(2);  // the dropped entry's implementation
  write_file(dir + "/twice.db", b.text);

  mdb_t db = database();
  db.impl->load_elements_db("twice.db", dir);
  auto const& table = database_of(db).element_table;
  // Three entries are read but only two symbols are distinct, H and D.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(db.impl->element("H").impl->name(), "Hydrogen");
  EXPECT_EQ(db.impl->element("H").impl->mass(0), 1.008f);
  EXPECT_EQ(db.impl->element("D").impl->name(), "Second hydrogen");
  EXPECT_EQ(database_of(db).elements_db_file, "twice.db");
}

TEST_F(DatabaseFiles, GoldenMaterialFileWithASharedRecord) {
  silicon_database().impl->save_materials_db(dir + "/m.db");
  bytes b;
  b.u32(0).u64(2);
  b.u32(0).u32(0x80000001u).str("crystal_record_handler").u32(0).u32(0).str("Si").f64(2.33).u64(1);
  b.u32(0).str("Si").i32(0).i32(0).u64(0).u64(0).u64(0).i32(8).f32(1.0f);
  b.u32(0);
  for (double v : {5.43, 5.43, 5.43, 90.0, 90.0, 90.0}) b.f64(v);
  b.u32(1);        // the same record again: its pointer id alone
  b.u64(0).u64(0); // no amorphous or alloy records
  // The name lists come after all three record lists, in the same order: two crystal names, then
  // the counts of the two empty lists.
  b.u64(2).str("Si").str("Si").u64(0).u64(0);
  EXPECT_EQ(read_file(dir + "/m.db"), b.text);

  mdb_t db = database();
  db.impl->load_materials_db(dir + "/m.db", dir);
  auto const& lists = database_of(db).materials;
  ASSERT_EQ(lists.crystal_records.size(), 2u);
  // Equal pointers show that the shared record is still one object after the load, not two equal
  // copies.
  EXPECT_EQ(lists.crystal_records[0].impl, lists.crystal_records[1].impl);
  EXPECT_EQ(db.impl->record("Si", mdb::crystal).impl->unitcell().values[0], 5.43);
  EXPECT_EQ(database_of(db).materials_db_file, "m.db");
}

TEST_F(DatabaseFiles, RecordedMaterialFileNames) {
  struct row {
    char const* path;
    char const* directory;
    char const* recorded;
  };
  // The directory is cut off only where a whole folder name ends: "/data" shortens
  // "/data/sub/m.db" to "sub/m.db" but leaves "/database/m.db" alone. The separators after it go
  // too, even two backslashes, and an empty directory still loses the leading slash, so
  // "/data/m.db" becomes "data/m.db". A path equal to the directory leaves nothing.
  for (row const& r : {row{"/data/sub/m.db", "/data", "sub/m.db"}, row{"/data/sub/m.db", "/other", "/data/sub/m.db"},
                       row{"/data/sub/m.db", "/data/", "sub/m.db"}, row{"/database/m.db", "/data", "/database/m.db"},
                       row{"/data/m.db", "", "data/m.db"}, row{"m.db", "", "m.db"},
                       row{"/data\\\\m.db", "/data", "m.db"}, row{"/data", "/data/sub", "/data"},
                       row{"/data", "/data", ""}}) {
    EXPECT_EQ(mdb::material_file_name(r.path, r.directory), r.recorded) << r.path << " in " << r.directory;
  }
  silicon_database().impl->save_materials_db(dir + "/sub/m.db");
  mdb_t db = database();
  db.impl->load_materials_db(dir + "/sub/m.db", dir);
  EXPECT_EQ(database_of(db).materials_db_file, "sub/m.db");
  // Two characters short, the directory is still a text prefix of the path but no longer ends at a
  // separator, so the full path is recorded.
  db.impl->load_materials_db(dir + "/sub/m.db", dir.substr(0, dir.size() - 2));
  EXPECT_EQ(database_of(db).materials_db_file, dir + "/sub/m.db");
}

TEST_F(DatabaseFiles, ElementFileNamesAreJoinedWithASlash) {
  hydrogen_database().impl->save_elements_db(dir + "/sub/e.db");
  mdb_t db = database();
  db.impl->load_elements_db("sub/e.db", dir);
  EXPECT_EQ(database_of(db).elements_db_file, "sub/e.db");
  // An empty directory reads "/" + file.
  db.impl->clear_elements_db();
  // dir is absolute, so dropping its first slash and letting the load put "/" in front gives the
  // same path again. The table was cleared just before, so the hydrogen found below must come from
  // this load.
  db.impl->load_elements_db(dir.substr(1) + "/sub/e.db", "");
  EXPECT_EQ(db.impl->element("H").impl->Z(), 1);
}

TEST_F(DatabaseFiles, FailureTexts) {
  mdb_t db = database();
  // A missing file shows up as the first 4-byte read getting nothing; neither load reports a
  // failure to open.
  std::string const short_read = "Failed to read 4 bytes from input stream! Read 0";
  EXPECT_EQ(error_of([&] { db.impl->load_elements_db("missing.db", dir); }),
            "Error while loading elements database: " + short_read);
  EXPECT_EQ(error_of([&] { db.impl->load_materials_db(dir + "/missing.db", dir); }),
            "Error while loading material database: " + short_read);
  EXPECT_EQ(error_of([&] { db.impl->save_elements_db(dir + "/nowhere/e.db"); }),
            "Error while saving elements database: cannot open file for writing: " + dir + "/nowhere/e.db");
  EXPECT_EQ(error_of([&] { db.impl->save_materials_db(dir + "/nowhere/m.db"); }),
            "Error while saving material database: Failed to write 4 bytes to output stream! Wrote 0");
  EXPECT_TRUE(database_of(db).elements_db_file.empty());
  EXPECT_TRUE(database_of(db).materials_db_file.empty());

  // Every truncation of a good file fails, with the file's prefix.
  hydrogen_database().impl->save_elements_db(dir + "/h.db");
  std::string const whole = read_file(dir + "/h.db");
  // Covers each length from 0 to one byte short of the whole. The rfind with position 0 matches
  // only at the start of the text, so the prefix has to come first.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    write_file(dir + "/cut.db", whole.substr(0, n));
    EXPECT_EQ(error_of([&] { db.impl->load_elements_db("cut.db", dir); }).rfind("Error while loading elements database: ", 0),
              0u)
        << n;
  }
  // Exact texts of truncations: inside the count, inside a record.
  write_file(dir + "/cut.db", whole.substr(0, 6));
  EXPECT_EQ(error_of([&] { db.impl->load_elements_db("cut.db", dir); }),
            "Error while loading elements database: Failed to read 8 bytes from input stream! Read 2");
  silicon_database().impl->save_materials_db(dir + "/m.db");
  std::string const m = read_file(dir + "/m.db");
  // The file ends with an 8-byte count for the alloy names; three bytes fewer leave 5 of it.
  write_file(dir + "/cutm.db", m.substr(0, m.size() - 3));
  EXPECT_EQ(error_of([&] { db.impl->load_materials_db(dir + "/cutm.db", dir); }),
            "Error while loading material database: Failed to read 8 bytes from input stream! Read 5");
  // An unknown handler name.
  write_file(dir + "/odd.db", bytes().u32(0).u64(1).str("H").u32(0).u32(0x80000001u).str("no_such_handler").text);
  EXPECT_EQ(error_of([&] { db.impl->load_elements_db("odd.db", dir); }),
            "Error while loading elements database: bad_function_call");
}

// The text hash has a fixed seed: a file could pick symbols that all land in
// one bucket of the table, and each insert would walk every symbol before it.
// An element file loaded and saved again keeps its bytes from then on: the
// element table and each element's isotope maps are saved in one order.
TEST_F(DatabaseFiles, SavedAgainAfterALoadAnElementFileKeepsItsBytes) {
  mdb_t made = database();
  for (int z = 1; z <= 40; ++z) {
    // 101 is prime, so the 40 symbols are all different, and they arrive unsorted: z = 1, 2, 3
    // give E37, E74, E10.
    std::string const symbol = "E" + std::to_string((z * 37) % 101);
    auto const e = element("Element " + symbol, symbol, z);
    // The keys come out as 0, 13, 26, 10, 23, 7: distinct and out of order, so the saved order
    // cannot simply be the order of insertion by luck of sorted input.
    for (int a = 0; a < 6; ++a) e.impl->add_isotope((a * 13) % 29, 1.0f + a, neutron_constant({a * 0.5, 0}));
    made.impl->add_element(symbol, e);
  }
  made.impl->save_elements_db(dir + "/e0.db");
  std::vector<std::string> saves;
  for (int round = 1; round <= 3; ++round) {
    mdb_t loaded = database();
    // Each round loads the file of the round before and writes the next one. The comparison starts
    // with e1, the first file saved after a load; e0 comes from the database built by hand and is
    // not compared.
    loaded.impl->load_elements_db("e" + std::to_string(round - 1) + ".db", dir);
    loaded.impl->save_elements_db(dir + "/e" + std::to_string(round) + ".db");
    saves.push_back(read_file(dir + "/e" + std::to_string(round) + ".db"));
  }
  EXPECT_EQ(saves[1], saves[0]);
  EXPECT_EQ(saves[2], saves[0]);
}

TEST_F(DatabaseFiles, SymbolsThatAllShareOneBucketAreRefusedAsForged) {
  constexpr std::size_t n = 1200;  // beyond the 1024 keys a bucket may hold
  // The counted symbols are the control: just as many keys, which must load in full, so the
  // refusal of the crowded ones is due to their shared bucket and not to their number.
  auto const [crowded, counted] = crowded_keys::make("e", n);
  // Every entry after the first shares the first one's element.
  auto const file = [](std::vector<std::string> const& symbols) {
    bytes b;
    b.u32(0).u64(symbols.size());
    b.str(symbols[0]).u32(0).u32(0x80000001u).str("element_info_handler").u32(0);
    b.str("Hydrogen").str("H").i32(1).u64(1).i32(0).f32(1.008f).u32(0).u32(0).u64(0).u64(0);
    // These entries are only a symbol and the plain pointer id 1, which keeps the file small and
    // leaves the symbol table as the one thing under load.
    for (std::size_t i = 1; i < symbols.size(); ++i) b.str(symbols[i]).u32(1);
    return b.text;
  };
  mdb_t db = hydrogen_database();
  write_file(dir + "/crowded.db", file(crowded));
  EXPECT_NE(error_of([&] { db.impl->load_elements_db("crowded.db", dir); })
                .find("element table: too many keys share one hash bucket (a forged record)"),
            std::string::npos);
  EXPECT_EQ(database_of(db).element_table.size(), 1u);  // as it was
  write_file(dir + "/counted.db", file(counted));
  db.impl->load_elements_db("counted.db", dir);
  EXPECT_EQ(database_of(db).element_table.size(), n);
}

TEST_F(DatabaseFiles, AbsurdCountsFailFastInsideTheWrapper) {
  mdb_t db = database();
  // The count has all 64 bits set and nothing follows it. The error must name the count, which
  // shows it was rejected before any entry was read.
  write_file(dir + "/e.db", bytes().u32(0).u64(~std::uint64_t(0)).text);
  EXPECT_NE(error_of([&] { db.impl->load_elements_db("e.db", dir); })
                .find("Error while loading elements database: count of 18446744073709551615"),
            std::string::npos);
  // The zero is the crystal list's count, so the load gets past one list before it meets 2^61 for
  // the amorphous records.
  write_file(dir + "/m.db", bytes().u32(0).u64(0).u64(std::uint64_t(1) << 61).text);
  EXPECT_NE(error_of([&] { db.impl->load_materials_db(dir + "/m.db", dir); })
                .find("Error while loading material database: count of 2305843009213693952"),
            std::string::npos);
}

TEST_F(DatabaseFiles, AFailedLoadKeepsTheDatabase) {
  mdb_t db = hydrogen_database();
  silicon_database().impl->save_materials_db(dir + "/m.db");
  db.impl->load_materials_db(dir + "/m.db", dir);
  auto& impl = database_of(db);
  // Set by hand because this database was built in memory; a failed load that cleared or replaced
  // the name would then be noticed.
  impl.elements_db_file = "kept.db";
  hydrogen_database().impl->save_elements_db(dir + "/h.db");
  std::string const good = read_file(dir + "/h.db");
  write_file(dir + "/bad.db", good.substr(0, good.size() - 3));
  EXPECT_THROW(db.impl->load_elements_db("bad.db", dir), kestro::kestro_exc);
  EXPECT_EQ(db.impl->element("H").impl->Z(), 1);
  EXPECT_EQ(impl.elements_db_file, "kept.db");

  std::string const m = read_file(dir + "/m.db");
  // Five bytes fewer cut into the last count, after all records and the crystal names have been
  // read. The lists stay as they were only if nothing is stored before the whole file has been
  // read.
  write_file(dir + "/badm.db", m.substr(0, m.size() - 5));
  EXPECT_THROW(db.impl->load_materials_db(dir + "/badm.db", dir), kestro::kestro_exc);
  EXPECT_EQ(db.impl->crystals().size(), 2u);
  EXPECT_EQ(impl.materials.crystal_records.size(), 2u);
  EXPECT_EQ(impl.materials_db_file, "m.db");
}

TEST_F(DatabaseFiles, AnElementFileWithATableOutsideTheDataModelIsRefusedAndChangesNothing) {
  // A silicon X-ray table whose last f2 value is made 0 in the file: the
  // imaginary part would read log(0) and answer NaN.
  mdb_t source = database();
  auto const si = element("Silicon", "Si", 14);
  si.impl->set_xsf(xray_table({1000, 2000, 3000}, {10, 11, 12}, {0.5, 0.25, 0.125}));
  source.impl->add_element("Si", si);
  source.impl->save_elements_db(dir + "/si.db");
  std::string file = read_file(dir + "/si.db");
  // 0.125 is exact in binary, so its 8 bytes can be searched for. The replacement is just as long,
  // which keeps all counts and later fields in place and makes the zero the only change.
  std::string const last_f2 = bytes().f64(0.125).text;
  std::size_t const at = file.find(last_f2);
  // Fatal, since replace would throw std::out_of_range if the bytes were not found.
  ASSERT_NE(at, std::string::npos);
  file.replace(at, last_f2.size(), bytes().f64(0.0).text);
  write_file(dir + "/foreign.db", file);

  mdb_t db = hydrogen_database();
  database_of(db).elements_db_file = "kept.db";
  // The index in the text counts from zero: f2[2] is the third value, the one overwritten.
  EXPECT_EQ(error_of([&] { db.impl->load_elements_db("foreign.db", dir); }),
            "Error while loading elements database: scattering factor table: f2[2] = 0 is not greater than zero");
  EXPECT_EQ(database_of(db).element_table.size(), 1u);
  EXPECT_EQ(db.impl->element("H").impl->Z(), 1);
  EXPECT_EQ(database_of(db).elements_db_file, "kept.db");
  // The file as saved loads.
  db.impl->load_elements_db("si.db", dir);
  EXPECT_EQ(db.impl->element("Si").impl->Z(), 14);
}

/// A record class that no registry knows: saving it fails part-way.
class unregistered_record_h : public mdb::amorphous_record_h<record_t> {
public:
  using amorphous_record_h::amorphous_record_h;
};

TEST_F(DatabaseFiles, AFailedSaveKeepsThePreviousFile) {
  silicon_database().impl->save_materials_db(dir + "/m.db");
  std::string const before = read_file(dir + "/m.db");
  mdb_t db = silicon_database();
  // The odd record comes after two good silicon entries, so the save fails with part of the output
  // already produced.
  db.impl->add_record(record_t(std::unique_ptr<mdb::abc_record_i>(new unregistered_record_h("odd", 1, {}))));
  EXPECT_NE(error_of([&] { db.impl->save_materials_db(dir + "/m.db"); })
                .find("Error while saving material database: serializing failed: type has not been found"),
            std::string::npos);
  EXPECT_EQ(read_file(dir + "/m.db"), before);
  std::size_t files = 0;
  // Looks at dir alone, not below it, and leaves out the "sub" folder; the one regular file
  // expected is m.db.
  for (auto const& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST_F(DatabaseFiles, SessionRecordReloadsBothFiles) {
  hydrogen_database().impl->save_elements_db(dir + "/e.db");
  silicon_database().impl->save_materials_db(dir + "/sub/m.db");
  struct row {
    char const* name;
    std::string materials_file;
    bool has_materials;
  };
  for (row const& r : {row{"relative", "sub/m.db", true}, row{"absolute", dir + "/sub/m.db", true},
                       row{"empty", "", false}}) {
    mdb_t db = database();
    // The names are set without loading anything: the session record stores the two file names,
    // materials first, and none of the database's contents.
    database_of(db).materials_db_file = r.materials_file;
    database_of(db).elements_db_file = "e.db";
    std::string const session = handle_bytes(db);
    bytes expected;
    expected.u32(0).u32(0x80000001u).str("test_database_handler").u32(0).str(r.materials_file).str("e.db");
    EXPECT_EQ(session, expected.text) << r.name;

    // The archive carries dir, and the load looks there for relative names. Without it "e.db" and
    // "sub/m.db" could not be found.
    ser::binary_input_archive ar(session.data(), session.size(), dir);
    mdb_t back;
    ser::load_handle(ar, back);
    EXPECT_EQ(back.impl->element("H").impl->Z(), 1) << r.name;
    // An empty material name means no material file is read, so the crystal list stays empty and
    // the load still succeeds.
    EXPECT_EQ(back.impl->crystals().size(), r.has_materials ? 2u : 0u) << r.name;
    // The absolute row also ends as "sub/m.db": the load shortens the name against the archive's
    // directory, so a second save would write the relative form.
    EXPECT_EQ(database_of(back).materials_db_file, r.has_materials ? "sub/m.db" : "") << r.name;
  }
  // The element file is read even when its name is empty: "<dir>/" is no file.
  mdb_t db = database();
  std::string const session = handle_bytes(db);
  ser::binary_input_archive ar(session.data(), session.size(), dir);
  mdb_t back;
  EXPECT_NE(error_of([&] { ser::load_handle(ar, back); }).find("Error while loading elements database: "),
            std::string::npos);
}

} // namespace
