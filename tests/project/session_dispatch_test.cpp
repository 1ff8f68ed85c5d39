// The session type dispatch from another module's side, as the project and
// iterators modules use it: wrappers made by the sibling stand-ins and the
// geometry module (each carrying its own copy of the core) are dispatched by
// their types' imported records, and entity interfaces found during walks are
// wrapped again through the kinds' wrapping entries. The packages come from
// the build tree's package folder (<build>/python, beside this binary).
#include <Python.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "core/entities/parameter.hpp"
#include "core/entities/setting.hpp"
#include "core/python/ref.hpp"
#include "core/python/wrapper.hpp"
#include "core/workspace/project.hpp"
#include "project/module_internal.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "python_bridge/python_env.hpp"

namespace {

using kestro::python::ref;
namespace dispatch = kestro::session_dispatch;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

// Finds the package folder from the running binary's own path, so the tests do not depend on the
// working directory. A binary at /b/tests/dispatch gives /b/tests/python. If the link cannot be
// read, exe is empty, rfind answers npos, and the result is plain "/python", whose imports then
// fail in SetUp.
std::string package_root() {
  char path[PATH_MAX] = {};
  // readlink writes no terminator, so the string below takes its length from n. A negative n means
  // failure and must not reach the cast to size_t.
  ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/python";
}

class SessionDispatch : public ::testing::Test {
protected:
  // Each test gets a fresh globals dictionary, but the imported modules stay in the interpreter's
  // sys.modules and are shared by all tests of the binary. A failed assertion here keeps the test
  // body from running, so the bodies may rely on every name the script binds.
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    // The folder has to be on sys.path before the first kestro import, so the insertion is put in
    // front of the script.
    std::string const code = "import sys\nsys.path.insert(0, '" + package_root() + "')\n" + R"(
from kestro.core import array, common, entities, model
from kestro.scattering import layer, mdb, shape
from kestro.scattering.geometry import gbox, gsphere
w = entities.parameter_obj.convert(2, "w")
h = entities.parameter_obj.convert(3, "h")
box = gbox()
union = box + gsphere()
twice = shape.shape_obj.make("twice", [w, h, w])
constraint = entities.constraint_obj.make([w, h])
variable = entities.variable_obj.make("q")
empty_body = type(box)()
database = mdb.mdb_obj.make()
air, silicon = layer.layer_obj.make("air", 0), layer.layer_obj.make("silicon", 0)
sample = layer.multilayer_obj.make(air, silicon)
line = model.model_obj.make("line")
)";
    ASSERT_EQ(kestro_test::run(code.c_str(), globals.get()), "");
    // Runs after the script, which has made the packages importable. The dispatch calls in the
    // tests come after this has answered 0.
    ASSERT_EQ(dispatch::import_wrapper_types(false), 0) << kestro_test::take_error();
  }

  // Borrowed reference: the object lives as long as globals keeps the name bound, so the caller
  // must not release it. An unknown name gives null and sets no Python error.
  PyObject* get(char const* name) { return PyDict_GetItemString(globals.get(), name); }

  /// Evaluates `expression` in the fixture's globals (new reference).
  ref eval(char const* expression) {
    // An expression that raises gives an empty ref and leaves the error pending for take_error.
    return ref(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  }

  /// Binds `value` to `name` and answers `expression` evaluated as a bool.
  bool holds(char const* name, PyObject* value, char const* expression) {
    // The dictionary takes its own reference, so the value stays reachable after the caller's ref
    // is gone, until the name is bound again. An expression that raises, or whose truth value
    // raises, counts as false.
    PyDict_SetItemString(globals.get(), name, value);
    ref result = eval(expression);
    EXPECT_TRUE(result) << kestro_test::take_error();
    return result && PyObject_IsTrue(result.get()) == 1;
  }

  // Owns the dictionary, and through it every object that get() lends out.
  ref globals;
};

