#!/usr/bin/env python3
"""Telemetry through the engine process, as a new user would meet it: the
engine started with an OTLP endpoint in its sylvane.toml, signed in against
the drive simulator, whose logging info names a local log-service stub. Its
log lines reach the stub, decoded there; at an orderly stop its spans and
metrics reach a local OTLP receiver over TLS with the credential's metadata.
And a minute with both peers away while the engine works: what it made
meanwhile arrives once afterwards. Waits are hang guards only."""

import calendar
import json
import os
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, SETTLE, USER, EngineRig, grpc_mod, pb2, wait_for  # noqa: E402

setUpModule = harness.require_sync_peers
HERE = os.path.dirname(os.path.abspath(__file__))
LOG_STUB = os.path.join(HERE, "..", "sdk", "logservice", "log_stub.py")
RECEIVER = os.path.join(HERE, "..", "telemetry", "otlp_receiver.py")
META = ("x-tolk-otel-ak-id", "x-tolk-otel-ak-secret", "x-tolk-otel-token", "x-tolk-otel-project",
        "x-tolk-otel-instance-id")


def start_peer(test, argv):
    proc = subprocess.Popen([sys.executable] + argv, stdout=subprocess.PIPE, text=True)
    test.addCleanup(proc.wait, HANG)
    test.addCleanup(proc.kill)
    test.addCleanup(proc.stdout.close)
    line = proc.stdout.readline()
    test.assertTrue(line.startswith("PORT "), line)
    return int(line.split()[1])


