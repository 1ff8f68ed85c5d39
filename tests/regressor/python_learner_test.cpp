// The Python-backed estimator from an embedded 3.12 interpreter: callbacks
// through the stand-in binding, the interpreter lock on every path, failures
// reported by the learner, and the learner state in the record.
#include "python_bridge/python_env.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "core/entities/python_hooks.hpp"
#include "core/fitting/python_regressor.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/input_archive.hpp"
#include "regressor_fixtures.hpp"
#include "support/common_capi.hpp"

namespace {

using namespace regressor_fixtures;
using kestro::core::regressor::python_regressor_h;
namespace s = kestro::core::serialization;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

/// The call function of a stand-in kestro.core.common: the learner is the
/// estimator's bound observer too, so its event hooks are called through it.
PyObject* call_method(PyObject* object, std::string method, int* flag) {
  // The null format string calls the method with no arguments. A raised exception leaves the
  // result null, so the flag becomes 1 and the Python error stays pending for the caller. Success
  // never writes the flag, so the caller has to start it at 0.
  PyObject* result = PyObject_CallMethod(object, method.c_str(), nullptr);
  if (!result) *flag = 1;
  return result;
}

/// Puts kestro.core.common with a __pyx_capi__ holding call_method into sys.modules.
void install_common(PyObject* globals) {
  // sys.modules outlives a single test, so setdefault keeps modules that an earlier test or a real
  // import already put there. A failed ASSERT here returns from this helper only, not from SetUp.
  ASSERT_EQ(kestro_test::run(R"(
import sys, types
for name in ("kestro", "kestro.core", "kestro.core.common"):
    sys.modules.setdefault(name, types.ModuleType(name))
)", globals), "");
  // The cast to void* drops the function's type, so the compiler can't check call_method against
  // the signature text. A change to its parameters has to be matched by hand.
  common_capi::set_common_capi(reinterpret_cast<void*>(&call_method), "cy_call_func",
                               kestro::core::entities::python_hooks::call_function_signature);
}

// fit records the rows of x, the columns of x and the columns of y, and predict counts its calls,
// so tests can see what reached the learner. The dumped bytes start with a zero and end with 0xff,
// which would expose code that stops at a terminator or treats the state as text. Boom overrides
// predict and dumps only.
char const* const learners = R"(
class Learner:
    def __init__(self):
        self.fitted = None
        self.loaded = None
        self.calls = 0
    def fit(self, x, y):
        self.fitted = (len(x), len(x[0]), len(y[0]))
    def predict(self, x):
        self.calls += 1
        return [0.5, 0.5]
    def score(self, x, y):
        return 0.25
    def dumps(self):
        return b'\x00state\xff'
    def loads(self, state):
        self.loaded = state
    def on_state_changed(self):
        pass
    def on_value_changed(self):
        pass

class Boom(Learner):
    def predict(self, x):
        raise Exception("boom")
    def dumps(self):
        raise ValueError("no dump")
)";

// Every test runs the learner source in a fresh globals dict, so a class defined by one test is
// not seen by the next. The helpers use the Python API directly, so they must run on a thread that
// holds the interpreter lock.
class python_learner : public ::testing::Test {
protected:
  void SetUp() override {
    kestro::standins::register_learner_standins();
    kestro::standins::install_python_learner_binding();
    globals = kestro_test::new_globals();
    ASSERT_EQ(kestro_test::run(learners, globals), "");
    install_common(globals);
  }
  void TearDown() override { Py_XDECREF(globals); }

  /// A new learner object of class `name` (a new reference).
  PyObject* make(char const* name) {
    // The class is a borrowed reference kept alive by globals, so only the instance is the
    // caller's to release.
    PyObject* type = PyDict_GetItemString(globals, name);
    return PyObject_CallNoArgs(type);
  }
  /// A new learner of the class `L` that `source` defines (a new reference).
  PyObject* make_defined(char const* source) {
    // The source runs in the fixture's globals, which is why it can derive from Learner. Calling
    // this again rebinds L, while objects made earlier keep their own class.
    EXPECT_EQ(kestro_test::run(source, globals), "") << source;
    return make("L");
  }
  // The result is the repr, so expected texts carry Python's own spelling, such as b'...' for
  // bytes. The UTF-8 buffer belongs to the str object and has to be copied into out before that
  // object is released.
  std::string attribute(PyObject* object, char const* name) {
    PyObject* value = PyObject_GetAttrString(object, name);
    PyObject* text = PyObject_Repr(value);
    std::string out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(value);
    return out;
  }

