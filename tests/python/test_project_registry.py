"""The registry of kestro.project as a user meets it: every kind goes in and
comes back out as a new wrapper of its own kind that shares what was put in,
under one key space across the five maps, with one state-changed event per
change."""

import unittest

from kestro.core import array, entities
from kestro.project import project_obj, session_project
from kestro.scattering.geometry import gbox, geometry_obj

from project_kinds import ENTITY_KINDS, VALUE_KINDS, identity


class Observer:
    """Counts the project's change events."""

    def __init__(self):
        self.state = 0
        self.value = 0

    def on_state_changed(self):
        self.state += 1

    def on_value_changed(self):
        self.value += 1


def observed_project():
    project, observer = session_project(), Observer()
    project.bind_python_object(observer)
    return project, observer


GETS = ["get_variable", "get_double_array", "get_mask_array", "get_cplx_array"]


class EveryKind(unittest.TestCase):
    """Insert and get over all kinds, by insert_entity and by the typed methods."""

    def check_stored(self, project, key, original, kind, typed_get=None):
        self.assertTrue(project.contains(key))
        first, second = project.get_entity(key), project.get_entity(key)
        self.assertIs(type(first), kind)
        self.assertIsNot(first, second)
        self.assertEqual(identity(first), identity(original))
        self.assertEqual(identity(second), identity(original))
        for name in GETS:
            fetched = getattr(project, name)(key)
            if name == typed_get:
                self.assertIs(type(fetched), kind)
                self.assertEqual(identity(fetched), identity(original))
            else:
                self.assertIsNone(fetched, name)

    def test_each_kind_through_insert_entity(self):
        rows = [(label, kind, make, get) for label, kind, make, _, get in VALUE_KINDS]
        rows += [(label, kind, make, None) for label, kind, make in ENTITY_KINDS]
        for label, kind, make, typed_get in rows:
            with self.subTest(label):
                project, observer = observed_project()
                original = make()
                self.assertIsNone(project.insert_entity("k", original))
                self.assertEqual(observer.state, 1)
                self.check_stored(project, "k", original, kind, typed_get)
                self.assertEqual(project.session_keys(), ["k"])
                self.assertEqual(project.entity_keys(), [] if typed_get else ["k"])
                self.assertEqual((observer.state, observer.value), (1, 0), "gets fire nothing")

    def test_each_value_kind_through_its_typed_insert(self):
        for label, kind, make, insert, get in VALUE_KINDS:
            with self.subTest(label):
                project, observer = observed_project()
                original = make()
                self.assertIsNone(getattr(project, insert)("k", original))
                self.assertEqual(observer.state, 1)
                self.check_stored(project, "k", original, kind, get)

    def test_all_kinds_in_one_project(self):
        project, observer = observed_project()
        rows = [(label, make()) for label, _, make, _, _ in VALUE_KINDS]
        rows += [(label, make()) for label, _, make in ENTITY_KINDS]
        for label, original in rows:
            project.insert_entity(label, original)
        self.assertEqual(observer.state, len(rows))
        self.assertEqual(project.session_keys(), sorted(label for label, _ in rows))
        self.assertEqual(sorted(project.entity_keys()), sorted(label for label, *_ in ENTITY_KINDS))
        for label, original in rows:
            self.assertEqual(identity(project.get_entity(label)), identity(original), label)

    def test_a_subclass_instance_is_dispatched_as_its_base(self):
        class Body(geometry_obj):
            pass

        class Array(array.double_array_obj):
            pass

        project = session_project()
        body = Body()
        project.insert_entity("body", gbox())
        project.insert_entity("sub", body)
        self.assertIs(type(project.get_entity("sub")), geometry_obj)
        project.insert_double_array("arr", Array())
        self.assertIs(type(project.get_double_array("arr")), array.double_array_obj)


