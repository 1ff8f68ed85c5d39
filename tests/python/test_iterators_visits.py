"""Visits of kestro.iterators as a script meets them: iterate_entities and
iterate_settings report new wrappers sharing the visited implementations, in
the walk's order; their argument checks come in a fixed order; an exception
of the callable stops further calls and reaches the caller as the same
object; and a callable that edits the tree, the project holding it or the
parameters of what is walked cannot break the visit."""

import gc
import unittest

from kestro.core import entities
from kestro.iterators import iterate_entities, iterate_settings, reset_parameter
from kestro.project import session_project
from kestro.scattering import shape
from kestro.scattering.geometry import gbox, geometry_obj, gsphere

from project_kinds import ENTITY_KINDS


def parameter(value, name):
    return entities.parameter_obj.convert(value, name)


def kinds_visited(obj, depth=-1):
    seen = []
    iterate_entities(obj, lambda e: seen.append(type(e).__name__), depth)
    return seen


class Recorder:
    """A callable that records its calls and raises `error` at call number
    `fail_at` (counting from 1)."""

    def __init__(self, error=None, fail_at=1):
        self.calls, self.error, self.fail_at = [], error, fail_at

    def __call__(self, *args):
        self.calls.append(args)
        if self.error is not None and len(self.calls) == self.fail_at:
            raise self.error


class Reports(unittest.TestCase):
    def test_depth_zero_reports_a_new_wrapper_of_the_root_alone(self):
        for label, root, share in [
            ("parameter", parameter(2, "p"), lambda a, b: a.get_hash_int() == b.get_hash_int()),
            ("union", gbox() + gsphere(), lambda a, b: a.to_x3d() == b.to_x3d()),
        ]:
            with self.subTest(label):
                record = Recorder()
                self.assertIsNone(iterate_entities(root, record, 0))
                self.assertEqual(len(record.calls), 1)
                (seen,), = record.calls
                self.assertIsNot(seen, root)
                self.assertIs(type(seen), type(root))
                self.assertTrue(share(seen, root))

    def test_every_entity_kind_is_reported_as_its_own_wrapper_type(self):
        for label, kind, make in ENTITY_KINDS:
            with self.subTest(label):
                root = make()
                record = Recorder()
                iterate_entities(root, record, 0)
                self.assertEqual([type(args[0]) for args in record.calls], [kind])
                whole = Recorder()
                iterate_entities(root, whole)
                self.assertIs(type(whole.calls[0][0]), kind)
                settings = Recorder()
                iterate_settings(root, settings, 0)
                self.assertTrue(all(type(owner) is kind for owner, _ in settings.calls))
                self.assertIsNone(reset_parameter(root, parameter(1, "absent"), parameter(2, "other")))

    def test_depth_counts_levels_below_the_root(self):
        w, h = parameter(2, "w"), parameter(3, "h")
        inner = shape.shape_obj.make("inner", [w])
        self.assertEqual(kinds_visited(inner, 1), ["shape_obj", "parameter_obj"])
        union = gbox() + gsphere()
        one = kinds_visited(union, 1)
        self.assertEqual(one, ["geometry_obj"] * 3)
        everything = kinds_visited(union, -1)
        self.assertEqual(everything, kinds_visited(union, -7))
        self.assertGreater(len(everything), len(one))
        self.assertEqual(everything[:2], ["geometry_obj", "geometry_obj"])

    def test_an_entity_reached_twice_is_reported_twice_each_time_anew(self):
        w, h = parameter(2, "w"), parameter(3, "h")
        twice = shape.shape_obj.make("twice", [w, h, w])
        record = Recorder()
        iterate_entities(twice, record)
        seen = [args[0] for args in record.calls]
        self.assertEqual([s.get_hash_int() for s in seen[1:]], [w.get_hash_int(), h.get_hash_int(), w.get_hash_int()])
        self.assertIsNot(seen[1], seen[3])

    def test_an_empty_handle_is_never_reported(self):
        for label, empty in [("body", geometry_obj()), ("parameter", entities.parameter_obj())]:
            with self.subTest(label):
                for walk in (iterate_entities, iterate_settings):
                    record = Recorder()
                    self.assertIsNone(walk(empty, record))
                    self.assertEqual(record.calls, [])

    def test_settings_of_a_box_arrive_in_order_with_fresh_owners_sharing_the_settings(self):
        box = gbox(name="Holder")
        record = Recorder()
        iterate_settings(box, record, 0)
        self.assertEqual([s.label for _, s in record.calls], ["Name", "Notes", "Color"])
        self.assertEqual([s.value for _, s in record.calls], ["Holder", "", "FFFFFF"])
        owners = [o for o, _ in record.calls]
        self.assertTrue(all(type(o) is geometry_obj and o is not box for o in owners))
        self.assertEqual(len({id(o) for o in owners}), 3)
        box.name = "Renamed"
        self.assertEqual(record.calls[0][1].value, "Renamed")
        self.assertEqual(owners[1].name, "Renamed")

    def test_settings_are_local_to_each_visited_owner(self):
        union = gbox(name="A") + gbox(name="B")
        record = Recorder()
        iterate_settings(union, record, 1)
        self.assertEqual([(o.name, s.label) for o, s in record.calls],
                         [("", "Name"), ("", "Notes"), ("A", "Name"), ("A", "Notes"), ("A", "Color"),
                          ("B", "Name"), ("B", "Notes"), ("B", "Color")])

    def test_an_owner_without_settings_or_children_never_calls(self):
        record = Recorder()
        iterate_settings(parameter(1, "alone"), record)
        self.assertEqual(record.calls, [])


