# Minimal stand-in for the package's sibling module kestro.core.entities, which
# is not part of this repository: the wrapper types of parameters, settings,
# variables, constraints and functors (made by the C part _entities),
# ParameterLike, and the dependency node builder that the project module calls.
"""Parameters, settings, variables and other entity wrappers (stand-in)."""

from typing import Union

from kestro.core._entities import (  # noqa: F401
    bool_functor_obj,
    constraint_obj,
    cplx_functor_obj,
    functor_obj,
    parameter_obj,
    setting_obj,
    variable_obj,
)

__all__ = [
    "setting_obj", "variable_obj", "parameter_obj", "constraint_obj",
    "bool_functor_obj", "functor_obj", "cplx_functor_obj", "ParameterLike",
]

#: What parameter_obj.convert accepts: a number or a parameter.
ParameterLike = Union[int, float, parameter_obj]


def _dependency_node_for_object(obj, path, depth, key=None):
    """A dependency-tree node for `obj`: identity, place and kind, with the
    parameters of an object that has them as children while `depth` allows.
    The node also echoes the `depth` it was asked with, so that callers can be
    checked."""
    kind = type(obj).__name__
    try:
        name = obj.name
    except Exception:
        name = ""
    if not isinstance(name, str):
        name = ""
    try:
        identity = obj.get_hash_int()
    except Exception:
        identity = 0
    children = []
    if depth != 0:
        try:
            parameters = list(obj.parameters)
        except Exception:
            parameters = []
        for index, parameter in enumerate(parameters):
            children.append(_dependency_node_for_object(
                parameter, f"{path}/parameter:{index}", depth - 1 if depth > 0 else depth))
    return {
        "id": f"{kind}:{id(obj)}",
        "path": path,
        "key": "" if key is None else key,
        "kind": kind,
        "name": name,
        "hash": identity,
        "openable": bool(children),
        "has_children": bool(children),
        "children": children,
        "depth": depth,
    }
