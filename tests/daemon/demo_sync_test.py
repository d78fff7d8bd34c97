#!/usr/bin/python3
"""scripts/demo-sync as a newcomer runs it: one round, until the folder and
the cloud folder hold the same files, then everything it started stops; and
stopped from a terminal, whose Ctrl-C reaches the whole process group."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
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
        if os.environ.get("SYLVANE_TEST_TMP"):
            os.makedirs(os.environ["SYLVANE_TEST_TMP"], exist_ok=True)

    def test_a_file_goes_up_and_one_comes_down_then_all_stops(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("SYLVANE_TEST_TMP")) as folder:
            with open(os.path.join(folder, "from-here.txt"), "w") as f:
                f.write("made here\n")
            run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo-sync"), "--engine", ENGINE,
                                  "--until-synced", folder], capture_output=True, text=True, timeout=HANG)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("in step", run.stdout)
            # The transfers come from what the engine reports: the upload
            # and the download each counted done.
            self.assertRegex(run.stdout, r"up: 0 running, 1 done")
            self.assertRegex(run.stdout, r"down: 0 running, 1 done")
            self.assertTrue(run.stdout.rstrip().endswith("stopped"), run.stdout)
            with open(os.path.join(folder, "from-the-cloud.txt")) as f:
                self.assertEqual(f.read(), "made in the cloud\n")
            # The cloud held the local file too: "in step" compares both trees.
            engine_dir = run.stdout.split("data under ", 1)[1].split()[0]
            self.assertFalse(os.path.exists(engine_dir), "the demo's temporary folder is left behind")

    def test_ctrl_c_to_the_process_group_ends_it_cleanly(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("SYLVANE_TEST_TMP")) as folder:
            # A process group of its own, as a terminal's foreground job.
            # Its peers write to its standard error as they go: a file
            # takes it all, where an unread pipe would fill and stop them.
            errors = tempfile.TemporaryFile(mode="w+", dir=folder)
            self.addCleanup(errors.close)
            proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "demo-sync"), "--engine", ENGINE,
                                     os.path.join(folder, "synced")], stdout=subprocess.PIPE, stderr=errors, text=True,
                                    start_new_session=True)
            lines = queue.Queue()

            def pump():
                for line in proc.stdout:
                    lines.put(line)
                lines.put(None)

            threading.Thread(target=pump, daemon=True).start()
            seen = []
            end = time.monotonic() + HANG
            while not any("in step" in s for s in seen):
                self.assertLess(time.monotonic(), end, "hang guard: the demo never got in step: %s" % seen)
                line = lines.get(timeout=HANG)
                self.assertIsNotNone(line, "the demo ended by itself: %s" % "".join(seen))
                seen.append(line)
            engine_dir = "".join(seen).split("data under ", 1)[1].split()[0]
            os.killpg(proc.pid, signal.SIGINT)
            rc = proc.wait(timeout=HANG)
            rest = []
            while True:
                line = lines.get(timeout=HANG)
                if line is None:
                    break
                rest.append(line)
            errors.seek(0)
            err = errors.read()
            proc.stdout.close()
            self.assertEqual(rc, 0, "".join(seen + rest) + err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(rest[-1:], ["stopped\n"], "".join(rest))
            self.assertFalse(os.path.exists(engine_dir), "the demo's temporary folder is left behind")
            # Nothing it started is left running.
            left = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if engine_dir.encode() in f.read():
                            left.append(pid)
                except OSError:
                    pass
            self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