class ArgumentChecks(unittest.TestCase):
    def test_depth_then_callable_then_kind(self):
        for walk in (iterate_entities, iterate_settings):
            name = walk.__name__
            cases = [
                ("depth a str", (None, 5, "deep"), TypeError, "'str' object cannot be interpreted as an integer"),
                ("depth a float", (gbox(), print, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
                ("depth too large", (gbox(), print, 2**31), OverflowError, "value too large to convert to int"),
                ("depth too small", (gbox(), print, -2**31 - 1), OverflowError, "value too large to convert to int"),
                ("depth huge", (gbox(), print, 10**30), OverflowError, "value too large to convert to int"),
                ("not callable", (None, 5, 0), TypeError, f"{name} callback must be callable"),
                ("None", (None, print), TypeError, f"unsupported entity type for {name}: <class 'NoneType'>"),
                ("project", (session_project(), print), TypeError,
                 f"unsupported entity type for {name}: <class 'kestro.project.project_obj'>"),
                ("variable", (entities.variable_obj.make("x"), print), TypeError,
                 f"unsupported entity type for {name}: <class 'kestro.core.entities.variable_obj'>"),
                ("setting", (entities.setting_obj(), print), TypeError,
                 f"unsupported entity type for {name}: <class 'kestro.core.entities.setting_obj'>"),
                ("too few", (gbox(),), TypeError, f"{name}() takes at least 2 positional arguments (1 given)"),
                ("too many", (gbox(), print, 0, 1), TypeError, f"{name}() takes at most 3 positional arguments (4 given)"),
            ]
            for label, args, error, text in cases:
                with self.subTest(name=name, case=label):
                    with self.assertRaises(error) as caught:
                        walk(*args)
                    self.assertEqual(str(caught.exception), text)

    def test_keywords_and_signature(self):
        record = Recorder()
        iterate_entities(depth=0, func=record, obj=gbox())
        self.assertEqual(len(record.calls), 1)
        self.assertEqual(iterate_entities.__defaults__, (-1,))
        self.assertEqual(iterate_entities.__annotations__,
                         {"obj": "Any", "func": "Callable[[object], None]", "return": "None"})
        self.assertEqual(iterate_settings.__annotations__,
                         {"obj": "Any", "func": "Callable[[object, object], None]", "return": "None"})
        self.assertTrue(iterate_settings.__doc__.startswith("Iterate over KESTRO settings with their owning entity"))
        with self.assertRaises(TypeError) as caught:
            iterate_entities(gbox(), print, deep=1)
        self.assertEqual(str(caught.exception), "iterate_entities() got an unexpected keyword argument 'deep'")


class Failures(unittest.TestCase):
    def test_the_first_exception_stops_the_calls_and_reaches_the_caller_itself(self):
        union = gbox() + gsphere()
        for error_type in (ValueError, KeyboardInterrupt, SystemExit, MemoryError):
            for walk in (iterate_entities, iterate_settings):
                for fail_at in (1, 2):
                    with self.subTest(error=error_type.__name__, walk=walk.__name__, at=fail_at):
                        error = error_type("stop here")
                        record = Recorder(error, fail_at)
                        with self.assertRaises(error_type) as caught:
                            walk(union, record)
                        self.assertIs(caught.exception, error)
                        self.assertEqual(len(record.calls), fail_at)

    def test_the_walk_is_usable_again_after_a_failure(self):
        union = gbox() + gsphere()
        with self.assertRaises(ValueError):
            iterate_entities(union, Recorder(ValueError("once")))
        self.assertEqual(len(kinds_visited(union, 1)), 3)

    def test_calls_nest_each_with_its_own_state(self):
        union = gbox(name="A") + gbox(name="B")
        labels = []

        def outer(entity):
            record = Recorder()
            iterate_settings(entity, record, 0)
            labels.append([s.label for _, s in record.calls])
            with self.assertRaises(ValueError):
                iterate_entities(entity, Recorder(ValueError("inner")), 0)

        iterate_entities(union, outer, 1)
        self.assertEqual(labels, [["Name", "Notes"], ["Name", "Notes", "Color"], ["Name", "Notes", "Color"]])


class CallablesThatEditWhatIsWalked(unittest.TestCase):
    def test_removing_the_walked_entity_from_its_project_and_every_reference(self):
        project = session_project()
        project.insert_entity("u", gbox() + gsphere())
        expected = kinds_visited(project.get_entity("u"))
        seen = []

        def visitor(entity):
            seen.append(type(entity).__name__)
            project.remove_session_key("u")
            project.insert_entity("v" + str(len(seen)), gbox())
            gc.collect()

        iterate_entities(project.get_entity("u"), visitor)
        self.assertEqual(seen, expected)
        self.assertFalse(project.contains("u"))

    def test_settings_visit_whose_owner_is_dropped(self):
        project = session_project()
        project.insert_entity("b", gbox(name="Gone"))
        record = Recorder()

        def visitor(owner, setting):
            record(owner.name, setting.label)
            project.clear()
            gc.collect()

        iterate_settings(project.get_entity("b"), visitor)
        self.assertEqual(record.calls, [("Gone", "Name"), ("Gone", "Notes"), ("Gone", "Color")])

    def test_replacing_the_parameters_of_what_is_walked(self):
        w = parameter(2, "w")
        union = gbox(w, w, w) + gbox(w, 1, 1)
        expected = kinds_visited(union)
        replacement = parameter(5, "r")
        seen = []

        def visitor(entity):
            seen.append(type(entity).__name__)
            reset_parameter(union, w, replacement)

        iterate_entities(union, visitor)
        self.assertEqual(seen, expected)
        identities = {p.get_hash_int() for p in union.parameters}
        self.assertIn(replacement.get_hash_int(), identities)
        self.assertNotIn(w.get_hash_int(), identities)

    def test_replacing_a_parameter_met_during_the_visit_that_nothing_else_holds(self):
        union = gbox(parameter(2, "only"), 1, 1) + gbox(parameter(3, "other"), 1, 1)
        expected = kinds_visited(union)
        replacement = parameter(5, "r")
        seen = []

        def visitor(entity):
            seen.append(type(entity).__name__)
            if type(entity) is entities.parameter_obj and entity.name == "only":
                reset_parameter(union, entity, replacement)
                gc.collect()

        iterate_entities(union, visitor)
        self.assertEqual(seen, expected)
        self.assertEqual([p.name for p in union.parameters].count("only"), 0)
        self.assertIn(replacement.get_hash_int(), {p.get_hash_int() for p in union.parameters})


if __name__ == "__main__":
    unittest.main()
