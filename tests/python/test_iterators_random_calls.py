"""Random calls of kestro.iterators and of the project's tree methods with
values of every kind and callables that fail in every way, edit the project
or walk again: each call either succeeds or raises an ordinary exception. A
crash ends the test process; a SystemError means an error path broke the C
API's rules."""

import random
import unittest

from kestro.core import array, entities
from kestro.iterators import iterate_entities, iterate_settings, reset_parameter
from kestro.project import project_obj, session_project
from kestro.scattering import shape
from kestro.scattering.geometry import gbox, geometry_obj, gsphere

from test_geometry_random_calls import Unconvertible


class Stop(BaseException):
    """Not an Exception: must pass through every layer unchanged."""


def values(project):
    w = entities.parameter_obj.convert(2, "w")
    return [None, 0, 1, -1, 2**31, -2**31, 2**64, 2.5, "", "k", "b", b"k", [], {}, object(), Unconvertible(),
            w, entities.parameter_obj(), entities.variable_obj.make("x"), entities.setting_obj(),
            entities.constraint_obj.make([w]), array.double_array_obj.from_list([1.0]), geometry_obj(),
            gbox(w, 1, 1), gbox() + gsphere(), shape.shape_obj.make("s", [w, w]), project, project_obj()]


class RandomCalls(unittest.TestCase):
    def check(self, call):
        try:
            return call()
        except SystemError as e:
            self.fail(f"SystemError: {e}")
        except (Exception, KeyboardInterrupt, Stop) as e:
            return e

    def test_random_calls(self):
        for seed in range(4):
            rng = random.Random(seed)
            project = session_project()
            pool = values(project)
            for key, value in (("b", pool[23]), ("u", pool[24]), ("w", pool[16]), ("x", pool[18])):
                project.insert_entity(key, value)

            def visitor(*args):
                action = rng.random()
                if action < 0.1:
                    raise rng.choice([ValueError("v"), KeyboardInterrupt(), Stop(), MemoryError()])
                if action < 0.2:
                    self.check(lambda: project.remove_session_key(rng.choice(["b", "u", "w", "x"])))
                elif action < 0.3:
                    self.check(lambda: project.insert_entity(rng.choice(["b", "u", "n"]), rng.choice(pool)))
                elif action < 0.35:
                    self.check(lambda: iterate_entities(args[0], visitor, rng.randint(-1, 1)))
                elif action < 0.4:
                    self.check(lambda: reset_parameter(args[0], rng.choice(pool), rng.choice(pool)))

            functions = [
                lambda: iterate_entities(rng.choice(pool), rng.choice([visitor, print, None, 5]), rng.choice(pool)),
                lambda: iterate_entities(rng.choice(pool), visitor, rng.randint(-2, 3)),
                lambda: iterate_settings(rng.choice(pool), visitor, rng.randint(-2, 3)),
                lambda: reset_parameter(rng.choice(pool), rng.choice(pool), rng.choice(pool)),
                lambda: project.entity_node(rng.choice(pool), rng.choice(pool)),
                lambda: project.entity_node(rng.choice(["b", "u", "w", "x", "n"]), rng.randint(-1, 4)),
                lambda: project.entity_node_tree(rng.randint(-1, 4)),
                lambda: project.dependency_tree(rng.choice(pool)),
                lambda: project.entity_dependency_tree(rng.choice(["b", "u", "x", "n"]), rng.randint(-1, 3)),
            ]
            for _ in range(300):
                self.check(rng.choice(functions))


if __name__ == "__main__":
    unittest.main()