TEST_F(SessionDispatch, OnlyEntityKindsHaveAnInterface) {
  // A body made without arguments is in the list too: it has an interface although it has no
  // children and no handler info, as later tests show.
  for (char const* name : {"box", "union", "twice", "constraint", "w", "empty_body"})
    EXPECT_NE(dispatch::_entity_iface_of(get(name)), nullptr) << name;
  // These two are held in refs because the list below takes borrowed pointers, which must stay
  // valid for the whole loop.
  ref array_object = eval("array.double_array_obj()");
  ref setting_object = eval("entities.setting_obj()");
  for (PyObject* other : {get("variable"), array_object.get(), setting_object.get(), Py_None, get("common")})
    EXPECT_EQ(dispatch::_entity_iface_of(other), nullptr);
  // Null is an ordinary answer for something that is not an entity, so no exception may be left
  // behind.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(SessionDispatch, AWrapSharesTheImplementationNotTheWrapper) {
  // The wrapping entry answers a new reference, which the ref takes over. Equal hashes with
  // different identities show a second wrapper over one implementation.
  ref wrapped(dispatch::_session_entity_wrap_iface(dispatch::_entity_iface_of(get("w"))));
  ASSERT_TRUE(wrapped) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", wrapped.get(),
                    "type(x) is entities.parameter_obj and x is not w and x.get_hash_int() == w.get_hash_int()"));
  // The union wraps as the same Python type as a single box. Its scene text stands in for identity
  // here, since it covers both parts of the sum.
  ref body(dispatch::_session_entity_wrap_iface(dispatch::_entity_iface_of(get("union"))));
  ASSERT_TRUE(body) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", body.get(), "type(x) is type(box) and x.to_x3d() == union.to_x3d()"));
  ref db(dispatch::_session_entity_wrap_iface(dispatch::_entity_iface_of(get("database"))));  // entry 0
  ASSERT_TRUE(db) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", db.get(), "type(x) is mdb.mdb_obj and x.get_hash_int() == database.get_hash_int()"));
  // A null interface becomes None, not a null result, so a caller can tell "nothing there" from a
  // failure.
  ref none(dispatch::_session_entity_wrap_iface(nullptr));
  EXPECT_EQ(none.get(), Py_None);
}

/// A parameter handle whose dynamic class derives from the kind's handle
/// class instead of being it: only the dynamic_cast chain finds its kind.
struct derived_parameter final : kestro::core::parameter_t {
  // Copies the base part of the source handle; the hash checks below show that the copy still
  // refers to the same implementation.
  explicit derived_parameter(kestro::core::parameter_t const& source) : parameter_t(source) {}
};

TEST_F(SessionDispatch, AHandleOfADerivedClassWrapsAsTheKindItDerivesFrom) {
  // The handle is a C++ object on the stack that no Python wrapper owns, so its kind can only come
  // from its C++ type, not from a wrapper type's record.
  derived_parameter derived(*kestro::python::handle_of<kestro::core::parameter_t>(get("w")));
  ref wrapped(dispatch::_session_entity_wrap_iface(&derived));
  ASSERT_TRUE(wrapped) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", wrapped.get(), "type(x) is entities.parameter_obj and x.get_hash_int() == w.get_hash_int()"));
  // A handle of exactly a kind's class made in this binary takes the direct path.
  kestro::core::parameter_t plain(derived);
  // Copying derived into a parameter_t drops the subclass part, which makes the dynamic class
  // exactly the kind's own.
  ref again(dispatch::_session_entity_wrap_iface(&plain));
  ASSERT_TRUE(again) << kestro_test::take_error();
  // Bound to y because x must still name the first wrapper for the identity check.
  EXPECT_TRUE(holds("y", again.get(), "type(y) is entities.parameter_obj and y is not x and y.get_hash_int() == w.get_hash_int()"));
}

