#!/usr/bin/env python3
"""Misbehaving HTTP/1.1 server for the player's request tests, on 127.0.0.1.

Prints "PORT <n>" once listening. Paths:
  /stall        headers and 100 body bytes of 10000, then silence
  /stallhead    reads the request and never answers
  /short        Content-Length 1000, 999 bytes, then close
  /cut          chunked body cut in the middle of a chunk, then close
  /accepted     202 with a 5-byte body
  /loop         302 to itself
  /noloc        302 without Location
  /local        302 to a file:// URL
  /close        200, 10 bytes, Connection: close
  /notmod       304 without a body
  /chain/<n>    302 to /chain/<n-1>; /chain/0 answers 200 "chain-end"
  /space        302 to the relative "sub dir/file.txt" (served as 200 "spaced")
  /once202/<k>  202 on the first request for k, 200 "after-202" afterwards
  /proxy407     407 Proxy Authentication Required
  /416          416 Range Not Satisfiable to every request
  /to/<n>/<url> 302 to /to/<n-1>/<url>; /to/0/<url> 302 to <url>
  /fail503/...  503 to every request; its request line, Referer and
                User-Agent are kept for /seen
  /fail500/..., /fail404/...  the same with 500 and 404
  /seen         the kept lines, one request per line ("|" between fields),
                then forgets them
With a folder as the first argument, files of that folder:
  /norange/<f>  200 with the whole file whatever the Range header says
  /cutonce/<f>  ranges served; the first request for f ends after half of
                its body, then the connection closes
  /cut40/<f>    the same, cut after 40 % of the body
  /stallcut/<f> the same, but a playlist's (.m3u8) cut comes after a 2 s
                stall
  /stallafter/<f> ranges served, but no byte past the middle of f ever
                comes: the body stalls there for good
  /stall40/<f>  as /stallafter/, but the body stalls after 40 % of f
  /reloadstall/<f> the first request for f gets it whole; every later one
                stalls for good after 40 % of the body (a live playlist
                whose reload stalls)
  /overlen/<f>  200 with a Content-Length 5000 bytes more than the asked
                bytes of f, those bytes, then silence for good
  /biglen/<f>   Content-Length 512 bytes more than f has, f's bytes, then
                close; a range from f's end on answers 416 "bytes */<size>"
  /zerostart/<f> ranges served; every answer to a request from byte 0 of f
                ends after half of its body, then the connection closes
  /starrange/<f> 206 with "Content-Range: bytes */<size>" and the bytes asked
  /short206/<f> 206 whose body is shorter than its Content-Range span, with
                a Content-Length that matches the body
  /ok/<f>       ranges served, as a well-behaved server does
  /clen/<v>/<f> 200 with "Content-Length: <v>" as given (huge, overflowing,
                negative), f's bytes, then close
  /crange/<a>-<b>~<t>/<f> 206 with "Content-Range: bytes <a>-<b>/<t>" and
                the asked bytes (Content-Length matching them); in a, b and
                t, S is the asked first byte, E the asked last one and T f's
                size, anything else is sent as written
  /fromzero/<f> every answer is "bytes 0-<last>/<size>" with f whole,
                whatever start was asked
  /overlong/<f> 206 with the asked span in Content-Range, the span's bytes,
                then 4096 bytes "Z" more, counted in Content-Length
  /replaced/<f> the origin replaces f by "v2.<f>" after the first answer:
                that one (ranges served) ends after half of its body, every
                later request gets v2.<f>
  /swap/<f>     as /replaced/, but the replacement is "same.<f>", of f's
                size; every answer names its version in ETag and
                Last-Modified, and a request whose If-Range names another
                version gets the whole current file with 200; the request
                line, Range and If-Range of each request are kept for /seen
  /swapblind/<f> the same, but If-Range is ignored
  /drip/<ms>/<f> ranges served, one body byte every <ms> milliseconds
  /longheader/<f> f's bytes after one header line of 1 MiB
  /manyheaders/<f> f's bytes after 100,000 header lines
  /cut/<mode>/... any of the modes above, but the first answer for the path
                ends after half of its body, then the connection closes, so
                that the next request starts mid-file
  /once500/<...> any of the modes above (with /cut/ too), but the first
                request for each segment (.ts) gets 500; the request line
                and Range of each request are kept for /seen
"""
import hashlib
import os
import re
import socket
import sys
import threading
import time

