// The estimator's record and its training-data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/serialization/input_archive.hpp"
#include "regressor_fixtures.hpp"

namespace {

using namespace regressor_fixtures;
namespace s = kestro::core::serialization;
namespace fs = std::filesystem;

class estimator_files : public ::testing::Test {
protected:
  void SetUp() override {
    kestro::standins::register_learner_standins();
    // A parameterised test's name holds a "/" ("name/0"): one folder, not two.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id keeps two test runs at the same time apart, and the test name keeps the tests
    // of one run apart.
    folder = fs::temp_directory_path() / ("kestro_regressor_" + std::to_string(::getpid()) + "_" + name);
    fs::create_directories(folder);
  }
  // Runs after a failed assertion too, and removes subfolders with their contents, such as the
  // "occupied" folder one test creates.
  void TearDown() override { fs::remove_all(folder); }

  // Gives bare names, of folders as well as files. A directory iterator promises no order, so the
  // result can be compared directly only while at most one entry is expected, as the callers here
  // do.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path folder;
};

// Buffer addresses in the order x, y, c for training, then for test. Two equal lists mean that no
// array was given another buffer. The raw pointers own nothing, so they serve for comparison and
// must not be read through later.
std::vector<double const*> storages(nearest_learner_h const& r) {
  return {r.x_train_array.storage.get(), r.y_train_array.storage.get(), r.c_train_array.storage.get(),
          r.x_test_array.storage.get(),  r.y_test_array.storage.get(),  r.c_test_array.storage.get()};
}

// The sizes are asserted first because a fatal failure returns from this helper, which keeps the
// loop from reading past the end of a shorter b. Values are compared exactly: a binary file must
// give back the same doubles, not close ones.
void expect_same_array(array_t<double> const& a, array_t<double> const& b) {
  ASSERT_EQ(a.size, b.size);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.cols, b.cols);
  for (std::uint64_t k = 0; k < a.size; ++k) EXPECT_EQ(a.at(k), b.at(k));
}

TEST_F(estimator_files, two_estimators_sharing_a_model_stack_still_share_it_after_load) {
  setup s({2, 3}, 7, 3);
  // Built on the same two stack handles but with counts 4 and 2 instead of 7 and 3, so the counts
  // read after the load tell which estimator landed in which handle.
  regressor_t second(std::make_unique<nearest_learner_h>(s.models, s.initial, 4, 2));
  // Generates samples without fitting, so that the record is written by an estimator that does
  // hold samples and the empty x_train after the load means something.
  s.impl().train(true, false);
  std::string const bytes = archive_bytes([&](auto& ar) {
    // Both go into one archive, because sharing can be recorded only among the objects of a single
    // archive. Loading must likewise read both from one input archive, in the same order.
    s::save_handle(ar, s.handle);
    s::save_handle(ar, second);
  });
  s::binary_input_archive in(bytes.data(), bytes.size());
  regressor_t a, b;
  s::load_handle(in, a);
  s::load_handle(in, b);
  EXPECT_EQ(in.bytes_left(), 0u);
  // Equal hashes mean one stack object behind both loaded estimators; two equal copies would
  // differ here.
  EXPECT_EQ(a.impl->modelstack().get_hash_int(), b.impl->modelstack().get_hash_int());
  EXPECT_EQ(a.impl->nsamples(), 7);
  EXPECT_EQ(b.impl->ntests(), 2);
  // The data length is the sum over the models, 2 + 3 = 5, and the parameter list below has 4
  // entries, a and b of each of the two models.
  EXPECT_EQ(a.impl->data_length(), 5u);
  auto& loaded = dynamic_cast<nearest_learner_h&>(*a.impl);
  expect_same_array(loaded.initial_values, s.impl().initial_values);
  EXPECT_EQ(loaded.all_parameters.size(), 4u);
  // The trained flag is the parameters' own (the stand-in parameter record
  // does not keep it): the list holds exactly the loaded trained, free ones.
  std::size_t trained = 0;
  for (auto const& p : loaded.all_parameters) trained += !kestro::core::not_trainable(p);
  EXPECT_EQ(loaded.num_train_params(), trained);
  EXPECT_EQ(loaded.x_train().size, 0u) << "samples travel in their own file";
  // The loaded estimator relays its model stack's changes.
  int seen = 0;
  auto observer = a.bind(kestro::core::value_changed_event, [&seen] { ++seen; });
  // One write must arrive exactly once: a count of 0 would mean the loaded estimator does not hear
  // its stack, a count of 2 that it is connected twice.
  loaded.all_parameters[0].impl->set_value(1.0, false, false);
  EXPECT_EQ(seen, 1);
}