TEST_F(SessionDispatch, ChildWrappersFollowTheWalk) {
  struct row {
    char const* owner;
    char const* check;
  };
  // Order and repeats are kept: "twice" was made from [w, h, w] and gives three children, with w
  // at both ends. Something without children, even a module such as common, gives an empty list
  // instead of an error.
  row const rows[] = {
      {"union", "[type(c) for c in x] == [type(box)] * 2 and x[0].parameters[0].get_hash_int() == "
                "box.parameters[0].get_hash_int()"},
      {"twice", "[c.get_hash_int() for c in x] == [w.get_hash_int(), h.get_hash_int(), w.get_hash_int()]"},
      {"constraint", "[c.name for c in x] == ['w', 'h']"},
      {"sample", "[type(c) for c in x] == [layer.layer_obj] * 2 and "
                 "[c.get_hash_int() for c in x] == [air.get_hash_int(), silicon.get_hash_int()]"},
      {"line", "[c.name for c in x] == ['line a', 'line b'] and all(type(c) is entities.parameter_obj for c in x)"},
      {"empty_body", "x == []"},
      {"variable", "x == []"},
      {"common", "x == []"},
  };
  for (row const& r : rows) {
    // Rebinding x in each round releases the list of the round before, while this ref covers the
    // time until holds() has stored it.
    ref children(dispatch::_session_entity_child_wrappers(get(r.owner)));
    ASSERT_TRUE(children) << r.owner << ": " << kestro_test::take_error();
    EXPECT_TRUE(holds("x", children.get(), r.check)) << r.owner;
  }
}

TEST_F(SessionDispatch, HandlerInfoNamesTheImplementationClass) {
  // The callable is handed to each call below, and the checks on x[1] look at the class name that
  // comes back in the pair.
  ref decode(PyObject_GetAttrString(get("common"), "decode"));
  ASSERT_TRUE(decode);
  // Two boxes with different widths must give equal pairs, since the pair describes the class and
  // not the values. The union must differ from them although its Python type is the same as
  // theirs.
  ref box(dispatch::_session_entity_handler_info(get("box"), decode.get()));
  ref other_box = eval("gbox(wx=5)");
  ref same(dispatch::_session_entity_handler_info(other_box.get(), decode.get()));
  ref node(dispatch::_session_entity_handler_info(get("union"), decode.get()));
  ref empty(dispatch::_session_entity_handler_info(get("empty_body"), decode.get()));
  ref none(dispatch::_session_entity_handler_info(get("variable"), decode.get()));
  ASSERT_TRUE(box && same && node && empty && none) << kestro_test::take_error();
  // The comparison answers -1 when it raises, so both results are checked against 1 and not just
  // for truth.
  EXPECT_EQ(PyObject_RichCompareBool(box.get(), same.get(), Py_EQ), 1);
  EXPECT_EQ(PyObject_RichCompareBool(box.get(), node.get(), Py_NE), 1);
  EXPECT_TRUE(holds("x", box.get(), "x[0] != 0 and 'geometry' in x[1] and not x[1].startswith('*')"));
  EXPECT_TRUE(holds("x", node.get(), "'sum' in x[1]"));
  // An empty body and an object that is no entity give the same pair, (0, ''), so this answer
  // alone does not tell them apart.
  EXPECT_TRUE(holds("x", empty.get(), "x == (0, '')"));
  EXPECT_TRUE(holds("x", none.get(), "x == (0, '')"));
}

