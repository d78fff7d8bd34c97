#!/usr/bin/env python3
"""Telemetry through the engine process, as a new user would meet it: the
engine started with an OTLP endpoint in its sylvane.toml, signed in against
the drive simulator, whose logging info names a local log-service stub. Its
log lines reach the stub, decoded there; at an orderly stop its spans and
metrics reach a local OTLP receiver over TLS with the credential's metadata.
Waits are hang guards only."""

import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, USER, EngineRig, grpc_mod, pb2, wait_for  # noqa: E402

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


class TelemetryThroughTheEngine(EngineRig):
    def start_engine(self, code="code-1"):
        tls = os.path.join(self.root, "tls")
        self.stub_port = start_peer(self, [LOG_STUB, "--id", "AKID", "--secret", "AKSECRET"])
        self.calls_file = os.path.join(self.root, "otlp-calls.jsonl")
        self.otlp_port = start_peer(self, [RECEIVER, "--cert", os.path.join(tls, "server.pem"), "--key",
                                           os.path.join(tls, "server.key"), "--out", self.calls_file])
        self.sim.state(op="logging_info", endpoint="http://127.0.0.1:%d" % self.stub_port, log_project="proj",
                       log_store="store", access_key_id="AKID", access_key_secret="AKSECRET", security_token="STS",
                       trace_instance="trace-1")
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "sylvane")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "sylvane.toml"), "w") as f:
            f.write('otlp_endpoint = "127.0.0.1:%d"\n' % self.otlp_port)
        super().start_engine(code)

    def puts(self):
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/_stub/requests" % self.stub_port, timeout=HANG) as r:
            return [x for x in json.loads(r.read()) if x["method"] == "POST" and x["path"].startswith("/logstores/")]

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


if __name__ == "__main__":
    unittest.main()
