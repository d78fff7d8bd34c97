#!/usr/bin/env python3
"""The engine process killed with SIGKILL in the middle of its work, then
started again as the host starts it: a large upload cut after some of its
parts reached the object storage, and a turn of many small files cut once
some of them reached the drive. Each time the two sides must end up with
the same tree and the same SHA-1s as what was written, nothing lost, nothing
extra. The kill moments come from a seed, printed so that a failing run can
be repeated (SYLVANE_CRASH_SEED). Waits are hang guards only."""

import glob
import hashlib
import os
import random
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_e2e_test as e2e  # noqa: E402
from sync_e2e_test import SETTLE, EngineRig  # noqa: E402

setUpModule = e2e.setUpModule

SEED = int(os.environ.get("SYLVANE_CRASH_SEED") or random.SystemRandom().randrange(1 << 32))
print("crash trials: SYLVANE_CRASH_SEED=%d" % SEED, flush=True)

MiB = 1 << 20

# Trials per test: one by default (the suite's run), more on demand.
TRIALS = int(os.environ.get("SYLVANE_CRASH_TRIALS") or 1)


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


class KillRig(EngineRig):
    def setUp(self):
        super().setUp()
        # One generator per test, so each test's moments repeat on their own.
        self.rnd = random.Random("%d-%s" % (SEED, self.id()))
        self.codes = 1
        # Uploaded bytes stay downloadable, as the drive keeps them: a restarted
        # engine that chooses to fetch a file it uploaded must find it.
        self.sim.state(op="keep_uploads", on=True)

    def restart(self, meanwhile=None):
        """Kills the engine outright and starts it again with a fresh code
        (after `meanwhile()`, when given)."""
        self.engine.proc.send_signal(signal.SIGKILL)
        self.assertEqual(self.engine.proc.wait(timeout=e2e.HANG), -signal.SIGKILL)
        # The killed engine had no chance to take its PID file away.
        self.assertTrue(os.path.exists(self.engine.pid_file))
        if meanwhile:
            meanwhile()
        self.codes += 1
        code = "code-%d" % self.codes
        self.sim.state(op="add_code", code=code, user_id=e2e.USER)
        self.start_engine(code)

    def write_bytes(self, rel, data):
        path = os.path.join(self.local, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".writing"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        self.expect[rel] = {"type": "file", "content_hash": sha1(data)}
        folder = os.path.dirname(rel)
        while folder:
            self.expect[folder] = {"type": "folder", "content_hash": ""}
            folder = os.path.dirname(folder)

    def landed_parts(self):
        """Part objects the engine has put into the object storage."""
        return set(glob.glob(os.path.join(self.nginx.www, "u*", "[0-9]*")))

    def cloud_files(self):
        return self.sim.info()["files"]

    def uploaded(self, rel):
        """Whether the drive holds `rel` complete, as written."""
        ids = self.cloud_ids(self.cloud_root)
        return rel in ids and self.sim.tree(self.cloud_root)[rel]["content_hash"] == self.expect[rel]["content_hash"]

    def wait_then_kill(self, what, reached, done=lambda: False, meanwhile=None):
        """Kills the engine once `reached()` holds (polled closely, so that
        the kill falls where it was aimed) and starts it again. When `done()`
        holds first the work ended before the aimed moment: killed anyway."""
        end = time.monotonic() + SETTLE
        while not reached():
            if done():
                print("  %s: finished before the aimed moment" % what, flush=True)
                break
            if time.monotonic() > end:
                raise AssertionError("hang guard: " + what)
            time.sleep(0.005)
        self.restart(meanwhile)

    def converged(self):
        final = self.wait_converged(self.local, self.cloud_root, self.expect)
        self.assertEqual(final, self.expect)

    def start_mapping(self):
        self.local = os.path.join(self.root, "local")
        os.makedirs(self.local)
        self.expect = {}
        self.write_bytes("seed.txt", b"present before the mapping")
        self.cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        self.create_mapping(self.local, self.cloud_root)
        self.converged()

    def finish(self):
        # The engine that caught up stops in order and takes its PID file.
        self.engine.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.engine.proc.wait(timeout=e2e.HANG), 0)
        self.assertFalse(os.path.exists(self.engine.pid_file))


