// The module layers' function type: binding of positional and keyword
// arguments with defaults, the interpreter's error texts, methods bound to
// instances of their owner type, collected keywords, `__defaults__` and
// `__annotations__`.
#include "core/python/function.hpp"

#include <new>

#include "core/errors.hpp"
#include "core/python/ref.hpp"
#include "python_bridge/python_env.hpp"

namespace {

using kestro::python::function_signature;
using kestro::python::ref;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

/// Answers (self, args..., kwargs) so that a test sees exactly what was bound.
template <std::size_t N>
PyObject* echo(PyObject* self, PyObject* const* args, PyObject* kwargs) {
  // One slot for self, N for the parameters and one for the collected keywords. With N = 3, f3(1)
  // fills five slots: (None, 1, 2, 'x', None).
  PyObject* result = PyTuple_New(N + 2);
  if (!result) return nullptr;
  PyTuple_SET_ITEM(result, 0, Py_NewRef(self ? self : Py_None));
  // PyTuple_SET_ITEM takes over a reference while the arguments are only lent to the body, so each
  // one needs a new reference first.
  for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(result, i + 1, Py_NewRef(args[i]));
  // A null kwargs shows as None and an empty dictionary as {}, so a test can tell a function that
  // collects no keywords from one that was given none.
  PyTuple_SET_ITEM(result, N + 1, Py_NewRef(kwargs ? kwargs : Py_None));
  return result;
}

/// Lets a C++ exception pass, as a body does where memory runs out while it
/// builds its answer: the argument names which one.
PyObject* throwing(PyObject*, PyObject* const* args, PyObject*) {
  // Zero picks the standard library's exception and any other number the core's own, which gives
  // one function for both translations.
  if (PyLong_AsLong(args[0]) == 0) throw std::bad_alloc();
  kestro::kestro_throw("refused in the body");
}

// Shared by several definitions, which use only as many leading names as their count says: three
// for f3, two for req and one for thrower.
char const* const three_names[] = {"a", "b", "c"};
char const* const one_name[] = {"config"};

function_signature const free_spec{"f3", "f3", "doc of f3", three_names, 3, &echo<3>};
function_signature const required_spec{"req", "req", nullptr, three_names, 2, &echo<2>};
// Zero parameters without the last flag still goes through ordinary binding, so the error reads
// "takes exactly 0 positional arguments".
function_signature const none_spec{"to_x3d", "Host.to_x3d", nullptr, nullptr, 0, &echo<0>};
// The last flag selects the other wording, "takes no arguments" and "takes no keyword arguments".
function_signature const noargs_spec{"session_project", "session_project", nullptr, nullptr, 0, &echo<0>, false, true};
function_signature const throwing_spec{"thrower", "thrower", nullptr, three_names, 1, &throwing};
// The flag after the body makes the function collect unknown keywords into a dictionary instead of
// refusing them.
function_signature const show_spec{"show", "Host.show", nullptr, one_name, 1, &echo<1>, true};

class PyFunctionBinding : public ::testing::Test {
protected:
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    ASSERT_EQ(kestro_test::run("class Host:\n    pass\nclass Other:\n    pass\n", globals.get()), "");
    // Borrowed from globals, which keeps the class alive while it serves as owner type below.
    auto* host = reinterpret_cast<PyTypeObject*>(PyDict_GetItemString(globals.get(), "Host"));
    ref module_name(PyUnicode_FromString("kestro.fake"));
    // Defaults belong to the last parameters: two values for three names leave only a required.
    ref defaults3(Py_BuildValue("(is)", 2, "x"));  // b=2, c="x"
    ref annotations(Py_BuildValue("{ssss}", "a", "ParameterLike", "return", "geometry_obj"));
    add("f3", kestro::python::make_function(free_spec, module_name.get(), nullptr, defaults3.get(), annotations.get()));
    add("req", kestro::python::make_function(required_spec, module_name.get(), nullptr, nullptr, nullptr));
    add("sp", kestro::python::make_function(noargs_spec, module_name.get(), nullptr, nullptr, nullptr));
    add("thrower", kestro::python::make_function(throwing_spec, module_name.get(), nullptr, nullptr, nullptr));
    ref none_default(Py_BuildValue("(O)", Py_None));
    // Passing an owner type makes this a method: called through an instance it binds self, and
    // called through the class it checks that the first argument is a Host.
    PyObject* to_x3d = kestro::python::make_function(none_spec, module_name.get(), host, nullptr, nullptr);
    PyObject* show = kestro::python::make_function(show_spec, module_name.get(), host, none_default.get(), nullptr);
    ASSERT_TRUE(to_x3d && show) << kestro_test::take_error();
    ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject*>(host), "to_x3d", to_x3d), 0);
    ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject*>(host), "show", show), 0);
    // The class has taken its own references, so the ones from make_function are given up here.
    Py_DECREF(to_x3d);
    Py_DECREF(show);
    ASSERT_EQ(kestro_test::run("h = Host()\n", globals.get()), "");
  }

  // Takes over the caller's reference to the function; the dictionary holds its own afterwards. A
  // failed assertion in here leaves only this helper, not SetUp.
  void add(char const* name, PyObject* function) {
    ASSERT_NE(function, nullptr) << kestro_test::take_error();
    PyDict_SetItemString(globals.get(), name, function);
    Py_DECREF(function);
  }

  /// repr of the expression's value, or the error's type and text.
  std::string eval(std::string const& expression) {
    // The value goes through a global name because the code is run as statements. Results and
    // errors both come back as text, so one table can expect either.
    std::string const code = "__r = repr(" + expression + ")\n";
    std::string const error = kestro_test::run(code.c_str(), globals.get());
    if (!error.empty()) return error;
    // The characters belong to the str object bound to __r, which the next call replaces, so they
    // are copied into the returned string.
    return PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "__r"));
  }

  ref globals;
};

