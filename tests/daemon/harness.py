"""Starts the engine as the host does and talks to it.

Each engine runs from its own folder: the executable is hard-linked (or
copied) there, because the PID file lives beside the executable. Waits are
hang guards only (HANG seconds), never a measure of speed.
"""

import glob
import hashlib
import importlib
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HANG = 60

ENGINE = os.environ.get("SYLVANE_ENGINE", "")
PROTO_DIR = os.environ.get("SYLVANE_PROTO_DIR", "")
TMP_ROOT = os.environ.get("SYLVANE_TEST_TMP", tempfile.gettempdir())
PROTO_FILES = ["auth.proto", "configuration.proto", "event_stream.proto",
               "syncmapping.proto", "transfer_task.proto", "history.proto"]


def free_port():
    """A port free now, below the kernel's range for outgoing connections:
    a port bind(0) hands out can be taken by any client's connect before the
    engine binds it, when many tests run side by side."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    for _ in range(200):
        port = random.randint(10000, max(10001, ephemeral - 1))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_stubs(out_dir):
    """Generates the Python messages and stubs; returns the folder. The
    system's protoc with the gRPC Python plugin: the compiler bundled with
    Debian's grpc_tools (3.5) predates optional fields in proto3."""
    os.makedirs(out_dir, exist_ok=True)
    cmd = ["protoc", "-I", PROTO_DIR, "--plugin=protoc-gen-grpc_python=" + shutil.which("grpc_python_plugin"),
           "--python_out", out_dir, "--grpc_python_out", out_dir] + PROTO_FILES
    subprocess.run(cmd, check=True, timeout=HANG)
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    return out_dir


class Engine:
    """One engine folder: bin/sylvane, and the engine's own paths."""

    def __init__(self, root, name="engine"):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "bin"), exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.exe = os.path.join(self.dir, "bin", "sylvane")
        if not os.path.exists(self.exe):
            try:
                os.link(ENGINE, self.exe)
            except OSError:
                shutil.copy2(ENGINE, self.exe)
        self.pid_file = os.path.join(self.dir, "bin", "sylvane.pid")
        # A command the engine is started under (it must exec the engine).
        self.wrapper = []
        self.proc = None
        self.lines = queue.Queue()

    def run(self, *args, timeout=HANG, env=None):
        """Runs a command to its end; returns (rc, stdout)."""
        r = subprocess.run([self.exe] + list(args), cwd=self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=timeout, text=True, env=env)
        return r.returncode, r.stdout

    def start(self, *args, env=None):
        """Starts `start` in the background; read its output with next_line."""
        self.proc = subprocess.Popen(self.wrapper + [self.exe, "start"] + list(args), cwd=self.dir, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = self.proc.stdout
        self.lines = queue.Queue()  # a new one: the last run left its end mark

        def pump(q=self.lines):
            with out:
                for line in out:
                    q.put(line)
            q.put(None)

        threading.Thread(target=pump, daemon=True).start()
        return self.proc

    def next_line(self):
        """The next line of output, or None at its end."""
        return self.lines.get(timeout=HANG)

    def start_line(self):
        """Skips to the start line; None when the output ends first. The
        lines skipped stay in `skipped`."""
        self.skipped = []
        while True:
            line = self.next_line()
            if line is None or line.startswith("SylvaneStarted "):
                return line
            self.skipped.append(line)

    def rest(self):
        """Every remaining line, once the process has ended."""
        out = []
        while True:
            line = self.next_line()
            if line is None:
                return out
            out.append(line)

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)
        return self.proc.wait(timeout=HANG)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=HANG)

    def crash_files(self, log_dir):
        return glob.glob(os.path.join(self.dir, log_dir, "Crash_sylvane_*"))


# The engine against the drive simulator with nginx as its object storage.

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdk", "peers")
sys.path.insert(0, PEERS)
import drive_sim  # noqa: E402
import grpc  # noqa: E402

# The owner of the simulator's drive: mappings on a drive the user does not
# own are checked against the root's actions, which the simulator lists none of.
USER = "user-1"

