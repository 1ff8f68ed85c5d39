// The session record, checked byte for byte against an independent writer
// and a hex fixture, and its loads: version 0, shared and missing value
// cells, arrays, duplicate keys, and failed loads that leave the project as
// it was.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/serialization/input_archive.hpp"
#include "core/workspace/project_registry.hpp"
#include "core/workspace/type_hash.hpp"
#include "tests/persistence/record_fixtures.hpp"
#include "tests/support/archive_bytes.hpp"
#include "tests/support/crowded_keys.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
using kestro::core::array_t;
using kestro::core::parameter_t;
using kestro::core::project_t;
using kestro::core::variable_t;
using kestro::scattering::shape_t;
using kestro::standins::free_parameter;
using session_fixtures::make_shape;

/// A little writer of record bytes, independent of the archive code.
struct writer {
  // The methods append here and return the writer, so a chained call reads in the same order as
  // the record. Expected bytes are built this way and never taken from the archive being tested.
  std::string bytes;
  writer& u32(std::uint32_t v) { return add(record_fixtures::u32(v)); }
  writer& u64(std::uint64_t v) { return add(record_fixtures::u64(v)); }
  writer& f64(double v) { return add(record_fixtures::f64(v)); }
  writer& byte(unsigned v) { return add(record_fixtures::byte(v)); }
  writer& text(std::string const& s) { return add(record_fixtures::text(s)); }
  writer& add(std::string const& part) {
    bytes += part;
    return *this;
  }
  /// A string setting record at its first occurrence with pointer id `id`;
  /// `versions` when the setting_t and setting_h versions are due.
  writer& setting(std::uint32_t id, std::string const& label, std::string const& value, bool versions) {
    // A class version is written once per archive, where the class is first met. The Author
    // setting therefore carries the versions and the Notes setting after it does not.
    if (versions) u32(0);
    // The high bit says that the object's content follows. Id 1 becomes 0x80000001, stored as 01
    // 00 00 80, and a later reference to the same object would be the plain id without handler
    // name or content.
    u32(0x80000000u | id).text("string_setting_handler");
    if (versions) u32(0);
    return text(label).text(value).text("").byte(0).u32(0);
  }
  /// Author and Notes with empty texts: ids 1 and 2.
  writer& empty_settings() { return setting(1, "Author", "", true).setting(2, "Notes", "", false); }
};

using archive_support::hex;

// The hash comes from the production function, so these tests check where it stands in a record
// but not how it is computed.
std::uint64_t hash_of(std::type_info const& type) { return ws::type_name_hash(type); }

/// A session record holding only variables without a value cell, under `keys`.
std::string variables_record(std::vector<std::string> const& keys) {
  writer w;
  // The first count is for entities, of which there are none, and the second for variables.
  // Repeated keys are written as they come, so the count is that of entries and not of distinct
  // keys.
  w.empty_settings().u64(0).u64(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    w.text(keys[i]);
    // The version of `variable_t` follows the first key, not the count, because the class is first
    // met inside the first entry.
    if (i == 0) w.u32(0);
    // The closing zero is the null pointer id, so the variable has no value cell and the entry
    // uses up no id.
    w.text("x").byte(1).u32(0);
  }
  // The three zeros are the counts of the double, mask and complex arrays, which version 1
  // requires even when the maps are empty.
  return w.u64(0).u64(0).u64(0).bytes;
}

class SessionRecord : public ::testing::Test {
protected:
  // This runs before each test, so registering the same classes repeatedly must be harmless.
  // Without it, a load could not turn the handler names in a record back into classes.
  void SetUp() override { session_fixtures::register_session_test_classes(); }

  project_t project = kestro::project("", "");
  ws::project_h& impl = static_cast<ws::project_h&>(*project.impl);

  static std::string save(ws::project_h const& p, unsigned version) { return session_fixtures::save_record(p, version); }
  static void load(ws::project_h& p, std::string const& bytes, unsigned version) {
    // A load that stops early would leave later data unread without throwing, so successful loads
    // must also use up the whole record.
    EXPECT_EQ(session_fixtures::load_record(p, bytes, version), 0u);
  }

