"""Change relays whose observer acts in the middle of a change.

An observer may give the interpreter lock away in the middle of a change (it
waits for a worker), and the worker then changes or drops bodies of the same
graph while that change is still being relayed. The relay must skip a body the
worker dropped, and must not take the worker's own change for the one it
interrupts. An observer may as well drop its own body, on its thread or a
worker's, or make a change of its own: the relay ends cleanly, and each change
reaches each body once, also in a finaliser that runs while the interpreter
shuts down. Changes of threads whose observers take turns reach each body at
most twice, however many paths lead to it."""

import gc
import textwrap
import threading
import unittest

import fresh_interpreter

from kestro._observers import bind
from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox

from test_project_registry import Observer


class WaitingObserver:
    """Runs `work` on a new thread and waits for it, at its first value change."""

    def __init__(self, work):
        self.work = work
        self.heard = []

    def on_value_changed(self):
        self.heard.append(threading.current_thread().name)
        if len(self.heard) == 1:
            worker = threading.Thread(target=self.work, name="worker")
            worker.start()
            worker.join()

    def on_state_changed(self):
        pass


class RelayAcrossThreads(unittest.TestCase):
    def test_a_body_dropped_by_the_worker_is_skipped(self):
        p = parameter_obj.convert(2.0, "p")
        first = gbox(p, 1, 1)
        held = {"doomed": gbox(p, 1, 1)}
        bind(held["doomed"], Observer())
        bind(first, WaitingObserver(held.clear))
        p.value = 3.0
        self.assertEqual(held, {})
        p.value = 5.0  # the relay is whole again
        self.assertIn(" 2.50 ", first.to_x3d())

    def test_a_change_made_by_the_worker_reaches_the_body(self):
        # The changes run in two new threads, so each is its thread's first.
        for warm_up in range(4):
            p = parameter_obj.convert(2.0, "p")
            q = parameter_obj.convert(2.0, "q")

            def change_q():
                w = parameter_obj.convert(1.0, "w")
                for _ in range(warm_up):
                    w.value = 2.0
                q.value = 5.0

            body = gbox(p, q, 1)
            observer = WaitingObserver(change_q)
            bind(body, observer)
            changer = threading.Thread(target=lambda: setattr(p, "value", 3.0), name="changer")
            changer.start()
            changer.join()
            self.assertEqual(observer.heard, ["changer", "worker"], f"after {warm_up} changes of the worker")


class Baton:
    """Lets the threads of `names` run one at a time, in turn: `start` waits
    for a thread's first turn, `pass_on` hands the turn to the next thread
    still running and waits for it to come back, `finish` hands it on for
    good. The order of everything the threads do is then fixed."""

    def __init__(self, names):
        self.names = list(names)
        self.running = set(self.names)
        self.turn = self.names[0]
        self.changed = threading.Condition()

    def _next(self, name):
        i = self.names.index(name)
        for step in range(1, len(self.names) + 1):
            candidate = self.names[(i + step) % len(self.names)]
            if candidate in self.running:
                return candidate
        return None

    def _wait_for_turn(self, name):
        if not self.changed.wait_for(lambda: self.turn == name, timeout=10):
            raise RuntimeError(f"{name} never got its turn back")

    def start(self):
        with self.changed:
            self._wait_for_turn(threading.current_thread().name)

    def pass_on(self):
        name = threading.current_thread().name
        with self.changed:
            self.turn = self._next(name)
            self.changed.notify_all()
            self._wait_for_turn(name)

    def finish(self):
        with self.changed:
            self.running.discard(threading.current_thread().name)
            self.turn = self._next(threading.current_thread().name)
            self.changed.notify_all()


class ChangesOfThreadsTakingTurns(unittest.TestCase):
    def test_each_change_reaches_each_body_at_most_twice(self):
        # Each level holds two unions of both bodies below (2^6 paths to the
        # top). One parameter per thread is held at the bottom, and every
        # body's observer hands the turn to the next thread, so each change
        # waits in an observer while the others go on, and so on in turn:
        # each takes the others' marks again and again. A change still
        # reaches every body, and one it entered before the others began
        # at most once more, not once per path.
        for threads in (2, 3):
            with self.subTest(threads=threads):
                names = [f"T{i}" for i in range(threads)]
                baton = Baton(names)
                params = [parameter_obj.convert(1.0, name) for name in names]
                sides = (params + [1.0, 1.0])[:3]
                level = [gbox(*sides), gbox(*sides[::-1])]
                bodies = list(level)
                for _ in range(6):
                    level = [level[0] + level[1], level[1] + level[0]]
                    bodies += level
                heard = {name: [0] * len(bodies) for name in names}

                class Turns:
                    def __init__(self, i):
                        self.i = i

                    def on_value_changed(self):
                        heard[threading.current_thread().name][self.i] += 1
                        baton.pass_on()

                    def on_state_changed(self):
                        pass

                for i, body in enumerate(bodies):
                    bind(body, Turns(i))
                errors = []

                def change(k):
                    try:
                        baton.start()
                        params[k].value = 2.0
                    except BaseException as error:
                        errors.append(error)
                    finally:
                        baton.finish()

                workers = [threading.Thread(target=change, args=(k,), name=name) for k, name in enumerate(names)]
                for worker in workers:
                    worker.start()
                for worker in workers:
                    worker.join()
                self.assertEqual(errors, [])
                for name in names:
                    self.assertEqual(min(heard[name]), 1, name)
                    self.assertLessEqual(max(heard[name]), 2, name)


