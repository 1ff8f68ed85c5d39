"""Bodies as a new user builds them: complements on either side of every
operator, empty and pointed bodies, sizes that are not numbers, and graphs too
deep or too shared for recursion (run in a child process that must exit
cleanly)."""

import math
import os
import subprocess
import sys
import textwrap
import unittest

from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox, gcone, gcylinder, gpyramid, gsphere

from geometry_volume import signed_volume


def volume(body):
    return signed_volume(body.to_x3d())


class VolumeTable(unittest.TestCase):
    def test_volumes_of_expressions(self):
        a = gbox(2, 2, 2)                        # x in [-1, 1]
        b = gbox(2, 2, 2, position=(1, 0, 0))    # x in [0, 2]; a ∩ b is 4, a ∪ b is 12
        c = gbox(6, 6, 6)                        # 216
        far = gbox(2, 2, 2, position=(100, 0, 0))
        empty = gbox(0, 2, 2)
        plate = gbox(40, 40, 40)
        point_down = gpyramid(20, 20, 0, 0, 20)  # 20·20·20/3
        pyramid_volume = 8000 / 3
        rows = [
            ("c * (-a * -b) is c - (a + b)", lambda: c * ((-a) * (-b)), 204),
            ("c - (a + b)", lambda: c - (a + b), 204),
            ("a + -b is the complement of b - a", lambda: a + (-b), -4),
            ("-b + a", lambda: (-b) + a, -4),
            ("-a + -b is the complement of a * b", lambda: (-a) + (-b), -4),
            ("-a * -b is the complement of a + b", lambda: (-a) * (-b), -12),
            ("a - -b is a * b", lambda: a - (-b), 4),
            ("-a * b is b - a", lambda: (-a) * b, 4),
            ("b * -a", lambda: b * (-a), 4),
            ("-a - b is the complement of a + b", lambda: (-a) - b, -12),
            ("a complement alone", lambda: -a, -8),
            ("a double complement", lambda: -(-a), 8),
            ("c * --a", lambda: c * (-(-a)), 8),
            # b * far is empty, so its complement is the whole space, and
            # -a * whole is -a.
            ("the complement of an empty result is the whole space", lambda: c * ((-a) * -(b * far)), 208),
            ("-a - empty is -a", lambda: (-a) - empty, -8),
            ("empty - -a is empty", lambda: empty - (-a), 0),
            ("empty + -a is -a", lambda: empty + (-a), -8),
            ("-a * empty is empty", lambda: (-a) * empty, 0),
            ("the complement of empty is the whole space, drawn without faces", lambda: -empty, 0),
            ("c * (-a + far) is c - a", lambda: c * ((-a) + far), 208),
            ("c * (far + -a)", lambda: c * (far + (-a)), 208),
            ("box minus a pointed pyramid", lambda: plate - point_down, 64000 - pyramid_volume),
            ("box plus a pyramid reaching out", lambda: plate + gpyramid(20, 20, 0, 0, 20, position=(0, 0, 25)),
             64000 + 1125),
            ("pointed pyramid alone", lambda: point_down, pyramid_volume),
            ("pyramid pointed at the bottom", lambda: gpyramid(0, 0, 20, 20, 20), pyramid_volume),
            ("box minus a flat box", lambda: gbox(20, 20, 20) - gbox(0, 20, 20), 8000),
            ("flat box alone", lambda: gbox(20, 0, 20), 0),
            ("a needle a million long", lambda: gbox(1e6, 1, 1), 1e6),
            ("flat pyramid", lambda: gpyramid(20, 20, 10, 10, 0), 0),
            ("box minus a cylinder of radius 0", lambda: gbox(4, 4, 4) - gcylinder(0, 10), 64),
            ("box minus a cylinder of height 0", lambda: gbox(4, 4, 4) - gcylinder(1, 0), 64),
            ("box minus a sphere of radius 0", lambda: gbox(4, 4, 4) - gsphere(0), 64),
            ("box minus a cone of height 0", lambda: gbox(4, 4, 4) - gcone(0, 1), 64),
            ("box plus a sphere of radius 0", lambda: gbox(4, 4, 4) + gsphere(0), 64),
            ("box times a cone of radius 0", lambda: gbox(4, 4, 4) * gcone(1, 0), 0),
        ]
        for name, make, expected in rows:
            with self.subTest(name):
                self.assertAlmostEqual(volume(make()), expected, delta=1e-6 * max(1, abs(expected)))

    def test_whole_space_beside_bounded_bodies(self):
        # Results without faces are the empty set or the whole space; each is
        # measured inside the bounded box c (1000), where the whole space
        # leaves c and the empty set leaves nothing.
        c = gbox(10, 10, 10)
        a = gbox(2, 2, 2, position=(-3, 0, 0))
        b = gbox(2, 2, 2, position=(3, 0, 0))    # disjoint from a
        flat = gbox(0, 5, 1)                     # no volume: the empty set
        rows = [
            ("c * -flat is c - flat", lambda: c * -flat, 1000),
            ("c * -(a * b), a * b empty", lambda: c * -(a * b), 1000),
            ("c * (-a + -b), a and b disjoint", lambda: c * ((-a) + (-b)), 1000),
            ("c * (a + -a)", lambda: c * (a + (-a)), 1000),
            ("c * (-a + a)", lambda: c * ((-a) + a), 1000),
            ("c - (a + -a)", lambda: c - (a + (-a)), 0),
            ("c - -(a * b)", lambda: c - -(a * b), 0),
            ("c * (-(a * b) - a) is c - a", lambda: c * (-(a * b) - a), 992),
            ("c * (a - -(a * b)) is empty", lambda: c * (a - -(a * b)), 0),
            ("c * --(a * b) is empty", lambda: c * -(-(a * b)), 0),
            ("c * (-(a * b) + a)", lambda: c * (-(a * b) + a), 1000),
            ("c * (a * -a) is empty", lambda: c * (a * (-a)), 0),
            ("c * (-a - -a) is empty", lambda: c * ((-a) - (-a)), 0),
            ("c * ((-a - b) + (a + b))", lambda: c * (((-a) - b) + (a + b)), 1000),
        ]
        for name, make, expected in rows:
            with self.subTest(name):
                self.assertAlmostEqual(volume(make()), expected, delta=1e-6 * max(1, abs(expected)))

    def test_a_size_reaching_zero_leaves_the_complement_whole(self):
        # A slot that shrinks to width 0 cuts nothing: the post stays, also
        # when the slot is taken away by intersecting with its complement.
        width = parameter_obj.convert(0.3, "slot width")
        post = gcylinder(2, 4, numslices=32)
        slot = gbox(width, 5, 1, position=(0, 0, 1.5))
        whole_post = volume(post)
        for value in (0.3, 1e-3, 0.0):
            width.value = value
            with self.subTest(width=value):
                self.assertAlmostEqual(volume(post * -slot), volume(post - slot), delta=1e-9)
                self.assertLessEqual(volume(post - slot), whole_post + 1e-9)
                self.assertGreater(volume(post - slot), whole_post - 1.3)

    def test_curved_bodies_beside_complements(self):
        ball = gsphere(1, numslices=32, numstacks=16)
        mesh_volume = volume(ball)
        self.assertAlmostEqual(mesh_volume, 4 / 3 * math.pi, delta=0.1)
        block = gbox(4, 4, 4)
        self.assertAlmostEqual(volume(block * -ball), 64 - mesh_volume, delta=0.05)
        # ¬ball − block is ¬(ball ∪ block), and the ball lies inside the block.
        self.assertAlmostEqual(volume(-ball - block), -64, delta=0.05)
        # ¬ball ∪ block is the whole space, which its text draws without faces.
        self.assertAlmostEqual(volume(-ball + block), 0, delta=0.05)
        self.assertAlmostEqual(volume(block * (-ball + block)), 64, delta=1e-9)
        self.assertAlmostEqual(volume(block - (-ball)), mesh_volume, delta=0.05)


