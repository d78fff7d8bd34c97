#!/usr/bin/env python3
"""Forward HTTP proxy for the player's free-flow tests, on 127.0.0.1.

Prints "PORT <n>" once listening. Every request it receives is appended to
the log file given as the first argument, one line each:
  <method> <target>|<Proxy-Authorization value or empty>
Absolute-form requests (GET http://host:port/path) are forwarded to the
origin with their headers (hop-by-hop ones dropped) and the answer is
relayed as it comes; CONNECT opens a tunnel to host:port.
"""
import http.client
import http.server
import select
import socket
import socketserver
import sys
import threading
import urllib.parse

LOG = sys.argv[1]
LOCK = threading.Lock()
HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "upgrade"}


def note(method, target, auth):
    with LOCK:
        with open(LOG, "a") as f:
            f.write("%s %s|%s\n" % (method, target, auth or ""))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        note("CONNECT", self.path, self.headers.get("Proxy-Authorization"))
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=30)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True

    def relay(self):
        note(self.command, self.path, self.headers.get("Proxy-Authorization"))
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or not url.hostname:
            self.send_error(400)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else None
        path = url.path + ("?" + url.query if url.query else "")
        origin = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        try:
            origin.request(self.command, path or "/", body=body, headers=headers)
            answer = origin.getresponse()
            chunked = answer.getheader("Transfer-Encoding", "").lower() == "chunked"
            self.send_response(answer.status, answer.reason)
            for k, v in answer.getheaders():
                if k.lower() not in HOP and k.lower() != "transfer-encoding":
                    self.send_header(k, v)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command == "HEAD":
                return
            while True:
                data = answer.read1(65536) if chunked else answer.read(65536)
                if not data:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (OSError, http.client.HTTPException):
            self.close_connection = True
        finally:
            origin.close()

    do_GET = relay
    do_HEAD = relay
    do_POST = relay


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
