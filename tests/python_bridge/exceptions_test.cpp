// C++ exceptions crossing into Python: the class mapping, the texts, and the
// rule that a pending Python error wins.
#include "core/python/exceptions.hpp"

#include <pthread.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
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
      // The whole text past a NUL byte, and bytes that are not UTF-8 as escapes.
      {"kestro_exc with a NUL byte", [] { kestro::kestro_throw(std::string("box \"a\0b\": wx is -1", 19)); },
       "RuntimeError: " + std::string("box \"a\0b\": wx is -1", 19)},
      {"kestro_exc with a byte that is not UTF-8", [] { kestro::kestro_throw("file \xff.db"); },
       "RuntimeError: file \\xff.db"},
      {"runtime_error with a byte that is not UTF-8", [] { throw std::runtime_error("file \xff.db"); },
       "RuntimeError: file \\xff.db"},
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

/// What a thread ended by pthread_exit inside guarded() leaves behind.
struct ended_thread {
  PyObject* held = nullptr;  // a list the thread holds a ref to while it is ended
  bool cleaned_up = false;   // a destructor of the thread's frame ran
  bool went_on = false;      // code after guarded() ran (the unwind was swallowed)
};

void* end_inside_guarded(void* argument) {
  auto& record = *static_cast<ended_thread*>(argument);
  struct cleanup {
    bool& ran;
    ~cleanup() { ran = true; }
  } const guard{record.cleaned_up};
  kestro::python::ref const held(record.held);
  kestro::python::guarded(
      []() -> int {
        pthread_exit(nullptr);
      },
      -1);
  record.went_on = true;
  return nullptr;
}

// The way the interpreter ends a daemon thread at exit: the forced unwind
// passes guarded() and its translation (which would touch the interpreter
// from a thread without a thread state), runs the frames' destructors, and
// the ref on the way leaves its object alone.
TEST(PyExceptionTranslation, ForcedUnwindPassesAndTouchesNoObject) {
  ended_thread record;
  record.held = PyList_New(0);
  ASSERT_NE(record.held, nullptr);
  Py_INCREF(record.held);  // the thread's reference
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &end_inside_guarded, &record), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(record.cleaned_up);
  EXPECT_FALSE(record.went_on);
  EXPECT_EQ(Py_REFCNT(record.held), 2);
  EXPECT_EQ(kestro_test::take_error(), "<none>");
  Py_DECREF(record.held);
  Py_DECREF(record.held);
}

} // namespace