  static variable_t variable(std::string const& name, double value) {
    variable_t v;
    // This writes into the cell made by the default constructor. A test that needs a variable
    // without a cell resets the pointer afterwards.
    v.name = name;
    *v.value = value;
    return v;
  }
};

TEST_F(SessionRecord, AnEmptyProjectAtVersionOneEndsInFiveZeroCounts) {
  std::string const fixture =
      "00000000" "01000080" "1600000000000000" "737472696e675f73657474696e675f68616e646c6572" "00000000"
      "0600000000000000" "417574686f72" "0000000000000000" "0000000000000000" "00" "00000000"
      "02000080" "1600000000000000" "737472696e675f73657474696e675f68616e646c6572"
      "0500000000000000" "4e6f746573" "0000000000000000" "0000000000000000" "00" "00000000"
      "0000000000000000" "0000000000000000" "0000000000000000" "0000000000000000" "0000000000000000";
  writer w;
  w.empty_settings().u64(0).u64(0).u64(0).u64(0).u64(0);
  // The writer is checked against the literal bytes before the project is. This ties it to a fixed
  // reference, and the other tests can then build their expected records with it.
  EXPECT_EQ(hex(w.bytes), fixture);
  EXPECT_EQ(hex(save(impl, 1)), fixture);

  // The target starts with other texts, so empty strings after the load show that the settings
  // were replaced and not merely left alone.
  ws::project_h loaded("x", "y");
  load(loaded, w.bytes, 1);
  EXPECT_EQ(loaded.author_setting.get<std::string>(), "");
  EXPECT_EQ(loaded.notes_setting.impl->label(), "Notes");
}

TEST_F(SessionRecord, VersionZeroStopsAfterTheEntitiesAndEmptiesTheValueMaps) {
  parameter_t empty;
  impl.insert_entity("p", empty);
  writer w;
  // An entity entry is its key, its type hash, the class version at first meeting, and then the
  // handle's pointer id, here 0 for no implementation. At version 0 the record ends there, with no
  // counts for the value maps.
  w.empty_settings().u64(1).text("p").u64(hash_of(typeid(parameter_t))).u32(0).u32(0);
  EXPECT_EQ(hex(save(impl, 0)), hex(w.bytes));

  ws::project_h target("", "");
  // All four value maps get an entry first. If a version 0 load just skipped them, these old
  // values would survive next to the loaded entities.
  target.session_values.session_variables.emplace("v", variable("v", 1));
  target.session_values.double_arrays.emplace("d", array_t<double>(1));
  target.session_values.mask_arrays.emplace("m", array_t<bool>(1));
  target.session_values.cplx_arrays.emplace("c", array_t<std::complex<double>>(1));
  load(target, w.bytes, 0);
  EXPECT_TRUE(target.session_values.session_variables.empty());
  EXPECT_TRUE(target.session_values.double_arrays.empty());
  EXPECT_TRUE(target.session_values.mask_arrays.empty());
  EXPECT_TRUE(target.session_values.cplx_arrays.empty());
  // A stored handle without an implementation is not the same as a missing key: the lookup finds
  // the entry, and only its `impl` is null.
  ASSERT_NE(target.get_entity<parameter_t>("p"), nullptr);
  EXPECT_EQ(target.get_entity<parameter_t>("p")->impl, nullptr);
}

