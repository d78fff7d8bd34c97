#!/usr/bin/env python3
"""End to end through the engine process, as a host drives it: the engine
started with the README's folders (XDG variables at temporary folders), the
drive simulator with nginx as its object storage, and a grpcio client that
signs in, creates a two-way mapping of a temporary folder against a cloud
folder, changes both sides and waits for them to agree. Waits are hang
guards only."""

import hashlib
import importlib
import os
import queue
import shutil
import signal
import subprocess
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, Engine, free_port  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdk", "peers")
sys.path.insert(0, PEERS)
import drive_sim  # noqa: E402

# The owner of the simulator's drive: mappings on a drive the user does not
# own are checked against the root's actions, which the simulator lists none of.
USER = "user-1"

# A sync that settles in seconds on a quiet machine: ten times that and more.
SETTLE = 600


def setUpModule():
    if not harness.ENGINE or not os.path.exists(harness.ENGINE):
        raise unittest.SkipTest("SYLVANE_ENGINE is not built")
    if not shutil.which("nginx"):
        raise unittest.SkipTest("nginx is not installed")
    os.makedirs(harness.TMP_ROOT, exist_ok=True)
    harness.make_stubs(os.path.join(harness.TMP_ROOT, "stubs-sync-%d" % os.getpid()))


def pb2(name):
    return importlib.import_module(name + "_pb2")


def grpc_mod(name):
    return importlib.import_module(name + "_pb2_grpc")


class Nginx:
    """nginx serving and storing files under its www folder (PUT included).
    One process by default; with workers > 1 a master and that many worker
    processes, so parallel PUTs are stored side by side as object storage
    stores them."""

    def __init__(self, root, workers=1):
        self.dir = os.path.join(root, "nginx")
        self.www = os.path.join(self.dir, "www")
        for sub in ("www", "tmp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.port = free_port()
        d = self.dir
        processes = "master_process off;\nworker_processes 1;\n"
        if workers > 1:
            processes = "master_process on;\nworker_processes %d;\n" % workers
            if os.geteuid() == 0:
                # Workers of a root master drop to "nobody", who cannot write
                # into this test's folders.
                processes += "user root root;\n"
        self.workers = workers
        conf = "daemon off;\n" + processes + ("pid %s/nginx.pid;\n"
                "error_log %s/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                "  access_log off;\n  client_body_temp_path %s/tmp/body; proxy_temp_path %s/tmp/proxy;\n"
                "  fastcgi_temp_path %s/tmp/fcgi; uwsgi_temp_path %s/tmp/uwsgi; scgi_temp_path %s/tmp/scgi;\n"
                "  default_type application/octet-stream; client_max_body_size 0;\n"
                "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                "    dav_methods PUT; create_full_put_path on; dav_access user:rw;\n  }\n}\n"
                % (d, d, d, d, d, d, d, self.port, self.www))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.port), "nginx listening")
        self.url = "http://127.0.0.1:%d" % self.port

    def pids(self):
        """The master and its workers (the one process when there is no master)."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [self.proc.pid] + [int(p) for p in f.read().split()]
        except OSError:
            return [self.proc.pid]

    def stop(self):
        if self.workers > 1:
            # A killed master leaves its workers running; TERM stops them all.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=HANG)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        self.proc.wait()


def port_open(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(cond, what, guard=HANG):
    end = time.monotonic() + guard
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("hang guard: " + what)
        time.sleep(0.05)


def local_tree(root):
    """{relative path: {type, content_hash}} as the simulator lists a folder."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d))] = {"type": "folder", "content_hash": ""}
        for name in files:
            p = os.path.join(dirpath, name)
            try:
                with open(p, "rb") as f:
                    digest = hashlib.sha1(f.read()).hexdigest().upper()
            except FileNotFoundError:
                # Renamed or removed by the engine since the listing: the
                # tree is on the move, and the next look lists it again.
                digest = "vanished"
            out[os.path.normpath(os.path.join(rel, name))] = {"type": "file", "content_hash": digest}
    return out


