#pragma once

// A stand-in for the player library, built as tests/fake-ostreo/libostreo.so
// and found by the plug-in through LD_LIBRARY_PATH. It exports the five entry
// points the plug-in binds and a control table (fakeOstreoControl) through
// which a test scripts what the library does: notifications, frames and
// cues delivered through the plug-in's C objects, refusals, and what the
// players answer. It counts every C object it hands out that is still alive
// and every retain and release of its pixel buffers, so a test can tell that
// a session left nothing behind. Calls of the control table come from the
// test thread; `onThread` runs a delivery on a thread of the fake's own.

#include <cstdint>

extern "C" {

struct FakeOstreoCounters {
  int playersCreated;
  int playersLive;       // created and not released
  int videoBuffersLive;  // handed to a renderer and not released
  int pixelBuffersLive;  // not yet freed (its video buffer or a retain keeps it)
  long pixelRetains;
  long pixelReleases;
  int logListenerInstalls;  // non-null installs
  int logListenerRemovals;  // null installs
};

struct FakeOstreoControl {
  // Zeroes the retain, release and log counts and the configuration; live
  // objects and the creation count (players are numbered by it) stay.
  void (*reset)();
  void (*counters)(FakeOstreoCounters* out);
  // The next creations answer null / refuse setDataSource / prepareAsync.
  void (*refuseCreate)(bool refuse);
  void (*setDataSourceResult)(int result);
  void (*setPrepareAsyncResult)(int result);
  // Player `index` (creation order) answers these; position -1 writes nothing.
  void (*setMedia)(int index, int durationMs, int width, int height, int positionMs);
  void (*setMetaData)(int index, const char* json);  // null: answers -1
  // The player's calls so far, one per line: "setDataSource uri=..|h:k=v|o:k=v",
  // "prepareAsync", "start", "setVolume 0.5 0.5", "setOption k v", "release", ...
  const char* (*calls)(int index);
  bool (*released)(int index);
  // Notifies through player `index`'s listener; `map` is "k=v;k=v", "" for an
  // empty map, or null for none.
  void (*notify)(int index, int what, int ext1, int64_t ext2, int64_t ext3, const char* map, bool onThread);
  // Asks player `index`'s listener for its video renderer and, when it has
  // one, hands it a new frame: preRender then render with one C buffer of
  // `formatType` (1001: a native pixel buffer of `pixelFormat`). With
  // `reusePixels` the native frame carries the previous frame's pixel
  // buffer. Answers preRender's result, or -100 without a renderer.
  int (*deliverFrame)(int index, int formatType, uint32_t pixelFormat, bool reusePixels, bool onThread);
  // Called between preRender and render of every frame, after the fake
  // has drawn the frame's serial number into the first byte of a fresh pixel buffer
  // (the library draws the picture at that point); null: none.
  void (*setDrawHook)(void (*hook)(void* arg), void* arg);
  // Renderer lookups: how many answered null so far, and the last answer.
  int (*videoRendererMisses)(int index);
  void* (*lastVideoRenderer)(int index);
  // One cue through the subtitle renderer (init on the first).
  int (*subtitle)(int index, int64_t startMs, int64_t endMs, const char* text);
  // The global options set so far ("k=v;..."), and the log listener's line.
  const char* (*globalOptions)();
  void (*log)(const char* line);
  // Pixel buffer of the newest frame of player `index` (for retain counts).
  void* (*lastPixelBuffer)(int index);
  int (*retainCount)(void* pixelBuffer);
};

// Exported by the fake library.
FakeOstreoControl* fakeOstreoControl();
}
