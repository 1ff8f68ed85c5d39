"""The contract that the extension modules rely on in the stand-ins for the
package's sibling modules: the shared wrapper layout with an unnamed function
table on every wrapper type, parameter_obj.convert, and the text helpers."""

import unittest

from kestro.core import array, common, data, entities, model, optimizer
from kestro.scattering import layer, material, mdb
from kestro.scattering import shape as shapes
from kestro.utils.widgets import shape

WRAPPER_TYPES = [
    array.double_array_obj, array.mask_array_obj, array.cplx_array_obj,
    entities.setting_obj, entities.variable_obj, entities.parameter_obj, entities.constraint_obj,
    entities.bool_functor_obj, entities.functor_obj, entities.cplx_functor_obj,
    data.data_obj, data.datastack_obj, model.model_obj, model.modelstack_obj, model.cost_obj,
    optimizer.optimizer_obj, mdb.source_obj, mdb.sf_obj, mdb.sfq_obj, mdb.mdb_obj,
    material.unitcell_obj, material.material_obj, layer.roughness_obj, layer.layer_obj,
    layer.layerstack_obj, layer.multilayer_obj, shapes.shape_obj,
]

#: Instance sizes other than the shared 32 bytes.
LARGER = {"optimizer_obj": 80, "mdb_obj": 64}


class WrapperTypes(unittest.TestCase):
    def test_layout_and_unnamed_table(self):
        for kind in WRAPPER_TYPES:
            with self.subTest(kind.__name__):
                self.assertEqual(kind.__basicsize__, LARGER.get(kind.__name__, 32))
                self.assertRegex(repr(kind.__dict__["__pyx_vtable__"]), r"^<capsule object NULL at ")
                self.assertIs(type(kind()), kind)

    def test_arrays_round_trip(self):
        cases = [(array.double_array_obj, [1, 2.5], [1.0, 2.5]),
                 (array.mask_array_obj, [0, 3, True], [False, True, True]),
                 (array.cplx_array_obj, [1j, 2], [1j, 2 + 0j])]
        for kind, values, expected in cases:
            with self.subTest(kind.__name__):
                made = kind.from_list(values)
                self.assertEqual(made.tolist(), expected)
                self.assertEqual(len(made), len(values))
                self.assertEqual(len(kind()), 0)


class ParameterConvert(unittest.TestCase):
    def test_number_becomes_a_free_parameter(self):
        p = entities.parameter_obj.convert(2, "Box Wx")
        self.assertEqual((p.name, p.value, p.fixed, p.independent), ("Box Wx", 2.0, False, True))
        p.value = 3.5
        self.assertEqual(p.value, 3.5)

    def test_parameter_shares_its_implementation(self):
        p = entities.parameter_obj.convert(1, "p")
        q = entities.parameter_obj.convert(p, "ignored")
        self.assertEqual(q.get_hash_int(), p.get_hash_int())
        q.value = 7
        self.assertEqual(p.value, 7.0)
        self.assertEqual(q.name, "p")

    def test_refusals(self):
        empty = entities.parameter_obj()
        for label, call, kind in [("text", lambda: entities.parameter_obj.convert("x", "l"), TypeError),
                                  ("empty name", lambda: empty.name, RuntimeError),
                                  ("empty value", lambda: setattr(empty, "value", 1), RuntimeError)]:
            with self.subTest(label):
                self.assertRaises(kind, call)


class Factories(unittest.TestCase):
    def test_entities_with_children_share_them(self):
        width = entities.parameter_obj.convert(1, "w")
        made = [("shape", shapes.shape_obj.make("s", [width])),
                ("constraint", entities.constraint_obj.make([width]))]
        for label, entity in made:
            with self.subTest(label):
                self.assertIsInstance(entity.get_hash_int(), int)
                self.assertNotEqual(entity.get_hash_int(), width.get_hash_int())
        self.assertEqual(made[0][1].name, "s")
        self.assertRaises(TypeError, shapes.shape_obj.make, "s", [1])

    def test_variables(self):
        v = entities.variable_obj.make("q", 2.5, False)
        self.assertEqual((v.name, v.value, v.collectable), ("q", 2.5, False))
        self.assertTrue(entities.variable_obj.make("q").collectable)

    def test_dependency_node_echoes_its_arguments(self):
        node = entities._dependency_node_for_object(entities.parameter_obj.convert(1, "p"), "root/x", 3, key="k")
        self.assertEqual((node["path"], node["depth"], node["key"], node["name"]), ("root/x", 3, "k", "p"))


class TextHelpers(unittest.TestCase):
    def test_encode_decode(self):
        self.assertEqual(common.encode("ä"), "ä".encode("utf-8"))
        self.assertEqual(common.decode(b"\xc3\xa4"), "ä")
        self.assertEqual(common.decode(b"\xff"), "\ufffd")
        self.assertIn("'cy_call_func'", repr(common.__pyx_capi__))
        self.assertIn('"PyObject *(PyObject *, std::string, int *)"', repr(common.__pyx_capi__["cy_call_func"]))

    def test_shape_layout_keeps_what_it_is_given(self):
        layout = shape.ShapeLayout("body", None, size=3)
        self.assertEqual((layout.obj, layout.config, layout.options), ("body", None, {"size": 3}))


if __name__ == "__main__":
    unittest.main()
