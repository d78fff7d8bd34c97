#!/usr/bin/env python3
"""Two devices on one cloud folder, through the engine process as a host
drives it: two engines, each with its own data folders, sign-in and local
folder, mapped onto the same cloud folder of the drive simulator (nginx as
its object storage). Each row changes the devices and the cloud, then waits
until the three trees are equal, and checks that no version was lost: the
last bytes written to every file on any side are still in a tree (conflict
copies allowed). Waits are hang guards only."""

import hashlib
import itertools
import os
import random
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Engine, free_port  # noqa: E402

setUpModule = harness.require_sync_peers


def sha(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


class OtherMachineEngine(Engine):
    """An engine that sees a machine of its own: its own machine id and host
    name (mount and host-name namespaces), as a second device would. Two
    engines of one machine are one device to the service, and each would
    take the other's mappings as its own. Machines cloned from one image
    share both: give them one `machine` name."""

    def __init__(self, root, name, hostname, machine=None):
        super().__init__(root, name)
        self.machine_id = os.path.join(self.dir, "machine-id")
        with open(self.machine_id, "w") as f:
            f.write(hashlib.md5((machine or name).encode()).hexdigest() + "\n")
        self.hostname = hostname
        inner = 'mount --bind "$1" /etc/machine-id && hostname "$2" && shift 2 && exec "$@"'
        self.wrapper = ["unshare", "-mu", "sh", "-c", inner, "sh", self.machine_id, self.hostname]


def other_machines_possible():
    try:
        return subprocess.run(["unshare", "-mu", "true"], timeout=harness.HANG).returncode == 0
    except OSError:
        return False


class Device:
    """One engine and its local folder."""

    def __init__(self, name, engine, port, env, channel, local):
        self.name, self.engine, self.port, self.env, self.channel, self.local = name, engine, port, env, channel, local


class TwoDeviceRig(harness.EngineRig):
    """Signed-in engines (two unless `device_count` says more), each mapping
    its own folder onto one cloud folder. Each is a machine of its own; with
    `shared_host` all are clones of one machine: one host name and machine
    id, every other fact of an installation their own."""

    device_count = 2
    shared_host = None

    def first_engine(self):
        if not self.shared_host:
            return super().first_engine()
        if not other_machines_possible():
            self.skipTest("no mount and host-name namespaces for the devices")
        return OtherMachineEngine(self.root, "engine", self.shared_host, self.shared_host)

    def setUp(self):
        super().setUp()
        # What one device uploads, the other downloads.
        self.sim.state(op="keep_uploads", on=True)
        self.cloud_root = self.sim.state(op="add_folder", name="Shared")["file_id"]
        first = os.path.join(self.root, "device-1")
        os.makedirs(first)
        self.devices = [Device("device-1", self.engine, self.port, self.env, self.channel, first)]
        for n in range(2, self.device_count + 1):
            self.add_device("device-%d" % n, "code-%d" % n)
        for d in self.devices:
            self.use(d)
            d.mapping = self.create_mapping(d.local, self.cloud_root).SyncMappingID
        self.written = set()

    def use(self, d):
        """Points the rig's helpers (mappings, sign-in) at one device."""
        self.engine, self.port, self.env, self.channel = d.engine, d.port, d.env, d.channel

    def add_device(self, name, code):
        env = dict(self.env)
        for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config")):
            env[key] = os.path.join(self.root, name + "-xdg", sub)
            os.makedirs(env[key])
        local = os.path.join(self.root, name)
        os.makedirs(local)
        self.sim.state(op="add_code", code=code, user_id=harness.USER)
        if not other_machines_possible():
            self.skipTest("no mount and host-name namespaces for a second device")
        self.engine, self.port, self.env = (OtherMachineEngine(self.root, name + "-engine", self.shared_host or name,
                                                               self.shared_host), free_port(), env)
        self.addCleanup(self.engine.kill)
        self.start_engine(code)
        self.devices.append(Device(name, self.engine, self.port, env, self.channel, local))

    def paused(self, d, *actions):
        """Runs the actions with the device's mapping paused, then resumes it."""
        m = harness.pb2("syncmapping")
        self.use(d)
        self.mappings().PauseSyncMapping(m.PauseSyncMappingRequest(DomainID="dom", UserID=harness.USER,
                                                                   SyncMappingID=d.mapping), timeout=harness.HANG)
        self.at_once(*actions)
        self.mappings().ResumeSyncMapping(m.ResumeSyncMappingRequest(DomainID="dom", UserID=harness.USER,
                                                                     SyncMappingID=d.mapping), timeout=harness.HANG)

    def write(self, path, text):
        super().write(path, text)
        self.written.add(sha(text))

    def cloud_write(self, parent, name, text):
        self.written.add(sha(text))
        return self.sim.state(op="add_file", parent=parent, name=name, content=text)["file_id"]

    def trees(self):
        out = [harness.local_tree(d.local) for d in self.devices]
        out.append({p: {"type": v["type"], "content_hash": v["content_hash"]}
                    for p, v in self.sim.tree(self.cloud_root).items()})
        return out

    # Hang guard of one settling: ten times what a quiet machine needs.
    guard = harness.SETTLE

    def wait_all_equal(self):
        """Every device's tree and the cloud's are equal; returns the tree."""
        state = {}

        def same():
            state["trees"] = self.trees()
            return all(t == state["trees"][0] for t in state["trees"][1:])

        try:
            harness.wait_for(same, "trees equal", self.guard)
        except AssertionError:
            self.fail("trees differ:\n" + "\n".join(repr(t) for t in state["trees"]))
        tree = state["trees"][0]
        kept = {v["content_hash"] for v in tree.values() if v["type"] == "file"}
        self.assertFalse(self.written - kept, "versions lost; tree %r" % tree)
        return tree

    def at_once(self, *actions):
        """Runs the actions side by side, as two users at two machines."""
        threads = [threading.Thread(target=a) for a in actions]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


class TwoDevices(TwoDeviceRig):
    def test_both_devices_create_one_name_and_both_files_stay(self):
        one, two = self.devices
        os.makedirs(os.path.join(one.local, "A"))
        self.wait_all_equal()
        for round_ in range(3):
            name = "n%d" % round_
            self.at_once(lambda: self.write(os.path.join(one.local, "A", name), "from one, %d" % round_),
                         lambda: self.write(os.path.join(two.local, "A", name), "from two, %d" % round_))
            tree = self.wait_all_equal()
            copies = [p for p in tree if p.startswith("A/" + name)]
            # One clash, one conflict copy.
            self.assertEqual(len(copies), 2, tree)

    def test_both_devices_create_the_same_file_at_once_and_it_stays_one(self):
        one, two = self.devices
        os.makedirs(os.path.join(one.local, "S"))
        self.wait_all_equal()
        for round_ in range(3):
            name = "s%d.bin" % round_
            # Large enough that one upload is still going up, without a
            # content hash to compare, when the other's create meets it.
            text = ("the same bytes on both, %d. " % round_) * 150000
            self.at_once(lambda: self.write(os.path.join(one.local, "S", name), text),
                         lambda: self.write(os.path.join(two.local, "S", name), text))
            tree = self.wait_all_equal()
            # The same file on both: one file, no conflict copy.
            self.assertEqual(sorted(p for p in tree if p.startswith("S/s%d" % round_)), ["S/" + name], tree)

    def moved_while_going_up(self, parent, in_tree=True):
        """Device one's new A/u.txt, moved in the cloud to `parent` between
        its upload's create and its completion (held back a while)."""
        one, _ = self.devices
        os.makedirs(os.path.join(one.local, "A"))
        self.wait_all_equal()
        self.sim.script(path="/v2/file/complete", times=1, stall_ms=4000)
        self.write(os.path.join(one.local, "A", "u.txt"), "going up")
        if not in_tree:
            # It lives on outside the synced folder, as after any such move.
            self.written.discard(sha("going up"))
        harness.wait_for(lambda: "A/u.txt" in self.sim.tree(self.cloud_root), "the upload's create")
        fid = self.sim.tree(self.cloud_root)["A/u.txt"]["file_id"]
        self.sim.state(op="move", file_id=fid, parent=parent(self))
        return self.wait_all_equal()

    def test_cloud_move_into_a_new_folder_during_an_upload_lands_once(self):
        tree = self.moved_while_going_up(
            lambda rig: rig.sim.state(op="add_folder", parent=rig.cloud_root, name="B")["file_id"])
        self.assertEqual(sorted(tree), ["A", "B", "B/u.txt"])

    def test_cloud_move_out_of_the_tree_during_an_upload_takes_it_out(self):
        tree = self.moved_while_going_up(lambda rig: "root", in_tree=False)
        self.assertEqual(sorted(tree), ["A"])

    def test_both_devices_edit_one_file_at_once_and_both_versions_stay(self):
        one, two = self.devices
        self.write(os.path.join(one.local, "e.txt"), "first")
        tree = self.wait_all_equal()
        # Running, the two uploads meet in the cloud; with one device paused,
        # it finds the other's edit when it resumes.
        for round_, pause in enumerate((False, False, True, False)):
            # The file both edit is replaced on purpose; every edit stays.
            self.written.discard(tree["e.txt"]["content_hash"])
            edits = (lambda: self.write(os.path.join(one.local, "e.txt"), "one's edit %d" % round_),
                     lambda: self.write(os.path.join(two.local, "e.txt"), "two's edit %d" % round_))
            if pause:
                self.paused(two, *edits)
            else:
                self.at_once(*edits)
            tree = self.wait_all_equal()
            # One clash, one conflict copy.
            self.assertEqual(len(tree), round_ + 2, tree)

    def test_cloud_rename_onto_a_new_local_file_keeps_both(self):
        one, _ = self.devices
        moved = self.cloud_write(self.cloud_root, "m.txt", "cloud m")
        self.wait_all_equal()
        self.write(os.path.join(one.local, "n.txt"), "local n")
        self.sim.state(op="rename", file_id=moved, name="n.txt")
        tree = self.wait_all_equal()
        self.assertEqual(len(tree), 2, tree)

    def test_local_folder_meeting_a_cloud_file_of_its_name_goes_up(self):
        one, _ = self.devices
        for round_, pause in enumerate((False, True)):
            name = "x%d" % round_
            changes = (lambda: self.write(os.path.join(one.local, name, "inside.txt"), "in folder %d" % round_),
                       lambda: self.cloud_write(self.cloud_root, name, "the cloud file %d" % round_))
            if pause:
                self.paused(one, *changes)
            else:
                self.at_once(*changes)
            tree = self.wait_all_equal()
            # Both kept: the folder with its file under one name, the cloud
            # file under the other.
            mine = [p for p in tree if p.startswith(name) and p.endswith("/inside.txt")]
            self.assertEqual(len(mine), 1, tree)
            self.assertEqual(len([p for p in tree if p.startswith(name) and "/" not in p]), 2, tree)

    def test_cloud_trashed_folder_with_a_local_edit_inside_comes_back_with_the_edit(self):
        # Only what changed here comes back with the folder: g.txt, as it
        # was synced, goes with the cloud's trash, into this device's Trash.
        one, two = self.devices
        self.write(os.path.join(one.local, "d", "f.txt"), "first")
        self.write(os.path.join(one.local, "d", "g.txt"), "other")
        self.wait_all_equal()
        folder = self.cloud_ids(self.cloud_root)["d"]
        self.at_once(lambda: self.write(os.path.join(one.local, "d", "f.txt"), "edited"),
                     lambda: self.sim.state(op="trash", file_id=folder))
        self.written.discard(sha("first"))
        self.written.discard(sha("other"))
        tree = self.wait_all_equal()
        self.assertEqual(tree["d/f.txt"]["content_hash"], sha("edited"), tree)
        self.assertNotIn("d/g.txt", tree)
        trashed = os.path.join(one.env["XDG_DATA_HOME"], "Trash", "files")
        texts = set()
        for top, _, names in os.walk(trashed):
            for name in names:
                with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                    texts.add(f.read())
        self.assertIn("other", texts, "g.txt is in the Trash")
        # Later files in it go to the live folder, not the trashed one.
        self.write(os.path.join(two.local, "d", "later.txt"), "later")
        tree = self.wait_all_equal()
        self.assertIn("d/later.txt", tree)

    def test_folder_deleted_while_another_device_adds_to_it_follows_a_cloud_rename(self):
        # The delete reaches the folder after another device put a file in
        # it: the cloud refuses the folder's trash and keeps it, and the
        # folder comes back here with that file. The cloud's later rename of
        # it then carries it here too: no second folder of the old name.
        one, _ = self.devices
        self.write(os.path.join(one.local, "d", "a.txt"), "first")
        self.wait_all_equal()
        folder = self.cloud_ids(self.cloud_root)["d"]
        self.written.discard(sha("first"))
        seen = len(self.sim.requests())
        self.sim.script(path="/v2/recyclebin/trash", times=1, stall_ms=3000)
        subprocess.run(["rm", "-rf", os.path.join(one.local, "d")], check=True, timeout=harness.HANG)
        harness.wait_for(lambda: any(r["path"] == "/v2/recyclebin/trash" for r in self.sim.requests()[seen:]),
                         "the first trash")
        self.cloud_write(folder, "new.txt", "added while one deletes d")
        harness.wait_for(lambda: os.path.isfile(os.path.join(one.local, "d", "new.txt")), "the kept folder here")
        self.sim.state(op="rename", file_id=folder, name="e")
        tree = self.wait_all_equal()
        self.assertEqual(sorted(tree), ["e", "e/new.txt"], tree)

    def test_folder_deleted_while_another_device_edits_a_file_in_it_comes_back_with_the_edit(self):
        # The trash of the folder's file meets another device's newer
        # revision of it: the cloud keeps the file and refuses its folders'
        # trashes, and the folders come back here with the file in them.
        one, _ = self.devices
        self.write(os.path.join(one.local, "d", "sub", "a.txt"), "first")
        self.wait_all_equal()
        fid = self.cloud_ids(self.cloud_root)["d/sub/a.txt"]
        self.written.clear()
        seen = len(self.sim.requests())
        self.sim.script(path="/v2/recyclebin/trash", times=1, stall_ms=3000)
        subprocess.run(["rm", "-rf", os.path.join(one.local, "d")], check=True, timeout=harness.HANG)
        harness.wait_for(lambda: any(r["path"] == "/v2/recyclebin/trash" for r in self.sim.requests()[seen:]),
                         "the first trash")
        self.written.add(sha("edited while one deletes d"))
        self.sim.state(op="edit", file_id=fid, content="edited while one deletes d")
        tree = self.wait_all_equal()
        self.assertEqual(sorted(tree), ["d", "d/sub", "d/sub/a.txt"], tree)
        self.assertEqual(tree["d/sub/a.txt"]["content_hash"], sha("edited while one deletes d"), tree)

    def test_cloud_trash_while_an_edit_goes_up_keeps_the_edit(self):
        # Another device's delete of the revision it knew lands between the
        # edit's create and its completion: the completion revises a file in
        # the recycle bin, and the edit must still end in both trees.
        one, _ = self.devices
        self.write(os.path.join(one.local, "e.txt"), "first")
        fid = self.wait_all_equal() and self.cloud_ids(self.cloud_root)["e.txt"]
        self.written.discard(sha("first"))
        self.sim.script(path="/v2/file/complete", times=1, stall_ms=4000)
        seen = len(self.sim.requests())
        self.write(os.path.join(one.local, "e.txt"), "edited while another device deletes it")
        harness.wait_for(lambda: any(r["path"] == "/v2/file/complete" for r in self.sim.requests()[seen:]),
                         "the edit's completion")
        self.sim.state(op="trash", file_id=fid)
        tree = self.wait_all_equal()
        self.assertEqual(tree["e.txt"]["content_hash"], sha("edited while another device deletes it"), tree)

    def test_one_device_deletes_what_the_other_edits_and_every_edit_stays(self):
        one, two = self.devices
        names = ["k%d.txt" % n for n in range(8)]
        for n in names:
            self.write(os.path.join(one.local, "d", n), "first " + n)
        self.wait_all_equal()
        for round_ in range(3):
            self.written.clear()
            edits = ["two's edit %d of %s" % (round_, n) for n in names]
            self.at_once(*[lambda n=n: os.remove(os.path.join(one.local, "d", n)) for n in names],
                         *[lambda n=n, t=t: self.write(os.path.join(two.local, "d", n), t)
                           for n, t in zip(names, edits)])
            tree = self.wait_all_equal()
            # Each edit stays as its own file, under its own name: none went
            # up as a new file that stepped aside as a conflict copy.
            self.assertEqual({p: v["content_hash"] for p, v in tree.items() if p.startswith("d/")},
                             {"d/" + n: sha(t) for n, t in zip(names, edits)}, tree)

    def folders(self, *names):
        one = self.devices[0]
        for n in names:
            self.write(os.path.join(one.local, n, n + ".txt"), "in " + n)
        self.wait_all_equal()
        return one

    def test_swapped_and_rotated_folder_names_converge(self):
        one = self.folders("a", "b", "c", "d", "e")
        at = lambda p: os.path.join(one.local, p)  # noqa: E731
        for src, dst in (("a", "t"), ("b", "a"), ("t", "b")):
            os.rename(at(src), at(dst))
        tree = self.wait_all_equal()
        self.assertIn("a/b.txt", tree)
        self.assertIn("b/a.txt", tree)
        for src, dst in (("c", "t"), ("e", "c"), ("d", "e"), ("t", "d")):
            os.rename(at(src), at(dst))
        tree = self.wait_all_equal()
        self.assertEqual({p for p in tree if p.endswith(".txt")},
                         {"a/b.txt", "b/a.txt", "c/e.txt", "d/c.txt", "e/d.txt"})

    def test_crossed_folder_moves_leave_each_file_once(self):
        one = self.folders("a", "b")
        ids = self.cloud_ids(self.cloud_root)
        self.at_once(lambda: os.rename(os.path.join(one.local, "a"), os.path.join(one.local, "b", "a")),
                     lambda: self.sim.state(op="move", file_id=ids["b"], parent=ids["a"]))
        tree = self.wait_all_equal()
        names = sorted(os.path.basename(p) for p, v in tree.items() if v["type"] == "file")
        self.assertEqual(names, ["a.txt", "b.txt"], tree)

    # After the resume the feed's older reports of the file may come while
    # the scan's move of it is still in flight: they move nothing back.
    def test_cloud_rename_against_a_local_edit_after_a_pause(self):
        one = self.folders("k")
        fid = self.cloud_ids(self.cloud_root)["k/k.txt"]
        self.written.discard(sha("in k"))
        self.paused(one, lambda: self.write(os.path.join(one.local, "k", "k.txt"), "edited while paused"),
                    lambda: self.sim.state(op="rename", file_id=fid, name="renamed.txt"))
        tree = self.wait_all_equal()
        self.assertNotIn("k/k.txt", {p for p, v in tree.items() if v["content_hash"] == sha("in k")}, tree)


class SameHostDevices(TwoDeviceRig):
    """Three clones of one machine (one host name and machine id, each its
    own data folders) on one cloud folder."""

    device_count = 3
    shared_host = "vm"

    def restart(self, d, code):
        """Stops a device's engine and starts it again, signed in anew."""
        self.use(d)
        self.assertEqual(d.engine.signal(), 0)
        self.sim.state(op="add_code", code=code, user_id=harness.USER)
        self.start_engine(code)
        d.port, d.channel = self.port, self.channel

    def own_mappings(self, d):
        m = harness.pb2("syncmapping")
        got = harness.grpc_mod("syncmapping").SyncMappingServiceStub(d.channel).ListSyncMapping(
            m.ListSyncMappingRequest(DomainID="dom", UserID=harness.USER), timeout=harness.HANG)
        return sorted(x.LocalPath for x in got.SyncMappingList)

    def test_clones_edit_one_file_at_once_and_each_clash_makes_one_copy_each(self):
        one = self.devices[0]
        self.write(os.path.join(one.local, "e.txt"), "first")
        tree = self.wait_all_equal()
        for round_ in range(3):
            self.written.discard(tree["e.txt"]["content_hash"])
            self.at_once(*[lambda d=d: self.write(os.path.join(d.local, "e.txt"), "%s's edit %d" % (d.name, round_))
                           for d in self.devices])
            tree = self.wait_all_equal()
            # Three edits, one clash: the winner and one copy per loser,
            # none of them a copy of a copy.
            self.assertEqual(len(tree), 2 * round_ + 3, tree)
            self.assertFalse([p for p in tree if len(COPY_MARK.findall(p)) > 1], tree)

    def test_a_clone_edits_a_file_the_cloud_edits_twice_and_both_last_versions_stay(self):
        one = self.devices[0]
        self.write(os.path.join(one.local, "c.txt"), "first")
        tree = self.wait_all_equal()
        fid = self.cloud_ids(self.cloud_root)["c.txt"]

        def cloud_edits(round_):
            # The first edit is replaced on purpose; the second must stay.
            self.sim.state(op="edit", file_id=fid, content="cloud's first edit %d" % round_)
            self.written.add(sha("cloud's second edit %d" % round_))
            self.sim.state(op="edit", file_id=fid, content="cloud's second edit %d" % round_)

        for round_, pause in enumerate((False, True, False)):
            d = self.devices[1 + round_ % 2]
            self.written.discard(tree["c.txt"]["content_hash"])
            edits = (lambda: self.write(os.path.join(d.local, "c.txt"), "%s's edit %d" % (d.name, round_)),
                     lambda: cloud_edits(round_))
            if pause:
                self.paused(d, *edits)
            else:
                self.at_once(*edits)
            tree = self.wait_all_equal()
            self.assertFalse([p for p in tree if len(COPY_MARK.findall(p)) > 1], tree)

    def test_a_restarted_clone_keeps_to_its_own_mapping(self):
        for n, d in enumerate(self.devices):
            self.write(os.path.join(d.local, "own-%d.txt" % n), "from %s" % d.name)
        self.wait_all_equal()
        two = self.devices[1]
        self.restart(two, "code-again")
        # The cloud lists every clone's mapping under the one device name;
        # only the one this installation made is its own.
        self.assertEqual(self.own_mappings(two), [two.local])
        self.write(os.path.join(two.local, "after.txt"), "after the restart")
        tree = self.wait_all_equal()
        self.assertEqual(sorted(tree), ["after.txt", "own-0.txt", "own-1.txt", "own-2.txt"])


# The seeded model: TWO_DEVICE_SEEDS seeds (20 by default) from
# TWO_DEVICE_SEED_START (0), TWO_DEVICE_BATCH of them side by side in
# folders of their own; TWO_DEVICE_SEED=<s> runs that seed alone.
MODEL_SEEDS = int(os.environ.get("TWO_DEVICE_SEEDS", "20"))
MODEL_START = int(os.environ.get("TWO_DEVICE_SEED_START", "0"))
MODEL_BATCH = int(os.environ.get("TWO_DEVICE_BATCH", "5"))
MODEL_ROUNDS = 3
# Seeds that still fail, with why; they run only with TWO_DEVICE_OPEN=1 and
# the next seeds take their places.
OPEN_SEEDS = {}
# Hang guard of one settling: ten times what a loaded machine needs.
MODEL_GUARD = int(os.environ.get("TWO_DEVICE_GUARD") or 300)
# How long an engine may read "Completed" while its tree and the cloud's
# differ and neither changes: ten times the cloud feed's period and a turn.
MODEL_STALE = int(os.environ.get("TWO_DEVICE_STALE") or 60)

SIDES = ("one", "two", "cloud")
# The devices' sides, in the order of the rig's devices.
DEVICE_SIDES = ("one", "two", "three", "four")
# The engine's own working names (an item parked or moved aside for a
# turn) end ".~" and a mark; neither tree ever shows one once quiet.
WORKING_NAME = re.compile(r"\.~|\.download$")
# A conflict copy's mark: "base(host)ext" or "base(cloud-xxxxxxxx)ext",
# numbered ("base(host)-2ext") where that name was taken.
COPY_MARK = re.compile(r"\([^()/]*\)(?:-\d+)?")


def unmarked(name):
    """The name without its last conflict mark; the name itself if none."""
    marks = list(COPY_MARK.finditer(name))
    return name[:marks[-1].start()] + name[marks[-1].end():] if marks else name

# Names of files and folders never meet (f... against d...), and only one
# side a round moves folders: a file against a folder of one name and
# folders moved into each other on two sides are rows of their own above.
FILE_KINDS = ("fcreate", "fcreate", "fcreate", "fedit", "fedit", "frename", "fmove", "fdelete")
FOLDER_KINDS = ("dcreate", "drename", "dmove", "ddelete")


def below(path, folder):
    return folder == "" or path == folder or path.startswith(folder + "/")


def join(*parts):
    return "/".join(p for p in parts if p)


class ModelSeed:
    """One seed's folder: its steps, planned from the tree the three sides
    last agreed on, and what the checks need to know about them."""

    def __init__(self, seed):
        self.seed, self.rnd, self.dir = seed, random.Random(seed), "s%d" % seed
        self.log = []
        # Base name -> conflict copies the steps can account for: a round in
        # which n sides touch a name may leave n - 1 copies of it.
        self.may_copy = {}
        # Name -> sides that touched it since the trees last settled.
        self.unsettled = {}
        # Renames (old name, new name) since the last settling, and the
        # copies each name's clashes gained meanwhile: a clash on an item
        # renamed in that window may leave its copy under the new name.
        self.renames, self.gained = set(), {}
        # (old, new, n): up to n of old's copies may stand under new.
        self.lent = []

    def first_tree(self):
        """A few files in a few folders, made in the cloud."""
        folders = [""]
        for n in range(self.rnd.randint(1, 3)):
            folders.append(join(self.rnd.choice(folders), "d%s%d" % ("xyz"[n], 0)))
        return {join(self.rnd.choice(folders), "f%s0.txt" % "xyzw"[n]): "seed %d first %d" % (self.seed, n)
                for n in range(self.rnd.randint(2, 4))}

    def plan(self, tree, round_, sides, folder_side, folder_ends):
        """One step per side: (side, kind, path, argument, text).
        folder_ends: side -> "dcreate" or "ddelete", whichever that side
        did first among the seeds since the last settling."""
        files = sorted(p for p, t in tree.items() if t == "file")
        folders = [""] + sorted(p for p, t in tree.items() if t == "folder")
        steps = []
        for side in sides:
            kinds = FILE_KINDS + (FOLDER_KINDS if side == folder_side else FOLDER_KINDS[:1])
            kind = self.rnd.choice(kinds)
            # Open: a new folder on the inode number of a folder just
            # removed is taken for its move (nothing lost, a wrong path; the
            # gated empty-folders row). A side does not do both before the
            # next settling.
            if kind in ("dcreate", "ddelete"):
                kind = folder_ends.setdefault(side, kind)
            if kind[0] == "f" and kind != "fcreate" and not files:
                kind = "fcreate"
            if kind in ("drename", "dmove", "ddelete") and len(folders) < 2:
                kind = "dcreate"
            text = "seed %d round %d %s %s" % (self.seed, round_, side, kind)
            letter = self.rnd.choice("ab")
            if kind == "fcreate":
                step = (side, kind, self.rnd.choice(folders), "f%s%d.txt" % (letter, round_), text)
            elif kind == "dcreate":
                step = (side, kind, self.rnd.choice(folders), "d%s%d" % (letter, round_), text)
            elif kind[0] == "f":
                path = self.rnd.choice(files)
                arg = {"frename": "f%s%d.txt" % (letter, round_), "fmove": self.rnd.choice(folders)}.get(kind)
                step = (side, kind, path, arg, text)
            else:
                path = self.rnd.choice(folders[1:])
                arg = {"drename": "d%s%d" % (letter, round_),
                       "dmove": self.rnd.choice([f for f in folders if not below(f, path)] or [""])}.get(kind)
                step = (side, kind, path, arg, text)
            steps.append(step)
        self.count_clashes(tree, steps)
        self.log.append("round %d: %r" % (round_, steps))
        return steps

    def count_clashes(self, tree, steps):
        """Adds one round's steps, planned from tree, to the clashes."""
        touched = {}
        for side, kind, path, arg, text in steps:
            names = {os.path.basename(path), arg if kind in ("fcreate", "dcreate", "frename", "drename") else ""}
            if kind[0] == "d" and kind != "dcreate":
                names |= {os.path.basename(p) for p in tree if below(p, path)}
            # A new folder's file: two sides making one folder both make it.
            if kind == "dcreate" and len(text) % 2:
                names.add("fw%s.txt" % arg[1:])
            if kind in ("frename", "drename"):
                self.renames.add((os.path.basename(path), arg))
            for name in names - {""}:
                touched.setdefault(name, set()).add(side)
        # Rounds that follow without a settling meet as one: a side's step
        # on a name clashes with another side's step on it in any of them.
        for name, by in touched.items():
            seen = self.unsettled.setdefault(name, set())
            before = max(0, len(seen) - 1)
            seen |= by
            self.may_copy[name] = self.may_copy.get(name, 0) + len(seen) - 1 - before
            self.gained[name] = self.gained.get(name, 0) + len(seen) - 1 - before

    def settle(self):
        """The trees agreed: later steps clash only among themselves."""
        self.lent += [(old, new, self.gained[old]) for old, new in sorted(self.renames) if self.gained.get(old)]
        self.unsettled, self.renames, self.gained = {}, set(), {}

    def copy_faults(self, tree):
        """More copies of a name than its clashes. A copy counts against the
        name it was made from, its name without its last mark: two sides
        that edit one conflict copy clash on it, and its copy carries a
        second mark; a copy of a copy no step clashed on is a fault. A
        clash on an item renamed before the trees next agreed may leave its
        copy under the new name: it counts against the old name's clashes
        of that window that no copy of the old name took."""
        faults, copies, numbered = [], {}, []
        for path in tree:
            name = os.path.basename(path)
            marks = list(COPY_MARK.finditer(name))
            if marks:
                last = marks[-1]
                source = name[:last.start()] + name[last.end():]
                copies[source] = copies.get(source, 0) + 1
                # Clones of one machine number the copy of their own copy
                # rather than mark it twice: "fa(vm)-3.txt" may be the copy
                # of "fa(vm).txt" or of "fa(vm)-2.txt", any copy of that
                # mark numbered below it.
                number = re.search(r"-(\d+)$", last.group())
                if number:
                    mark = last.group()[:number.start()]
                    own = [name[:last.start()] + mark + name[last.end():]]
                    own += [name[:last.start()] + "%s-%d" % (mark, m) + name[last.end():]
                            for m in range(2, int(number.group(1)))]
                    numbered.append((source, own))
        may = dict(self.may_copy)
        for old, new, n in self.lent:
            # A rename onto a name another side took steps aside to the new
            # name's conflict name: the clash's copy may stand beside that.
            aside = sorted(c for c in copies if c != new and unmarked(c) == new)
            for at in [new] + aside:
                moved = min(n, may.get(old, 0) - copies.get(old, 0), copies.get(at, 0) - may.get(at, 0))
                if moved > 0:
                    may[old] -= moved
                    may[at] = may.get(at, 0) + moved
                    n -= moved
        # A numbered copy beyond its name's clashes is the copy of one of
        # the copies it numbers where steps clashed on that one.
        for source, own in numbered:
            copy = next((c for c in own if copies.get(c, 0) < may.get(c, 0)), None)
            if copies[source] > may.get(source, 0) and copy:
                copies[source] -= 1
                copies[copy] = copies.get(copy, 0) + 1
        for name, n in sorted(copies.items()):
            if n > may.get(name, 0):
                faults.append("%d conflict copies of %s%s, clashes for %d" % (
                    n, name, " (a copy of a copy)" if COPY_MARK.search(name) else "", may.get(name, 0)))
        return faults


class ModelCopyCount(unittest.TestCase):
    """The model's count of conflict copies against the steps' clashes,
    without engines: windows of rounds (a settling between them) and the
    names the trees end with."""

    CASES = [
        # Both devices edit a file the cloud renames in the same window: the
        # loser's edit is kept beside the file under its new name.
        ("clash on a file renamed meanwhile",
         [[[("two", "fedit", "fa.txt", None, "")],
           [("one", "fedit", "fa.txt", None, ""), ("cloud", "frename", "fa.txt", "fb.txt", "")]]],
         ["fb.txt", "fb(device-2).txt"], []),
        # The clash settled before the rename: its copy was made under the
        # old name, so one under the new name has no clash behind it.
        ("rename after the clash settled",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, "")]],
          [[("cloud", "frename", "fa.txt", "fb.txt", "")]]],
         ["fb.txt", "fb(device-2).txt"], ["1 conflict copies of fb.txt, clashes for 0"]),
        ("two copies for one clash on a renamed file",
         [[[("one", "fedit", "fa.txt", None, ""), ("cloud", "frename", "fa.txt", "fb.txt", "")]]],
         ["fb.txt", "fb(device-1).txt", "fb(cloud-1a2b3c4d).txt"], ["2 conflict copies of fb.txt, clashes for 1"]),
        # Three sides edit one file: two copies; clones of one machine number
        # the second, where a second mark would be a copy of a copy.
        ("clones' copies of one clash",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, ""),
            ("three", "fedit", "fa.txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)-2.txt"], []),
        ("a copy of a copy from one clash",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, ""),
            ("three", "fedit", "fa.txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)(vm).txt"], ["1 conflict copies of fa(vm).txt (a copy of a copy), clashes for 0"]),
        # Two sides then edit a clone's copy: the copy of that copy is
        # numbered, and it is that copy's, not a second one of the file.
        ("clones' copy of a copy two sides edited",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, "")]],
          [[("three", "fedit", "fa(vm).txt", None, ""), ("cloud", "fedit", "fa(vm).txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)-2.txt"], []),
        # The clones' second copy is edited on two and deleted on a third:
        # the edit that finds the name taken by the other's re-made file
        # counts on from that copy's number.
        ("clones' copy of their numbered copy",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, ""),
            ("three", "fedit", "fa.txt", None, "")]],
          [[("one", "fedit", "fa(vm)-2.txt", None, ""), ("two", "fdelete", "fa(vm)-2.txt", None, ""),
            ("three", "fedit", "fa(vm)-2.txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)-2.txt", "fa(vm)-3.txt"], []),
        ("clones' copy of their numbered copy no clash made",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, ""),
            ("three", "fedit", "fa.txt", None, "")]],
          [[("one", "fedit", "fa(vm)-2.txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)-2.txt", "fa(vm)-3.txt"], ["3 conflict copies of fa.txt, clashes for 2"]),
        # A copy numbers only copies below it: "-2" is never the copy of "-3".
        ("clones' lower number taken for a copy of a higher one",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, "")]],
          [[("one", "fedit", "fa(vm)-3.txt", None, ""), ("two", "fedit", "fa(vm)-3.txt", None, "")]]],
         ["fa.txt", "fa(vm)-2.txt", "fa(vm)-3.txt"], ["2 conflict copies of fa.txt, clashes for 1"]),
        ("clones' numbered copy no clash made",
         [[[("one", "fedit", "fa.txt", None, ""), ("two", "fedit", "fa.txt", None, "")]],
          [[("three", "fedit", "fa(vm).txt", None, "")]]],
         ["fa.txt", "fa(vm).txt", "fa(vm)-2.txt"], ["2 conflict copies of fa.txt, clashes for 1"]),
        # A rename onto a name another side took steps aside to its conflict
        # name, and two sides that still had the file under its old name
        # clash on it: the copy carries a second mark.
        ("clash on a file whose rename stepped aside",
         [[[("two", "fcreate", "", "fb.txt", ""), ("one", "frename", "fa.txt", "fb.txt", "")],
           [("three", "fedit", "fa.txt", None, ""), ("four", "fedit", "fa.txt", None, "")]]],
         ["fb.txt", "fb(vm).txt", "fb(vm)(vm).txt"], []),
        ("a copy of the step aside with no clash",
         [[[("two", "fcreate", "", "fb.txt", ""), ("one", "frename", "fa.txt", "fb.txt", "")]]],
         ["fb.txt", "fb(vm).txt", "fb(vm)(vm).txt"], ["1 conflict copies of fb(vm).txt (a copy of a copy), clashes for 0"]),
        ("copies under both names for one clash",
         [[[("one", "fedit", "fa.txt", None, ""), ("cloud", "frename", "fa.txt", "fb.txt", "")]]],
         ["fb.txt", "fa(device-1).txt", "fb(device-1).txt"], ["1 conflict copies of fb.txt, clashes for 0"]),
    ]

    def test_copies_against_clashes(self):
        for what, windows, tree, faults in self.CASES:
            with self.subTest(what):
                s = ModelSeed(0)
                for rounds in windows:
                    for steps in rounds:
                        s.count_clashes({"fa.txt": "file"}, steps)
                    s.settle()
                self.assertEqual(s.copy_faults(tree), faults)


