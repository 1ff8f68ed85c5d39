"""Bodies at the ends of the number range: thinner than the booleans'
tolerance (the empty set), far larger than ordinary (they keep their volume),
and finite sizes whose placed corners would not be (refused)."""

import re
import unittest

from kestro.scattering.geometry import gbox, gcone, gcylinder, gsphere

from geometry_volume import signed_volume

_POINTS = re.compile(r"<Coordinate point='([^']*)'")


def volume(body):
    return signed_volume(body.to_x3d())


def scaled_text(text, s):
    """The X3D text with every coordinate divided by `s`, so that the volume of
    a huge body is read without overflow."""
    def shrink(match):
        return "<Coordinate point='" + " ".join(repr(float(v) / s) for v in match.group(1).split()) + "'"
    return _POINTS.sub(shrink, text)


class ThinBodiesAreEmpty(unittest.TestCase):
    def test_thin_curved_bodies_under_every_operation(self):
        box = lambda: gbox(2, 2, 2)  # 8
        thin = [
            ("cylinder of radius 1e-11", lambda **k: gcylinder(1e-11, 1, **k)),
            ("cylinder of radius 1e-300", lambda **k: gcylinder(1e-300, 1, **k)),
            ("cylinder of height 1e-13", lambda **k: gcylinder(1, 1e-13, **k)),
            ("sphere of radius 1e-11", lambda **k: gsphere(1e-11, **k)),
            ("cone of radius 1e-11", lambda **k: gcone(1, 1e-11, **k)),
            ("cone of height 1e-13", lambda **k: gcone(1e-13, 1, **k)),
        ]
        operations = [
            ("box + thin far away", lambda t: box() + t(position=(5, 0, 0)), 8),
            ("box - thin inside", lambda t: box() - t(), 8),
            ("box * thin inside", lambda t: box() * t(), 0),
            ("thin alone", lambda t: t(), 0),
        ]
        for body_name, make in thin:
            for op_name, run, expected in operations:
                with self.subTest(body=body_name, operation=op_name):
                    self.assertAlmostEqual(volume(run(make)), expected, delta=1e-6)

    def test_a_thin_rod_through_the_box_cuts_nothing(self):
        self.assertAlmostEqual(volume(gbox(2, 2, 2) - gcylinder(1e-11, 3)), 8, delta=1e-6)


class HugeBodiesKeepTheirVolume(unittest.TestCase):
    def test_booleans_of_huge_turned_bodies(self):
        def expressions(s):
            a = gbox(s, s, s, yaw=30, pitch=20)
            b = gbox(s, s, s, position=(s / 2, s / 2, s / 2))
            ball = gsphere(s / 2, position=(s / 2, 0, 0))
            return [("a", a), ("a - b", a - b), ("a * b", a * b), ("a + b", a + b), ("a - ball", a - ball)]

        expected = {name: volume(body) for name, body in expressions(100.0)}
        for s in [1e76, 1e77, 1e100, 1e154, 1e200, 1e300, 1.7e308]:
            for name, body in expressions(s):
                with self.subTest(size=s, body=name):
                    text = body.to_x3d()
                    self.assertNotIn("inf", text)
                    self.assertNotIn("nan", text)
                    self.assertAlmostEqual(signed_volume(scaled_text(text, s / 100)) / expected[name], 1, delta=1e-3)


class PlacedCornersMustBeFinite(unittest.TestCase):
    def test_finite_sizes_whose_corners_overflow_are_refused(self):
        rule = "sizes, position and angles must keep every corner finite"
        rows = [
            ("sphere past the largest double", lambda: gsphere(1e308, position=(1e308, 0, 0), name="Ball"),
             'sphere "Ball": placed corner x is inf'),
            ("turned cylinder", lambda: gcylinder(1.7e308, 1.7e308, pitch=45, name="Rod"),
             'cylinder "Rod": placed corner z is -inf'),
            ("box moved past the largest double", lambda: gbox(1e308, 1, 1, position=(1.7e308, 0, 0), name="Plate"),
             'box "Plate": placed corner x is inf'),
            ("box reaching past the largest double", lambda: gbox(1, 1.7e308, 1, position=(0, 1e308, 0), name="Bar"),
             'box "Bar": placed corner y is inf'),
            ("cone moved down", lambda: gcone(1e308, 1, position=(0, 0, -1e308), name="Cap"),
             'cone "Cap": placed corner z is -inf'),
            ("inside a union", lambda: gbox() + gsphere(1e308, position=(0, -1e308, 0), name="Inner"),
             'sphere "Inner": placed corner y is -inf'),
        ]
        for name, make, message in rows:
            with self.subTest(name):
                body = make()
                with self.assertRaises(RuntimeError) as caught:
                    body.to_x3d()
                self.assertIn(message, str(caught.exception))
                self.assertIn(rule, str(caught.exception))

    def test_the_largest_finite_corners_are_kept(self):
        s = 1.7e308
        text = (gsphere(s) + gbox(s, s, s, yaw=45)).to_x3d()
        self.assertNotIn("inf", text)
        self.assertNotIn("nan", text)


if __name__ == "__main__":
    unittest.main()
