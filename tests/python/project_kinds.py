"""The kinds a project keeps, for the project module's tests: one row per
wrapper kind with a factory that makes an instance holding an implementation,
and the identity of what an instance shares with its copies."""

from kestro.core import array, entities
from kestro.scattering import shape
from kestro.scattering.geometry import gbox, geometry_obj, gsphere


def identity(obj):
    """What two wrappers of one stored thing share: the implementation's
    identity for entities (the parameters' identities for bodies, which have
    no get_hash_int), the element values for arrays, the value for variables."""
    if hasattr(obj, "get_hash_int"):
        return obj.get_hash_int()
    if hasattr(obj, "tolist"):
        return obj.tolist()
    if hasattr(obj, "to_x3d"):
        return [p.get_hash_int() for p in obj.parameters]
    return (obj.name, obj.value)


# (label, wrapper type, factory, typed insert method or None, typed get method or None)
VALUE_KINDS = [
    ("variable", entities.variable_obj, lambda: entities.variable_obj.make("q", 2.5),
     "insert_variable", "get_variable"),
    ("double array", array.double_array_obj, lambda: array.double_array_obj.from_list([1.0, 2.5]),
     "insert_double_array", "get_double_array"),
    ("mask array", array.mask_array_obj, lambda: array.mask_array_obj.from_list([True, False]),
     "insert_mask_array", "get_mask_array"),
    ("complex array", array.cplx_array_obj, lambda: array.cplx_array_obj.from_list([1j, 2]),
     "insert_cplx_array", "get_cplx_array"),
]

ENTITY_KINDS = [
    ("parameter", entities.parameter_obj, lambda: entities.parameter_obj.convert(3, "p")),
    ("constraint", entities.constraint_obj,
     lambda: entities.constraint_obj.make([entities.parameter_obj.convert(1, "c")])),
    ("shape", shape.shape_obj, lambda: shape.shape_obj.make("s", [entities.parameter_obj.convert(1, "w")])),
    ("geometry", geometry_obj, gbox),
    ("geometry union", geometry_obj, lambda: gbox() + gsphere()),
]
