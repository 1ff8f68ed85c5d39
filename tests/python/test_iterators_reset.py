"""reset_parameter of kestro.iterators: every occurrence of one parameter in a
tree comes to share another's implementation, change events follow the new
parameter, and its argument checks come in a fixed order before anything
changes."""

import unittest

from kestro._observers import bind
from kestro.core import entities
from kestro.iterators import reset_parameter
from kestro.project import session_project
from kestro.scattering.geometry import gbox, gpyramid

from test_project_registry import Observer


def parameter(value, name):
    return entities.parameter_obj.convert(value, name)


def identities(body):
    return [p.get_hash_int() for p in body.parameters]


class Replacement(unittest.TestCase):
    def setUp(self):
        self.shared = parameter(2, "shared")
        self.left, self.right = gbox(self.shared, 1, 1), gbox(1, self.shared, 1)
        self.union = self.left + self.right
        self.observer = Observer()
        bind(self.union, self.observer)

    def value_events(self, param, value):
        self.observer.value = 0
        param.value = value
        return self.observer.value

    def test_a_parameter_shared_by_both_operands_is_replaced_in_both(self):
        new = parameter(5, "new")
        self.assertGreater(self.value_events(self.shared, 3), 0)
        self.assertIsNone(reset_parameter(self.union, self.shared, new))
        for body in (self.left, self.right, self.union):
            self.assertIn(new.get_hash_int(), identities(body))
            self.assertNotIn(self.shared.get_hash_int(), identities(body))
        self.assertGreater(self.value_events(new, 7), 0)
        self.assertEqual(self.value_events(self.shared, 9), 0)
        self.assertEqual(self.shared.value, 9.0)  # old itself is unchanged
        x3d = self.union.to_x3d()  # the boxes are meshed with half of the new width, none of the old
        self.assertIn(" 3.50 ", x3d)
        self.assertNotIn(" 4.50 ", x3d)

    def test_no_ops(self):
        before = identities(self.union)
        for label, old, new in [("same parameter", self.shared, self.shared),
                                ("absent old", parameter(1, "absent"), parameter(4, "other"))]:
            with self.subTest(label):
                self.assertIsNone(reset_parameter(self.union, old, new))
                self.assertEqual(identities(self.union), before)
                self.assertGreater(self.value_events(self.shared, 4), 0)

    def test_keywords(self):
        new = parameter(6, "kw")
        reset_parameter(new=new, old=self.shared, owner=self.left)
        self.assertIn(new.get_hash_int(), identities(self.left))
        self.assertEqual(reset_parameter.__annotations__,
                         {"owner": "Any", "old": "parameter_obj", "new": "parameter_obj", "return": "None"})
        self.assertTrue(reset_parameter.__doc__.startswith("Rewire the matching parameter handles inside owner"))


class SizesChecked(unittest.TestCase):
    """A box and a pyramid check their sizes at meshing: after a replacement
    they check the new parameter, and the old one no longer matters."""

    def test_the_size_checks_follow_the_replacement(self):
        owners = [("the body", lambda b: b), ("a union", lambda b: b + gbox(1, 1, 1, position=(10, 0, 0))),
                  ("a difference", lambda b: gbox(20, 20, 20) - b)]
        for kind, build in [("box", lambda w: gbox(w, 2, 2, name="B")),
                            ("pyramid", lambda w: gpyramid(w, 2, 1, 1, 2, name="B"))]:
            for owner_name, owner_of in owners:
                with self.subTest(kind=kind, owner=owner_name):
                    old, new = parameter(2.0, "old"), parameter(3.0, "new")
                    owner = owner_of(build(old))
                    reset_parameter(owner, old, new)
                    old.value = -1.0
                    owner.to_x3d()  # the old size is not the body's any more
                    new.value = -3.0
                    with self.assertRaisesRegex(RuntimeError, f'{kind} "B": .* is -3'):
                        owner.to_x3d()