class FalseCompleted(Exception):
    """An engine read "Completed" while its sides differed."""


class TwoDeviceModel(TwoDeviceRig):
    """Seeded random steps on every device and in the cloud (creates,
    edits, renames, moves and deletes of files and folders), a few rounds
    of them, some back to back, then until quiet: every engine reads
    "Completed" and all trees are equal and stay so; no engine reads
    "Completed" for long while its tree and the cloud's differ and stay
    so. Then no version is lost, no tree holds a working name and each
    clash made at most one conflict copy per losing side (of a copy only
    where steps clashed on that copy). The engines stay up across seeds;
    each seed works in a folder of its own."""

    def setUp(self):
        if not MODEL_SEEDS and "TWO_DEVICE_SEED" not in os.environ:
            self.skipTest("no seeds asked for (TWO_DEVICE_SEEDS=0)")
        self.sides = DEVICE_SIDES[:self.device_count] + ("cloud",)
        super().setUp()
        self.gone = 0

    def sync_state(self, d):
        m = harness.pb2("syncmapping")
        stub = harness.grpc_mod("syncmapping").SyncMappingServiceStub(d.channel)
        return stub.GetSyncMapping(m.GetSyncMappingRequest(DomainID="dom", UserID=harness.USER,
                                                           SyncMappingID=d.mapping),
                                   timeout=harness.HANG).SyncMapping.SyncState

    def quiet(self, seeds):
        """Waits until every engine reads "Completed" and all trees are
        equal on two looks a second apart; returns each seed's tree (paths
        below its folder to "file" or "folder") or fails naming the seeds
        whose trees differ, or the engine that read "Completed" while its
        tree and the cloud's differed and stayed so."""
        state = {"since": None, "stale": {}}

        def completed_while_different(trees, states):
            """An engine's "Completed" is a claim on its tree and the cloud's:
            one that stands while the two differ and neither changes is
            false."""
            cloud, now = trees[-1], time.monotonic()
            for d, mine, st in zip(self.devices, trees, states):
                seen = state["stale"].get(d.name)
                if st != "Completed" or mine == cloud:
                    state["stale"].pop(d.name, None)
                elif seen is None or seen[1] != (mine, cloud):
                    state["stale"][d.name] = (now, (mine, cloud))
                elif now - seen[0] > MODEL_STALE:
                    diff = sorted(set(mine.items()) ^ set(cloud.items()), key=str)
                    raise FalseCompleted("%s read \"Completed\" for %d s while its tree and the cloud's differed: %r\n%s" % (
                        d.name, now - seen[0], diff,
                        "\n".join(self.seed_report(s, "seed of the paths") for s in seeds
                                  if any(p.startswith(s.dir + "/") for p, _ in diff))))

        def settled():
            trees = self.trees()
            state["trees"] = trees
            same = all(t == trees[0] for t in trees[1:])
            states = [self.sync_state(d) for d in self.devices]
            completed_while_different([{p: v["content_hash"] for p, v in t.items()} for t in trees], states)
            if not same or any(st != "Completed" for st in states):
                state["since"] = None
                return False
            if state["since"] is None or state["tree"] != trees[0]:
                state["since"], state["tree"] = time.monotonic(), trees[0]
                return False
            return time.monotonic() - state["since"] >= 1

        def part(tree, s):
            return {p[len(s.dir) + 1:]: v for p, v in tree.items() if p.startswith(s.dir + "/")}

        try:
            harness.wait_for(settled, "quiet", MODEL_GUARD)
        except FalseCompleted as e:
            self.fail(str(e))
        except AssertionError:
            trees = state["trees"]
            out = []
            for s in seeds:
                mine = [part(t, s) for t in trees]
                if any(t != mine[0] for t in mine[1:]):
                    out.append(self.seed_report(s, "trees differ:\n  " + "\n  ".join(repr(t) for t in mine)))
            self.fail("\n".join(out) or "trees equal, but the engines read %r" % [
                self.sync_state(d) for d in self.devices])
        return {s.seed: {p: v["type"] for p, v in part(state["trees"][0], s).items()} for s in seeds}

    def seed_report(self, s, what):
        return ("seed %d failed: %s\n  steps: %s\n  replay: TWO_DEVICE_SEED=%d python3 %s %s"
                % (s.seed, what, "\n    ".join(s.log), s.seed, os.path.abspath(__file__), type(self).__name__))

    def aside(self, path):
        """Moves a local item out of the mapping at once (a delete), so that
        what it held is read after the engine can no longer change it."""
        self.gone += 1
        out = os.path.join(self.root, "gone-%d" % self.gone)
        os.rename(path, out)
        files = [out] if os.path.isfile(out) else [os.path.join(d, n) for d, _, names in os.walk(out) for n in names]
        for p in files:
            with open(p, "rb") as f:
                self.written.discard(hashlib.sha1(f.read()).hexdigest().upper())
        subprocess.run(["rm", "-rf", out], check=True, timeout=harness.HANG)

    def local_step(self, local, kind, path, arg, text):
        at = lambda p: os.path.join(local, p)  # noqa: E731
        if kind in ("fcreate", "dcreate"):
            if not os.path.isdir(at(path)) or os.path.lexists(at(join(path, arg))):
                return "skipped"
            if kind == "dcreate":
                os.mkdir(at(join(path, arg)))
                if len(text) % 2:
                    self.write(at(join(path, arg, "fw%s.txt" % arg[1:])), text)
            else:
                self.write(at(join(path, arg)), text)
            return "done"
        is_kind = os.path.isfile if kind[0] == "f" else os.path.isdir
        if not is_kind(at(path)):
            return "skipped"
        if kind in ("fdelete", "ddelete"):
            self.aside(at(path))
        elif kind == "fedit":
            with open(at(path), "rb") as f:
                self.written.discard(hashlib.sha1(f.read()).hexdigest().upper())
            self.write(at(path), text)
        else:
            dest = join(os.path.dirname(path), arg) if kind[1:] == "rename" else join(arg, os.path.basename(path))
            if not os.path.isdir(os.path.dirname(at(dest)) or local) or os.path.lexists(at(dest)):
                return "skipped"
            os.rename(at(path), at(dest))
        return "done"

    def cloud_step(self, seed_dir, kind, path, arg, text):
        tree = self.sim.tree(self.cloud_root)
        item = lambda p: tree.get(join(seed_dir, p)) if p else {"type": "folder", "file_id": ids_root}  # noqa: E731
        ids_root = tree[seed_dir]["file_id"]
        want = "file" if kind[0] == "f" else "folder"
        if kind in ("fcreate", "dcreate"):
            parent = item(path)
            if not parent or parent["type"] != "folder" or item(join(path, arg)):
                return "skipped"
            if kind == "dcreate":
                made = self.sim.state(op="add_folder", parent=parent["file_id"], name=arg)["file_id"]
                if len(text) % 2:
                    self.cloud_write(made, "fw%s.txt" % arg[1:], text)
            else:
                self.cloud_write(parent["file_id"], arg, text)
            return "done"
        it = item(path)
        if not it or it["type"] != want:
            return "skipped"
        if kind in ("fdelete", "ddelete"):
            for p, v in tree.items():
                if below(p, join(seed_dir, path)) and v["type"] == "file":
                    self.written.discard(v["content_hash"])
            self.sim.state(op="trash", file_id=it["file_id"])
        elif kind == "fedit":
            self.written.discard(it["content_hash"])
            self.written.add(sha(text))
            self.sim.state(op="edit", file_id=it["file_id"], content=text)
        elif kind[1:] == "rename":
            if item(join(os.path.dirname(path), arg)):
                return "skipped"
            self.sim.state(op="rename", file_id=it["file_id"], name=arg)
        else:
            dest = item(arg)
            if not dest or dest["type"] != "folder" or item(join(arg, os.path.basename(path))):
                return "skipped"
            if join(seed_dir, os.path.dirname(path)) == join(seed_dir, arg) or below(join(seed_dir, arg),
                                                                                   join(seed_dir, path)):
                return "skipped"
            self.sim.state(op="move", file_id=it["file_id"], parent=dest["file_id"])
        return "done"

    def run_steps(self, side, steps):
        """One side's steps of every seed of the batch, one after another."""
        for s, (_, kind, path, arg, text) in steps:
            try:
                if side == "cloud":
                    got = self.cloud_step(s.dir, kind, path, arg, text)
                else:
                    got = self.local_step(os.path.join(self.devices[self.sides.index(side)].local, s.dir), kind,
                                          path, arg, text)
            except OSError as e:
                got = "raced (%s)" % e
            s.log.append("  %s %s %s: %s" % (side, kind, path, got))

    def run_batch(self, seeds):
        for s in seeds:
            folder = self.sim.state(op="add_folder", parent=self.cloud_root, name=s.dir)["file_id"]
            first = s.first_tree()
            self.written |= {sha(t) for t in first.values()}
            self.sim.state(op="add_files", parent=folder, files=first)
        trees = self.quiet(seeds)
        folder_ends = {}
        for round_ in range(1, MODEL_ROUNDS + 1):
            by_side = {side: [] for side in self.sides}
            for s in seeds:
                sides = s.rnd.sample(self.sides, s.rnd.choice(range(2, len(self.sides) + 1)))
                for step in s.plan(trees[s.seed], round_, sides, s.rnd.choice(sides), folder_ends):
                    by_side[step[0]].append((s, step))
            self.at_once(*[lambda side=side: self.run_steps(side, by_side[side]) for side in self.sides])
            # Now and then the next round comes before this one has
            # settled, planned from the tree last agreed on: a step meets
            # items still on their way.
            if round_ == MODEL_ROUNDS or seeds[0].rnd.random() < 0.5:
                trees = self.quiet(seeds)
                folder_ends = {}
                for s in seeds:
                    s.settle()
            else:
                for s in seeds:
                    s.log.append("(no wait)")
        tree = self.trees()[0]
        kept = {v["content_hash"] for v in tree.values() if v["type"] == "file"}
        faults = []
        for s in seeds:
            lost = sorted(t for t in self.written - kept if t in self.made_by(s))
            mine = {p[len(s.dir) + 1:]: v for p, v in tree.items() if p.startswith(s.dir + "/")}
            working = sorted(p for p in mine if WORKING_NAME.search(p))
            what = s.copy_faults(mine) + (["versions lost: %s" % lost] if lost else []) + (
                ["working names: %s" % working] if working else [])
            if what:
                faults.append(self.seed_report(s, "; ".join(what) + "\n  tree %r" % sorted(mine)))
        return faults

    def made_by(self, s):
        """Hashes of every text a seed's steps could have written."""
        texts = ["seed %d first %d" % (s.seed, n) for n in range(4)]
        texts += ["seed %d round %d %s %s" % (s.seed, r, side, kind) for r in range(1, MODEL_ROUNDS + 1)
                  for side in self.sides for kind in FILE_KINDS + FOLDER_KINDS]
        return {sha(t) for t in texts}

    def test_random_steps_on_both_devices_and_in_the_cloud_converge(self):
        if "TWO_DEVICE_SEED" in os.environ:
            seeds, batch = [int(os.environ["TWO_DEVICE_SEED"])], 1
        else:
            seeds, batch = [], max(1, MODEL_BATCH)
            for seed in itertools.count(MODEL_START):
                if len(seeds) == MODEL_SEEDS:
                    break
                if seed in OPEN_SEEDS and not os.environ.get("TWO_DEVICE_OPEN"):
                    print("seed %d left out: open: %s" % (seed, OPEN_SEEDS[seed]), flush=True)
                    continue
                seeds.append(seed)
        for at in range(0, len(seeds), batch):
            faults = self.run_batch([ModelSeed(s) for s in seeds[at:at + batch]])
            print("seeds %s: %s" % (seeds[at:at + batch], "failed" if faults else "passed"), flush=True)
            self.assertFalse(faults, "\n".join(faults))


class ThreeDeviceModel(TwoDeviceModel):
    device_count = 3


class ThreeCloneModel(TwoDeviceModel):
    """Three clones of one machine: one host name and machine id."""
    device_count = 3
    shared_host = "vm"


class FourDeviceModel(TwoDeviceModel):
    device_count = 4


class FourCloneModel(TwoDeviceModel):
    device_count = 4
    shared_host = "vm"


if __name__ == "__main__":
    unittest.main(verbosity=2)