TEST_F(SessionRecord, AnEntityWithItsImplementationAndTheClassVersionOncePerClass) {
  parameter_t p = free_parameter("width", 2.5, 0, 10);
  impl.insert_entity("p", p);
  parameter_t empty;
  impl.insert_entity("q", empty);

  writer w;
  w.empty_settings().u64(2);
  // The version belongs to whichever entry the map yields first, even if that is the empty handle
  // "q". The loop tracks this because the hash order of the two keys isn't fixed by the test.
  bool version_due = true;
  for (auto const& [key, slot] : impl.session_entities) { // the map's own order
    w.text(key).u64(hash_of(typeid(parameter_t)));
    if (version_due) w.u32(0);
    version_due = false;
    if (key == "q") {
      w.u32(0);
      continue;
    }
    // The settings took ids 1 and 2, so the first new object is 3. The two zeros after the handler
    // name are versions due at the first implementation of this class, and "q" adds none because
    // it has no implementation.
    w.u32(0x80000003u).text("free_parameter_handler").u32(0).u32(0).byte(1);
    w.f64(2.5).f64(0).f64(10).f64(0).byte(0).text("width").text("");
  }
  w.u64(0).u64(0).u64(0).u64(0);
  EXPECT_EQ(hex(save(impl, 1)), hex(w.bytes));

  ws::project_h loaded("", "");
  load(loaded, w.bytes, 1);
  auto* width = loaded.get_entity<parameter_t>("p");
  ASSERT_NE(width, nullptr);
  ASSERT_NE(width->impl, nullptr);
  // Loading builds a new implementation with equal content, so a loaded project does not share
  // parameters with the one that was saved.
  EXPECT_NE(width->impl, p.impl);
  EXPECT_EQ(width->impl->value(), 2.5);
  EXPECT_EQ(width->impl->name(), "width");
}

TEST_F(SessionRecord, VariablesShareTheirValueCellOrHaveNone) {
  variable_t shared = variable("shared", 1.5);
  variable_t alias = shared;
  alias.name = "alias";
  alias.collectable = false;
  variable_t none = variable("none", 0);
  // Resetting the pointer affects this variable alone, since "none" has a cell of its own and is
  // not a copy of `shared`.
  none.value.reset();
  auto& vars = impl.session_values.session_variables;
  vars.emplace("a", shared);
  vars.emplace("b", alias);
  vars.emplace("n", none);

  writer w;
  w.empty_settings().u64(0).u64(3);
  bool version_due = true, cell_written = false;
  for (auto const& [key, v] : vars) {
    w.text(key);
    if (version_due) w.u32(0);
    version_due = false;
    w.text(v.name).byte(v.collectable ? 1 : 0);
    if (!v.value) {
      w.u32(0);
    } else if (!cell_written) {
      // The first variable met with the shared cell introduces it as id 3 together with its value.
      // The other one then writes a plain 3 and no value, whichever of "a" and "b" comes first.
      w.u32(0x80000003u).f64(1.5);
      cell_written = true;
    } else {
      w.u32(3);
    }
  }
  w.u64(0).u64(0).u64(0);
  EXPECT_EQ(hex(save(impl, 1)), hex(w.bytes));

  ws::project_h loaded("", "");
  load(loaded, w.bytes, 1);
  auto const& got = loaded.session_values.session_variables;
  ASSERT_EQ(got.size(), 3u);
  // Sharing survives the round trip: both loaded variables point at one cell, which is a new cell
  // and not the one in the saved project.
  EXPECT_EQ(got.at("a").value, got.at("b").value);
  EXPECT_NE(got.at("a").value, shared.value);
  EXPECT_EQ(*got.at("a").value, 1.5);
  EXPECT_FALSE(got.at("b").collectable);
  EXPECT_EQ(got.at("n").value, nullptr);
}

