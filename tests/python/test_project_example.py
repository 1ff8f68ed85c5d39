"""The main job's project example runs and shows what it claims: every key
listed with its kind, a fetched body sharing its parameters both ways, one
change event per insert and removal."""

import pathlib
import subprocess
import sys
import unittest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "project_session.py"


class ExampleRuns(unittest.TestCase):
    def test_keys_and_sharing(self):
        done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = done.stdout
        self.assertIn("7 keys, 7 change events:", out)
        for line in ["'holder': geometry 'Holder'", "'parameter/plate width': parameter 'plate width'",
                     "'q': variable q = 0.05", "'q grid': double_array of 50 values",
                     "fetched holder is a new object: True; shares its parameters: True",
                     "set on the original to 5.0: fetched reads 5.0",
                     "set on the fetched body to 6.0: original reads 6.0",
                     "removed 'q grid': True; 8 change events"]:
            self.assertIn(line, out)
        self.assertRegex(out, r"fetched holder X3D: (\d+) -> (?!\1\b)\d+ polygons; same text as the original: True")


if __name__ == "__main__":
    unittest.main()