TEST_F(PyFunctionBinding, BindsArgumentsAndReportsErrorsWithTheUsualTexts) {
  struct Case {
    char const* call;
    char const* expected;
  };
  // Keywords do not count as given in the messages: req(b=1) reports 0 given. The name in a
  // message comes from the definition, so sp(1) complains about session_project(). The rows with
  // self either compare it with h or slice it off, since its repr contains an address that changes
  // from run to run.
  Case const cases[] = {
      {"f3(1)", "(None, 1, 2, 'x', None)"},
      {"f3(1, c=3)", "(None, 1, 2, 3, None)"},
      {"f3(c=3, b=4, a=5)", "(None, 5, 4, 3, None)"},
      {"f3()", "TypeError: f3() takes at least 1 positional argument (0 given)"},
      {"f3(1, 2, 3, 4)", "TypeError: f3() takes at most 3 positional arguments (4 given)"},
      {"f3(1, d=1)", "TypeError: f3() got an unexpected keyword argument 'd'"},
      {"f3(1, a=1)", "TypeError: f3() got multiple values for keyword argument 'a'"},
      {"req(1)", "TypeError: req() takes exactly 2 positional arguments (1 given)"},
      {"req(1, 2, 3)", "TypeError: req() takes exactly 2 positional arguments (3 given)"},
      {"req(b=1)", "TypeError: req() takes exactly 2 positional arguments (0 given)"},
      {"sp()", "(None, None)"},
      {"sp(1)", "TypeError: session_project() takes no arguments (1 given)"},
      {"sp(k=1)", "TypeError: session_project() takes no keyword arguments"},
      {"h.to_x3d() == (h, None)", "True"},
      {"h.to_x3d(1)", "TypeError: to_x3d() takes exactly 0 positional arguments (1 given)"},
      {"h.to_x3d(k=1)", "TypeError: to_x3d() got an unexpected keyword argument 'k'"},
      {"Host.to_x3d(h) == (h, None)", "True"},
      {"Host.to_x3d()", "TypeError: unbound method Host.to_x3d() needs an argument"},
      {"Host.to_x3d(Other())", "TypeError: descriptor 'to_x3d' for 'Host' objects doesn't apply to a 'Other' object"},
      {"h.show()[1:]", "(None, {})"},
      {"h.show(5, size=3)[1:]", "(5, {'size': 3})"},
      {"h.show(1, 2)", "TypeError: show() takes at most 1 positional argument (2 given)"},
      {"h.show(1, config=2)", "TypeError: show() got multiple values for keyword argument 'config'"},
      // A C++ exception that leaves the body is raised, not carried into the interpreter.
      {"thrower(0)", "MemoryError: std::bad_alloc"},
      {"thrower(1)", "RuntimeError: refused in the body"},
  };
  for (auto const& c : cases) EXPECT_EQ(eval(c.call), c.expected) << c.call;
}

TEST_F(PyFunctionBinding, ExposesItsIntrospectionAttributes) {
  struct Case {
    char const* expression;
    char const* expected;
  };
  // Null pointers given at creation show as ordinary values: missing defaults read as an empty
  // tuple and a missing doc as None.
  Case const cases[] = {
      {"f3.__defaults__", "(2, 'x')"},
      {"f3.__annotations__", "{'a': 'ParameterLike', 'return': 'geometry_obj'}"},
      {"(f3.__name__, f3.__qualname__, f3.__module__, f3.__doc__)", "('f3', 'f3', 'kestro.fake', 'doc of f3')"},
      {"req.__defaults__", "()"},
      {"Host.show.__defaults__", "(None,)"},
      {"Host.show.__qualname__", "'Host.show'"},
      {"Host.to_x3d.__doc__", "None"},
      {"type(f3)()", "TypeError: cannot create 'kestro_function' instances"},
  };
  for (auto const& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST(PyFunctionSpec, RefusesMalformedDefinitions) {
  // A list is refused even though it is empty, so it is the type that counts here and not the
  // length.
  ref not_a_tuple(PyList_New(0));
  EXPECT_EQ(kestro::python::make_function(free_spec, nullptr, nullptr, not_a_tuple.get(), nullptr), nullptr);
  EXPECT_EQ(kestro_test::take_error(), "SystemError: f3(): defaults must be a tuple no longer than the parameters");
  // Four defaults for the three parameters of f3 would leave one without a name to belong to.
  ref too_long(Py_BuildValue("(iiii)", 1, 2, 3, 4));
  EXPECT_EQ(kestro::python::make_function(free_spec, nullptr, nullptr, too_long.get(), nullptr), nullptr);
  // The text is taken as well as checked, so that no error stays pending.
  EXPECT_NE(kestro_test::take_error(), "<none>");
}

} // namespace
