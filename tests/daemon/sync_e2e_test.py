#!/usr/bin/env python3
"""End to end through the engine process, as a host drives it: the engine
started with the README's folders (XDG variables at temporary folders), the
drive simulator with nginx as its object storage, and a grpcio client that
signs in, creates a two-way mapping of a temporary folder against a cloud
folder, changes both sides and waits for them to agree. Waits are hang
guards only."""

import hashlib
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, SETTLE, USER, EngineRig, pb2, grpc_mod, wait_for  # noqa: E402,F401

setUpModule = harness.require_sync_peers


class SyncThroughTheEngine(EngineRig):
    def test_two_way_mapping_converges_through_creates_edits_renames_and_deletes(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        self.write(os.path.join(local, "a.txt"), "local a")
        self.write(os.path.join(local, "sub", "b.txt"), "local b")
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        c = self.sim.state(op="add_file", parent=cloud_root, name="c.txt", content="cloud c")["file_id"]
        d = self.sim.state(op="add_folder", parent=cloud_root, name="d")["file_id"]
        e = self.sim.state(op="add_file", parent=d, name="e.txt", content="cloud e")["file_id"]

        mapping = self.create_mapping(local, cloud_root)
        self.assertTrue(mapping.SyncMappingID)
        sha = lambda s: hashlib.sha1(s.encode()).hexdigest().upper()  # noqa: E731
        first = self.wait_converged(local, cloud_root)
        self.assertEqual({k: v["content_hash"] for k, v in first.items()},
                         {"a.txt": sha("local a"), "sub": "", "sub/b.txt": sha("local b"), "c.txt": sha("cloud c"),
                          "d": "", "d/e.txt": sha("cloud e")})

        # Both sides change: a local edit and rename, a cloud rename and trash.
        self.write(os.path.join(local, "a.txt"), "local a, edited")
        os.rename(os.path.join(local, "sub"), os.path.join(local, "sub2"))
        self.sim.state(op="rename", file_id=e, name="e2.txt")
        self.sim.state(op="trash", file_id=c)
        second = self.wait_converged(local, cloud_root)
        self.assertEqual({k: v["content_hash"] for k, v in second.items()},
                         {"a.txt": sha("local a, edited"), "sub2": "", "sub2/b.txt": sha("local b"),
                          "d": "", "d/e2.txt": sha("cloud e")})
        # The cloud's delete put the local copy into the Trash, not away.
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        self.assertIn("c.txt", os.listdir(trash))

        # The host's lists: the mapping, running, and what its transfers did.
        m = pb2("syncmapping")
        listed = self.mappings().ListSyncMapping(m.ListSyncMappingRequest(DomainID="dom", UserID=USER), timeout=HANG)
        self.assertEqual([x.SyncMappingID for x in listed.SyncMappingList], [mapping.SyncMappingID])
        self.assertEqual(listed.SyncMappingList[0].LocalPath, local)
        h = pb2("history")
        history = grpc_mod("history").HistoryServiceStub(self.channel).ListHistory(
            h.ListHistoryRequest(DomainID="dom", UserID=USER, SyncMappingID=mapping.SyncMappingID, Limit=100),
            timeout=HANG)
        names = {(x.Direction, x.FileName) for x in history.HistoryList}
        for entry in (("upload", "a.txt"), ("upload", "b.txt"), ("download", "c.txt"), ("download", "e.txt")):
            self.assertIn(entry, names)

        # TERM ends the engine and takes its PID file away.
        self.engine.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.engine.proc.wait(timeout=HANG), 0)
        self.assertFalse(os.path.exists(self.engine.pid_file))

    def test_folder_moved_against_a_delete_inside_it_and_a_killed_engine_converge(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        self.write(os.path.join(local, "docs", "keep.txt"), "keep")
        self.write(os.path.join(local, "docs", "gone.txt"), "gone")
        os.makedirs(os.path.join(local, "archive"))
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        self.create_mapping(local, cloud_root)
        self.wait_converged(local, cloud_root)

        # One side moves a folder while the other deletes a file inside it.
        ids = self.cloud_ids(cloud_root)
        os.rename(os.path.join(local, "docs"), os.path.join(local, "archive", "docs"))
        self.sim.state(op="trash", file_id=ids["docs/gone.txt"])
        settled = self.wait_converged(local, cloud_root)
        self.assertIn("archive/docs/keep.txt", settled)
        # Nothing the user wrote is lost: "gone" is still on a side or in the Trash.
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        in_trash = os.path.isdir(trash) and "gone.txt" in os.listdir(trash)
        self.assertTrue(in_trash or any(p.endswith("gone.txt") for p in settled), settled)

        # Killed in the middle of its work, the engine starts again, starts
        # the stored mapping and catches up with what changed meanwhile.
        self.write(os.path.join(local, "while-running.txt"), "x" * 300000)
        self.engine.proc.send_signal(signal.SIGKILL)
        self.engine.proc.wait(timeout=HANG)
        self.write(os.path.join(local, "while-down.txt"), "local while down")
        self.sim.state(op="add_file", parent=cloud_root, name="cloud-while-down.txt", content="cloud while down")
        self.sim.state(op="add_code", code="code-2", user_id=USER)
        self.start_engine("code-2")
        sha = lambda s: hashlib.sha1(s.encode()).hexdigest().upper()  # noqa: E731
        final = self.wait_converged(local, cloud_root)
        self.assertEqual(final["while-down.txt"]["content_hash"], sha("local while down"))
        self.assertEqual(final["cloud-while-down.txt"]["content_hash"], sha("cloud while down"))
        self.assertEqual(final["while-running.txt"]["content_hash"], sha("x" * 300000))
        # No partial download or upload is left under a final name.
        self.assertFalse([p for p in final if p.endswith((".writing", ".part"))], final)

    def test_obsolete_engine_folders_are_swept_at_start_and_a_live_one_kept(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        self.write(os.path.join(local, "a.txt"), "local a")
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.wait_converged(local, cloud_root)
        user_dir = os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", USER)
        live = os.path.join(user_dir, mapping.SyncMappingID)
        self.assertTrue(os.path.isdir(live), os.listdir(user_dir))
        self.engine.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.engine.proc.wait(timeout=HANG), 0)

        # Left behind by mappings that no longer exist (and a tombstone a
        # delete did not get to remove), beside a folder that is no engine's.
        obsolete = ["se-" + "0" * 32, "se-leftover", ".deleted-se-" + "1" * 32 + "-5-0"]
        for name in obsolete:
            self.write(os.path.join(user_dir, name, "data", "snapshot.db"), "stale")
        os.makedirs(os.path.join(user_dir, "not-an-engine"))
        self.sim.state(op="add_code", code="code-2", user_id=USER)
        self.start_engine("code-2")
        wait_for(lambda: not any(os.path.exists(os.path.join(user_dir, n)) for n in obsolete),
                 "obsolete engine folders removed")
        self.assertTrue(os.path.isdir(live))
        self.assertTrue(os.path.isdir(os.path.join(user_dir, "not-an-engine")))

        # The live mapping still runs on its folder.
        self.write(os.path.join(local, "after.txt"), "after the sweep")
        sha = lambda s: hashlib.sha1(s.encode()).hexdigest().upper()  # noqa: E731
        final = self.wait_converged(local, cloud_root)
        self.assertEqual(final["after.txt"]["content_hash"], sha("after the sweep"))
        self.assertEqual(final["a.txt"]["content_hash"], sha("local a"))



class NamedDevice(EngineRig):
    """The engine started with --devName: the machine's own device, and so
    a mapping of a folder on it, bears that name instead of the host's."""

    def first_engine(self):
        engine = super().first_engine()
        start = engine.start
        engine.start = lambda *args, **kwargs: start(*args, "--devName", "Studio desk", **kwargs)
        return engine

    def test_mapping_of_a_local_folder_is_on_the_named_device(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.assertEqual(mapping.DeviceName, "Studio desk")
        m = pb2("syncmapping")
        listed = self.mappings().ListSyncMapping(m.ListSyncMappingRequest(DomainID="dom", UserID=USER), timeout=HANG)
        self.assertEqual([x.DeviceName for x in listed.SyncMappingList], ["Studio desk"])

if __name__ == "__main__":
    unittest.main(verbosity=2)