class KilledEngine(KillRig):
    def test_killed_while_a_large_file_uploads_converges(self):
        self.start_mapping()
        for trial in range(TRIALS):
            size = 96 * MiB + self.rnd.randrange(MiB)  # 4 MiB parts: 25 of them
            data = self.rnd.randbytes(size)
            before = self.landed_parts()
            first_kill = self.rnd.randint(1, 12)
            second_kill = self.rnd.randint(1, 6)
            print("trial %d: %d bytes, killed after %d parts, and after %d more once resumed"
                  % (trial, size, first_kill, second_kill), flush=True)
            rel = "big/file-%d.bin" % trial
            self.write_bytes(rel, data)
            self.wait_then_kill("parts of the upload land", lambda: len(self.landed_parts() - before) >= first_kill,
                                lambda: self.uploaded(rel))
            # Cut again while the started engine takes the upload up.
            before = self.landed_parts()
            self.wait_then_kill("the upload goes on", lambda: len(self.landed_parts() - before) >= second_kill,
                                lambda: self.uploaded(rel))
            self.converged()
        self.finish()

    def test_killed_in_the_middle_of_a_turn_of_small_files_converges(self):
        self.start_mapping()
        for trial in range(TRIALS):
            count = self.rnd.randint(60, 120)
            for i in range(count):
                self.write_bytes("batch-%d/sub-%d/f%03d.bin" % (trial, i % 4, i),
                                 self.rnd.randbytes(self.rnd.randint(1, 32 << 10)))
            # Cloud files arrive in the same turn, so downloads are cut too.
            folder = self.sim.state(op="add_folder", parent=self.cloud_root, name="cloud-%d" % trial)["file_id"]
            for i in range(5):
                text = "cloud %d/%d " % (trial, i) * self.rnd.randint(1, 2000)
                self.sim.state(op="add_file", parent=folder, name="c%d.txt" % i, content=text)
                self.expect["cloud-%d/c%d.txt" % (trial, i)] = {"type": "file", "content_hash": sha1(text.encode())}
            self.expect["cloud-%d" % trial] = {"type": "folder", "content_hash": ""}
            base = self.cloud_files()
            arrived = self.rnd.randint(1, count // 2)
            print("trial %d: %d local files, killed once %d reached the drive" % (trial, count, arrived), flush=True)
            self.wait_then_kill("files reach the drive", lambda: self.cloud_files() - base >= arrived)
            self.converged()
        self.finish()


class KilledDownload(KillRig):
    """A large download cut with SIGKILL after some of its parts were
    recorded, then a power loss imitated: 4 KiB of a recorded part's range
    in the partial file turned to zeros (the bytes the page cache held and
    the disk never got). The started engine must not trust that part."""

    # Slow enough that a kill falls between parts, whatever the machine.
    storage_rate = "2m"

    def download_store(self):
        found = glob.glob(os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", e2e.USER, "*", "dom", e2e.USER,
                                       "download", "task"))
        return found[0] if found else None

    def recorded_parts(self):
        """(offset, size) of the parts the download's store records as fetched."""
        store = self.download_store()
        if not store:
            return []
        try:
            db = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=1)
            try:
                return db.execute("select offset, size from part where completed=1 and crc64!='' "
                                  "order by offset").fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return []  # made or written just now: asked again

    def engine_log(self):
        text = ""
        for path in glob.glob(os.path.join(self.env["XDG_STATE_HOME"], "sylvane", "syncengine", "*.log")):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def test_killed_while_a_large_file_downloads_then_a_recorded_part_zeroed_converges(self):
        self.start_mapping()
        for trial in range(TRIALS):
            size = 20 * MiB + self.rnd.randrange(MiB)  # 4 MiB parts: 6 of them, 3 at a time
            text = self.rnd.randbytes(size // 2).hex()
            rel = "down-%d.bin" % trial
            self.sim.state(op="add_file", parent=self.cloud_root, name=rel, content=text)
            self.expect[rel] = {"type": "file", "content_hash": sha1(text.encode())}
            print("trial %d: %d bytes from the cloud" % (trial, len(text)), flush=True)
            partial = os.path.join(self.local, rel + ".d-*.download")
            zeroed = []
            damaged = self.engine_log().count("FetchedPartDamaged")

            def power_loss():
                parts = self.recorded_parts()
                temps = glob.glob(partial)
                if not parts or len(temps) != 1:
                    print("  the download ended before the aimed moment", flush=True)
                    return
                offset, length = parts[self.rnd.randrange(len(parts))]
                at = offset + (length // 2) // 4096 * 4096
                with open(temps[0], "r+b") as f:
                    f.seek(at)
                    f.write(b"\0" * 4096)
                zeroed.append(at)
                print("  zeroed 4 KiB at %d, in the part at %d" % (at, offset), flush=True)

            self.wait_then_kill("parts of the download are recorded",
                                lambda: self.recorded_parts() and glob.glob(partial),
                                lambda: os.path.exists(os.path.join(self.local, rel)), power_loss)
            self.converged()
            if zeroed:
                # Fetched again because its bytes were checked, not by chance.
                self.assertGreater(self.engine_log().count("FetchedPartDamaged"), damaged)
        self.finish()


if __name__ == "__main__":
    unittest.main(verbosity=2)
