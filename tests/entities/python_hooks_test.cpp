// The bound Python observer of entity implementations, with the embedded
// interpreter and a fake kestro.core.common whose __pyx_capi__ carries the
// call function defined here.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/entities/python_hooks.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "fixture_tree.hpp"
#include "support/common_capi.hpp"

// The embedded interpreter is never finalised; what it allocates for itself is
// no leak of the code under test (leaks of our own code are still reported).
extern "C" __attribute__((visibility("default"))) char const* __lsan_default_suppressions() {
  return "leak:libpython3.12\n";
}

namespace {

using namespace fixture;
namespace hooks = kestro::core::entities::python_hooks;
namespace s = kestro::core::serialization;

// The interpreter is started once, before the first test. The argument 0 keeps Python from
// installing its signal handlers, and the check tolerates an interpreter that is already running.
class python_environment : public ::testing::Environment {
public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS as GoogleTest
// requires. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new python_environment);

// The fake is reached through a plain function pointer that carries no context, so its log and its
// chosen result live in globals that tests must reset.
std::vector<std::string> methods_called;
PyObject* returned_object = nullptr;

/// The call function of the fake kestro.core.common: calls the named method,
/// sets the flag when it raised (leaving its error pending).
PyObject* fake_call(PyObject* object, std::string method, int* flag) {
  // The name is logged before the call, so a method that raises is recorded as well.
  methods_called.push_back(method);
  PyObject* result = PyObject_CallMethod(object, method.c_str(), nullptr);
  if (!result) {
    *flag = 1;
    // Returning null without touching the error leaves the observer's exception set, which a later
    // test looks for.
    return nullptr;
  }
  Py_DECREF(result);
  // The caller receives a new reference in both cases: to the chosen object when a test set one,
  // otherwise to None.
  return returned_object ? Py_NewRef(returned_object) : Py_NewRef(Py_None);
}

// The code runs in __main__, whose globals persist from one test to the next. The returned
// dictionary is borrowed and must not be released. A script error is printed and cleared, not
// reported to the caller.
PyObject* run(char const* code) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (!result) PyErr_Print();
  Py_XDECREF(result);
  return globals;
}

/// A new reference to a global of __main__.
PyObject* global(char const* name) { return Py_NewRef(PyDict_GetItemString(run(""), name)); }

class python_hooks : public ::testing::Test {
protected:
  // The log is emptied and the classes are defined anew before each test. Observer keeps its calls
  // per instance, so two observers do not mix their records.
  void SetUp() override {
    methods_called.clear();
    run(R"(
import sys, types
class Observer:
    def __init__(self):
        self.calls = []
        self.child = None
    def on_state_changed(self):
        self.calls.append("state")
    def on_value_changed(self):
        self.calls.append("value")
class Failing:
    def on_state_changed(self):
        raise ValueError("state boom")
    def on_value_changed(self):
        raise ValueError("value boom")
)");
  }

  /// Installs kestro.core.common with a __pyx_capi__ holding `capsule_name`
  /// under `entry`.
  static void install_common(char const* entry = "cy_call_func",
                             char const* capsule_name = hooks::call_function_signature) {
    // The parent packages are put in place too, since importing a dotted name goes through its
    // parents. Fresh modules replace those of an earlier install, so a second call in the same
    // test starts from an empty module.
    run(R"(
for name in ("kestro", "kestro.core", "kestro.core.common"):
    sys.modules[name] = types.ModuleType(name)
)");
    common_capi::set_common_capi(reinterpret_cast<void*>(&fake_call), entry, capsule_name);
  }

