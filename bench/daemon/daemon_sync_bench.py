#!/usr/bin/env python3
"""The engine process syncing for real, measured next to its anchors in one
run: the drive simulator with nginx as object storage, the engine started as
the host starts it, a two-way mapping of a local folder.

  small  first sync of many small files against `curl -T` PUTs of the same
         bytes to the same nginx (one curl process, --parallel-max <parallel>,
         over kept connections)
  big    first sync of one large file against one `curl -T` PUT
  idle   the engine's CPU while a synced mapping of many files stays idle;
         with --idle-seeded the cloud folder holds the same (empty) files
         first, so the first sync matches both sides instead of uploading
  rebuild  a seeded first sync of many empty files (the cloud holds the
         same tree), then the engine stopped, a page of its local snapshot
         zeroed and the engine started again: the time until it reports the
         mapping completed and the cloud calls it made, next to the first
         sync's (the damaged snapshots are rebuilt as by a first sync)
  rpc    unary GetConfig and ListSyncMapping p50/p99 through the signed-in
         engine (one mapping listed) against the bare grpcio echo server
         (echo_server.py), both from the same Python grpcio client

nginx runs --store-workers worker processes (4 by default): object storage
takes the parts of one file side by side, and a single nginx process would
make its one CPU the bound of a parallel upload. --store-workers 1 gives that
bound; curl's one stream is timed against the same nginx either way.

Each timed sync runs from CreateSyncMapping until the simulator lists the
cloud folder exactly as the local tree. The CPU seconds of the engine, the
simulator and nginx are printed beside each time: the simulator is a Python
stand-in (it runs `xz` twice per completed upload to get the CRC-64), so its
share of the engine's wall time is no cost of the engine.

  daemon_sync_bench [--files N] [--big-size 64M] [--idle-files N]
                    [--idle-seconds S] [--idle-seeded] [--calls N] [--store-workers N]
                    [--only small,big,idle,rpc] [--domain ID] [--keep]

The domain id names the service environment whose per-action request rates
the engine keeps to: with a production id ("dom", the default) file creation
is held to 15 a second, so a first sync of small files cannot beat that rate;
a "daily-..." id allows 150 and shows the engine's own cost.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "daemon"))
import harness  # noqa: E402
e2e = harness  # the simulator rig the daemon tests share
from harness import HANG, Engine, free_port  # noqa: E402

drive_sim = e2e.drive_sim
USER = e2e.USER
TICK = os.sysconf("SC_CLK_TCK")
# The domain id picks the service environment and with it the per-action
# request rates the engine keeps to (production: 15 file creates a second,
# which bounds a first sync of small files; "daily-..." allows 150).
DOMAIN = "dom"
# Leave each rig's folder (engine logs, simulator storage) for a look after.
KEEP = False
# nginx worker processes of each rig.
STORE_WORKERS = 4


def cpu_seconds(pid):
    """utime + stime of a process (its threads included)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def nginx_cpu_seconds(nginx):
    return sum(cpu_seconds(pid) for pid in nginx.pids())


def wakeups(pid):
    """Times the process's threads went to sleep and woke again: unlike CPU
    seconds, which a busy machine inflates, this counts the idle work."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            pass  # a thread that ended meanwhile
    return total


def peak_rss_mib(pid):
    """The process's peak resident set so far (VmHWM), in MiB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024


# File creations a second and the burst the engine may take at once, by the
# domain id's environment (the engine's own request-rate table).
CREATE_RATE = {"production": 15, "staging": 100, "daily": 150}


def create_floor(domain, creates):
    """Seconds the create-rate table alone allows for `creates` creations:
    the bucket starts full (one second's worth) and refills at the rate."""
    if domain.startswith(("daily", "client", "rgclient")):
        rate = CREATE_RATE["daily"]
    elif domain.startswith("stg"):
        rate = CREATE_RATE["staging"]
    else:
        rate = CREATE_RATE["production"]
    return max(0, creates - rate) / rate