TEST_F(SessionRecord, DoubleMaskAndComplexArrays) {
  array_t<double> d(6);
  for (int i = 0; i < 6; ++i) d.at(i) = i + 0.5;
  // The shape changes but the six elements keep their linear order, so element 5 is still 5.5
  // after the load.
  d.reshape(2, 3);
  array_t<bool> m(3);
  m.at(0) = true, m.at(1) = false, m.at(2) = true;
  array_t<std::complex<double>> c(2);
  c.at(0) = {1, -1}, c.at(1) = {2, -2};
  impl.session_values.double_arrays.emplace("d", d);
  impl.session_values.mask_arrays.emplace("m", m);
  impl.session_values.cplx_arrays.emplace("c", c);

  writer w;
  w.empty_settings().u64(0).u64(0);
  // An array is written as element count, rows, columns and then the elements, here 6, 2 and 3.
  // The arrays that were never reshaped appear as one row, so the mask gives 3, 1 and 3.
  w.u64(1).text("d").u32(0).u64(6).u64(2).u64(3);
  for (int i = 0; i < 6; ++i) w.f64(i + 0.5);
  w.u64(1).text("m").u32(0).u64(3).u64(1).u64(3).byte(1).byte(0).byte(1);
  // A complex element takes two doubles, real part first, while the count stays at 2 elements.
  w.u64(1).text("c").u32(0).u64(2).u64(1).u64(2).f64(1).f64(-1).f64(2).f64(-2);
  EXPECT_EQ(hex(save(impl, 1)), hex(w.bytes));

  ws::project_h loaded("", "");
  load(loaded, w.bytes, 1);
  auto const& got = loaded.session_values.double_arrays.at("d");
  EXPECT_EQ(got.rows, 2u);
  EXPECT_EQ(got.cols, 3u);
  EXPECT_EQ(got.at(5), 5.5);
  EXPECT_NE(got.storage, d.storage);
  EXPECT_TRUE(loaded.session_values.mask_arrays.at("m").at(2));
  EXPECT_EQ(loaded.session_values.cplx_arrays.at("c").at(1), std::complex<double>(2, -2));
}

// A record loaded and saved again is saved in one order from then on, so a
// session saved without a change keeps its bytes, whatever order the keys
// were first inserted in and however many there are.
TEST_F(SessionRecord, SavedAgainAfterALoadTheBytesStayTheSame) {
  for (int const keys : {2, 7, 30, 300}) {
    SCOPED_TRACE(keys);
    ws::project_h made("", "");
    for (int i = 0; i < keys; ++i) {
      // Stepping by 7919 modulo the prime 1009 scatters the insertion order without repeating a
      // key, as long as there are fewer than 1009. The first keys are 0, 856 and 703.
      std::string const key = "key " + std::to_string((i * 7919) % 1009);
      parameter_t p = free_parameter(key, i, 0, 1000);
      made.insert_entity(key, p);
      made.session_values.session_variables.emplace(key, variable(key, i));
      array_t<double> values(2);
      // The second element is never assigned below, so zeroing the array first gives it a defined
      // value and keeps the compared bytes fixed.
      values.fill_zero();
      values.at(0) = i;
      made.session_values.double_arrays.emplace(key, values);
    }
    std::string bytes = save(made, 1);
    std::vector<std::string> saves;
    for (int round = 0; round < 3; ++round) {
      ws::project_h loaded("", "");
      load(loaded, bytes, 1);
      bytes = save(loaded, 1);
      saves.push_back(bytes);
    }
    // Comparison starts with the save made after the first load. The bytes of the freshly built
    // project are not compared, because its maps may yield another order than a loaded one.
    EXPECT_EQ(saves[1], saves[0]);
    EXPECT_EQ(saves[2], saves[0]);
  }
}

// A record with repeated keys (written elsewhere: a map saves each key once)
// is saved in one order from its first save after the load on.
TEST_F(SessionRecord, ARecordWithRepeatedKeysKeepsItsBytesFromTheFirstSave) {
  for (int seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<std::string> keys;
    // The six keys differ, since the offsets 0 to 65 stay below 97. For seed 0 they are k0, k13,
    // k26, k39, k52 and k65. Repeating the first five makes a record of 11 entries that must load
    // as 6.
    for (int i = 0; i < 6; ++i) keys.push_back("k" + std::to_string((seed * 7 + i * 13) % 97));
    for (int i = 0; i < 5; ++i) keys.push_back(keys[i]);
    ws::project_h first("", "");
    load(first, variables_record(keys), 1);
    // The stability demanded here is stricter than in the test above: the first save after loading
    // the duplicates must already match the save after the next load.
    std::string const once = save(first, 1);
    ws::project_h second("", "");
    load(second, once, 1);
    ASSERT_EQ(second.session_values.session_variables.size(), 6u);
    ASSERT_EQ(hex(save(second, 1)), hex(once));
  }
}

