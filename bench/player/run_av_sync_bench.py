#!/usr/bin/env python3
"""Lip sync through a paced device, beside ffplay.

A PulseAudio server of its own plays into a null sink at 48 kHz; the player
(the C host over the library) and ffplay both reach it through ALSA's pulse
plug-in (an .asoundrc in their HOME). The clip shows a white picture at 1 s
and 2 s while a beep starts at the same instants. The beep's arrival at the
null sink's monitor, recorded here, against the monotonic time the picture
was handed over for display: the host's render call, and ffplay's
SDL_RenderPresent after it uploaded the white picture (seen by a small
preloaded shim). Prints min/median/max of the offsets (beep after flash, ms)
per player. Figures only; nothing is asserted.

  bench/player/run_av_sync_bench.py BUILD_DIR [PLAYS=20] [AUDIO_CODEC=aac]
"""

import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
MARKS = (1.0, 2.0)

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int uploadedWhite = 0, shownWhite = 0;
static FILE* out = NULL;

static long long nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

/* The clip is 64 pixels wide: the mean of the first rows' luma tells. */
static int whiteLuma(const uint8_t* y, int pitch) {
  long sum = 0;
  for (int row = 0; row < 8; ++row)
    for (int x = 0; x < 64; ++x) sum += y[row * pitch + x];
  return sum / (8 * 64) > 128;
}

