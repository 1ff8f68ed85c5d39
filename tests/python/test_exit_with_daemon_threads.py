"""Interpreter exit while a daemon thread is inside a call of an extension
module. At exit CPython ends a daemon thread that waits for the interpreter
lock with pthread_exit, which unwinds the thread's C++ frames: every module
frame must let that unwind pass (no handler that swallows it, no frame that
may not throw), so the process ends normally, with exit code 0.

Each case runs in a new interpreter a few times: a daemon thread repeats one
call that runs Python code from inside the module (a visitor, a decode, an
observer, a number conversion) and the main thread ends as soon as the loop
has gone round once, after a short varying pause. Python code called from
the module does some work of its own, so that the thread is mostly ended
inside the module's frames."""

import subprocess
import sys
import textwrap
import unittest

RUNS = 3

# The loop body of each case, with the set-up it needs; `step()` is called
# over and over by the daemon thread.
ITERATORS_CASES = [
    ("iterate_entities over a body", """
        from kestro.iterators import iterate_entities
        from kestro.scattering.geometry import gbox, gsphere
        body = gbox() + gsphere() - gbox(wx=0.5)
        def step():
            iterate_entities(body, lambda e: None)
    """),
    ("iterate_settings over a body", """
        from kestro.iterators import iterate_settings
        from kestro.scattering.geometry import gbox, gsphere
        body = gbox() + gsphere()
        def step():
            iterate_settings(body, lambda owner, setting: None)
    """),
]

PROJECT_CASES = [
    ("entity_node_tree of a project with entities", """
        from kestro.core import entities
        from kestro.project import session_project
        from kestro.scattering.geometry import gbox, gsphere
        project = session_project()
        project.insert_entity("body", gbox() + gsphere())
        project.insert_entity("p", entities.parameter_obj.convert(2.0, "p"))
        def step():
            project.entity_node_tree(2)
    """),
    ("registry calls with a bound observer", """
        from kestro.project import session_project
        from kestro.scattering.geometry import gbox
        class Observer:
            def on_state_changed(self):
                busy()
            def on_value_changed(self):
                busy()
        project = session_project()
        project.bind_python_object(Observer())
        body = gbox()
        def step():
            project.insert_entity("body", body)
            project.get_entity("body")
            project.session_keys()
            project.remove_entity("body")
    """),
    ("dropping a project whose observer has a finaliser", """
        from kestro.project import session_project
        class Observer:
            def on_state_changed(self):
                pass
            def __del__(self):
                busy()
        def step():
            project = session_project()
            project.bind_python_object(Observer())
            del project
    """),
]

GEOMETRY_CASES = [
    ("bodies from Python numbers", """
        from kestro.scattering.geometry import gbox, gsphere
        class Coordinate:
            def __float__(self):
                busy()
                return 0.5
        def step():
            gbox(position=(Coordinate(), 0.0, 0.0))
            gsphere(position=[0.0, Coordinate(), 0.0])
    """),
    ("a union, its X3D text and its name", """
        from kestro.scattering.geometry import gbox, gsphere
        def step():
            body = gbox() + gsphere()
            body.to_x3d()
            body.name
    """),
]

CHILD = """
import random, sys, threading, time

# A short switch interval makes the waiting daemon thread see the exit at
# once, before the process is gone.
sys.setswitchinterval(1e-4)

def busy():
    # Python work inside the module's call, where the thread is most likely
    # to be ended.
    for _ in range(20000):
        pass
{setup}
went_round = threading.Event()
failure = []

def loop():
    try:
        while True:
            step()
            went_round.set()
    except BaseException as error:
        failure.append(repr(error))
        went_round.set()

threading.Thread(target=loop, daemon=True).start()
if not went_round.wait(30) or failure:
    sys.exit(f"the loop did not go round: {{failure}}")
time.sleep(random.uniform(0.0, 0.02))
"""


def run_child(setup):
    script = CHILD.format(setup=textwrap.dedent(setup))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)


class ExitWithDaemonThread:
    """Mixin: each row of CASES exits cleanly in every run."""

    CASES = []

    def test_the_process_exits_normally(self):
        for label, setup in self.CASES:
            for run in range(RUNS):
                with self.subTest(label, run=run):
                    done = run_child(setup)
                    self.assertEqual(done.returncode, 0, f"{done.stdout}\n{done.stderr}")
                    self.assertNotIn("terminate called", done.stderr)
                    self.assertNotIn("Fatal Python error", done.stderr)


class Iterators(ExitWithDaemonThread, unittest.TestCase):
    CASES = ITERATORS_CASES


class Project(ExitWithDaemonThread, unittest.TestCase):
    CASES = PROJECT_CASES


class Geometry(ExitWithDaemonThread, unittest.TestCase):
    CASES = GEOMETRY_CASES


if __name__ == "__main__":
    unittest.main()
