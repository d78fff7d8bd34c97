#!/usr/bin/env python3
"""The engine process, as the host drives it, against what other programs,
crashes and full disks do to its folders: bad folder paths, folders on
virtual file systems, the same machine creating several mappings and
restarting. Each case ends with the named reason shown to the host, or
with the mappings as they should be. Waits are hang guards only."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as e2e  # noqa: E402
from harness import HANG, EngineRig, grpc_mod, pb2  # noqa: E402

setUpModule = e2e.require_sync_peers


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


    def mapping(self, mapping_id):
        for x in self.listed():
            if x.SyncMappingID == mapping_id:
                return x
        self.fail("mapping %s not listed" % mapping_id)

    def wait_reason(self, mapping_id, word):
        """Waits until the host reads a stop reason naming `word`."""
        seen = []

        def shown():
            x = self.mapping(mapping_id)
            seen.append((x.SyncState, x.StopReason))
            return word in x.StopReason

        try:
            e2e.wait_for(shown, "stop reason " + word, e2e.SETTLE)
        except AssertionError:
            self.fail("no reason %s: %r" % (word, seen[-5:]))
        return self.mapping(mapping_id)

    def small_disk(self, name, mib=16):
        """A fresh ext4 file system of `mib` MiB mounted at root/name."""
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("loop mounts need root and mkfs.ext4")
        image = os.path.join(self.root, name + ".img")
        mnt = os.path.join(self.root, name)
        os.makedirs(mnt)
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(["mkfs.ext4", "-q", "-m", "0", image], check=True, timeout=HANG)
        r = subprocess.run(["mount", "-o", "loop", image, mnt], timeout=HANG, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            self.skipTest("no loop mount here: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], timeout=HANG)
        return mnt

    def failed_tasks(self, mapping_id, action):
        """The failed tasks of one direction the host lists, and the
        direction's failed count."""
        t = pb2("transfer_task")
        ans = grpc_mod("transfer_task").TransferTaskServiceStub(self.channel).ListTransferTask(
            t.ListTransferTaskRequest(DomainID="dom", UserID=e2e.USER, SyncMappingID=mapping_id, State="Fail",
                                      Action=action), timeout=HANG)
        return list(ans.TaskList), ans.FailedCount

    def error_notices(self):
        """The host's error notifications, as (code, message), collected in
        the background from now on into the list returned."""
        m = pb2("event_stream")
        call = grpc_mod("event_stream").NotifyServiceStub(self.channel).ErrorNotify(
            m.ErrorEventRequest(DomainID="dom", UserID=e2e.USER, NotifyDuration=1), timeout=e2e.SETTLE * 4)
        self.addCleanup(call.cancel)
        seen = []

        def read():
            try:
                for ans in call:
                    seen.extend((x.ErrorCode, x.ErrorMessage) for x in ans.EventList)
            except grpc.RpcError:
                pass

        threading.Thread(target=read, name="error-notices", daemon=True).start()
        return seen

    @staticmethod
    def fill(folder):
        """Writes a filler file until the disk is full; returns its path."""
        path = os.path.join(folder, "filler")
        block = b"\0" * (64 << 10)
        with open(path, "wb") as f:
            try:
                while True:
                    f.write(block)
                    f.flush()
            except OSError:
                pass
        return path


