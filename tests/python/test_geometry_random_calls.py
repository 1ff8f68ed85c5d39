"""Random calls of the body functions, operators and members with values of
every kind: each call either succeeds or raises an ordinary exception with a
message. A crash ends the test process; a SystemError means an error path of
the module broke the C API's rules."""

import random
import unittest

from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox, gcone, gcylinder, geometry_obj, gpyramid, gsphere


class Unconvertible:
    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise ValueError("no index")


def values():
    return [None, 0, 1, -1, 2.5, float("nan"), float("inf"), -float("inf"), 1e308, 2**63, 2**64, -2**63 - 1,
            2**31 - 1, 4, 5, 6, True, 3 + 4j, "", "abc", "FFF", "#00ff00", "zzzzzz", b"bytes", [], [1, 2],
            [1, 2, 3], (1, 2, 3, 4), [None, None, None], ["a", 1, 2], {}, object(), Unconvertible(),
            parameter_obj(), parameter_obj.convert(1.5, "shared"), geometry_obj()]


FUNCTIONS = [(gbox, 10), (gsphere, 7), (gcylinder, 10), (gcone, 10), (gpyramid, 12)]


class RandomCalls(unittest.TestCase):
    def check(self, call):
        try:
            return call()
        except SystemError as e:  # a SystemError is a broken error path, never an answer
            self.fail(f"SystemError: {e}")
        except Exception as e:
            self.assertTrue(str(e) or isinstance(e, (MemoryError, KeyError)), repr(e))
            return None

    def test_random_arguments_and_operations(self):
        for seed in range(3):
            rng = random.Random(seed)
            pool = values()
            bodies = []
            for _ in range(600):
                function, count = rng.choice(FUNCTIONS)
                args = [rng.choice(pool) for _ in range(rng.randint(0, count + 1))]
                body = self.check(lambda: function(*args))
                if isinstance(body, geometry_obj):
                    bodies = (bodies + [body])[-30:]
                if not bodies or rng.random() > 0.3:
                    continue
                a = rng.choice(bodies + [geometry_obj(), 1, None])
                b = rng.choice(bodies + [geometry_obj(), "x"])
                value = rng.choice(pool)
                for operation in (lambda: a + b, lambda: a - b, lambda: a * b, lambda: -a, lambda: a.to_x3d(),
                                  lambda: a.parameters, lambda: a.settings, lambda: a.name,
                                  lambda: setattr(a, "name", value)):
                    result = self.check(operation)
                    if isinstance(result, str) and result.startswith("<Shape>"):
                        self.assertTrue(result.endswith("</Shape>\n") or result.endswith("</Shape>"), result[-40:])


if __name__ == "__main__":
    unittest.main()