TEST_F(estimator_files, the_training_data_file_restores_all_six_arrays_with_their_shapes) {
  setup s({3, 2}, 6, 2);
  s.impl().train(true, false);
  std::string const path = (folder / "train.bin").string();
  s.impl().save_train_data(path);
  EXPECT_EQ(files(), std::vector<std::string>{"train.bin"}) << "no temporary file left";

  // Has the same lengths and counts but was never trained, so whatever its arrays hold after the
  // load came from the file.
  setup other({3, 2}, 6, 2);
  other.impl().load_train_data(path);
  auto& r = other.impl();
  expect_same_array(r.x_train(), s.impl().x_train());
  expect_same_array(r.y_train(), s.impl().y_train());
  expect_same_array(r.c_train(), s.impl().c_train());
  expect_same_array(r.x_test(), s.impl().x_test());
  expect_same_array(r.y_test(), s.impl().y_test());
  expect_same_array(r.c_test(), s.impl().c_test());
  EXPECT_EQ(r.c_train().rows, 1u);
  // Without a coordinate hook, train lets both coordinate arrays share one buffer. The file stores
  // them as two records, so after a load the sharing is gone while the values are equal.
  EXPECT_NE(r.c_train().storage, r.c_test().storage) << "two separate arrays after load";
  auto const loaded = storages(r);
  // With a false first argument train generates only when there are no samples, so the loaded ones
  // have to count as existing samples.
  r.train(false, false);
  EXPECT_EQ(storages(r), loaded) << "loaded samples are not generated again";
}

TEST_F(estimator_files, a_truncated_or_corrupt_file_leaves_all_six_arrays_as_they_were) {
  setup s({3}, 5, 2);
  s.impl().train(true, false);
  std::string const path = (folder / "train.bin").string();
  s.impl().save_train_data(path);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    // The empty braces become a default-constructed iterator, which marks the end of the stream,
    // so the whole file is read. Binary mode above keeps the bytes unchanged on every platform.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Trained with counts 4 and 1, so it owns samples that a failed load could damage, and they
  // differ in shape from those in the file.
  setup other({3}, 4, 1);
  other.impl().train(true, false);
  auto const before = storages(other.impl());
  std::string const cut_path = (folder / "cut.bin").string();
  // Each length stops the reader elsewhere. One byte short breaks only the last array, after five
  // were read in full, so nothing may be stored before all six are read. Thirty bytes end inside
  // the first array, whose 5 * 3 doubles alone take 120 bytes, and zero bytes lack even the
  // version.
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t(30), std::size_t(0)}) {
    {
      // Truncating matters because one path is reused for all cuts. The inner block closes the
      // stream, so the bytes are on file before the load opens it.
      std::ofstream out(cut_path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(cut));
    }
    EXPECT_NE(error_of([&] { other.impl().load_train_data(cut_path); }), "<no error>") << cut;
    EXPECT_EQ(storages(other.impl()), before) << cut;
  }
  // A forged size of the first array: far beyond the bytes left.
  std::string forged = bytes;
  // 2^60 doubles are 2^63 bytes, which still fits an unsigned 64-bit number. A check for overflow
  // in the multiplication would therefore let this size pass; it has to be compared with the bytes
  // that remain.
  std::uint64_t const huge = 1ull << 60;
  // The first array's size follows the 4-byte version, hence offset 4. The file keeps its full
  // length, so the size field is the only thing wrong with it.
  std::memcpy(forged.data() + 4, &huge, 8);
  {
    std::ofstream out(cut_path, std::ios::binary | std::ios::trunc);
    out.write(forged.data(), static_cast<std::streamsize>(forged.size()));
  }
  EXPECT_NE(error_of([&] { other.impl().load_train_data(cut_path); }), "<no error>");
  EXPECT_EQ(storages(other.impl()), before);
  EXPECT_NE(error_of([&] { other.impl().load_train_data((folder / "missing.bin").string()); }), "<no error>");
}

