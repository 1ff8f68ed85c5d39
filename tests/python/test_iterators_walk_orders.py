"""The order and number of reports of iterate_entities and iterate_settings on
graphs that share entities, kept as they were measured before the walks
streamed (a count and a digest of the report labels per graph and depth), and
streaming walks whose callable edits, clears or drops the tree it walks."""

import gc
import hashlib
import resource
import unittest

import fresh_interpreter

from kestro.core import entities
from kestro.iterators import iterate_entities, iterate_settings, reset_parameter
from kestro.project import session_project
from kestro.scattering import layer, shape
from kestro.scattering.geometry import gbox, gsphere


def parameter(value, name):
    return entities.parameter_obj.convert(value, name)


def doubled_box():
    x = gbox(parameter(2, "w"), 1, 1, name="x")
    for _ in range(3):
        x = x + x
    return x


def shared_parameter():
    w = parameter(2, "w")
    u = gbox(w, w, w, name="a") + gsphere(w, name="b")
    return (u + gbox(name="c")) + u


def nested_shared_subtree():
    s = gsphere(name="s")
    inner = s - gbox(name="t")
    return (inner + s) * (inner - s)


def shape_with_repeated_parameters():
    w = parameter(2, "w")
    return shape.shape_obj.make("s", [w, w, parameter(3, "q"), w])


def layer_stack_with_a_shared_layer():
    a = layer.layer_obj.make("a", 0)
    return layer.layerstack_obj.make(3, [a, layer.layer_obj.make("b"), a])


GRAPHS = {g.__name__: g for g in (doubled_box, shared_parameter, nested_shared_subtree,
                                  shape_with_repeated_parameters, layer_stack_with_a_shared_layer)}


def label(entity):
    return f"{type(entity).__name__}:{getattr(entity, 'name', '')}:{getattr(entity, 'value', '')}"


def entity_reports(root, depth=-1):
    seen = []
    iterate_entities(root, lambda e: seen.append(label(e)), depth)
    return seen


def setting_reports(root, depth=-1):
    seen = []
    iterate_settings(root, lambda owner, s: seen.append(f"{label(owner)}/{s.label}"), depth)
    return seen


def digest(reports):
    return len(reports), hashlib.sha1("\n".join(reports).encode()).hexdigest()[:16]


# (graph, depth, (entity reports, digest), (setting reports, digest))
EXPECTED = [
    ("doubled_box", -1, (735, '07b412a85973a84b'), (38, '4721b0e9ed9e83bc')),
    ("doubled_box", 0, (1, '51d1b06be6197d3f'), (2, '782458bba4745314')),
    ("doubled_box", 1, (3, 'cf5049308338e21e'), (6, '697e2f6e8f0c7b61')),
    ("doubled_box", 2, (7, '4ce0ea06b3233c5c'), (14, 'cd11ebdafc4a9a1a')),
    ("doubled_box", 3, (15, 'bbfa32ace2676d7e'), (38, '4721b0e9ed9e83bc')),
    ("shared_parameter", -1, (287, 'b333ace2d4fa85e2'), (27, '8daa2d99c2b216e0')),
    ("shared_parameter", 0, (1, '51d1b06be6197d3f'), (2, '782458bba4745314')),
    ("shared_parameter", 1, (3, 'cf5049308338e21e'), (6, '697e2f6e8f0c7b61')),
    ("shared_parameter", 2, (7, 'eeaf07f75c341b49'), (19, '8c449a446b5c2245')),
    ("shared_parameter", 3, (73, '5bfa7bae6b8f9c11'), (27, '8daa2d99c2b216e0')),
    ("nested_shared_subtree", -1, (207, '13e6d298a346dfe8'), (36, 'c0a86fea342ae017')),
    ("nested_shared_subtree", 0, (1, '51d1b06be6197d3f'), (2, '782458bba4745314')),
    ("nested_shared_subtree", 1, (3, 'cf5049308338e21e'), (6, '697e2f6e8f0c7b61')),
    ("nested_shared_subtree", 2, (7, 'eb3aba09fa9163c5'), (20, '76f5a08a0e873bba')),
    ("nested_shared_subtree", 3, (19, '9927826d273b9b7e'), (36, 'c0a86fea342ae017')),
    ("shape_with_repeated_parameters", -1, (5, '0588deb3ab40606f'), (2, '6463172730f09701')),
    ("shape_with_repeated_parameters", 0, (1, '1d77b57f6c11fd0e'), (2, '6463172730f09701')),
    ("shape_with_repeated_parameters", 1, (5, '0588deb3ab40606f'), (2, '6463172730f09701')),
    ("shape_with_repeated_parameters", 2, (5, '0588deb3ab40606f'), (2, '6463172730f09701')),
    ("shape_with_repeated_parameters", 3, (5, '0588deb3ab40606f'), (2, '6463172730f09701')),
    ("layer_stack_with_a_shared_layer", -1, (7, '848be7e7ce5c1186'), (9, 'd066d9185073b1e3')),
    ("layer_stack_with_a_shared_layer", 0, (1, 'ec87dd15a3d34c35'), (3, '3ebedb4ec5da3e9e')),
    ("layer_stack_with_a_shared_layer", 1, (4, '7db4aa5474a836e5'), (9, 'd066d9185073b1e3')),
    ("layer_stack_with_a_shared_layer", 2, (7, '848be7e7ce5c1186'), (9, 'd066d9185073b1e3')),
    ("layer_stack_with_a_shared_layer", 3, (7, '848be7e7ce5c1186'), (9, 'd066d9185073b1e3')),
]