class EngineRig(unittest.TestCase):
    """nginx, the simulator and a signed-in engine under the test's folder."""

    def setUp(self):
        self.root = os.path.join(harness.TMP_ROOT, "sync-%s-%d" % (self.id().split(".")[-1], os.getpid()))
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)
        subprocess.run([os.path.join(PEERS, "make_tls.sh"), tls], check=True, timeout=HANG)
        self.nginx = Nginx(self.root)
        self.addCleanup(self.nginx.stop)
        self.sim = drive_sim.Simulator("--tls-cert", os.path.join(tls, "server.pem"),
                                       "--tls-key", os.path.join(tls, "server.key"), "--storage-dir", self.nginx.www)
        self.addCleanup(self.sim.proc.stdout.close)
        self.addCleanup(self.sim.stop)
        self.sim.state(op="storage", base=self.nginx.url)
        self.sim.state(op="add_code", code="code-1", user_id=USER)
        self.sim.state(op="token", expire_time="2030-01-02T03:04:05Z")
        self.tls_port = self.sim.info()["tls_port"]
        # The README's run command, with the XDG folders inside the test's own.
        xdg = {k: os.path.join(self.root, "xdg", v) for k, v in
               (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"))}
        for v in xdg.values():
            os.makedirs(v)
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(tls, "ca.pem"), **xdg)
        self.engine = Engine(self.root)
        self.addCleanup(self.engine.kill)
        self.port = free_port()
        self.start_engine()

    def start_engine(self, code="code-1"):
        """Starts the engine as the README's run command does and signs in
        with a sign-in code (each is good once)."""
        self.engine.start("--port", str(self.port),
                          "--dataPath", os.path.join(self.env["XDG_DATA_HOME"], "sylvane"),
                          "--logPath", os.path.join(self.env["XDG_STATE_HOME"], "sylvane"),
                          "--configPath", os.path.join(self.env["XDG_CONFIG_HOME"], "sylvane"), env=self.env)
        self.assertIsNotNone(self.engine.start_line(), "no start line")
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.port, options=[("grpc.enable_http_proxy", 0)])
        self.addCleanup(self.channel.close)
        self.sign_in(code)

    def sign_in(self, code):
        m = pb2("auth")
        stub = grpc_mod("auth").AuthServiceStub(self.channel)
        # One request at a time on the stream; a code is good once, so a
        # sign-in that never reached the token endpoint (a machine loaded
        # past the engine's connect bound) is tried again with a fresh one.
        feed = queue.Queue()
        self.addCleanup(feed.put, None)
        self.token_stream = stub.Token(iter(feed.get, None), timeout=SETTLE * 4)
        for attempt in range(3):
            feed.put(m.TokenRequestStream(DomainID="dom", UserID=USER, CertCode=code, Seq=attempt + 1,
                                          ApiEndPoint="127.0.0.1:%d" % self.tls_port,
                                          AuthEndpoint="127.0.0.1:%d" % self.tls_port,
                                          RedirectURL="http://127.0.0.1/cb"))
            first = next(self.token_stream)
            if first.TokenStatus == "normal" or "timeout" not in first.ErrMsg.lower():
                break
            print("sign-in timed out on the loaded machine, again: %s" % first.ErrMsg, flush=True)
            code = "%s-again-%d" % (code, attempt)
            self.sim.state(op="add_code", code=code, user_id=USER)
        self.assertEqual((first.TokenStatus, first.ErrMsg), ("normal", ""))

    def mappings(self):
        return grpc_mod("syncmapping").SyncMappingServiceStub(self.channel)

    def create_mapping(self, local, cloud_root, mode="fullsync"):
        m = pb2("syncmapping")
        try:
            ans = self.mappings().CreateSyncMapping(
                m.CreateSyncMappingRequest(DomainID="dom", UserID=USER, DriveID=drive_sim.ROOT_DRIVE,
                                           LocalPath=local, SyncRootFileID=cloud_root, SyncMode=mode),
                timeout=HANG)
        except grpc.RpcError as e:
            if "ErrUnsupportedFsType" in (e.details() or "") or "ErrUnsupportedDriveType" in (e.details() or ""):
                self.skipTest("the test folder's file system cannot hold a mapping: " + e.details())
            raise
        return ans.SyncMapping

    def wait_converged(self, local, cloud_root, expect=None):
        """Both sides list the same tree (and `expect` when given)."""
        state = {}

        def same():
            state["local"] = local_tree(local)
            state["cloud"] = {p: {"type": v["type"], "content_hash": v["content_hash"]}
                              for p, v in self.sim.tree(cloud_root).items()}
            return state["local"] == state["cloud"] and (expect is None or state["local"] == expect)

        try:
            wait_for(same, "sides converge", SETTLE)
        except AssertionError:
            self.fail("sides differ:\nlocal %r\ncloud %r\nexpected %r" % (state["local"], state["cloud"], expect))
        return state["local"]

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".writing"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)

    def cloud_ids(self, cloud_root):
        """Relative paths below the cloud root to their file ids."""
        return {p: v["file_id"] for p, v in self.sim.tree(cloud_root).items()}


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
