"""The class kestro.project.project_obj and the module functions: what an
object made by calling the class can do, the working projects of
session_project() and project(), observer binding and its references, the
observer's failure, the pickling refusal and the module's public face."""

import copy
import gc
import pickle
import sys
import unittest

import kestro.project as module
from kestro.core import array, entities
from kestro.project import project, project_obj, session_project
from kestro.scattering.geometry import gbox

REGISTRY_CALLS = [
    ("contains", ("k",)), ("insert_entity", ("k", None)),
    ("insert_variable", ("k", entities.variable_obj.make("v"))), ("get_variable", ("k",)),
    ("insert_double_array", ("k", array.double_array_obj())), ("get_double_array", ("k",)),
    ("insert_mask_array", ("k", array.mask_array_obj())), ("get_mask_array", ("k",)),
    ("insert_cplx_array", ("k", array.cplx_array_obj())), ("get_cplx_array", ("k",)),
    ("get_entity", ("k",)), ("remove_entity", ("k",)), ("remove_variable", ("k",)),
    ("remove_session_key", ("k",)), ("clear", ()), ("entity_keys", ()), ("session_keys", ()),
    ("bind_python_object", ()), ("unbind_python_object", ()),
]


class Counting:
    def __init__(self):
        self.calls = 0

    def on_state_changed(self):
        self.calls += 1

    def on_value_changed(self):
        pass


class EmptyHandle(unittest.TestCase):
    def test_calling_the_class_gives_an_object_on_which_only_variables_works(self):
        for label, made in [("no arguments", project_obj()), ("any arguments", project_obj(1, "x", key=None))]:
            with self.subTest(label):
                self.assertEqual(made.variables(), [])
                for name, args in REGISTRY_CALLS:
                    with self.assertRaises(RuntimeError, msg=name) as caught:
                        getattr(made, name)(*args)
                    self.assertEqual(str(caught.exception), "Implementation is empty", name)

    def test_argument_errors_come_before_the_empty_handle(self):
        made = project_obj()
        for label, call, text in [
            ("key type", lambda: made.contains(1), "Argument 'key' has incorrect type (expected str, got int)"),
            ("count", lambda: made.get_entity(), "get_entity() takes exactly 1 positional argument (0 given)"),
            ("keyword", lambda: made.clear(x=1), "clear() got an unexpected keyword argument 'x'"),
            ("hook argument", lambda: made.on_state_changed(1),
             "on_state_changed() takes exactly 0 positional arguments (1 given)"),
        ]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)

    def test_a_subclass_runs_its_own_initialiser_over_an_empty_handle(self):
        class Named(project_obj):
            def __init__(self, label):
                self.label = label

        made = Named("mine")
        self.assertEqual(made.label, "mine")
        self.assertRaises(RuntimeError, made.session_keys)


class ClassesAreImmutable(unittest.TestCase):
    """Replacing __new__ or the published function table of a wrapper class
    would let Python build objects the native code cannot trust."""

    def test_new_and_the_table_cannot_be_replaced(self):
        from kestro.scattering.geometry import geometry_obj
        for cls in (geometry_obj, project_obj):
            for attribute in ("__new__", "__pyx_vtable__"):
                with self.subTest(cls=cls.__name__, attribute=attribute):
                    before = cls.__dict__.get(attribute)
                    with self.assertRaises(TypeError):
                        setattr(cls, attribute, lambda kind, *args: object.__new__(kind))
                    self.assertIs(cls.__dict__.get(attribute), before)
        self.assertEqual(gbox(name="kept").name, "kept")
        self.assertEqual(project_obj().variables(), [])