TEST_F(estimator_files, saving_without_samples_creates_no_file_and_a_failed_save_keeps_the_old_one) {
  setup s({3}, 5, 2);
  std::string const path = (folder / "train.bin").string();
  // The missing samples are reported before any file appears, temporary or final, which the empty
  // folder confirms.
  EXPECT_EQ(error_of([&] { s.impl().save_train_data(path); }), "No train data to save");
  EXPECT_TRUE(files().empty());

  // From here on there are samples to save, so the errors below can come only from the target
  // path.
  s.impl().train(true, false);
  fs::create_directory(folder / "occupied");  // a target that cannot be replaced by a file
  EXPECT_NE(error_of([&] { s.impl().save_train_data((folder / "occupied").string()); }), "<no error>");
  EXPECT_TRUE(fs::is_directory(folder / "occupied"));
  EXPECT_EQ(files(), std::vector<std::string>{"occupied"}) << "the temporary file is removed";
  // The parent folder does not exist and saving does not create it, so this is an error as well.
  EXPECT_NE(error_of([&] { s.impl().save_train_data((folder / "no_such_folder" / "x.bin").string()); }),
            "<no error>");
}

// Flattens the array in storage order and drops its shape; callers that care about rows and
// columns compare those separately. An array of size 0 gives an empty vector.
std::vector<double> values_of(array_t<double> const& a) {
  return std::vector<double>(a.storage.get(), a.storage.get() + a.size);
}

// The estimator's record against bytes written by hand from its layout. The
// model stack is empty and the initial data one set, so that every byte is
// the estimator's or its stacks' own.
TEST_F(estimator_files, the_estimator_record_is_the_layout_byte_for_byte) {
  modelstack_t models = kestro::standins::model_stack();
  models.set_name("models");
  datastack_t initial = kestro::standins::data_stack();
  initial.impl->add(kestro::standins::data_set("d", {1.0, 2.0}, {0.0, 0.0}));
  regressor_t estimator(std::make_unique<nearest_learner_h>(models, initial, 6, 3));
  estimator.set_name("estimator");

  // The numbers given to first and entity_base count the record's objects in writing order. An
  // entity base uses up two of them: after 2 comes 4, after 5 comes 7, after 10 comes 12. Adding
  // or moving an object in the record therefore shifts every later number.
  fitting_fixtures::byte_writer w;
  w.u32(0).first(1, "test_nearest_regressor");  // regressor_t, the learner's class
  w.u32(0).u32(0).u32(0);  // abc_regressor_h, abc_regressor_i, constrained_entity_i
  w.entity_base(2, "estimator", true);
  w.u32(0).first(4, "test_modelstack").u32(0).entity_base(5, "models", false).u64(0);  // model_stack
  w.first(7, "int_setting_handler").text("nsamples").i32(6).text("").byte(0).u32(0);
  // The class name was already written with the first setting, which the false argument reflects;
  // only the number 8 is new.
  w.first(8, "int_setting_handler", false).text("ntests").i32(3).text("").byte(0).u32(0);
  w.array({}, 1, 0, true);  // initial_values: no parameter
  // The count 1 announces the single data set that follows, while the model stack above ended with
  // a count of 0.
  w.u32(0).first(9, "test_datastack").u32(0).entity_base(10, "", false).u64(1);  // initial_data
  w.u32(0).first(12, "test_data_set").entity_base(13, "d", false);
  w.array({1.0, 2.0}, 1, 2, false).array({0.0, 0.0}, 1, 2, false);
  // Compared as hex text so that a mismatch prints readable bytes.
  EXPECT_EQ(fitting_fixtures::hex(archive_bytes([&](auto& ar) { s::save_handle(ar, estimator); })),
            fitting_fixtures::hex(w.bytes));

  // Loads the handwritten bytes, not the saved ones, so reading is checked against the layout
  // independently of writing.
  s::binary_input_archive in(w.bytes.data(), w.bytes.size());
  regressor_t loaded;
  s::load_handle(in, loaded);
  EXPECT_EQ(in.bytes_left(), 0u);
  EXPECT_EQ(loaded.name(), "estimator");
  EXPECT_EQ(loaded.impl->nsamples(), 6);
  EXPECT_EQ(loaded.impl->ntests(), 3);
  EXPECT_EQ(loaded.impl->modelstack().name(), "models");
}

TEST_F(estimator_files, a_record_whose_count_setting_holds_text_is_refused) {
  modelstack_t models = kestro::standins::model_stack();
  datastack_t initial = kestro::standins::data_stack();
  initial.impl->add(kestro::standins::data_set("d", {1.0, 2.0}, {0.0, 0.0}));
  regressor_t estimator(std::make_unique<nearest_learner_h>(models, initial, 6, 3));
  // Swaps the count for a setting of the same name that holds the text "3". Saving accepts it, and
  // the load refuses it by the kind of value, even though the text would read as a number.
  dynamic_cast<nearest_learner_h&>(*estimator.impl).ntests_setting =
      kestro::setting("ntests", std::string("3"), "", false);
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, estimator); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  regressor_t loaded;
  EXPECT_EQ(fitting_fixtures::error_of([&] { s::load_handle(in, loaded); }),
            "regressor record whose count settings hold no whole number");
}

