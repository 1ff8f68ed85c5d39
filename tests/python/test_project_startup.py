"""Start-up of kestro.project, each case in a fresh interpreter: the checks of
the imported sibling wrapper types, the "init" traceback entry and a clean
restart after a failed import, and the refusal of re-initialisation."""

import textwrap
import unittest

import fresh_interpreter

PRELUDE = fresh_interpreter.import_check("kestro.project") + textwrap.dedent("""
    import kestro.core.optimizer as optimizer
    import kestro.scattering.mdb as mdb
    real = {"optimizer_obj": optimizer.optimizer_obj, "mdb_obj": mdb.mdb_obj}

    def restore():
        optimizer.optimizer_obj = real["optimizer_obj"]
        mdb.mdb_obj = real["mdb_obj"]
""")


def run(body):
    """Runs PRELUDE + body in a new interpreter; answers its output lines."""
    return fresh_interpreter.run(PRELUDE + textwrap.dedent(body))


class SiblingTypeChecks(unittest.TestCase):
    def test_refused_sibling_types_then_a_fresh_import_succeeds(self):
        cases = [
            ("smaller optimizer type", "from kestro.core.data import data_obj\noptimizer.optimizer_obj = data_obj",
             "ValueError: kestro.core.optimizer.optimizer_obj size changed, may indicate binary "
             "incompatibility. Expected 80 from C header, got 32 from PyObject"),
            ("no function table", "class NoTable(real['mdb_obj']):\n    __slots__ = ()\nmdb.mdb_obj = NoTable",
             "KeyError: '__pyx_vtable__'"),
            ("not a type", "mdb.mdb_obj = 5", "TypeError: kestro.scattering.mdb.mdb_obj is not a type object"),
            ("missing sibling module", "sys.modules['kestro.scattering.layer'] = None",
             "ModuleNotFoundError: import of kestro.scattering.layer halted; None in sys.modules"),
        ]
        for label, sabotage, expected in cases:
            with self.subTest(label):
                lines = run(sabotage + """
print(import_module())
restore()
sys.modules.pop("kestro.scattering.layer", None)
print(import_module())
from kestro.project import session_project
from kestro.scattering.geometry import gbox
p = session_project()
p.insert_entity("k", gbox())
print(p.session_keys())
""")
                self.assertEqual(lines, [expected, "False", "True", "['k']"])

    def test_larger_type_warns(self):
        lines = run("""
import warnings
class Big(real["mdb_obj"]):
    __slots__ = ("extra",)
    __pyx_vtable__ = real["mdb_obj"].__dict__["__pyx_vtable__"]
mdb.mdb_obj = Big
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(import_module())
print([f"{w.category.__name__}: {w.message}" for w in caught])
""")
        self.assertEqual(lines, ["True", "['RuntimeWarning: kestro.scattering.mdb.mdb_obj size changed, may indicate "
                                         "binary incompatibility. Expected 64 from C header, got 72 from PyObject']"])

    def test_importing_the_project_loads_the_geometry_module(self):
        lines = run("""
print("kestro.scattering.geometry" in sys.modules)
import kestro.project
print("kestro.scattering.geometry" in sys.modules)
print(sorted(n for n in ("List", "decode", "encode", "_dependency_node_for_object") if n in vars(kestro.project)))
""")
        self.assertEqual(lines, ["False", "True", "['List', '_dependency_node_for_object', 'decode', 'encode']"])


class Reinitialisation(unittest.TestCase):
    def test_execution_on_another_module_object_is_refused(self):
        lines, expected = fresh_interpreter.reinitialisation("kestro.project", "project",
                                                             "again.session_project().session_keys()")
        self.assertEqual(lines, expected + ["[]"])


if __name__ == "__main__":
    unittest.main()
