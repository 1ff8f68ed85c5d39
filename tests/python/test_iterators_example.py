"""The main job's walks example runs and shows what it claims: the project's
entity tree down to the holder's operands, the settings of its bodies in
visit order, and a parameter swapped throughout the stored holder."""

import pathlib
import subprocess
import sys
import unittest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "project_walks.py"


class ExampleRuns(unittest.TestCase):
    def test_tree_settings_and_swap(self):
        done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        tree = lines[lines.index("entity tree (depth 2):") + 1:lines.index(
            "settings of the bodies two levels below the holder:")]
        self.assertEqual(tree[0], "  Project 'Project' [root]")
        self.assertIn("    geometry 'Holder' [root]", tree)
        self.assertIn("      geometry 'geometry' [root/entity:1]", tree)
        self.assertEqual(tree[-1], "    variable 'q' [root/entity:2]")
        for line in ["  Holder: Name='Holder', Notes=''",
                     "  Foot: Name='Foot', Notes='', Color='B34CB3'",
                     "after reset_parameter(holder, plate width, wider plate): ['wider plate']",
                     "the stored holder shares the new parameter: True; the old one is gone: True"]:
            self.assertIn(line, lines)
        self.assertRegex(done.stdout, r"iterate_entities visits: \d+ geometry_obj, \d+ parameter_obj")


if __name__ == "__main__":
    unittest.main()
