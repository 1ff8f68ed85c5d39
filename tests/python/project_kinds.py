"""The kinds a project keeps, for the project module's tests: one row per
wrapper kind with a factory that makes an instance holding an implementation,
and the identity of what an instance shares with its copies."""

from kestro.core import array, data, entities, model, optimizer
from kestro.scattering import layer, material, mdb, shape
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

def _parameter(name, value=1.0):
    return entities.parameter_obj.convert(value, name)


# (label, wrapper type, factory), in the order of the kind table
ENTITY_KINDS = [
    ("parameter", entities.parameter_obj, lambda: _parameter("p", 3)),
    ("constraint", entities.constraint_obj, lambda: entities.constraint_obj.make([_parameter("c")])),
    ("functor", entities.functor_obj, lambda: entities.functor_obj.make([entities.variable_obj.make("x")])),
    ("complex functor", entities.cplx_functor_obj, entities.cplx_functor_obj.make),
    ("bool functor", entities.bool_functor_obj, entities.bool_functor_obj.make),
    ("data", data.data_obj, data.data_obj.make),
    ("data stack", data.datastack_obj, data.datastack_obj.make),
    ("model", model.model_obj, model.model_obj.make),
    ("model stack", model.modelstack_obj, model.modelstack_obj.make),
    ("cost", model.cost_obj, model.cost_obj.make),
    ("optimizer", optimizer.optimizer_obj, optimizer.optimizer_obj.make),
    ("source", mdb.source_obj, mdb.source_obj.make),
    ("material", material.material_obj, lambda: material.material_obj.make([_parameter("density")])),
    ("layer", layer.layer_obj, layer.layer_obj.make),
    ("multilayer", layer.multilayer_obj,
     lambda: layer.multilayer_obj.make(layer.layer_obj.make("air", 0), layer.layer_obj.make("silicon", 0))),
    ("roughness", layer.roughness_obj, layer.roughness_obj.make),
    ("layer stack", layer.layerstack_obj, lambda: layer.layerstack_obj.make(3, [layer.layer_obj.make("a")])),
    ("unit cell", material.unitcell_obj, lambda: material.unitcell_obj.make([_parameter("a")])),
    ("shape", shape.shape_obj, lambda: shape.shape_obj.make("s", [_parameter("w")])),
    ("geometry", geometry_obj, gbox),
    ("geometry union", geometry_obj, lambda: gbox() + gsphere()),
    ("database", mdb.mdb_obj, mdb.mdb_obj.make),
]
