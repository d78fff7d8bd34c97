#!/usr/bin/env python3
"""A local folder rename through the engine process, next to its anchor in
one run: a synced mapping holding a folder of N files, then `mv` of the
folder; timed from the rename to the simulator listing the new path with all
N files and no old path, and counted in drive API calls made meanwhile. The
folder either came down from the cloud in the first sync ("down": made in
the cloud) or went up in it ("up": made locally), each in a mapping and an
engine of its own.
The anchor is one rename call (POST /v2/file/update) to the same simulator.

  folder_rename_bench.py [--files N] [--origin up|down|both] [--quiet-first] [--anchor-calls N] [--keep]

Needs the engine built (SYLVANE_ENGINE, or build/asan beside the sources),
nginx and Python's grpcio, as the daemon tests do. Prints figures only."""

import argparse
import collections
import json
import os
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("SYLVANE_ENGINE", os.path.join(ROOT, "build", "asan", "sylvane", "app", "cmd", "sylvane"))
os.environ.setdefault("SYLVANE_PROTO_DIR", os.path.join(ROOT, "sylvane", "proto"))
os.environ.setdefault("SYLVANE_TEST_TMP", os.path.join(ROOT, "build", "bench-tmp"))
sys.path.insert(0, os.path.join(ROOT, "tests", "daemon"))
import harness  # noqa: E402


# The change feed's own requests, made every few seconds whatever happens.
POLLS = ("/v2/file/list_delta", "/v2/file/get_last_cursor")


def api(sim, path, body):
    req = urllib.request.Request(sim.base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")


def sync_state(rig, mapping_id):
    m = harness.pb2("syncmapping")
    return rig.mappings().GetSyncMapping(m.GetSyncMappingRequest(DomainID="dom", UserID=harness.USER,
                                                                 SyncMappingID=mapping_id),
                                         timeout=harness.HANG).SyncMapping.SyncState


def rename_once(origin, files_n, anchor_calls, keep, quiet_first):
    rig = harness.EngineRig("run")
    rig.setUp()
    try:
        local = os.path.join(rig.root, "local")
        os.makedirs(local)
        files = {"d/f%05d" % i: "file %d\n" % i for i in range(files_n)}
        cloud_root = rig.sim.state(op="add_folder", name="Sync")["file_id"]
        if origin == "down":
            rig.sim.state(op="add_files", parent=cloud_root, files=files, silent=True)
        else:
            os.makedirs(os.path.join(local, "d"))
            for rel, text in files.items():
                with open(os.path.join(local, rel), "w") as f:
                    f.write(text)
        t = time.monotonic()
        mapping = rig.create_mapping(local, cloud_root).SyncMappingID
        # Right after the first sync: both sides list the whole tree with the
        # same bytes. With --quiet-first the engine also makes no drive call
        # but its change-feed polls and reads "Completed" for 10 s first (a
        # bench may look at the clock; a test may not).
        def same():
            mine = harness.local_tree(local)
            theirs = {p: {"type": v["type"], "content_hash": v["content_hash"]}
                      for p, v in rig.sim.tree(cloud_root).items()}
            return len(mine) == len(files) + 1 and mine == theirs

        harness.wait_for(same, "first sync", 3600)
        quiet = time.monotonic()
        if quiet_first:
            last = -1
            while True:
                n = sum(not r["path"].startswith(POLLS) for r in rig.sim.requests())
                if n != last or sync_state(rig, mapping) != "Completed":
                    quiet, last = time.monotonic(), n
                elif time.monotonic() - quiet > 10:
                    break
                time.sleep(0.5)
        first = quiet - t
        ids = rig.cloud_ids(cloud_root)
        before = len(rig.sim.requests())

        want = {"e"} | {"e/" + k[2:] for k in files}
        t0 = time.monotonic()
        os.rename(os.path.join(local, "d"), os.path.join(local, "e"))
        harness.wait_for(lambda: set(rig.sim.tree(cloud_root)) == want, "rename reaches the cloud", 3600)
        took = time.monotonic() - t0
        calls = [r["path"] for r in rig.sim.requests()[before:] if r["path"].startswith("/v2/")]
        after = rig.cloud_ids(cloud_root)
        kept = sum(after.get("e/" + k[2:]) == ids[k] for k in files)

        # The anchor: one rename call to the same simulator, repeated.
        probe = rig.sim.state(op="add_folder", parent=cloud_root, name="probe")["file_id"]
        times = []
        for i in range(anchor_calls):
            s = time.monotonic()
            api(rig.sim, "/v2/file/update", {"drive_id": harness.drive_sim.ROOT_DRIVE, "file_id": probe,
                                             "name": "probe-%d" % i})
            times.append(time.monotonic() - s)
        times.sort()

        way = "download" if origin == "down" else "upload"
        print("folder of %d files (%s): first sync (%s) %.1f s, renamed %s" %
              (files_n, origin, way, first, "after 10 s quiet" if quiet_first else "right after"))
        print("  mv to cloud showing the new path: %.3f s" % took)
        print("  drive API calls meanwhile: %d %s" % (len(calls), dict(collections.Counter(calls))))
        print("  cloud ids kept: %d of %d (folder %s)" % (kept, files_n, after.get("e") == ids["d"]))
        print("  anchor, one rename call: p50 %.2f ms, p99 %.2f ms" %
              (times[len(times) // 2] * 1e3, times[min(len(times) - 1, len(times) * 99 // 100)] * 1e3))
    finally:
        if not keep:
            rig.doCleanups()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--origin", choices=("up", "down", "both"), default="both")
    ap.add_argument("--anchor-calls", type=int, default=50)
    ap.add_argument("--quiet-first", action="store_true")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    harness.require_sync_peers()
    for origin in ("up", "down") if a.origin == "both" else (a.origin,):
        rename_once(origin, a.files, a.anchor_calls, a.keep, a.quiet_first)


if __name__ == "__main__":
    main()
