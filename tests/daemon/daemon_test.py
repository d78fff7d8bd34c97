#!/usr/bin/python3
"""The engine process as the host meets it: command line, configuration
file, PID file, start line, signals, and the RPC interface over grpcio."""

import importlib
import ipaddress
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, Engine, free_port  # noqa: E402

import grpc  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdk", "peers")
sys.path.insert(0, PEERS)
import drive_sim  # noqa: E402

STUBS = None


def setUpModule():
    global STUBS
    if not harness.ENGINE or not os.path.exists(harness.ENGINE):
        raise unittest.SkipTest("SYLVANE_ENGINE is not built")
    os.makedirs(harness.TMP_ROOT, exist_ok=True)
    STUBS = harness.make_stubs(os.path.join(harness.TMP_ROOT, "stubs-%d" % os.getpid()))


def pb2(name):
    return importlib.import_module(name + "_pb2")


def listening_addresses(port):
    """The local addresses of the sockets listening on the port, as `ss -ltn`
    shows them; read from the kernel's tables where ss is not installed."""
    if shutil.which("ss"):
        out = subprocess.run(["ss", "-ltnH"], stdout=subprocess.PIPE, text=True, timeout=HANG).stdout
        return [f.split()[3] for f in out.splitlines() if f.split()[3].endswith(":%d" % port)]
    found = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                addr, hexport = cols[1].split(":")
                if cols[3] != "0A" or int(hexport, 16) != port:
                    continue
                raw = bytes.fromhex(addr)
                # Each 32-bit word is printed in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                if v6:
                    ip = ipaddress.IPv6Address(raw)
                    text = "[%s]" % ("::ffff:%s" % ip.ipv4_mapped if ip.ipv4_mapped else ip)
                else:
                    text = str(ipaddress.IPv4Address(raw))
                found.append("%s:%d" % (text, port))
    return found


def channel(port):
    return grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)])


def log_records(e):
    """The engine's process log records (its --logPath is "l")."""
    try:
        with open(os.path.join(e.dir, "l", "sylvane.log")) as f:
            return [json.loads(line) for line in f if line.startswith("{")]
    except FileNotFoundError:
        return []


def excused(e):
    """How many late keep-alive requests a sleep has excused."""
    return [r.get("Message") for r in log_records(e)].count("HibernatedOccurred")


def wait_until(cond, what, guard=HANG):
    end = time.monotonic() + guard
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("hang guard: " + what)
        time.sleep(0.05)


class StreamCounter:
    """Reads a response stream on a thread of its own and counts messages."""

    def __init__(self, answers):
        self.cond = threading.Condition()
        self.n = 0
        self.statuses = []

        def pump():
            try:
                for a in answers:
                    with self.cond:
                        self.n += 1
                        self.statuses.append(a.Status)
                        self.cond.notify_all()
            except grpc.RpcError:
                pass

        threading.Thread(target=pump, daemon=True).start()

    def count(self):
        with self.cond:
            return self.n

    def wait_for(self, n):
        with self.cond:
            if not self.cond.wait_for(lambda: self.n >= n, timeout=HANG):
                raise AssertionError("hang guard: %d messages, %d seen" % (n, self.n))
            assert set(self.statuses) == {"normal"}, self.statuses


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.root = os.path.join(harness.TMP_ROOT, "%s-%d" % (self.id().split(".")[-1], os.getpid()))
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            e.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def engine(self, name="engine"):
        e = Engine(self.root, name)
        self.engines.append(e)
        return e

    def started(self, e, port=None, *extra):
        port = port or free_port()
        e.start("--port", str(port), "--dataPath", "d", "--logPath", "l", *extra)
        line = e.start_line()
        self.assertIsNotNone(line, "no start line")
        return port, line