  /// An estimator of a 3-value linear model with the Python-backed learner.
  struct estimator {
    estimator() {
      base.handle = regressor_t(std::make_unique<python_regressor_h<regressor_t>>(base.models, base.initial, 8, 2));
    }
    // The reference form of dynamic_cast throws std::bad_cast if the handle holds another kind of
    // estimator, rather than giving a null to check.
    python_regressor_h<regressor_t>& impl() { return dynamic_cast<python_regressor_h<regressor_t>&>(*base.handle.impl); }
    setup base;
  };

  /// An estimator bound to `object`, a new reference it takes over; unbinds
  /// and releases the object when it goes.
  struct bound_estimator : estimator {
    // Two references exist after this: the one passed in, kept by this struct, and the one the
    // estimator takes when binding. The destructor drops the estimator's first and its own last,
    // and it needs the interpreter lock for both. Copying is deleted because a copy would release
    // the same reference twice.
    explicit bound_estimator(PyObject* object) : learner(object) { impl().bind_python_object(learner); }
    ~bound_estimator() {
      impl().unbind_python_object();
      Py_DECREF(learner);
    }
    bound_estimator(bound_estimator const&) = delete;
    bound_estimator& operator=(bound_estimator const&) = delete;
    PyObject* learner;
  };

  PyObject* globals = nullptr;
};

TEST_F(python_learner, without_an_object_nothing_is_called) {
  estimator e;
  array_t<double> x(3);
  // With no learner the score is infinity, the worst possible loss, and train reports the same
  // value instead of failing.
  EXPECT_EQ(e.impl().score(x, x), std::numeric_limits<double>::infinity());
  array_t<double> const p = e.impl().predict(x);
  EXPECT_EQ(p.size, 0u);
  EXPECT_EQ(p.rows, 0u);
  EXPECT_EQ(p.cols, 0u);
  e.impl().fit(x, x);
  EXPECT_EQ(e.impl().train(true, true), std::numeric_limits<double>::infinity());
  // The empty prediction holds no values for the model's two parameters, so applying it is
  // refused.
  EXPECT_EQ(error_of([&] { e.impl()(e.base.measured(), 0.0); }), "values size mismatch");
}

TEST_F(python_learner, training_and_prediction_go_through_the_learners_methods) {
  bound_estimator e(make("Learner"));
  EXPECT_EQ(e.impl().train(true, true), 0.25);
  // Eight rows of x with 3 values each, and 2 values in each row of y, one for each trained
  // parameter.
  EXPECT_EQ(attribute(e.learner, "fitted"), "(8, 3, 2)");
  e.impl()(e.base.measured(), 0.0);
  // The learner answered 0.5 for both parameters, yet the model holds 5.0 and 0.0, so answers are
  // converted per parameter before they are stored.
  EXPECT_DOUBLE_EQ(value_of(e.base.model(0).a), 5.0);
  EXPECT_DOUBLE_EQ(value_of(e.base.model(0).b), 0.0);
}

TEST_F(python_learner, a_reported_failure_raises_with_its_message_and_releases_the_lock) {
  bound_estimator e(make("Boom"));
  EXPECT_EQ(error_of([&] { e.impl().predict(array_t<double>(3)); }), "Error in 'predict' method: Exception: boom");
  EXPECT_FALSE(PyErr_Occurred());
  // This thread must let go of the lock before it joins the other one. Joining while still holding
  // it would block forever, since the other thread waits for the lock.
  PyThreadState* const saved = PyEval_SaveThread();
  bool other_thread_got_the_lock = false;
  std::thread other([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    other_thread_got_the_lock = true;
    PyGILState_Release(state);
  });
  other.join();
  PyEval_RestoreThread(saved);
  EXPECT_TRUE(other_thread_got_the_lock);
}

TEST_F(python_learner, calls_from_a_thread_without_the_lock_give_it_back_every_time) {
  bound_estimator e(make("Learner"));
  PyThreadState* const saved = PyEval_SaveThread();
  int held_after = 0, answered = 0;
  std::thread worker([&] {
    // The worker never takes the lock itself, so each predict has to acquire and release it.
    // PyGILState_Check gives 1 while the calling thread holds the lock, so one call that kept it
    // would make the sum nonzero.
    for (int k = 0; k < 200; ++k) {
      answered += e.impl().predict(array_t<double>(3)).size == 2;
      held_after += PyGILState_Check();
    }
  });
  worker.join();
  PyEval_RestoreThread(saved);
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(held_after, 0);
  EXPECT_EQ(attribute(e.learner, "calls"), "200");
}

TEST_F(python_learner, a_slot_not_installed_is_an_error_while_an_object_is_bound) {
  bound_estimator e(make("Learner"));
  // The callback table is not tied to an estimator: emptying it affects e, which was bound
  // earlier. It is filled again at the end of the test, before e is destroyed.
  kestro::core::regressor::install_python_regressor_callbacks({});
  array_t<double> x(3);
  EXPECT_EQ(error_of([&] { e.impl().fit(x, x); }), "Error in 'fit' method: callback not installed");
  EXPECT_EQ(error_of([&] { e.impl().score(x, x); }), "Error in 'score' method: callback not installed");
  kestro::standins::install_python_learner_binding();
}

TEST_F(python_learner, loads_receives_exactly_the_bytes_dumps_gave_and_the_archive_object_is_bound) {
  bound_estimator e(make("Learner"));
  std::string const bytes = archive_bytes([&](auto& ar) { s::save_handle(ar, e.base.handle); });
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // give an empty string.
  std::string const state("\x00state\xff", 7);
  // The record ends with an 8-byte length followed by the 7 state bytes, 15 in all. The check
  // comes first because the subtractions below would wrap around on a shorter record.
  ASSERT_GT(bytes.size(), 15u);
  EXPECT_EQ(bytes.substr(bytes.size() - 7), state);
  std::uint64_t length = 0;
  std::memcpy(&length, bytes.data() + bytes.size() - 15, 8);
  EXPECT_EQ(length, 7u);

  PyObject* restored = make("Learner");
  s::binary_input_archive in(bytes.data(), bytes.size());
  // The object has to be on the archive before load_handle runs, since loading passes it the state
  // and binds it. The second archive below reads the same bytes without one and is refused.
  in.archive_python_object = restored;
  regressor_t loaded;
  s::load_handle(in, loaded);
  EXPECT_EQ(in.bytes_left(), 0u);
  EXPECT_EQ(attribute(restored, "loaded"), "b'\\x00state\\xff'");
  EXPECT_EQ(loaded.impl->bound_python_object(), restored);
  EXPECT_EQ(loaded.impl->data_length(), 3u);

  s::binary_input_archive without(bytes.data(), bytes.size());
  regressor_t refused;
  EXPECT_EQ(error_of([&] { s::load_handle(without, refused); }), "Python object is not set");

  // loaded is still alive here, so its reference is dropped explicitly before the test gives up
  // its own.
  loaded.impl->unbind_python_object();
  Py_DECREF(restored);
}

TEST_F(python_learner, save_needs_an_object_and_a_failed_dumps_writes_no_field_of_the_record) {
  estimator e;
  EXPECT_EQ(error_of([&] { archive_bytes([&](auto& ar) { s::save_handle(ar, e.base.handle); }); }),
            "Python object is not set");
  PyObject* learner = make("Boom");
  e.impl().bind_python_object(learner);
  std::string written;
  EXPECT_EQ(error_of([&] {
              std::ostringstream stream;
              try {
                cereal::BinaryOutputArchive ar(stream);
                s::save_handle(ar, e.base.handle);
              } catch (...) {
                // The stream is local to the lambda, so its bytes are copied out before the
                // exception travels on to error_of. The archive has already been destroyed by
                // then.
                written = stream.str();
                throw;
              }
            }),
            "Error in 'dumps' method: ValueError: no dump");
  // Only the handle record's header: class version, pointer id, registered name, class version.
  EXPECT_EQ(written.size(), 4u + 4u + 8u + std::string("test_python_regressor").size() + 4u);
  e.impl().unbind_python_object();
  Py_DECREF(learner);
}

TEST_F(python_learner, a_clone_answers_like_its_source_without_the_learner) {
  bound_estimator e(make("Learner"));
  e.impl().train(true, false);
  std::unique_ptr<regressor_t> copy(e.base.handle.clone());
  EXPECT_EQ(copy->impl->num_train_params(), 2u);
  EXPECT_EQ(copy->impl->data_length(), 3u);
  EXPECT_EQ(copy->impl->x_train().storage, e.impl().x_train().storage);
  // The learner is not shared with the clone, which needs a bind of its own before it can call
  // one.
  EXPECT_EQ(copy->impl->bound_python_object(), nullptr);
}

// What a learner's failure reads like: the Python exception's type and text,
// the type alone when the text is empty or cannot be made; no Python error is
// left pending.
TEST_F(python_learner, a_learners_exception_is_reported_with_its_type) {
  enum class op { fit, predict, score };
  struct row {
    char const* name;
    char const* source;
    op call;
    std::string expected;
  };
  // Some rows fail outside the learner's method body. The generator yields 0.5 and raises only
  // while its items are being read, and that still counts as a predict failure. Odd's __str__
  // raises a second error, which is dropped in favour of the type name. KeyboardInterrupt does not
  // derive from Exception, yet it is reported the same way.
  row const rows[] = {
      {"text", "class L(Learner):\n    def fit(self, x, y): raise ValueError('bad value')\n", op::fit,
       "Error in 'fit' method: ValueError: bad value"},
      {"no text", "class L(Learner):\n    def fit(self, x, y): raise ValueError()\n", op::fit,
       "Error in 'fit' method: ValueError"},
      {"memory", "class L(Learner):\n    def fit(self, x, y): raise MemoryError()\n", op::fit,
       "Error in 'fit' method: MemoryError"},
      {"interrupt", "class L(Learner):\n    def score(self, x, y): raise KeyboardInterrupt()\n", op::score,
       "Error in 'score' method: KeyboardInterrupt"},
      {"text that fails",
       "class Odd(Exception):\n    def __str__(self): raise RuntimeError('no text')\n"
       "class L(Learner):\n    def fit(self, x, y): raise Odd()\n",
       op::fit, "Error in 'fit' method: Odd"},
      {"not iterable", "class L(Learner):\n    def predict(self, x): return 3\n", op::predict,
       "Error in 'predict' method: TypeError: predict must return a sequence of floats"},
      {"iteration fails",
       "class L(Learner):\n    def predict(self, x):\n        yield 0.5\n        raise TypeError('half way')\n",
       op::predict, "Error in 'predict' method: TypeError: half way"},
      {"not a float", "class L(Learner):\n    def score(self, x, y): return 'a'\n", op::score,
       "Error in 'score' method: TypeError: must be real number, not str"},
  };
  array_t<double> x(3);
  for (auto const& r : rows) {
    bound_estimator e(make_defined(r.source));
    std::string const got = error_of([&] {
      switch (r.call) {
        case op::fit: e.impl().fit(x, x); break;
        case op::predict: e.impl().predict(x); break;
        case op::score: e.impl().score(x, x); break;
      }
    });
    EXPECT_EQ(got, r.expected) << r.name;
    EXPECT_FALSE(PyErr_Occurred()) << r.name;
    // Clearing keeps an error left by one failing row from disturbing the next.
    PyErr_Clear();
  }
}

// The items predict reads are those of the answer as it was returned, however
// converting one of them (its __float__) changes the learner's list.
TEST_F(python_learner, predict_reads_the_answer_as_returned_while_its_items_change_the_list) {
  struct row {
    char const* name;
    char const* change;  // run in the first item's __float__, on `answer`
  };
  // Each change runs while item 0 is being converted, with items 1 and 2 still unread. After
  // "cleared" the list is empty, yet 0.25 and 0.125 must still arrive; after "grown" it has 1003
  // items, yet the result keeps size 3.
  row const rows[] = {
      {"cleared", "answer.clear()"},
      {"shrunk", "del answer[1:]"},
      {"items replaced", "answer[:] = [None, None, None]"},
      {"grown", "answer.extend(Item(9.0, '') for _ in range(1000))"},
  };
  for (auto const& r : rows) {
    // The change is pasted between double quotes in the Python source, so it must not contain a
    // double quote itself. The exec gets the very list that predict returned, not a copy.
    std::string const source = std::string(R"py(
class Item:
    def __init__(self, value, change):
        self.value, self.change = value, change
    def __float__(self):
        exec(self.change, {'answer': L.answer, 'Item': Item})
        return self.value
class L(Learner):
    answer = []
    def predict(self, x):
        L.answer = [Item(0.5, ")py") + r.change + R"py("), Item(0.25, ''), Item(0.125, '')]
        return L.answer
)py";
    bound_estimator e(make_defined(source.c_str()));
    array_t<double> p;
    EXPECT_EQ(error_of([&] { p = e.impl().predict(array_t<double>(3)); }), "<no error>") << r.name;
    ASSERT_EQ(p.size, 3u) << r.name;
    EXPECT_EQ(p.at(0), 0.5) << r.name;
    EXPECT_EQ(p.at(1), 0.25) << r.name;
    EXPECT_EQ(p.at(2), 0.125) << r.name;
  }
}

