#!/usr/bin/env python3
"""Stands in for the statistics service: accepts POSTed JSON on 127.0.0.1,
appends each body as one line to the file given as the only argument, and
answers 200. Prints "PORT <n>" once it listens."""
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


class Sink(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(sys.argv[1], "ab") as out:
            out.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Sink)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
