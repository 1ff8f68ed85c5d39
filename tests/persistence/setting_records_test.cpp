// Records of the three setting implementations inside handle records, and the
// follow binding that loading restores.
#include <gtest/gtest.h>

#include "core/entities/setting.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "persistence/record_fixtures.hpp"

namespace {

using namespace record_fixtures;
namespace ser = kestro::core::serialization;
using kestro::core::setting_t;
using int_setting_h = kestro::core::entities::setting_h<setting_t, int>;
using bound_setting_h = kestro::core::entities::bound_setting_h<setting_t, int>;

// Gives the four raw bytes in the host's order, like u32 but for signed values; -7 yields the same
// bytes as the unsigned 0xfffffff9.
std::string i32(std::int32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }

// Wraps the ranged implementation directly in a handle, with no units and not read-only.
setting_t bound(std::string label, int value, int min, int max) {
  return setting_t(std::make_shared<bound_setting_h>(std::move(label), value, min, max, "", false));
}

/// Loads `count` setting handle records from `bytes`, all of them consumed.
std::vector<setting_t> load_settings(std::string const& bytes, std::size_t count) {
  // One archive serves all the records, because object ids and class versions carry over from one
  // to the next: a later record may name an earlier setting by its id alone.
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  std::vector<setting_t> settings(count);
  for (auto& s : settings) ser::load_handle(ar, s);
  EXPECT_EQ(ar.bytes_left(), 0u);
  return settings;
}

// Registration once per suite is enough, as the registry lasts as long as the process; loading
// needs it to turn a class name into an object.
class SettingRecords : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ser::register_setting_handlers(); }
};