class Sharing(unittest.TestCase):
    def test_a_value_set_through_the_inserted_wrapper_is_seen_by_later_gets(self):
        project = session_project()
        variable = entities.variable_obj.make("q", 1.0)
        parameter = entities.parameter_obj.convert(1, "p")
        project.insert_variable("v", variable)
        project.insert_entity("p", parameter)
        variable.value = 7.5
        parameter.value = 4.0
        self.assertEqual(project.get_variable("v").value, 7.5)
        self.assertEqual(project.get_entity("p").value, 4.0)
        project.get_entity("v").value = 9.0
        self.assertEqual(variable.value, 9.0)

    def test_a_body_fetched_back_shares_its_parameters(self):
        project = session_project()
        box = gbox(wx=2)
        project.insert_entity("box", box)
        fetched = project.get_entity("box")
        fetched.parameters[0].value = 5.0
        self.assertEqual(box.parameters[0].value, 5.0)
        self.assertEqual(fetched.to_x3d(), box.to_x3d())

    def test_the_project_keeps_what_it_stores_alive(self):
        project = session_project()
        project.insert_entity("p", entities.parameter_obj.convert(6, "kept"))
        project.insert_double_array("a", array.double_array_obj.from_list([1, 2]))
        self.assertEqual(project.get_entity("p").name, "kept")
        self.assertEqual(project.get_entity("a").tolist(), [1.0, 2.0])

    def test_variables_lists_each_collectable_value_once(self):
        project = session_project()
        shared = entities.variable_obj.make("q", 1.0)
        project.insert_variable("a", shared)
        project.insert_variable("b", shared)
        project.insert_variable("c", entities.variable_obj.make("hidden", 0.0, False))
        self.assertEqual([v.name for v in project.variables()], ["q"])
        self.assertIs(type(project.variables()[0]), entities.variable_obj)

    def test_variables_of_stored_entities_come_after_the_session_variables(self):
        project = session_project()
        x = entities.variable_obj.make("x", 1.0)
        project.insert_entity("f", entities.functor_obj.make([x, entities.variable_obj.make("off", 0.0, False)]))
        project.insert_entity("g", entities.functor_obj.make([x]))
        project.insert_variable("q", entities.variable_obj.make("q"))
        found = project.variables()
        self.assertEqual([v.name for v in found], ["q", "x"])
        found[1].value = 3.0
        self.assertEqual(x.value, 3.0)


