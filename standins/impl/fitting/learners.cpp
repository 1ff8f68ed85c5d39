// Stand-in learners: nearest-sample C++ learner and the Python learner binding.
#include "standins/impl/fitting/learners.hpp"

#include <Python.h>

#include <limits>
#include <new>
#include <string>

#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"

KESTRO_HANDLER_NAME("test_nearest_regressor", kestro::standins::nearest_learner_h);
KESTRO_HANDLER_NAME("test_python_regressor",
                    kestro::core::regressor::python_regressor_h<kestro::core::regressor_t>);

namespace kestro::standins {

using core::array_t;
namespace serialization = core::serialization;

nearest_learner_h::~nearest_learner_h() = default;

void nearest_learner_h::fit(array_type const& features, array_type const& targets) const {
  learnt_features = features;
  learnt_targets = targets;
  ++fit_calls;
}

namespace {

/// Row of the learnt features nearest to `row` (length cols of `features`).
std::uint64_t nearest_row(array_t<double> const& learnt, double const* row) {
  std::uint64_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::uint64_t r = 0; r < learnt.rows; ++r) {
    double distance = 0.0;
    double const* candidate = learnt.storage.get() + r * learnt.cols;
    for (std::uint64_t c = 0; c < learnt.cols; ++c) distance += (candidate[c] - row[c]) * (candidate[c] - row[c]);
    if (distance < best_distance) {
      best_distance = distance;
      best = r;
    }
  }
  return best;
}

} // namespace

nearest_learner_h::array_type nearest_learner_h::predict(array_type const& features) const {
  if (answer.size > 0) return answer;
  kestro_assert(learnt_features.size > 0 && features.size == learnt_features.cols,
                "nearest learner: not fitted, or features of another length");
  std::uint64_t const r = nearest_row(learnt_features, features.storage.get());
  array_type out(learnt_targets.cols);
  for (std::uint64_t k = 0; k < learnt_targets.cols; ++k) out.at(k) = learnt_targets.at(r * learnt_targets.cols + k);
  return out;
}

double nearest_learner_h::score(array_type const& features, array_type const& targets) const {
  if (learnt_features.size == 0 || features.rows == 0) return std::numeric_limits<double>::infinity();
  kestro_assert(features.cols == learnt_features.cols && targets.cols == learnt_targets.cols &&
                    targets.rows == features.rows,
                "nearest learner: test samples of another shape than the training samples");
  double total = 0.0;
  for (std::uint64_t i = 0; i < features.rows; ++i) {
    std::uint64_t const r = nearest_row(learnt_features, features.storage.get() + i * features.cols);
    for (std::uint64_t k = 0; k < targets.cols; ++k) {
      double const d = learnt_targets.at(r * targets.cols + k) - targets.at(i * targets.cols + k);
      total += d * d;
    }
  }
  return total / static_cast<double>(features.rows * targets.cols);
}

void nearest_learner_h::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<base_type>(ar);
  base_type::save(ar, version);
}

void nearest_learner_h::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<base_type>(ar);
  base_type::load(ar, version);
}

// --- Python learner binding

