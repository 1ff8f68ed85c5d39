"""Cycles through a bound observer: a project bound to itself or to an observer
that refers back to it, and a body whose observer holds the body, are freed by
the garbage collector; an implementation that another wrapper, a project entry
or a union still shares keeps its observer, which is still called."""

import gc
import threading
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


def body_with_an_observer_holding_it():
    """A body bound to an observer that holds the body, its width parameter,
    and a weak reference to the observer."""
    body, observer = gbox(2, 1, 1), Observer()
    observer.body = body
    bind(body, observer)
    return body, body.parameters[0], weakref.ref(observer)


def entry_of(body):
    project = session_project()
    project.insert_entity("b", body)
    return project


def other_wrapper_of(body):
    project = entry_of(body)
    other = project.get_entity("b")
    project.remove_session_key("b")
    return other


class BodyCycles(unittest.TestCase):
    def test_a_body_whose_observer_holds_it_is_collected(self):
        def make():
            body, width, watched = body_with_an_observer_holding_it()
            return watched
        self.assertTrue(dropped(make))

    def test_a_shared_implementation_keeps_its_observer_until_its_other_owner_goes(self):
        # what else owns the body's implementation, and how that owner lets it go
        for label, share, release in [
            ("a project entry", entry_of, lambda project: project.remove_session_key("b")),
            ("another wrapper", other_wrapper_of, lambda other: None),
            ("an operand of a union", lambda body: body + gbox(), lambda union: None),
        ]:
            with self.subTest(label):
                body, width, watched = body_with_an_observer_holding_it()
                owner = share(body)
                del body
                gc.collect()
                observer = watched()
                self.assertIsNotNone(observer, "collected while shared")
                before = observer.value
                width.value = 5
                self.assertGreater(observer.value, before, "no longer called")
                del observer
                release(owner)
                del owner
                gc.collect()
                self.assertIsNone(watched())



class FinaliserDuringRemoval(unittest.TestCase):
    """A stored body's observer may be finalised while the project removes the
    body: its __del__ (or another thread meanwhile) finds the project whole and
    may use it."""

    def test_the_finaliser_uses_the_project_while_it_is_cleared_or_erased(self):
        inner_calls = {
            "insert": lambda p: [p.insert_entity(f"new{i}", gbox()) for i in range(5)],
            "clear": lambda p: p.clear(),
            "remove": lambda p: [p.remove_session_key(f"k{i}") for i in range(5)],
            "read": lambda p: (p.entity_keys(), [p.get_entity(f"k{i}") for i in range(5) if p.contains(f"k{i}")]),
        }
        outer_calls = {
            "clear": lambda p: p.clear(),
            "remove_session_key": lambda p: p.remove_session_key("a"),
            "remove_entity": lambda p: p.remove_entity("a"),
        }
        for outer_name, outer in outer_calls.items():
            for inner_name, inner in inner_calls.items():
                with self.subTest(outer=outer_name, inner=inner_name):
                    project = session_project()

                    class Finalised:
                        def on_value_changed(self):
                            pass

                        def on_state_changed(self):
                            pass

                        def __del__(self):
                            inner(project)

                    body = gbox()
                    bind(body, Finalised())
                    project.insert_entity("a", body)
                    del body
                    for i in range(5):
                        project.insert_entity(f"k{i}", gbox())
                    outer(project)
                    keys = project.session_keys()
                    self.assertNotIn("a", keys)
                    self.assertEqual(sorted(keys), sorted(project.entity_keys()))
                    self.assertTrue(all(project.get_entity(k) is not None for k in keys))

    def test_another_thread_reads_while_finalisers_of_a_clear_run(self):
        import threading
        import time

        project = session_project()

        class Slow:
            def on_value_changed(self):
                pass

            def on_state_changed(self):
                pass

            def __del__(self):
                end = time.perf_counter() + 0.002
                while time.perf_counter() < end:
                    pass

        stop = threading.Event()

        def reader():
            while not stop.is_set():
                project.contains("k3")
                project.entity_keys()

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            for _ in range(10):
                for i in range(10):
                    body = gbox()
                    bind(body, Slow())
                    project.insert_entity(f"k{i}", body)
                    del body
                project.clear()
                self.assertEqual(project.session_keys(), [])
        finally:
            stop.set()
            thread.join()


def on_a_small_stack(work):
    """Runs work() on a thread with a 256 KiB stack; answers what it raised."""
    raised = []

    def run():
        try:
            work()
        except BaseException as error:  # handed to the test's thread
            raised.append(error)

    previous = threading.stack_size(256 << 10)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return raised


class ObserverChains(unittest.TestCase):
    """Each wrapper is the bound observer of the one before: freeing the first
    frees the next inside its own release, and so on down the chain, which
    must not take C stack per link."""

    links = 3000

    @staticmethod
    def observe(holder, observer):
        if isinstance(holder, project_obj):
            holder.bind_python_object(observer)
        else:
            bind(holder, observer)

    def test_a_long_chain_is_freed_on_a_small_stack(self):
        kinds = [("projects", lambda i: session_project()), ("bodies", lambda i: gbox()),
                 ("projects and bodies in turn", lambda i: session_project() if i % 2 else gbox())]
        for label, make in kinds:
            for ring in (False, True):
                with self.subTest(label, freed_by="collecting a ring" if ring else "dropping the first"):
                    ends = [Observer()]
                    watched = weakref.ref(ends[0])
                    collected = []

                    def work():
                        first = previous = make(0)
                        for i in range(1, self.links):
                            following = make(i)
                            self.observe(previous, following)
                            previous = following
                        self.observe(previous, first if ring else ends.pop())
                        del previous, following, first
                        collected.append(gc.collect())

                    gc.collect()
                    self.assertEqual(on_a_small_stack(work), [])
                    if ring:
                        self.assertGreaterEqual(collected[0], self.links)
                    else:
                        self.assertIsNone(watched(), "the chain's end outlived it")


if __name__ == "__main__":
    unittest.main()