def parse_size(text):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in mult:
        return int(float(text[:-1]) * mult[text[-1].upper()])
    return int(text)


class Rig:
    """nginx, the simulator and one signed-in engine under a fresh folder."""

    def __init__(self, name):
        self.root = os.path.join(harness.TMP_ROOT, "bench-%s-%d" % (name, os.getpid()))
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        self.cleanups = []
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)
        subprocess.run([os.path.join(e2e.PEERS, "make_tls.sh"), tls], check=True, timeout=HANG,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.nginx = e2e.Nginx(self.root, workers=STORE_WORKERS)
        self.cleanups.append(self.nginx.stop)
        self.sim = drive_sim.Simulator("--tls-cert", os.path.join(tls, "server.pem"),
                                       "--tls-key", os.path.join(tls, "server.key"), "--storage-dir", self.nginx.www)
        self.cleanups.append(self.sim.stop)
        self.sim.state(op="storage", base=self.nginx.url)
        self.sim.state(op="add_code", code="code-1", user_id=USER)
        self.sim.state(op="token", expire_time="2030-01-02T03:04:05Z")
        xdg = {k: os.path.join(self.root, "xdg", v) for k, v in
               (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"))}
        for v in xdg.values():
            os.makedirs(v)
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(tls, "ca.pem"), **xdg)
        self.engine = Engine(self.root)
        self.cleanups.append(self.engine.kill)
        self.codes = 1
        self.start()

    def start(self):
        """Starts the engine as the host does and signs in with a new code."""
        xdg = {k: self.env[k] for k in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME")}
        port = free_port()
        self.engine.start("--port", str(port),
                          "--dataPath", os.path.join(xdg["XDG_DATA_HOME"], "sylvane"),
                          "--logPath", os.path.join(xdg["XDG_STATE_HOME"], "sylvane"),
                          "--configPath", os.path.join(xdg["XDG_CONFIG_HOME"], "sylvane"), env=self.env)
        if self.engine.start_line() is None:
            raise RuntimeError("the engine printed no start line")
        self.channel = e2e.grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)])
        self.cleanups.append(self.channel.close)
        self.sign_in(self.sim.info()["tls_port"], "code-%d" % self.codes)

    def restart(self):
        self.engine.signal()
        self.codes += 1
        self.sim.state(op="add_code", code="code-%d" % self.codes, user_id=USER)
        self.start()

    def sign_in(self, tls_port, code="code-1"):
        m = e2e.pb2("auth")
        stub = e2e.grpc_mod("auth").AuthServiceStub(self.channel)
        ended = threading.Event()
        self.cleanups.append(ended.set)
        req = m.TokenRequestStream(DomainID=DOMAIN, UserID=USER, CertCode=code, Seq=1,
                                   ApiEndPoint="127.0.0.1:%d" % tls_port, AuthEndpoint="127.0.0.1:%d" % tls_port,
                                   RedirectURL="http://127.0.0.1/cb")

        def requests():
            yield req
            ended.wait()

        self.token_stream = stub.Token(requests())
        first = next(self.token_stream)
        if (first.TokenStatus, first.ErrMsg) != ("normal", ""):
            raise RuntimeError("sign-in failed: %s %s" % (first.TokenStatus, first.ErrMsg))

    def create_mapping(self, local, cloud_root):
        m = e2e.pb2("syncmapping")
        stub = e2e.grpc_mod("syncmapping").SyncMappingServiceStub(self.channel)
        return stub.CreateSyncMapping(
            m.CreateSyncMappingRequest(DomainID=DOMAIN, UserID=USER, DriveID=drive_sim.ROOT_DRIVE, LocalPath=local,
                                       SyncRootFileID=cloud_root, SyncMode="fullsync"), timeout=HANG).SyncMapping

    def cpu(self):
        return {"engine": cpu_seconds(self.engine.proc.pid), "simulator": cpu_seconds(self.sim.proc.pid),
                "nginx": nginx_cpu_seconds(self.nginx)}

    def close(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # noqa: BLE001 - tearing down what is left
                pass
        if KEEP:
            print("  kept %s" % self.root, flush=True)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def write_tree(local, sizes, per_folder=100, seed=1):
    """Files of the given sizes, `per_folder` to a folder; returns the tree
    the simulator lists once the cloud holds it."""
    rnd = random.Random(seed)
    tree = {}
    for i, size in enumerate(sizes):
        folder = "d%04d" % (i // per_folder)
        if folder not in tree:
            os.makedirs(os.path.join(local, folder))
            tree[folder] = {"type": "folder", "content_hash": ""}
        rel = "%s/f%06d.bin" % (folder, i)
        digest = hashlib.sha1()
        with open(os.path.join(local, rel), "wb") as f:
            # In pieces: one randbytes call cannot make more than 256 MiB.
            for at in range(0, size, 1 << 24):
                piece = rnd.randbytes(min(1 << 24, size - at))
                digest.update(piece)
                f.write(piece)
        tree[rel] = {"type": "file", "content_hash": digest.hexdigest().upper()}
    return tree


def sync_once(rig, local, expect, guard):
    """Seconds from CreateSyncMapping until the cloud lists `expect`, and
    the CPU seconds each process spent meanwhile."""
    cloud_root = rig.sim.state(op="add_folder", name="Sync")["file_id"]
    # Counted before the mapping exists: the engine may upload before the
    # create call returns.
    base = rig.sim.info()["files"]
    before = rig.cpu()
    begin = time.monotonic()
    rig.create_mapping(local, cloud_root)
    files = sum(1 for v in expect.values() if v["type"] == "file")
    end = begin + guard
    while True:
        # The cheap count first: listing the whole tree holds the simulator.
        if rig.sim.info()["files"] - base >= len(expect) or files == 0:
            got = {p: {"type": v["type"], "content_hash": v["content_hash"]}
                   for p, v in rig.sim.tree(cloud_root).items()}
            if got == expect:
                break
        if time.monotonic() > end:
            raise RuntimeError("hang guard: the cloud did not reach the local tree")
        time.sleep(0.2)
    took = time.monotonic() - begin
    after = rig.cpu()
    if KEEP:
        # What the engine asked when, beside its own log's timestamps.
        with open(os.path.join(rig.root, "requests.json"), "w") as f:
            json.dump([{k: r[k] for k in ("at", "path", "body")} for r in rig.sim.requests()], f, indent=0)
    return took, {k: after[k] - before[k] for k in after}


def wait_completed(rig, guard):
    """Seconds until the engine reports its one mapping "Completed" (its
    first turn done, nothing left to transfer)."""
    m = e2e.pb2("syncmapping")
    stub = e2e.grpc_mod("syncmapping").SyncMappingServiceStub(rig.channel)
    stream = stub.SyncMappingProgress(m.SyncMappingProgressRequest(DomainID=DOMAIN, UserID=USER, Interval=500),
                                      timeout=guard)
    try:
        for resp in stream:
            if any(p.SyncState == "Completed" for p in resp.ProgressInfoList):
                return
    finally:
        stream.cancel()
    raise RuntimeError("hang guard: the engine never reported its mapping completed")


def sync_seeded(rig, local, expect, guard):
    """The cloud folder holds the same tree before the mapping exists, so
    the first sync only has to match both sides: seconds until the engine
    reports the mapping completed, having uploaded nothing."""
    cloud_root = rig.sim.state(op="add_folder", name="Sync")["file_id"]
    files = {p: "" for p, v in expect.items() if v["type"] == "file"}
    if any(os.path.getsize(os.path.join(local, p)) for p in files):
        raise RuntimeError("seeding copies empty files only")
    rig.sim.state(op="add_files", parent=cloud_root, files=files)
    base = rig.sim.info()["files"]
    begin = time.monotonic()
    rig.create_mapping(local, cloud_root)
    wait_completed(rig, guard)
    took = time.monotonic() - begin
    got = {p: {"type": v["type"], "content_hash": v["content_hash"]} for p, v in rig.sim.tree(cloud_root).items()}
    if got != expect or rig.sim.info()["files"] != base:
        raise RuntimeError("the seeded cloud tree changed during the first sync")
    return took


def curl_config_text(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def curl_put(rig, local, expect, parallel):
    """Seconds for curl to PUT every file of `expect` to nginx: one curl
    process, `parallel` transfers at a time over kept connections, as the
    engine sends its uploads (a process per file would time process starts
    and new connections instead)."""
    files = [p for p, v in expect.items() if v["type"] == "file"]
    config = os.path.join(rig.root, "curl-uploads.conf")
    with open(config, "w") as f:
        for p in files:
            f.write("upload-file = %s\nurl = %s\noutput = \"/dev/null\"\n"
                    % (curl_config_text(os.path.join(local, p)),
                       curl_config_text("%s/curl/%s" % (rig.nginx.url, urllib.parse.quote(p)))))
    before = nginx_cpu_seconds(rig.nginx)
    begin = time.monotonic()
    subprocess.run(["curl", "-sSf", "--no-progress-meter", "--parallel", "--parallel-max", str(parallel),
                    "-K", config],
                   check=True, timeout=HANG * 60)
    took = time.monotonic() - begin
    for p in files:
        if not os.path.exists(os.path.join(rig.nginx.www, "curl", p)):
            raise RuntimeError("curl left out " + p)
    return took, nginx_cpu_seconds(rig.nginx) - before


def print_pair(label, daemon, daemon_cpu, curl, nginx_cpu, expect, peak_mib):
    files = sum(1 for v in expect.values() if v["type"] == "file")
    # Every file and folder is one creation.
    floor = create_floor(DOMAIN, len(expect))
    print("%s" % label)
    print("  curl -T to nginx          %9.2f s   (nginx cpu %.2f s, %d worker%s)"
          % (curl, nginx_cpu, STORE_WORKERS, "" if STORE_WORKERS == 1 else "s"))
    print("  create-rate floor         %9.2f s   (%d creations, domain %s)" % (floor, len(expect), DOMAIN))
    print("  engine first sync         %9.2f s   (cpu: engine %.2f s, simulator %.2f s, nginx %.2f s)"
          % (daemon, daemon_cpu["engine"], daemon_cpu["simulator"], daemon_cpu["nginx"]))
    print("  engine cpu per file       %9.2f ms  (peak rss %.1f MiB)"
          % (1000 * daemon_cpu["engine"] / max(1, files), peak_mib))
    print("  ratio engine/curl         %9.2f" % (daemon / curl if curl > 0 else float("nan")))
    print("  ratio engine/floor        %9.2f" % (daemon / floor if floor > 0 else float("nan")), flush=True)


def bench_sync(name, sizes, parallel, label):
    rig = Rig(name)
    try:
        local = os.path.join(rig.root, "local")
        os.makedirs(local)
        expect = write_tree(local, sizes)
        curl, nginx_cpu = curl_put(rig, local, expect, parallel)
        daemon, cpu = sync_once(rig, local, expect, HANG * 120)
        print_pair(label, daemon, cpu, curl, nginx_cpu, expect, peak_rss_mib(rig.engine.proc.pid))
    finally:
        rig.close()


def bench_idle(count, seconds, seeded):
    rig = Rig("idle")
    try:
        local = os.path.join(rig.root, "local")
        os.makedirs(local)
        # Empty files: the watch and the scans cost by count, not by size,
        # and the simulator settles empty uploads without running xz.
        expect = write_tree(local, [0] * count, per_folder=1000)
        if seeded:
            took = sync_seeded(rig, local, expect, HANG * 600)
        else:
            took, _ = sync_once(rig, local, expect, HANG * 600)
        # The first sync's tail (history, state writes) settles first.
        time.sleep(5)
        pid = rig.engine.proc.pid
        before, woke = cpu_seconds(pid), wakeups(pid)
        time.sleep(seconds)
        used, woke = cpu_seconds(pid) - before, wakeups(pid) - woke
        print("idle engine, watched mapping of %d files (first sync %.1f s%s)"
              % (count, took, ", cloud seeded with the same files" if seeded else ""))
        print("  cpu over %d s idle         %9.3f s  = %.3f %% of one core" % (seconds, used, 100 * used / seconds))
        print("  thread wake-ups            %9.1f a second" % (woke / seconds), flush=True)
    finally:
        rig.close()


def cloud_calls(requests):
    """Requests by API path, and how many of them sent or fetched bytes."""
    by_path = {}
    for r in requests:
        path = r.get("path", "").split("?")[0]
        by_path[path] = by_path.get(path, 0) + 1
    moved = sum(n for p, n in by_path.items()
                if p.startswith("/v2/file/") and any(w in p for w in ("create", "complete", "upload", "download")))
    return by_path, moved


def bench_rebuild(count):
    rig = Rig("rebuild")
    try:
        local = os.path.join(rig.root, "local")
        os.makedirs(local)
        expect = write_tree(local, [0] * count, per_folder=1000)
        before = len(rig.sim.requests())
        first = sync_seeded(rig, local, expect, HANG * 600)
        first_calls, first_moved = cloud_calls(rig.sim.requests()[before:])
        time.sleep(5)  # the first sync's tail settles
        data = os.path.join(rig.env["XDG_DATA_HOME"], "sylvane", DOMAIN, USER)
        mapping = [d for d in os.listdir(data) if d.startswith("se-")][0]
        lsnp = os.path.join(data, mapping, "lsnp")
        rig.engine.signal()
        subprocess.run(["sqlite3", lsnp, "PRAGMA wal_checkpoint(TRUNCATE);"], check=True, timeout=HANG,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["dd", "if=/dev/zero", "of=" + lsnp, "bs=4096", "seek=1", "count=1", "conv=notrunc"],
                       check=True, timeout=HANG, stderr=subprocess.DEVNULL)
        files = rig.sim.info()["files"]
        before = len(rig.sim.requests())
        begin = time.monotonic()
        rig.codes += 1
        rig.sim.state(op="add_code", code="code-%d" % rig.codes, user_id=USER)
        rig.start()
        wait_completed(rig, HANG * 600)
        took = time.monotonic() - begin
        calls, moved = cloud_calls(rig.sim.requests()[before:])
        if rig.sim.info()["files"] != files:
            raise RuntimeError("the rebuild changed the cloud's files")
        if not any(".damaged-" in n for n in os.listdir(os.path.join(data, mapping))):
            raise RuntimeError("the engine did not see the damage")
        print("rebuild of damaged snapshots of a synced mapping of %d files" % count)
        print("  seeded first sync         %9.2f s   %6d cloud calls (%d moving bytes)"
              % (first, sum(first_calls.values()), first_moved))
        print("  rebuild after the damage  %9.2f s   %6d cloud calls (%d moving bytes)  ratio %.2f"
              % (took, sum(calls.values()), moved, took / first if first > 0 else float("nan")))
        print("  first sync calls by path  %s" % json.dumps(first_calls, sort_keys=True))
        print("  rebuild calls by path     %s" % json.dumps(calls, sort_keys=True), flush=True)
    finally:
        rig.close()


def latencies(channel, calls, warmup=300):
    """p50 and p99 in microseconds of GetConfig and ListSyncMapping."""
    c, m = e2e.pb2("configuration"), e2e.pb2("syncmapping")
    get = e2e.grpc_mod("configuration").ConfigurationServiceStub(channel).GetConfig
    lst = e2e.grpc_mod("syncmapping").SyncMappingServiceStub(channel).ListSyncMapping
    out = {}
    for name, call, req in (("GetConfig", get, c.GetConfigRequest(DomainID=DOMAIN, UserID=USER)),
                            ("ListSyncMapping", lst, m.ListSyncMappingRequest(DomainID=DOMAIN, UserID=USER))):
        us = []
        for i in range(warmup + calls):
            begin = time.perf_counter()
            call(req, timeout=HANG)
            if i >= warmup:
                us.append((time.perf_counter() - begin) * 1e6)
        us.sort()
        out[name] = (us[len(us) // 2], us[len(us) * 99 // 100])
    return out


def bench_rpc(calls):
    rig = Rig("rpc")
    echo = None
    try:
        local = os.path.join(rig.root, "local")
        os.makedirs(local)
        expect = write_tree(local, [100] * 3)
        sync_once(rig, local, expect, HANG * 10)
        engine = latencies(rig.channel, calls)
        echo = subprocess.Popen([sys.executable, os.path.join(HERE, "echo_server.py")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        port = int(echo.stdout.readline())
        with e2e.grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)]) as ch:
            bare = latencies(ch, calls)
        print("unary RPC, %d calls, one python grpcio client     p50 us    p99 us" % calls)
        for name in engine:
            print("  %-16s engine                   %8.1f  %8.1f" % ((name,) + engine[name]))
            print("  %-16s bare python echo         %8.1f  %8.1f" % ((name,) + bare[name]))
            print("  %-16s ratio engine/echo        %8.2f  %8.2f"
                  % (name, engine[name][0] / bare[name][0], engine[name][1] / bare[name][1]), flush=True)
    finally:
        if echo:
            echo.stdin.close()
            echo.wait(timeout=HANG)
        rig.close()


def main():
    global DOMAIN, KEEP, STORE_WORKERS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=10000, help="small files of the first sync")
    ap.add_argument("--min-kib", type=int, default=1)
    ap.add_argument("--max-kib", type=int, default=64)
    ap.add_argument("--big-size", default="1G", help="size of the one large file (e.g. 64M)")
    ap.add_argument("--idle-files", type=int, default=100000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--idle-seeded", action="store_true",
                    help="the cloud holds the same files first: the first sync matches them instead of uploading")
    ap.add_argument("--parallel", type=int, default=5, help="curl transfers at once")
    ap.add_argument("--calls", type=int, default=3000, help="calls of each RPC")
    ap.add_argument("--rebuild-files", type=int, default=100000, help="files of the snapshot rebuild")
    ap.add_argument("--only", default="small,big,idle,rpc,rebuild")
    ap.add_argument("--domain", default=DOMAIN, help="domain id signed in with (picks the request-rate table)")
    ap.add_argument("--keep", action="store_true", help="keep each rig's folder (logs) and print where")
    ap.add_argument("--store-workers", type=int, default=STORE_WORKERS, help="nginx worker processes")
    a = ap.parse_args()
    DOMAIN = a.domain
    KEEP = a.keep
    STORE_WORKERS = max(1, a.store_workers)
    if not harness.ENGINE or not os.path.exists(harness.ENGINE):
        sys.exit("SYLVANE_ENGINE names no engine executable")
    if not shutil.which("nginx") or not shutil.which("curl"):
        sys.exit("nginx and curl are needed")
    os.makedirs(harness.TMP_ROOT, exist_ok=True)
    harness.make_stubs(os.path.join(harness.TMP_ROOT, "stubs-bench-%d" % os.getpid()))
    only = set(a.only.split(","))
    if "small" in only:
        rnd = random.Random(7)
        sizes = [rnd.randint(a.min_kib << 10, a.max_kib << 10) for _ in range(a.files)]
        bench_sync("small", sizes, a.parallel,
                   "first sync of %d files of %d to %d KiB (%.1f MiB)" % (a.files, a.min_kib, a.max_kib,
                                                                          sum(sizes) / (1 << 20)))
    if "big" in only:
        size = parse_size(a.big_size)
        bench_sync("big", [size], 1, "first sync of one file of %.1f MiB" % (size / (1 << 20)))
    if "idle" in only:
        bench_idle(a.idle_files, a.idle_seconds, a.idle_seeded)
    if "rpc" in only:
        bench_rpc(a.calls)
    if "rebuild" in only:
        bench_rebuild(a.rebuild_files)


if __name__ == "__main__":
    main()
