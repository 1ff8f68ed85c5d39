// A bound Python observer called from a thread that does not hold the
// interpreter lock, while memory runs out: the call fails with std::bad_alloc
// and the lock is given back first, so the interpreter's other threads go on.
// This binary replaces the global operator new so that an allocation can be
// made to fail.
#include <Python.h>

#include <new>
#include <string>
#include <thread>

#include "core/entities/python_hooks.hpp"
#include "core/python/ref.hpp"
#include "python_bridge/python_env.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

::testing::Environment* const python = ::testing::AddGlobalTestEnvironment(new kestro_test::python_environment);

TEST(ObserverCallOutOfMemory, GivesTheInterpreterLockBackBeforeThrowing) {
  kestro::python::ref globals(kestro_test::new_globals());
  std::string const code = "import sys\nsys.path.insert(0, '" + kestro_test::package_root() + "')\n";
  ASSERT_EQ(kestro_test::run(code.c_str(), globals.get()), "");
  PyThreadState* const main_state = PyEval_SaveThread();
  bool threw = false;
  int held_after = -1;
  std::thread worker([&] {
    allocations_left = 0;
    try {
      kestro::core::entities::python_hooks::call_observer(Py_None, "on_value_changed");
    } catch (std::bad_alloc const&) {
      threw = true;
    }
    allocations_left = -1;
    held_after = PyGILState_Check();
    if (held_after) PyGILState_Release(PyGILState_UNLOCKED);  // what the call kept, so the test can end
  });
  worker.join();
  PyEval_RestoreThread(main_state);
  EXPECT_TRUE(threw);
  EXPECT_EQ(held_after, 0) << "the failed call kept the interpreter lock";
}

} // namespace
