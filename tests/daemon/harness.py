"""Starts the engine as the host does and talks to it.

Each engine runs from its own folder: the executable is hard-linked (or
copied) there, because the PID file lives beside the executable. Waits are
hang guards only (HANG seconds), never a measure of speed.
"""

import glob
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HANG = 60

ENGINE = os.environ.get("SYLVANE_ENGINE", "")
PROTO_DIR = os.environ.get("SYLVANE_PROTO_DIR", "")
TMP_ROOT = os.environ.get("SYLVANE_TEST_TMP", tempfile.gettempdir())
PROTO_FILES = ["auth.proto", "configuration.proto", "event_stream.proto",
               "syncmapping.proto", "transfer_task.proto", "history.proto"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_stubs(out_dir):
    """Generates the Python messages and stubs; returns the folder. The
    system's protoc with the gRPC Python plugin: the compiler bundled with
    Debian's grpc_tools (3.5) predates optional fields in proto3."""
    os.makedirs(out_dir, exist_ok=True)
    cmd = ["protoc", "-I", PROTO_DIR, "--plugin=protoc-gen-grpc_python=" + shutil.which("grpc_python_plugin"),
           "--python_out", out_dir, "--grpc_python_out", out_dir] + PROTO_FILES
    subprocess.run(cmd, check=True, timeout=HANG)
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    return out_dir


class Engine:
    """One engine folder: bin/sylvane, and the engine's own paths."""

    def __init__(self, root, name="engine"):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "bin"), exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.exe = os.path.join(self.dir, "bin", "sylvane")
        if not os.path.exists(self.exe):
            try:
                os.link(ENGINE, self.exe)
            except OSError:
                shutil.copy2(ENGINE, self.exe)
        self.pid_file = os.path.join(self.dir, "bin", "sylvane.pid")
        # A command the engine is started under (it must exec the engine).
        self.wrapper = []
        self.proc = None
        self.lines = queue.Queue()

    def run(self, *args, timeout=HANG, env=None):
        """Runs a command to its end; returns (rc, stdout)."""
        r = subprocess.run([self.exe] + list(args), cwd=self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=timeout, text=True, env=env)
        return r.returncode, r.stdout

    def start(self, *args, env=None):
        """Starts `start` in the background; read its output with next_line."""
        self.proc = subprocess.Popen(self.wrapper + [self.exe, "start"] + list(args), cwd=self.dir, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = self.proc.stdout
        self.lines = queue.Queue()  # a new one: the last run left its end mark

        def pump(q=self.lines):
            with out:
                for line in out:
                    q.put(line)
            q.put(None)

        threading.Thread(target=pump, daemon=True).start()
        return self.proc

    def next_line(self):
        """The next line of output, or None at its end."""
        return self.lines.get(timeout=HANG)

    def start_line(self):
        """Skips to the start line; None when the output ends first."""
        while True:
            line = self.next_line()
            if line is None or line.startswith("SylvaneStarted "):
                return line

    def rest(self):
        """Every remaining line, once the process has ended."""
        out = []
        while True:
            line = self.next_line()
            if line is None:
                return out
            out.append(line)

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)
        return self.proc.wait(timeout=HANG)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=HANG)

    def crash_files(self, log_dir):
        return glob.glob(os.path.join(self.dir, log_dir, "Crash_sylvane_*"))
