// The Python-backed estimator: callbacks under the interpreter lock, and its record.
#include "core/fitting/python_regressor.hpp"

#include <Python.h>

#include <atomic>
#include <limits>

#include <cereal/archives/binary.hpp>

#include "core/python/ref.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/entity_records.hpp"

namespace kestro::core::regressor {

namespace {

/// The slots of this module's table. Written by the binding at import, read
/// by any thread that trains or predicts.
struct callback_slots {
  std::atomic<decltype(python_regressor_callbacks::fit)> fit{nullptr};
  std::atomic<decltype(python_regressor_callbacks::predict)> predict{nullptr};
  std::atomic<decltype(python_regressor_callbacks::score)> score{nullptr};
  std::atomic<decltype(python_regressor_callbacks::dumps)> dumps{nullptr};
  std::atomic<decltype(python_regressor_callbacks::loads)> loads{nullptr};
};

callback_slots& slots() {
  static callback_slots table;
  return table;
}

/// Holds the interpreter lock while it lives (taken whether or not the thread
/// holds it already, given back on every path out). A thread that the
/// interpreter ends at exit unwinds through here without a thread state and
/// has nothing to give back.
class interpreter_lock {
public:
  interpreter_lock() : state(PyGILState_Ensure()) {}
  ~interpreter_lock() {
    if (kestro::python::holds_thread_state()) PyGILState_Release(state);
  }
  interpreter_lock(interpreter_lock const&) = delete;
  interpreter_lock& operator=(interpreter_lock const&) = delete;

private:
  PyGILState_STATE state;
};

/// Calls `callback` (a slot of the table) with the learner, the further
/// arguments, the flag and the message under the interpreter lock, and turns
/// a missing slot or a reported failure into "Error in '<method>' method: ...".
/// The lock is given back before anything is raised.
template <class Callback, class... Args>
auto call_learner(char const* method, Callback callback, PyObject* learner, Args&&... args) {
  std::string const prefix = std::string("Error in '") + method + "' method: ";
  if (!callback) kestro_throw(prefix + "callback not installed");
  int error = 0;
  std::string message;
  using result_type = decltype(callback(learner, std::forward<Args>(args)..., error, message));
  if constexpr (std::is_void_v<result_type>) {
    {
      interpreter_lock const lock;
      callback(learner, std::forward<Args>(args)..., error, message);
    }
    if (error != 0) kestro_throw(prefix + message);
  } else {
    result_type result{};
    {
      interpreter_lock const lock;
      result = callback(learner, std::forward<Args>(args)..., error, message);
    }
    if (error != 0) kestro_throw(prefix + message);
    return result;
  }
}

} // namespace

void install_python_regressor_callbacks(python_regressor_callbacks const& callbacks) noexcept {
  auto& table = slots();
  table.fit.store(callbacks.fit);
  table.predict.store(callbacks.predict);
  table.score.store(callbacks.score);
  table.dumps.store(callbacks.dumps);
  table.loads.store(callbacks.loads);
}

python_regressor_callbacks installed_python_regressor_callbacks() noexcept {
  auto& table = slots();
  python_regressor_callbacks out;
  out.fit = table.fit.load();
  out.predict = table.predict.load();
  out.score = table.score.load();
  out.dumps = table.dumps.load();
  out.loads = table.loads.load();
  return out;
}

template <class H>
python_regressor_h<H>::~python_regressor_h() = default;

// Without a bound learner no call into Python is made, and so the lock is not
// taken either: an estimator without learner also works where no interpreter
// runs.
template <class H>
void python_regressor_h<H>::fit(array_type const& features, array_type const& targets) const {
  PyObject* const learner = this->bound_python_object();
  if (!learner) return;
  call_learner("fit", slots().fit.load(), learner, array_type(features), array_type(targets));
}

template <class H>
typename python_regressor_h<H>::array_type python_regressor_h<H>::predict(array_type const& features) const {
  PyObject* const learner = this->bound_python_object();
  if (!learner) {
    array_type empty;
    empty.rows = 0;
    return empty;
  }
  return call_learner("predict", slots().predict.load(), learner, array_type(features));
}

template <class H>
double python_regressor_h<H>::score(array_type const& features, array_type const& targets) const {
  PyObject* const learner = this->bound_python_object();
  if (!learner) return std::numeric_limits<double>::infinity();
  return call_learner("score", slots().score.load(), learner, array_type(features), array_type(targets));
}

template <class H>
void python_regressor_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  PyObject* const learner = this->bound_python_object();
  kestro_assert(learner != nullptr, "Python object is not set");
  std::string const state = call_learner("dumps", slots().dumps.load(), learner);
  serialization::save_class_version<abc_regressor_h<H>>(ar);
  abc_regressor_h<H>::save(ar, version);
  serialization::save_string(ar, state);
}

template <class H>
void python_regressor_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_regressor_h<H>>(ar);
  abc_regressor_h<H>::load(ar, version);
  // The learner is the archive's one Python object: every Python-backed
  // estimator loaded from one archive restores its state into that same
  // object, and the handle record binds it to each of them afterwards, so
  // they all share one learner (a limit of the record, which names no object
  // of its own).
  PyObject* const learner = serialization::archive_python_object(ar);
  kestro_assert(learner != nullptr, "Python object is not set");
  std::string state;
  serialization::load_string(ar, state);
  call_learner("loads", slots().loads.load(), learner, std::move(state));
}

template class python_regressor_h<regressor_t>;

} // namespace kestro::core::regressor