seen_202 = set()
seen_cut = set()
seen_500 = set()
seen_lock = threading.Lock()
seen_requests = []
files_dir = sys.argv[1] if len(sys.argv) > 1 else None


def first_time(seen, key):
    with seen_lock:
        first = key not in seen
        seen.add(key)
    return first


def serve_file(conn, head, name, honour_range, cut, fraction=0.5, stall=0.0, hold_from=None, star=False,
               short=0):
    if files_dir is None or "/" in name or name.startswith("."):
        plain(conn, b"404 Not Found")
        return True
    with open(os.path.join(files_dir, name), "rb") as f:
        data = f.read()
    start, end = 0, len(data) - 1
    match = re.search(rb"(?i)\r\nrange: *bytes=(\d+)-(\d*)", head)
    status = b"200 OK"
    extra = b""
    if honour_range and match:
        start = int(match.group(1))
        if match.group(2):
            end = min(end, int(match.group(2)))
        status = b"206 Partial Content"
        if star:
            extra = b"Content-Range: bytes */%d\r\n" % len(data)
        else:
            extra = b"Content-Range: bytes %d-%d/%d\r\n" % (start, end, len(data))
    if honour_range:
        extra += b"Accept-Ranges: bytes\r\n"
    body = data[start:end + 1][:len(data[start:end + 1]) - short]
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body))
    if hold_from is not None:
        conn.sendall(body[:max(0, hold_from - start)])
        time.sleep(3600)
        return False
    if cut:
        conn.sendall(body[:int(len(body) * fraction)])
        time.sleep(stall)
        return False
    conn.sendall(body)
    return True