TEST_F(SessionRecord, TheFirstOfTwoEntriesWithOneKeyStaysAndKeysMayRepeatAcrossMaps) {
  // The two parameters have the same class, so the versions are written for the first and left out
  // for the second.
  auto const parameter = [](writer& w, std::uint32_t id, double value, bool version) {
    w.text("k").u64(hash_of(typeid(parameter_t)));
    if (version) w.u32(0);
    w.u32(0x80000000u | id).text("free_parameter_handler");
    if (version) w.u32(0).u32(0);
    w.byte(1).f64(value).f64(0).f64(10).f64(0).byte(0).text("p").text("");
  };
  writer w;
  w.empty_settings().u64(2);
  parameter(w, 3, 1.0, true);
  parameter(w, 4, 2.0, false);
  // Ids run on through the whole record: settings 1 and 2, the two parameters 3 and 4, then this
  // value cell 5. The key "k" is also an entity key here. A load accepts that, although
  // `insert_entity` would refuse a key used in another map.
  w.u64(2).text("k").u32(0).text("first").byte(1).u32(0x80000005u).f64(7);
  w.text("k").text("second").byte(1).u32(5); // shares the cell of the dropped... of the first entry
  w.u64(0).u64(0).u64(0);

  ws::project_h loaded("", "");
  load(loaded, w.bytes, 1);
  ASSERT_EQ(loaded.session_entities.size(), 1u);
  EXPECT_EQ(loaded.get_entity<parameter_t>("k")->impl->value(), 1.0);
  ASSERT_EQ(loaded.session_values.session_variables.size(), 1u);
  EXPECT_EQ(loaded.session_values.session_variables.at("k").name, "first");
}

// A dropped duplicate is still read whole: the implementations and value
// cells it introduced answer the pointer ids of later entries.
TEST_F(SessionRecord, WhatADroppedDuplicateIntroducedIsSharedByLaterEntries) {
  std::uint64_t const parameter_hash = hash_of(typeid(parameter_t));
  writer w;
  w.empty_settings().u64(3);
  w.text("k").u64(parameter_hash).u32(0).u32(0x80000003u).text("free_parameter_handler").u32(0).u32(0);
  w.byte(1).f64(1.0).f64(0).f64(10).f64(0).byte(0).text("kept").text("");
  w.text("k").u64(parameter_hash).u32(0x80000004u).text("free_parameter_handler");
  w.byte(1).f64(2.0).f64(0).f64(10).f64(0).byte(0).text("dropped").text("");
  // Id 4 was introduced by the second "k", which is not kept in the map. If the loader skipped
  // that entry instead of reading it, this reference would be unknown and the load would fail.
  w.text("later").u64(parameter_hash).u32(4);  // the dropped entry's implementation
  w.u64(3).text("v").u32(0).text("kept").byte(1).u32(0x80000005u).f64(7);
  w.text("v").text("dropped").byte(1).u32(0x80000006u).f64(8);
  w.text("w").text("later").byte(1).u32(6);  // the dropped variable's cell
  w.u64(0).u64(0).u64(0);

  ws::project_h loaded("", "");
  load(loaded, w.bytes, 1);
  ASSERT_EQ(loaded.session_entities.size(), 2u);
  EXPECT_EQ(loaded.get_entity<parameter_t>("k")->impl->name(), "kept");
  auto const* later = loaded.get_entity<parameter_t>("later");
  ASSERT_NE(later, nullptr);
  ASSERT_NE(later->impl, nullptr);
  EXPECT_EQ(later->impl->name(), "dropped");
  EXPECT_EQ(later->impl->value(), 2.0);
  // A count of 1 means "later" is the sole owner. The archive's own references ended with the
  // archive inside the load helper, so a higher count would mean that the dropped entry was still
  // held somewhere.
  EXPECT_EQ(later->impl.use_count(), 1) << "the dropped slot's share is gone";
  auto const& variables = loaded.session_values.session_variables;
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables.at("v").name, "kept");
  EXPECT_EQ(*variables.at("v").value, 7.0);
  EXPECT_EQ(variables.at("w").name, "later");
  EXPECT_EQ(*variables.at("w").value, 8.0);
}

