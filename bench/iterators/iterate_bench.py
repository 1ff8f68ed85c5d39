"""Time per visit of kestro.iterators from Python, next to a plain Python loop
doing the same calls in the same run, and the cost per body of a project's
entity node tree (run by hand):

    PYTHONPATH=<build>/python python3.12 bench/iterators/iterate_bench.py [entities]

iterate_entities over a union chain of boxes with about 10,000 entities
(default) is printed in microseconds per visit next to a loop calling the same
function on a list of as many prepared wrappers, with the ratio (each visit
makes a new handle and a new wrapper); likewise iterate_settings per setting.
entity_node_tree(2) of projects holding 100 and 1,000 boxes is printed in
microseconds per box, with the ratio of the two per-box figures (1.0 is
linear).
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "project"))
from registry_bench import best_of_three  # noqa: E402  (the same timing as the registry benchmark)

from kestro.iterators import iterate_entities, iterate_settings
from kestro.project import session_project
from kestro.scattering.geometry import gbox


def union_chain(entities):
    """A union chain of boxes whose walk visits at least `entities` entities."""
    body = gbox(name="Box 0")
    count = 0
    while count < entities:
        body = body + gbox(name=f"Box {count}")
        count = 0

        def counting(_):
            nonlocal count
            count += 1

        iterate_entities(body, counting)
    return body, count


def visits(entities):
    root, count = union_chain(entities)
    prepared = []
    iterate_entities(root, prepared.append)
    seen = [0]

    def visitor(*_):
        seen[0] += 1

    def plain_loop():
        for wrapper in prepared:
            visitor(wrapper)

    walk = best_of_three(lambda: iterate_entities(root, visitor)) / count * 1e6
    loop = best_of_three(plain_loop) / count * 1e6

    pairs = []
    iterate_settings(root, lambda owner, setting: pairs.append((owner, setting)))

    def plain_pairs():
        for owner, setting in pairs:
            visitor(owner, setting)

    settings = best_of_three(lambda: iterate_settings(root, visitor)) / len(pairs) * 1e6
    settings_loop = best_of_three(plain_pairs) / len(pairs) * 1e6
    return [(f"iterate_entities ({count} entities)", walk, "plain loop", loop),
            (f"iterate_settings ({len(pairs)} settings)", settings, "plain loop", settings_loop)]


def node_tree_per_body(bodies):
    project = session_project()
    for i in range(bodies):
        project.insert_entity(f"body/{i:05d}", gbox(name=f"Box {i}"))
    tree = project.entity_node_tree(2)
    assert len(tree["children"]) == bodies
    return best_of_three(lambda: project.entity_node_tree(2)) / bodies * 1e6


def main(argv):
    entities = int(argv[1]) if len(argv) > 1 else 10_000
    print(f"{'case':<36}{'us/call':>10}{'baseline':>14}{'us/call':>10}{'ratio':>8}")
    for name, ours, baseline, theirs in visits(entities):
        print(f"{name:<36}{ours:>10.3f}{baseline:>14}{theirs:>10.3f}{ours / theirs:>8.1f}")
    small, large = node_tree_per_body(100), node_tree_per_body(1000)
    print(f"{'entity_node_tree(2) (1000 bodies)':<36}{large:>10.3f}{'100 bodies':>14}{small:>10.3f}"
          f"{large / small:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