  // List items are borrowed references and are copied into strings, so the one reference to
  // release is that of the list.
  static std::vector<std::string> calls_of(PyObject* observer) {
    std::vector<std::string> out;
    PyObject* calls = PyObject_GetAttrString(observer, "calls");
    for (Py_ssize_t i = 0; i < PyList_Size(calls); ++i) out.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(calls, i)));
    Py_DECREF(calls);
    return out;
  }

  // Other exception types pass through and fail the test. "no error" stands for an action that
  // returned normally, so a comparison with an expected message fails readably.
  static std::string message_of(std::function<void()> const& action) {
    try {
      action();
    } catch (kestro::kestro_exc const& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(python_hooks, observer_hears_its_own_events_with_the_right_method) {
  install_common();
  tree t;
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  t.root.impl->bind_python_object(observer);
  set_value(t.hidden, 2);  // climbs to the root as 101
  t.grandchild.set_name("renamed");  // climbs to the root as 100
  EXPECT_EQ(calls_of(observer), (std::vector<std::string>{"value", "state"}));
  EXPECT_EQ(methods_called, (std::vector<std::string>{"on_value_changed", "on_state_changed"}));
  EXPECT_NE(hooks::fetched_call_function(), nullptr);
  t.root.impl->unbind_python_object();
  Py_DECREF(observer);
}

TEST_F(python_hooks, an_observer_on_top_of_a_doubling_graph_hears_each_change_once) {
  // x = x + x, thirty times: 2^30 paths from the parameter to the top.
  install_common();
  tree t;
  node_t x = make_node("x0", {t.a}, {});
  // The new node holds the previous one as both of its children, which keeps it alive after x
  // moves on.
  for (int i = 0; i < 30; ++i) x = make_node("x", {}, {x, x});
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  x.impl->bind_python_object(observer);
  // Three changes must give exactly three calls; a relay that followed every path would call the
  // observer about a billion times for each.
  set_value(t.a, 2);
  set_value(t.a, 3);
  t.a.dispatch_state_changed();
  EXPECT_EQ(calls_of(observer), (std::vector<std::string>{"value", "value", "state"}));
  x.impl->unbind_python_object();
  Py_DECREF(observer);
}

TEST_F(python_hooks, a_reported_error_gives_the_exact_message_after_every_cache_is_marked_stale) {
  install_common();
  tree t;
  PyObject* failing = PyObject_CallNoArgs(global("Failing"));
  auto& root = impl_of(t.root);
  (void)t.root.num_of_parameters();
  (void)root.constraints();
  // The counts and constraints are asked for before this, so their caches are filled and the later
  // checks can see them turn stale. Binding comes afterwards, so the failing hook is present for
  // the dispatches under test.
  root.bind_python_object(failing);
  event_counter events(t.root);
  EXPECT_EQ(message_of([&] { t.root.dispatch_state_changed(); }), "Python 'on_state_changed' method returned error");
  EXPECT_FALSE(root.parameters_count_valid);
  EXPECT_FALSE(root.constraints_cache_valid);
  EXPECT_FALSE(root.parameters_inherited);
  EXPECT_EQ(events.state, 0);  // the failing own hook ends the emission
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));  // the observer's own error stays pending
  // The pending error has to be cleared before the next dispatch, or the following Python call
  // would start with an exception already set.
  PyErr_Clear();
  EXPECT_EQ(message_of([&] { t.root.dispatch_value_changed(); }), "Python 'on_value_changed' method returned error");
  PyErr_Clear();
  // set_name keeps the text when the events fail
  EXPECT_EQ(message_of([&] { t.root.set_name("kept"); }), "Python 'on_state_changed' method returned error");
  PyErr_Clear();
  // The new name was stored before its event was sent, so it remains although the caller saw an
  // exception.
  EXPECT_EQ(t.root.name(), "kept");
  root.unbind_python_object();
  Py_DECREF(failing);
}

TEST_F(python_hooks, binding_counts_references_and_takes_the_new_one_first) {
  PyObject* first = PyObject_CallNoArgs(global("Observer"));
  PyObject* second = PyObject_CallNoArgs(global("Observer"));
  // The base count includes the test's own reference, so each later check measures what the
  // binding adds.
  Py_ssize_t const base = Py_REFCNT(first);
  {
    parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
    p.impl->bind_python_object(first);
    EXPECT_EQ(Py_REFCNT(first), base + 1);
    // Binding the object that is already bound leaves the count at one extra, not two.
    p.impl->bind_python_object(first);
    EXPECT_EQ(Py_REFCNT(first), base + 1);
    p.impl->bind_python_object(second);
    EXPECT_EQ(Py_REFCNT(first), base);
    EXPECT_EQ(Py_REFCNT(second), base + 1);
    p.impl->bind_python_object(nullptr);
    EXPECT_EQ(Py_REFCNT(second), base);
    EXPECT_EQ(p.impl->bound_python_object(), nullptr);
    // The object is bound once more so that the end of the block has a reference to give back.
    p.impl->bind_python_object(first);
  }  // the implementation's destruction releases its reference
  EXPECT_EQ(Py_REFCNT(first), base);

  // The new object is kept alive only by the old one: binding it must not
  // release the old one (and with it the new one) first.
  PyObject* inner = PyObject_CallNoArgs(global("Observer"));
  PyObject_SetAttrString(first, "child", inner);
  Py_DECREF(inner);  // now owned by `first` alone
  parameter_t q = kestro::standins::free_parameter("q", 1, 0, 2);
  q.impl->bind_python_object(first);
  Py_DECREF(first);  // now owned by the implementation alone
  // This works only if the new object's reference is taken first. Releasing `first` destroys it
  // and its "child" attribute, which until now held the sole reference to `inner`.
  q.impl->bind_python_object(inner);
  // The single reference left is the implementation's own; reading an attribute next shows that
  // the object is still usable.
  EXPECT_EQ(Py_REFCNT(inner), 1);
  EXPECT_TRUE(PyObject_HasAttrString(inner, "calls"));
  q.impl->unbind_python_object();
  Py_DECREF(second);
}

