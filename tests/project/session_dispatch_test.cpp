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

#include "core/python/ref.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "python_bridge/python_env.hpp"

namespace {

using kestro::python::ref;
namespace dispatch = kestro::session_dispatch;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

std::string package_root() {
  char path[PATH_MAX] = {};
  ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/python";
}

class SessionDispatch : public ::testing::Test {
protected:
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    std::string const code = "import sys\nsys.path.insert(0, '" + package_root() + "')\n" + R"(
from kestro.core import array, common, entities
from kestro.scattering import shape
from kestro.scattering.geometry import gbox, gsphere
w = entities.parameter_obj.convert(2, "w")
h = entities.parameter_obj.convert(3, "h")
box = gbox()
union = box + gsphere()
twice = shape.shape_obj.make("twice", [w, h, w])
constraint = entities.constraint_obj.make([w, h])
variable = entities.variable_obj.make("q")
empty_body = type(box)()
)";
    ASSERT_EQ(kestro_test::run(code.c_str(), globals.get()), "");
    ASSERT_EQ(dispatch::import_wrapper_types(false), 0) << kestro_test::take_error();
  }

  PyObject* get(char const* name) { return PyDict_GetItemString(globals.get(), name); }

  /// Evaluates `expression` in the fixture's globals (new reference).
  ref eval(char const* expression) {
    return ref(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  }

  /// Binds `value` to `name` and answers `expression` evaluated as a bool.
  bool holds(char const* name, PyObject* value, char const* expression) {
    PyDict_SetItemString(globals.get(), name, value);
    ref result = eval(expression);
    EXPECT_TRUE(result) << kestro_test::take_error();
    return result && PyObject_IsTrue(result.get()) == 1;
  }

  ref globals;
};

TEST_F(SessionDispatch, OnlyEntityKindsHaveAnInterface) {
  for (char const* name : {"box", "union", "twice", "constraint", "w", "empty_body"})
    EXPECT_NE(dispatch::_entity_iface_of(get(name)), nullptr) << name;
  ref array_object = eval("array.double_array_obj()");
  ref setting_object = eval("entities.setting_obj()");
  for (PyObject* other : {get("variable"), array_object.get(), setting_object.get(), Py_None, get("common")})
    EXPECT_EQ(dispatch::_entity_iface_of(other), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(SessionDispatch, AWrapSharesTheImplementationNotTheWrapper) {
  ref wrapped(dispatch::_session_entity_wrap_iface(dispatch::_entity_iface_of(get("w"))));
  ASSERT_TRUE(wrapped) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", wrapped.get(),
                    "type(x) is entities.parameter_obj and x is not w and x.get_hash_int() == w.get_hash_int()"));
  ref body(dispatch::_session_entity_wrap_iface(dispatch::_entity_iface_of(get("union"))));
  ASSERT_TRUE(body) << kestro_test::take_error();
  EXPECT_TRUE(holds("x", body.get(), "type(x) is type(box) and x.to_x3d() == union.to_x3d()"));
  ref none(dispatch::_session_entity_wrap_iface(nullptr));
  EXPECT_EQ(none.get(), Py_None);
}

TEST_F(SessionDispatch, ChildWrappersFollowTheWalk) {
  struct row {
    char const* owner;
    char const* check;
  };
  row const rows[] = {
      {"union", "[type(c) for c in x] == [type(box)] * 2 and x[0].parameters[0].get_hash_int() == "
                "box.parameters[0].get_hash_int()"},
      {"twice", "[c.get_hash_int() for c in x] == [w.get_hash_int(), h.get_hash_int(), w.get_hash_int()]"},
      {"constraint", "[c.name for c in x] == ['w', 'h']"},
      {"empty_body", "x == []"},
      {"variable", "x == []"},
      {"common", "x == []"},
  };
  for (row const& r : rows) {
    ref children(dispatch::_session_entity_child_wrappers(get(r.owner)));
    ASSERT_TRUE(children) << r.owner << ": " << kestro_test::take_error();
    EXPECT_TRUE(holds("x", children.get(), r.check)) << r.owner;
  }
}

TEST_F(SessionDispatch, HandlerInfoNamesTheImplementationClass) {
  ref decode(PyObject_GetAttrString(get("common"), "decode"));
  ASSERT_TRUE(decode);
  ref box(dispatch::_session_entity_handler_info(get("box"), decode.get()));
  ref other_box = eval("gbox(wx=5)");
  ref same(dispatch::_session_entity_handler_info(other_box.get(), decode.get()));
  ref node(dispatch::_session_entity_handler_info(get("union"), decode.get()));
  ref empty(dispatch::_session_entity_handler_info(get("empty_body"), decode.get()));
  ref none(dispatch::_session_entity_handler_info(get("variable"), decode.get()));
  ASSERT_TRUE(box && same && node && empty && none) << kestro_test::take_error();
  EXPECT_EQ(PyObject_RichCompareBool(box.get(), same.get(), Py_EQ), 1);
  EXPECT_EQ(PyObject_RichCompareBool(box.get(), node.get(), Py_NE), 1);
  EXPECT_TRUE(holds("x", box.get(), "x[0] != 0 and 'geometry' in x[1] and not x[1].startswith('*')"));
  EXPECT_TRUE(holds("x", node.get(), "'sum' in x[1]"));
  EXPECT_TRUE(holds("x", empty.get(), "x == (0, '')"));
  EXPECT_TRUE(holds("x", none.get(), "x == (0, '')"));
}

} // namespace
