#!/usr/bin/env python3
"""Scripted token service for the credential tests (instance metadata, STS,
credentials URI). Prints "PORT <n>". Replies come from DIR/replies.json:
{"<path>": {"status": 200, "body": "...", "delay_ms": 0, "verify": "hmac"|"rsa",
 "secret": "...", "pubkey": "file"}, "*": {...}} (path without query). Every
request is appended to DIR/requests.jsonl. With "verify", a request whose
Signature does not match the independent check gets 400.
Usage: token_stub.py DIR [--tls CERT KEY]
"""
import base64
import hashlib
import hmac
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StubServer(ThreadingHTTPServer):
    # Many clients connect at once in the concurrency tests; the default
    # backlog of 5 drops their handshakes under load.
    request_queue_size = 128
    daemon_threads = True

lock = threading.Lock()


def esc(s):
    return urllib.parse.quote_plus(s, safe="")


def string_to_sign(method, params):
    canon = "&".join(esc(k) + "=" + esc(params[k]) for k in sorted(params, key=lambda k: k.encode()))
    canon = canon.replace("+", "%20").replace("*", "%2A").replace("%7E", "~")
    return method + "&%2F&" + esc(canon)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        d = self.server.dir
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with lock:
            with open(os.path.join(d, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": url.path, "query": query,
                                    "headers": [[k, v] for k, v in self.headers.items()], "body": body}) + "\n")
            replies = json.load(open(os.path.join(d, "replies.json")))
        r = replies.get(url.path) or replies.get("*") or {"status": 404, "body": "no reply"}
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        status, text = r.get("status", 200), r.get("body", "")
        if r.get("verify"):
            params = dict(query)
            params.update(dict(urllib.parse.parse_qsl(body, keep_blank_values=True)))
            sig = params.pop("Signature", "")
            sts = string_to_sign(self.command, params)
            ok = False
            if r["verify"] == "hmac":
                want = base64.b64encode(hmac.new((r["secret"] + "&").encode(), sts.encode(), hashlib.sha1).digest())
                ok = hmac.compare_digest(want.decode(), sig)
            else:
                with tempfile.NamedTemporaryFile() as sf:
                    sf.write(base64.b64decode(sig))
                    sf.flush()
                    ok = subprocess.run(["openssl", "dgst", "-sha256", "-verify", r["pubkey"], "-signature", sf.name],
                                        input=sts.encode(), capture_output=True).returncode == 0
            if not ok:
                status, text = 400, "SignatureDoesNotMatch"
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Reply-Secret", "srv-secret")
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _handle


def main():
    d = sys.argv[1]
    srv = StubServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.dir = d
    if len(sys.argv) > 2 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT", srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
