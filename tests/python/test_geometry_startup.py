"""Start-up of kestro.scattering.geometry, each case in a fresh interpreter:
checks of the imported sibling types, the "init" traceback entry and a clean
restart after a failed import, refusal of re-initialisation and of a second
interpreter."""

import textwrap
import unittest

import fresh_interpreter

PRELUDE = fresh_interpreter.import_check("kestro.scattering.geometry") + textwrap.dedent("""
    import kestro.core.entities as entities
    real_parameter_obj = entities.parameter_obj
""")


def run(body):
    """Runs PRELUDE + body in a new interpreter; answers its output lines."""
    return fresh_interpreter.run(PRELUDE + textwrap.dedent(body))


SIZE_CHANGED = ("kestro.core.entities.parameter_obj size changed, may indicate binary incompatibility. "
                "Expected 32 from C header, got {} from PyObject")


class SiblingTypeChecks(unittest.TestCase):
    def test_refused_sibling_types_then_a_fresh_import_succeeds(self):
        cases = [
            ("smaller type", "class Small:\n    pass\nentities.parameter_obj = Small",
             "ValueError: " + SIZE_CHANGED.format(16)),
            ("not a type", "entities.parameter_obj = 5",
             "TypeError: kestro.core.entities.parameter_obj is not a type object"),
            ("no function table",
             "class NoTable(real_parameter_obj):\n    __slots__ = ()\nentities.parameter_obj = NoTable",
             "KeyError: '__pyx_vtable__'"),
            ("missing sibling type", "del entities.setting_obj",
             "AttributeError: module 'kestro.core.entities' has no attribute 'setting_obj'"),
        ]
        for label, sabotage, expected in cases:
            with self.subTest(label):
                lines = run(sabotage + """
print(import_module())
entities.parameter_obj = real_parameter_obj
entities.setting_obj = entities.__dict__.get("setting_obj") or sys.modules["kestro.core._entities"].setting_obj
print(import_module())
from kestro.scattering.geometry import gbox
print(len(gbox().parameters))
""")
                self.assertEqual(lines, [expected, "False", "True", "9"])

    def test_larger_type_warns_and_fails_when_warnings_are_errors(self):
        lines = run("""
import warnings
class Big(real_parameter_obj):
    __slots__ = ("extra",)
    __pyx_vtable__ = real_parameter_obj.__dict__["__pyx_vtable__"]
entities.parameter_obj = Big
with warnings.catch_warnings():
    warnings.simplefilter("error")
    print(import_module())
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(import_module())
print([f"{w.category.__name__}: {w.message}" for w in caught])
""")
        warning = "RuntimeWarning: " + SIZE_CHANGED.format(40)
        self.assertEqual(lines, [warning, "False", "True", str([warning])])


class FailedStartUpLeavesNothingUsable(unittest.TestCase):
    def test_a_module_loaded_under_another_name_is_forgotten_under_its_own(self):
        # The import system forgets only the name it loaded; the module's own
        # entry in sys.modules must go too, or the real import answers the
        # half-made module, whose type crashed on its first list of wrappers.
        lines = run("""
import glob, os, shutil, tempfile
import kestro.scattering
folder = os.path.dirname(kestro.scattering.__file__)
path = glob.glob(os.path.join(folder, "geometry*.so"))[0]
# The same file, as module "geometry" of a package "other".
other = tempfile.mkdtemp()
os.mkdir(os.path.join(other, "other"))
open(os.path.join(other, "other", "__init__.py"), "w").close()
os.symlink(path, os.path.join(other, "other", os.path.basename(path)))
sys.path.insert(0, other)
sys.modules["kestro.core.entities"] = None
try:
    import other.geometry
except ImportError as error:
    print(type(error).__name__)
finally:
    sys.path.remove(other)
    shutil.rmtree(other)
del sys.modules["kestro.core.entities"]
print("kestro.scattering.geometry" in sys.modules, "other.geometry" in sys.modules)
from kestro.scattering.geometry import gbox, geometry_obj
print(len(gbox().parameters), geometry_obj().parameters)
""")
        self.assertEqual(lines, ["ModuleNotFoundError", "False False", "9 []"])

    def test_the_type_of_a_failed_start_up_found_through_gc_raises_instead_of_crashing(self):
        lines = run("""
import gc
sys.modules["kestro.core.entities"] = None
print(import_module())
del sys.modules["kestro.core.entities"]
half_made = [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "geometry_obj"]
for kind in half_made:
    for name in ("parameters", "settings"):
        try:
            print(name, getattr(kind(), name))
        except RuntimeError as error:
            print(name, "RuntimeError")
print(import_module())
""")
        self.assertTrue(lines[0].endswith("import of kestro.core.entities halted; None in sys.modules"), lines[0])
        self.assertEqual(lines[1], "False")
        self.assertEqual(lines[-1], "True")
        self.assertEqual(len(lines), 5)  # one half-made type, both lists answered or refused


class FirstObserverCall(unittest.TestCase):
    def test_the_observer_is_called_when_the_first_calls_import_releases_the_body(self):
        # The first observer call of a process imports kestro.core.common; an
        # import hook that drops the last reference to the body (and refills
        # the freed memory) must not leave the hook reading the body's
        # observer from freed memory.
        lines = run("""
import builtins, gc
from kestro._observers import bind
from kestro.scattering.geometry import gbox
width = real_parameter_obj.convert(1.0, "w")
class Observer:
    def on_state_changed(self):
        pass
    def on_value_changed(self):
        print("observer called")
held = [gbox(width, 1, 1)]
bind(held[0], Observer())
plain_import, refill = builtins.__import__, []
def dropping_import(name, *args, **kwargs):
    if name == "kestro.core.common" and held:
        held.clear()
        gc.collect()
        refill.extend(bytearray(b"A" * size) for size in range(520, 1040, 8) for _ in range(4))
    return plain_import(name, *args, **kwargs)
builtins.__import__ = dropping_import
width.value = 2.0
builtins.__import__ = plain_import
width.value = 3.0
print("done")
""")
        self.assertEqual(lines, ["observer called", "done"])


class Reinitialisation(unittest.TestCase):
    def test_execution_on_another_module_object_is_refused(self):
        lines, expected = fresh_interpreter.reinitialisation("kestro.scattering.geometry", "geometry",
                                                             "len(again.gbox().parameters)")
        self.assertEqual(lines, expected + ["9"])

    def test_second_interpreter_is_refused(self):
        lines = run("""
import _xxsubinterpreters as interpreters
import kestro.scattering.geometry
other = interpreters.create(isolated=False)
try:
    interpreters.run_string(other, "import kestro.scattering.geometry")
except interpreters.RunFailedError as error:
    print(error)
""")
        self.assertEqual(len(lines), 1)
        self.assertIn("ImportError'>: Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.", lines[0])


if __name__ == "__main__":
    unittest.main()