class Keys(unittest.TestCase):
    def test_session_keys_are_sorted_bytewise_over_every_map(self):
        project = session_project()
        project.insert_entity("b", gbox())
        project.insert_variable("a", entities.variable_obj.make("a"))
        project.insert_double_array("B", array.double_array_obj())
        project.insert_entity("ab", entities.parameter_obj.convert(1, "ab"))
        project.insert_cplx_array("é", array.cplx_array_obj())
        self.assertEqual(project.session_keys(), ["B", "a", "ab", "b", "é"])
        self.assertEqual(sorted(project.entity_keys()), ["ab", "b"])

    def test_a_used_key_is_refused_whatever_the_map_and_the_object(self):
        holders = [
            ("entity", lambda p: p.insert_entity("k", gbox())),
            ("variable", lambda p: p.insert_variable("k", entities.variable_obj.make("v"))),
            ("array", lambda p: p.insert_mask_array("k", array.mask_array_obj())),
        ]
        attempts = [
            ("entity", lambda p: p.insert_entity("k", gbox())),
            ("unsupported object", lambda p: p.insert_entity("k", 5)),
            ("typed", lambda p: p.insert_double_array("k", array.double_array_obj())),
        ]
        for holder, fill in holders:
            for attempt, insert in attempts:
                with self.subTest(holder=holder, attempt=attempt):
                    project, observer = observed_project()
                    fill(project)
                    with self.assertRaises(ValueError) as caught:
                        insert(project)
                    self.assertEqual(str(caught.exception), "session key already in use: 'k'")
                    self.assertEqual((project.session_keys(), observer.state), (["k"], 1))

    def test_a_key_taken_while_encode_runs_loses_to_the_first_insert(self):
        # The key is free when `contains` is asked and taken before the store:
        # another thread inserted under it while the key's conversion (the
        # module's `encode`, Python code) let the interpreter lock go. The
        # store's own check refuses it (RuntimeError with the key's text) and
        # keeps what the first insert stored.
        import kestro.project as module
        honest = module.encode
        self.addCleanup(setattr, module, "encode", honest)

        def take_the_key_during_encode(project, key, holder):
            made = []

            def encode(text):
                made.append(text)
                if len(made) == 2:  # the insert's own conversion; `contains` made the first
                    module.encode = honest
                    holder(project, key)
                return honest(text)
            module.encode = encode

        holders = [
            ("entity", lambda p, key: p.insert_entity(key, gbox())),
            ("variable", lambda p, key: p.insert_variable(key, entities.variable_obj.make("meanwhile"))),
        ]
        inserts = [
            ("insert_entity of a body", lambda p, key: p.insert_entity(key, gbox())),
            ("insert_entity of a variable", lambda p, key: p.insert_entity(key, entities.variable_obj.make("v"))),
            ("insert_cplx_array", lambda p, key: p.insert_cplx_array(key, array.cplx_array_obj())),
        ]
        for holder, hold in holders:
            for label, insert in inserts:
                for key in ["k", "it's"]:
                    with self.subTest(holder=holder, insert=label, key=key):
                        project, observer = observed_project()
                        take_the_key_during_encode(project, key, hold)
                        with self.assertRaises(RuntimeError) as caught:
                            insert(project, key)
                        self.assertEqual(str(caught.exception), "session key already in use: " + key)
                        self.assertEqual((project.session_keys(), observer.state), ([key], 1))
                        self.assertEqual(type(project.get_entity(key)).__name__,
                                         "geometry_obj" if holder == "entity" else "variable_obj")

    def test_keys_must_be_exact_str_or_none(self):
        class Text(str):
            pass

        project = session_project()
        for label, call in [
            ("contains", lambda: project.contains(Text("k"))),
            ("insert_entity", lambda: project.insert_entity(b"k", gbox())),
            ("get_entity", lambda: project.get_entity(1)),
            ("remove_session_key", lambda: project.remove_session_key(Text("k"))),
        ]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertRegex(str(caught.exception),
                                 r"^Argument 'key' has incorrect type \(expected str, got (Text|bytes|int)\)$")

    def test_the_empty_string_is_a_key_and_none_goes_to_encode(self):
        project = session_project()
        project.insert_entity("", gbox())
        self.assertTrue(project.contains(""))
        self.assertEqual(project.session_keys(), [""])
        self.assertIs(type(project.get_entity("")), geometry_obj)
        with self.assertRaises(AttributeError):  # the stand-in encode has no text for None
            project.contains(None)

    def test_keys_are_the_bytes_the_module_encode_answers(self):
        import kestro.project as module
        project = session_project()
        project.insert_entity("a\0b", gbox())
        self.assertEqual((project.contains("a\0b"), project.contains("a")), (True, False))
        honest = module.encode
        self.addCleanup(setattr, module, "encode", honest)
        module.encode = lambda text: bytearray(b"a\0b")
        self.assertTrue(project.contains("anything"))
        module.encode = lambda text: 5
        with self.assertRaises(TypeError) as caught:
            project.contains("k")
        self.assertEqual(str(caught.exception), "expected bytes, int found")
        del module.encode
        self.assertRaises(NameError, project.contains, "k")

    def test_key_lists_are_whole_whenever_decode_runs(self):
        # decode is Python code: whatever it finds among the collector's
        # objects (a profiler walking them, say) must be a list it can read
        import gc
        import kestro.project as module
        project = session_project()
        for key in ("alpha", "beta", "gamma"):
            project.insert_entity(key, gbox())
        project.insert_variable("delta", entities.variable_obj.make("delta", 1.0))
        honest = module.decode
        self.addCleanup(setattr, module, "decode", honest)

        def reading_every_list(raw):
            for found in gc.get_objects():
                if type(found) is list:
                    for item in found:
                        pass
            return honest(raw)

        module.decode = reading_every_list
        self.assertEqual(project.session_keys(), ["alpha", "beta", "delta", "gamma"])
        self.assertCountEqual(project.entity_keys(), ["alpha", "beta", "gamma"])

    def test_unsupported_objects_are_refused_by_type(self):
        from kestro.core.entities import setting_obj
        project = session_project()
        for label, obj, text in [("None", None, "<class 'NoneType'>"), ("int", 5, "<class 'int'>"),
                                 ("setting", setting_obj(), "<class 'kestro.core.entities.setting_obj'>"),
                                 ("project", session_project(), "<class 'kestro.project.project_obj'>")]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    project.insert_entity("k", obj)
                self.assertEqual(str(caught.exception), "unsupported entity type for project insert: " + text)
        self.assertEqual(project.session_keys(), [])

    def test_typed_inserts_check_their_arguments_first(self):
        project = session_project()
        project.insert_entity("used", gbox())
        for label, call, text in [
            ("None", lambda: project.insert_variable("k", None), "Argument 'var' has incorrect type "
             "(expected kestro.core.entities.variable_obj, got NoneType)"),
            ("wrong type on a used key", lambda: project.insert_cplx_array("used", array.double_array_obj()),
             "Argument 'arr' has incorrect type (expected kestro.core.array.cplx_array_obj, "
             "got kestro.core.array.double_array_obj)"),
        ]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)
        self.assertEqual(project.session_keys(), ["used"])


