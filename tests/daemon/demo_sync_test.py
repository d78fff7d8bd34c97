#!/usr/bin/python3
"""scripts/demo-sync as a newcomer runs it: one round, until the folder and
the cloud folder hold the same files, then everything it started stops."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ENGINE = os.environ.get("SYLVANE_ENGINE", "")
HANG = 600


class DemoSync(unittest.TestCase):
    def setUp(self):
        if not ENGINE or not os.path.exists(ENGINE):
            self.skipTest("SYLVANE_ENGINE is not built")
        if not shutil.which("nginx"):
            self.skipTest("nginx is not installed")

    def test_a_file_goes_up_and_one_comes_down_then_all_stops(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("SYLVANE_TEST_TMP")) as folder:
            with open(os.path.join(folder, "from-here.txt"), "w") as f:
                f.write("made here\n")
            run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo-sync"), "--engine", ENGINE,
                                  "--until-synced", folder], capture_output=True, text=True, timeout=HANG)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("in step", run.stdout)
            self.assertTrue(run.stdout.rstrip().endswith("stopped"), run.stdout)
            with open(os.path.join(folder, "from-the-cloud.txt")) as f:
                self.assertEqual(f.read(), "made in the cloud\n")
            # The cloud held the local file too: "in step" compares both trees.
            engine_dir = run.stdout.split("data under ", 1)[1].split()[0]
            self.assertFalse(os.path.exists(engine_dir), "the demo's temporary folder is left behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
