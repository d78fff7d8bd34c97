#!/usr/bin/env python3
"""Local HTTP(S) peer for the drive API client's transport tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Paths:
  /echo...          200, JSON of the request (method, path, headers, body,
                    connection serial, client port)
  /status/NNN       status NNN; query "body" is the body, "rid" the
                    x-ca-request-id header, "ctype" the content type
  /delay/MS         waits MS milliseconds, then echoes
  /cutbody          announces 100 bytes, sends 10, closes
  /json?body=...    200 with that body as application/json
  /big?bytes=N      200 with a JSON object of N bytes, made as it is sent;
                    "chunked=1" sends it chunked, without a length
--tls CERT KEY [--client-ca CA] serves HTTPS (client certificate required
when a CA is given). --blackhole listens without ever accepting.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StubServer(ThreadingHTTPServer):
    # Many clients connect at once in the concurrency tests; the default
    # backlog of 5 drops their handshakes under load.
    request_queue_size = 128
    daemon_threads = True

conn_lock = threading.Lock()
conn_count = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with conn_lock:
            conn_count[0] += 1
            self.conn_id = conn_count[0]

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            return self.rfile.read(n)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _send(self, code, body, ctype="application/json", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        body = self._body()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/status/"):
            code = int(url.path.split("/")[2])
            extra = [("x-ca-request-id", q["rid"])] if "rid" in q else []
            self._send(code, q.get("body", "").encode(), q.get("ctype", "application/json"), extra)
            return
        if url.path == "/json":
            self._send(200, q.get("body", "").encode())
            return
        if url.path == "/big":
            self._send_big(int(q["bytes"]), q.get("chunked") == "1")
            return
        if url.path == "/cutbody":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        if url.path.startswith("/delay/"):
            time.sleep(int(url.path.split("/")[2]) / 1000.0)
        info = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "conn": self.conn_id,
            "client_port": self.client_address[1],
        }
        self._send(200, json.dumps(info).encode(), extra=[("X-Multi", "a"), ("X-Multi", "b"),
                                                          ("X-Share-Token", "srv-secret-token")])

    def _send_big(self, n, chunked):
        head, tail = b'{"pad":"', b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        block = b"a" * (1 << 20)
        left = n - len(head) - len(tail)
        try:
            self._piece(head, chunked)
            while left > 0:
                part = block[:min(left, len(block))]
                self._piece(part, chunked)
                left -= len(part)
            self._piece(tail, chunked)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client stopped reading: what the tests want
        self.close_connection = True

    def _piece(self, data, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--client-ca")
    ap.add_argument("--blackhole", action="store_true")
    a = ap.parse_args()
    if a.blackhole:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(0)
        port = s.getsockname()[1]
        fillers = []
        for _ in range(4):  # fill the accept queue so later handshakes stall
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(c)
        print("PORT", port, flush=True)
        while True:
            time.sleep(3600)
    srv = StubServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        if a.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(a.client_ca)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT", srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