def sha1_text(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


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


class FullDisk(RecoveryRig):
    def test_full_mapping_disk_is_reported_retried_and_recovers_once_freed(self):
        disk = self.small_disk("disk")
        local = os.path.join(disk, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        big = "x" * (3 << 20)
        self.sim.state(op="add_file", parent=cloud_root, name="big.bin", content=big)
        filler = self.fill(disk)
        mapping = self.create_mapping(local, cloud_root)
        shown = self.wait_reason(mapping.SyncMappingID, "NoSpace")
        self.assertEqual(shown.SyncState, "Abnormal")
        # Nothing half-written stays in the folder to keep it full.
        self.assertEqual(glob.glob(os.path.join(local, "*.download")), [])
        # While it waits to start again, the host sees which task failed and
        # why: the stopped manager's stores stay open for the listing (they
        # once closed with the stop: "sql: database is closed").
        seen = []

        def failed_listed():
            try:
                tasks, failed = self.failed_tasks(shown.SyncMappingID, "download")
            except grpc.RpcError as e:
                seen.append(e.details())
                return False
            seen.append([(x.LocalFileName, x.State, x.Error, failed) for x in tasks])
            return len(tasks) == 1 and failed == 1

        try:
            e2e.wait_for(failed_listed, "the failed download listed", HANG)
        except AssertionError:
            self.fail("no failed task listed: %r" % sorted(set(map(repr, seen))))
        [(name, state, error, _)] = seen[-1]
        self.assertEqual((name, state), ("big.bin", "Fail"))
        self.assertIn("ErrNoSpace", error)
        os.remove(filler)
        self.wait_converged(local, cloud_root, {"big.bin": {"type": "file", "content_hash": sha1_text(big)}})


    def test_full_data_folder_disk_is_reported_retried_and_recovers_once_freed(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        # The engine's data folder on a small disk of its own.
        data = os.path.join(self.env["XDG_DATA_HOME"], "sylvane")
        self.engine.signal()
        kept = data + ".kept"
        os.rename(data, kept)
        os.makedirs(data)
        disk = self.small_disk("datadisk")
        subprocess.run(["mount", "--bind", disk, data], check=True, timeout=HANG)
        self.addCleanup(subprocess.run, ["umount", "-l", data], timeout=HANG)
        for name in os.listdir(kept):
            shutil.move(os.path.join(kept, name), data)
        self.codes = 2
        self.sim.state(op="add_code", code="code-2", user_id=e2e.USER)
        self.start_engine("code-2")
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "first")
        self.wait_converged(local, cloud_root)

        filler = self.fill(disk)
        for i in range(200):
            self.write(os.path.join(local, "many", "f%03d.txt" % i), "file %d " % i * 50)
        self.wait_reason(mapping.SyncMappingID, "NoSpace")
        os.remove(filler)
        tree = self.wait_converged(local, cloud_root)
        self.assertEqual(len([p for p in tree if p.startswith("many/")]), 200)


class DamagedSnapshots(RecoveryRig):
    def test_damaged_snapshots_are_rebuilt_with_nothing_moved_or_lost(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        for i in range(30):
            self.write(os.path.join(local, "d%d" % (i % 3), "f%02d.txt" % i), "content %d" % i)
        mapping = self.create_mapping(local, cloud_root)
        want = self.wait_converged(local, cloud_root)
        ids = self.cloud_ids(cloud_root)
        folder = os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", e2e.USER, mapping.SyncMappingID)

        def zero_page(name, page):
            path = os.path.join(folder, name)
            subprocess.run(["sqlite3", path, "PRAGMA wal_checkpoint(TRUNCATE);"], check=True, timeout=HANG,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=4096", "seek=%d" % page, "count=1",
                            "conv=notrunc"], check=True, timeout=HANG, stderr=subprocess.DEVNULL)

        def folder_instead(name):
            path = os.path.join(folder, name)
            os.remove(path)
            os.makedirs(os.path.join(path, "inside"))

        damages = [("local snapshot page 2 zeroed", lambda: zero_page("lsnp", 1)),
                   ("remote snapshot header zeroed", lambda: zero_page("rsnp", 0)),
                   ("folder in the remote snapshot's place", lambda: folder_instead("rsnp"))]
        for what, damage in damages:
            with self.subTest(what):
                self.assertEqual(self.engine.signal(), 0)
                damage()
                before = len(self.sim.requests())
                self.codes = getattr(self, "codes", 1) + 1
                code = "code-%d" % self.codes
                self.sim.state(op="add_code", code=code, user_id=e2e.USER)
                self.start_engine(code)
                wait = time.monotonic() + e2e.SETTLE
                while not glob.glob(os.path.join(folder, "*.damaged-*")) and time.monotonic() < wait:
                    time.sleep(0.1)
                self.assertEqual(self.wait_converged(local, cloud_root), want)
                e2e.wait_for(lambda: self.mapping(mapping.SyncMappingID).SyncState == "Completed",
                             "completed", e2e.SETTLE)
                # Matched, not moved: the same cloud files, nothing sent or
                # fetched again, nothing in the Trash.
                self.assertEqual(self.cloud_ids(cloud_root), ids)
                paths = [r.get("path", "") for r in self.sim.requests()[before:]]
                self.assertFalse([p for p in paths if "upload" in p or "download" in p or "trash" in p], paths)
                self.assertFalse(os.path.exists(os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")) and
                                 os.listdir(os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")))
                for f in glob.glob(os.path.join(folder, "*.damaged-*")):
                    if os.path.isdir(f):
                        shutil.rmtree(f)
                    else:
                        os.remove(f)


class DamagedTaskAndHistoryStores(RecoveryRig):
    """A damaged transfer task store or history store: the engine starts on
    a fresh one, the damaged file kept beside it, and goes on syncing."""

    def test_damaged_task_and_history_stores_are_set_aside_and_renewed(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "first")
        self.wait_converged(local, cloud_root)
        folder = os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", e2e.USER, mapping.SyncMappingID)
        stores = {"download task store": os.path.join(folder, "dom", e2e.USER, "download", "task"),
                  "upload task store": os.path.join(folder, "dom", e2e.USER, "upload", "task"),
                  "history store": os.path.join(folder, "hst")}
        for path in stores.values():
            self.assertTrue(os.path.isfile(path), path)

        def checkpoint(path):
            # Everything into the file itself, so the damage reaches it.
            subprocess.run(["sqlite3", path, "PRAGMA wal_checkpoint(TRUNCATE);"], check=True, timeout=HANG,
                           stdout=subprocess.DEVNULL)
            for suffix in ("-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

        def cut_short(path):
            checkpoint(path)
            with open(path, "r+b") as f:
                f.truncate(1000)

        def garbage(path):
            checkpoint(path)
            with open(path, "r+b") as f:
                f.write(os.urandom(8192))

        def zero_header(path):
            checkpoint(path)
            subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=100", "count=1", "conv=notrunc"],
                           check=True, timeout=HANG, stderr=subprocess.DEVNULL)

        def folder_instead(path):
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
            os.makedirs(os.path.join(path, "inside"))

        damages = [(store, what, damage) for store in stores
                   for what, damage in (("cut short", cut_short), ("garbage", garbage),
                                        ("header zeroed", zero_header), ("a folder in its place", folder_instead))]
        for n, (store, what, damage) in enumerate(damages):
            path = stores[store]
            with self.subTest(store=store, damage=what):
                self.assertEqual(self.engine.signal(), 0)
                damage(path)
                self.restart_engine_only()
                name = "n%02d.txt" % n
                self.write(os.path.join(local, name), "after %s of the %s" % (what, store))
                tree = self.wait_converged(local, cloud_root)
                self.assertIn(name, tree)
                e2e.wait_for(lambda: self.mapping(mapping.SyncMappingID).SyncState == "Completed",
                             "completed", e2e.SETTLE)
                aside = glob.glob(path + ".damaged*")
                self.assertTrue(aside, "the damaged %s is kept for a look" % store)
                self.assertTrue(os.path.isfile(path), "a fresh %s took its place" % store)
                for f in aside:
                    if os.path.isdir(f):
                        shutil.rmtree(f)
                    else:
                        os.remove(f)

    def restart_engine_only(self):
        self.codes = getattr(self, "codes", 1) + 1
        code = "code-%d" % self.codes
        self.sim.state(op="add_code", code=code, user_id=e2e.USER)
        self.start_engine(code)


class LockedDatabase(RecoveryRig):
    def hold(self, db, begin):
        """Another program's transaction on `db`, taken before this returns:
        a change made before the lock is held would never meet it."""
        holder = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(holder.kill)
        # The engine may be writing just then: wait for it rather than go on
        # without the lock ("held" comes only once the transaction began).
        holder.stdin.write(".bail on\n.timeout %d\n%s\nSELECT 'held';\n" % (HANG * 1000 // 2, begin))
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        return holder

    def synced(self):
        """A mapping that has synced a.txt; returns the local folder, the
        cloud root, the mapping and the mapping's engine folder."""
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "first")
        self.wait_converged(local, cloud_root)
        folder = os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", e2e.USER, mapping.SyncMappingID)
        return local, cloud_root, mapping, folder

    @staticmethod
    def release(holder):
        holder.stdin.write("ROLLBACK;\n.quit\n")
        holder.stdin.close()
        holder.wait(timeout=HANG)

    def test_snapshot_database_held_locked_is_reported_and_retried(self):
        local, cloud_root, mapping, folder = self.synced()
        lsnp = os.path.join(folder, "lsnp")
        self.assertTrue(os.path.exists(lsnp))
        # Another program's write transaction, held past the busy time-out.
        holder = self.hold(lsnp, "BEGIN IMMEDIATE;")
        self.write(os.path.join(local, "b.txt"), "second")
        self.wait_reason(mapping.SyncMappingID, "ErrDbLocked")
        self.release(holder)
        self.wait_converged(local, cloud_root, {"a.txt": {"type": "file", "content_hash": sha1_text("first")},
                                                "b.txt": {"type": "file", "content_hash": sha1_text("second")}})

    def test_task_store_held_locked_is_reported_and_retried(self):
        local, cloud_root, mapping, folder = self.synced()
        store = os.path.join(folder, "dom", e2e.USER, "upload", "task")
        self.assertTrue(os.path.isfile(store))
        holder = self.hold(store, "BEGIN EXCLUSIVE;")
        try:
            # A task the store cannot take stops the engine with the reason.
            self.write(os.path.join(local, "b.txt"), "while the task store is locked")
            self.wait_reason(mapping.SyncMappingID, "ErrDbLocked")
        finally:
            self.release(holder)
        self.assertIn("b.txt", self.wait_converged(local, cloud_root))
        e2e.wait_for(lambda: self.mapping(mapping.SyncMappingID).SyncState == "Completed", "completed", e2e.SETTLE)

    def test_history_store_held_locked_still_completes(self):
        # The finished task's row once still counted as work while the
        # history write waited out its busy time-out, so the turn that
        # followed saw work left and the mapping never showed "Completed".
        local, cloud_root, mapping, folder = self.synced()
        store = os.path.join(folder, "hst")
        self.assertTrue(os.path.isfile(store))
        log = os.path.join(self.env["XDG_STATE_HOME"], "sylvane", "syncengine", mapping.SyncMappingID + ".log")
        holder = self.hold(store, "BEGIN EXCLUSIVE;")
        try:
            self.write(os.path.join(local, "b.txt"), "while the history store is locked")
            self.assertIn("b.txt", self.wait_converged(local, cloud_root))

            def history_refused():
                with open(log, errors="replace") as f:
                    return "SaveHistoryByTaskErr" in f.read()

            # Held until the engine has met the lock past its busy time-out.
            e2e.wait_for(history_refused, "the history write refused", HANG)
        finally:
            self.release(holder)
        e2e.wait_for(lambda: self.mapping(mapping.SyncMappingID).SyncState == "Completed", "completed", e2e.SETTLE)


class ReadOnlyDataFolder(RecoveryRig):
    def test_read_only_engine_folder_is_reported_and_recovers_once_writable(self):
        if os.geteuid() != 0:
            self.skipTest("a read-only bind mount needs root")
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "first")
        self.wait_converged(local, cloud_root)
        folder = os.path.join(self.env["XDG_DATA_HOME"], "sylvane", "dom", e2e.USER, mapping.SyncMappingID)
        self.assertEqual(self.engine.signal(), 0)
        subprocess.run(["mount", "--bind", folder, folder], check=True, timeout=HANG)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], timeout=HANG, stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True, timeout=HANG)
        self.codes = 2
        self.sim.state(op="add_code", code="code-2", user_id=e2e.USER)
        self.start_engine("code-2")
        self.write(os.path.join(local, "b.txt"), "second")
        shown = self.wait_reason(mapping.SyncMappingID, "ErrDbReadOnly")
        self.assertEqual(shown.SyncState, "Abnormal")
        self.assertNotIn("b.txt", self.sim.tree(cloud_root))
        # Writable again: the engine starts on its own and syncs.
        subprocess.run(["umount", folder], check=True, timeout=HANG)
        self.wait_converged(local, cloud_root, {"a.txt": {"type": "file", "content_hash": sha1_text("first")},
                                                "b.txt": {"type": "file", "content_hash": sha1_text("second")}})


class ReadOnlyMappingFolder(RecoveryRig):
    def test_read_only_mapping_folder_is_reported_and_recovers_once_writable(self):
        # Root ignores mode bits: only a read-only mount refuses its writes.
        if os.geteuid() != 0:
            self.skipTest("a read-only bind mount needs root")
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "first")
        self.wait_converged(local, cloud_root)
        notices = self.error_notices()
        # Only the user's folder, while the engine runs; its own folders stay
        # writable.
        subprocess.run(["mount", "--bind", local, local], check=True, timeout=HANG)
        self.addCleanup(subprocess.run, ["umount", "-l", local], timeout=HANG, stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "remount,bind,ro", local], check=True, timeout=HANG)
        self.sim.state(op="add_file", parent=cloud_root, name="c.txt", content="from the cloud")
        shown = self.wait_reason(mapping.SyncMappingID, "ErrDbReadOnly")
        self.assertEqual(shown.SyncState, "Abnormal")
        e2e.wait_for(lambda: any(code == "EngineAbnormalStop" and "ErrDbReadOnly" in text for code, text in notices),
                     "the stop notified", HANG)
        # Nothing half-written was left, nor could be.
        self.assertEqual(sorted(os.listdir(local)), ["a.txt"])
        # Writable again: the engine starts on its own and syncs.
        subprocess.run(["umount", local], check=True, timeout=HANG)
        self.wait_converged(local, cloud_root, {"a.txt": {"type": "file", "content_hash": sha1_text("first")},
                                                "c.txt": {"type": "file", "content_hash": sha1_text("from the cloud")}})


if __name__ == "__main__":
    unittest.main(verbosity=2)