class FailedLoad : public SessionRecord {
protected:
  void SetUp() override {
    // The base set-up must run first, because it registers the classes that the saves and loads
    // below depend on.
    SessionRecord::SetUp();
    impl.author_setting.set_string("Ada", true);
    impl.insert_entity("shape", *make_shape("outer", {free_parameter("w", 1, 0, 2)}).as_entity());
    impl.session_values.session_variables.emplace("v", variable("v", 3));
    impl.session_values.double_arrays.emplace("d", array_t<double>(2));
    // The elements are zeroed so that saving the unchanged project twice gives the same defined
    // bytes, which the comparison with `before` relies on.
    impl.session_values.double_arrays.at("d").fill_zero();
    before = save(impl, 1);
    // The implementations are kept beside the bytes, because a failed load that swapped in equal
    // copies would pass a comparison of bytes alone.
    author = impl.author_setting.impl;
    shape = impl.get_entity<shape_t>("shape")->impl;
  }

  /// Loading `bytes` throws and leaves the project exactly as it was.
  void expect_unchanged_after(std::string const& bytes) {
    // The archive is made here and not through the `load` helper, which expects the whole record
    // to be read. A failed load may stop anywhere.
    ser::binary_input_archive in(bytes.data(), bytes.size());
    EXPECT_ANY_THROW(impl.load(in, 1));
    EXPECT_EQ(impl.author_setting.impl, author);
    EXPECT_EQ(impl.get_entity<shape_t>("shape")->impl, shape);
    EXPECT_EQ(hex(save(impl, 1)), hex(before));
  }

  std::string before;
  std::shared_ptr<kestro::core::entities::abc_setting_i<kestro::core::setting_t>> author;
  std::shared_ptr<kestro::scattering::shape::abc_shape_i> shape;
};

TEST_F(FailedLoad, AnUnknownTypeHashIsRefusedWithTheProjectUnchanged) {
  writer w;
  // The record changes the author to "Grace" before it reaches the unknown hash. A loader that
  // applied the settings as it read them would fail the unchanged check, so the results must be
  // held back until the whole record has been read.
  w.setting(1, "Author", "Grace", true).setting(2, "Notes", "", false).u64(1).text("x").u64(0x1234).u32(0);
  ser::binary_input_archive in(w.bytes.data(), w.bytes.size());
  try {
    impl.load(in, 1);
    ADD_FAILURE() << "an unknown type hash loaded";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "session entity type not registered for load");
  }
  // The same bytes are loaded a second time: the first attempt checks the message, this one checks
  // that the project was left alone.
  expect_unchanged_after(w.bytes);
}

TEST_F(FailedLoad, EveryTruncationOfARecordLeavesTheProjectUnchanged) {
  // The record has settings, a shape with a nested parameter, a variable and a mask array, so the
  // cuts fall inside different kinds of entries and between them.
  ws::project_h other("Grace", "n");
  other.insert_entity("s", *make_shape("s", {free_parameter("a", 1, 0, 2)}).as_entity());
  other.session_values.session_variables.emplace("x", variable("x", 1));
  other.session_values.mask_arrays.emplace("m", array_t<bool>(2));
  other.session_values.mask_arrays.at("m").fill_zero();
  std::string const record = save(other, 1);
  // The loop stops one byte short of the full record, which would load. Cuts before the value map
  // counts must fail too, as a version 1 record can't end where a version 0 one does.
  for (std::size_t length = 0; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    expect_unchanged_after(record.substr(0, length));
  }
}

