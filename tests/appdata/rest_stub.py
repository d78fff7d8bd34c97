#!/usr/bin/env python3
"""A stand-in for the drive REST service of the player app, on 127.0.0.1.

Usage: rest_stub.py <script.json> <requests.jsonl>
Prints "PORT <n>" once listening. The script is a list of rules
{"path": "/v2/user/get", "auth": optional header value to match,
 "answers": [{"status": 200, "json": {...}} | {"status": 503, "text": "...",
 "content_type": "text/html"}, "delay_ms": n, "echo": [body keys copied into
 the answer]]}; the first rule whose path
(and auth, when given) matches answers with its next answer, the last one
repeating; "{base}" in an answer's text or JSON stands for the stub's own
address (http://127.0.0.1:<port>). GET requests are answered the same way ("latin1": true sends "text" as
bytes 0-255). Unmatched requests get 404 {"code": "NotFound"}. Every request is
appended to the requests file as one JSON line {"path", "headers", "body"}.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT = json.load(open(sys.argv[1]))
RECORD = sys.argv[2]
LOCK = threading.Lock()
USED = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("latin-1")
        headers = {k.lower(): v for k, v in self.headers.items()}
        with LOCK:
            with open(RECORD, "a") as out:
                out.write(json.dumps({"path": self.path, "headers": headers, "body": body}) + "\n")
            answer = None
            for index, rule in enumerate(SCRIPT):
                if rule["path"] != self.path:
                    continue
                if "auth" in rule and headers.get("authorization") != rule["auth"]:
                    continue
                n = USED.get(index, 0)
                USED[index] = n + 1
                answers = rule["answers"]
                answer = answers[min(n, len(answers) - 1)]
                break
        if answer is None:
            answer = {"status": 404, "json": {"code": "NotFound", "message": "no rule"}}
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if "json" in answer:
            payload = dict(answer["json"]) if isinstance(answer["json"], dict) else answer["json"]
            # "echo": keys copied from the request body into the answer.
            for key in answer.get("echo", []):
                if isinstance(body, dict) and key in body:
                    payload[key] = body[key]
            data = json.dumps(payload).replace("{base}", BASE).encode()
            kind = "application/json"
        else:
            text = answer.get("text", "").replace("{base}", BASE)
            data = text.encode("latin-1" if answer.get("latin1") else "utf-8")
            kind = answer.get("content_type", "text/plain")
        self.send_response(answer.get("status", 200))
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
BASE = "http://127.0.0.1:%d" % server.server_address[1]
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
