"""Bodies of kestro.scattering.geometry as a user meets them: their X3D text,
their parameters and settings, shared parameters, and boolean combinations
that follow later parameter changes."""

import unittest

from kestro.core.entities import parameter_obj, setting_obj
from kestro.scattering.geometry import gbox, gcone, gcylinder, geometry_obj, gpyramid, gsphere

import x3d_text

BOX_2X2X2 = (
    "<Shape><Appearance><Material diffuseColor = '0.82 0.78 0.74'></Material></Appearance>\n"
    "<IndexedFaceSet colorPerVertex='false' coordIndex='"
    "0 1 2 3 -1 4 5 6 7 -1 0 3 6 5 -1 3 2 7 6 -1 2 1 4 7 -1 1 0 5 4 -1 '>\n"
    "<Coordinate point='"
    "-1.00 -1.00 -1.00 -1.00 -1.00 1.00 -1.00 1.00 1.00 -1.00 1.00 -1.00 "
    "1.00 -1.00 1.00 1.00 -1.00 -1.00 1.00 1.00 -1.00 1.00 1.00 1.00 '></Coordinate>\n"
    "<Color color='" + "1.00 1.00 1.00 " * 6 + "'></Color>\n"
    "</IndexedFaceSet>\n"
    "</Shape>\n"
)


class X3DText(unittest.TestCase):
    def test_default_box_is_the_exact_text(self):
        self.assertEqual(gbox().to_x3d(), BOX_2X2X2)

    def test_union_of_disjoint_boxes_keeps_every_face(self):
        text = (gbox() + gbox(position=[4, 0, 0])).to_x3d()
        self.assertEqual(len(x3d_text.faces(text)), 12)
        self.assertEqual(len(x3d_text.points(text)), 16)
        xs = sorted({p[0] for p in x3d_text.points(text)})
        self.assertEqual(xs, [-1.0, 1.0, 3.0, 5.0])

    def test_union_with_sphere_lists_one_colour_per_polygon(self):
        text = (gbox(color="FF0000") + gsphere(position=(3, 0, 0), color="00FF00")).to_x3d()
        colours = x3d_text.colors(text)
        self.assertEqual(len(colours), len(x3d_text.faces(text)))
        self.assertEqual(set(colours), {"1.00 0.00 0.00", "0.00 1.00 0.00"})

    def test_text_is_made_afresh_at_each_call(self):
        width = parameter_obj.convert(2, "w")
        box = gbox(wx=width)
        self.assertEqual(box.to_x3d(), BOX_2X2X2)
        width.value = 4
        xs = {p[0] for p in x3d_text.points(box.to_x3d())}
        self.assertEqual(xs, {-2.0, 2.0})


class ParametersAndSettings(unittest.TestCase):
    POSITION = [" Position X", " Position Y", " Position Z"]
    ANGLES = [" Yaw", " Pitch", " Roll"]

    def test_parameter_names_in_walk_order(self):
        cases = [
            ("box", gbox(), "Box", [" Wx", " Wy", " Wz"] + self.POSITION + self.ANGLES),
            ("sphere", gsphere(), "Sphere", [" radius"] + self.POSITION),
            ("cylinder", gcylinder(), "Cylinder", [" radius", " Height"] + self.POSITION + self.ANGLES),
            ("cone", gcone(), "Cone", [" radius", " height"] + self.POSITION + self.ANGLES),
            ("pyramid", gpyramid(), "Pyramid",
             [" wx bottom", " wy bottom", " Height", " wx top", " wy top"] + self.POSITION + self.ANGLES),
            ("empty name", gbox(name=""), "", [" Wx", " Wy", " Wz"] + self.POSITION + self.ANGLES),
        ]
        for label, body, stem, suffixes in cases:
            with self.subTest(label):
                parameters = body.parameters
                self.assertTrue(all(type(p) is parameter_obj for p in parameters))
                self.assertEqual([p.name for p in parameters], [stem + s for s in suffixes])

    def test_parameter_values_come_from_the_arguments(self):
        body = gcone(2, 1, position=[1, 2, 3], yaw=30)
        values = {p.name: p.value for p in body.parameters}
        self.assertEqual(values["Cone height"], 2.0)
        self.assertEqual(values["Cone radius"], 1.0)
        self.assertEqual([values["Cone Position " + a] for a in "XYZ"], [1.0, 2.0, 3.0])
        self.assertEqual(values["Cone Yaw"], 30.0)
        cylinder = {p.name: p.value for p in gcylinder(2, 1).parameters}
        self.assertEqual((cylinder["Cylinder radius"], cylinder["Cylinder Height"]), (2.0, 1.0))

    def test_settings_of_each_body(self):
        cases = [
            ("box", gbox(), [("Name", "Box"), ("Notes", ""), ("Color", "FFFFFF")]),
            ("sphere", gsphere(numslices=6, numstacks=5, color="00FF00", name="Ball", notes="n"),
             [("Name", "Ball"), ("Notes", "n"), ("Number of slices", 6), ("Number of stacks", 5),
              ("Color", "00FF00")]),
            ("cylinder", gcylinder(), [("Name", "Cylinder"), ("Notes", ""), ("Number of slices", 16),
                                       ("Color", "FFFFFF")]),
            ("cone", gcone(numslices=7.9), [("Name", "Cone"), ("Notes", ""), ("Number of slices", 7),
                                            ("Color", "FFFFFF")]),
            ("pyramid", gpyramid(color=""), [("Name", "Pyramid"), ("Notes", ""), ("Color", "")]),
            ("union", gbox() + gsphere(), [("Name", ""), ("Notes", "")]),
            ("complement", -gbox(), [("Name", ""), ("Notes", "")]),
        ]
        for label, body, expected in cases:
            with self.subTest(label):
                settings = body.settings
                self.assertTrue(all(type(s) is setting_obj for s in settings))
                self.assertEqual([(s.label, s.value) for s in settings], expected)

    def test_one_parameter_shared_by_two_extents(self):
        side = parameter_obj.convert(3, "side")
        box = gbox(wx=side, wy=side)
        parameters = box.parameters
        self.assertEqual([p.name for p in parameters][:2], ["side", "Box Wz"])
        self.assertEqual(parameters[0].get_hash_int(), side.get_hash_int())
        side.value = 4
        points = x3d_text.points(box.to_x3d())
        self.assertEqual({p[0] for p in points}, {-2.0, 2.0})
        self.assertEqual({p[1] for p in points}, {-2.0, 2.0})
        self.assertEqual({p[2] for p in points}, {-1.0, 1.0})

    def test_parameter_shared_between_bodies_ties_them(self):
        radius = parameter_obj.convert(1, "r")
        a, b = gsphere(radius), gcylinder(radius)
        self.assertEqual(a.parameters[0].get_hash_int(), b.parameters[0].get_hash_int())

    def test_name_write_and_read_back(self):
        body = gbox()
        body.name = "Plate"
        self.assertEqual(body.name, "Plate")
        self.assertEqual(body.settings[0].value, "Plate")
        body.name = "ünïcode ✓"
        self.assertEqual(body.name, "ünïcode ✓")