TEST_F(SettingRecords, ByteExactRecordsOfTheThreeClasses) {
  // The followed setting is stored as an object id, and 0 stands for none.
  std::string const no_follow = u32(0);
  struct Case {
    char const* name;
    setting_t setting;
    std::string expected;
  };
  // A record holds the handle's class version, the object id with its top bit set on first
  // appearance, the class name, the class version, then label, value, units, read-only byte and
  // followed setting. The ranged class writes two versions, its own and that of the int setting it
  // contains, and puts its minimum and maximum last.
  Case const cases[] = {
      {"text", kestro::setting("Name", std::string("abc"), "mm", false),
       u32(0) + u32(0x80000001) + text("string_setting_handler") + u32(0) + text("Name") + text("abc") +
           text("mm") + byte(0) + no_follow},
      {"int", kestro::setting("Count", -7, "", true),
       u32(0) + u32(0x80000001) + text("int_setting_handler") + u32(0) + text("Count") + i32(-7) + text("") +
           byte(1) + no_follow},
      {"range", bound("Slices", 16, 3, 64),
       u32(0) + u32(0x80000001) + text("bound_int_setting_handler") + u32(0) + u32(0) + text("Slices") +
           i32(16) + text("") + byte(0) + no_follow + i32(3) + i32(64)},
      {"empty handle", setting_t(), u32(0) + u32(0)},
  };
  for (auto const& c : cases) {
    std::string const bytes = saved([&](auto& ar) { ser::save_handle(ar, c.setting); });
    EXPECT_EQ(bytes, c.expected) << c.name;
    // Starting from a filled handle shows that the load replaces the old implementation, and that
    // an empty record clears it.
    setting_t loaded = kestro::setting("old", std::string("old"), "", false);
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    ser::load_handle(ar, loaded);
    EXPECT_EQ(ar.bytes_left(), 0u) << c.name;
    // The empty handle has no implementation to compare, so its case ends here.
    if (!c.setting.impl) {
      EXPECT_EQ(loaded.impl, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(loaded.impl, nullptr) << c.name;
    EXPECT_EQ(typeid(*loaded.impl), typeid(*c.setting.impl)) << c.name;
    EXPECT_EQ(loaded.impl->label(), c.setting.impl->label()) << c.name;
    EXPECT_EQ(loaded.impl->get(), c.setting.impl->get()) << c.name;
    EXPECT_EQ(loaded.impl->units(), c.setting.impl->units()) << c.name;
    EXPECT_EQ(loaded.impl->is_readonly(), c.setting.impl->is_readonly()) << c.name;
    EXPECT_EQ(loaded.impl->get_boundaries(), c.setting.impl->get_boundaries()) << c.name;
  }
}

TEST_F(SettingRecords, ClassVersionsAreWrittenOncePerArchive) {
  setting_t const count = kestro::setting("Count", 1, "", false);
  setting_t const first = bound("A", 1, 0, 9);
  setting_t const second = bound("B", 2, 0, 9);
  std::string const bytes = saved([&](auto& ar) {
    ser::save_handle(ar, count);
    ser::save_handle(ar, first);
    ser::save_handle(ar, second);
  });
  // The body of an int setting without its class version, which only the first record of that
  // class carries.
  auto int_record = [](std::string const& label, int value) {
    return text(label) + i32(value) + text("") + byte(0) + u32(0);
  };
  // Count writes the handle's version and the int class's, A adds only the ranged class's, and B
  // none. The ids still rise from 1 to 3, since each setting is a new object.
  std::string const expected =
      u32(0) + u32(0x80000001) + text("int_setting_handler") + u32(0) + int_record("Count", 1) + //
      u32(0x80000002) + text("bound_int_setting_handler") + u32(0) + int_record("A", 1) + i32(0) + i32(9) +
      u32(0x80000003) + text("bound_int_setting_handler") + int_record("B", 2) + i32(0) + i32(9);
  EXPECT_EQ(bytes, expected);
  auto const loaded = load_settings(bytes, 3);
  EXPECT_EQ(loaded[2].get<int>(), 2);
  EXPECT_EQ(loaded[2].impl->get_boundaries().second, kestro::core::setting_value_t(9));
}

TEST_F(SettingRecords, SharedSettingIsWrittenOnceAndSharedOnLoad) {
  setting_t const notes = kestro::setting("Notes", std::string("n"), "", false);
  setting_t const copy = notes;
  std::string const bytes = saved([&](auto& ar) {
    ser::save_handle(ar, notes);
    ser::save_handle(ar, copy);
  });
  EXPECT_EQ(bytes.substr(bytes.size() - 4), u32(1)) << "the second handle is its id alone";
  auto loaded = load_settings(bytes, 2);
  // Equal pointers show one shared implementation, not two equal ones; the change made through the
  // first handle is then seen through the second.
  EXPECT_EQ(loaded[0].impl, loaded[1].impl);
  loaded[0].set_string("changed", true);
  EXPECT_EQ(loaded[1].get<std::string>(), "changed");
}

// A follows nothing; B's record names A as its followed setting by id.
std::string const leader_and_follower =
    u32(0) + u32(0x80000001) + text("int_setting_handler") + u32(0) + text("A") + i32(1) + text("") + byte(0) +
    u32(0) + //
    u32(0x80000002) + text("int_setting_handler") + text("B") + i32(2) + text("") + byte(0) + u32(1);

TEST_F(SettingRecords, AFollowingSettingIsResubscribedOnLoad) {
  auto loaded = load_settings(leader_and_follower, 2);
  setting_t& leader = loaded[0];
  setting_t& follower = loaded[1];
  int follower_changes = 0;
  auto counting = follower.bind(kestro::core::value_changed_event, [&] { ++follower_changes; });

  // The leader now holds 5 while the follower stays at 2, so the state event below has a
  // difference to pass on.
  leader.impl->set(kestro::core::setting_value_t(5), false);
  EXPECT_EQ(follower.get<int>(), 2) << "value changes (101) of the leader are not followed";
  EXPECT_EQ(follower_changes, 0);

  // On a state event the follower takes the leader's current value and reports its own change
  // once.
  leader.dispatch_state_changed();
  EXPECT_EQ(follower.get<int>(), 5);
  EXPECT_EQ(follower_changes, 1);

  // Saving the loaded pair writes the follow again, byte for byte.
  leader.impl->set(kestro::core::setting_value_t(1), true);
  // Both values have to return to the record's 1 and 2, or the bytes could not match. Saving the
  // leader first gives it id 1 again.
  follower.impl->set(kestro::core::setting_value_t(2), true);
  EXPECT_EQ(saved([&](auto& ar) {
              ser::save_handle(ar, leader);
              ser::save_handle(ar, follower);
            }),
            leader_and_follower);
}

TEST_F(SettingRecords, FollowedSettingSavedInsideItsFollower) {
  auto loaded = load_settings(leader_and_follower, 2);
  // With the follower saved first, the leader has no id yet and is written in full inside the
  // follower's record.
  std::string const follower_first = saved([&](auto& ar) { ser::save_handle(ar, loaded[1]); });
  auto reloaded = load_settings(follower_first, 1);
  auto const& follower = dynamic_cast<int_setting_h&>(*reloaded[0].impl);
  ASSERT_NE(follower.followed_setting.impl, nullptr);
  EXPECT_EQ(follower.followed_setting.impl->label(), "A");
  follower.followed_setting.impl->set(kestro::core::setting_value_t(9), true);
  // The follower is reached through a const reference, so the event is sent from a copy of the
  // handle, which shares the same implementation.
  setting_t leader = follower.followed_setting;
  leader.dispatch_state_changed();
  EXPECT_EQ(reloaded[0].get<int>(), 9);
}

TEST_F(SettingRecords, FollowCyclesAreRefused) {
  std::string const int_head = u32(0) + u32(0x80000001) + text("int_setting_handler") + u32(0);
  struct Case {
    char const* name;
    std::string bytes;
  };
  // In both cases id 1 is A, which is still being read when the id turns up: A names itself, or A
  // holds B as id 2 and B names A.
  Case const cases[] = {
      {"follows itself", int_head + text("A") + i32(1) + text("") + byte(0) + u32(1)},
      {"follows its follower",
       int_head + text("A") + i32(1) + text("") + byte(0) + u32(0x80000002) + text("int_setting_handler") +
           text("B") + i32(2) + text("") + byte(0) + u32(1)},
  };
  for (auto const& c : cases) {
    ser::binary_input_archive ar(c.bytes.data(), c.bytes.size());
    setting_t s;
    EXPECT_THROW(ser::load_handle(ar, s), cereal::Exception) << c.name;
    // A refused load must leave the handle empty, not holding a half-read setting.
    EXPECT_EQ(s.impl, nullptr) << c.name;
  }
}

TEST_F(SettingRecords, SettingClassLoadedAsAnotherInterfaceIsRefused) {
  std::string const bytes = saved([&](auto& ar) { ser::save_handle(ar, kestro::setting("A", 1, "", false)); });
  ser::binary_input_archive ar(bytes.data() + 4, bytes.size() - 4); // skip the handle's class version
  // Makes the classes of shape_i known too, so the refusal rests on the recorded class not being
  // one of them.
  register_fixture_classes();
  std::shared_ptr<shape_i> shape;
  EXPECT_THROW(ser::load_handler_pointer(ar, shape), cereal::Exception);
}

TEST_F(SettingRecords, EveryTruncationFails) {
  auto loaded = load_settings(leader_and_follower, 2);
  // The first record nests a followed setting and the second has a range, so the cuts fall in
  // every kind of field these two hold.
  std::string const bytes = saved([&](auto& ar) {
    ser::save_handle(ar, loaded[1]);
    ser::save_handle(ar, bound("R", 4, 1, 8));
  });
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ser::binary_input_archive ar(bytes.data(), n);
    setting_t a, b;
    // Both loads share one statement, because a cut inside the second record lets the first load
    // succeed.
    EXPECT_ANY_THROW({
      ser::load_handle(ar, a);
      ser::load_handle(ar, b);
    }) << n;
  }
}

} // namespace
