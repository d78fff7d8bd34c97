#!/usr/bin/env python3
"""Object-storage stand-in for the part transfer's tests, on 127.0.0.1.

Prints "PORT <n>" once listening. Serves 1 MiB of pattern data (byte i is
i % 251) with Range support, and misbehaves by path:
  /xml/<status>/<code>   XML error document (Message "msg-<code>", RequestId
                         "body-id") under that status
  /empty/<status>        that status, no body
  /notxml/<status>       that status, a body that is not an error document
  /status/<status>       that status with the body "page"
  /data/ok/<name>        the ranged data
  /data/short/<name>     announces the range, sends half, closes
  /data/shortlen/<name>  announces and sends one byte less than the range
  /data/long/<name>      announces and sends the range plus 10 bytes
  /data/reset<k>/<name>  the first k requests for the path send half the
                         range and reset the connection; then as ok
  /data/stall/<name>     headers and 10 bytes, then silence
  /stallhead             reads the request and never answers
  PUT /put/crc           reads the body; 200 with ETag and the CRC-64 of the body
  PUT /put/badcrc        as /put/crc, but "stores" the body with its first byte
                         flipped and answers that CRC-64
  PUT /put/plain         reads the body; 200 with ETag only
  PUT /put/expect        as /put/crc, but the ETag names the request's Expect
                         header ("-" without one); never answers 100 Continue
  GET /count/<path>      how many requests reached <path> so far
  GET /ua                the request's User-Agent header ("-" without one)
Every answer carries X-Pelk-Request-Id: hdr-id.
"""
import socket
import struct
import sys
import threading

SIZE = 1 << 20
DATA = bytes(i % 251 for i in range(SIZE))
REASONS = {200: "OK", 206: "Partial Content", 302: "Found", 308: "Permanent Redirect", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 408: "Request Timeout", 500: "Internal Server Error",
           503: "Service Unavailable", 509: "Bandwidth Limit Exceeded"}
counts = {}
lock = threading.Lock()


def _crc64_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xC96C5795D7870F42 if c & 1 else c >> 1
        table.append(c)
    return table


CRC64_TABLE = _crc64_table()


def crc64(data):
    """CRC-64 as xz computes it."""
    c = 0xFFFFFFFFFFFFFFFF
    for b in data:
        c = CRC64_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def read_request(f):
    line = f.readline()
    if not line:
        return None
    method, path, _ = line.decode().split(" ", 2)
    headers = {}
    while True:
        h = f.readline().decode()
        if h in ("\r\n", "\n", ""):
            break
        k, v = h.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    body = b""
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(body) < n:
            chunk = f.read(n - len(body))
            if not chunk:
                break
            body += chunk
    return method, path, headers, body


def head(status, length, extra=""):
    return ("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nX-Pelk-Request-Id: hdr-id\r\n%s\r\n" %
            (status, REASONS.get(status, "Other"), length, extra)).encode()


def ranged(headers):
    r = headers.get("range", "")
    if r.startswith("bytes="):
        a, b = r[6:].split("-")
        return int(a), int(b) + 1
    return 0, SIZE


def handle(conn):
    f = conn.makefile("rb")
    while True:
        req = read_request(f)
        if req is None:
            return
        method, path, headers, body = req
        with lock:
            counts[path] = counts.get(path, 0) + 1
            seen = counts[path]
        parts = path.strip("/").split("/")
        if parts[0] == "count":
            with lock:
                n = counts.get("/" + "/".join(parts[1:]), 0)
            text = str(n).encode()
            conn.sendall(head(200, len(text)) + text)
        elif parts[0] == "ua":
            text = headers.get("user-agent", "-").encode()
            conn.sendall(head(200, len(text)) + text)
        elif parts[0] == "xml":
            status, code = int(parts[1]), parts[2]
            doc = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>msg-%s</Message>"
                   "<RequestId>body-id</RequestId><HostId>host</HostId></Error>" % (code, code)).encode()
            conn.sendall(head(status, len(doc), "Content-Type: application/xml\r\n") + doc)
        elif parts[0] == "empty":
            conn.sendall(head(int(parts[1]), 0))
        elif parts[0] == "notxml":
            text = b"<html>not an error document</html>"
            conn.sendall(head(int(parts[1]), len(text)) + text)
        elif parts[0] == "status":
            conn.sendall(head(int(parts[1]), 4) + b"page")
        elif parts[0] == "stallhead":
            threading.Event().wait(600)
            return
        elif parts[0] == "put":
            extra = 'ETag: "etag-%d"\r\n' % len(body)
            if parts[1] == "expect":
                extra = 'ETag: "%s"\r\nX-Pelk-Hash-Crc64ecma: %d\r\n' % (headers.get("expect", "-"), crc64(body))
            elif parts[1] == "crc":
                extra += "X-Pelk-Hash-Crc64ecma: %d\r\n" % crc64(body)
            elif parts[1] == "badcrc":
                stored = bytes([body[0] ^ 0xFF]) + body[1:] if body else b"?"
                extra += "X-Pelk-Hash-Crc64ecma: %d\r\n" % crc64(stored)
            conn.sendall(head(200, 0, extra))
        elif parts[0] == "data":
            mode = parts[1]
            a, b = ranged(headers)
            chunk = DATA[a:b]
            if mode == "short":
                conn.sendall(head(206, len(chunk)) + chunk[:len(chunk) // 2])
                conn.close()
                return
            if mode == "shortlen":
                conn.sendall(head(206, len(chunk) - 1) + chunk[:-1])
            elif mode == "long":
                more = chunk + DATA[:10]
                conn.sendall(head(206, len(more)) + more)
            elif mode.startswith("reset") and seen <= int(mode[5:]):
                conn.sendall(head(206, len(chunk)) + chunk[:len(chunk) // 2])
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            elif mode == "stall":
                conn.sendall(head(206, len(chunk)) + chunk[:10])
                threading.Event().wait(600)
                return
            else:
                conn.sendall(head(206, len(chunk)) + chunk)
        else:
            conn.sendall(head(404, 0))


def serve(conn):
    try:
        handle(conn)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print("PORT %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
