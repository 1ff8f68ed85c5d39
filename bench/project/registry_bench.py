"""Time per call of the project registry from Python, next to a dict doing the
same work on the same keys in the same run (run by hand):

    PYTHONPATH=<build>/python python3.12 bench/project/registry_bench.py [keys]

For 100,000 keys (default) and for a tenth of them, it prints microseconds per
call of insert_entity, contains and get_entity on a session project, and of a
dict insert and lookup, with the ratio of each to its dict counterpart. A get
of a key the project does not hold is the dispatch's worst case: every value
map and every entity kind is asked. The
per-call times at both sizes show whether the cost per key stays constant.
"""

import sys
import time

from kestro.core.entities import parameter_obj
from kestro.project import session_project


def best_of_three(work):
    """Seconds of the fastest of three runs of work()."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def per_call(function, keys):
    """Microseconds per call of function(key) over keys (best of three runs)."""
    def calls():
        for key in keys:
            function(key)
    return best_of_three(calls) / len(keys) * 1e6


def measure(n):
    keys = [f"sample/{i:07d}" for i in range(n)]
    entity = parameter_obj.convert(1.0, "width")
    projects = []

    def insert_all():
        projects.append(session_project())
        insert = projects[-1].insert_entity
        for key in keys:
            insert(key, entity)

    table = {}

    def dict_insert_all():
        table.clear()
        for key in keys:
            table[key] = entity

    insert_us = best_of_three(insert_all) / n * 1e6
    dict_insert_us = best_of_three(dict_insert_all) / n * 1e6
    project = projects[-1]
    contains_us = per_call(project.contains, keys)
    get_us = per_call(project.get_entity, keys)
    dict_lookup_us = per_call(table.get, keys)
    missing = [f"absent/{i:07d}" for i in range(n)]
    missing_us = per_call(project.get_entity, missing)
    assert project.get_entity(keys[-1]).get_hash_int() == entity.get_hash_int()
    return [("insert_entity", insert_us, dict_insert_us, "dict insert"),
            ("contains", contains_us, dict_lookup_us, "dict lookup"),
            ("get_entity", get_us, dict_lookup_us, "dict lookup"),
            ("get_entity, absent", missing_us, dict_lookup_us, "dict lookup")]


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 100_000
    print(f"{'case':<36}{'us/call':>10}{'baseline':>14}{'us/call':>10}{'ratio':>8}")
    for size in (n // 10, n):
        for name, ours, theirs, baseline in measure(size):
            print(f"{name + f' ({size} keys)':<36}{ours:>10.3f}{baseline:>14}{theirs:>10.3f}{ours / theirs:>8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