# A sync that settles in seconds on a quiet machine: ten times that and more.
SETTLE = int(os.environ.get("SYLVANE_SETTLE") or 600)


def require_sync_peers():
    """A module's set-up for the tests against the simulator and nginx."""
    if not ENGINE or not os.path.exists(ENGINE):
        raise unittest.SkipTest("SYLVANE_ENGINE is not built")
    if not shutil.which("nginx"):
        raise unittest.SkipTest("nginx is not installed")
    os.makedirs(TMP_ROOT, exist_ok=True)
    make_stubs(os.path.join(TMP_ROOT, "stubs-sync-%d" % os.getpid()))


def pb2(name):
    return importlib.import_module(name + "_pb2")


def grpc_mod(name):
    return importlib.import_module(name + "_pb2_grpc")


class Nginx:
    """nginx serving and storing files under its www folder (PUT included).
    One process by default; with workers > 1 a master and that many worker
    processes, so parallel PUTs are stored side by side as object storage
    stores them. With a rate (nginx's size text, "2m") each answer's body
    is sent no faster than that per second."""

    def __init__(self, root, workers=1, rate=None):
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
                "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n%s"
                "    dav_methods PUT; create_full_put_path on; dav_access user:rw;\n  }\n}\n"
                % (d, d, d, d, d, d, d, self.port, self.www, "    limit_rate %s;\n" % rate if rate else ""))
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


def dump_engine_stacks():
    """With SYLVANE_TEST_STACKS set, every engine of this test run writes
    its threads' stacks beside the test folders (a hang to look into)."""
    if not os.environ.get("SYLVANE_TEST_STACKS"):
        return
    engine = os.environ.get("SYLVANE_ENGINE", "")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            with open("/proc/%s/environ" % pid, "rb") as f:
                mine = TMP_ROOT.encode() in f.read()
        except OSError:
            continue
        if argv0 != engine or not mine:
            continue
        out = os.path.join(TMP_ROOT, "stacks-%s.txt" % pid)
        with open(out, "w") as f:
            subprocess.run(["gdb", "-p", pid, "-batch", "-ex", "thread apply all bt"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=HANG)
        print("stacks of engine %s in %s" % (pid, out), file=sys.stderr)


def wait_for(cond, what, guard=HANG):
    end = time.monotonic() + guard
    while not cond():
        if time.monotonic() > end:
            dump_engine_stacks()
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

    # The object storage's sending rate per answer (None: as fast as it can).
    storage_rate = None

    def setUp(self):
        self.root = os.path.join(TMP_ROOT, "sync-%s-%d" % (self.id().split(".")[-1], os.getpid()))
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)
        subprocess.run([os.path.join(PEERS, "make_tls.sh"), tls], check=True, timeout=HANG)
        self.nginx = Nginx(self.root, rate=self.storage_rate)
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
        self.engine = self.first_engine()
        self.addCleanup(self.engine.kill)
        self.port = free_port()
        self.start_engine()

    def first_engine(self):
        """The engine folder set up first (a rig of devices may give it a
        machine of its own)."""
        return Engine(self.root)

    def start_engine(self, code="code-1"):
        """Starts the engine as the README's run command does and signs in
        with a sign-in code (each is good once)."""
        # A restart reuses the port, and between the two runs any outgoing
        # connection on the machine may have been given it: take another.
        for _ in range(5):
            self.engine.start("--port", str(self.port),
                              "--dataPath", os.path.join(self.env["XDG_DATA_HOME"], "sylvane"),
                              "--logPath", os.path.join(self.env["XDG_STATE_HOME"], "sylvane"),
                              "--configPath", os.path.join(self.env["XDG_CONFIG_HOME"], "sylvane"), env=self.env)
            line = self.engine.start_line()
            if line is not None or not any("in use" in s for s in self.engine.skipped):
                break
            self.engine.proc.wait(timeout=HANG)
            self.port = free_port()
        self.assertIsNotNone(line, "no start line: %s" % "".join(self.engine.skipped))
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
