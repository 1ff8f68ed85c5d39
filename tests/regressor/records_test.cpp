// The estimator's record and its training-data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    folder = fs::temp_directory_path() /
             ("kestro_regressor_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path folder;
};

std::vector<double const*> storages(nearest_learner_h const& r) {
  return {r.x_train_array.storage.get(), r.y_train_array.storage.get(), r.c_train_array.storage.get(),
          r.x_test_array.storage.get(),  r.y_test_array.storage.get(),  r.c_test_array.storage.get()};
}

void expect_same_array(array_t<double> const& a, array_t<double> const& b) {
  ASSERT_EQ(a.size, b.size);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.cols, b.cols);
  for (std::uint64_t k = 0; k < a.size; ++k) EXPECT_EQ(a.at(k), b.at(k));
}

TEST_F(estimator_files, two_estimators_sharing_a_model_stack_still_share_it_after_load) {
  setup s({2, 3}, 7, 3);
  regressor_t second(std::make_unique<nearest_learner_h>(s.models, s.initial, 4, 2));
  s.impl().train(true, false);
  std::string const bytes = archive_bytes([&](auto& ar) {
    s::save_handle(ar, s.handle);
    s::save_handle(ar, second);
  });
  s::binary_input_archive in(bytes.data(), bytes.size());
  regressor_t a, b;
  s::load_handle(in, a);
  s::load_handle(in, b);
  EXPECT_EQ(in.bytes_left(), 0u);
  EXPECT_EQ(a.impl->modelstack().get_hash_int(), b.impl->modelstack().get_hash_int());
  EXPECT_EQ(a.impl->nsamples(), 7);
  EXPECT_EQ(b.impl->ntests(), 2);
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
  loaded.all_parameters[0].impl->set_value(1.0, false, false);
  EXPECT_EQ(seen, 1);
}

TEST_F(estimator_files, the_training_data_file_restores_all_six_arrays_with_their_shapes) {
  setup s({3, 2}, 6, 2);
  s.impl().train(true, false);
  std::string const path = (folder / "train.bin").string();
  s.impl().save_train_data(path);
  EXPECT_EQ(files(), std::vector<std::string>{"train.bin"}) << "no temporary file left";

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
  EXPECT_NE(r.c_train().storage, r.c_test().storage) << "two separate arrays after load";
  auto const loaded = storages(r);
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
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  setup other({3}, 4, 1);
  other.impl().train(true, false);
  auto const before = storages(other.impl());
  std::string const cut_path = (folder / "cut.bin").string();
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t(30), std::size_t(0)}) {
    {
      std::ofstream out(cut_path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(cut));
    }
    EXPECT_NE(error_of([&] { other.impl().load_train_data(cut_path); }), "<no error>") << cut;
    EXPECT_EQ(storages(other.impl()), before) << cut;
  }
  // A forged size of the first array: far beyond the bytes left.
  std::string forged = bytes;
  std::uint64_t const huge = 1ull << 60;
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
  EXPECT_EQ(error_of([&] { s.impl().save_train_data(path); }), "No train data to save");
  EXPECT_TRUE(files().empty());

  s.impl().train(true, false);
  fs::create_directory(folder / "occupied");  // a target that cannot be replaced by a file
  EXPECT_NE(error_of([&] { s.impl().save_train_data((folder / "occupied").string()); }), "<no error>");
  EXPECT_TRUE(fs::is_directory(folder / "occupied"));
  EXPECT_EQ(files(), std::vector<std::string>{"occupied"}) << "the temporary file is removed";
  EXPECT_NE(error_of([&] { s.impl().save_train_data((folder / "no_such_folder" / "x.bin").string()); }),
            "<no error>");
}

} // namespace
