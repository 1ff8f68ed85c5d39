"""The main job's example runs, writes complete X3D documents and shows that
a parameter change changes the next text."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "geometry_x3d.py"


class ExampleRuns(unittest.TestCase):
    def test_writes_both_documents(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "nested", "out")
            done = subprocess.run([sys.executable, str(EXAMPLE), target], capture_output=True, text=True,
                                  timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("X3D text changed: True", done.stdout)
            shapes = []
            for name in ["holder_before.x3d", "holder_after.x3d"]:
                path = os.path.join(target, name)
                self.assertRegex(done.stdout, rf"{name}: \d+ polygons, \d+ points")
                text = pathlib.Path(path).read_text(encoding="utf-8")
                self.assertTrue(text.startswith('<?xml version="1.0" encoding="UTF-8"?>'))
                root = ElementTree.fromstring(text.encode("utf-8"))
                self.assertEqual(root.tag, "X3D")
                faces = root.find("Scene/Shape/IndexedFaceSet")
                self.assertIsNotNone(faces)
                polygons = faces.get("coordIndex").split().count("-1")
                colours = faces.find("Color").get("color").split()
                self.assertGreater(polygons, 0)
                self.assertEqual(len(colours), 3 * polygons)
                shapes.append(ElementTree.tostring(faces))
            self.assertNotEqual(shapes[0], shapes[1])

    def test_any_title_gives_a_well_formed_document(self):
        found = importlib.util.spec_from_file_location("geometry_x3d_example", EXAMPLE)
        example = importlib.util.module_from_spec(found)
        found.loader.exec_module(example)
        from kestro.scattering.geometry import gbox
        for title in ['Plate "A" & <B>', "it's", "tab\tand\nline", "\u00c5ngstr\u00f6m"]:
            with self.subTest(title=title):
                root = ElementTree.fromstring(example.x3d_document(gbox().to_x3d(), title).encode("utf-8"))
                self.assertEqual(root.find("head/meta").get("content"), title)


if __name__ == "__main__":
    unittest.main()