def file_bytes(name):
    if files_dir is None or "/" in name or name.startswith("."):
        return None
    try:
        with open(os.path.join(files_dir, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def asked_span(head, size):
    match = re.search(rb"(?i)\r\nrange: *bytes=(\d+)-(\d*)", head)
    if match is None:
        return 0, size - 1, False
    end = size - 1
    if match.group(2):
        end = min(end, int(match.group(2)))
    return int(match.group(1)), end, True


def hostile(conn, head, path):
    """The hostile modes; None when path is none of theirs."""
    if path.startswith("/once500/"):
        path = path[len("/once500"):]
        asked = re.search(rb"(?i)\r\nrange: *([^\r]*)", head)
        with seen_lock:
            seen_requests.append(head.split(b"\r\n")[0] + b"|" + (asked.group(1) if asked else b""))
        if path.endswith(".ts") and first_time(seen_500, path):
            plain(conn, b"500 Internal Server Error")
            return True
    cut = path.startswith("/cut/")
    if cut:
        path = path[len("/cut"):]
        cut = first_time(seen_cut, path)
    parts = path.split("/")
    mode = parts[1]
    if mode not in ("ok", "clen", "crange", "fromzero", "overlong", "replaced", "swap", "swapblind", "drip",
                    "longheader", "manyheaders"):
        return None
    arg = parts[2] if len(parts) == 4 else None
    name = parts[-1]
    swapped = mode in ("swap", "swapblind")
    first = True
    if mode == "replaced" or swapped:
        first = first_time(seen_cut, path)
    if mode == "replaced" and not first:
        name = "v2." + name
    elif swapped and not first:
        name = "same." + name
    data = file_bytes(name)
    if data is None or (arg is None) != (len(parts) == 3):
        plain(conn, b"404 Not Found")
        return True
    start, end, ranged = asked_span(head, len(data))
    if start >= len(data) and mode != "crange":
        plain(conn, b"416 Range Not Satisfiable", extra=b"Content-Range: bytes */%d\r\n" % len(data))
        return True
    body = data[start:end + 1]
    status = b"206 Partial Content" if ranged else b"200 OK"
    extra = b"Accept-Ranges: bytes\r\n"
    if ranged:
        extra += b"Content-Range: bytes %d-%d/%d\r\n" % (start, end, len(data))
    if swapped:
        etag = b'"%s"' % hashlib.md5(data).hexdigest()[:16].encode()
        modified = b"Mon, 02 Jan 2023 00:00:00 GMT" if first else b"Tue, 03 Jan 2023 00:00:00 GMT"
        if_range = re.search(rb"(?i)\r\nif-range: *([^\r]*)", head)
        with seen_lock:
            asked = re.search(rb"(?i)\r\nrange: *([^\r]*)", head)
            seen_requests.append(b"|".join([head.split(b"\r\n")[0], asked.group(1) if asked else b"",
                                            if_range.group(1) if if_range else b""]))
        if mode == "swap" and if_range and if_range.group(1) not in (etag, modified):
            start, end, ranged = 0, len(data) - 1, False
            body = data
            status = b"200 OK"
            extra = b"Accept-Ranges: bytes\r\n"
        extra += b"ETag: " + etag + b"\r\nLast-Modified: " + modified + b"\r\n"
    if mode == "clen":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + arg.encode() + b"\r\n\r\n" + data)
        return False
    if mode == "crange":
        first_last, total = arg.split("~")
        first, last = first_last.split("-", 1)
        token = {"S": str(start), "E": str(end), "T": str(len(data))}
        spec = "%s-%s/%s" % (token.get(first, first), token.get(last, last), token.get(total, total))
        status = b"206 Partial Content"
        extra = b"Accept-Ranges: bytes\r\nContent-Range: bytes " + spec.encode() + b"\r\n"
    elif mode == "fromzero":
        body = data
        status = b"206 Partial Content"
        extra = b"Accept-Ranges: bytes\r\nContent-Range: bytes 0-%d/%d\r\n" % (len(data) - 1, len(data))
    elif mode == "overlong":
        body += b"Z" * 4096
    elif mode == "longheader":
        extra += b"X-Long: " + b"h" * (1 << 20) + b"\r\n"
    elif mode == "manyheaders":
        extra += b"".join(b"X-Many-%d: v\r\n" % i for i in range(100000))
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body))
    if cut or ((mode == "replaced" or swapped) and first):
        conn.sendall(body[:len(body) // 2])
        return False
    if mode == "drip":
        for i in range(len(body)):
            time.sleep(int(arg) / 1000.0)
            conn.sendall(body[i:i + 1])
        return True
    conn.sendall(body)
    return True


def plain(conn, status, body=b"", extra=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def respond(conn, path, head=b""):
    handled = hostile(conn, head, path)
    if handled is not None:
        return handled
    if path.startswith("/norange/"):
        return serve_file(conn, head, path[len("/norange/"):], False, False)
    if path.startswith("/cutonce/"):
        name = path[len("/cutonce/"):]
        return serve_file(conn, head, name, True, first_time(seen_cut, name))
    if path.startswith("/cut40/"):
        name = path[len("/cut40/"):]
        return serve_file(conn, head, name, True, first_time(seen_cut, path), 0.4)
    if path.startswith("/stallcut/"):
        name = path[len("/stallcut/"):]
        # Only the playlist stalls: a stall before each segment's cut tells
        # nothing more and costs two seconds a segment.
        return serve_file(conn, head, name, True, first_time(seen_cut, path), 0.4,
                          2.0 if name.endswith(".m3u8") else 0.0)
    if path.startswith("/stallafter/"):
        name = path[len("/stallafter/"):]
        size = os.path.getsize(os.path.join(files_dir, name)) if files_dir and "/" not in name else 0
        return serve_file(conn, head, name, True, False, hold_from=size // 2)
    if path.startswith("/stall40/"):
        name = path[len("/stall40/"):]
        size = os.path.getsize(os.path.join(files_dir, name)) if files_dir and "/" not in name else 0
        return serve_file(conn, head, name, True, False, hold_from=size * 2 // 5)
    if path.startswith("/reloadstall/"):
        name = path[len("/reloadstall/"):]
        size = os.path.getsize(os.path.join(files_dir, name)) if files_dir and "/" not in name else 0
        if first_time(seen_cut, path):
            return serve_file(conn, head, name, True, False)
        return serve_file(conn, head, name, True, False, hold_from=size * 2 // 5)
    if path.startswith("/overlen/"):
        name = path[len("/overlen/"):]
        data = file_bytes(name)
        if data is None:
            plain(conn, b"404 Not Found")
            return True
        start, end, ranged = asked_span(head, len(data))
        if start >= len(data):
            plain(conn, b"416 Range Not Satisfiable", extra=b"Content-Range: bytes */%d\r\n" % len(data))
            return True
        body = data[start:end + 1]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(body) + 5000) + body)
        time.sleep(3600)
        return False
    if path.startswith("/zerostart/"):
        name = path[len("/zerostart/"):]
        match = re.search(rb"(?i)\r\nrange: *bytes=(\d+)-", head)
        return serve_file(conn, head, name, True, match is None or int(match.group(1)) == 0)
    if path.startswith("/starrange/"):
        return serve_file(conn, head, path[len("/starrange/"):], True, False, star=True)
    if path.startswith("/short206/"):
        return serve_file(conn, head, path[len("/short206/"):], True, False, short=100)
    if path.startswith("/biglen/"):
        name = path[len("/biglen/"):]
        if files_dir is None or "/" in name or name.startswith("."):
            plain(conn, b"404 Not Found")
            return True
        with open(os.path.join(files_dir, name), "rb") as f:
            data = f.read()
        match = re.search(rb"(?i)\r\nrange: *bytes=(\d+)-(\d*)", head)
        start = int(match.group(1)) if match else 0
        if start >= len(data):
            plain(conn, b"416 Range Not Satisfiable", extra=b"Content-Range: bytes */%d\r\n" % len(data))
            return True
        if match:
            status = b"206 Partial Content"
            extra = b"Content-Range: bytes %d-%d/%d\r\n" % (start, len(data) + 511, len(data) + 512)
        else:
            status = b"200 OK"
            extra = b""
        conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" %
                     (len(data) + 512 - start) + data[start:])
        return False
    failing = re.match(r"/fail(404|500|503)/", path)
    if failing:
        lines = head.split(b"\r\n")
        kept = [lines[0]] + [l for l in lines[1:] if l.lower().startswith((b"referer:", b"user-agent:"))]
        with seen_lock:
            seen_requests.append(b"|".join(kept))
        reasons = {"404": b"Not Found", "500": b"Internal Server Error", "503": b"Service Unavailable"}
        plain(conn, failing.group(1).encode() + b" " + reasons[failing.group(1)])
        return True
    if path == "/seen":
        with seen_lock:
            body = b"".join(r + b"\n" for r in seen_requests)
            seen_requests.clear()
        plain(conn, b"200 OK", body)
        return True
    if path == "/416":
        plain(conn, b"416 Range Not Satisfiable", extra=b"Content-Range: bytes */0\r\n")
        return True
    if path.startswith("/to/"):
        n, target = path[len("/to/"):].split("/", 1)
        n = int(n)
        location = target if n == 0 else "/to/%d/%s" % (n - 1, target)
        plain(conn, b"302 Found", extra=b"Location: " + location.encode() + b"\r\n")
        return True
    if path == "/stall":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"s" * 100)
        time.sleep(3600)
    elif path == "/stallhead":
        time.sleep(3600)
    elif path == "/short":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 999)
    elif path == "/cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + b"c" * 50)
    elif path == "/accepted":
        conn.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nhello")
        return True
    elif path == "/loop":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
        return True
    elif path == "/noloc":
        conn.sendall(b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")
        return True
    elif path == "/local":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n")
        return True
    elif path == "/notmod":
        conn.sendall(b"HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n")
        return True
    elif path.startswith("/chain/"):
        n = int(path[len("/chain/"):])
        if n == 0:
            plain(conn, b"200 OK", b"chain-end")
        else:
            plain(conn, b"302 Found", extra=b"Location: /chain/%d\r\n" % (n - 1))
        return True
    elif path == "/space":
        plain(conn, b"302 Found", extra=b"Location: sub dir/file.txt\r\n")
        return True
    elif path == "/sub%20dir/file.txt":
        plain(conn, b"200 OK", b"spaced")
        return True
    elif path.startswith("/once202/"):
        with seen_lock:
            first = path not in seen_202
            seen_202.add(path)
        if first:
            plain(conn, b"202 Accepted", b"wait")
        else:
            plain(conn, b"200 OK", b"after-202")
        return True
    elif path == "/proxy407":
        plain(conn, b"407 Proxy Authentication Required", extra=b"Proxy-Authenticate: Basic realm=\"p\"\r\n")
        return True
    elif path == "/close":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789")
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True
    return False


def serve(conn):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            path = head.split(b"\r\n")[0].split(b" ")[1].decode()
            if not respond(conn, path, head):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