TEST_F(SessionDispatch, KindsAndTheChildrenNodeTreesShow) {
  ASSERT_EQ(kestro_test::run(R"(
class Parameter_obj:
    pass
def raise_value_error(self):
    raise ValueError("unknown")
def interrupt(self):
    raise KeyboardInterrupt
class NoTruth:
    def __bool__(self):
        raise ValueError("no truth")
# Each is kind "parameter": only the type's name decides.
def parameter_like(**attributes):
    return type("parameter_obj", (), attributes)()
independent = parameter_like(independent=True)
dependent = parameter_like(independent=0)
without = parameter_like()
raising = parameter_like(independent=property(raise_value_error))
unclear = parameter_like(independent=NoTruth())
interrupting = parameter_like(independent=property(interrupt))
kinds = {"box": box, "w": w, "variable": variable, "twice": twice, "plain": Parameter_obj()}
)", globals.get()),
            "");
  struct kind_row {
    char const* object;
    char const* kind;
  };
  // The kind is the type's name without its suffix, so "parameter_obj" gives "parameter". The
  // temporary ref lives to the end of the full expression, long enough for holds() to store the
  // object.
  for (kind_row const& r : {kind_row{"box", "geometry"}, kind_row{"w", "parameter"}, kind_row{"variable", "variable"},
                            kind_row{"twice", "shape"}})
    EXPECT_TRUE(holds("x", ref(kestro::project_module::wrapper_kind(get(r.object))).get(),
                      (std::string("x == '") + r.kind + "'").c_str()))
        << r.object;
  // The capital letter survives: "Parameter_obj" gives "Parameter", which is a different kind from
  // "parameter".
  ref plain = eval("Parameter_obj()");
  ref plain_kind(kestro::project_module::wrapper_kind(plain.get()));
  EXPECT_TRUE(holds("x", plain_kind.get(), "x == 'Parameter'"));  // "_obj" goes first, then "Obj"

  struct visibility_row {
    char const* child;
    int visible;
  };
  // The child column is evaluated as an expression, so that the last row can build an empty
  // parameter on the spot. An independent parameter and a variable are hidden; bodies and shapes
  // are shown.
  for (visibility_row const& r :
       {visibility_row{"w", 0}, visibility_row{"variable", 0}, visibility_row{"box", 1}, visibility_row{"twice", 1},
        visibility_row{"entities.parameter_obj()", 1}})
    EXPECT_EQ(kestro::project_module::_entity_tree_child_visible(eval(r.child).get()), r.visible) << r.child;
  EXPECT_FALSE(PyErr_Occurred());  // the empty parameter's RuntimeError counted as visible and was cleared
  struct like_row {
    char const* child;
    int visible;
  };
  // Only a true value of "independent" hides the child. A false value, a missing attribute, a
  // property that raises ValueError and a value without a truth all leave it visible.
  for (like_row const& r : {like_row{"independent", 0}, like_row{"dependent", 1}, like_row{"without", 1},
                            like_row{"raising", 1}, like_row{"unclear", 1}})
    EXPECT_EQ(kestro::project_module::_entity_tree_child_visible(get(r.child)), r.visible)
        << r.child << ": " << kestro_test::take_error();
  PyObject* interrupting = get("interrupting");
  // KeyboardInterrupt does not derive from Exception and is not swallowed like the ValueError
  // above: the answer is -1 and the error stays pending for the caller.
  EXPECT_EQ(kestro::project_module::_entity_tree_child_visible(interrupting), -1);
  EXPECT_EQ(kestro_test::take_error(), "KeyboardInterrupt: ");
}

TEST_F(SessionDispatch, ProjectKeepsItsAuthorAndNotes) {
  ASSERT_EQ(kestro_test::run(R"(
import kestro.project as module
made = [module.project('Ada', 'first try'), module.project(None, None), module.project(), module.session_project()]
)",
                             globals.get()),
            "");
  ref made = eval("made");
  ASSERT_TRUE(made);
  // Entry i belongs to element i of "made". None and a left-out argument both end up as empty
  // text, not as a missing setting.
  std::pair<char const*, char const*> const expected[] = {{"Ada", "first try"}, {"", ""}, {"", ""}, {"", ""}};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    // The cast is unchecked, so "made" may hold nothing but project objects. The item is borrowed,
    // and the list keeps it alive during the loop.
    auto& project = *reinterpret_cast<kestro::project_module::project_object*>(PyList_GET_ITEM(made.get(), i))->ptr;
    ASSERT_TRUE(project.impl) << i;
    std::vector<std::string> texts;
    // Comparing whole vectors checks the number and the order too: exactly two settings, the
    // author before the notes.
    project.iterate_settings([&](kestro::core::setting_t& s) { texts.push_back(s.get<std::string>()); }, 0);
    EXPECT_EQ(texts, (std::vector<std::string>{expected[i].first, expected[i].second})) << i;
  }
}

} // namespace