class SizesAtMeshing(unittest.TestCase):
    def test_sizes_that_are_not_numbers_or_negative_are_refused_naming_body_and_value(self):
        inf, nan = float("inf"), float("nan")
        rows = [
            ("infinite box width", lambda: gbox(wx=inf, name="Plate"), 'box "Plate": wx is inf'),
            ("not-a-number box height", lambda: gbox(wz=nan, name="Plate"), 'box "Plate": wz is nan'),
            ("negative box width", lambda: gbox(wx=-1, name="Plate"), 'box "Plate": wx is -1'),
            ("negative pyramid top", lambda: gpyramid(wx_top=-2, name="Tip"), 'pyramid "Tip": wx_top is -2'),
            ("infinite position", lambda: gbox(position=(inf, 0, 0), name="Far"), 'box "Far": position x is inf'),
            ("angle not a number", lambda: gcylinder(yaw=nan, name="Rod"), 'cylinder "Rod": yaw is nan'),
            ("negative radius", lambda: gsphere(-1, name="Ball"), 'sphere "Ball": radius is -1'),
            ("infinite centre", lambda: gsphere(position=(0, 0, inf), name="Ball"), 'sphere "Ball": position z is inf'),
            ("negative cone height", lambda: gcone(height=-1, name="Cap"), 'cone "Cap": height is -1'),
            ("inside a union", lambda: gbox() + gbox(wy=nan, name="Inner"), 'box "Inner": wy is nan'),
            # The whole message, past a NUL byte of the name.
            ("name with a NUL byte", lambda: gbox(wx=-1, name="a\x00b"), 'box "a\x00b": wx is -1'),
        ]
        for name, make, message in rows:
            with self.subTest(name):
                body = make()  # construction accepts any value
                with self.assertRaises(RuntimeError) as caught:
                    body.to_x3d()
                self.assertIn(message, str(caught.exception))

    def test_a_corrected_size_meshes_again(self):
        width = parameter_obj.convert(-1, "width")
        body = gbox(wx=width)
        with self.assertRaises(RuntimeError):
            body.to_x3d()
        width.value = 2
        self.assertAlmostEqual(volume(body), 8)
        self.assertNotIn("nan", body.to_x3d())


