// C++ exceptions crossing into Python: the class mapping, the texts, and the
// rule that a pending Python error wins.
#include "core/python/exceptions.hpp"

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "core/errors.hpp"
#include "core/python/ref.hpp"
#include "python_bridge/python_env.hpp"

namespace {

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

struct odd_thing {};

std::string translated(std::function<void()> const& thrower) {
  kestro::python::guarded([&] { thrower(); return 0; }, -1);
  return kestro_test::take_error();
}

TEST(PyExceptionTranslation, MapsEachClassWithItsText) {
  struct Case {
    char const* name;
    std::function<void()> thrower;
    std::string expected;
  };
  Case const cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "MemoryError: std::bad_alloc"},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); },
       "MemoryError: std::bad_array_new_length"},
      {"bad_cast", [] { throw std::bad_cast(); }, "TypeError: std::bad_cast"},
      {"bad_typeid", [] { throw std::bad_typeid(); }, "TypeError: std::bad_typeid"},
      {"domain_error", [] { throw std::domain_error("dom"); }, "ValueError: dom"},
      {"invalid_argument", [] { throw std::invalid_argument("arg"); }, "ValueError: arg"},
      {"ios_base::failure", [] { throw std::ios_base::failure("io"); }, "OSError: io: iostream error"},
      {"out_of_range", [] { throw std::out_of_range("idx"); }, "IndexError: idx"},
      {"overflow_error", [] { throw std::overflow_error("big"); }, "OverflowError: big"},
      {"range_error", [] { throw std::range_error("rng"); }, "ArithmeticError: rng"},
      {"underflow_error", [] { throw std::underflow_error("small"); }, "ArithmeticError: small"},
      {"length_error is another logic_error", [] { throw std::length_error("len"); }, "RuntimeError: len"},
      {"kestro_exc", [] { kestro::kestro_assert(false, "Implementation is empty"); },
       "RuntimeError: Implementation is empty"},
      {"plain runtime_error", [] { throw std::runtime_error("rt"); }, "RuntimeError: rt"},
      {"not a std::exception", [] { throw odd_thing(); }, "RuntimeError: Unknown exception"},
      {"int", [] { throw 7; }, "RuntimeError: Unknown exception"},
  };
  for (auto const& c : cases) EXPECT_EQ(translated(c.thrower), c.expected) << c.name;
}

TEST(PyExceptionTranslation, PendingPythonErrorWins) {
  std::string const text = translated([] {
    PyErr_SetString(PyExc_KeyError, "from python");
    throw std::out_of_range("from c++");
  });
  EXPECT_EQ(text, "KeyError: 'from python'");
  // error_already_set carries no text of its own: the pending error is kept.
  EXPECT_EQ(translated([] { kestro::python::check(PyLong_FromString("x", nullptr, 10)); }),
            "ValueError: invalid literal for int() with base 10: 'x'");
}

TEST(PyExceptionTranslation, GuardedPassesResultsThrough) {
  EXPECT_EQ(kestro::python::guarded([] { return 5; }, -1), 5);
  EXPECT_EQ(kestro_test::take_error(), "<none>");
}

} // namespace
