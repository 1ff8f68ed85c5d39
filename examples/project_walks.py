"""Walks the sample holder of geometry_x3d.py kept in a session project: the
project's entity tree as a tree widget would draw it, the settings of the
holder's bodies with kestro.iterators.iterate_settings, a count of what
iterate_entities visits, and one fit parameter swapped for another throughout
the holder with reset_parameter.

    PYTHONPATH=<build>/python python3.12 examples/project_walks.py

Prints the tree (kind, name and path of each node down to the holder's
bodies), one line per body with its settings, the visit counts by kind, and
the plate width before and after the swap as the stored holder sees it.
"""

import sys
from collections import Counter

from geometry_x3d import build

from kestro.core.entities import parameter_obj, variable_obj
from kestro.iterators import iterate_entities, iterate_settings, reset_parameter
from kestro.project import session_project


def print_tree(root):
    """Prints a node tree depth first, one indented line per node; variables
    and independent parameters are not among the children."""
    stack = [(root, 0)]
    while stack:
        node, level = stack.pop()
        print("  " * (level + 1) + f"{node['kind']} {node['name']!r} [{node['path']}]")
        stack.extend((child, level + 1) for child in reversed(node["children"]))


def body_settings(holder, depth):
    """[(body name, [label=value, ...])] for the bodies that iterate_settings
    reports down to `depth` below the holder, in visit order. Each setting
    arrives with a new wrapper of its owner; a body's settings start with its
    "Name"."""
    found = []

    def visit(owner, setting):
        if type(owner).__name__ != "geometry_obj":
            return
        if setting.label == "Name":
            found.append((owner.name or "(combination)", []))
        found[-1][1].append(f"{setting.label}={setting.value!r}")

    iterate_settings(holder, visit, depth)
    return found


def main():
    parameters, holder = build()
    project = session_project()
    project.insert_entity("holder", holder)
    project.insert_entity("plate width", parameters["plate width"])
    project.insert_variable("q", variable_obj.make("q", 0.05))

    print("entity tree (depth 2):")
    print_tree(project.entity_node_tree(2))

    print("settings of the bodies two levels below the holder:")
    for name, settings in body_settings(project.get_entity("holder"), 2):
        print(f"  {name}: {', '.join(settings)}")

    kinds = Counter()
    iterate_entities(holder, lambda entity: kinds.update([type(entity).__name__]))
    print("iterate_entities visits: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))

    stored = project.get_entity("holder")
    width = parameters["plate width"]
    wider = parameter_obj.convert(5.5, "wider plate")
    print(f"stored holder's plate parameters: {sorted(p.name for p in stored.parameters if 'plate' in p.name)}")
    reset_parameter(holder, width, wider)
    names = sorted(p.name for p in stored.parameters if "plate" in p.name)
    print(f"after reset_parameter(holder, plate width, wider plate): {names}")
    shares = wider.get_hash_int() in {p.get_hash_int() for p in stored.parameters}
    gone = width.get_hash_int() not in {p.get_hash_int() for p in stored.parameters}
    print(f"the stored holder shares the new parameter: {shares}; the old one is gone: {gone}")
    return 0 if shares and gone else 1


if __name__ == "__main__":
    sys.exit(main())
