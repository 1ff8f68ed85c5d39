"""Cycles through a bound observer: a project bound to itself or to an observer
that refers back to it is freed by the garbage collector."""

import gc
import unittest
import weakref

from kestro._observers import bind
from kestro.project import project_obj, session_project
from kestro.scattering.geometry import gbox

from test_project_registry import Observer


def dropped(make):
    """Runs make() (which answers a weak reference to something the cycle
    holds), collects, and answers whether that something is gone."""
    watched = make()
    gc.collect()
    return watched() is None


def project_holding_a_watched_body():
    """A project whose one entry is a body with an observer of its own (held
    only through the project), and a weak reference to that observer: it goes
    when the project's implementation goes."""
    project, body, sentinel = session_project(), gbox(), Observer()
    bind(body, sentinel)
    project.insert_entity("body", body)
    return project, weakref.ref(sentinel)


class ProjectCycles(unittest.TestCase):
    def test_a_project_in_a_cycle_through_its_observer_is_collected(self):
        def bound_to_itself(project):
            project.bind_python_object()

        def observer_holding_it(project):
            observer = Observer()
            observer.project = project
            project.bind_python_object(observer)

        def observer_holding_it_in_a_list(project):
            observer = Observer()
            observer.held = [project, observer]
            project.bind_python_object(observer)

        for label, close in [("bound to itself", bound_to_itself), ("observer holding it", observer_holding_it),
                             ("observer holding it in a list", observer_holding_it_in_a_list)]:
            with self.subTest(label):
                def make():
                    project, watched = project_holding_a_watched_body()
                    close(project)
                    return watched
                self.assertTrue(dropped(make))

    def test_a_subclass_instance_in_a_cycle_through_its_attributes_is_collected(self):
        class Holding(project_obj):
            pass

        def make():
            made = Holding()
            made.me = made
            made.others = [session_project(), made]
            return weakref.ref(made)
        self.assertTrue(dropped(make))

    def test_a_reachable_project_keeps_its_observer_through_a_collection(self):
        project, watched = project_holding_a_watched_body()
        observer = Observer()
        observer.project = project
        project.bind_python_object(observer)
        del project
        gc.collect()
        self.assertIsNotNone(watched())
        observer.project.remove_session_key("body")
        self.assertEqual(observer.state, 1)
        self.assertIsNone(watched())


if __name__ == "__main__":
    unittest.main()