// An array of more rows than a list can hold is refused before any list is
// made; at the limit itself the list cannot be allocated.
TEST_F(python_learner, arrays_too_long_for_a_list_are_refused) {
  struct row {
    std::uint64_t rows;
    std::string expected;
  };
  // On a 64-bit build this is 9223372036854775807. Being unsigned, longest + 1 gives the
  // 9223372036854775808 in the expected text instead of overflowing.
  constexpr auto longest = static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
  row const rows[] = {
      {longest, "Error in 'predict' method: MemoryError"},
      {longest + 1,
       "Error in 'predict' method: OverflowError: an array of 9223372036854775808 rows is too long for a list"},
      {UINT64_MAX,
       "Error in 'predict' method: OverflowError: an array of 18446744073709551615 rows is too long for a list"},
  };
  bound_estimator e(make("Learner"));
  for (auto const& r : rows) {
    array_t<double> x;
    // Zero columns make the element count 0 whatever the row count, so the huge shapes need no
    // storage.
    x.reshape(r.rows, 0);  // no element: any number of empty rows
    EXPECT_EQ(error_of([&] { e.impl().predict(x); }), r.expected) << r.rows;
    EXPECT_FALSE(PyErr_Occurred()) << r.rows;
    PyErr_Clear();
  }
  // All three rows fail while the argument is being built, so the learner's predict is never
  // entered.
  EXPECT_EQ(attribute(e.learner, "calls"), "0");
}

