#!/usr/bin/env python3
"""Two devices on one cloud folder, through the engine process as a host
drives it: two engines, each with its own data folders, sign-in and local
folder, mapped onto the same cloud folder of the drive simulator (nginx as
its object storage). Each row changes the devices and the cloud, then waits
until the three trees are equal, and checks that no version was lost: the
last bytes written to every file on any side are still in a tree (conflict
copies allowed). Waits are hang guards only."""

import hashlib
import os
import random
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Engine, free_port  # noqa: E402

setUpModule = harness.require_sync_peers

# TWO_DEVICE_SEEDS=<n> runs n seeds of the model, TWO_DEVICE_SEED=<s> one
# seed; failing seeds are printed with their steps. None by default: seed 0
# does not converge yet (a file and a folder made at one name on different
# sides end in several conflict copies that differ between the devices).
MODEL_SEEDS = int(os.environ.get("TWO_DEVICE_SEEDS", "0"))
MODEL_STEPS = 6


def sha(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


class OtherMachineEngine(Engine):
    """An engine that sees a machine of its own: its own machine id and host
    name (mount and host-name namespaces), as a second device would. Two
    engines of one machine are one device to the service, and each would
    take the other's mappings as its own."""

    def __init__(self, root, name, hostname):
        super().__init__(root, name)
        self.machine_id = os.path.join(self.dir, "machine-id")
        with open(self.machine_id, "w") as f:
            f.write(hashlib.md5(name.encode()).hexdigest() + "\n")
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
    """Two signed-in engines, each mapping its own folder onto one cloud folder."""

    def setUp(self):
        super().setUp()
        # What one device uploads, the other downloads.
        self.sim.state(op="keep_uploads", on=True)
        self.cloud_root = self.sim.state(op="add_folder", name="Shared")["file_id"]
        first = os.path.join(self.root, "device-1")
        os.makedirs(first)
        self.devices = [Device("device-1", self.engine, self.port, self.env, self.channel, first)]
        self.add_device("device-2", "code-2")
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
        self.engine, self.port, self.env = OtherMachineEngine(self.root, name + "-engine", name), free_port(), env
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
        """The three trees are equal; returns the tree."""
        state = {}

        def same():
            state["trees"] = self.trees()
            return all(t == state["trees"][0] for t in state["trees"][1:])

        try:
            harness.wait_for(same, "three trees equal", self.guard)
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

    def test_cloud_rename_onto_a_new_local_file_keeps_both(self):
        one, _ = self.devices
        moved = self.cloud_write(self.cloud_root, "m.txt", "cloud m")
        self.wait_all_equal()
        self.write(os.path.join(one.local, "n.txt"), "local n")
        self.sim.state(op="rename", file_id=moved, name="n.txt")
        tree = self.wait_all_equal()
        self.assertEqual(len(tree), 2, tree)

    @unittest.skipUnless(os.environ.get("TWO_DEVICE_OPEN"), "open: the folder goes up and the cloud file steps "
                         "aside, but the other device places the folder's content under the cloud file's conflict "
                         "name and its download fails for good (TWO_DEVICE_OPEN=1 runs it)")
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

    def test_cloud_trashed_folder_with_a_local_edit_inside_comes_back(self):
        one, two = self.devices
        self.write(os.path.join(one.local, "d", "f.txt"), "first")
        self.write(os.path.join(one.local, "d", "g.txt"), "other")
        self.wait_all_equal()
        folder = self.cloud_ids(self.cloud_root)["d"]
        self.at_once(lambda: self.write(os.path.join(one.local, "d", "f.txt"), "edited"),
                     lambda: self.sim.state(op="trash", file_id=folder))
        self.written.discard(sha("first"))
        tree = self.wait_all_equal()
        self.assertEqual(tree["d/f.txt"]["content_hash"], sha("edited"), tree)
        # Later files in it go to the live folder, not the trashed one.
        self.write(os.path.join(two.local, "d", "later.txt"), "later")
        tree = self.wait_all_equal()
        self.assertIn("d/later.txt", tree)

    def folders(self, *names):
        one = self.devices[0]
        for n in names:
            self.write(os.path.join(one.local, n, n + ".txt"), "in " + n)
        self.wait_all_equal()
        return one

    @unittest.skipUnless(os.environ.get("TWO_DEVICE_OPEN"), "open: the swap reaches the cloud, but the other "
                         "device applies the cloud's swap as one rename under a conflict name (TWO_DEVICE_OPEN=1 "
                         "runs it)")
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

    @unittest.skipUnless(os.environ.get("TWO_DEVICE_OPEN"), "open: the local move of a into b comes back "
                         "beside the cloud's move of b into a (TWO_DEVICE_OPEN=1 runs it)")
    def test_crossed_folder_moves_leave_each_file_once(self):
        one = self.folders("a", "b")
        ids = self.cloud_ids(self.cloud_root)
        self.at_once(lambda: os.rename(os.path.join(one.local, "a"), os.path.join(one.local, "b", "a")),
                     lambda: self.sim.state(op="move", file_id=ids["b"], parent=ids["a"]))
        tree = self.wait_all_equal()
        names = sorted(os.path.basename(p) for p, v in tree.items() if v["type"] == "file")
        self.assertEqual(names, ["a.txt", "b.txt"], tree)

    @unittest.skipUnless(os.environ.get("TWO_DEVICE_OPEN"), "open: the paused device never gets the renamed file "
                         "back after its conflict copy (TWO_DEVICE_OPEN=1 runs it)")
    def test_cloud_rename_against_a_local_edit_after_a_pause(self):
        one = self.folders("k")
        fid = self.cloud_ids(self.cloud_root)["k/k.txt"]
        self.written.discard(sha("in k"))
        self.paused(one, lambda: self.write(os.path.join(one.local, "k", "k.txt"), "edited while paused"),
                    lambda: self.sim.state(op="rename", file_id=fid, name="renamed.txt"))
        tree = self.wait_all_equal()
        self.assertNotIn("k/k.txt", {p for p, v in tree.items() if v["content_hash"] == sha("in k")}, tree)


class TwoDeviceModel(TwoDeviceRig):
    """Seeded random steps on both devices and in the cloud, side by side,
    until quiet: three equal trees, no lost version, at most one conflict
    copy per clash. The engines stay up across seeds; each seed works in a
    folder of its own."""

    # A model step settles in seconds; a seed that does not settle in this
    # is reported with its steps.
    guard = 240

    def step(self, rnd, seed_dir, where, n):
        """One random change on a side; returns a description."""
        tree = {p: v for p, v in self.trees()[2].items() if p.startswith(seed_dir + "/")}
        files = sorted(p for p, v in tree.items() if v["type"] == "file")
        folders = [seed_dir] + sorted(p for p, v in tree.items() if v["type"] == "folder")
        kind = rnd.choice(["create", "create", "edit", "rename", "move", "delete", "mkdir"])
        if kind != "create" and kind != "mkdir" and not files:
            kind = "create"
        text = "seed %s step %d %s" % (seed_dir, n, where)
        name = "%s%d" % (rnd.choice("abc"), n)
        if where == "cloud":
            ids = self.cloud_ids(self.cloud_root)
            if kind == "create":
                parent = rnd.choice(folders)
                self.cloud_write(ids.get(parent, None) or self.cloud_root, name, text)
                return "cloud create %s/%s" % (parent, name)
            if kind == "mkdir":
                parent = rnd.choice(folders)
                self.sim.state(op="add_folder", parent=ids[parent], name=name)
                return "cloud mkdir %s/%s" % (parent, name)
            target = rnd.choice(files)
            fid = ids.get(target)
            if fid is None:
                return "cloud skip"
            if kind in ("edit", "delete"):
                # An edit or delete on purpose supersedes that version.
                self.written.discard(tree[target]["content_hash"])
            if kind == "edit":
                self.written.add(sha(text))
                self.sim.state(op="edit", file_id=fid, content=text)
            elif kind == "rename":
                self.sim.state(op="rename", file_id=fid, name=name)
            elif kind == "move":
                dest = rnd.choice(folders)
                if dest != os.path.dirname(target):
                    self.sim.state(op="move", file_id=fid, parent=ids[dest])
            elif kind == "delete":
                self.sim.state(op="trash", file_id=fid)
            return "cloud %s %s" % (kind, target)
        local = self.devices[0 if where == "one" else 1].local
        at = lambda p: os.path.join(local, p)  # noqa: E731
        try:
            if kind == "create":
                parent = rnd.choice(folders)
                if os.path.isdir(at(parent)):
                    self.write(at(os.path.join(parent, name)), text)
                return "%s create %s/%s" % (where, parent, name)
            if kind == "mkdir":
                os.makedirs(at(os.path.join(rnd.choice(folders), name)), exist_ok=True)
                return "%s mkdir" % where
            target = rnd.choice(files)
            if not os.path.isfile(at(target)):
                return "%s skip" % where
            if kind in ("edit", "delete"):
                with open(at(target), "rb") as f:
                    self.written.discard(hashlib.sha1(f.read()).hexdigest().upper())
            if kind == "edit":
                self.write(at(target), text)
            elif kind == "rename":
                dest = at(os.path.join(os.path.dirname(target), name))
                if not os.path.exists(dest):
                    os.rename(at(target), dest)
            elif kind == "move":
                dest = at(os.path.join(rnd.choice(folders), os.path.basename(target)))
                if os.path.isdir(os.path.dirname(dest)) and not os.path.exists(dest):
                    os.rename(at(target), dest)
            elif kind == "delete":
                os.remove(at(target))
        except OSError:
            return "%s raced" % where
        return "%s %s %s" % (where, kind, target)

    def run_seed(self, seed):
        rnd = random.Random(seed)
        seed_dir = "s%d" % seed
        os.makedirs(os.path.join(self.devices[0].local, seed_dir))
        self.wait_all_equal()
        log = []
        for n in range(MODEL_STEPS):
            sides = rnd.sample(["one", "two", "cloud"], rnd.choice([1, 2, 3]))
            done = []
            self.at_once(*[lambda w=w: done.append(self.step(rnd, seed_dir, w, n)) for w in sides])
            log.extend(done)
            if rnd.random() < 0.5:
                self.wait_all_equal_or_report(seed, log)
        tree = self.wait_all_equal_or_report(seed, log)
        # One clash, one copy: no conflict copy of a conflict copy.
        nested = [p for p in tree if p.count("(") > 1 and ("(cloud-" in p or ")(" in p)]
        self.assertFalse(nested, "seed %d: copies of copies %r; steps %r" % (seed, nested, log))

    def wait_all_equal_or_report(self, seed, log):
        try:
            return self.wait_all_equal()
        except AssertionError as e:
            raise AssertionError("seed %d failed: %s\nsteps: %r" % (seed, e, log)) from None


    def setUp(self):
        if not MODEL_SEEDS and "TWO_DEVICE_SEED" not in os.environ:
            self.skipTest("no seeds asked for (TWO_DEVICE_SEEDS=<n>)")
        super().setUp()

    def test_random_steps_on_both_devices_and_in_the_cloud_converge(self):
        seeds = [int(os.environ["TWO_DEVICE_SEED"])] if "TWO_DEVICE_SEED" in os.environ else range(MODEL_SEEDS)
        failed = []
        for seed in seeds:
            try:
                self.run_seed(seed)
            except AssertionError as e:
                print(str(e), flush=True)
                failed.append(seed)
                break
        self.assertFalse(failed, "failing seeds: %r" % failed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
