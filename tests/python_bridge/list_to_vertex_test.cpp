// The geometry module's C export `list_to_vertex`, called as another extension
// module would: fetched from `__pyx_capi__` by its capsule name, label first.
// The module and its sibling stand-ins are imported from the build tree's
// package folder (<build>/python, beside this binary).
#include <Python.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "core/entities/parameter.hpp"
#include "core/python/ref.hpp"
#include "python_bridge/python_env.hpp"
#include "scattering/vertex.hpp"

namespace {

using kestro::python::ref;
using kestro::scattering::vertex_t;

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

using list_to_vertex_type = vertex_t (*)(PyObject*, PyObject*);

// readlink adds no terminating NUL and returns -1 on failure, so the length comes from n. A binary
// at /b/tests/x gives /b/tests/python; after a failed readlink the path is just "/python", and the
// import in SetUp then reports the error.
std::string package_root() {
  char path[PATH_MAX] = {};
  ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/python";
}

class PyListToVertex : public ::testing::Test {
protected:
  void SetUp() override {
    globals = ref(kestro_test::new_globals());
    std::string const code = "import sys\nsys.path.insert(0, " + std::string("'") + package_root() +
                             "')\nimport kestro.scattering.geometry as geometry\n"
                             "from kestro.core.entities import parameter_obj\n";
    ASSERT_EQ(kestro_test::run(code.c_str(), globals.get()), "");
    // PyDict_GetItemString lends its reference, so the module and the capsule stay raw pointers
    // kept alive by their dicts, while PyObject_GetAttrString hands over a new reference that the
    // ref must release.
    PyObject* geometry = PyDict_GetItemString(globals.get(), "geometry");
    ref capi(PyObject_GetAttrString(geometry, "__pyx_capi__"));
    ASSERT_TRUE(capi);
    PyObject* capsule = PyDict_GetItemString(capi.get(), "list_to_vertex");
    ASSERT_NE(capsule, nullptr);
    // PyCapsule_GetPointer compares this name with the capsule's own, character by character, and
    // answers null on a difference. The cast itself checks nothing, so the string and
    // list_to_vertex_type must change together.
    convert = reinterpret_cast<list_to_vertex_type>(
        PyCapsule_GetPointer(capsule, "kestro::scattering::vertex_t (PyObject *, PyObject *)"));
    ASSERT_NE(convert, nullptr) << kestro_test::take_error();
  }

  /// The value of a Python expression evaluated in the test's globals.
  ref value(char const* expression) {
    // An expression that raises gives a null ref and leaves its error pending.
    return ref(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  }

  // Dereferences all three handles, so call it only after an ASSERT has shown that the conversion
  // raised no error.
  static std::string names(vertex_t const& v) {
    return v.x.impl->name() + "|" + v.y.impl->name() + "|" + v.z.impl->name();
  }

  static bool empty(vertex_t const& v) { return !v.x.impl && !v.y.impl && !v.z.impl; }

  ref globals;
  list_to_vertex_type convert = nullptr;
};

TEST_F(PyListToVertex, NoneIsTheOriginWithLabelledAxes) {
  ref label(PyUnicode_FromString("Box Position"));
  vertex_t v = convert(label.get(), Py_None);
  ASSERT_EQ(kestro_test::take_error(), "<none>");
  EXPECT_EQ(names(v), "Box Position X|Box Position Y|Box Position Z");
  EXPECT_EQ(v.x.impl->value(), 0.0);
  EXPECT_EQ(v.y.impl->value(), 0.0);
  EXPECT_EQ(v.z.impl->value(), 0.0);
  // Three equal zeros must still be three separate parameters, not one shared by the axes.
  EXPECT_NE(v.x.get_hash_int(), v.y.get_hash_int());
}

TEST_F(PyListToVertex, NoneLabelReadsNone) {
  ref position = value("(1, 2.5, -3)");
  vertex_t v = convert(Py_None, position.get());
  ASSERT_EQ(kestro_test::take_error(), "<none>");
  EXPECT_EQ(names(v), "None X|None Y|None Z");
  EXPECT_EQ(v.y.impl->value(), 2.5);
  EXPECT_EQ(v.z.impl->value(), -3.0);
}

TEST_F(PyListToVertex, SharesAParameterItIsGiven) {
  ASSERT_EQ(kestro_test::run("p = parameter_obj.convert(4, 'p')\n", globals.get()), "");
  // p stands on two axes around a plain number: x and z must be the very parameter passed in and
  // keep its name, while the 0 becomes a new parameter named from the label, "L Y".
  ref position = value("[p, 0, p]");
  ref hash = value("p.get_hash_int()");
  ref label(PyUnicode_FromString("L"));
  vertex_t v = convert(label.get(), position.get());
  ASSERT_EQ(kestro_test::take_error(), "<none>");
  EXPECT_EQ(v.x.get_hash_int(), PyLong_AsUnsignedLong(hash.get()));
  EXPECT_EQ(v.z.get_hash_int(), v.x.get_hash_int());
  EXPECT_EQ(names(v), "p|L Y|p");
}

TEST_F(PyListToVertex, FailuresLeaveThreeEmptyHandlesAndAnError) {
  struct Case {
    char const* value;
    char const* error;
  };
  // The string and the dict both have length three, so they must be refused by type and not by
  // length. In the last two cases the first element is valid, yet x must come back empty as well.
  Case const cases[] = {
      {"[1, 2]", "ValueError: Wrong vertex value, expected a list of 3d coordinates like (x, y, z)"},
      {"(1, 2, 3, 4)", "ValueError: Wrong vertex value, expected a list of 3d coordinates like (x, y, z)"},
      {"'abc'", "TypeError: Wrong type of vertex value, expected list, tuple or None"},
      {"{1: 1, 2: 2, 3: 3}", "TypeError: Wrong type of vertex value, expected list, tuple or None"},
      {"[1, 'y', 3]", "TypeError: must be real number, not str"},
      {"[1, 2, parameter_obj()]", "RuntimeError: Implementation is empty"},
  };
  ref label(PyUnicode_FromString("L"));
  for (auto const& c : cases) {
    ref position = value(c.value);
    ASSERT_TRUE(position) << c.value;
    vertex_t v = convert(label.get(), position.get());
    // take_error also clears the error, so the next case starts with none pending.
    EXPECT_EQ(kestro_test::take_error(), c.error) << c.value;
    EXPECT_TRUE(empty(v)) << c.value;
  }
}

} // namespace