TEST_F(estimator_files, after_a_load_the_initial_data_is_what_inputs_are_checked_against_and_reset_restores) {
  setup s({2, 3}, 4, 2);
  // Moves the second set away from the default 0, 1, 2 before saving, so the loaded estimator can
  // get these coordinates only from the record.
  s.initial.impl->set(1, data_at(3, 0.25));  // coordinates 0.25, 1.25, 2.25
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, s.handle); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  regressor_t loaded;
  s::load_handle(in, loaded);
  auto& r = dynamic_cast<nearest_learner_h&>(*loaded.impl);
  ASSERT_EQ(r.initial_data.impl->size(), 2u);
  EXPECT_NE(r.initial_data.get_hash_int(), s.initial.get_hash_int()) << "a loaded copy";
  EXPECT_EQ(values_of(r.initial_data.impl->data(1).impl->coordinates()), (std::vector<double>{0.25, 1.25, 2.25}));

  datastack_t at_initial = kestro::standins::data_stack();
  at_initial.impl->add(data_at(2));
  at_initial.impl->add(data_at(3, 0.25));
  datastack_t at_zero = kestro::standins::data_stack();
  at_zero.impl->add(data_at(2));
  at_zero.impl->add(data_at(3));
  ::testing::internal::CaptureStderr();
  // A tolerance of 0.0 passes only if the coordinates survived the round trip exactly. The second
  // stack is off by 0.25 in its second set, far more than the 0.01 allowed, and is refused.
  // Standard error is captured around both calls to keep the test output quiet.
  EXPECT_TRUE(r._approve_data_coordinates(at_initial, 0.0));
  EXPECT_FALSE(r._approve_data_coordinates(at_zero, 0.01));
  ::testing::internal::GetCapturedStderr();

  // The loaded models take the loaded initial data again on reset.
  r.reset_models();
  model_t second = r.modelstack().impl->model(1);
  EXPECT_EQ(kestro::standins::linear_model_of(second).data.get_hash_int(), r.initial_data.impl->data(1).get_hash_int());
}