// A C++ thread that does not hold the interpreter lock (a training thread)
// may drop the estimator's last handle or unbind its learner: the learner's
// reference is released all the same, under the lock taken for it.
TEST_F(python_learner, a_thread_without_the_lock_releases_the_bound_learner) {
  struct row {
    char const* name;
    bool unbind;  // else the last handle goes
  };
  for (row const& c : {row{"last handle dropped", false}, row{"learner unbound", true}}) {
    SCOPED_TRACE(c.name);
    PyObject* learner = make("Learner");
    // Counts are compared with this starting value rather than a fixed number, so only the
    // estimator's own reference matters.
    Py_ssize_t const own = Py_REFCNT(learner);
    // A plain estimator is used because bound_estimator's destructor also calls Py_DECREF
    // directly, which the worker may not do without the lock.
    auto e = std::make_unique<estimator>();
    e->impl().bind_python_object(learner);
    ASSERT_EQ(Py_REFCNT(learner), own + 1);
    // The lock has to be free before the join, or the worker would wait for it while this thread
    // waits for the worker.
    PyThreadState* const saved = PyEval_SaveThread();
    std::thread worker([&] {
      if (c.unbind) e->impl().unbind_python_object();
      else e.reset();
    });
    worker.join();
    PyEval_RestoreThread(saved);
    EXPECT_EQ(Py_REFCNT(learner), own);
    // In the unbind case this destroys the estimator, now without a learner; in the other case the
    // pointer is already null and nothing happens. The count is checked before this, so it shows
    // the worker's release alone.
    e.reset();
    Py_DECREF(learner);
  }
}

} // namespace
