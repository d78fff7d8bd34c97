#!/usr/bin/env python3
"""The engine process, as the host drives it, through outages of what it
depends on: the cloud refusing every call for longer than any retry budget,
a mapped disk unmounted and mounted again, an access token the cloud no
longer takes. Each case ends with nothing lost, and a named reason shown
while it lasts. Waits are hang guards only."""

import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as e2e  # noqa: E402
from harness import HANG, EngineRig, pb2  # noqa: E402

setUpModule = e2e.require_sync_peers

# The calls a mapping makes while it uploads and follows the cloud.
REFUSED_PATHS = ["/v2/file/create", "/v2/file/complete", "/v2/file/get_upload_url", "/v2/file/get",
                 "/v2/file/list", "/v2/file/list_delta", "/v2/file/get_last_cursor"]


class OutageRig(EngineRig):
    def listed(self):
        m = pb2("syncmapping")
        return list(self.mappings().ListSyncMapping(m.ListSyncMappingRequest(DomainID="dom", UserID=e2e.USER),
                                                    timeout=HANG).SyncMappingList)

    def mapping(self, mapping_id):
        for x in self.listed():
            if x.SyncMappingID == mapping_id:
                return x
        self.fail("mapping %s not listed" % mapping_id)

    def refuse(self, paths, status, retry_after):
        for p in paths:
            self.sim.script(path=p, times=0, status=status, code="ServiceUnavailable" if status == 503 else
                            "TooManyRequests", message="try later", headers={"Retry-After": str(retry_after)})

    def accept(self, paths):
        for p in paths:
            self.sim.script(path=p, clear=True)


class CloudRefuses(OutageRig):
    def test_refusals_past_every_retry_budget_lose_nothing_and_resume(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "before")
        self.wait_converged(local, cloud_root)
        e2e.wait_for(lambda: self.mapping(mapping.SyncMappingID).SyncState == "Completed", "completed", e2e.SETTLE)

        retry_after = 4
        self.refuse(REFUSED_PATHS, 503, retry_after)
        begin = time.time()
        names = ["n%d.txt" % i for i in range(5)]
        for n in names:
            self.write(os.path.join(local, n), "during " + n)
        seen = []

        def look():
            x = self.mapping(mapping.SyncMappingID)
            missing = [n for n in names if n not in self.sim.tree(cloud_root)]
            seen.append((round(time.time() - begin, 1), x.SyncState, x.StopReason, len(missing)))
            return x, missing

        # Refused past the retries of every call and of every task: the
        # mapping names the cause instead of giving the files up.
        end = time.monotonic() + e2e.SETTLE
        while True:
            x, missing = look()
            if x.StopReason:
                break
            self.assertLess(time.monotonic(), end, "hang guard: no reason shown: %r" % seen[-5:])
            time.sleep(0.25)
        self.assertEqual((x.SyncState, x.StopReason), ("Abnormal", "ErrCloudBusy"), seen[-5:])
        self.assertEqual(len(missing), len(names))
        refused_until = time.time()
        self.accept(REFUSED_PATHS)

        # Back by itself, with nothing missing, and never "Completed" before.
        end = time.monotonic() + e2e.SETTLE
        while True:
            x, missing = look()
            if not missing and x.SyncState == "Completed":
                break
            self.assertLess(time.monotonic(), end, "hang guard: not back: %r" % seen[-5:])
            time.sleep(0.25)
        self.wait_converged(local, cloud_root)
        # Once the engine has seen the new files (the first look may come
        # before it did).
        noticed = next(i for i, s in enumerate(seen) if s[1] != "Completed")
        self.assertFalse([s for s in seen[noticed:] if s[1] == "Completed" and s[3]], seen)

        # No call came sooner than the refusals asked: every call was
        # refused, and after each one the next came either at once (already
        # on its way when the refusal came) or once the seconds asked for
        # had passed, never in between.
        reqs = [r["at"] for r in self.sim.requests() if begin <= r["at"] <= refused_until
                and r["path"] in REFUSED_PATHS]
        self.assertTrue(reqs)
        early = [(round(a - begin, 2), round(b - a, 2)) for a in reqs for b in reqs
                 if 1.2 < b - a < retry_after * 0.8]
        self.assertFalse(early, "calls sooner than asked (at, after): %r" % early[:20])