class CommandLine(EngineCase):
    def test_version_prints_seven_lines_with_two_blanks_after_equals(self):
        rc, out = self.engine().run("version")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 7)
        self.assertEqual(lines[0], "Sylvane:")
        labels = ["Version", "OS", "ARCH", "GitTag", "ClientID", "RedirectURL"]
        for label, line in zip(labels, lines[1:]):
            self.assertRegex(line, r"^%s =  \S" % label)

    def test_no_command_prints_help_and_bad_flags_end_with_zero(self):
        e = self.engine()
        rc, out = e.run()
        self.assertEqual(rc, 0)
        for word in ("start", "stop", "version"):
            self.assertIn(word, out)
        rc, out = e.run("start", "--port", "notanumber")
        self.assertEqual(rc, 0)
        self.assertNotIn("SylvaneStarted", out)
        self.assertFalse(os.path.exists(e.pid_file))

    def test_exact_start_line_and_defaults_in_the_xdg_folders(self):
        e = self.engine()
        port = free_port()
        xdg = {k: os.path.join(self.root, "xdg", v) for k, v in
               (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"))}
        data, logs, conf = (os.path.join(xdg[k], "sylvane") for k in ("XDG_DATA_HOME", "XDG_STATE_HOME",
                                                                       "XDG_CONFIG_HOME"))
        e.start("--port", str(port), env=dict(os.environ, **xdg))
        self.assertEqual(e.start_line(), "SylvaneStarted %d %s %s %s AutoStart\n" % (port, data, logs, conf))
        self.assertTrue(os.path.isdir(data))
        self.assertTrue(os.path.isdir(logs))
        self.assertEqual(os.path.getsize(os.path.join(conf, "sylvane.toml")), 0)
        self.assertFalse(os.path.exists(os.path.join(e.dir, "Test")))
        self.assertEqual(e.signal(), 0)
        self.assertFalse(os.path.exists(e.pid_file))
        # The process log, every record tagged.
        with open(os.path.join(logs, "sylvane.log")) as f:
            records = [json.loads(x) for x in f]
        messages = [r["Message"] for r in records]
        for want in ("InitLogger", "InitTrace", "InitMetrics", "NotificationMgrStarted", "SylvaneStarted",
                     "ProcessExit", "SylvaneExit"):
            self.assertIn(want, messages)
        self.assertLess(messages.index("SylvaneStarted"), messages.index("ProcessExit"))
        started = records[messages.index("SylvaneStarted")]
        self.assertEqual((started["Port"], started["DataPath"], started["ConfigPath"]), (port, data, conf))
        self.assertEqual(records[messages.index("ProcessExit")]["Signal"], "terminated")
        for r in records:
            self.assertEqual((r["app_version"], r["os"]), (started["Version"], "linux"))
            self.assertIn("host", r)

    def test_without_xdg_variables_the_folders_are_under_home(self):
        e = self.engine()
        port = free_port()
        home = os.path.join(self.root, "home")
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        e.start("--port", str(port), env=env)
        self.assertEqual(e.start_line(), "SylvaneStarted %d %s/.local/share/sylvane %s/.local/state/sylvane "
                         "%s/.config/sylvane AutoStart\n" % (port, home, home, home))
        self.assertEqual(e.signal(), 0)

    def test_config_path_holds_the_empty_file_and_policy_is_raw(self):
        e = self.engine()
        port = free_port()
        e.start("--port=%d" % port, "--dataPath", "d", "--logPath", "l", "--configPath", "c",
                "--startPolicy", "autostart")
        self.assertEqual(e.start_line(), "SylvaneStarted %d d l c autostart\n" % port)
        self.assertEqual(os.path.getsize(os.path.join(e.dir, "c", "sylvane.toml")), 0)
        self.assertFalse(os.path.exists(os.path.join(e.dir, "d", "sylvane.toml")))
        self.assertEqual(e.signal(signal.SIGINT), 0)

    def test_flag_over_file_over_default(self):
        e = self.engine()
        file_port, flag_port = free_port(), free_port()
        os.makedirs(os.path.join(e.dir, "d"))
        with open(os.path.join(e.dir, "d", "sylvane.toml"), "w") as f:
            f.write("port = %d\nLOGPATH = \"fromfile\"\n" % file_port)
        e.start("--dataPath", "d")
        self.assertEqual(e.start_line(), "SylvaneStarted %d d fromfile  AutoStart\n" % file_port)
        socket.create_connection(("127.0.0.1", file_port), timeout=HANG).close()
        self.assertEqual(e.signal(), 0)
        e.start("--dataPath", "d", "--port", str(flag_port))
        self.assertEqual(e.start_line(), "SylvaneStarted %d d fromfile  AutoStart\n" % flag_port, e.skipped)
        self.assertEqual(e.signal(signal.SIGHUP), 0)

    def test_data_folder_named_in_the_file_is_made_and_locked(self):
        e = self.engine()
        port = free_port()
        os.makedirs(os.path.join(e.dir, "c"))
        with open(os.path.join(e.dir, "c", "sylvane.toml"), "w") as f:
            f.write('dataPath = "fromfile/data"\n')
        # The default data folder is made too: keep it inside the test's.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(e.dir, "xdg-data"))
        e.start("--port", str(port), "--logPath", "l", "--configPath", "c", env=env)
        self.assertEqual(e.start_line(), "SylvaneStarted %d fromfile/data l c AutoStart\n" % port, e.skipped)
        self.assertTrue(os.path.isfile(os.path.join(e.dir, "fromfile", "data", "sylvane.lock")))
        self.assertEqual(e.signal(), 0)

    def test_folders_that_cannot_be_made_end_with_status_one(self):
        e = self.engine()
        with open(os.path.join(e.dir, "plainfile"), "w") as f:
            f.write("x")
        cases = [(["--dataPath", "plainfile/sub"], "CreateDataPathErr"),
                 (["--dataPath", "d", "--configPath", "plainfile/sub"], "CreateConfigPathErr")]
        for paths, event in cases:
            args = ["start", "--port", str(free_port()), "--logPath", "l"] + paths
            rc, out = e.run(*args)
            self.assertEqual(rc, 1, event)
            record = json.loads(out.splitlines()[-1])
            self.assertEqual((record["Level"], record["Message"]), ("FATAL", event))
            self.assertNotIn("SylvaneStarted", out)

    def test_bad_configuration_files_fail_without_a_hang(self):
        e = self.engine()
        os.makedirs(os.path.join(e.dir, "bad"))
        with open(os.path.join(e.dir, "bad", "sylvane.toml"), "w") as f:
            f.write("port = = 1\n")
        os.makedirs(os.path.join(e.dir, "fifo"))
        os.mkfifo(os.path.join(e.dir, "fifo", "sylvane.toml"))
        for conf in ("bad", "fifo"):
            rc, out = e.run("start", "--port", str(free_port()), "--dataPath", "d", "--logPath", "l",
                            "--configPath", conf)
            self.assertEqual(rc, 1, conf)
            lines = out.splitlines()
            self.assertNotIn("SylvaneStarted", out)
            self.assertEqual(json.loads(lines[-2])["Message"], "EvtReadConfigFailed", conf)
            self.assertTrue(lines[-1].startswith("Start Sylvane Process Failed: "), conf)

    def test_tls_trust_comes_from_the_openssl_variables(self):
        e = self.engine()
        ca = os.path.join(self.root, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=test-ca", "-keyout", os.path.join(self.root, "ca.key"), "-out", ca],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=HANG)
        port = free_port()
        e.start("--port", str(port), "--dataPath", "d", "--logPath", "l", env=dict(os.environ, SSL_CERT_FILE=ca))
        self.assertIsNotNone(e.start_line())
        self.assertEqual(e.signal(), 0)
        rc, out = e.run("start", "--port", str(port), "--dataPath", "d", "--logPath", "l",
                        env=dict(os.environ, SSL_CERT_FILE=os.path.join(self.root, "ca.key")))
        self.assertEqual(rc, 1)
        self.assertEqual(out.splitlines()[-1],
                         "Start Sylvane Process Failed: SSL_CERT_FILE %s: no PEM certificate"
                         % os.path.join(self.root, "ca.key"))


class PidFile(EngineCase):
    def test_second_start_is_refused_and_the_first_keeps_its_file(self):
        e = self.engine()
        self.started(e)
        with open(e.pid_file) as f:
            self.assertEqual(f.read(), str(e.proc.pid))
        rc, out = e.run("start", "--port", str(free_port()), "--dataPath", "d2", "--logPath", "l2")
        self.assertEqual(rc, 1)
        lines = out.splitlines()
        self.assertEqual([json.loads(x)["Message"] for x in lines[:-1]], ["NewProcessFailed", "EvtAppStartFailed"])
        self.assertEqual(lines[-1], "Start Sylvane Process Failed: ERRFileAlreadyExists")
        self.assertIsNone(e.proc.poll())
        with open(e.pid_file) as f:
            self.assertEqual(f.read(), str(e.proc.pid))

    def test_two_starts_at_once_exactly_one_wins(self):
        first, second = self.engine(), self.engine()  # one executable, one PID file
        for i, e in enumerate((first, second)):
            e.start("--port", str(free_port()), "--dataPath", "d%d" % i, "--logPath", "l%d" % i)
        lines = [first.start_line(), second.start_line()]
        self.assertEqual(sum(line is not None for line in lines), 1, lines)
        loser = second if lines[0] else first
        self.assertEqual(loser.proc.wait(timeout=HANG), 1)

    def test_second_executable_on_the_same_data_folder_is_refused(self):
        # Another copy of the executable has a PID file of its own: only the
        # data folder's lock keeps it off the first engine's databases.
        first, second = self.engine("first"), self.engine("second")
        data = os.path.join(self.root, "shared-data")
        port = free_port()
        first.start("--port", str(port), "--dataPath", data, "--logPath", "l")
        self.assertIsNotNone(first.start_line(), "no start line")
        rc, out = second.run("start", "--port", str(free_port()), "--dataPath", data, "--logPath", "l")
        self.assertEqual(rc, 1, out)
        lines = out.splitlines()
        self.assertNotIn("SylvaneStarted", out)
        self.assertEqual(lines[-1], "Start Sylvane Process Failed: ErrDataPathInUse: the data folder %s is used by "
                                    "another engine (process %d)" % (data, first.proc.pid))
        self.assertEqual([json.loads(x)["Message"] for x in lines[:-1]], ["EvtAppStartFailed"])
        # The first engine serves on, its lock file still naming it.
        self.assertIsNone(first.proc.poll())
        grpc.channel_ready_future(channel(port)).result(timeout=HANG)
        with open(os.path.join(data, "sylvane.lock")) as f:
            self.assertEqual(f.read(), "%d\n" % first.proc.pid)
        # Once it has stopped, the other copy starts on the folder.
        self.assertEqual(first.signal(), 0)
        second.start("--port", str(free_port()), "--dataPath", data, "--logPath", "l")
        self.assertIsNotNone(second.start_line(), "no start line after the first stopped")

    def test_stale_files_are_replaced(self):
        e = self.engine()
        sleeper = subprocess.Popen(["sleep", "600"])
        try:
            for content in ("123456789\n", str(sleeper.pid), "999999999"):
                with open(e.pid_file, "w") as f:
                    f.write(content)
                self.started(e)
                with open(e.pid_file) as f:
                    self.assertEqual(f.read(), str(e.proc.pid), content)
                self.assertEqual(e.signal(), 0)
                self.assertFalse(os.path.exists(e.pid_file))
            self.assertIsNone(sleeper.poll(), "the other program was signalled")
        finally:
            sleeper.kill()
            sleeper.wait()

    def test_reused_pid_written_before_the_holder_started_is_stale(self):
        e = self.engine()
        self.started(e)
        # The file now predates its holder: the id was reused.
        past = time.time() - 3600
        os.utime(e.pid_file, (past, past))
        second = Engine(self.root, "engine")
        self.engines.append(second)
        # A data folder of its own: the first engine still holds "d".
        second.start("--port", str(free_port()), "--dataPath", "d2", "--logPath", "l")
        self.assertIsNotNone(second.start_line(), "no start line")
        with open(e.pid_file) as f:
            self.assertEqual(f.read(), str(second.proc.pid))

    def test_stop_sends_term_and_the_file_goes(self):
        e = self.engine()
        self.started(e)
        rc, out = e.run("stop")
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(e.proc.wait(timeout=HANG), 0)
        self.assertFalse(os.path.exists(e.pid_file))
        # Nothing running: one line and a failed status.
        rc, out = e.run("stop")
        self.assertEqual((rc, out), (1, "Stop Sylvane Process Failed: ErrProcessNotFound\n"))

    def test_killed_engine_leaves_a_file_the_next_start_replaces(self):
        e = self.engine()
        self.started(e)
        self.assertEqual(e.signal(signal.SIGKILL), -signal.SIGKILL)
        self.assertTrue(os.path.exists(e.pid_file))
        self.started(e)
        with open(e.pid_file) as f:
            self.assertEqual(f.read(), str(e.proc.pid))

    def test_stop_from_another_executable_signals_nobody(self):
        e = self.engine()
        self.started(e)
        copy = os.path.join(e.dir, "bin", "sylvane-copy")
        os.link(e.exe, copy)
        r = subprocess.run([copy, "stop"], cwd=e.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, timeout=HANG)
        self.assertEqual(r.stdout.splitlines()[-1], "Stop Sylvane Process Failed: ErrProcessNotFound")
        self.assertFalse(os.path.exists(e.pid_file))
        self.assertIsNone(e.proc.poll())

    def test_stop_with_newline_content_keeps_the_file(self):
        e = self.engine()
        with open(e.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
        rc, out = e.run("stop")
        self.assertEqual(out.splitlines()[-1], "Stop Sylvane Process Failed: ErrProcessNotFound")
        self.assertTrue(os.path.exists(e.pid_file))

    def test_taken_port_prints_the_failure_line_and_writes_a_crash_file(self):
        e = self.engine()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            rc, out = e.run("start", "--port", str(port), "--dataPath", "d", "--logPath", "l")
        self.assertEqual(rc, 1)
        self.assertNotIn("SylvaneStarted", out)
        self.assertIn("Start Sylvane Process Failed: listen tcp 127.0.0.1:%d" % port, out)
        self.assertEqual(len(e.crash_files("l")), 1)

    def test_port_out_of_range_is_refused_with_the_value_given(self):
        e = self.engine()
        for port in ("65536", "-1", "4294967297"):
            rc, out = e.run("start", "--port", port, "--dataPath", "d", "--logPath", "l")
            self.assertEqual(rc, 1)
            self.assertNotIn("SylvaneStarted", out)
            self.assertIn("Start Sylvane Process Failed: invalid port %s\n" % port, out)

    def test_port_zero_starts_on_a_free_port_the_start_line_names(self):
        e = self.engine()
        e.start("--port", "0", "--dataPath", "d", "--logPath", "l")
        line = e.start_line()
        self.assertIsNotNone(line, "no start line")
        port = int(line.split()[1])
        self.assertGreater(port, 0)
        addresses = listening_addresses(port)
        self.assertTrue(addresses)
        for addr in addresses:
            self.assertIn(addr, ("127.0.0.1:%d" % port, "[::ffff:127.0.0.1]:%d" % port))
        self.assertEqual(e.signal(), 0)


class Interface(EngineCase):
    def test_listens_on_loopback_only(self):
        e = self.engine()
        port, _ = self.started(e)
        self.assertTrue(listening_addresses(port))
        for addr in listening_addresses(port):
            self.assertIn(addr, ("127.0.0.1:%d" % port, "[::ffff:127.0.0.1]:%d" % port))

    def test_every_full_method_name_is_served(self):
        e = self.engine()
        port, _ = self.started(e)
        ch = channel(port)
        seen = 0
        for f in harness.PROTO_FILES:
            mod = pb2(f[:-len(".proto")])
            for svc in mod.DESCRIPTOR.services_by_name.values():
                for m in svc.methods:
                    path = "/proto.%s/%s" % (svc.name, m.name)
                    req_cls = getattr(mod, m.input_type.name)
                    resp_cls = getattr(mod, m.output_type.name)
                    req = req_cls()
                    for field in ("DomainID", "UserID"):
                        if field in req_cls.DESCRIPTOR.fields_by_name:
                            setattr(req, field, "dom" if field == "DomainID" else "user")
                    kw = dict(request_serializer=req_cls.SerializeToString,
                              response_deserializer=resp_cls.FromString)
                    if path == "/proto.NotifyService/KeepAlive":
                        # The end of a keep-alive stream ends the engine: its own test.
                        seen += 1
                        continue
                    if path == "/proto.AuthService/Token":
                        # A request without a code is answered on the stream itself.
                        answers = list(ch.stream_stream(path, **kw)(iter([req]), timeout=HANG))
                        self.assertEqual([(a.TokenStatus, a.ErrMsg) for a in answers],
                                         [("expired", "Request not valid")])
                        seen += 1
                        continue
                    if path == "/proto.NotifyService/ErrorNotify":
                        # Served until the host cancels: nothing to send, so it runs to the deadline.
                        with self.assertRaises(grpc.RpcError) as ctx:
                            list(ch.unary_stream(path, **kw)(req, timeout=1))
                        self.assertEqual(ctx.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
                        seen += 1
                        continue
                    with self.assertRaises(grpc.RpcError, msg=path) as ctx:
                        if not m.client_streaming and not m.server_streaming:
                            ch.unary_unary(path, **kw)(req, timeout=HANG)
                        elif not m.client_streaming:
                            list(ch.unary_stream(path, **kw)(req, timeout=HANG))
                        else:
                            list(ch.stream_stream(path, **kw)(iter([req]), timeout=HANG))
                    err = ctx.exception
                    # Nobody signed in: every unary call stops at validation, and
                    # the progress streams refuse the user themselves.
                    self.assertEqual(err.code(), grpc.StatusCode.UNKNOWN, path)
                    self.assertEqual(err.details(), "NoCredential", path)
                    seen += 1
        self.assertEqual(seen, 22)  # 17 unary methods and 5 streams
        with self.assertRaises(grpc.RpcError) as ctx:
            ch.unary_unary("/proto.NoSuchService/Nothing")(b"", timeout=HANG)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_validation_answers(self):
        e = self.engine()
        port, _ = self.started(e)
        conf = importlib.import_module("configuration_pb2_grpc")
        stub = conf.ConfigurationServiceStub(channel(port))
        m = pb2("configuration")
        cases = [("", "", "ErrDomainIDIsEmpty"), ("", "u", "ErrDomainIDIsEmpty"),
                 ("d", "", "ErrUserIDIsEmpty"), ("d", "u", "NoCredential")]
        for d, u, want in cases:
            with self.assertRaises(grpc.RpcError) as ctx:
                stub.GetConfig(m.GetConfigRequest(DomainID=d, UserID=u), timeout=HANG)
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNKNOWN)
            self.assertEqual(ctx.exception.details(), want, (d, u))
        # The access log holds the refusals.
        e.signal()
        with open(os.path.join(e.dir, "l", "access.log")) as f:
            records = [json.loads(x) for x in f]
        self.assertEqual([r["error"] for r in records if r["Message"] == "GRPCRequest"], [c[2] for c in cases])

    def test_another_user_is_refused(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to act as another user")
        e = self.engine()
        port, _ = self.started(e)
        client = ("import grpc,sys\n"
                  "ch=grpc.insecure_channel('127.0.0.1:%d',options=[('grpc.enable_http_proxy',0)])\n"
                  "try:\n"
                  "  ch.unary_unary('/proto.ConfigurationService/GetConfig')(b'',timeout=%d)\n"
                  "except grpc.RpcError as e:\n"
                  "  print(e.code().name, e.details())\n") % (port, HANG)
        env = dict(os.environ, HOME="/tmp")
        other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                sys.executable, "-c", client], stdout=subprocess.PIPE, text=True,
                               timeout=HANG, cwd="/", env=env)
        self.assertEqual(other.stdout.split()[0], "PERMISSION_DENIED")
        same = subprocess.run([sys.executable, "-c", client], stdout=subprocess.PIPE, text=True, timeout=HANG)
        self.assertEqual(same.stdout.strip(), "UNKNOWN ErrDomainIDIsEmpty")

    def test_wire_keeps_odd_numbers_and_optional_presence(self):
        cfg = pb2("configuration").UpdateConfigRequest(DomainID="d", UserID="u")
        cfg.Config.MaxFilePathDepth = 7
        upd = pb2("syncmapping").UpdateSyncMappingConfigRequest(UploadSpeedLimit=0, EnableDelete=False)
        task = pb2("transfer_task").TaskReqItem(TaskID="t", Action="upload")
        decoded = []
        for msg in (cfg, upd, task):
            r = subprocess.run(["protoc", "--decode_raw"], input=msg.SerializeToString(),
                               stdout=subprocess.PIPE, timeout=HANG, check=True)
            decoded.append(r.stdout.decode())
        self.assertEqual(re.findall(r"^(\d+)", decoded[0], re.M), ["3", "8", "9"])
        self.assertEqual(decoded[1].split(), ["5:", "0", "15:", "0"])
        self.assertEqual(re.findall(r"^(\d+)", decoded[2], re.M), ["7", "8"])
        self.assertTrue(upd.HasField("UploadSpeedLimit"))
        self.assertFalse(upd.HasField("DownloadSpeedLimit"))


class Streams(EngineCase):
    def test_keep_alive_answers_normal_and_the_hosts_end_ends_the_engine(self):
        e = self.engine()
        port, _ = self.started(e)
        m = pb2("event_stream")
        stub = importlib.import_module("event_stream_pb2_grpc").NotifyServiceStub(channel(port))
        done = threading.Event()

        def requests():
            yield m.KeepAliveRequest(DomainID="dom", UserID="u1", Timeout=0)
            done.wait(HANG)

        opened = time.monotonic()
        answers = stub.KeepAlive(requests(), timeout=HANG)
        self.assertEqual([next(answers).Status for _ in range(2)], ["normal", "normal"])
        # After the opening two, the engine sleeps a second before each send:
        # the sixth cannot have left before four seconds (a lower bound only).
        self.assertEqual([next(answers).Status for _ in range(4)], ["normal"] * 4)
        self.assertGreaterEqual(time.monotonic() - opened, 4)
        ended = time.monotonic()
        done.set()  # the host's side ends: the engine follows with status 1
        self.assertEqual(e.proc.wait(timeout=HANG), 1)
        # Three seconds after it saw the end, not before.
        self.assertGreaterEqual(time.monotonic() - ended, 3)
        with open(os.path.join(e.dir, "l", "sylvane.log")) as f:
            records = [json.loads(line) for line in f if line.startswith("{")]
        self.assertIn("KeepaliveStreamRecvEOF", [r.get("Message") for r in records])
        # The exit skips the ordered stop: the PID file stays for the next start.
        self.assertTrue(os.path.exists(e.pid_file))

    def test_late_request_exits_one_unless_the_machine_slept_in_between(self):
        # Both engines wait out one 60 s period side by side. The second is
        # stopped for a few seconds first, as a sleeping machine would be: its
        # sender sees the gap and excuses the late request.
        m = pb2("event_stream")
        late = {}
        for name in ("awake", "slept"):
            e = self.engine(name)
            port, _ = self.started(e)
            feed = queue.Queue()
            stub = importlib.import_module("event_stream_pb2_grpc").NotifyServiceStub(channel(port))
            counter = StreamCounter(stub.KeepAlive(iter(feed.get, None), timeout=HANG * 10))
            self.addCleanup(feed.put, None)
            feed.put(m.KeepAliveRequest(DomainID="dom", UserID=name, Timeout=30))  # 30 keeps 60
            late[name] = (e, feed, counter, time.monotonic())
        e, _, counter, _ = late["slept"]
        counter.wait_for(2)
        seen = counter.count()
        e.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(4)  # the gap itself: more than two send intervals
        finally:
            e.proc.send_signal(signal.SIGCONT)
        counter.wait_for(seen + 3)  # at least two sends after it woke

        # Well past one period after each request (the margin covers a slow
        # first receive), the next request arrives late.
        for name, (e, feed, _, sent) in late.items():
            time.sleep(max(0.0, sent + 70 - time.monotonic()))
            feed.put(m.KeepAliveRequest(DomainID="dom", UserID=name, Timeout=0))

        awake, feed = late["awake"][0], late["awake"][1]
        for attempt in range(3):
            wait_until(lambda: awake.proc.poll() is not None or excused(awake) > attempt, "the late request is seen")
            if awake.proc.poll() is not None:
                break
            # A loaded machine held the sender up long enough to look like a
            # sleep; that excuse is used up now, so the next late one counts.
            print("awake engine excused a late request: the machine stalled it", flush=True)
            time.sleep(70)
            feed.put(m.KeepAliveRequest(DomainID="dom", UserID="awake", Timeout=0))
        self.assertEqual(awake.proc.wait(timeout=HANG), 1)
        fatal = [r for r in log_records(awake) if r.get("Message") == "KeepAliveTimeout"]
        self.assertEqual([r["Level"] for r in fatal], ["FATAL"])
        self.assertTrue(os.path.exists(awake.pid_file))

        slept, counter = late["slept"][0], late["slept"][2]
        wait_until(lambda: excused(slept) == 1, "the late request is excused")
        now = counter.count()
        counter.wait_for(now + 2)  # still answering
        self.assertIsNone(slept.proc.poll())
        self.assertNotIn("KeepAliveTimeout", [r.get("Message") for r in log_records(slept)])
        self.assertEqual(slept.signal(), 0)
        self.assertFalse(os.path.exists(slept.pid_file))

    def test_term_with_an_open_keep_alive_stream_stops_in_order(self):
        e = self.engine()
        port, _ = self.started(e)
        m = pb2("event_stream")
        stub = importlib.import_module("event_stream_pb2_grpc").NotifyServiceStub(channel(port))
        done = threading.Event()
        self.addCleanup(done.set)

        def requests():
            yield m.KeepAliveRequest(DomainID="dom", UserID="u1", Timeout=0)
            done.wait(HANG)

        answers = stub.KeepAlive(requests(), timeout=HANG)
        self.assertEqual(next(answers).Status, "normal")
        self.assertEqual(e.signal(), 0)
        self.assertFalse(os.path.exists(e.pid_file))

    def test_sign_in_through_the_engine_against_the_token_endpoint(self):
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)
        subprocess.run([os.path.join(PEERS, "make_tls.sh"), tls], check=True, timeout=HANG)
        sim = drive_sim.Simulator("--tls-cert", os.path.join(tls, "server.pem"),
                                  "--tls-key", os.path.join(tls, "server.key"))
        self.addCleanup(sim.proc.stdout.close)
        self.addCleanup(sim.stop)
        tls_port = sim.info()["tls_port"]
        sim.state(op="add_code", code="code-1", user_id="u1")
        sim.state(op="token", expire_time="2030-01-02T03:04:05Z")
        e = self.engine()
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(tls, "ca.pem"))
        port = free_port()
        e.start("--port", str(port), "--dataPath", "d", "--logPath", "l", env=env)
        self.assertIsNotNone(e.start_line())
        m = pb2("auth")
        stub = importlib.import_module("auth_pb2_grpc").AuthServiceStub(channel(port))
        done = threading.Event()
        req = m.TokenRequestStream(DomainID="dom", UserID="u1", CertCode="code-1", Seq=5,
                                   ApiEndPoint="127.0.0.1:%d" % tls_port, AuthEndpoint="127.0.0.1:%d" % tls_port,
                                   RedirectURL="http://127.0.0.1/cb")

        def requests():
            yield req
            done.wait(HANG)

        answers = stub.Token(requests(), timeout=HANG)
        first = next(answers)
        done.set()
        self.assertEqual((first.TokenStatus, first.ErrMsg), ("normal", ""))
        self.assertEqual(first.TokenExpiredTime, "2030-01-02T03:04:05.000Z")
        self.assertEqual(first.Seq, 5)
        tokens = [r for r in sim.requests() if r["path"] == "/v2/oauth/token"]
        self.assertEqual(len(tokens), 1)
        self.assertEqual(tokens[0]["listener"], "https")
        agent = dict((k.lower(), v) for k, v in tokens[0]["headers"])["user-agent"]
        self.assertRegex(agent, r"^sylvane/[^(]+\([^;]+;[^)]*\)\[[^;]+;[0-9a-f]*\]$")
        # Signed in, the user passes validation; log-off changes nothing.
        off = stub.LogOff(m.LogOffRequest(DomainID="dom", UserID="u1"), timeout=HANG)
        self.assertEqual((off.DomainID, off.UserID, off.ErrCode), ("dom", "u1", ""))
        with self.assertRaises(grpc.RpcError) as ctx:
            stub.LogOff(m.LogOffRequest(DomainID="dom", UserID="u2"), timeout=HANG)
        self.assertEqual(ctx.exception.details(), "NoCredential")
        # Signed in, the mapping, transfer and history methods pass validation and
        # reach their controllers: no refusal of the user, no default answer.
        ch = channel(port)
        for f in ("syncmapping.proto", "transfer_task.proto", "history.proto"):
            mod = pb2(f[:-len(".proto")])
            for svc in mod.DESCRIPTOR.services_by_name.values():
                for meth in svc.methods:
                    path = "/proto.%s/%s" % (svc.name, meth.name)
                    req_cls = getattr(mod, meth.input_type.name)
                    resp_cls = getattr(mod, meth.output_type.name)
                    kw = dict(request_serializer=req_cls.SerializeToString,
                              response_deserializer=resp_cls.FromString)
                    call_req = req_cls(DomainID="dom", UserID="u1")
                    try:
                        if meth.server_streaming:
                            # Served until the host ends it, or refused at once.
                            list(ch.unary_stream(path, **kw)(call_req, timeout=1))
                        else:
                            ch.unary_unary(path, **kw)(call_req, timeout=HANG)
                    except grpc.RpcError as err:
                        self.assertIn(err.code(), (grpc.StatusCode.UNKNOWN, grpc.StatusCode.DEADLINE_EXCEEDED),
                                      path)
                        self.assertNotIn(err.details(), ("NoCredential", "method %s not implemented" % meth.name),
                                         path)
        # Every drive call the controllers made carries the sign-in's agent
        # and the user's bearer token.
        api = [r for r in sim.requests() if r["path"].startswith("/v2/") and r["path"] != "/v2/oauth/token"]
        self.assertTrue(api)
        for r in api:
            headers = dict((k.lower(), v) for k, v in r["headers"])
            self.assertEqual(headers.get("user-agent"), agent, r["path"])
            self.assertTrue(headers.get("authorization", "").startswith("Bearer "), r["path"])
        # The engine's secret never reaches its log.
        with open(os.path.join(e.dir, "l", "sylvane.log")) as f:
            log_text = f.read()
        self.assertNotIn("code-1", log_text)


    def test_expiry_and_role_change_are_pushed_on_the_token_stream(self):
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)
        subprocess.run([os.path.join(PEERS, "make_tls.sh"), tls], check=True, timeout=HANG)
        sim = drive_sim.Simulator("--tls-cert", os.path.join(tls, "server.pem"),
                                  "--tls-key", os.path.join(tls, "server.key"))
        self.addCleanup(sim.proc.stdout.close)
        self.addCleanup(sim.stop)
        tls_port = sim.info()["tls_port"]
        # A token already past its expiry: the registry announces that as
        # soon as the user's client is looked at, the sign-in's own included.
        stale = "2020-01-02T03:04:05Z"
        sim.state(op="token", expire_time=stale)
        sim.state(op="add_code", code="code-1", user_id="u1")
        e = self.engine()
        port = free_port()
        e.start("--port", str(port), "--dataPath", "d", "--logPath", "l",
                env=dict(os.environ, SSL_CERT_FILE=os.path.join(tls, "ca.pem")))
        self.assertIsNotNone(e.start_line())
        m = pb2("auth")
        feed = queue.Queue()
        self.addCleanup(feed.put, None)
        answers = importlib.import_module("auth_pb2_grpc").AuthServiceStub(channel(port)).Token(
            iter(feed.get, None), timeout=HANG * 5)

        def sign_in(code, seq):
            feed.put(m.TokenRequestStream(DomainID="dom", UserID="u1", CertCode=code, Seq=seq,
                                          ApiEndPoint="127.0.0.1:%d" % tls_port,
                                          AuthEndpoint="127.0.0.1:%d" % tls_port, RedirectURL="http://127.0.0.1/cb"))

        def pushed(status):
            """The next message with this status, and those met on the way."""
            others = []
            for msg in answers:
                if msg.TokenStatus == status:
                    return msg, others
                others.append(msg)
            self.fail("the stream ended before %r" % status)

        def answer(seq):
            """The answer to the request with this Seq (a pushed notice's Seq
            is a time in nanoseconds), and the pushed notices met on the way."""
            others = []
            for msg in answers:
                if msg.Seq == seq:
                    return msg, others
                others.append(msg)
            self.fail("the stream ended before the answer %d" % seq)

        local = os.path.join(self.root, "local")
        os.makedirs(local)
        sm = pb2("syncmapping")
        mappings = importlib.import_module("syncmapping_pb2_grpc").SyncMappingServiceStub(channel(port))

        def drive_call():
            try:
                mappings.CreateSyncMapping(
                    sm.CreateSyncMappingRequest(DomainID="dom", UserID="u1", DriveID=drive_sim.ROOT_DRIVE,
                                                LocalPath=local, SyncRootFileID="root", SyncMode="fullsync"),
                    timeout=HANG)
            except grpc.RpcError:
                pass  # refused or not: the push is what counts

        sign_in("code-1", 1)
        first, pushes = answer(1)
        self.assertEqual((first.TokenStatus, first.TokenExpiredTime, first.ErrMsg),
                         ("normal", "2020-01-02T03:04:05.000Z", ""))
        if not pushes:
            drive_call()
            expired, others = pushed("expired")
            pushes = others + [expired]
        self.assertEqual({p.TokenStatus for p in pushes}, {"expired"})
        expired = pushes[0]
        self.assertEqual((expired.DomainID, expired.UserID, expired.ErrMsg, expired.TokenExpiredTime),
                         ("dom", "u1", "", ""))
        # A pushed notice carries the time it was built, in nanoseconds.
        self.assertLess(abs(expired.Seq - time.time_ns()), 3600 * 10**9)

        # Signed in again with a lasting token, the user's drive call is
        # refused because the user's role changed: that is pushed too.
        sim.state(op="token", expire_time="2030-01-02T03:04:05Z")
        sim.state(op="add_code", code="code-2", user_id="u1")
        sign_in("code-2", 2)
        again, others = answer(2)
        self.assertEqual((again.TokenStatus, again.ErrMsg, again.TokenExpiredTime),
                         ("normal", "", "2030-01-02T03:04:05.000Z"))
        self.assertEqual({o.TokenStatus for o in others} - {"expired"}, set())
        refused = {"status": 403, "code": "Forbidden",
                   "message": "User not authorized to operate on the specified APIs UserRoleChanged"}
        for path in drive_sim.ROUTES:
            sim.script(path=path, times=1, **refused)
        drive_call()
        changed, others = pushed("user_role_changed")
        self.assertEqual({o.TokenStatus for o in others} - {"expired"}, set())
        self.assertEqual((changed.DomainID, changed.UserID, changed.ErrMsg, changed.TokenExpiredTime),
                         ("dom", "u1", "", ""))
        # The log reaches its file within a flush interval, not at once.
        wait_until(lambda: "SendTokenExpired" in [r.get("Message") for r in log_records(e)],
                   "the sent notice in the engine's log")


def flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from flatten(t)
        else:
            yield t


if __name__ == "__main__":
    # "--shard K/N" runs every N-th test from the K-th, so that CI can spread
    # the suite's waits over its cores; a new test joins a shard by itself.
    if len(sys.argv) == 3 and sys.argv[1] == "--shard":
        k, n = (int(x) for x in sys.argv[2].split("/"))
        tests = sorted(flatten(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])), key=lambda t: t.id())
        chosen = unittest.TestSuite(t for i, t in enumerate(tests) if i % n == k)
        result = unittest.TextTestRunner(verbosity=2).run(chosen)
        sys.exit(0 if result.wasSuccessful() else 1)
    unittest.main(verbosity=2)