class Recorder:
    """Appends its name to a shared log at each value change, then runs `react`."""

    def __init__(self, log, name, react=None):
        self.log, self.name, self.react = log, name, react

    def on_value_changed(self):
        self.log.append(self.name)
        if self.react:
            self.react()

    def on_state_changed(self):
        pass


class ObserversActingInsideAChange(unittest.TestCase):
    def test_a_body_dropped_inside_its_own_change(self):
        # The body's observer drops the last references to the body and to
        # every union above it while the body's change is being relayed, on
        # its own thread or by a worker it waits for.
        def on_worker(work):
            worker = threading.Thread(target=work)
            worker.start()
            worker.join()

        for parents in (1, 2, 3):
            for where, run in (("here", lambda work: work()), ("worker", on_worker)):
                with self.subTest(parents=parents, where=where):
                    p = parameter_obj.convert(1.0, "p")
                    graph = {"body": gbox(p, 1, 1)}
                    for i in range(parents):
                        graph[i] = graph["body"] + gbox(1, 1, 1)
                    survivor = gbox(p, 1, 1)
                    log = []

                    def drop():
                        graph.clear()
                        gc.collect()

                    bind(graph["body"], Recorder(log, "body", lambda: run(drop)))
                    bind(survivor, Recorder(log, "survivor"))
                    p.value = 2.0
                    self.assertEqual(graph, {})
                    self.assertEqual(log, ["body", "survivor"])
                    p.value = 3.0  # the relay is whole again
                    self.assertEqual(log, ["body", "survivor", "survivor"])

    def test_a_change_made_inside_a_change_reaches_each_body_once(self):
        # u holds a and b, both of p; b also holds q. u's observer changes q
        # once: that change reaches b and u once, and p's change, going on
        # with b, does not reach u again.
        p = parameter_obj.convert(1.0, "p")
        q = parameter_obj.convert(1.0, "q")
        a, b = gbox(p, 1, 1), gbox(p, q, 1)
        u = a + b
        log = []

        def change_q_once():
            if log.count("u") == 1:
                q.value = 2.0

        bind(u, Recorder(log, "u", change_q_once))
        bind(a, Recorder(log, "a"))
        bind(b, Recorder(log, "b"))
        p.value = 2.0
        self.assertEqual(log, ["a", "u", "b", "u", "b"])

    def test_reactions_on_a_shared_graph_reach_the_top_once_per_change(self):
        # Each level holds two unions of both bodies below (2^10 paths); the
        # top's observer answers every change it hears, but the one it makes
        # itself, with a change of r, also held at the bottom: p's one change
        # and that change of r reach the top once each.
        p = parameter_obj.convert(1.0, "p")
        r = parameter_obj.convert(1.0, "r")
        level = [gbox(p, r, 1), gbox(p, r, 2)]
        for _ in range(10):
            level = [level[0] + level[1], level[1] + level[0]]
        log = []
        reacting = []

        def change_r():
            if not reacting:
                reacting.append(True)
                r.value += 1
                reacting.pop()

        bind(level[0], Recorder(log, "top", change_r))
        p.value = 2.0
        self.assertEqual(log, ["top", "top"])
        self.assertEqual(r.value, 2.0)


class RelayAtFinalisation(unittest.TestCase):
    def test_a_finaliser_at_shutdown_reaches_each_body_once(self):
        # The bodies are made on a worker thread, so the main thread first
        # enters the geometry module's relay in the finaliser, when the
        # interpreter no longer counts as initialised: the module must still
        # join the relay the other modules of the thread use.
        lines = fresh_interpreter.run(textwrap.dedent("""
            import sys, threading
            from kestro._observers import bind
            from kestro.core.entities import parameter_obj
            from kestro.scattering.geometry import gbox

            heard = []
            class Counter:
                def on_value_changed(self): heard.append("v")
                def on_state_changed(self): pass
            p = parameter_obj.convert(1.0, "p")
            made = {}
            def build():
                a, b, c = gbox(p, 1, 1), gbox(1, p, 1), gbox(1, 1, p)
                made["top"] = (a + b) + (c + a)  # p reaches the top along three paths
                bind(made["top"], Counter())
                p.value = 1.5
            worker = threading.Thread(target=build)
            worker.start()
            worker.join()
            class Late:
                def __del__(self):
                    heard.clear()
                    p.value += 1.0
                    sys.stdout.write(f"{heard}\\n")
            late = Late()
        """))
        self.assertEqual(lines, ["['v']"])


if __name__ == "__main__":
    unittest.main()
