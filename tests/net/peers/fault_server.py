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
"""
import socket
import sys
import threading
import time

seen_202 = set()
seen_lock = threading.Lock()


def plain(conn, status, body=b"", extra=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def respond(conn, path):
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
            if not respond(conn, path):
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