DEEP_SCRIPT = textwrap.dedent("""
    import sys
    from kestro.core.entities import parameter_obj
    from kestro.scattering.geometry import gbox
    from geometry_volume import signed_volume as volume

    LEVELS = 20000
    width = parameter_obj.convert(2, "width")
    base = gbox(wx=width)
    others = [gbox(position=(3 * k, 0, 0)) for k in (1, 2, 3)]

    def chain():
        y = base
        for i in range(LEVELS):
            y = y + others[i % 3]
        return y, (32, 40)

    def nest():
        z = base
        for i in range(LEVELS):
            z = -z
        return z, (8, 16)

    def doubling():
        x = base
        for i in range(LEVELS):
            x = x + x
        return x, (8, 16)

    for build in (chain, nest, doubling):
        width.value = 2
        top, (before, after) = build()
        assert abs(volume(top.to_x3d()) - before) < 1e-6, (build.__name__, volume(top.to_x3d()))
        width.value = 4
        assert abs(volume(top.to_x3d()) - after) < 1e-6, (build.__name__, volume(top.to_x3d()))
        names = [p.name for p in top.parameters]
        assert "width" in names[0], (build.__name__, names[:3])
        del top
    print("deep graphs done")
""")


class DeepGraphs(unittest.TestCase):
    def test_twenty_thousand_levels_in_a_child_process(self):
        env = os.environ.copy()
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
        done = subprocess.run([sys.executable, "-c", DEEP_SCRIPT], env=env,
                              capture_output=True, text=True, timeout=900)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertIn("deep graphs done", done.stdout)


if __name__ == "__main__":
    unittest.main()