class TelemetryRig(EngineRig):
    """The engine with both telemetry peers: the log-service stub (named by
    the simulator's logging info) and the OTLP receiver (in sylvane.toml)."""

    def start_engine(self, code="code-1"):
        tls = os.path.join(self.root, "tls")
        self.stub_port = start_peer(self, [LOG_STUB, "--id", "AKID", "--secret", "AKSECRET"])
        self.calls_file = os.path.join(self.root, "otlp-calls.jsonl")
        # The receiver answers UNAVAILABLE while this file exists.
        self.otlp_down = os.path.join(self.root, "otlp-down")
        self.otlp_port = start_peer(self, [RECEIVER, "--cert", os.path.join(tls, "server.pem"), "--key",
                                           os.path.join(tls, "server.key"), "--out", self.calls_file,
                                           "--down-file", self.otlp_down])
        self.sim.state(op="logging_info", endpoint="http://127.0.0.1:%d" % self.stub_port, log_project="proj",
                       log_store="store", access_key_id="AKID", access_key_secret="AKSECRET", security_token="STS",
                       trace_instance="trace-1")
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "sylvane")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "sylvane.toml"), "w") as f:
            f.write('otlp_endpoint = "127.0.0.1:%d"\n' % self.otlp_port)
        super().start_engine(code)

    def puts(self):
        """The stub's log puts since the last look (it hands each out once)."""
        with urllib.request.urlopen("http://127.0.0.1:%d/_stub/requests" % self.stub_port, timeout=HANG) as r:
            return [x for x in json.loads(r.read()) if x["method"] == "POST" and x["path"].startswith("/logstores/")]

    def stub_resets(self, on):
        req = urllib.request.Request("http://127.0.0.1:%d/_stub/outage" % self.stub_port,
                                     data=json.dumps({"reset": on}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=HANG) as r:
            self.assertEqual(r.status, 200)

    def engine_rss_mib(self):
        with open(os.path.join(os.path.dirname(self.engine.exe), "sylvane.pid")) as f:
            pid = int(f.read().split()[0])
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        self.fail("no VmRSS for the engine")

    def otlp_calls(self):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as f:
            return [json.loads(line) for line in f]


class TelemetryThroughTheEngine(TelemetryRig):
    def test_log_lines_ship_and_spans_and_metrics_export(self):
        shipped = []

        def engine_groups():
            return [p["group"] for p in shipped if p.get("group", {}).get("Topic") == "sylvane"]

        def messages():
            return [c["Value"] for g in engine_groups() for log in g["Logs"] for c in log["Contents"]
                    if c["Key"] == "Message"]

        def got_first_line():
            shipped.extend(self.puts())
            return "InitLogger" in messages()

        # The first look before sign-in found no credential; it is kept 30 s.
        # Two workers send groups side by side, so the stub may see a later
        # group first: the line written at start must arrive in one of them.
        wait_for(got_first_line, "the engine's first log line at the log stub", guard=HANG * 3)
        for group in engine_groups():
            tags = {t["Key"]: t["Value"] for t in group["LogTags"]}
            self.assertEqual(set(tags), {"app_version", "os", "host"})
        self.assertTrue(all(p["sig_error"] is None for p in shipped), shipped[0]["sig_error"])
        self.assertEqual(shipped[0]["headers"].get("x-vorn-security-token"), "STS")

        # One finished call, so at least one span has ended before the stop.
        config = grpc_mod("configuration").ConfigurationServiceStub(self.channel)
        try:
            config.GetConfig(pb2("configuration").GetConfigRequest(DomainID="dom", UserID=USER), timeout=HANG)
        except harness.grpc.RpcError:
            pass  # the answer does not matter here, the call's span does
        self.assertEqual(self.engine.signal(signal.SIGTERM), 0)
        with open(self.calls_file) as f:
            calls = [json.loads(line) for line in f]
        methods = {c["method"] for c in calls}
        self.assertIn("/opentelemetry.proto.collector.trace.v1.TraceService/Export", methods)
        self.assertIn("/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", methods)
        for c in calls:
            self.assertEqual({k: c["metadata"].get(k) for k in META},
                             {"x-tolk-otel-ak-id": "AKID", "x-tolk-otel-ak-secret": "AKSECRET",
                              "x-tolk-otel-token": "STS", "x-tolk-otel-project": "proj",
                              "x-tolk-otel-instance-id": "trace-1"})
        spans = [s["name"] for c in calls if "resource_spans" in c["request"]
                 for rs in c["request"]["resource_spans"] for ss in rs["scope_spans"] for s in ss["spans"]]
        self.assertTrue(spans)
        metrics = {m["name"] for c in calls if "resource_metrics" in c["request"]
                   for rm in c["request"]["resource_metrics"] for sm in rm["scope_metrics"] for m in sm["metrics"]}
        self.assertIn("process.memory.usage", metrics)
        # The secrets never reach the engine's own log file.
        with open(os.path.join(self.env["XDG_STATE_HOME"], "sylvane", "sylvane.log")) as f:
            text = f.read()
        self.assertNotIn("AKSECRET", text)


# How long the receiver and the log service stay away, in real time: the
# engine's back-offs (spans 5 s doubling to 60 s, log groups 1 s doubling
# to 30 s) are its own, not set by the test.
OUTAGE_S = 60
# The bounds that would drop the oldest past them: the exporter's 2,048
# spans, the producer's 50,000 records (or 32 MB); a minute stays within.
SPAN_BOUND, RECORD_BOUND = 2048, 50000


class TelemetryThroughAnOutage(TelemetryRig):
    """Long: a minute of real time with both telemetry peers away while the
    engine syncs and answers its host, then until what waited has gone."""

    def test_a_minute_without_receiver_and_log_service_loses_nothing(self):
        shipped = []

        def ship_started():
            shipped.extend(self.puts())
            return any(p.get("group", {}).get("Topic") == "sylvane" for p in shipped)

        wait_for(ship_started, "the engine's log lines at the log stub", guard=HANG * 3)
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        self.create_mapping(local, cloud_root)
        config = grpc_mod("configuration").ConfigurationServiceStub(self.channel)

        def host_call():
            try:
                config.GetConfig(pb2("configuration").GetConfigRequest(DomainID="dom", UserID=USER), timeout=HANG)
            except harness.grpc.RpcError:
                pass  # the call's span is what counts

        host_call()
        # Once what came before has gone out, both peers go away.
        wait_for(lambda: any(not c["refused"] for c in self.otlp_calls()
                             if "resource_spans" in c["request"]), "a first span export", guard=HANG * 2)
        self.puts()  # what went out before
        open(self.otlp_down, "w").close()
        self.stub_resets(True)
        begin_ns = time.time_ns()
        rss = [self.engine_rss_mib()]
        calls = 0
        written = {}
        end = time.monotonic() + OUTAGE_S
        while time.monotonic() < end:
            host_call()
            calls += 1
            if calls % 10 == 0:
                name = "f%d.txt" % len(written)
                written[name] = "made while the telemetry peers were away %d" % len(written)
                self.write(os.path.join(local, name), written[name])
                rss.append(self.engine_rss_mib())
            time.sleep(0.5)
        end_ns = time.time_ns()
        refused_puts = self.puts()
        self.stub_resets(False)
        os.remove(self.otlp_down)
        self.assertTrue(refused_puts)
        self.assertEqual([p for p in refused_puts if not p["reset"]], [])
        self.assertTrue(any(c["refused"] for c in self.otlp_calls()))
        # The engine kept working meanwhile.
        self.wait_converged(local, cloud_root)

        # Spans: every one the receiver turned away, and every host call's,
        # arrives once.
        def spans(only_refused):
            out = []
            for c in self.otlp_calls():
                if c["refused"] != only_refused or "resource_spans" not in c["request"]:
                    continue
                for rs in c["request"]["resource_spans"]:
                    for ss in rs["scope_spans"]:
                        out.extend(ss["spans"])
            return out

        def host_spans(spans_list):
            return [x for x in spans_list if x["name"].endswith("ConfigurationService/GetConfig")
                    and begin_ns <= int(x["start_time_unix_nano"]) <= end_ns]

        wait_for(lambda: len(host_spans(spans(False))) >= calls, "the outage's spans at the receiver", SETTLE)
        accepted = spans(False)
        ids = [x["span_id"] for x in accepted]
        self.assertEqual(len(ids), len(set(ids)), "a span arrived twice")
        turned_away = {x["span_id"] for x in spans(True)}
        self.assertTrue(turned_away)
        self.assertLessEqual(len(turned_away), SPAN_BOUND)
        self.assertEqual(turned_away - set(ids), set(), "spans turned away never arrived")
        self.assertEqual(len(host_spans(accepted)), calls)

        # Records: every line the engine wrote to its own log in the minute
        # that is shipped arrives once, in some group.
        def local_lines():
            out = []
            with open(os.path.join(self.env["XDG_STATE_HOME"], "sylvane", "sylvane.log"), errors="replace") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
            return out

        def key(fields):
            return (fields.get("Timestamp"), fields.get("Message"), fields.get("Caller"))

        arrived = []

        def all_arrived():
            for p in self.puts():
                if p["reset"] or "group" not in p or p["group"].get("Topic") != "sylvane":
                    continue
                for log in p["group"]["Logs"]:
                    arrived.append(key({c["Key"]: c["Value"] for c in log["Contents"]}))
            # The log-service client's own lines stay local: they would
            # report on their own shipping.
            made = [key(x) for x in local_lines() if self.in_window(x, begin_ns, end_ns)
                    and not x.get("Caller", "").startswith("process/telemetry.cpp")]
            state["made"] = made
            return set(made) <= set(arrived)

        state = {}
        try:
            wait_for(all_arrived, "the outage's log records at the stub", SETTLE)
        except AssertionError:
            missing = set(state["made"]) - set(arrived)
            self.fail("%d of %d records never arrived, e.g. %r" % (len(missing), len(state["made"]),
                                                                   sorted(missing)[:5]))
        made = state["made"]
        self.assertGreater(len(made), 0)
        self.assertLessEqual(len(made), RECORD_BOUND)
        made_set = set(made)
        twice = [k for k in made_set if arrived.count(k) > made.count(k)]
        self.assertEqual(twice, [], "records that arrived twice")

        # Memory: what waited stayed within the bounds, and the engine's
        # resident size with it (a generous ceiling: sanitizer builds grow).
        rss.append(self.engine_rss_mib())
        print("engine RSS over the outage (MiB): %s; %d spans turned away, %d records made, %d host calls"
              % (" ".join("%.0f" % r for r in rss), len(turned_away), len(made), calls), flush=True)
        self.assertLess(max(rss) - rss[0], 256, rss)

    @staticmethod
    def in_window(fields, begin_ns, end_ns):
        ts = fields.get("Timestamp", "")
        try:
            sec, frac = ts.rstrip("Z").split(".") if "." in ts else (ts.rstrip("Z"), "0")
            t = calendar.timegm(time.strptime(sec, "%Y-%m-%dT%H:%M:%S"))
            ns = int(t) * 1_000_000_000 + int((frac + "000000000")[:9])
        except ValueError:
            return False
        return begin_ns <= ns <= end_ns


if __name__ == "__main__":
    unittest.main()