int SDL_UpdateYUVTexture(void* texture, const void* rect, const uint8_t* y, int yp, const uint8_t* u, int up,
                         const uint8_t* v, int vp) {
  static int (*real)(void*, const void*, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_UpdateYUVTexture");
  uploadedWhite = whiteLuma(y, yp);
  return real(texture, rect, y, yp, u, up, v, vp);
}

/* Pictures the renderer cannot take as YUV are converted into a locked
 * texture (BGRA here: four bytes a pixel). */
static uint8_t* lockedPixels = NULL;
static int lockedPitch = 0;

int SDL_LockTexture(void* texture, const void* rect, void** pixels, int* pitch) {
  static int (*real)(void*, const void*, void**, int*);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_LockTexture");
  int result = real(texture, rect, pixels, pitch);
  lockedPixels = result == 0 ? (uint8_t*)*pixels : NULL;
  lockedPitch = result == 0 ? *pitch : 0;
  return result;
}

void SDL_UnlockTexture(void* texture) {
  static void (*real)(void*);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_UnlockTexture");
  if (lockedPixels != NULL && lockedPitch >= 256) {
    long sum = 0;
    for (int row = 0; row < 8; ++row)
      for (int x = 0; x < 256; ++x) sum += lockedPixels[row * lockedPitch + x];
    uploadedWhite = sum / (8 * 256) > 128;
  }
  lockedPixels = NULL;
  real(texture);
}

int SDL_UpdateTexture(void* texture, const void* rect, const void* pixels, int pitch) {
  static int (*real)(void*, const void*, const void*, int);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_UpdateTexture");
  if (pitch >= 256) {
    const uint8_t* p = pixels;
    long sum = 0;
    for (int row = 0; row < 8; ++row)
      for (int x = 0; x < 256; ++x) sum += p[row * pitch + x];
    uploadedWhite = sum / (8 * 256) > 128;
  }
  return real(texture, rect, pixels, pitch);
}

void SDL_RenderPresent(void* renderer) {
  static void (*real)(void*);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_RenderPresent");
  real(renderer);
  if (uploadedWhite && !shownWhite) {
    if (!out) out = fopen(getenv("FLASH_LOG"), "w");
    fprintf(out, "%lld\n", nowUs());
    fflush(out);
  }
  shownWhite = uploadedWhite;
}
"""


class Recorder:
    """parec from the monitor; every read stamped with the time it returned."""

    def __init__(self, server, device):
        self.proc = subprocess.Popen(
            ["parec", "--server=" + server, "--device=" + device, "--latency-msec=2", "--format=s16le",
             "--rate=%d" % RATE, "--channels=1", "--raw"], stdout=subprocess.PIPE, bufsize=0)
        self.chunks = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            data = self.proc.stdout.read(4096)
            if not data:
                return
            self.chunks.append((time.clock_gettime(time.CLOCK_MONOTONIC), data))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join()

    def onsets(self, start, end):
        found, quiet = [], None
        for at_read, data in self.chunks:
            samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
            n = len(samples)
            for i, s in enumerate(samples):
                at = at_read - (n - i) / RATE
                if abs(s) < 8000:
                    if quiet is None:
                        quiet = at
                    continue
                if quiet is not None and at - quiet >= 0.3 and start <= at <= end:
                    found.append(at)
                quiet = None
        return found


def host_flashes(work):
    frames = open(os.path.join(work, "frames.raw"), "rb").read()
    size = 64 * 48 * 4
    found, white, index = [], False, 0
    for line in open(os.path.join(work, "out.txt")):
        parts = line.split()
        if len(parts) != 4 or parts[0] != "frame":
            continue
        picture = frames[index * size:(index + 1) * size]
        now = len(picture) == size and sum(picture) / size > 128
        if now and not white:
            found.append(int(parts[3]) / 1e6)
        white, index = now, index + 1
    return found


def summary(name, offsets):
    if not offsets:
        print("%-8s no measurement" % name)
        return
    print("%-8s %3d marks: min %7.1f ms  median %7.1f ms  max %7.1f ms" %
          (name, len(offsets), min(offsets), statistics.median(offsets), max(offsets)))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 64
    build = os.path.abspath(sys.argv[1])
    plays = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    codec = sys.argv[3] if len(sys.argv) > 3 else "aac"
    host = os.path.join(build, "tests", "ostreo_chost_player")
    work = tempfile.mkdtemp(prefix="avsync_bench_")
    server_proc = None
    try:
        with open(os.path.join(work, "default.pa"), "w") as f:
            f.write("load-module module-null-sink sink_name=avsync rate=48000 channels=2\n"
                    "load-module module-native-protocol-unix auth-anonymous=1 socket=%s/native\n"
                    "set-default-sink avsync\n" % work)
        env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, PULSE_RUNTIME_PATH=work, PULSE_STATE_PATH=work,
                   PULSE_CONFIG_PATH=work)
        server_proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
             "-F", os.path.join(work, "default.pa")], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = "unix:%s/native" % work
        for _ in range(300):
            if subprocess.run(["pactl", "--server=" + server, "info"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            print("the PulseAudio server did not start")
            return 1
        with open(os.path.join(work, ".asoundrc"), "w") as f:
            f.write('pcm.!default { type pulse server "%s" }\nctl.!default { type pulse server "%s" }\n' %
                    (server, server))
        ext = "mp4" if codec == "aac" else "mkv"
        clip = os.path.join(work, "clip." + ext)
        flashes = "+".join("between(T,%f,%f)" % (m, m + 0.039) for m in MARKS)
        beeps = "+".join("between(t,%f,%f)" % (m, m + 0.06) for m in MARKS)
        subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=3", "-f",
             "lavfi", "-i", "aevalsrc='if(%s,0.8*sin(2*PI*1000*t),0)':s=48000:d=3" % beeps, "-vf",
             "format=yuv420p,geq=lum='if(%s,235,16)':cb=128:cr=128" % flashes, "-c:v", "libx264", "-preset",
             "veryfast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", codec, "-ac", "2", clip], check=True)
        shim = os.path.join(work, "flash_shim.so")
        with open(os.path.join(work, "flash_shim.c"), "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(work, "flash_shim.c"), "-ldl"],
                       check=True)

        recorder = Recorder(server, "avsync.monitor")
        time.sleep(0.5)
        results = {"player": [], "ffplay": []}
        run_env = dict(os.environ, HOME=work, XDG_CACHE_HOME=os.path.join(work, "xdg"))
        for play in range(plays):
            start = time.clock_gettime(time.CLOCK_MONOTONIC)
            subprocess.run([host, clip, "frames.raw", "log.txt"], cwd=work, env=run_env,
                           stdout=open(os.path.join(work, "out.txt"), "w"), stderr=subprocess.DEVNULL)
            end = time.clock_gettime(time.CLOCK_MONOTONIC)
            shown = host_flashes(work)
            heard = recorder.onsets(start, end)
            if len(shown) == len(heard) == len(MARKS):
                results["player"] += [(b - f) * 1000 for b, f in zip(heard, shown)]
            else:
                print("player play %d: %d flashes, %d beeps" % (play, len(shown), len(heard)))

            flash_log = os.path.join(work, "ffplay_flashes.txt")
            if os.path.exists(flash_log):
                os.remove(flash_log)
            ffenv = dict(run_env, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="alsa", LD_PRELOAD=shim,
                         FLASH_LOG=flash_log)
            start = time.clock_gettime(time.CLOCK_MONOTONIC)
            subprocess.run(["ffplay", "-autoexit", "-loglevel", "error", clip], cwd=work, env=ffenv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.clock_gettime(time.CLOCK_MONOTONIC)
            shown = [int(x) / 1e6 for x in open(flash_log).read().split()] if os.path.exists(flash_log) else []
            heard = recorder.onsets(start, end)
            if len(shown) == len(heard) == len(MARKS):
                results["ffplay"] += [(b - f) * 1000 for b, f in zip(heard, shown)]
            else:
                print("ffplay play %d: %d flashes, %d beeps" % (play, len(shown), len(heard)))
        recorder.stop()
        print("A/V offset through PulseAudio's null sink (%s, %d plays, 2 marks each; beep after flash):" %
              (codec, plays))
        for name in ("player", "ffplay"):
            summary(name, results[name])
    finally:
        if server_proc is not None:
            server_proc.send_signal(signal.SIGTERM)
            server_proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
