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
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sync_e2e_test as rig  # noqa: E402
from harness import Engine, free_port  # noqa: E402

setUpModule = rig.setUpModule


def sha(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


class Device:
    """One engine and its local folder."""

    def __init__(self, name, engine, port, env, channel, local):
        self.name, self.engine, self.port, self.env, self.channel, self.local = name, engine, port, env, channel, local


class TwoDevices(rig.EngineRig):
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
            self.create_mapping(d.local, self.cloud_root)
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
        self.sim.state(op="add_code", code=code, user_id=rig.USER)
        self.engine, self.port, self.env = Engine(self.root, name + "-engine"), free_port(), env
        self.addCleanup(self.engine.kill)
        self.start_engine(code)
        self.devices.append(Device(name, self.engine, self.port, env, self.channel, local))

    def write(self, path, text):
        super().write(path, text)
        self.written.add(sha(text))

    def cloud_write(self, parent, name, text):
        self.written.add(sha(text))
        return self.sim.state(op="add_file", parent=parent, name=name, content=text)["file_id"]

    def trees(self):
        out = [rig.local_tree(d.local) for d in self.devices]
        out.append({p: {"type": v["type"], "content_hash": v["content_hash"]}
                    for p, v in self.sim.tree(self.cloud_root).items()})
        return out

    def wait_all_equal(self):
        """The three trees are equal; returns the tree."""
        state = {}

        def same():
            state["trees"] = self.trees()
            return all(t == state["trees"][0] for t in state["trees"][1:])

        try:
            rig.wait_for(same, "three trees equal", rig.SETTLE)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
