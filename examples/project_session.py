"""Keeps the sample holder of geometry_x3d.py in a session project: its body
and its fit parameters, a variable and an array go in under keys, the keys are
listed, and a body fetched back shares its parameters with the original, so a
change made on either side shows on the other.

    PYTHONPATH=<build>/python python3.12 examples/project_session.py

Prints the project's keys, what each key holds, the shared parameters before
and after a change, and the X3D size of the fetched body in both states.
"""

import sys

from geometry_x3d import build, counts

from kestro.core.array import double_array_obj
from kestro.core.entities import variable_obj
from kestro.project import session_project


class ChangeLog:
    """Observer of the project: counts its state-changed events."""

    def __init__(self):
        self.changes = 0

    def on_state_changed(self):
        self.changes += 1

    def on_value_changed(self):
        pass


def describe(project, key):
    """One line for what `key` holds: its kind and name."""
    held = project.get_entity(key)
    kind = type(held).__name__.replace("_obj", "")
    name = getattr(held, "name", "")
    if hasattr(held, "tolist"):
        return f"{key!r}: {kind} of {len(held)} values"
    if kind == "variable":
        return f"{key!r}: variable {name} = {held.value}"
    return f"{key!r}: {kind} {name!r}"


def main():
    parameters, holder = build()
    project = session_project()
    log = ChangeLog()
    project.bind_python_object(log)

    project.insert_entity("holder", holder)
    for label, parameter in parameters.items():
        project.insert_entity(f"parameter/{label}", parameter)
    project.insert_variable("q", variable_obj.make("q", 0.05))
    project.insert_double_array("q grid", double_array_obj.from_list([0.01 * i for i in range(1, 51)]))
    print(f"{len(project.session_keys())} keys, {log.changes} change events:")
    for key in project.session_keys():
        print("  " + describe(project, key))

    fetched = project.get_entity("holder")
    width = next(p for p in fetched.parameters if p.name == "plate width")
    shared = {p.get_hash_int() for p in fetched.parameters} == {p.get_hash_int() for p in holder.parameters}
    print(f"fetched holder is a new object: {fetched is not holder}; shares its parameters: {shared}")
    print(f"plate width: original {parameters['plate width'].value}, fetched {width.value}")
    before = counts(fetched.to_x3d())
    parameters["plate width"].value = 5.0
    print(f"set on the original to 5.0: fetched reads {width.value}")
    width.value = 6.0
    print(f"set on the fetched body to 6.0: original reads {parameters['plate width'].value}")
    after = counts(fetched.to_x3d())
    same_text = fetched.to_x3d() == holder.to_x3d()
    print(f"fetched holder X3D: {before[0]} -> {after[0]} polygons; same text as the original: {same_text}")

    if hasattr(project, "entity_node_tree"):
        print("entity tree:")
        stack = [(project.entity_node_tree(2), 0)]
        while stack:
            node, level = stack.pop()
            print("  " * (level + 1) + f"{node['kind']} {node['name']!r} [{node['path']}]")
            stack.extend((child, level + 1) for child in reversed(node["children"]))

    removed = project.remove_session_key("q grid")
    print(f"removed 'q grid': {removed}; {log.changes} change events; keys now {project.session_keys()}")
    project.unbind_python_object()
    return 0 if shared and same_text else 1


if __name__ == "__main__":
    sys.exit(main())