# The reasons a mapping shows while its folder is away.
ROOT_GONE = ("ErrLocalRootPathRemoved", "ErrDeviceRemoved", "ErrLocalRootPathNotExist")


class RemountedRoot(OutageRig):
    def disk(self, name, mib=16):
        """A fresh ext4 file system in an image, mounted at root/name;
        returns (mount point, image)."""
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("loop mounts need root and mkfs.ext4")
        image = os.path.join(self.root, name + ".img")
        mnt = os.path.join(self.root, name)
        os.makedirs(mnt)
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(["mkfs.ext4", "-q", "-m", "0", image], check=True, timeout=HANG)
        self.mount(image, mnt)
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], timeout=HANG, stderr=subprocess.DEVNULL)
        return mnt, image

    def mount(self, image, mnt):
        r = subprocess.run(["mount", "-o", "loop", image, mnt], timeout=HANG, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            self.skipTest("no loop mount here: " + r.stderr.strip())

    def assert_on_the_disk(self, mapping_id, mnt):
        """The mapping carries the disk's own file-system id (the statistics'
        two words, the second sign-extended), not that of the folder below."""
        words = int(subprocess.run(["stat", "-f", "-c", "%i", mnt], check=True, timeout=HANG, stdout=subprocess.PIPE,
                                   text=True).stdout, 16)
        low = words & 0xffffffff
        want = words if low < 0x80000000 else 0xffffffff00000000 | low
        self.assertEqual(self.mapping(mapping_id).FSID, "%x" % want)

    def unmount(self, mnt):
        """Unmounts, lazily while the engine still holds the disk busy."""
        r = subprocess.run(["umount", mnt], timeout=HANG, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            subprocess.run(["umount", "-l", mnt], check=True, timeout=HANG)

    def waits_logged(self):
        """How often the engine has put off starting a stopped mapping."""
        with open(os.path.join(self.env["XDG_STATE_HOME"], "sylvane", "sylvane.log"), errors="replace") as f:
            return f.read().count('"WaitForTransientCause"')

    def test_unmounted_disk_stops_the_mapping_and_it_resumes_once_the_same_disk_is_back(self):
        mnt, image = self.disk("disk")
        local = os.path.join(mnt, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "on the disk")
        self.wait_converged(local, cloud_root)
        self.assert_on_the_disk(mapping.SyncMappingID, mnt)
        before = self.sim.tree(cloud_root)

        self.unmount(mnt)
        seen = []

        def stopped():
            x = self.mapping(mapping.SyncMappingID)
            seen.append((x.SyncState, x.StopReason))
            return x.SyncState == "Abnormal" and x.StopReason

        try:
            e2e.wait_for(stopped, "the mapping stops", e2e.SETTLE)
        except AssertionError:
            self.fail("no stop: %r" % seen[-5:])
        reason = seen[-1][1]
        self.assertIn(reason, ROOT_GONE)
        self.sim.state(op="add_file", parent=cloud_root, name="c.txt", content="while it was away")

        # Another folder of that name where the disk was: not the mapping's.
        os.makedirs(local)
        waits = self.waits_logged()
        e2e.wait_for(lambda: self.waits_logged() >= waits + 2, "two looks at the stand-in folder", e2e.SETTLE)
        x = self.mapping(mapping.SyncMappingID)
        self.assertEqual((x.SyncState, x.StopReason), ("Abnormal", reason))
        self.assertEqual(os.listdir(local), [])
        tree = self.sim.tree(cloud_root)
        self.assertEqual({p: v for p, v in tree.items() if p != "c.txt"}, before)
        os.rmdir(local)

        # The same disk again: the mapping goes on by itself.
        self.mount(image, mnt)
        self.wait_converged(local, cloud_root, {"a.txt": {"type": "file", "content_hash": sha1_text("on the disk")},
                                                "c.txt": {"type": "file",
                                                          "content_hash": sha1_text("while it was away")}})
        self.write(os.path.join(local, "b.txt"), "after it came back")
        self.assertIn("b.txt", self.wait_converged(local, cloud_root))
        self.assertEqual(self.sim.trashed()["hashes"], [])
        self.assert_on_the_disk(mapping.SyncMappingID, mnt)

    def test_engine_restarted_while_the_disk_is_away_waits_for_the_same_disk(self):
        mnt, image = self.disk("disk")
        local = os.path.join(mnt, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "on the disk")
        self.wait_converged(local, cloud_root)
        self.assert_on_the_disk(mapping.SyncMappingID, mnt)
        seen = []

        def waiting():
            x = self.mapping(mapping.SyncMappingID)
            seen.append((x.SyncState, x.StopReason))
            return x.SyncState == "Abnormal" and x.StopReason in ROOT_GONE

        # Unmounted under the running engine, which stops the mapping; the
        # engine is then stopped and started again while the disk is away.
        self.unmount(mnt)
        e2e.wait_for(waiting, "the mapping stops", e2e.SETTLE)
        self.assertEqual(self.engine.signal(), 0)
        self.sim.state(op="add_code", code="code-2", user_id=e2e.USER)
        self.start_engine("code-2")
        self.sim.state(op="add_file", parent=cloud_root, name="c.txt", content="while it was away")
        del seen[:]
        try:
            e2e.wait_for(waiting, "the restarted engine shows why the mapping waits", e2e.SETTLE)
        except AssertionError:
            self.fail("no reason shown: %r" % seen[-5:])
        reason = seen[-1][1]
        # It keeps looking for the disk, as a running engine does.
        waits = self.waits_logged()
        e2e.wait_for(lambda: self.waits_logged() >= waits + 2, "two more looks for the disk", e2e.SETTLE)
        x = self.mapping(mapping.SyncMappingID)
        self.assertEqual((x.SyncState, x.StopReason), ("Abnormal", reason))

        # The same disk again: the mapping starts by itself.
        self.mount(image, mnt)
        self.wait_converged(local, cloud_root, {"a.txt": {"type": "file", "content_hash": sha1_text("on the disk")},
                                                "c.txt": {"type": "file",
                                                          "content_hash": sha1_text("while it was away")}})
        self.write(os.path.join(local, "b.txt"), "after it came back")
        self.assertIn("b.txt", self.wait_converged(local, cloud_root))
        self.assertEqual(self.sim.trashed()["hashes"], [])
        self.assert_on_the_disk(mapping.SyncMappingID, mnt)


def sha1_text(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


class RefusedToken(OutageRig):
    def test_refused_token_is_refreshed_once_and_the_upload_goes_through(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        mapping = self.create_mapping(local, cloud_root)
        self.write(os.path.join(local, "a.txt"), "before")
        self.wait_converged(local, cloud_root)

        # The token the engine holds stops being taken long before it says
        # it expires; the next refresh gives another.
        self.sim.state(op="require_auth", on=True)
        self.sim.state(op="token", access_token="tok-renewed", refresh_token="rt-renewed",
                       expire_time="2030-01-02T03:04:05Z")
        self.sim.state(op="revoke_tokens")
        before = len(self.sim.requests())
        self.write(os.path.join(local, "b.txt"), "after the token went")
        self.wait_converged(local, cloud_root)

        reqs = self.sim.requests()[before:]
        refreshes = [r for r in reqs if r["path"] == "/v2/oauth/token"]
        self.assertEqual(len(refreshes), 1, [r.get("body") for r in refreshes])
        self.assertIn("grant_type=refresh_token", refreshes[0]["body"])

        def bearer(r):
            return dict((k.lower(), v) for k, v in r["headers"]).get("authorization", "")

        creates = [r for r in reqs if r["path"] == "/v2/file/create"]
        self.assertTrue(creates)
        self.assertEqual(bearer(creates[-1]), "Bearer tok-renewed")
        # The upload's calls went through with the new one.
        last = {}
        for r in reqs:
            if r["path"] in ("/v2/file/create", "/v2/file/get_upload_url", "/v2/file/complete"):
                last[r["path"]] = bearer(r)
        self.assertEqual(set(last), {"/v2/file/create", "/v2/file/get_upload_url", "/v2/file/complete"}, last)
        self.assertEqual(set(last.values()), {"Bearer tok-renewed"}, last)
        x = self.mapping(mapping.SyncMappingID)
        self.assertNotEqual(x.SyncState, "Abnormal", x.StopReason)


if __name__ == "__main__":
    unittest.main(verbosity=2)