struct stack_change_case {
  char const* name;
  /// Changes the stack of `s` after its estimator was set up.
  void (*change)(setup& s);
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(stack_change_case const& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface rather than TestWithParam, because the latter derives from Test as well
// and the class would then have two Test bases.
class stack_changed_after_set_up : public estimator_files,
                                   public ::testing::WithParamInterface<stack_change_case> {};

// The loaded estimator pairs the parameters of the stack as it was saved with
// the initial values by position: each model gets its own initial values back,
// and a model added after set-up the values it had when it was saved.
TEST_P(stack_changed_after_set_up, reset_models_after_a_load_gives_each_parameter_its_own_initial_value) {
  setup s({2, 2, 2}, 4, 2);
  for (std::size_t k = 0; k < 3; ++k) {
    // Gives the three models the pairs (1, -1), (2, -2) and (3, -3), so a value that ends up at
    // the wrong model or parameter shows. They must be set before the estimator below is made,
    // since it takes its initial values then; the handle made by setup still has the old ones.
    kestro::standins::free_parameter_of(s.model(k).a).current = 1.0 + double(k);
    kestro::standins::free_parameter_of(s.model(k).b).current = -1.0 - double(k);
  }
  regressor_t estimator(std::make_unique<nearest_learner_h>(s.models, s.initial, 4, 2));
  auto& r = dynamic_cast<nearest_learner_h&>(*estimator.impl);
  // Keyed by the parameter's hash and not by position, because the change below may move, drop or
  // add models.
  std::map<unsigned long, double> initial;
  for (std::size_t k = 0; k < r.all_parameters.size(); ++k)
    initial[r.all_parameters[k].get_hash_int()] = r.initial_values.at(k);

  GetParam().change(s);
  // Expected after reset: per stack position, a's and b's initial values, or
  // for a parameter not there at set-up its value when saved.
  std::vector<double> expected;
  for (std::uint64_t k = 0; k < s.models.impl->size(); ++k) {
    auto& m = kestro::standins::linear_model_of(s.models.impl->model(k));
    for (parameter_t const* p : {&m.a, &m.b}) {
      // With the first and last model swapped, this builds 3, -3, 2, -2, 1, -1. With a model added
      // in front, the new one contributes its saved 2.5 and 0.25, followed by 2, -2, 3, -3, 1, -1.
      auto const found = initial.find(p->get_hash_int());
      expected.push_back(found != initial.end() ? found->second : value_of(*p));
      if (found != initial.end()) p->impl->set_value(9.0, false, false);  // away from the initial value
    }
  }

  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, estimator); });
  s::binary_input_archive in(bytes.data(), bytes.size());
  regressor_t loaded;
  s::load_handle(in, loaded);
  // Saved again, the loaded estimator gives the same record.
  EXPECT_TRUE(archive_bytes([&](auto& ar) { s::save_handle(ar, loaded); }) == bytes);

  loaded.impl->reset_models();
  std::vector<double> got;
  modelstack_t const stack = loaded.impl->modelstack();
  for (std::uint64_t k = 0; k < stack.impl->size(); ++k) {
    auto& m = kestro::standins::linear_model_of(stack.impl->model(k));
    got.push_back(value_of(m.a));
    got.push_back(value_of(m.b));
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(table, stack_changed_after_set_up,
                         ::testing::Values(stack_change_case{"unchanged", [](setup&) {}},
                                           stack_change_case{"first_and_last_swapped",
                                                             [](setup& s) {
                                                               // Holds model 0 in a handle of its own, since the
                                                               // next line overwrites its place in the stack.
                                                               model_t const first = s.models.impl->model(0);
                                                               s.models.impl->set(0, s.models.impl->model(2));
                                                               s.models.impl->set(2, model_t(first));
                                                             }},
                                           stack_change_case{"model_added_in_front",
                                                             [](setup& s) {
                                                               s.models.impl->set(0, kestro::standins::linear_model(
                                                                                         "new", 2, 2.5, 0.0, 10.0,
                                                                                         0.25, -5.0, 5.0));
                                                               // The old first model moves to the end, so the order
                                                               // becomes new, m1, m2, m0. The stack now has four
                                                               // models, and the added data set gives the fourth
                                                               // its initial data.
                                                               s.models.impl->add(model_t(s.members[0]));
                                                               s.initial.impl->add(data_at(2));
                                                             }},
                                           stack_change_case{"first_model_removed",
                                                             [](setup& s) {
                                                               s.models.impl->erase(0);
                                                               // Models and initial data sets are paired by
                                                               // position, so both lose their first entry.
                                                               s.initial.impl->erase(0);
                                                             }}),
                         [](auto const& info) { return std::string(info.param.name); });

// The training-data file is one version and six array records, in the order
// x_train, y_train, c_train, x_test, y_test, c_test, and nothing else; each
// record is read back into its own array.
TEST_F(estimator_files, the_training_data_file_holds_six_records_in_their_order) {
  setup s({2}, 3, 1);
  s.impl().train(true, false);
  auto& r = s.impl();
  std::string const path = (folder / "train.bin").string();
  r.save_train_data(path);
  fitting_fixtures::byte_writer w;
  w.u32(0);
  for (auto const* a : {&r.x_train_array, &r.y_train_array, &r.c_train_array, &r.x_test_array, &r.y_test_array,
                        &r.c_test_array})
    w.array(values_of(*a), a->rows, a->cols, false);
  std::string written;
  {
    std::ifstream file(path, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_EQ(fitting_fixtures::hex(written), fitting_fixtures::hex(w.bytes));

  // Six arrays of distinct sizes and shapes, written by hand, land in order.
  fitting_fixtures::byte_writer six;
  six.u32(0);
  // Array k has k rows, one column and the value k throughout, so two records read in the wrong
  // order differ in both shape and content. The shapes do not match this estimator's counts or
  // data length; the load takes them from the file as they are.
  for (std::uint64_t k = 1; k <= 6; ++k) six.array(std::vector<double>(k, double(k)), k, 1, false);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(six.bytes.data(), static_cast<std::streamsize>(six.bytes.size()));
  }
  setup other({2}, 3, 1);
  auto& o = other.impl();
  o.load_train_data(path);
  std::uint64_t k = 1;
  for (auto const& a : {o.x_train(), o.y_train(), o.c_train(), o.x_test(), o.y_test(), o.c_test()}) {
    EXPECT_EQ(std::make_pair(a.rows, a.cols), std::make_pair(k, 1ul));
    EXPECT_EQ(values_of(a), std::vector<double>(k, double(k)));
    ++k;
  }
}

} // namespace
