// The handler registry and handler pointer records, over test-local classes.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "csg/small_stack.hpp"
#include "persistence/record_fixtures.hpp"

namespace record_fixtures {
// file_local_handler.cpp: its own file-local class named like file_local_h below.
std::type_info const& other_file_local_type();
// The other class has no name visible in this file, so it is reached only through these functions:
// its type, an object of it behind the shared interface, and its registration under a chosen name.
std::shared_ptr<shape_i> make_other_file_local();
void register_other_file_local(char const* name);
} // namespace record_fixtures

namespace {

using namespace record_fixtures;
namespace ser = kestro::core::serialization;

/// A shape class of this file only; file_local_handler.cpp has another of the
/// same name.
class file_local_h : public shape_i {
public:
  // With no fields to write, a record of this class ends right after its version number, which is
  // why expected bytes below stop at u32(0).
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
};

/// A shape class registered under two names.
class renamed_h : public shape_i {
public:
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
};

// The factory hands out an owning void pointer to exactly a T. Whoever calls it must cast back to
// that same T, since a void pointer carries no type to check.
template <class T>
void register_as(char const* name) {
  ser::register_handler(name, typeid(T), []() -> void* { return new T(); }, &ser::throw_pointer<T>);
}

// Registrations outlive a single test, so the tests compare table sizes before and after a step
// instead of expecting fixed totals.
class HandlerRecords : public ::testing::Test {
protected:
  static void SetUpTestSuite() { register_fixture_classes(); }
  // Runs after the test body's locals are gone. Circles that hold each other never reach a zero
  // count by themselves, so a test that builds a cycle must untie it or this check fails.
  void TearDown() override { EXPECT_EQ(live_objects(), 0) << "every object made was freed"; }

  /// Loads one shape record from `bytes`, expecting all of them to be read.
  static std::shared_ptr<shape_i> load_shape(std::string const& bytes) {
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    std::shared_ptr<shape_i> shape;
    ser::load_handler_pointer(ar, shape);
    EXPECT_EQ(ar.bytes_left(), 0u);
    return shape;
  }

  /// The record of `depth` circles, each holding the next (radius: its level),
  /// the last holding none.
  static std::string nested_circles(int depth) {
    // A circle's inner record is its last field, so nesting is plain concatenation. Depth 2 gives
    // id 1, name, version 0, radius 0, then id 2, name, radius 1, then the closing zero. The
    // version appears for the first circle only, because it is written once per class.
    std::string bytes;
    for (int i = 0; i < depth; ++i)
      bytes += u32(0x80000000u | static_cast<std::uint32_t>(i + 1)) + text("circle_handler") +
               (i == 0 ? u32(0) : "") + f64(i);
    // This zero is the null inner pointer of the last circle. With depth 0 it is the whole record,
    // a null pointer.
    return bytes + u32(0);
  }

  /// `depth` circles, each holding the next (radius: its level).
  static std::shared_ptr<circle_h> circle_chain(int depth) {
    // Built from the innermost circle outwards: for depth 3 the loop makes radii 2, 1 and 0, and
    // the last one made becomes the top. The radii therefore match those of nested_circles, so the
    // saved bytes of a chain can be compared with it directly. Depth 0 returns null.
    std::shared_ptr<circle_h> top;
    for (int i = 0; i < depth; ++i) {
      auto link = std::make_shared<circle_h>();
      link->radius = depth - 1 - i;
      link->inner = top;
      top = link;
    }
    return top;
  }

  /// Frees a chain, cycles included, link by link.
  static void untie(std::shared_ptr<shape_i> top) {
    while (auto* circle = dynamic_cast<circle_h*>(top.get())) top = std::exchange(circle->inner, nullptr);
  }