class Combinations(unittest.TestCase):
    def test_parameter_change_reaches_the_next_text_of_a_union(self):
        width = parameter_obj.convert(2, "width")
        union = gbox(wx=width) + gbox(position=[5, 0, 0])
        before = union.to_x3d()
        width.value = 1
        after = union.to_x3d()
        self.assertNotEqual(before, after)
        self.assertIn(-0.5, {p[0] for p in x3d_text.points(after)})
        self.assertEqual(len(x3d_text.faces(after)), 12)

    def test_each_operator_answers_a_new_body_and_leaves_operands_alone(self):
        a = gbox(name="A")
        b = gbox(wx=1, wy=1, wz=4, name="B")
        a_text, b_names = a.to_x3d(), [p.name for p in b.parameters]
        for label, make in [("union", lambda: a + b), ("difference", lambda: a - b),
                            ("intersection", lambda: a * b), ("complement", lambda: -a),
                            ("method", lambda: a.__add__(p2=b))]:
            with self.subTest(label):
                result = make()
                self.assertIs(type(result), geometry_obj)
                self.assertIsNot(result, a)
                self.assertEqual(result.name, "")
                self.assertGreater(len(x3d_text.faces(result.to_x3d())), 0)
        self.assertEqual(a.name, "A")
        self.assertEqual(a.to_x3d(), a_text)
        self.assertEqual([p.name for p in b.parameters], b_names)

    def test_operations_have_their_geometric_meaning(self):
        a = gbox()                          # x in [-1, 1]
        b = gbox(position=[1, 0, 0])        # x in [0, 2]
        def x_range(body):
            xs = [p[0] for p in x3d_text.points(body.to_x3d())]
            return min(xs), max(xs)
        self.assertEqual(x_range(a + b), (-1.0, 2.0))
        self.assertEqual(x_range(a - b), (-1.0, 0.0))
        self.assertEqual(x_range(a * b), (0.0, 1.0))
        self.assertEqual(x_range(a * -b), (-1.0, 0.0))

    def test_union_parameters_list_both_operands(self):
        union = gsphere(name="S") + gsphere(name="T")
        names = [p.name for p in union.parameters]
        self.assertEqual(names[:4], ["S radius", "S Position X", "S Position Y", "S Position Z"])
        self.assertEqual(names[4:], ["T radius", "T Position X", "T Position Y", "T Position Z"])

    def test_nested_combinations_follow_a_shared_parameter(self):
        radius = parameter_obj.convert(0.5, "r")
        body = (gbox() - gcylinder(radius, 4)) + gsphere(radius, position=[3, 0, 0])
        before = body.to_x3d()
        radius.value = 0.25
        self.assertNotEqual(body.to_x3d(), before)


if __name__ == "__main__":
    unittest.main()