namespace {

using kestro::python::ref;

/// What a failed allocation in a callback reports: the text a MemoryError
/// without a message gives, short enough to be assigned without allocating.
char const out_of_memory[] = "MemoryError";

/// Sets the flag and takes the pending Python error's text ("Type: message")
/// as the message.
void report(int& error, std::string& message) {
  error = 1;
  message = kestro::python::take_error_text();
}

/// Runs a callback's `body` and answers its result. A failed allocation in it
/// is reported like a Python MemoryError (flag set, "MemoryError", no Python
/// error left pending) and the answer is a default one; the references the
/// body held are released by then.
template <class Body>
auto reporting_bad_alloc(int& error, std::string& message, Body&& body) -> decltype(body()) {
  using result_type = decltype(body());
  try {
    return body();
  } catch (std::bad_alloc const&) {
    PyErr_Clear();
    error = 1;
    message = out_of_memory;
    return result_type();
  }
}

/// A list of rows (lists of floats) of `array`; null with the error set on
/// failure, OverflowError when there are more rows than a list can hold (an
/// array without columns may have any number). With rows, cols is bounded by
/// the size of the storage.
ref to_rows(array_t<double> const& array) {
  std::uint64_t const rows = array.rows, cols = array.cols;
  if (rows > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_Format(PyExc_OverflowError, "an array of %llu rows is too long for a list",
                 static_cast<unsigned long long>(rows));
    return {};
  }
  ref list(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!list) return {};
  for (std::uint64_t r = 0; r < rows; ++r) {
    ref row(PyList_New(static_cast<Py_ssize_t>(cols)));
    if (!row) return {};
    for (std::uint64_t c = 0; c < cols; ++c) {
      PyObject* value = PyFloat_FromDouble(array.storage.get()[r * cols + c]);
      if (!value) return {};
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), value);
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

/// learner.<method>(*arrays as rows); the result, or null with the flag set.
ref call(PyObject* learner, char const* method, std::initializer_list<array_t<double> const*> arrays, int& error,
         std::string& message) {
  ref args(PyTuple_New(static_cast<Py_ssize_t>(arrays.size())));
  if (!args) {
    report(error, message);
    return {};
  }
  Py_ssize_t i = 0;
  for (auto const* array : arrays) {
    ref rows = to_rows(*array);
    if (!rows) {
      report(error, message);
      return {};
    }
    PyTuple_SET_ITEM(args.get(), i++, rows.release());
  }
  ref const function(PyObject_GetAttrString(learner, method));
  ref result(function ? PyObject_Call(function.get(), args.get(), nullptr) : nullptr);
  if (!result) report(error, message);
  return result;
}

/// The items of what predict answered, as a tuple of their own: converting an
/// item runs its __float__, which may change the learner's list, but not this
/// tuple. Null with the error set; TypeError "predict must return a sequence
/// of floats" when the answer cannot be iterated.
ref items_of(PyObject* answer) {
  if (PyList_Check(answer) || PyTuple_Check(answer)) return ref(PySequence_Tuple(answer));
  ref const iterator(PyObject_GetIter(answer));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_SetString(PyExc_TypeError, "predict must return a sequence of floats");
    }
    return {};
  }
  return ref(PySequence_Tuple(iterator.get()));
}

void fit(PyObject* learner, array_t<double> x, array_t<double> y, int& error, std::string& message) {
  reporting_bad_alloc(error, message, [&] { (void)call(learner, "fit", {&x, &y}, error, message); });
}

array_t<double> predict(PyObject* learner, array_t<double> x, int& error, std::string& message) {
  return reporting_bad_alloc(error, message, [&]() -> array_t<double> {
    ref const result = call(learner, "predict", {&x}, error, message);
    if (!result) return {};
    ref const items = items_of(result.get());
    if (!items) {
      report(error, message);
      return {};
    }
    Py_ssize_t const n = PyTuple_GET_SIZE(items.get());
    array_t<double> out(static_cast<std::uint64_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      double const v = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), k));
      if (v == -1.0 && PyErr_Occurred()) {
        report(error, message);
        return {};
      }
      out.at(static_cast<std::uint64_t>(k)) = v;
    }
    return out;
  });
}

double score(PyObject* learner, array_t<double> x, array_t<double> y, int& error, std::string& message) {
  return reporting_bad_alloc(error, message, [&]() -> double {
    ref const result = call(learner, "score", {&x, &y}, error, message);
    if (!result) return 0.0;
    double const v = PyFloat_AsDouble(result.get());
    if (v == -1.0 && PyErr_Occurred()) report(error, message);
    return v;
  });
}

std::string dumps(PyObject* learner, int& error, std::string& message) {
  return reporting_bad_alloc(error, message, [&]() -> std::string {
    ref const result = call(learner, "dumps", {}, error, message);
    if (!result) return {};
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(result.get(), &bytes, &size) != 0) {
      report(error, message);
      return {};
    }
    return std::string(bytes, static_cast<std::size_t>(size));
  });
}

void loads(PyObject* learner, std::string state, int& error, std::string& message) {
  reporting_bad_alloc(error, message, [&] {
    ref const bytes(PyBytes_FromStringAndSize(state.data(), static_cast<Py_ssize_t>(state.size())));
    ref const result(bytes ? PyObject_CallMethod(learner, "loads", "O", bytes.get()) : nullptr);
    if (!result) report(error, message);
  });
}

} // namespace

void install_python_learner_binding() {
  core::regressor::python_regressor_callbacks table;
  table.fit = &fit;
  table.predict = &predict;
  table.score = &score;
  table.dumps = &dumps;
  table.loads = &loads;
  core::regressor::install_python_regressor_callbacks(table);
}

void register_learner_standins() {
  register_fitting_standins();
  serialization::register_handler_class<nearest_learner_h>();
  serialization::register_handler_class<core::regressor::python_regressor_h<core::regressor_t>>();
}

} // namespace kestro::standins
