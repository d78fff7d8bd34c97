#!/usr/bin/env python3
"""Local OTLP receiver (gRPC over TLS) for the exporters' tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Each Export call appends one
JSON line to --out: {"method", "metadata": {key: value}, "request": the
decoded request}, with trace and span ids written as hex. --mode unavailable
answers every call with UNAVAILABLE (after recording it, "refused": true);
--down-file PATH does so while PATH exists (an outage the test ends); --mode die ends
the receiver in the middle of the first call, connection and all. The messages come
from the engine's own .proto files, compiled here with protoc.

With --frames FILE the TLS is ended by a front of its own that hands the
plain HTTP/2 bytes on to the gRPC server, and writes one JSON line per
request message to FILE: {"stream", "compressed": the message's flag byte,
"head": its first bytes in hex} (a gzip body starts "1f8b").
"""
import argparse
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from concurrent import futures

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.path.normpath(os.path.join(HERE, "..", "..", "sylvane", "proto"))
FILES = [
    "opentelemetry/proto/common/v1/common.proto",
    "opentelemetry/proto/resource/v1/resource.proto",
    "opentelemetry/proto/trace/v1/trace.proto",
    "opentelemetry/proto/metrics/v1/metrics.proto",
    "opentelemetry/proto/collector/trace/v1/trace_service.proto",
    "opentelemetry/proto/collector/metrics/v1/metrics_service.proto",
]


def load():
    out = tempfile.mkdtemp(prefix="otlp-receiver-")
    subprocess.run(["protoc", "-I", PROTO, "--python_out", out] + [os.path.join(PROTO, f) for f in FILES], check=True)
    sys.path.insert(0, out)
    from opentelemetry.proto.collector.trace.v1 import trace_service_pb2
    from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2
    # Loaded: a receiver that is killed leaves no folder behind.
    shutil.rmtree(out, ignore_errors=True)
    return trace_service_pb2, metrics_service_pb2


TRACE, METRICS = load()
from google.protobuf import json_format  # noqa: E402

TRACE_METHOD = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
METRICS_METHOD = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"
LOCK = threading.Lock()
ARGS = None


def hex_ids(node):
    if isinstance(node, dict):
        for k, v in node.items():
            if k in ("trace_id", "span_id", "parent_span_id") and isinstance(v, str):
                node[k] = base64.b64decode(v).hex()
            else:
                hex_ids(v)
    elif isinstance(node, list):
        for v in node:
            hex_ids(v)


def record(method, request, context):
    body = json_format.MessageToDict(request, preserving_proto_field_name=True)
    hex_ids(body)
    down = ARGS.mode == "unavailable" or (ARGS.down_file and os.path.exists(ARGS.down_file))
    line = {"method": method, "metadata": {k: v for k, v in context.invocation_metadata()}, "request": body,
            "refused": bool(down)}
    with LOCK:
        with open(ARGS.out, "a") as f:
            f.write(json.dumps(line) + "\n")
    if down:
        context.abort(grpc.StatusCode.UNAVAILABLE, "receiver is down")
    if ARGS.mode == "die":
        os._exit(3)


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == TRACE_METHOD:
            req, resp = TRACE.ExportTraceServiceRequest, TRACE.ExportTraceServiceResponse
        elif details.method == METRICS_METHOD:
            req, resp = METRICS.ExportMetricsServiceRequest, METRICS.ExportMetricsServiceResponse
        else:
            return None
        method = details.method

        def call(request, context):
            record(method, request, context)
            return resp()

        return grpc.unary_unary_rpc_method_handler(call, request_deserializer=req.FromString,
                                                   response_serializer=resp.SerializeToString)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class FrameReader:
    """Reads the client's HTTP/2 frames as they pass and notes the first
    bytes of the first message of each stream."""

    def __init__(self, out):
        self.out, self.buf, self.streams, self.preface = out, b"", {}, False

    def feed(self, data):
        self.buf += data
        if not self.preface:
            if len(self.buf) < len(PREFACE):
                return
            self.buf, self.preface = self.buf[len(PREFACE):], True
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                return
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            if kind != 0:  # DATA only
                continue
            if flags & 0x8:  # padded
                payload = payload[1:len(payload) - payload[0]]
            seen = self.streams.get(stream, b"")
            if seen is None:
                continue
            seen += payload
            if len(seen) >= 7:
                with LOCK:
                    with open(self.out, "a") as f:
                        f.write(json.dumps({"stream": stream, "compressed": seen[0], "head": seen[5:7].hex()}) + "\n")
                self.streams[stream] = None
            else:
                self.streams[stream] = seen


def pump(src, dst, reader=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if reader:
                reader.feed(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def front(listener, context, backend_port, frames):
    while True:
        conn, _ = listener.accept()
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()
            continue
        plain = socket.create_connection(("127.0.0.1", backend_port))
        threading.Thread(target=pump, args=(tls, plain, FrameReader(frames)), daemon=True).start()
        threading.Thread(target=pump, args=(plain, tls), daemon=True).start()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--mode", default="ok")
    p.add_argument("--frames", default="")
    p.add_argument("--down-file", default="")
    ARGS = p.parse_args()
    with open(ARGS.key, "rb") as f:
        key = f.read()
    with open(ARGS.cert, "rb") as f:
        cert = f.read()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[Handler()])
    if ARGS.frames:
        backend = server.add_insecure_port("127.0.0.1:0")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        context.set_alpn_protocols(["h2"])
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        threading.Thread(target=front, args=(listener, context, backend, ARGS.frames), daemon=True).start()
    else:
        port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    print("PORT %d" % port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
