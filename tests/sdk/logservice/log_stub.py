#!/usr/bin/env python3
"""Local stand-in for the log service, for the log client's tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Every request outside
/_stub/ is recorded (method, raw path, headers, body size and text, a JSON body
parsed, whether it came through as a proxy request, the signature check, a
decoded put) and answered
from the script, else with 200 and "{}". Requests may arrive in absolute form
(the client proxies dotted-IPv4 endpoints through the stub itself).

Control:
  POST /_stub/script    JSON list of answers, used in order:
                        {"status": n, "body": text, "headers": {..}, "stall_ms": n,
                         "lz4_of": base64 bytes, sent as one raw LZ4 block,
                         "body_b64": base64 bytes, sent as they are}
  GET  /_stub/requests  JSON list of the recorded requests, then forgets them
  POST /_stub/outage    {"reset": bool}: while on, every request is recorded
                        ("reset": true) and its connection reset, unanswered

Signatures are checked with the key given by --id/--secret; the canonical
texts are those of the client's signer header, written here independently.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import lz4.block

HERE = os.path.dirname(os.path.abspath(__file__))


def load_model():
    out = tempfile.mkdtemp(prefix="logstub-")
    subprocess.run(["protoc", "-I", HERE, "--python_out", out, os.path.join(HERE, "log_model.proto")], check=True)
    sys.path.insert(0, out)
    import log_model_pb2  # noqa: E402
    # Loaded: the generated file is not read again, and a stub that is
    # killed leaves no folder behind.
    shutil.rmtree(out, ignore_errors=True)
    return log_model_pb2


MODEL = load_model()
from google.protobuf import json_format  # noqa: E402

ARGS = None
LOCK = threading.Lock()
SCRIPT = []
RECORDS = []
OUTAGE = {"reset": False}


def sorted_query(query):
    if not query:
        return ""
    pairs = []
    for item in query.split("&"):
        if not item:
            continue
        k, _, v = item.partition("=")
        pairs.append((k, v))
    pairs.sort()
    return "&".join(k + "=" + v for k, v in pairs)


def log_headers(headers):
    out = {}
    for k, v in headers.items():
        lk = k.lower()
        if lk.startswith("x-log-") or lk.startswith("x-vorn-"):
            out[lk] = v.strip(" \t")
    return out


def check_v1(method, path, query, headers, body):
    auth = headers.get("authorization", "")
    if not auth.startswith("LOG "):
        return "no v1 authorization"
    key_id, _, sig = auth[4:].partition(":")
    if key_id != ARGS.id:
        return "unknown key id " + key_id
    md5 = hashlib.md5(body).hexdigest().upper() if body else ""
    if md5 != headers.get("content-md5", ""):
        return "content-md5 mismatch"
    text = "\n".join([method, md5, headers.get("content-type", ""), headers.get("date", "")]) + "\n"
    for k, v in sorted(log_headers(headers).items()):
        text += k + ":" + v + "\n"
    text += path
    q = sorted_query(query)
    if q:
        text += "?" + q
    want = base64.b64encode(hmac.new(ARGS.secret.encode(), text.encode(), hashlib.sha1).digest()).decode()
    return None if hmac.compare_digest(want, sig) else "v1 signature mismatch"


def check_v4(method, path, query, headers, body):
    auth = headers.get("authorization", "")
    prefix = "TOLK4-HMAC-SHA256 Credential="
    if not auth.startswith(prefix):
        return "no v4 authorization"
    cred, _, sig = auth[len(prefix):].partition(",Signature=")
    key_id, _, scope = cred.partition("/")
    if key_id != ARGS.id:
        return "unknown key id " + key_id
    date = headers.get("x-log-date", "")
    day = date[:8]
    region = scope.split("/")[1] if scope.count("/") == 3 else ""
    if region != ARGS.region or scope != day + "/" + region + "/tolk/tolk_request":
        return "bad scope " + scope
    content_hash = hashlib.sha256(body).hexdigest()
    if headers.get("x-log-content-sha256", "") != content_hash:
        return "content hash mismatch"
    canon = log_headers(headers)
    canon["host"] = headers.get("host", "")
    if "content-type" in headers:
        canon["content-type"] = headers["content-type"]
    names = sorted(canon)
    request = method + "\n" + path + "\n" + sorted_query(query) + "\n"
    request += "".join(k + ":" + canon[k] + "\n" for k in names)
    request += "\n" + ";".join(names) + "\n" + content_hash
    to_sign = "TOLK4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hashlib.sha256(request.encode()).hexdigest()
    key = hmac.new(("tolk4" + ARGS.secret).encode(), day.encode(), hashlib.sha256).digest()
    for part in (region, "tolk", "tolk_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return None if hmac.compare_digest(want, sig) else "v4 signature mismatch"


def decode_put(headers, body):
    raw = body
    if headers.get("x-log-compresstype") == "lz4":
        raw = lz4.block.decompress(body, uncompressed_size=int(headers.get("x-log-bodyrawsize", "0")))
    group = MODEL.LogGroup()
    group.ParseFromString(raw)
    return json_format.MessageToDict(group, preserving_proto_field_name=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        target = self.path
        proxied = target.startswith("http://")
        if proxied:
            rest = target[len("http://"):]
            slash = rest.find("/")
            target = rest[slash:] if slash >= 0 else "/"
        if target.startswith("/_stub/"):
            return self.control(target, body)
        path, _, query = target.partition("?")
        headers = {k.lower(): v for k, v in self.headers.items()}
        auth = headers.get("authorization", "")
        sig_error = (check_v4 if auth.startswith("TOLK4") else check_v1)(self.command, path, query, headers, body)
        record = {"method": self.command, "path": path, "query": query, "headers": headers,
                  "body_size": len(body), "proxied": proxied, "sig_error": sig_error,
                  "header_names": list(self.headers.keys())}
        record["body_text"] = body[:4096].decode("utf-8", "replace")
        if headers.get("content-type") == "application/json" and body:
            try:
                record["json"] = json.loads(body)
            except ValueError as e:
                record["json_error"] = str(e)
        if headers.get("content-type") == "application/x-protobuf":
            try:
                record["group"] = decode_put(headers, body)
            except Exception as e:  # a bad put is recorded, not fatal
                record["decode_error"] = str(e)
        with LOCK:
            reset = OUTAGE["reset"]
            record["reset"] = reset
            RECORDS.append(record)
            answer = None if reset else (SCRIPT.pop(0) if SCRIPT else {"status": 200, "body": "{}"})
        if reset:
            # An RST in place of an answer, as a dropped route or a
            # restarting service gives.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if answer.get("stall_ms"):
            time.sleep(answer["stall_ms"] / 1000.0)
        body_out = answer.get("body", "")
        if "lz4_of" in answer:
            body_out = lz4.block.compress(base64.b64decode(answer["lz4_of"]), store_size=False)
        elif "body_b64" in answer:
            body_out = base64.b64decode(answer["body_b64"])
        self.reply(answer.get("status", 200), body_out, answer.get("headers"))

    def control(self, target, body):
        if target == "/_stub/script":
            with LOCK:
                SCRIPT.extend(json.loads(body or b"[]"))
            return self.reply(200, "{}")
        if target == "/_stub/outage":
            with LOCK:
                OUTAGE["reset"] = bool(json.loads(body or b"{}").get("reset"))
            return self.reply(200, "{}")
        if target == "/_stub/requests":
            with LOCK:
                out = json.dumps(RECORDS)
                RECORDS.clear()
            return self.reply(200, out, {"Content-Type": "application/json"})
        return self.reply(404, "{}")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--id", default="stub-id")
    p.add_argument("--secret", default="stub-secret")
    p.add_argument("--region", default="test-region-1")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
