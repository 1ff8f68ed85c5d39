// Prediction never writes into the measured data: a learner (or a hook) that
// changes the features it is handed in place leaves every data set as it was,
// whatever the number of data sets and whether a hook is set.
#include <gtest/gtest.h>

#include "regressor_fixtures.hpp"

namespace {

using namespace regressor_fixtures;
using kestro::standins::data_set;

/// The nearest learner with a fixed answer that scales its features by 100 in
/// place, as a careless learner normalising its input would.
class scaling_learner_h : public nearest_learner_h {
public:
  using nearest_learner_h::nearest_learner_h;
  scaling_learner_h* do_clone() const override { return new scaling_learner_h(*this); }
  array_type predict(array_type const& features) const override {
    for (std::uint64_t k = 0; k < features.size; ++k) features.storage.get()[k] *= 100.0;
    return nearest_learner_h::predict(features);
  }
};

std::vector<double> contents(array_t<double> const& a) {
  return std::vector<double>(a.storage.get(), a.storage.get() + a.size);
}

struct path_case {
  char const* name;
  std::vector<std::uint64_t> lengths;
  bool hook;  // a hook that writes into x and c and hands x on
};

void PrintTo(path_case const& c, std::ostream* os) { *os << c.name; }

class measured_data : public ::testing::TestWithParam<path_case> {};

TEST_P(measured_data, stay_as_measured_when_the_learner_writes_into_its_features) {
  auto const& c = GetParam();
  setup s(c.lengths);
  scaling_learner_h learner(s.models, s.initial, 20, 5);
  learner.answer = array_t<double>(2 * c.lengths.size());
  learner.answer.fill_zero();
  if (c.hook) {
    learner.data_coordinate_hook = [](array_t<double> const& x, array_t<double> const& co, bool) {
      x.storage.get()[0] += 1000.0;
      co.storage.get()[0] += 1000.0;
      return x;
    };
  }

  std::vector<data_t> sets;
  datastack_t input = kestro::standins::data_stack();
  double next = 4.0;
  for (std::uint64_t n : c.lengths) {
    std::vector<double> coordinates(n), values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      coordinates[i] = static_cast<double>(i);
      values[i] = next++;
    }
    sets.push_back(data_set("measured", coordinates, values));
    input.impl->add(data_t(sets.back()));
  }
  std::vector<std::vector<double>> values_before, coordinates_before;
  for (auto const& d : sets) {
    values_before.push_back(contents(d.impl->values()));
    coordinates_before.push_back(contents(d.impl->coordinates()));
  }

  learner(std::move(input), 0.0);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(contents(sets[i].impl->values()), values_before[i]) << c.name << ": values of set " << i;
    EXPECT_EQ(contents(sets[i].impl->coordinates()), coordinates_before[i]) << c.name << ": coordinates of set " << i;
  }
  // Twice: a second prediction from the same sets sees the measured values again.
  datastack_t again = kestro::standins::data_stack();
  for (auto const& d : sets) again.impl->add(data_t(d));
  learner(std::move(again), 0.0);
  for (std::size_t i = 0; i < sets.size(); ++i)
    EXPECT_EQ(contents(sets[i].impl->values()), values_before[i]) << c.name << ": values of set " << i;
}

INSTANTIATE_TEST_SUITE_P(table, measured_data,
                         ::testing::Values(path_case{"one_set", {3}, false}, path_case{"two_sets", {2, 3}, false},
                                           path_case{"one_set_with_hook", {3}, true},
                                           path_case{"two_sets_with_hook", {2, 3}, true}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
