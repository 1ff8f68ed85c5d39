"""Deep trees on a thread with a small stack (512 KB, a few thousand C++
frames at most): a union chain of 10,000 levels is visited entity by entity
and setting by setting, a parameter is replaced throughout it, and its node
tree is built 800 levels deep; a parameter expression of 20,000 levels is
walked, replaced, evaluated, meshed and released. A walk or builder that
recursed per level on that stack would overflow it and end the process."""

import threading
import unittest

import fresh_interpreter

from kestro.core import entities
from kestro.iterators import iterate_entities, iterate_settings, reset_parameter
from kestro.project import session_project
from kestro.scattering.geometry import gbox

LEVELS = 10_000


def on_small_stack(work):
    """Runs work() on a new thread with a 512 KB stack; answers its result."""
    results, errors = [], []

    def run():
        try:
            results.append(work())
        except BaseException as error:  # handed to the test's thread
            errors.append(error)

    previous = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if errors:
        raise errors[0]
    return results[0]


class DeepChain(unittest.TestCase):
    def test_visits_replacement_and_node_tree_of_a_deep_chain(self):
        def work():
            shared = entities.parameter_obj.convert(1, "shared")
            body = gbox(shared, 1, 1, name="bottom")
            for _ in range(LEVELS):
                body = body + gbox(name="b")
            bodies = [0]

            def count_bodies(entity):
                if type(entity).__name__ == "geometry_obj":
                    bodies[0] += 1

            iterate_entities(body, count_bodies)
            names = []
            iterate_settings(body, lambda owner, setting: setting.label == "Name" and names.append(owner.name))
            new = entities.parameter_obj.convert(2, "new")
            reset_parameter(body, shared, new)
            replaced = new.get_hash_int() in {p.get_hash_int() for p in body.parameters}
            project = session_project()
            project.insert_entity("chain", body)
            node, levels = project.entity_node("chain", 800), 0
            while node["children"]:
                node, levels = node["children"][0], levels + 1
            return bodies[0], len(names), names[-1], replaced, levels

        bodies, named, last, replaced, levels = on_small_stack(work)
        self.assertEqual(bodies, 2 * LEVELS + 1)
        self.assertEqual(named, 2 * LEVELS + 1)
        self.assertEqual(last, "b")
        self.assertTrue(replaced)
        self.assertEqual(levels, 800)

    def test_walks_replacement_value_and_release_of_a_deep_expression(self):
        def work():
            p, b, c = (entities.parameter_obj.convert(v, n) for v, n in ((6, "p"), (1, "b"), (2, "c")))
            chain = p
            for _ in range(2 * LEVELS):
                chain = chain / b
            body = gbox(chain, 1, 1)
            before = {q.get_hash_int() for q in body.parameters}
            value_before = chain.value
            reset_parameter(body, b, c)
            after = {q.get_hash_int() for q in body.parameters}
            c.value = 1
            shown = "IndexedFaceSet" in body.to_x3d()
            del body, chain  # released level by level on this thread
            return before, value_before, after, shown, (p, b, c)

        before, value_before, after, shown, (p, b, c) = on_small_stack(work)
        self.assertLessEqual({p.get_hash_int(), b.get_hash_int()}, before)
        self.assertEqual(value_before, 6)
        self.assertEqual(after, before - {b.get_hash_int()} | {c.get_hash_int()})
        self.assertTrue(shown)

    def test_a_deep_expression_is_released_when_no_new_stack_can_be_made(self):
        # Once the address space is nearly exhausted, a deep step can no
        # longer move to a new stack: the value fails with MemoryError, and the
        # release of the expression must still end without passing the end of
        # the thread's small stack (it used to end the process with SIGSEGV).
        script = """
            import threading
            from kestro.core import entities

            def work():
                b = entities.parameter_obj.convert(1, "b")
                chain = entities.parameter_obj.convert(6, "p")
                for _ in range(20_000):
                    chain = chain / b
                print(chain.value, flush=True)
                limit_address_space(4 << 20)
                try:
                    chain.value
                except MemoryError:
                    print("MemoryError", flush=True)
                del chain
                print("released", flush=True)

            threading.stack_size(256 << 10)
            worker = threading.Thread(target=work)
            worker.start()
            worker.join()
        """
        # Also under a finite hard limit handed down by the parent: the script
        # lowers only its soft limit.
        for inherited in (None, fresh_interpreter.inherited_hard_limit):
            with self.subTest(inherited_limit=inherited is not None):
                done = fresh_interpreter.run_with_address_limit(self, script, preexec_fn=inherited)
                self.assertEqual((done.returncode, done.stdout.split()), (0, ["6.0", "MemoryError", "released"]),
                                 done.stderr)


if __name__ == "__main__":
    unittest.main()
