// The shared start-up machinery: one interpreter per process, no
// re-initialisation, the "init <module>" traceback entry and a fresh start
// after a failure, sibling type imports with their size checks, and function
// tables published in and read from a type's dictionary.
#include "core/python/startup.hpp"

#include "core/python/ref.hpp"
#include "python_bridge/python_env.hpp"

namespace {

using kestro::python::module_state;
using kestro::python::ref;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

// Shared by the tests of this binary, so a test sets it to 0 before it counts.
int body_runs = 0;
int counting_body(PyObject*) {
  ++body_runs;
  return 0;
}
// Keeps the convention for module bodies: an exception is set whenever -1 is returned.
int failing_body(PyObject*) {
  PyErr_SetString(PyExc_ValueError, "body failed");
  return -1;
}

// PyModule_New does not enter the module in sys.modules, so an entry found there later was made by
// module_exec.
ref new_module(char const* name) { return ref(PyModule_New(name)); }

TEST(PyModuleExec, RunsOnceAndRefusesAnotherModuleObject) {
  module_state state{"fake", "kestro.fake_once"};
  ref first = new_module("kestro.fake_once");
  body_runs = 0;
  ASSERT_EQ(kestro::python::module_exec(state, first.get(), &counting_body), 0) << kestro_test::take_error();
  // The same module object again is a success that skips the body, which is why body_runs stays at
  // 1.
  EXPECT_EQ(kestro::python::module_exec(state, first.get(), &counting_body), 0);
  EXPECT_EQ(body_runs, 1);
  EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "kestro.fake_once"), first.get());

  // Same name but another object: the refusal goes by the identity of the module object held in
  // the state, and it comes before the body could run a second time.
  ref second = new_module("kestro.fake_once");
  EXPECT_EQ(kestro::python::module_exec(state, second.get(), &counting_body), -1);
  EXPECT_EQ(kestro_test::take_error(),
            "RuntimeError: Module 'fake' has already been imported. Re-initialisation is not supported.");
  EXPECT_EQ(body_runs, 1);
  // The interpreter outlives the test, so the fake entry is taken out of sys.modules by hand, and
  // Py_CLEAR gives up the reference held in the state.
  PyDict_DelItemString(PyImport_GetModuleDict(), "kestro.fake_once");
  Py_CLEAR(state.module);
}

TEST(PyModuleExec, FailureAddsInitEntryAndForgetsTheModule) {
  module_state state{"fake", "kestro.fake_fail"};
  ref first = new_module("kestro.fake_fail");
  ASSERT_EQ(kestro::python::module_exec(state, first.get(), &failing_body), -1);
  EXPECT_EQ(state.module, nullptr);
  // The exception object itself is needed for its traceback; take_error would reduce it to text.
  // The C body has no Python frame of its own, so the name read through tb_frame, f_code and
  // co_name is that of the added entry.
  ref exc(PyErr_GetRaisedException());
  ASSERT_TRUE(exc);
  ref tb(PyException_GetTraceback(exc.get()));
  ASSERT_TRUE(tb);
  ref frame(PyObject_GetAttrString(tb.get(), "tb_frame"));
  ref code(PyObject_GetAttrString(frame.get(), "f_code"));
  ref name(PyObject_GetAttrString(code.get(), "co_name"));
  EXPECT_STREQ(PyUnicode_AsUTF8(name.get()), "init kestro.fake_fail");

  // A later attempt starts afresh on a new module object.
  ref second = new_module("kestro.fake_fail");
  body_runs = 0;
  EXPECT_EQ(kestro::python::module_exec(state, second.get(), &counting_body), 0) << kestro_test::take_error();
  EXPECT_EQ(body_runs, 1);
  // The state holds the second object, which shows that the failed first attempt left nothing
  // behind to refuse it.
  EXPECT_EQ(state.module, second.get());
  PyDict_DelItemString(PyImport_GetModuleDict(), "kestro.fake_fail");
  Py_CLEAR(state.module);
}

TEST(PyModuleCreate, HandsOutTheExecutedModuleAndRefusesAnotherInterpreter) {
  module_state state{"fake", "kestro.fake_create"};
  ref globals(kestro_test::new_globals());
  // A namespace object with nothing but a name is enough of a spec for module_create here.
  ASSERT_EQ(kestro_test::run("import types\nmodule_spec = types.SimpleNamespace(name='kestro.fake_create')\n", globals.get()),
            "");
  PyObject* module_spec = PyDict_GetItemString(globals.get(), "module_spec");
  ref made(kestro::python::module_create(state, module_spec));
  ASSERT_TRUE(made) << kestro_test::take_error();
  EXPECT_STREQ(PyModule_GetName(made.get()), "kestro.fake_create");
  // The first creation records the id of the running interpreter, and later calls are compared
  // with it.
  EXPECT_GE(state.interpreter_id, 0);

  ASSERT_EQ(kestro::python::module_exec(state, made.get(), &counting_body), 0);
  // Once a module has been executed, creation hands out that same object with a new reference
  // instead of building another, hence the second ref.
  ref again(kestro::python::module_create(state, module_spec));
  EXPECT_EQ(again.get(), made.get());

  state.interpreter_id += 1;  // as if another interpreter had imported first
  // The interpreter check comes first: the state still holds an executed module, but it must not
  // be handed out to another interpreter.
  EXPECT_EQ(kestro::python::module_create(state, module_spec), nullptr);
  EXPECT_EQ(kestro_test::take_error(),
            "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.");
  PyDict_DelItemString(PyImport_GetModuleDict(), "kestro.fake_create");
  Py_CLEAR(state.module);
}