  /// Expects loading a shape from `bytes` to fail with E whose text contains `part`.
  template <class E = cereal::Exception>
  static void expect_refused(std::string const& bytes, std::string const& part, char const* name) {
    ser::binary_input_archive ar(bytes.data(), bytes.size());
    // The target starts out holding a square, not null, so that a failed load which cleared the
    // pointer would be noticed as well as one which replaced it.
    auto target = std::make_shared<square_h>();
    std::shared_ptr<shape_i> shape = target;
    try {
      ser::load_handler_pointer(ar, shape);
      ADD_FAILURE() << name << ": loaded";
    } catch (E const& e) {
      // An empty `part` is found in every text, so callers pass it when only the exception's type
      // matters. An exception that is not an E leaves this function and fails the test.
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << name << ": " << e.what();
    }
    EXPECT_EQ(shape, target) << name << ": the target is unchanged";
  }
};

TEST_F(HandlerRecords, RegistrationIsIdempotentAndNamesAreUnique) {
  Handlers const& registry = ser::handlers();
  // `registry` refers to the live tables, so the sizes are copied out. All four are compared
  // because a registration that stopped halfway could leave an entry in just one of them.
  auto const sizes = [&] {
    return std::vector<std::size_t>{registry.name_to_hash.size(), registry.hash_to_name.size(),
                                    registry.typename_to_name.size(), registry.factories.size()};
  };
  auto const before = sizes();
  EXPECT_STREQ(cereal::detail::Handler<circle_h>::registerHandler(), "circle_handler");
  register_fixture_classes();
  EXPECT_EQ(sizes(), before);
  EXPECT_STREQ(cereal::detail::Handler<circle_h>::name, "circle_handler");
  EXPECT_STREQ(cereal::detail::Handler<red_h>::name, "red_handler");
  EXPECT_EQ(registry.name_to_hash.at("square_handler"), typeid(square_h).hash_code());

  // The name already belongs to circle_h. The factory may return null here because the pair is
  // refused and no object is ever asked of it.
  EXPECT_THROW(ser::register_handler("circle_handler", typeid(unregistered_h), [] { return nullptr; },
                                     &ser::throw_pointer<unregistered_h>),
               std::logic_error);
  EXPECT_EQ(sizes(), before) << "a refused registration changes nothing";
}

// A name stands for one class and a type hash for one class; a class may have
// several names. Rows run in order, each on the registry the earlier ones left.
TEST_F(HandlerRecords, RegistrationKeepsOneClassPerNameAndPerTypeHash) {
  // The rows on file-local classes need two types that differ but share a hash code. Where a
  // platform gives them different hashes, those rows would prove nothing, so the test stops here.
  ASSERT_NE(typeid(file_local_h), other_file_local_type());
  ASSERT_EQ(typeid(file_local_h).hash_code(), other_file_local_type().hash_code());
  Handlers const& registry = ser::handlers();
  auto const sizes = [&] {
    return std::vector<std::size_t>{registry.name_to_hash.size(), registry.hash_to_name.size(),
                                    registry.typename_to_name.size(), registry.factories.size()};
  };
  // `accepted` means no std::logic_error was thrown. `adds_a_name` is separate because repeating a
  // known pair is accepted too, yet must leave the tables as they were.
  struct Case {
    char const* what;
    std::function<void()> registration;
    bool accepted;
    bool adds_a_name;
  };
  Case const cases[] = {
      {"a class's first name", [] { register_as<renamed_h>("renamed_handler"); }, true, true},
      {"a second name of the class", [] { register_as<renamed_h>("renamed_old_handler"); }, true, true},
      {"the second pair again", [] { register_as<renamed_h>("renamed_old_handler"); }, true, false},
      {"the first pair again", [] { register_as<renamed_h>("renamed_handler"); }, true, false},
      {"another class under a taken name", [] { register_as<square_h>("renamed_old_handler"); }, false, false},
      {"a file-local class", [] { register_as<file_local_h>("local_handler"); }, true, true},
      {"the same-named file-local class of another file",
       [] { register_other_file_local("other_local_handler"); }, false, false},
      {"that class under the first one's name", [] { register_other_file_local("local_handler"); }, false, false},
  };
  for (auto const& c : cases) {
    // Taken anew for each row, since accepted rows enlarge the tables for the rows after them.
    auto const before = sizes();
    bool accepted = true;
    try {
      c.registration();
    } catch (std::logic_error const&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
    // Only the name table is expected to grow by one: a second name for a known class need not add
    // an entry to the tables keyed by type.
    EXPECT_EQ(registry.name_to_hash.size(), before[0] + (c.adds_a_name ? 1 : 0)) << c.what;
    if (!c.adds_a_name) {
      EXPECT_EQ(sizes(), before) << c.what << ": changes nothing";
    }
  }

  // Both names load the renamed class; it saves under its first name.
  std::shared_ptr<shape_i> renamed = std::make_shared<renamed_h>();
  EXPECT_EQ(saved([&](auto& ar) { ser::save_handler_pointer(ar, renamed); }),
            u32(0x80000001) + text("renamed_handler") + u32(0));
  for (char const* name : {"renamed_handler", "renamed_old_handler"}) {
    auto const shape = load_shape(u32(0x80000001) + text(name) + u32(0));
    EXPECT_EQ(typeid(*shape), typeid(renamed_h)) << name;
  }
  // Each file-local class is itself: this file's saves and loads as itself,
  // the other file's is not registered at all.
  std::shared_ptr<shape_i> local = std::make_shared<file_local_h>();
  auto const back = load_shape(saved([&](auto& ar) { ser::save_handler_pointer(ar, local); }));
  EXPECT_EQ(typeid(*back), typeid(file_local_h));
  std::shared_ptr<shape_i> other = make_other_file_local();
  // This type's hash code equals that of file_local_h, so a lookup by hash alone would write the
  // object as "local_handler", and loading would then create the wrong class. The lookup must also
  // compare the types themselves.
  EXPECT_THROW(saved([&](auto& ar) { ser::save_handler_pointer(ar, other); }), std::runtime_error);
  EXPECT_EQ(ser::find_registered_name(other_file_local_type()), nullptr);
  // The refused registration must not have left its name behind, or this record would load.
  expect_refused<std::bad_function_call>(u32(0x80000001) + text("other_local_handler") + u32(0), "",
                                         "the refused name");
}

TEST_F(HandlerRecords, LookupsByTypeAndByName) {
  // An unknown type gives a null pointer here, whereas an unknown name makes find_registered_class
  // throw, so this result has to be checked before it is dereferenced.
  ASSERT_NE(ser::find_registered_name(typeid(square_h)), nullptr);
  EXPECT_EQ(*ser::find_registered_name(typeid(square_h)), "square_handler");
  EXPECT_EQ(ser::find_registered_name(typeid(unregistered_h)), nullptr);

  auto const factories_before = ser::handlers().factories.size();
  EXPECT_THROW(ser::find_registered_class("no_such_handler"), std::bad_function_call);
  // Asked twice on purpose: a lookup that inserted an empty entry for the missing name could
  // answer differently the second time. The two size checks that follow look for such an entry.
  EXPECT_THROW(ser::find_registered_class("no_such_handler"), std::bad_function_call);
  EXPECT_EQ(ser::handlers().name_to_hash.count("no_such_handler"), 0u);
  EXPECT_EQ(ser::handlers().factories.size(), factories_before);

  auto const circle = ser::find_registered_class("circle_handler");
  // Each factory call makes a new object that the caller owns, hence the unique_ptr. The
  // static_cast is valid only because the name looked up is that of circle_h.
  std::unique_ptr<circle_h> a(static_cast<circle_h*>((*circle.factory)()));
  std::unique_ptr<circle_h> b(static_cast<circle_h*>((*circle.factory)()));
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(typeid(*a), typeid(circle_h));
  EXPECT_EQ(a->radius, 0.0);
}

TEST_F(HandlerRecords, NullPointerIsFourZeroBytes) {
  std::shared_ptr<shape_i> none;
  std::string const bytes = saved([&](auto& ar) { ser::save_handler_pointer(ar, none); });
  EXPECT_EQ(bytes, u32(0));
  EXPECT_EQ(load_shape(bytes), nullptr);
}

TEST_F(HandlerRecords, FirstOccurrenceCarriesBit31NameVersionAndFields) {
  auto square = std::make_shared<square_h>();
  square->label = "ab";
  std::shared_ptr<shape_i> shape = square;
  std::string const bytes = saved([&](auto& ar) { ser::save_handler_pointer(ar, shape); });
  // Bit 31 marks a first occurrence and the remaining bits hold the id, so 0x80000001 is a new
  // object numbered 1. The name, the class version and the fields follow in that order.
  EXPECT_EQ(bytes, u32(0x80000001) + text("square_handler") + u32(0) + text("ab"));
}

TEST_F(HandlerRecords, IdsCountInOrderOfFirstOccurrenceAndVersionsOncePerClass) {
  auto first = std::make_shared<circle_h>();
  auto second = std::make_shared<circle_h>();
  auto square = std::make_shared<square_h>();
  first->radius = 1.5;
  second->radius = 2.5;
  second->inner = square;
  std::shared_ptr<shape_i> a = first, b = second, c = square;
  // The order of these calls fixes the ids: `a` gets 1, `b` gets 2, and the square gets 3 while it
  // is written as the inner of `b`. The last two calls then find objects already written.
  auto write = [&](cereal::BinaryOutputArchive& ar) {
    ser::save_handler_pointer(ar, a);
    ser::save_handler_pointer(ar, b);
    ser::save_handler_pointer(ar, c);
    ser::save_handler_pointer(ar, a);
  };
  // The second circle has no version, as the first one carried it, while the square brings its
  // own. The closing 3 and 1 lack bit 31: they are back-references to the square and to the first
  // circle.
  std::string const expected = u32(0x80000001) + text("circle_handler") + u32(0) + f64(1.5) + u32(0) +
                               u32(0x80000002) + text("circle_handler") + f64(2.5) + //
                               u32(0x80000003) + text("square_handler") + u32(0) + text("") + //
                               u32(3) + u32(1);
  EXPECT_EQ(saved(write), expected);
  EXPECT_EQ(saved(write), expected) << "a new archive restarts ids and writes versions again";
}

TEST_F(HandlerRecords, SharedImplementationIsWrittenOnceAndSharedAgainOnLoad) {
  auto leaf = std::make_shared<square_h>();
  leaf->label = "shared";
  auto left = std::make_shared<circle_h>();
  auto right = std::make_shared<circle_h>();
  left->inner = leaf;
  right->inner = leaf;
  std::shared_ptr<shape_i> l = left, r = right;
  std::string const bytes = saved([&](auto& ar) {
    ser::save_handler_pointer(ar, l);
    ser::save_handler_pointer(ar, r);
    ser::save_handler_pointer(ar, r);
  });
  EXPECT_EQ(bytes.find("shared"), bytes.rfind("shared")) << "the shared leaf is written once";

  // One archive reads all three records, because ids are remembered per archive. The left circle
  // is 1, the leaf 2 and the right circle 3, so the third record is just the number 3 and means
  // nothing in a new archive.
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  std::shared_ptr<shape_i> l2, r2, r3;
  ser::load_handler_pointer(ar, l2);
  ser::load_handler_pointer(ar, r2);
  ser::load_handler_pointer(ar, r3);
  EXPECT_EQ(ar.bytes_left(), 0u);
  auto* lc = dynamic_cast<circle_h*>(l2.get());
  auto* rc = dynamic_cast<circle_h*>(r2.get());
  ASSERT_TRUE(lc && rc);
  // Sharing must be rebuilt exactly: two separate circles, one common leaf, and the repeated right
  // circle as the same object.
  EXPECT_NE(lc, rc);
  EXPECT_EQ(r2, r3);
  EXPECT_EQ(lc->inner, rc->inner);
  EXPECT_EQ(lc->seen_version, 0u);
  ASSERT_NE(dynamic_cast<square_h*>(lc->inner.get()), nullptr);
  EXPECT_EQ(dynamic_cast<square_h*>(lc->inner.get())->label, "shared");
}

TEST_F(HandlerRecords, SavingAnUnregisteredClassNamesItsType) {
  std::shared_ptr<shape_i> shape = std::make_shared<unregistered_h>();
  try {
    saved([&](auto& ar) { ser::save_handler_pointer(ar, shape); });
    FAIL() << "saved";
  } catch (std::runtime_error const& e) {
    // The type's name text differs between compilers, so the expected message is put together at
    // run time.
    EXPECT_EQ(std::string(e.what()),
              std::string("serializing failed: type has not been found for ") + typeid(unregistered_h).name());
  }
}

TEST_F(HandlerRecords, ForgedRecordsAreRefused) {
  // Ends after the radius, so whatever is appended is read as the inner pointer of circle 1 while
  // that circle is still being loaded.
  std::string const circle_head = u32(0x80000001) + text("circle_handler") + u32(0) + f64(1.0);
  struct Case {
    char const* name;
    std::string bytes;
    std::string message_part;
  };
  // A reference to 1 is cyclic here because circle 1 is not finished when its own inner asks for
  // it. The long name claims 2^40 bytes with six present, and the truncated row offers two bytes
  // where the radius needs eight.
  Case const cases[] = {
      {"class of another interface", u32(0x80000001) + text("red_handler") + u32(0) + byte(1),
       "does not implement"},
      {"self reference", circle_head + u32(1), "cyclic"},
      {"reference to an ancestor",
       circle_head + u32(0x80000002) + text("circle_handler") + f64(2.0) + u32(1), "cyclic"},
      {"unknown back-reference", u32(5), "Could not find id 5"},
      {"id defined twice",
       circle_head + u32(0x80000001) + text("square_handler") + u32(0) + text("x"), "defined twice"},
      {"first occurrence of number 0", u32(0x80000000) + text("square_handler") + u32(0) + text("x"), "id 0"},
      {"name longer than the archive", u32(0x80000001) + u64(1ull << 40) + "circle", "exceeds"},
      {"truncated fields", u32(0x80000001) + text("circle_handler") + u32(0) + "\x01\x02", "Failed to read"},
  };
  for (auto const& c : cases) expect_refused(c.bytes, c.message_part, c.name);
  // An unregistered name raises a different exception type from the malformed records above, so it
  // stands outside the table.
  expect_refused<std::bad_function_call>(u32(0x80000001) + text("nobody_handler") + u32(0), "",
                                         "unregistered name");
}

TEST_F(HandlerRecords, BackReferenceIsCheckedAgainstTheTypeItWasCreatedAs) {
  auto red = std::make_shared<red_h>();
  red->bright = true;
  std::shared_ptr<colour_i> colour = red;
  // The appended 1 is a back-reference to the red object. It is valid in itself, but below it is
  // read as a shape, which red_h does not implement.
  std::string const bytes = saved([&](auto& ar) { ser::save_handler_pointer(ar, colour); }) + u32(1);
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  std::shared_ptr<colour_i> loaded;
  ser::load_handler_pointer(ar, loaded);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(dynamic_cast<red_h&>(*loaded).bright);
  std::shared_ptr<shape_i> confused;
  EXPECT_THROW(ser::load_handler_pointer(ar, confused), cereal::Exception);
  // The refusal must come before the pointer is assigned, or a colour would be reachable as a
  // shape.
  EXPECT_EQ(confused, nullptr);
}

TEST_F(HandlerRecords, NestingIsLimited) {
  auto const limit = static_cast<int>(ser::binary_input_archive::max_record_depth);
  EXPECT_NE(load_shape(nested_circles(limit)), nullptr);
  expect_refused(nested_circles(limit + 1), "nested deeper than 256", "one level too deep");
}

TEST_F(HandlerRecords, SavingRefusesWhatLoadingWouldRefuse) {
  auto const limit = static_cast<int>(ser::binary_input_archive::max_record_depth);
  std::shared_ptr<shape_i> const deepest = circle_chain(limit);
  std::string const bytes = saved([&](auto& ar) { ser::save_handler_pointer(ar, deepest); });
  EXPECT_NE(load_shape(bytes), nullptr);
  // The loop in untie cuts the links one at a time, so freeing the chain does not nest one
  // destructor inside the next.
  untie(deepest);

  struct Case {
    char const* what;
    // A function, not a ready object, so each case's circles are built in its own turn and can be
    // untied before the next.
    std::function<std::shared_ptr<circle_h>()> make;
    char const* message_part;
  };
  Case const cases[] = {
      {"one level too deep", [&] { return circle_chain(limit + 1); }, "nested deeper than 256"},
      {"an object that holds itself",
       [&] {
         auto self = circle_chain(1);
         self->inner = self;
         return self;
       },
       "refers to itself"},
      {"an object that holds its holder",
       [&] {
         // Three circles, the last of which is made to hold the first: outer, middle, last, outer.
         // The cycle closes two levels down, so comparing an object with its direct holder would
         // not find it.
         auto outer = circle_chain(3);
         auto& middle = static_cast<circle_h&>(*outer->inner);
         static_cast<circle_h&>(*middle.inner).inner = outer;
         return outer;
       },
       "refers to itself"},
  };
  for (auto const& c : cases) {
    std::shared_ptr<shape_i> const top = c.make();
    try {
      saved([&](auto& ar) { ser::save_handler_pointer(ar, top); });
      ADD_FAILURE() << c.what << ": saved";
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
    }
    // Needed whether or not the save was refused: the two cyclic cases keep themselves alive once
    // `top` goes out of scope.
    untie(top);
    // The refusal leaves no level counted and no object open: a shallow record saves afterwards.
    std::shared_ptr<shape_i> const shallow = circle_chain(1);
    // This save uses a new archive, so only a count or mark kept outside the archive could make it
    // fail.
    EXPECT_NO_THROW(saved([&](auto& ar) { ser::save_handler_pointer(ar, shallow); })) << c.what;
  }
}

// Saving and loading recurse once per level of nesting (and each level's load
// throws for its class check): a record at the limit, and the refusals one
// level beyond it, on a thread stack that holds far fewer levels of frames.
TEST_F(HandlerRecords, RecordsAtTheNestingLimitNeedNoDeepStack) {
  auto const limit = static_cast<int>(ser::binary_input_archive::max_record_depth);
  kestro::testing_support::run_on_small_stack(
      [&] {
        std::shared_ptr<shape_i> const deepest = circle_chain(limit);
        EXPECT_EQ(saved([&](auto& ar) { ser::save_handler_pointer(ar, deepest); }), nested_circles(limit));
        // On this small stack the chain must not be left to its destructors, which would recurse
        // once per circle. The same goes for the loaded chain and the one that is too deep.
        untie(deepest);
        std::shared_ptr<shape_i> const loaded = load_shape(nested_circles(limit));
        int levels = 0;
        // Walks inward comparing each radius with its level, which shows that order and values
        // survived. The count is checked afterwards because a chain cut short would pass the loop.
        for (auto* circle = dynamic_cast<circle_h*>(loaded.get()); circle;
             circle = dynamic_cast<circle_h*>(circle->inner.get()))
          EXPECT_EQ(circle->radius, levels++);
        EXPECT_EQ(levels, limit);
        untie(loaded);

        std::shared_ptr<shape_i> const too_deep = circle_chain(limit + 1);
        EXPECT_THROW(saved([&](auto& ar) { ser::save_handler_pointer(ar, too_deep); }), std::runtime_error);
        untie(too_deep);
        expect_refused(nested_circles(limit + 1), "nested deeper than 256", "one level too deep");
      },
      32u << 10);
}

TEST_F(HandlerRecords, EveryTruncationFailsAndFreesWhatItMade) {
  auto top = std::make_shared<circle_h>();
  auto inner = std::make_shared<circle_h>();
  auto leaf = std::make_shared<square_h>();
  leaf->label = "leaf";
  inner->inner = leaf;
  top->inner = inner;
  std::shared_ptr<shape_i> shape = top;
  std::string const bytes = saved([&](auto& ar) { ser::save_handler_pointer(ar, shape); });
  // The originals are released first, so during the loop the only objects alive are those the
  // loads create.
  top.reset(), inner.reset(), leaf.reset(), shape.reset();
  // Tries every proper prefix, from no bytes to all but the last, so the cut falls in ids, names,
  // versions and fields at each of the three levels. Which exception is thrown is left open.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ser::binary_input_archive ar(bytes.data(), n);
    std::shared_ptr<shape_i> loaded;
    EXPECT_ANY_THROW(ser::load_handler_pointer(ar, loaded)) << n;
  }
  EXPECT_NE(load_shape(bytes), nullptr);
}

TEST_F(HandlerRecords, PointerRecordsNeedTheSystemsInputArchive) {
  std::istringstream stream(u32(0));
  // The four zero bytes are a valid null record that needs neither an id nor a factory, so the
  // refusal can only come from the kind of archive. The call compiles, so that check happens at
  // run time.
  cereal::BinaryInputArchive plain(stream);
  std::shared_ptr<shape_i> shape;
  EXPECT_THROW(ser::load_handler_pointer(plain, shape), cereal::Exception);
}

TEST_F(HandlerRecords, WrapperOverloadsWriteAndReadTheSameRecord) {
  auto square = std::make_shared<square_h>();
  square->label = "w";
  std::shared_ptr<shape_i> shape = square;
  std::string const bytes =
      saved([&](auto& ar) { cereal::save(ar, cereal::memory_detail::make_handler_ptr_wrapper(shape)); });
  EXPECT_EQ(bytes, saved([&](auto& ar) { ser::save_handler_pointer(ar, shape); }));
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  std::shared_ptr<shape_i> loaded;
  // The wrapper is a temporary, yet `loaded` is used afterwards: it refers to the caller's pointer
  // and the load fills that in.
  cereal::load(ar, cereal::memory_detail::make_handler_ptr_wrapper(loaded));
  EXPECT_EQ(dynamic_cast<square_h&>(*loaded).label, "w");
}

} // namespace
