// Settings: factories, read-only, range and type refusals, silent and
// non-silent set, copies and clones, records and following after a load.
#include "core/entities/setting.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <cereal/archives/binary.hpp>

#include "core/errors.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "csg/small_stack.hpp"
#include "tests/support/archive_bytes.hpp"

namespace {

using kestro::kestro_exc;
using kestro::core::setting_t;
using kestro::core::setting_value_t;
using kestro::core::value_changed_event;
using int_setting_h = kestro::core::entities::setting_h<setting_t, int>;
using text_setting_h = kestro::core::entities::setting_h<setting_t, std::string>;
using bound_h = kestro::core::entities::bound_setting_h<setting_t, int>;
namespace ser = kestro::core::serialization;

// Builds an int setting with a range, empty units and read-only off. The constructor itself checks
// the range and the starting value, so a call with bad numbers throws instead of returning a
// handle.
setting_t bound(std::string label, int value, int min, int max) {
  return setting_t(std::make_shared<bound_h>(std::move(label), value, min, max, "", false));
}

/// Counts the value-changed events of a setting while it lives.
struct event_counter {
  // The hook captures this, so a counter must stay where it was built and must not be copied or
  // moved. The order of the two members matters: count is set to 0 before the hook exists, and the
  // scoped connection is destroyed first, which unhooks the lambda before count goes away.
  explicit event_counter(setting_t& s) : connection(s.bind(value_changed_event, [this] { ++count; })) {}
  int count = 0;
  boost::signals2::scoped_connection connection;
};

/// Runs `operation` and expects a kestro_exc with exactly `what`.
void expect_kestro_error(std::function<void()> const& operation, std::string const& what) {
  try {
    operation();
    // Reached only when the operation returned normally. An exception of another type is not
    // caught here and fails the test by escaping.
    ADD_FAILURE() << "no exception, expected: " << what;
  } catch (kestro_exc const& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

TEST(Settings, FactoriesMakePlainSettingsWithoutRange) {
  setting_t const name = kestro::setting("Name", "", "", false);
  // The one-argument constructor takes the value, not the label, so the label and units stay empty
  // and the setting is writable.
  setting_t const colour("FFFFFF");
  setting_t const count = kestro::setting("Count", 3, "items", true);

  EXPECT_EQ(name.impl->label(), "Name");
  EXPECT_EQ(name.get<std::string>(), "");
  EXPECT_EQ(colour.impl->label(), "");
  EXPECT_EQ(colour.impl->units(), "");
  EXPECT_FALSE(colour.impl->is_readonly());
  EXPECT_EQ(colour.get<std::string>(), "FFFFFF");
  EXPECT_EQ(count.get<int>(), 3);
  EXPECT_EQ(count.impl->units(), "items");
  EXPECT_TRUE(count.impl->is_readonly());

  for (setting_t const& s : {name, colour, count}) {
    // A setting without a range answers the bool false for both ends, even when it holds an int.
    // Variants compare equal only when they hold the same alternative, so an int 0 would not pass
    // here.
    auto const [lower, upper] = s.impl->get_boundaries();
    EXPECT_EQ(lower, setting_value_t(false));
    EXPECT_EQ(upper, setting_value_t(false));
    EXPECT_TRUE(s.impl->get_options().empty());
  }
  EXPECT_TRUE(bound("b", 1, 0, 2).impl->get_options().empty());
}

TEST(Settings, ReadOnlyRefusesEverySet) {
  // Silence affects only the events, so the refusal must be the same in both modes. The counter
  // shows that a refused set also sends no event.
  for (bool const silent : {false, true}) {
    setting_t s = kestro::setting("Author", "me", "", true);
    event_counter events(s);
    expect_kestro_error([&] { s.set_string("you", silent); }, "Attempt to set value of a readonly setting.");
    EXPECT_EQ(s.get<std::string>(), "me");
    EXPECT_EQ(events.count, 0);
  }
}

TEST(Settings, SilentSetStoresQuietlyAndEverySetCountsAsAChange) {
  setting_t s = kestro::setting("Notes", "a", "", false);
  event_counter events(s);
  s.set_string("b", true);
  EXPECT_EQ(s.get<std::string>(), "b");
  EXPECT_EQ(events.count, 0);
  // The setter does not compare old and new: storing "b" over "b" still raises the count from 0 to
  // 1. Listeners therefore cannot take an event as proof that the value differs.
  s.set_string("b", false); // the same value again
  EXPECT_EQ(events.count, 1);
}

TEST(Settings, WrongAlternativeIsRefusedAndChangesNothing) {
  struct row {
    char const* name;
    setting_t setting;
    setting_value_t offered;
  };
  // The offered value must hold exactly the setting's own alternative. Nothing is converted, so
  // 5.0 and true are refused by an int setting although C++ would turn both into an int.
  row const rows[] = {
      {"int given text", kestro::setting("n", 4, "", false), std::string("5")},
      {"int given double", kestro::setting("n", 4, "", false), 5.0},
      {"int given bool", kestro::setting("n", 4, "", false), true},
      {"bound given text", bound("n", 4, 0, 9), std::string("5")},
      {"text given int", kestro::setting("t", "four", "", false), 5},
  };
  for (auto const& r : rows) {
    // The row is const, so a second handle is taken to bind and set through. It shares the row's
    // implementation, and since each row has its own setting, no row can disturb another.
    setting_t s = r.setting;
    event_counter events(s);
    setting_value_t const before = s.impl->get();
    // The set is non-silent on purpose: if a refused value got as far as the notification, the
    // counter would show it.
    EXPECT_THROW(s.impl->set(r.offered, false), std::bad_variant_access) << r.name;
    EXPECT_EQ(s.impl->get(), before) << r.name;
    EXPECT_EQ(events.count, 0) << r.name;
  }
  EXPECT_THROW(kestro::setting("t", "four", "", false).get<int>(), std::bad_variant_access);
  EXPECT_THROW(kestro::setting("n", 4, "", false).get<std::string>(), std::bad_variant_access);
}

TEST(Settings, PlainCheckValueAcceptsAnyValue) {
  setting_t const s = kestro::setting("n", 4, "", false);
  std::string message = "stale";
  // The check of a plain setting looks at no type at all, so a text passes for an int setting, and
  // the mismatch surfaces only in set or get. The stale message must be cleared, or a caller would
  // read an old complaint after a success.
  EXPECT_TRUE(s.impl->check_value(std::string("not an int"), message));
  EXPECT_EQ(message, "");
}

TEST(Settings, BoundRangeIsInclusive) {
  // With INT_MAX as the upper end, a check written as value < max + 1 would overflow, so this also
  // guards the form of the comparison. The refused 4 must leave the INT_MAX stored just before.
  setting_t wide = bound("Slices", 5, 5, INT_MAX);
  EXPECT_NO_THROW(wide.impl->set(5, false));
  EXPECT_NO_THROW(wide.impl->set(INT_MAX, false));
  expect_kestro_error([&] { wide.impl->set(4, false); }, "value 4 is out of boundaries");
  EXPECT_EQ(wide.get<int>(), INT_MAX);
  auto const [lower, upper] = wide.impl->get_boundaries();
  EXPECT_EQ(lower, setting_value_t(5));
  EXPECT_EQ(upper, setting_value_t(INT_MAX));

  // Equal ends are a valid range with a single allowed value. These sets are silent, which shows
  // that silence does not switch off the range check.
  setting_t point = bound("Point", 3, 3, 3);
  EXPECT_NO_THROW(point.impl->set(3, true));
  expect_kestro_error([&] { point.impl->set(2, true); }, "value 2 is out of boundaries");
  expect_kestro_error([&] { point.impl->set(-4, true); }, "value -4 is out of boundaries");

  std::string message;
  // Unlike the plain check, the range check must read an int in order to compare, so a double
  // throws even though 3.0 equals the allowed 3.
  EXPECT_THROW(point.impl->check_value(3.0, message), std::bad_variant_access);
}

TEST(Settings, BoundConstructionChecksBoundariesFirst) {
  struct row {
    int value, min, max;
    std::string what;
  };
  // With min 10 above max 5 no value can fit, so 20 and 7 would fail the value check as well. Both
  // rows expect the boundary message, which fixes the order of the two checks. The rows with 4 and
  // 11 lie one step outside the valid range 5 to 10.
  row const rows[] = {
      {20, 10, 5, "Setting Number of slices: Wrong boundaries min > max"},
      {7, 10, 5, "Setting Number of slices: Wrong boundaries min > max"},
      {4, 5, 10, "Setting Number of slices: Initial value is out of boundaries"},
      {11, 5, 10, "Setting Number of slices: Initial value is out of boundaries"},
  };
  for (auto const& r : rows)
    expect_kestro_error([&] { bound("Number of slices", r.value, r.min, r.max); }, r.what);
}

TEST(Settings, CopiesShareAndClonesAreIndependent) {
  setting_t original = bound("Slices", 5, 1, 9);
  setting_t copy = original;
  copy.impl->set(6, false);
  EXPECT_EQ(original.get<int>(), 6);

  // Hooked up before the clone is made, so that a clone which took over the original's listeners
  // would be noticed, both by its number of connections and by this count.
  event_counter on_original(original);
  // clone() hands back a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<setting_t> clone(original.clone());
  EXPECT_NE(clone->get_hash_int(), original.get_hash_int());
  EXPECT_EQ(clone->impl->label(), "Slices");
  EXPECT_EQ(clone->get<int>(), 6);
  EXPECT_EQ(clone->impl->connections.size(), 2u); // its own hooks only
  clone->impl->set(8, false);
  EXPECT_EQ(original.get<int>(), 6);
  EXPECT_EQ(on_original.count, 0);
  // The clone keeps the range 1 to 9 along with the value, so 10 is refused by its own check.
  expect_kestro_error([&] { clone->impl->set(10, false); }, "value 10 is out of boundaries");

  setting_t readonly_text = kestro::setting("Author", "me", "u", true);
  std::unique_ptr<setting_t> text_clone(readonly_text.clone());
  EXPECT_TRUE(text_clone->impl->is_readonly());
  EXPECT_EQ(text_clone->impl->units(), "u");

  // A default handle has no implementation. Cloning it gives a real handle that is just as empty,
  // while get and set throw a kestro_exc instead of following the null pointer.
  setting_t empty;
  std::unique_ptr<setting_t> empty_clone(empty.clone());
  EXPECT_FALSE(empty_clone->impl);
  EXPECT_THROW(empty.get<int>(), kestro_exc);
  EXPECT_THROW(empty.set_string("x", false), kestro_exc);
}

// ---- records

using archive_support::archive_bytes;

class SettingRecords : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, because handle records are saved and loaded
  // through the handlers registered here.
  static void SetUpTestSuite() { ser::register_setting_handlers(); }
};

TEST_F(SettingRecords, FollowerTakesTheFollowedValueOnlyOnItsStateChange) {
  setting_t followed = kestro::setting("Colour", "red", "", false);
  auto follower_impl = std::make_shared<text_setting_h>("Copy", "none", "", false);
  follower_impl->followed_setting = followed;
  setting_t follower(follower_impl);

  // Both handles go into one archive, so the followed setting is written once and the follower's
  // record refers back to it. After loading, the follower thus follows the very object that
  // loaded_followed holds, which the rest of the test depends on.
  std::string const bytes = archive_bytes([&](auto& out) {
    ser::save_handle(out, followed);
    ser::save_handle(out, follower);
  });
  setting_t loaded_followed;
  setting_t loaded_follower;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  // Loads must come in the order of the saves, since the first one defines the object that the
  // second refers to.
  ser::load_handle(in, loaded_followed);
  ser::load_handle(in, loaded_follower);
  ASSERT_TRUE(loaded_follower.impl);
  EXPECT_EQ(loaded_follower.get<std::string>(), "none");

  event_counter events(loaded_follower);
  loaded_followed.set_string("blue", false); // fires 101 only: nothing follows
  EXPECT_EQ(loaded_follower.get<std::string>(), "none");
  EXPECT_EQ(events.count, 0);
  // Only this signal makes the follower fetch the value. It takes "blue" through a non-silent set,
  // so its own listeners get one event.
  loaded_followed.dispatch_state_changed();
  EXPECT_EQ(loaded_follower.get<std::string>(), "blue");
  EXPECT_EQ(events.count, 1);
}

// Settings loaded from a record may follow one another in a chain of any
// length: dropping its last link releases the chain without a frame per link.
TEST_F(SettingRecords, AChainOfFollowersIsReleasedWithoutAFramePerLink) {
  // The stack is 256 KiB, or 262144 bytes, for 20000 links. That leaves about 13 bytes per link,
  // too little for even a small call frame, so a release that recursed from link to link would
  // overflow.
  kestro::testing_support::run_on_small_stack(
      [] {
        setting_t top = kestro::setting("Colour", "red", "", false);
        // Watches the innermost link, the last one to be released. Once it has expired, the
        // release has run through the whole chain.
        std::weak_ptr<void> const first = top.impl;
        for (int i = 0; i < 20000; ++i) {
          auto next = std::make_shared<text_setting_h>("Copy", "none", "", false);
          // Moving the handle leaves each link as the sole owner of the one before it, so dropping
          // the outermost link sets off the release of all the others.
          next->followed_setting = std::move(top);
          top = setting_t(next);
        }
        top = setting_t();
        EXPECT_TRUE(first.expired());
      },
      256u << 10);
}

TEST_F(SettingRecords, AFollowThatIsRefusedKeepsTheOldValue) {
  struct row {
    char const* name;
    std::shared_ptr<kestro::core::entities::abc_setting_i<setting_t>> follower;
    setting_t followed;
    std::string what;
  };
  row rows[] = {
      {"read-only follower", std::make_shared<int_setting_h>("f", 1, "", true), kestro::setting("s", 5, "", false),
       "Attempt to set value of a readonly setting."},
      {"out of the follower's range", std::make_shared<bound_h>("f", 1, 0, 3, "", false),
       kestro::setting("s", 5, "", false), "value 5 is out of boundaries"},
  };
  for (auto& r : rows) {
    // The cast holds for both rows because the bound setting derives from the int setting, where
    // followed_setting is declared.
    static_cast<int_setting_h&>(*r.follower).followed_setting = r.followed;
    setting_t const follower(r.follower);
    std::string const bytes = archive_bytes([&](auto& out) { ser::save_handle(out, follower); });
    setting_t loaded;
    ser::binary_input_archive in(bytes.data(), bytes.size());
    ser::load_handle(in, loaded);
    // Loading builds new objects, so the signal has to be sent from the followed setting inside
    // the loaded follower. The one in the row has no link to it.
    setting_t loaded_followed = static_cast<int_setting_h&>(*loaded.impl).followed_setting;
    // The follower's refusal travels out through the sender's dispatch. In the second row the
    // followed value 5 lies outside the follower's range 0 to 3, and the follower stays at 1.
    expect_kestro_error([&] { loaded_followed.dispatch_state_changed(); }, r.what);
    EXPECT_EQ(loaded.get<int>(), 1) << r.name;
  }
}

TEST_F(SettingRecords, FollowingKeepsNeitherSettingAlive) {
  std::weak_ptr<kestro::core::entities::abc_setting_i<setting_t>> follower_alive, followed_alive;
  {
    auto follower_impl = std::make_shared<text_setting_h>("Copy", "", "", false);
    follower_impl->followed_setting = kestro::setting("Colour", "red", "", false);
    setting_t const follower(follower_impl);
    std::string const bytes = archive_bytes([&](auto& out) { ser::save_handle(out, follower); });
    setting_t loaded;
    {
      // The archive keeps the objects it has loaded alive, so it must be gone before the expiry
      // checks below can mean anything.
      ser::binary_input_archive in(bytes.data(), bytes.size());
      ser::load_handle(in, loaded);
    }
    // This handle keeps the followed setting alive after the follower is dropped, so the dispatch
    // below can show that no call reaches the destroyed follower.
    setting_t followed = static_cast<text_setting_h&>(*loaded.impl).followed_setting;
    follower_alive = loaded.impl;
    followed_alive = followed.impl;
    loaded = setting_t();
    EXPECT_TRUE(follower_alive.expired()); // its follow connection ended with it
    EXPECT_NO_THROW(followed.dispatch_state_changed());
  }
  EXPECT_TRUE(followed_alive.expired());
}

TEST_F(SettingRecords, BoundRecordIsCheckedAsTheConstructorChecks) {
  struct row {
    int value, min, max;
    std::string what;
  };
  row const rows[] = {
      {7, 10, 5, "Setting Slices: Wrong boundaries min > max"},
      {12, 0, 10, "Setting Slices: Initial value is out of boundaries"},
  };
  for (auto const& r : rows) {
    // The constructor would refuse these numbers, so a valid setting is built first and its fields
    // are then overwritten to produce a bad record.
    bound_h written("Slices", 5, 0, 10, "", false);
    written.value = r.value;
    written.min_value = r.min;
    written.max_value = r.max;
    std::string const bytes = archive_bytes([&](auto& out) { written.save(out, 0); });

    // The target differs from the record in label, value and both ends, so a load that assigned
    // fields before finishing its checks would leave a visible trace.
    bound_h target("Old", 2, 1, 3, "u", false);
    ser::binary_input_archive in(bytes.data(), bytes.size());
    expect_kestro_error([&] { target.load(in, 0); }, r.what);
    EXPECT_EQ(target.label_text, "Old");
    EXPECT_EQ(target.value, 2);
    EXPECT_EQ(target.min_value, 1);
    EXPECT_EQ(target.max_value, 3);
  }

  // A valid record loads whole, and the next set is checked against the loaded range.
  bound_h written("Slices", 5, 4, 6, "mm", true);
  std::string const bytes = archive_bytes([&](auto& out) { written.save(out, 0); });
  bound_h target;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  target.load(in, 0);
  EXPECT_EQ(target.get_boundaries(), std::make_pair(setting_value_t(4), setting_value_t(6)));
  EXPECT_EQ(target.value, 5);
  EXPECT_TRUE(target.readonly);
  // Without this the set below would be refused for being read-only, and the loaded range 4 to 6
  // would never be tested.
  target.readonly = false;
  expect_kestro_error([&] { target.set(7, true); }, "value 7 is out of boundaries");
}

TEST_F(SettingRecords, AnyNonZeroReadOnlyByteReadsAsTrue) {
  // An int setting record: label "L", value 9, no units, read-only byte 0x02,
  // then an empty followed setting (class version 0, pointer id 0).
  std::string bytes;
  // Appends the raw bytes of the argument, so its type decides the width of the field. This is why
  // each number below is given an explicit type.
  auto put = [&](auto v) { bytes.append(reinterpret_cast<char const*>(&v), sizeof v); };
  put(std::uint64_t{1});
  bytes += "L";
  put(std::int32_t{9});
  put(std::uint64_t{0});
  put(std::uint8_t{2});
  put(std::uint32_t{0});
  put(std::uint32_t{0});

  int_setting_h target;
  ser::binary_input_archive in(bytes.data(), bytes.size());
  target.load(in, 0);
  EXPECT_EQ(target.label_text, "L");
  EXPECT_EQ(target.value, 9);
  EXPECT_TRUE(target.is_readonly());
  EXPECT_FALSE(target.followed_setting.impl);
  // The record is 8 + 1 + 4 + 8 + 1 + 4 + 4 = 30 bytes. Nothing may be left over, otherwise a
  // field was read with the wrong width.
  EXPECT_EQ(in.bytes_left(), 0u);
}

} // namespace