TEST_F(FailedLoad, UnknownPointerIdsAndMissingSettingsAreRefused) {
  writer unknown_id;
  // Id 9 has no high bit, so it refers to an object introduced earlier, and the record introduces
  // just the two settings.
  unknown_id.empty_settings().u64(1).text("p").u64(hash_of(typeid(parameter_t))).u32(0).u32(9);
  expect_unchanged_after(unknown_id.bytes);
  writer no_author;
  no_author.u32(0).u32(0).setting(1, "Notes", "", true).u64(0);
  expect_unchanged_after(no_author.bytes);
}

TEST_F(FailedLoad, TextKeysThatAllShareOneBucketAreRefusedAsForged) {
  // The text hash has a fixed seed: a record could pick keys that all land in
  // one bucket of the map it fills, and each insert would walk every key
  // before it. Such a record is refused; names of any honest kind load.
  constexpr std::size_t n = 1200;  // beyond the 1024 keys a bucket may hold
  // Both lists have `n` keys, but only the first is crowded into one bucket. Loading the second
  // shows that the refusal depends on how keys are spread and not on how many there are.
  auto const [crowded, counted] = crowded_keys::make("k", n);

  // Entities without an implementation, or variables without a value cell.
  auto const entities = [](std::vector<std::string> const& keys) {
    writer w;
    w.empty_settings().u64(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      w.text(keys[i]).u64(hash_of(typeid(parameter_t)));
      if (i == 0) w.u32(0);
      w.u32(0);
    }
    return w.u64(0).u64(0).u64(0).u64(0).bytes;
  };
  // Both builders take the keys and return a full record, so one loop can run the same checks on
  // the entity map and on the variable map.
  auto const variables = variables_record;
  struct map_case {
    char const* name;
    std::function<std::string(std::vector<std::string> const&)> record;
    char const* refusal;
  };
  for (map_case const& m : {map_case{"entities", entities, "session entity map"},
                            map_case{"variables", variables, "session value map"}}) {
    SCOPED_TRACE(m.name);
    std::string const forged = m.record(crowded);
    ser::binary_input_archive in(forged.data(), forged.size());
    try {
      impl.load(in, 1);
      ADD_FAILURE() << "keys crowded into one bucket loaded";
    } catch (std::exception const& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(m.refusal) + ": too many keys share one hash bucket (a forged record)");
    }
    expect_unchanged_after(forged);

    ws::project_h honest("", "");
    load(honest, m.record(counted), 1);
    // One of the two maps is empty in either case, so the sum is the size of the map being tested
    // and all `n` keys must have arrived.
    EXPECT_EQ(honest.session_entities.size() + honest.session_values.session_variables.size(), n);
  }

  // Keys spread over the buckets of a map sized for the whole record but
  // crowding one bucket of a map sized for its distinct keys, the rest of the
  // record repeating one of them.
  std::vector<std::string> hidden = crowded;
  // This makes 4800 entries, the 1200 crowded keys followed by 3600 copies of the first. A check
  // against a map sized for 4800 would miss the crowding, so the bound has to hold for the map of
  // the 1200 distinct keys too.
  hidden.insert(hidden.end(), 3 * n, crowded.front());
  std::string const repeated = variables(hidden);
  ser::binary_input_archive in(repeated.data(), repeated.size());
  try {
    impl.load(in, 1);
    ADD_FAILURE() << "keys crowded into one bucket of the distinct keys' map loaded";
  } catch (std::exception const& e) {
    EXPECT_EQ(std::string(e.what()), "session value map: too many keys share one hash bucket (a forged record)");
  }
  expect_unchanged_after(repeated);

  // A project's own keys that crowd one bucket of the loading map, short of
  // the bound, save a record that loads back.
  auto const [some_crowded, plain] = crowded_keys::make("k", 100);
  ws::project_h saved("", "");
  // Seventy crowded keys and thirty others stay far below the bound of 1024. A key repeated
  // between the groups would be dropped by `emplace` and show up as a final count under 100.
  for (std::size_t i = 0; i < 100; ++i)
    saved.session_values.session_variables.emplace(i < 70 ? some_crowded[i] : "plain" + plain[i], variable("x", 1));
  ws::project_h reloaded("", "");
  load(reloaded, save(saved, 1), 1);
  EXPECT_EQ(reloaded.session_values.session_variables.size(), 100u);
}

