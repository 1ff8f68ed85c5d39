"""Start-up of kestro.iterators, each case in a fresh interpreter: what the
module's namespace holds, that it brings kestro.project and the geometry
module with it, the check of kestro.project's project_obj (24 bytes, no
function table), a clean restart after a failed import, and the refusal of
re-initialisation."""

import textwrap
import unittest

import fresh_interpreter

PRELUDE = fresh_interpreter.import_check("kestro.iterators") + textwrap.dedent("""
    import warnings
    import kestro.project as project_module
    real_project = project_module.project_obj
""")


def run(body):
    return fresh_interpreter.run(PRELUDE + textwrap.dedent(body))


class Namespace(unittest.TestCase):
    def test_names_in_order_and_the_modules_it_brings(self):
        lines = fresh_interpreter.run(textwrap.dedent("""
            import sys
            import kestro.iterators as it
            names = list(vars(it))
            print(names[names.index("Any"):])
            print(it.__doc__, it.__all__, it.__test__)
            print(it.Any.__module__, it.decode.__module__)
            print("kestro.project" in sys.modules, "kestro.scattering.geometry" in sys.modules)
        """))
        self.assertEqual(lines, [
            "['Any', 'Callable', 'decode', '__all__', 'iterate_entities', 'iterate_settings', 'reset_parameter', "
            "'__test__']",
            "None ['iterate_entities', 'iterate_settings', 'reset_parameter'] {}",
            "typing kestro.core.common",
            "True True",
        ])


class ProjectTypeCheck(unittest.TestCase):
    def test_the_project_type_is_checked_by_size_only_then_a_fresh_import_succeeds(self):
        cases = [
            ("smaller", "project_module.project_obj = object",
             "ValueError: kestro.project.project_obj size changed, may indicate binary incompatibility. "
             "Expected 24 from C header, got 16 from PyObject"),
            ("not a type", "project_module.project_obj = 3",
             "TypeError: kestro.project.project_obj is not a type object"),
            ("missing module", "sys.modules['kestro.project'] = None",
             "ModuleNotFoundError: import of kestro.project halted; None in sys.modules"),
        ]
        for label, sabotage, expected in cases:
            with self.subTest(label):
                lines = run(sabotage + """
print(import_module())
project_module.project_obj = real_project
sys.modules["kestro.project"] = project_module
print(import_module())
from kestro.iterators import iterate_entities
from kestro.scattering.geometry import gbox
seen = []
iterate_entities(gbox(), seen.append, 0)
print(len(seen))
""")
                self.assertEqual(lines, [expected, "False", "True", "1"])

    def test_a_larger_project_type_warns(self):
        lines = run("""
class Big(real_project):
    __slots__ = ("extra",)
project_module.project_obj = Big
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(import_module())
print([f"{w.category.__name__}: {w.message}" for w in caught])
""")
        self.assertEqual(lines, ["True", "['RuntimeWarning: kestro.project.project_obj size changed, may indicate "
                                         "binary incompatibility. Expected 24 from C header, got 32 from PyObject']"])


class Reinitialisation(unittest.TestCase):
    def test_second_execution_is_refused_and_a_fresh_import_is_the_same_module(self):
        lines, expected = fresh_interpreter.reinitialisation("kestro.iterators", "iterators", "again.__all__")
        self.assertEqual(lines, expected + ["['iterate_entities', 'iterate_settings', 'reset_parameter']"])


if __name__ == "__main__":
    unittest.main()
