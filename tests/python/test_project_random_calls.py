"""Random calls of every registry method of project_obj with values of every
kind, on working projects, empty ones and subclasses, while an observer that
sometimes raises or edits the project is bound: each call either succeeds or
raises an ordinary exception with a message, and the project stays
consistent (its keys are the keys that contains reports). A crash ends the
test process; a SystemError means an error path broke the C API's rules."""

import random
import unittest

from kestro.core import array, entities
from kestro.project import project, project_obj, session_project
from kestro.scattering.geometry import gbox, geometry_obj

from project_kinds import ENTITY_KINDS, VALUE_KINDS

METHODS = {
    "contains": 1, "insert_entity": 2, "insert_variable": 2, "get_variable": 1, "insert_double_array": 2,
    "get_double_array": 1, "insert_mask_array": 2, "get_mask_array": 1, "insert_cplx_array": 2,
    "get_cplx_array": 1, "get_entity": 1, "remove_entity": 1, "remove_variable": 1, "remove_session_key": 1,
    "clear": 0, "entity_keys": 0, "session_keys": 0, "variables": 0, "bind_python_object": 1,
    "unbind_python_object": 0, "on_state_changed": 0, "on_value_changed": 0,
}


class Meddling:
    """An observer that sometimes raises and sometimes changes the project it observes."""

    def __init__(self, rng, target):
        self.rng, self.target = rng, target

    def on_state_changed(self):
        roll = self.rng.random()
        if roll < 0.1:
            raise ValueError("observer refuses")
        if roll < 0.15:
            self.target.remove_session_key(self.rng.choice(["a", "b", ""]))

    def on_value_changed(self):
        pass


class Sub(project_obj):
    def contains(self, key):
        return False


def pool():
    values = [None, 0, -1, 2.5, "", "a", "b", "ab", "é", "x" * 300, b"a", ["a"], {}, object(), Sub(),
              project_obj(), gbox(), geometry_obj(), entities.setting_obj(), entities.parameter_obj()]
    values += [make() for _, _, make, _, _ in VALUE_KINDS] + [make() for _, _, make in ENTITY_KINDS]
    return values


class RandomCalls(unittest.TestCase):
    def check(self, call):
        try:
            return call()
        except SystemError as e:
            self.fail(f"SystemError: {e}")
        except Exception as e:
            self.assertTrue(str(e) or isinstance(e, (MemoryError, KeyError)), repr(e))
            return None

    def test_random_calls_keep_the_registry_consistent(self):
        for seed in range(4):
            rng = random.Random(seed)
            values = pool()
            projects = [session_project(), project("a", None), project_obj(), Sub()]
            projects[0].bind_python_object(Meddling(rng, projects[0]))
            values += projects
            for _ in range(1500):
                target = rng.choice(projects)
                name = rng.choice(list(METHODS))
                count = METHODS[name] + rng.choice([0, 0, 0, -1, 1])
                args = [rng.choice(values) for _ in range(max(count, 0))]
                self.check(lambda: getattr(target, name)(*args))
            for made in projects[:2]:
                keys = made.session_keys()
                self.assertEqual(keys, sorted(set(keys), key=lambda k: k.encode()))
                self.assertTrue(all(made.contains(k) for k in keys))
                self.assertTrue(set(made.entity_keys()) <= set(keys))
                for key in keys:
                    self.assertIsNotNone(made.get_entity(key), key)
            projects[0].unbind_python_object()


if __name__ == "__main__":
    unittest.main()
