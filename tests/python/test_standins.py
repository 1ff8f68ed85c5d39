"""The contract that the extension modules rely on in the stand-ins for the
package's sibling modules: the shared wrapper layout with an unnamed function
table on every wrapper type, parameter_obj.convert, and the text helpers."""

import unittest

from kestro.core import array, common, entities
from kestro.utils.widgets import shape

WRAPPER_TYPES = [
    array.double_array_obj, array.mask_array_obj, array.cplx_array_obj,
    entities.setting_obj, entities.variable_obj, entities.parameter_obj, entities.constraint_obj,
    entities.bool_functor_obj, entities.functor_obj, entities.cplx_functor_obj,
]


class WrapperTypes(unittest.TestCase):
    def test_layout_and_unnamed_table(self):
        for kind in WRAPPER_TYPES:
            with self.subTest(kind.__name__):
                self.assertEqual(kind.__basicsize__, 32)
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
