// The Python learner binding while memory runs out: an allocation that fails
// inside a callback is reported as the callback's failure, in the estimator's
// usual "Error in '<method>' method: " form, and every reference the callback
// held is given back. This binary replaces the global operator new so that an
// allocation can be made to fail; the learner arms the failure itself, so the
// first C++ allocation after it returns is the one that fails.
#include "python_bridge/python_env.hpp"

#include <string>

#include "core/fitting/python_regressor.hpp"
#include "core/python/ref.hpp"
#include "regressor_fixtures.hpp"

#include "support/failing_allocator.hpp"

namespace {

using namespace regressor_fixtures;
using kestro::core::regressor::python_regressor_h;
using kestro::python::ref;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

/// fail_next_allocation(): the next C++ allocation throws std::bad_alloc.
PyObject* fail_next_allocation(PyObject*, PyObject*) {
  failing_allocator::allocations_left = 0;
  Py_RETURN_NONE;
}
PyMethodDef fail_next_allocation_def = {"fail_next_allocation", fail_next_allocation, METH_NOARGS, nullptr};

char const* const learners = R"(
class Learner:
    answer = None
    def fit(self, x, y):
        pass
    def predict(self, x):
        self.answer = [0.5, 0.25]
        fail_next_allocation()
        return self.answer
    def score(self, x, y):
        return 0.0
    def dumps(self):
        self.answer = bytes(range(60))
        fail_next_allocation()
        return self.answer
    def loads(self, state):
        pass

class Raises(Learner):
    def predict(self, x):
        fail_next_allocation()
        raise ValueError('a message long enough to need memory of its own')
)";

// Each case: the learner class, what is asked of it, the error expected.
TEST(python_learner_out_of_memory, a_failed_allocation_is_the_callbacks_reported_failure) {
  kestro::standins::register_learner_standins();
  kestro::standins::install_python_learner_binding();
  ref globals(kestro_test::new_globals());
  ref function(PyCFunction_New(&fail_next_allocation_def, nullptr));
  ASSERT_EQ(PyDict_SetItemString(globals.get(), "fail_next_allocation", function.get()), 0);
  ASSERT_EQ(kestro_test::run(learners, globals.get()), "");

  struct row {
    char const* name;
    char const* learner;
    bool save;  // else predict
    std::string expected;
  };
  row const rows[] = {
      {"the predicted array", "Learner", false, "Error in 'predict' method: MemoryError"},
      {"the error text", "Raises", false, "Error in 'predict' method: MemoryError"},
      {"the dumped state", "Learner", true, "Error in 'dumps' method: MemoryError"},
  };
  for (auto const& r : rows) {
    setup base({3}, 8, 2);
    regressor_t handle(std::make_unique<python_regressor_h<regressor_t>>(base.models, base.initial, 8, 2));
    ref learner(PyObject_CallNoArgs(PyDict_GetItemString(globals.get(), r.learner)));
    ASSERT_TRUE(learner) << r.name;
    handle.impl->bind_python_object(learner.get());
    std::string const got = error_of([&] {
      if (r.save) {
        archive_bytes([&](auto& ar) { handle.impl->save(ar, 0); });
      } else {
        handle.impl->predict(array_t<double>(3));
      }
    });
    failing_allocator::allocations_left = -1;
    EXPECT_EQ(got, r.expected) << r.name;
    EXPECT_FALSE(PyErr_Occurred()) << r.name;
    PyErr_Clear();
    // What the learner answered is held by the learner alone again.
    ref answer(PyObject_GetAttrString(learner.get(), "answer"));
    if (answer.get() != Py_None) EXPECT_EQ(Py_REFCNT(answer.get()), 2) << r.name;
    handle.impl->unbind_python_object();
  }
}

} // namespace