class OrdersOnSharedGraphs(unittest.TestCase):
    def test_reports_keep_their_order_and_number(self):
        for graph, depth, entity_digest, setting_digest in EXPECTED:
            with self.subTest(graph=graph, depth=depth):
                root = GRAPHS[graph]()
                self.assertEqual(digest(entity_reports(root, depth)), entity_digest)
                self.assertEqual(digest(setting_reports(root, depth)), setting_digest)

    def test_a_doubled_body_is_reported_once_per_path(self):
        x = gbox(name="x")
        per_box = len(entity_reports(x))
        for _ in range(6):
            x = x + x
        reports = entity_reports(x)
        self.assertEqual(len(reports), 2 ** 6 * per_box + 2 ** 6 - 1)
        self.assertEqual(reports.count("geometry_obj:x:"), 2 ** 6)


class StreamingWalksOfEditedTrees(unittest.TestCase):
    def test_dropping_every_other_reference_to_the_walked_tree_at_the_first_report(self):
        holder = {"root": shared_parameter()}
        expected = entity_reports(holder["root"])
        expected_settings = setting_reports(holder["root"])
        for walk, wanted in ((iterate_entities, expected), (iterate_settings, expected_settings)):
            holder["root"] = shared_parameter()
            seen = []

            def visitor(*args):
                seen.append(label(args[0]) if len(args) == 1 else f"{label(args[0])}/{args[1].label}")
                holder.clear()
                gc.collect()

            walk(holder["root"], visitor)  # the call's argument is then the last reference
            self.assertEqual(seen, wanted)

    def test_resetting_and_clearing_what_is_walked_at_every_report(self):
        w = parameter(2, "w")
        union = doubled_box() + gbox(w, w, 1, name="y")
        project = session_project()
        project.insert_entity("u", union)
        count = len(entity_reports(union))
        replacements, seen = [], []

        def visitor(entity):
            seen.append(type(entity).__name__)
            # Each report replaces the shared width anew: the walk goes on over
            # what it has taken, and what it takes later is the edited tree.
            replacements.append(parameter(len(seen), "r"))
            previous = w if len(replacements) == 1 else replacements[-2]
            reset_parameter(union, previous, replacements[-1])
            project.clear()
            gc.collect()

        iterate_entities(union, visitor)
        self.assertEqual(len(seen), count)
        identities = {p.get_hash_int() for p in union.parameters}
        self.assertIn(replacements[-1].get_hash_int(), identities)
        self.assertNotIn(w.get_hash_int(), identities)

    def test_a_failure_at_the_first_report_of_a_huge_shared_graph_returns_at_once(self):
        # 2**61 paths: only a walk that takes children as it reaches them can
        # end; the first report raises, so nothing below the root is taken.
        # It runs in a child process with 1 GB of address space, so that a walk
        # collecting paths fails there instead of filling the machine.
        script = """
            from kestro.iterators import iterate_entities, iterate_settings
            from kestro.scattering.geometry import gbox
            x = gbox(name="x")
            for _ in range(60):
                x = x + x
            for walk in (iterate_entities, iterate_settings):
                calls = []
                def visitor(*args):
                    calls.append(args)
                    raise ValueError("stop")
                try:
                    walk(x, visitor)
                except ValueError:
                    pass
                print(len(calls))
        """

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        done = fresh_interpreter.run_with_address_limit(self, script, preexec_fn=limit)
        self.assertEqual((done.returncode, done.stdout.split()), (0, ["1", "1"]), done.stderr)

    def test_memory_exhaustion_in_a_walk_is_a_memory_error_on_every_thread(self):
        # A thread's first C++ throw makes the runtime's per-thread state; under
        # exhaustion that allocation fails and the C library would end the
        # process. The child keeps every report until its address space (what
        # it holds, plus 150 MB) runs out, on the main thread and on another.
        script = """
            import sys, threading
            from kestro.iterators import iterate_settings
            from kestro.scattering.geometry import gbox
            x = gbox(name="x")
            for _ in range(40):
                x = x + x
            def walk():
                kept = []
                try:
                    iterate_settings(x, lambda owner, setting: kept.append((owner, setting)))
                except MemoryError:
                    kept.clear()
                    print("MemoryError", flush=True)
            where = sys.argv[1]
            worker = threading.Thread(target=walk)
            limit_address_space(150_000_000)
            if where == "main":
                walk()
            else:
                worker.start()
                worker.join()
        """
        for where in ("main", "thread"):
            with self.subTest(where):
                done = fresh_interpreter.run_with_address_limit(self, script, where)
                self.assertEqual((done.returncode, done.stdout.split()), (0, ["MemoryError"]), done.stderr)

if __name__ == "__main__":
    unittest.main()
