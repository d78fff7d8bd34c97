#!/usr/bin/env python3
"""Drive-service stand-in for the drive API client's tests and benchmark.

Listens on 127.0.0.1 (free port), prints "PORT <n>", and records every
request to the API paths. Control paths (not recorded):
  POST /__script   {"path": P, "status": S, "body": text, "ctype": C,
                    "headers": {..}, "times": N}: the next N answers on P
                    (N = 0: every answer from now on)
  GET  /__requests the recorded requests, oldest first: method, path,
                    headers (list of [name, value] as received), body
                    (text, or null when the request had none)
  POST /__reset    forgets requests and scripts
Unscripted API answers: 200 with {} as application/json.
--list-page N: /v2/file/list answers a fixed page of N file items.
"""
import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StubServer(ThreadingHTTPServer):
    # Many clients connect at once in the concurrency tests; the default
    # backlog of 5 drops their handshakes under load.
    request_queue_size = 128
    daemon_threads = True

lock = threading.Lock()
requests = []
scripts = {}  # path -> list of [answer, remaining] (remaining 0: forever)
fixed = {}    # path -> answer bytes for the benchmark page


def list_page(n):
    items = []
    for i in range(n):
        items.append({
            "drive_id": "1", "domain_id": "dom", "file_id": "6512f0c6a8b%08d" % i,
            "name": "photo-%05d.jpg" % i, "type": "file", "parent_file_id": "root",
            "size": 1048576 + i, "content_hash": "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
            "content_hash_name": "sha1", "crc64_hash": "11925665548306386346",
            "created_at": "2026-12-01T08:00:00.000Z", "updated_at": "2026-12-02T09:30:15.123Z",
            "revision_id": "rev-%d" % i, "status": "available", "trashed": False,
            "category": "image", "mime_type": "image/jpeg", "file_extension": "jpg",
            "local_modified_at": "2026-11-30T10:00:00.000+08:00",
            "user_meta": "{\"app\":\"sync\"}", "labels": ["a", "b"],
            "user_tags": {"color": "red"}, "action_list": ["FILE.LIST", "FILE.DOWNLOAD"],
            "image_media_metadata": {"width": 4032, "height": 3024, "time": "2026:11:30 10:00:00"},
            "thumbnail": "https://thumb.test/t/%d?x-signature=abc" % i,
        })
    return json.dumps({"items": items, "next_marker": "marker-200"}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if "Content-Length" in self.headers:
            return self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return None

    def _answer(self, status, body, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                data = json.dumps(requests)
            self._answer(200, data)
        else:
            self._api(None)

    def do_POST(self):
        body = self._read_body()
        if self.path == "/__script":
            spec = json.loads(body)
            with lock:
                scripts.setdefault(spec["path"], []).append([spec, spec.get("times", 1)])
            self._answer(200, "{}")
        elif self.path == "/__reset":
            with lock:
                requests.clear()
                scripts.clear()
            self._answer(200, "{}")
        else:
            self._api(body)

    def _api(self, body):
        path = self.path.split("?", 1)[0]
        page = fixed.get(path)
        if page is not None:
            # The benchmark page: answered without recording, as fast as we can.
            self._answer(200, page)
            return
        with lock:
            requests.append({
                "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": None if body is None else body.decode("utf-8", "replace"),
            })
            spec = None
            queue = scripts.get(path)
            if queue:
                spec, remaining = queue[0]
                if remaining > 1:
                    queue[0][1] = remaining - 1
                elif remaining == 1:
                    queue.pop(0)
        if spec is None:
            self._answer(200, "{}")
        else:
            self._answer(spec.get("status", 200), spec.get("body", ""), spec.get("ctype", "application/json"),
                         spec.get("headers"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list-page", type=int, default=0)
    args = parser.parse_args()
    if args.list_page:
        fixed["/v2/file/list"] = list_page(args.list_page)
    server = StubServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