// Puts a made-up module straight into sys.modules, so that import finds it without any file. Base
// is the built-in object type, whose instance size C code can read, and number is there as an
// attribute that is no type.
class PySiblingTypeImport : public ::testing::Test {
protected:
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    ASSERT_EQ(kestro_test::run("import sys, types\n"
                               "m = types.ModuleType('fake_sibling')\n"
                               "class Plain:\n    pass\n"
                               "m.Base = object\n"
                               "m.Plain = Plain\n"
                               "m.number = 5\n"
                               "sys.modules['fake_sibling'] = m\n",
                               globals.get()),
              "");
  }
  // Without this the fake module would stay importable for later tests, since they share the
  // interpreter.
  void TearDown() override { PyDict_DelItemString(PyImport_GetModuleDict(), "fake_sibling"); }

  ref globals;
};

TEST_F(PySiblingTypeImport, ChecksTypeAndInstanceSize) {
  Py_ssize_t const object_size = PyBaseObject_Type.tp_basicsize;
  // import_type returns a new reference, which the ref releases.
  ref same(reinterpret_cast<PyObject*>(kestro::python::import_type("fake_sibling", "Base", object_size)));
  EXPECT_EQ(same.get(), reinterpret_cast<PyObject*>(&PyBaseObject_Type));

  // An actual type smaller than expected is an error, because code built for the larger layout
  // would reach past the end of the instance. With an object size of 16, for example, 24 is
  // expected and 16 is found.
  EXPECT_EQ(kestro::python::import_type("fake_sibling", "Base", object_size + 8), nullptr);
  EXPECT_EQ(kestro_test::take_error(),
            "ValueError: fake_sibling.Base size changed, may indicate binary incompatibility. Expected " +
                std::to_string(object_size + 8) + " from C header, got " + std::to_string(object_size) +
                " from PyObject");

  // The size 32 plays no part in the last three calls: each fails on the type check, the attribute
  // lookup or the import before sizes matter.
  EXPECT_EQ(kestro::python::import_type("fake_sibling", "number", 32), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "TypeError: fake_sibling.number is not a type object");

  EXPECT_EQ(kestro::python::import_type("fake_sibling", "missing", 32), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "AttributeError: module 'fake_sibling' has no attribute 'missing'");

  EXPECT_EQ(kestro::python::import_type("no_such_sibling_module", "T", 32), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "ModuleNotFoundError: No module named 'no_such_sibling_module'");
}

TEST_F(PySiblingTypeImport, LargerTypeWarnsAndWarningsAsErrorsFail) {
  Py_ssize_t const object_size = PyBaseObject_Type.tp_basicsize;
  ASSERT_EQ(kestro_test::run("import warnings\nwarnings.simplefilter('error')\n", globals.get()), "");
  // A type larger than expected only warns, since the known fields still fit. The 'error' filter
  // turns that warning into an exception, and import_type must then return null with it pending.
  EXPECT_EQ(kestro::python::import_type("fake_sibling", "Base", object_size - 8), nullptr);
  EXPECT_EQ(kestro_test::take_error(),
            "RuntimeWarning: fake_sibling.Base size changed, may indicate binary incompatibility. Expected " +
                std::to_string(object_size - 8) + " from C header, got " + std::to_string(object_size) +
                " from PyObject");
  ASSERT_EQ(kestro_test::run("warnings.simplefilter('ignore')\n", globals.get()), "");
  // The same call under 'ignore' succeeds, so only the warning filter decided the failure above.
  ref accepted(reinterpret_cast<PyObject*>(kestro::python::import_type("fake_sibling", "Base", object_size - 8)));
  EXPECT_TRUE(accepted) << kestro_test::take_error();
  // Warning filters belong to the whole interpreter, so they are cleared before another test runs.
  ASSERT_EQ(kestro_test::run("warnings.resetwarnings()\n", globals.get()), "");
}

TEST_F(PySiblingTypeImport, FunctionTableRoundTripAndMissingTable) {
  // A new reference, paired with the Py_DECREF at the end of the test.
  auto* plain = reinterpret_cast<PyTypeObject*>(
      PyObject_GetAttrString(PyDict_GetItemString(globals.get(), "m"), "Plain"));
  ASSERT_NE(plain, nullptr);
  // Nothing has been published yet, so the lookup in the type's dictionary fails with the key's
  // name.
  EXPECT_EQ(kestro::python::import_table(plain), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "KeyError: '__pyx_vtable__'");

  // Static, because the type keeps the bare address and may outlive this function. The round trip
  // compares addresses; the two numbers are not read.
  static int const table[2] = {1, 2};
  ASSERT_EQ(kestro::python::publish_table(plain, table), 0);
  EXPECT_EQ(kestro::python::import_table(plain), table);

  // A capsule with a name is not a function table.
  ref named(PyCapsule_New(const_cast<int*>(table), "named", nullptr));
  // Setting the attribute replaces the capsule published above, so the next import_table meets the
  // named one.
  ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject*>(plain), "__pyx_vtable__", named.get()), 0);
  EXPECT_EQ(kestro::python::import_table(plain), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "ValueError: PyCapsule_GetPointer called with incorrect name");
  Py_DECREF(plain);
}

} // namespace