class ExpressionOwner(unittest.TestCase):
    def test_the_replacement_runs_over_the_operands_of_an_expression(self):
        # owner, then its value as a function of the parameter standing where old stood
        p = parameter(4, "p")
        r = parameter(12, "r")
        cases = [
            ("negation of a quotient", lambda: -(p / 2), lambda x: -x / 2),
            ("old at two depths", lambda: p / (r / p), lambda x: x * x / 12),
            ("old as the divisor", lambda: r / p, lambda x: 12 / x),
        ]
        for label, make, value_at in cases:
            with self.subTest(label):
                owner, new = make(), parameter(3, "new")
                self.assertEqual(owner.value, value_at(4))
                self.assertIsNone(reset_parameter(owner, p, new))
                new.value = 6
                self.assertEqual(owner.value, value_at(6))
                p.value = 100  # old no longer reaches the owner
                self.assertEqual(owner.value, value_at(6))
                p.value = 4

    def test_a_free_parameter_as_owner_keeps_its_own_handle(self):
        # Its tree holds nothing below it; old and new are never changed,
        # also when the owner is old itself.
        p, q, r = parameter(2, "p"), parameter(3, "q"), parameter(4, "r")
        for label, owner, old, new in [("owner is old", p, p, q), ("owner is new", q, p, q),
                                       ("owner is a third", r, p, q)]:
            with self.subTest(label):
                self.assertIsNone(reset_parameter(owner, old, new))
                self.assertEqual((p.value, q.value, r.value), (2, 3, 4))
                self.assertEqual(len({p.get_hash_int(), q.get_hash_int(), r.get_hash_int()}), 3)
                p.value = 5
                self.assertEqual((q.value, r.value), (3, 4))
                p.value = 2

    def test_an_expression_chain_of_another_module_is_replaced_at_every_depth(self):
        # The quotients are made by the parameter module and walked from the
        # geometry module. Each level is reached from the two above it, so the
        # chain lies on a number of paths exponential in its length: both the
        # body's parameter list and the replacement must meet each quotient once.
        p, b, c = parameter(2, "p"), parameter(3, "b"), parameter(5, "c")
        for levels in (40, 2000):
            with self.subTest(levels=levels):
                chain = p
                for _ in range(levels):
                    chain = chain / b
                body = gbox(chain, 1, 1)
                self.assertIn(b.get_hash_int(), identities(body))
                reset_parameter(body, b, c)
                self.assertNotIn(b.get_hash_int(), identities(body))
                self.assertIn(c.get_hash_int(), identities(body))
                c.value = 1
                self.assertAlmostEqual(chain.value, 2)  # p / 1 / 1 ...
                b.value = 7  # no longer reaches the chain
                self.assertAlmostEqual(chain.value, 2)
                b.value, c.value = 3, 5

class ArgumentChecks(unittest.TestCase):
    def test_old_then_new_then_owner(self):
        p, q = parameter(1, "p"), parameter(2, "q")
        constraint = entities.constraint_obj.make([p])
        expected_type = entities.parameter_obj.__module__ + ".parameter_obj"
        cases = [
            ("old None", (None, None, constraint),
             f"Argument 'old' has incorrect type (expected {expected_type}, got NoneType)"),
            ("new a constraint", (None, p, constraint),
             f"Argument 'new' has incorrect type (expected {expected_type}, got kestro.core.entities.constraint_obj)"),
            ("owner None", (None, p, q), "unsupported entity type for reset_parameter: <class 'NoneType'>"),
            ("owner a project", (session_project(), p, q),
             "unsupported entity type for reset_parameter: <class 'kestro.project.project_obj'>"),
            ("owner a variable", (entities.variable_obj.make("x"), p, q),
             "unsupported entity type for reset_parameter: <class 'kestro.core.entities.variable_obj'>"),
            ("two arguments", (p, q), "reset_parameter() takes exactly 3 positional arguments (2 given)"),
        ]
        for label, args, text in cases:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    reset_parameter(*args)
                self.assertEqual(str(caught.exception), text)

    def test_a_subclass_of_parameter_obj_is_accepted(self):
        class Named(entities.parameter_obj):
            pass

        body = gbox()
        old = Named.convert(body.parameters[0], "")  # shares the box's first parameter
        new = Named.convert(3, "sub")
        for argument in (old, new):
            self.assertIs(type(argument), Named)
        self.assertIsNone(reset_parameter(body, old, new))
        self.assertIn(new.get_hash_int(), identities(body))
        self.assertNotIn(old.get_hash_int(), identities(body))


class ParameterHeldByManyBodies(unittest.TestCase):
    """One change of a parameter that every other body of a union chain holds
    reaches each body once: an observer on the top, and one halfway up, hear
    one value change per change, before and after the parameter is replaced."""

    def test_one_value_change_per_change(self):
        shared = parameter(2, "shared")
        top = gbox(shared, 1, 1)
        middle = None
        for i in range(1, 60):
            top = top + (gbox(shared, 1, 1) if i % 2 == 0 else gbox(1, 1, 1))
            if i == 30:
                middle = top
        on_top, on_middle = Observer(), Observer()
        bind(top, on_top)
        bind(middle, on_middle)
        new = parameter(5, "new")

        def heard(param, value):
            for observer in (on_top, on_middle):
                observer.state = observer.value = 0
            param.value = value
            return [(o.value, o.state) for o in (on_top, on_middle)]

        self.assertEqual(heard(shared, 3), [(1, 0), (1, 0)])
        self.assertEqual(heard(shared, 4), [(1, 0), (1, 0)])
        reset_parameter(top, shared, new)
        self.assertEqual(heard(new, 6), [(1, 0), (1, 0)])
        self.assertEqual(heard(shared, 7), [(0, 0), (0, 0)])
        self.assertIn(" 3.00 ", top.to_x3d())  # every holder meshes the new width


if __name__ == "__main__":
    unittest.main()
