// The visit callbacks of the iterators module in the failures a Python test
// cannot stage: a failure that cannot be stored in the visit state still
// answers -1 (the error goes to the unraisable-exception hook), and a C++
// allocation failure while wrapping becomes a stored MemoryError. This binary
// replaces the global operator new so that an allocation can be made to fail.
// The packages come from the build tree's package folder (<build>/python).
#include <Python.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/python/ref.hpp"
#include "iterators/module_internal.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "project_session_dispatch/wrapper_types.hpp"
#include "python_bridge/python_env.hpp"
#include "scattering/shape.hpp"
#include "standins/impl/free_parameter.hpp"
#include "tests/entities/fixture_tree.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

using kestro::python::ref;
namespace visitors = kestro::iterators_module;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

// Each test starts with empty call and unraisable lists, because SetUp rebinds both.
// sys.unraisablehook belongs to the whole interpreter, so SetUp installs it again with a lambda
// that appends to the current test's list.
class Visitors : public ::testing::Test {
protected:
  // The package folder goes on sys.path before import_wrapper_types runs. A fatal failure in any
  // of these steps keeps the test body from running on a half-prepared interpreter.
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    std::string const code = "import sys, types\nsys.path.insert(0, '" + kestro_test::package_root() + "')\n" + R"(
calls = []
def record(*args):
    calls.append(args)
def refuse(*args):
    calls.append(args)
    raise ValueError("refused")
unraisable = []
sys.unraisablehook = lambda info: unraisable.append((info.exc_type.__name__, info.object))
)";
    ASSERT_EQ(kestro_test::run(code.c_str(), globals.get()), "");
    ASSERT_EQ(visitors::make_state_keys(), 0);
    ASSERT_EQ(kestro::session_dispatch::import_wrapper_types(true), 0) << kestro_test::take_error();
  }

  // A failing expression records a non-fatal failure and returns an empty ref, so a test that goes
  // on passes null to its next call.
  ref eval(char const* expression) {
    ref result(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    EXPECT_TRUE(result) << kestro_test::take_error();
    return result;
  }

  /// A new visit state over the global callable `name`.
  ref state_of(char const* name) { return ref(visitors::new_visit_state(eval(name).get())); }

  ref globals;
  kestro::core::parameter_t parameter = kestro::standins::free_parameter("p", 1.0, 0.0, 2.0);
};

// Three calls answer 0 but only the first reaches record: a tree node has no kind to wrap, whether
// it comes as the entity or as the owner of a setting.
TEST_F(Visitors, ACallReportsANewWrapperAndAnEntityOfNoKindIsSkipped) {
  ref state = state_of("record");
  EXPECT_EQ(visitors::_call_python_entity_visitor(&parameter, state.get()), 0);
  fixture::tree t;
  EXPECT_EQ(visitors::_call_python_entity_visitor(t.root.as_entity(), state.get()), 0);
  EXPECT_EQ(visitors::_call_python_setting_visitor(t.root.as_entity(), &t.root.impl->name_setting, state.get()), 0);
  EXPECT_FALSE(PyErr_Occurred());
  ref seen = eval("[(type(a[0]).__name__, a[0].get_hash_int()) for a in calls]");
  // The format builds a list holding one tuple, so the comparison checks the number of calls as
  // well as the wrapper type and the hash.
  ref expected(Py_BuildValue("[(sk)]", "parameter_obj", parameter.get_hash_int()));
  EXPECT_EQ(PyObject_RichCompareBool(seen.get(), expected.get(), Py_EQ), 1);
  EXPECT_EQ(PyDict_GetItemString(state.get(), "exc"), Py_None);
}

// A mapping proxy can be read but not written: func is found and raises ValueError, then storing
// that under exc raises TypeError. The hook sees only the TypeError, with the callback's name as
// its object.
TEST_F(Visitors, AFailureThatCannotBeStoredStillEndsTheVisit) {
  ref state = eval("types.MappingProxyType({'func': refuse, 'exc': None})");
  EXPECT_EQ(visitors::_call_python_entity_visitor(&parameter, state.get()), -1);
  EXPECT_FALSE(PyErr_Occurred());
  ref reported = eval("unraisable");
  ref expected(Py_BuildValue("[(ss)]", "TypeError", "kestro.iterators._call_python_entity_visitor"));
  EXPECT_EQ(PyObject_RichCompareBool(reported.get(), expected.get(), Py_EQ), 1);

  fixture::tree t;
  ref settings_state = eval("types.MappingProxyType({'func': refuse, 'exc': None})");
  kestro::core::setting_t label = t.root.impl->name_setting;
  // The owner must be of a reported kind, or the setting visitor would skip it and answer 0. box
  // has to outlive owner, which is a raw pointer into the wrapped object.
  ref box = eval("__import__('kestro.scattering.geometry', fromlist=['gbox']).gbox()");
  auto* owner = kestro::session_dispatch::_entity_iface_of(box.get());
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(visitors::_call_python_setting_visitor(owner, &label, settings_state.get()), -1);
  EXPECT_FALSE(PyErr_Occurred());
  ref second = eval("unraisable[-1][1]");
  EXPECT_STREQ(PyUnicode_AsUTF8(second.get()), "kestro.iterators._call_python_setting_visitor");
}

// The state, box and label are built while allocation still works, so the failure falls inside the
// visitor call alone.
TEST_F(Visitors, AnAllocationFailureWhileWrappingIsAStoredMemoryError) {
  ref box = eval("__import__('kestro.scattering.geometry', fromlist=['gbox']).gbox()");
  auto* owner = kestro::session_dispatch::_entity_iface_of(box.get());
  ASSERT_NE(owner, nullptr);
  kestro::core::setting_t label = fixture::tree().root.impl->name_setting;
  // 0 wraps a parameter, 1 an owner with its setting, 2 the box as an entity.
  for (int which : {0, 1, 2}) {
    ref state = state_of("record");
    allocations_left = 0;
    int const answer = which == 0   ? visitors::_call_python_entity_visitor(&parameter, state.get())
                       : which == 1 ? visitors::_call_python_setting_visitor(owner, &label, state.get())
                                    : visitors::_call_python_entity_visitor(owner, state.get());
    // Lifted before the checks, which may allocate themselves.
    allocations_left = -1;
    EXPECT_EQ(answer, -1) << which;
    EXPECT_FALSE(PyErr_Occurred());
    // The reference is borrowed from the state. If nothing had been stored, exc would still be
    // None and the MemoryError match below would fail.
    PyObject* stored = PyDict_GetItemString(state.get(), "exc");
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(stored, PyExc_MemoryError)) << Py_TYPE(stored)->tp_name;
  }
  // The list is shared by all three passes; zero entries show that record was never reached, so
  // the error came from before the Python call.
  ref calls = eval("len(calls)");
  EXPECT_EQ(PyLong_AsLong(calls.get()), 0);
}

} // namespace