class Removal(unittest.TestCase):
    def filled(self):
        project, observer = observed_project()
        project.insert_entity("e", gbox())
        project.insert_variable("v", entities.variable_obj.make("v"))
        project.insert_double_array("d", array.double_array_obj())
        project.insert_mask_array("m", array.mask_array_obj())
        project.insert_cplx_array("c", array.cplx_array_obj())
        observer.state = 0
        return project, observer

    def test_each_removal_finds_only_its_own_maps(self):
        cases = [
            ("entity by remove_entity", "remove_entity", "e", True),
            ("variable by remove_entity", "remove_entity", "v", False),
            ("variable by remove_variable", "remove_variable", "v", True),
            ("array by remove_variable", "remove_variable", "d", False),
            ("absent key", "remove_session_key", "x", False),
        ] + [(f"{key} by remove_session_key", "remove_session_key", key, True) for key in "evdmc"]
        for label, method, key, removed in cases:
            with self.subTest(label):
                project, observer = self.filled()
                self.assertIs(getattr(project, method)(key), removed)
                self.assertEqual(observer.state, 1 if removed else 0)
                self.assertEqual(project.contains(key), not removed and key != "x")
                self.assertEqual(len(project.session_keys()), 4 if removed else 5)

    def test_clear_empties_every_map_and_fires_nothing(self):
        project, observer = self.filled()
        self.assertIsNone(project.clear())
        self.assertEqual((project.session_keys(), project.entity_keys(), project.variables()), ([], [], []))
        self.assertEqual(observer.state, 0)
        project.insert_entity("e", gbox())
        self.assertEqual(observer.state, 1)

    def test_a_new_project_is_empty(self):
        project = session_project()
        self.assertFalse(project.contains("k"))
        self.assertEqual((project.entity_keys(), project.session_keys(), project.variables()), ([], [], []))
        for name in ["get_entity"] + GETS:
            self.assertIsNone(getattr(project, name)("k"), name)
        for name in ["remove_entity", "remove_variable", "remove_session_key"]:
            self.assertIs(getattr(project, name)("k"), False, name)


if __name__ == "__main__":
    unittest.main()