TEST_F(SessionRecord, ASlotWithoutARowFailsToSaveAfterItsKey) {
  // The slot goes straight into the map because `insert_entity` would refuse this class. That is
  // the way to reach the check that saving makes for itself.
  impl.session_entities.emplace("d", ws::session_entity_slot{&typeid(session_fixtures::derived_shape_t), {}});
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive ar(out);
    try {
      impl.save(ar, 1);
      ADD_FAILURE() << "saved an entity without a row";
    } catch (kestro::kestro_exc const& e) {
      EXPECT_STREQ(e.what(), "session entity type not registered for save");
    }
  }
  writer w;
  // The settings, the count and the key were already written when the save failed, and they stay
  // in the stream. A caller must therefore discard the output of a save that throws.
  w.empty_settings().u64(1).text("d");
  EXPECT_EQ(hex(out.str()), hex(w.bytes));
}

TEST_F(SessionRecord, LoadingFiresNothingAndForgetsWhatItReplaced) {
  // The test keeps its own handle, so the shape outlives its removal from the clone. Renaming it
  // later can then reveal a subscription that the load left behind.
  shape_t held = make_shape("held");
  impl.insert_entity("held", *held.as_entity());
  std::unique_ptr<project_t> clone(project.clone()); // listens to `held` and to the shared settings
  auto& copy = static_cast<ws::project_h&>(*clone->impl);

  ws::project_h other("Grace", "n");
  other.insert_entity("s", *make_shape("s").as_entity());
  std::string const record = save(other, 1);

  int events = 0;
  // The two bindings use different signals and add to one counter, so a single zero rules out
  // both.
  auto s = clone->bind(100, [&events] { ++events; });
  auto v = clone->bind(101, [&events] { ++events; });
  load(copy, record, 1);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(copy.author_setting.get<std::string>(), "Grace");
  EXPECT_EQ(impl.author_setting.get<std::string>(), ""); // the source keeps its own settings

  // Neither the replaced settings (still shared with the source) nor the
  // replaced entity reach the loaded project any more; it subscribes to nothing new.
  impl.author_setting.set_string("changed", false);
  held.set_name("renamed");
  copy.author_setting.set_string("Hopper", false);
  copy.get_entity<shape_t>("s")->set_name("loaded");
  EXPECT_EQ(events, 0);
}

TEST_F(SessionRecord, LoadAndClearDropTheCountsCachedBefore) {
  ws::project_h other("", "");
  for (std::string const key : {"p", "q", "r"}) {
    parameter_t p = free_parameter(key, 1, 0, 2);
    other.insert_entity(key, p);
  }
  other.session_values.session_variables.emplace("v", variable("v", 1));
  std::string const record = save(other, 1);

  parameter_t only = free_parameter("only", 1, 0, 2);
  impl.insert_entity("only", only);
  // Asking for the counts before the load is what makes this test work. Stale values would answer
  // 1 and 0 afterwards instead of 3 and 1, and `clear` must bring both back to 0 in the same way.
  ASSERT_EQ(impl.num_of_parameters(), 1u);  // both counts cached from here on
  ASSERT_EQ(impl.num_of_variables(), 0u);
  load(impl, record, 1);
  EXPECT_EQ(impl.num_of_parameters(), 3u);
  EXPECT_EQ(impl.num_of_variables(), 1u);
  impl.clear();
  EXPECT_EQ(impl.num_of_parameters(), 0u);
  EXPECT_EQ(impl.num_of_variables(), 0u);
}

} // namespace
