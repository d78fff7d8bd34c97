#!/usr/bin/env python3
"""Live FLV over chunked HTTP, written by ffmpeg as it plays, on 127.0.0.1.

Prints "PORT <n>" once listening. GET /live/<name>.flv starts `ffmpeg -re`
encoding a test pattern at a constant video bit rate into FLV on its
standard output, and relays what it writes as it comes, with
Transfer-Encoding: chunked and no length, until the client goes. Every
request path is appended to the log file given as the first argument; the
second argument is the video bit rate (ffmpeg's -b:v).
"""
import http.server
import os
import socketserver
import subprocess
import sys
import threading

LOG = sys.argv[1]
RATE = sys.argv[2]
LOCK = threading.Lock()


def note(path):
    with LOCK:
        with open(LOG, "a") as f:
            f.write(path + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        note(self.path)
        if not self.path.startswith("/live/") or not self.path.split("?")[0].endswith(".flv"):
            self.send_error(404)
            return
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re",
             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
             "-b:v", RATE, "-minrate", RATE, "-maxrate", RATE, "-bufsize", RATE,
             "-x264-params", "nal-hrd=cbr", "-c:a", "aac", "-b:a", "32k",
             "-f", "flv", "pipe:1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.send_response(200)
            self.send_header("Content-Type", "video/x-flv")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            fd = ffmpeg.stdout.fileno()
            while True:
                data = os.read(fd, 65536)
                if not data:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        finally:
            ffmpeg.kill()
            ffmpeg.wait()
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
