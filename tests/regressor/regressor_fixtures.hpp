// A small estimator set-up shared by the regressor tests: linear models
// a*x + b of given lengths in a model stack, initial data at the coordinates
// 0, 1, 2, ... of each model, and the nearest-sample learner.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/fitting/estimator.hpp"
#include "fitting/fitting_fixtures.hpp"
#include "core/fitting/stacks.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/fitting/learners.hpp"
#include "standins/impl/free_parameter.hpp"

namespace regressor_fixtures {

using namespace kestro::core;
using kestro::standins::linear_model_of;
using kestro::standins::nearest_learner_h;

/// Coordinates 0 .. n-1 shifted by `shift`, as a data set whose values are `value`.
inline data_t data_at(std::uint64_t n, double shift = 0.0, double value = 0.0) {
  std::vector<double> c(n), v(n, value);
  for (std::uint64_t i = 0; i < n; ++i) c[i] = static_cast<double>(i) + shift;
  return kestro::standins::data_set("d", c, v);
}

struct setup {
  explicit setup(std::vector<std::uint64_t> lengths = {3}, int nsamples = 20, int ntests = 5) {
    models = kestro::standins::model_stack();
    initial = kestro::standins::data_stack();
    for (auto n : lengths) {
      static char const* const names[] = {"m0", "m1", "m2", "m3"};
      members.push_back(kestro::standins::linear_model(names[members.size() % 4], n, 1.0, 0.0, 10.0, 0.5, -5.0, 5.0));
      models.impl->add(model_t(members.back()));
      initial.impl->add(data_at(n));
    }
    handle = regressor_t(std::make_unique<nearest_learner_h>(models, initial, nsamples, ntests));
  }
  nearest_learner_h& impl() const { return dynamic_cast<nearest_learner_h&>(*handle.impl); }
  kestro::standins::linear_model_h& model(std::size_t i) const { return linear_model_of(members.at(i)); }

  /// A measured data stack at the initial coordinates (one set per model).
  datastack_t measured(double shift = 0.0) const {
    datastack_t out = kestro::standins::data_stack();
    for (auto const& m : members) out.impl->add(data_at(m.impl->data_length(), shift, 1.0));
    return out;
  }

  modelstack_t models;
  datastack_t initial;
  std::vector<model_t> members;
  regressor_t handle;
};

inline double value_of(parameter_t const& p) { return p.impl->value(); }

using fitting_fixtures::archive_bytes;
using fitting_fixtures::error_of;

} // namespace regressor_fixtures
