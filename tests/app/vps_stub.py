#!/usr/bin/python3
"""A stand-in video-parse service on 127.0.0.1 for the client's test.

  vps_stub.py PB2_DIR

Prints "PORT <n>", then per request one line:
  request <mode> head=<hex of the first 16 bytes> extra=<body length - message length>
          resolution=<r> max=<m> page=<page url>
The path names the answer: /ok (one video of one fragment), /404, /204,
/code7 (code 7), /nofrag (no fragments), /garbage (not a message), /short
(under 16 bytes). The test pair reverses the bytes after the 16-byte head.
"""
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, sys.argv[1])
import vps_pb2  # noqa: E402


def sealed(message):
    return bytes(16) + message.SerializeToString()[::-1]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        mode = self.path.strip("/")
        request = vps_pb2.FLVRequestPb()
        request.ParseFromString(body[16:][::-1])
        print("request %s head=%s extra=%d resolution=%s max=%s page=%s" % (
            mode, body[:16].hex(), len(body) - len(request.SerializeToString()), request.resolution,
            request.maxResolution if request.HasField("maxResolution") else "", request.pageUrl), flush=True)
        status, payload = 200, b""
        if mode == "ok":
            response = vps_pb2.FLVResponsePb(code=0)
            response.videoList.add().fragment.add(url="http://127.0.0.1/video.flv")
            payload = sealed(response)
        elif mode == "404":
            status, payload = 404, b"not found"
        elif mode == "204":
            status = 204
        elif mode == "code7":
            payload = sealed(vps_pb2.FLVResponsePb(code=7))
        elif mode == "nofrag":
            response = vps_pb2.FLVResponsePb(code=0)
            response.videoList.add()
            payload = sealed(response)
        elif mode == "garbage":
            payload = bytes(16) + b"\xff\xfe this is no message"
        elif mode == "short":
            payload = b"\x00\x01"
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