class Factories(unittest.TestCase):
    def test_session_project_takes_no_arguments(self):
        for call, text in [(lambda: session_project(1), "session_project() takes no arguments (1 given)"),
                           (lambda: session_project(x=1), "session_project() takes no keyword arguments")]:
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_project_builds_a_working_project_and_checks_its_texts(self):
        for label, args in [("defaults", {}), ("texts", {"author": "Ada", "notes": "n"}),
                            ("None for both", {"author": None, "notes": None})]:
            with self.subTest(label):
                made = project(**args)
                made.insert_entity("k", gbox())
                self.assertEqual(made.session_keys(), ["k"])
        for label, args, text in [
            ("author", (1, 2), "Argument 'author' has incorrect type (expected str, got int)"),
            ("notes", ("a", b"n"), "Argument 'notes' has incorrect type (expected str, got bytes)"),
        ]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    project(*args)
                self.assertEqual(str(caught.exception), text)

    def test_public_face(self):
        self.assertEqual(module.__all__, ["project_obj", "project", "session_project"])
        self.assertEqual(project.__defaults__, ("", ""))
        self.assertEqual(project.__annotations__, {"return": "project_obj"})
        self.assertEqual(session_project.__doc__, "Empty project for kestro-vorrel session buckets.")
        self.assertEqual(project_obj.bind_python_object.__defaults__, (None,))
        annotations = {name: project_obj.__dict__[name].__annotations__.get("return")
                       for name in ["contains", "insert_entity", "clear", "entity_keys", "variables"]}
        self.assertEqual(annotations, {"contains": "bool", "insert_entity": None, "clear": "None",
                                       "entity_keys": "List[str]", "variables": "List[variable_obj]"})
        self.assertEqual(project_obj.__basicsize__, 24)
        self.assertNotIn("__pyx_vtable__", project_obj.__dict__)
        self.assertIn("Project / session registry", module.__doc__)
        self.assertIn("kestro.serialization.dumps_project", module.__doc__)

    def test_pickling_is_refused(self):
        for label, call in [("dumps", lambda: pickle.dumps(session_project())),
                            ("copy", lambda: copy.copy(session_project())),
                            ("setstate", lambda: session_project().__setstate__({}))]:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), "no default __reduce__ due to non-trivial __cinit__")


class Observers(unittest.TestCase):
    def test_binding_none_or_nothing_binds_the_project_itself(self):
        for label, bind in [("omitted", lambda p: p.bind_python_object()),
                            ("None", lambda p: p.bind_python_object(None))]:
            with self.subTest(label):
                made = session_project()
                before = sys.getrefcount(made)
                self.assertIsNone(bind(made))
                self.assertEqual(sys.getrefcount(made), before + 1)
                made.insert_entity("k", gbox())  # its own no-op hook answers
                made.unbind_python_object()
                self.assertEqual(sys.getrefcount(made), before)

    def test_rebinding_releases_the_previous_observer_and_binding_twice_keeps_one_reference(self):
        made, first, second = session_project(), Counting(), Counting()
        base = sys.getrefcount(first)
        made.bind_python_object(first)
        made.bind_python_object(first)
        self.assertEqual(sys.getrefcount(first), base + 1)
        made.insert_entity("a", gbox())
        made.bind_python_object(observer=second)
        self.assertEqual(sys.getrefcount(first), base)
        made.insert_entity("b", gbox())
        self.assertEqual((first.calls, second.calls), (1, 1))
        made.unbind_python_object()
        made.unbind_python_object()  # nothing bound: still fine
        made.insert_entity("c", gbox())
        self.assertEqual(second.calls, 1)

    def test_the_observer_is_released_with_the_project(self):
        made, observer = session_project(), Counting()
        base = sys.getrefcount(observer)
        made.bind_python_object(observer)
        del made
        gc.collect()
        self.assertEqual(sys.getrefcount(observer), base)

    def test_a_failing_observer_raises_after_the_change_took_effect(self):
        class Failing:
            def on_state_changed(self):
                raise KeyError("observer")

        made = session_project()
        made.bind_python_object(Failing())
        for label, change, keys in [
            ("insert_entity", lambda: made.insert_entity("e", gbox()), ["e"]),
            ("insert_variable", lambda: made.insert_variable("v", entities.variable_obj.make("v")), ["e", "v"]),
            ("remove_session_key", lambda: made.remove_session_key("e"), ["v"]),
        ]:
            with self.subTest(label):
                with self.assertRaises(RuntimeError) as caught:
                    change()
                self.assertIn("Python 'on_state_changed' method returned error", str(caught.exception))
                self.assertEqual(made.session_keys(), keys)


if __name__ == "__main__":
    unittest.main()
