"""Bodies at the ends of the number range: thinner than the booleans'
tolerance (the empty set), and finite sizes whose placed corners would not be
(refused)."""

import unittest

from kestro.scattering.geometry import gbox, gcone, gcylinder, gsphere

from geometry_volume import signed_volume


def volume(body):
    return signed_volume(body.to_x3d())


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
