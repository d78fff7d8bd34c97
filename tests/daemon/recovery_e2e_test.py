#!/usr/bin/env python3
"""The engine process, as the host drives it, against what other programs,
crashes and full disks do to its folders: bad folder paths, folders on
virtual file systems, the same machine creating several mappings and
restarting. Each case ends with the named reason shown to the host, or
with the mappings as they should be. Waits are hang guards only."""

import os
import sys
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_e2e_test as e2e  # noqa: E402
from sync_e2e_test import HANG, EngineRig, pb2  # noqa: E402

setUpModule = e2e.setUpModule


class RecoveryRig(EngineRig):
    def create_error(self, local, cloud_root):
        """The error text the engine answers a create with."""
        m = pb2("syncmapping")
        with self.assertRaises(grpc.RpcError) as caught:
            self.mappings().CreateSyncMapping(
                m.CreateSyncMappingRequest(DomainID="dom", UserID=e2e.USER, DriveID=e2e.drive_sim.ROOT_DRIVE,
                                           LocalPath=local, SyncRootFileID=cloud_root, SyncMode="fullsync"),
                timeout=HANG)
        return caught.exception.details() or ""

    def listed(self):
        m = pb2("syncmapping")
        return list(self.mappings().ListSyncMapping(m.ListSyncMappingRequest(DomainID="dom", UserID=e2e.USER),
                                                    timeout=HANG).SyncMappingList)

    def binds(self):
        return sum(r.get("path") == "/v2/device/bind" for r in self.sim.requests())

    def restart(self):
        """Stops the engine in order and starts it again with a fresh code."""
        self.engine.signal()
        self.codes = getattr(self, "codes", 1) + 1
        code = "code-%d" % self.codes
        self.sim.state(op="add_code", code=code, user_id=e2e.USER)
        self.start_engine(code)


class FolderChecks(RecoveryRig):
    def test_relative_and_empty_paths_are_invalid_paths(self):
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        for path in ("", "local", "./local", "../x"):
            self.assertIn("ErrInvalidLocalPath", self.create_error(path, cloud_root), path)
        self.assertEqual(self.listed(), [])

    def test_folders_on_tmpfs_and_proc_are_refused(self):
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        shm = "/dev/shm/sylvane-recovery-%d" % os.getpid()
        os.makedirs(shm, exist_ok=True)
        self.addCleanup(os.rmdir, shm)
        for path in (shm, "/proc", "/proc/sys"):
            self.assertIn("ErrUnsupportedFsType", self.create_error(path, cloud_root), path)
        self.assertEqual(self.listed(), [])


class OneDevice(RecoveryRig):
    def test_three_creates_bind_one_device_and_a_restart_adds_no_twins(self):
        made = {}
        for name in ("a", "b", "c"):
            local = os.path.join(self.root, "local-" + name)
            os.makedirs(local)
            cloud_root = self.sim.state(op="add_folder", name="Sync-" + name)["file_id"]
            made[self.create_mapping(local, cloud_root).SyncMappingID] = (local, cloud_root)
        self.assertEqual(len(made), 3)
        self.assertEqual(self.binds(), 1)

        # The same request again: the known mapping, not a path conflict.
        first_id, (local, cloud_root) = next(iter(made.items()))
        self.assertEqual(self.create_mapping(local, cloud_root).SyncMappingID, first_id)

        self.restart()
        after = self.listed()
        self.assertEqual(sorted(x.SyncMappingID for x in after), sorted(made), [(x.SyncMappingID, x.SyncState,
                                                                                   x.StopReason) for x in after])
        for x in after:
            self.assertNotEqual(x.SyncState, "Abnormal", x.StopReason)
        self.assertEqual(self.binds(), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