TEST_F(python_hooks, the_call_result_is_not_released) {
  install_common();
  PyObject* sentinel = PyObject_CallNoArgs(global("Observer"));
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  Py_ssize_t const before = Py_REFCNT(sentinel);
  // The fake now returns a new reference to the sentinel, so its count shows what the hook does
  // with a result: it stays one higher after the call.
  returned_object = sentinel;
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  p.impl->bind_python_object(observer);
  p.dispatch_value_changed();
  // The global is reset at once, so that later calls of the fake return None again.
  returned_object = nullptr;
  EXPECT_EQ(Py_REFCNT(sentinel), before + 1);
  p.impl->unbind_python_object();
  Py_DECREF(observer);
}

TEST_F(python_hooks, nothing_is_imported_while_no_object_is_bound) {
  // The modules are removed first because an import found in sys.modules does not consult the
  // finders. The recorder sits at the front of sys.meta_path, notes each name it is asked for and
  // returns None, which passes the search on.
  run(R"(
for name in ("kestro", "kestro.core", "kestro.core.common"):
    sys.modules.pop(name, None)
class Recorder:
    def __init__(self): self.names = []
    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        return None
recorder = Recorder()
sys.meta_path.insert(0, recorder)
)");
  tree t;
  EXPECT_NO_THROW(t.root.dispatch_state_changed());
  EXPECT_NO_THROW(set_value(t.a, 3));
  PyObject* names = PyObject_GetAttrString(global("recorder"), "names");
  EXPECT_EQ(PyList_Size(names), 0);
  Py_DECREF(names);

  // With an object bound, a module that cannot be imported is an error that
  // reaches the caller, with no Python error left pending.
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  t.a.impl->bind_python_object(observer);
  std::string const message = message_of([&] { t.a.dispatch_value_changed(); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of Python's message is left open.
  EXPECT_EQ(message.rfind("Python 'on_value_changed' method could not be called: ModuleNotFoundError", 0), 0u)
      << message;
  // A failed lookup is turned wholly into the C++ exception, unlike an error raised by the
  // observer's method, which stays pending.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  t.a.impl->unbind_python_object();
  Py_DECREF(observer);
  // The finder would otherwise stay in the shared interpreter and record the imports of later
  // tests.
  run("sys.meta_path.remove(recorder)");
}

TEST_F(python_hooks, a_missing_or_misnamed_call_function_is_reported_and_tried_again) {
  parameter_t p = kestro::standins::free_parameter("p", 1, 0, 2);
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  p.impl->bind_python_object(observer);

  // The capsule is stored under another key, so the lookup of cy_call_func finds no entry.
  install_common("other_function");
  EXPECT_EQ(message_of([&] { p.dispatch_value_changed(); }),
            "Python 'on_value_changed' method could not be called: ImportError: kestro.core.common does not export "
            "expected C function cy_call_func");
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  // The key is right this time, but the capsule name lacks the final int * argument. That name
  // acts as the signature, and a mismatch is refused before the pointer is used.
  install_common("cy_call_func", "PyObject *(PyObject *, std::string)");
  EXPECT_EQ(message_of([&] { p.dispatch_state_changed(); }),
            "Python 'on_state_changed' method could not be called: TypeError: C function "
            "kestro.core.common.cy_call_func has wrong signature (expected PyObject *(PyObject *, std::string, int "
            "*), got PyObject *(PyObject *, std::string))");
  // A failed attempt stores no pointer, so the next event looks the function up again.
  EXPECT_EQ(hooks::fetched_call_function(), nullptr);

  install_common();
  // The same binding works once the module is right, with no need to bind again. The single
  // "value" recorded shows that the two failed attempts did not reach the observer.
  EXPECT_NO_THROW(p.dispatch_value_changed());
  EXPECT_EQ(calls_of(observer), std::vector<std::string>{"value"});
  p.impl->unbind_python_object();
  Py_DECREF(observer);
}

TEST_F(python_hooks, loading_binds_the_archives_python_object_to_every_loaded_entity) {
  // The handlers must be registered before the handle is loaded, because the loader needs them to
  // recreate the stored types.
  s::register_parameter_handlers();
  kestro::standins::register_standin_handlers();
  parameter_t p = kestro::standins::free_parameter("p", 3, 0, 10);
  parameter_t neg = -p;
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive ar(stream);
    s::save_handle(ar, neg);
  }
  std::string const bytes = stream.str();
  PyObject* observer = PyObject_CallNoArgs(global("Observer"));
  Py_ssize_t const before = Py_REFCNT(observer);
  {
    s::binary_input_archive in(bytes.data(), bytes.size());
    // The object has to be set on the archive before loading, as it is bound while the entities
    // are read.
    in.archive_python_object = observer;
    parameter_t loaded;
    s::load_handle(in, loaded);
    EXPECT_EQ(loaded.impl->bound_python_object(), observer);
    EXPECT_EQ(loaded.parameters().at(0).impl->bound_python_object(), observer);
    // The two extra references belong to the negation and its operand. The archive is still alive
    // here and adds none, so the caller must keep the object alive while loading.
    EXPECT_EQ(Py_REFCNT(observer), before + 2);
  }
  EXPECT_EQ(Py_REFCNT(observer), before);
  Py_DECREF(observer);
}

} // namespace
