// The scripted stand-in for the player library (see fake_ostreo.h).

#include "tests/lumette/fake_ostreo.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/api/velora_player.h"

namespace {

// The count is the number of function entries after the header. Nothing derives it from the table,
// so a table that gains or loses an entry needs its number changed by hand.
constexpr VeloraVTableHeader header(uint32_t count) { return VeloraVTableHeader{{'v', 'l', 'v', 't'}, count, {}}; }

// The counters are atomic because a delivery may run on a worker or on a test's own thread while
// another thread works with the player. The scripted settings further down are plain variables and
// must not change during a delivery.
std::atomic<int> gPlayersCreated{0};
std::atomic<int> gPlayersLive{0};
std::atomic<int> gVideoBuffersLive{0};
std::atomic<int> gPixelBuffersLive{0};
std::atomic<long> gPixelRetains{0};
std::atomic<long> gPixelReleases{0};
std::atomic<int> gLogInstalls{0};
std::atomic<int> gLogRemovals{0};
bool gRefuseCreate = false;
int gSetDataSourceResult = 0;
int gPrepareAsyncResult = 0;
std::map<std::string, std::string> gGlobalOptions;
// Backs the pointer cGlobalOptions returns, so that text stays valid only until the next call of
// it.
std::string gGlobalOptionsText;
// Not owned. Holds the last pointer installed; null means log lines are dropped.
IVeloraLogListenerC* gLogListener = nullptr;
void (*gDrawHook)(void*) = nullptr;
void* gDrawArg = nullptr;
// Written into the first byte of a fresh pixel buffer, where 0 means undrawn. The byte wraps after
// 255, so the drawing step increments twice there: 255 becomes 0, then 1.
uint8_t gSerial = 0;

// ---- strings and maps ----

struct FakeString : IStringC {
  std::string text;
  // Defined only after the table, because the table needs the functions and the functions need the
  // complete type. The other fake objects follow the same order.
  FakeString();
};
// The pointer goes into the string itself and ends with the next stringSet or with the object.
const char* stringGet(IStringC* self) { return static_cast<FakeString*>(self)->text.c_str(); }
int stringSet(IStringC* self, const char* text) {
  static_cast<FakeString*>(self)->text = text != nullptr ? text : "";
  return 0;
}
const IStringCVTable kStringTable = {header(2), stringGet, stringSet};
FakeString::FakeString() : IStringC{&kStringTable} {}

struct FakeMap : IStringMapC {
  std::map<std::string, std::string> entries;
  FakeMap();
};
// A second set of the same key replaces the value, and null is stored as empty text for both key
// and value.
int mapSet(IStringMapC* self, const char* key, const char* value) {
  static_cast<FakeMap*>(self)->entries[key != nullptr ? key : ""] = value != nullptr ? value : "";
  return 0;
}
// A missing key answers -1 and leaves `out` untouched, so a caller can tell it from a key with an
// empty value.
int mapGet(IStringMapC* self, const char* key, IStringC* out) {
  auto& entries = static_cast<FakeMap*>(self)->entries;
  auto it = entries.find(key != nullptr ? key : "");
  if (it == entries.end()) return -1;
  out->vtable->setString(out, it->second.c_str());
  return 0;
}
// Walks in key order, not insertion order, since std::map sorts: after setting b then a, index 0
// gives a. The false past the last entry is what ends a caller's loop.
bool mapEnumerate(IStringMapC* self, int index, IStringC* key, IStringC* value) {
  auto& entries = static_cast<FakeMap*>(self)->entries;
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return false;
  auto it = std::next(entries.begin(), index);
  key->vtable->setString(key, it->first.c_str());
  value->vtable->setString(value, it->second.c_str());
  return true;
}
const IStringMapCVTable kMapTable = {header(3), mapSet, mapGet, mapEnumerate};
FakeMap::FakeMap() : IStringMapC{&kMapTable} {}

// Each entry adds at least "=", so `out` is empty only before the first one and no comma leads.
// {b:2, a:1} gives "a=1,b=2".
std::string joined(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) out += (out.empty() ? "" : ",") + key + "=" + value;
  return out;
}

// ---- pixel and video buffers ----

struct FakePixels : IVeloraPixelBufferC {
  // The first reference belongs to the creator and passes to the video buffer built around these
  // pixels.
  std::atomic<int> references{1};
  uint32_t pixelFormat;
  // Two rows of 8 bytes, matching the height and stride answered below. Zeroed, because a first
  // byte of 0 marks a picture not yet drawn.
  uint8_t bytes[16] = {};
  explicit FakePixels(uint32_t format);
};
// fetch_sub answers the value before the subtraction, so 1 means this was the last reference. The
// video buffer drops its own reference here directly, not through pixelsRelease; otherwise the
// release count would exceed the retain count even for a correct host.
void dropPixels(FakePixels* pixels) {
  if (pixels->references.fetch_sub(1) == 1) {
    delete pixels;
    --gPixelBuffersLive;
  }
}
// Counts only retains made through the C table, which are the host's. The fake's own references
// are added without touching this counter.
IVeloraPixelBufferC* pixelsRetain(IVeloraPixelBufferC* self) {
  ++gPixelRetains;
  static_cast<FakePixels*>(self)->references.fetch_add(1);
  return self;
}
void pixelsRelease(IVeloraPixelBufferC* self) {
  ++gPixelReleases;
  dropPixels(static_cast<FakePixels*>(self));
}
// These sizes must agree with `bytes`: height 2 times stride 8 is 16, and a host that copies by
// them stays inside the array.
int32_t pixelsWidth(IVeloraPixelBufferC*) { return 2; }
int32_t pixelsHeight(IVeloraPixelBufferC*) { return 2; }
int32_t pixelsStride(IVeloraPixelBufferC*) { return 8; }
void* pixelsBase(IVeloraPixelBufferC* self) { return static_cast<FakePixels*>(self)->bytes; }
uint32_t pixelsFormat(IVeloraPixelBufferC* self) { return static_cast<FakePixels*>(self)->pixelFormat; }
const IVeloraPixelBufferCVTable kPixelsTable = {header(7),    pixelsRetain, pixelsRelease, pixelsWidth,
                                                pixelsHeight, pixelsStride, pixelsBase,    pixelsFormat};
FakePixels::FakePixels(uint32_t format) : IVeloraPixelBufferC{&kPixelsTable}, pixelFormat(format) {
  ++gPixelBuffersLive;
}

struct FakeVideoBuffer : IVideoBufferC {
  _videoformat_t format;
  uint8_t* planes[8] = {};
  int32_t lines[8] = {};
  FakePixels* pixels = nullptr;  // one reference, for format 1001
  uint8_t bytes[16] = {};
  // Takes over one reference to `native`, which bufferRelease gives back; null for frames that
  // carry plain bytes.
  FakeVideoBuffer(int formatType, FakePixels* native);
};
_videoformat_t bufferFormat(IVideoBufferC* self) { return static_cast<FakeVideoBuffer*>(self)->format; }
uint8_t* const* bufferData(IVideoBufferC* self) { return static_cast<FakeVideoBuffer*>(self)->planes; }
const int32_t* bufferLines(IVideoBufferC* self) { return static_cast<FakeVideoBuffer*>(self)->lines; }
int bufferSize(IVideoBufferC*) { return 16; }
// A video buffer has a single owner and no reference count: one release frees it, and a second
// would touch freed memory. The pixels may live on if the host retained them.
void bufferRelease(IVideoBufferC* self) {
  auto* buffer = static_cast<FakeVideoBuffer*>(self);
  if (buffer->pixels != nullptr) dropPixels(buffer->pixels);
  delete buffer;
  --gVideoBuffersLive;
}
const IVideoBufferCVTable kBufferTable = {header(5), bufferFormat, bufferData, bufferLines, bufferSize, bufferRelease};
FakeVideoBuffer::FakeVideoBuffer(int formatType, FakePixels* native)
    : IVideoBufferC{&kBufferTable}, format{2, 2, formatType}, pixels(native) {
  // For a native frame, plane 0 carries the address of the pixel buffer object, not of picture
  // bytes. Other formats point at the buffer's own storage.
  planes[0] = native != nullptr ? reinterpret_cast<uint8_t*>(native) : bytes;
  lines[0] = 8;
  ++gVideoBuffersLive;
}

// ---- subtitles ----

struct FakeCue : ISubtitleBufferC {
  int64_t start;
  int64_t end;
  // Borrowed from the caller of cSubtitle, so a host that needs the text after render returns has
  // to copy it.
  const char* text;
  FakeCue(int64_t s, int64_t e, const char* t);
};
int cueType(ISubtitleBufferC*) { return 0; }
int64_t cueStart(ISubtitleBufferC* self) { return static_cast<FakeCue*>(self)->start; }
int64_t cueEnd(ISubtitleBufferC* self) { return static_cast<FakeCue*>(self)->end; }
const char* cueText(ISubtitleBufferC* self) { return static_cast<FakeCue*>(self)->text; }
int cueBitmaps(ISubtitleBufferC*) { return 0; }
ISubtitleBitmapC** cueBitmapList(ISubtitleBufferC*) { return nullptr; }
const ISubtitleBufferCVTable kCueTable = {header(6), cueType, cueStart, cueEnd, cueText, cueBitmaps, cueBitmapList};
FakeCue::FakeCue(int64_t s, int64_t e, const char* t) : ISubtitleBufferC{&kCueTable}, start(s), end(e), text(t) {}

// ---- players ----

struct PlayerRecord {
  IMediaPlayerListenerC* listener = nullptr;
  IMediaPlayerC* player = nullptr;  // null once released
  std::string calls;
  int duration = 0;
  int width = 0;
  int height = 0;
  int position = -1;
  // Kept apart from the text so that "no metadata" (answer -1) differs from metadata that is
  // empty.
  bool hasMetaData = false;
  std::string metaData;
  bool released = false;
  int rendererMisses = 0;
  IVideoRendererC* renderer = nullptr;
  ISubtitleRendererC* subtitleRenderer = nullptr;
  FakePixels* lastPixels = nullptr;  // not owned: the frame's buffer keeps it
};
// Only grows, and cReset leaves it alone. A record's place is the player's index, so the creation
// count minus one is the newest player. The unique_ptr keeps a record's address stable when the
// vector reallocates.
std::vector<std::unique_ptr<PlayerRecord>> gRecords;

struct FakePlayer : IMediaPlayerC {
  int index;
  FakePlayer(int i);
};
PlayerRecord& recordOf(IMediaPlayerC* self) { return *gRecords[static_cast<FakePlayer*>(self)->index]; }
// One line per call, ended by a newline, so a test can cut off the earlier part of the log and
// compare the rest exactly.
void note(IMediaPlayerC* self, const std::string& line) { recordOf(self).calls += line + "\n"; }

// Reads everything while the call is running and keeps no pointer to the source, so the host may
// destroy it afterwards. A source u with header a=1 gives "uri=u|h:a=1|o:".
std::string readSource(IDataSourceC* source) {
  FakeString uri;
  FakeMap headers;
  FakeMap options;
  source->vtable->getUri(source, &uri);
  source->vtable->getHeaders(source, &headers);
  source->vtable->getOptions(source, &options);
  return "uri=" + uri.text + "|h:" + joined(headers.entries) + "|o:" + joined(options.entries);
}

// The call is logged before the scripted result is returned, so a refused source shows in the log
// too.
int pSetDataSource(IMediaPlayerC* self, IDataSourceC* source) {
  note(self, "setDataSource " + readSource(source));
  return gSetDataSourceResult;
}
int pSetStreamSource(IMediaPlayerC* self, IStreamSourceC*) {
  note(self, "setStreamSource");
  return 0;
}
int pPrepare(IMediaPlayerC* self) {
  note(self, "prepare");
  return 0;
}
// As the library does, asks for the video renderer while it prepares; the
// host has none yet then.
int pPrepareAsync(IMediaPlayerC* self) {
  note(self, "prepareAsync");
  PlayerRecord& record = recordOf(self);
  // Calls back into the host from inside its own prepareAsync call, so the host must not hold a
  // lock here that its listener also takes.
  record.renderer = record.listener->vtable->getVideoRenderer(record.listener, self);
  if (record.renderer == nullptr) ++record.rendererMisses;
  return gPrepareAsyncResult;
}
int pStart(IMediaPlayerC* self) {
  note(self, "start");
  return 0;
}
int pPause(IMediaPlayerC* self) {
  note(self, "pause");
  return 0;
}
int pStop(IMediaPlayerC* self) {
  note(self, "stop");
  return 0;
}
bool pIsPlaying(IMediaPlayerC* self) {
  note(self, "isPlaying");
  return false;
}
int pSeekTo(IMediaPlayerC* self, int ms) {
  note(self, "seekTo " + std::to_string(ms));
  return 0;
}
int pReset(IMediaPlayerC* self) {
  note(self, "reset");
  return 0;
}
// The log entry comes before the delete because it finds the record through the player's index.
// Clearing `player` makes liveRecord refuse this index, so later notifications and frames never
// reach the listener.
int pRelease(IMediaPlayerC* self) {
  PlayerRecord& record = recordOf(self);
  note(self, "release");
  record.released = true;
  record.player = nullptr;
  delete static_cast<FakePlayer*>(self);
  --gPlayersLive;
  return 0;
}
// Not logged, like the other plain getters, so polling leaves the call log unchanged. A negative
// scripted position answers -1 without writing `*ms`.
int pPosition(IMediaPlayerC* self, int* ms) {
  PlayerRecord& record = recordOf(self);
  if (record.position < 0) return -1;
  *ms = record.position;
  return 0;
}
int pDuration(IMediaPlayerC* self, int* ms) {
  *ms = recordOf(self).duration;
  return 0;
}
int pSetLooping(IMediaPlayerC* self, bool on) {
  note(self, std::string("setLooping ") + (on ? "1" : "0"));
  return 0;
}
bool pIsLooping(IMediaPlayerC*) { return false; }
int pSetVolume(IMediaPlayerC* self, float left, float right) {
  char text[64];
  // %g drops trailing zeros: 0.5 is logged as "0.5" and 1.0 as "1".
  std::snprintf(text, sizeof text, "setVolume %g %g", left, right);
  note(self, text);
  return 0;
}
int pPlayable(IMediaPlayerC*, int*) { return -1; }
int pSetOption(IMediaPlayerC* self, const char* key, const char* value) {
  note(self, std::string("setOption ") + key + " " + value);
  return 0;
}
// The answer contains the key, which proves that the key reached the library. `param` can be
// checked only in the log.
int pGetOption(IMediaPlayerC* self, const char* key, const char* param, IStringC* out) {
  note(self, std::string("getOption ") + key + " " + param);
  out->vtable->setString(out, (std::string("value of ") + key).c_str());
  return 0;
}
int pMetaData(IMediaPlayerC* self, IStringC* out) {
  PlayerRecord& record = recordOf(self);
  if (!record.hasMetaData) return -1;
  out->vtable->setString(out, record.metaData.c_str());
  return 0;
}
int pSetAction(IMediaPlayerC* self, int, IMediaPlayerActionC*) {
  note(self, "setAction");
  return 0;
}
// Writes the value even when it answers -1: an unset width gives 0 and a failure. The height
// behaves the same way.
int pWidth(IMediaPlayerC* self, int* width) {
  *width = recordOf(self).width;
  return *width < 1 ? -1 : 0;
}
int pHeight(IMediaPlayerC* self, int* height) {
  *height = recordOf(self).height;
  return *height < 1 ? -1 : 0;
}
int pSmoothSwitch(IMediaPlayerC* self, IDataSourceC* source) {
  note(self, "smoothSwitchVideo " + readSource(source));
  return 0;
}
// Entries are matched by position. Several share a signature, such as pPause and pStop, so
// swapping them would compile and only show as wrong calls in the log.
const IMediaPlayerCVTable kPlayerTable = {
    header(24),  pSetDataSource, pSetStreamSource, pPrepare,     pPrepareAsync, pStart,     pPause,
    pStop,       pIsPlaying,     pSeekTo,          pReset,       pRelease,      pPosition,  pDuration,
    pSetLooping, pIsLooping,     pSetVolume,       pPlayable,    pSetOption,    pGetOption, pMetaData,
    pSetAction,  pWidth,         pHeight,          pSmoothSwitch};
FakePlayer::FakePlayer(int i) : IMediaPlayerC{&kPlayerTable}, index(i) {}

// Gate for control calls that script or call into a player: null for an index out of range and for
// a released player, whose listener may be gone.
PlayerRecord* liveRecord(int index) {
  if (index < 0 || static_cast<size_t>(index) >= gRecords.size()) return nullptr;
  PlayerRecord* record = gRecords[index].get();
  return record->player != nullptr ? record : nullptr;
}

// Joins the worker before returning, so a delivery is finished either way and the callables may
// capture the caller's locals by reference.
template <typename Fn>
void run(bool onThread, Fn fn) {
  if (!onThread) {
    fn();
    return;
  }
  std::thread worker(fn);
  worker.join();
}

// ---- control ----

void cReset() {
  // The draw hook and the installed log listener are left as they are; a test that sets them has
  // to clear them.
  gPixelRetains = 0;
  gPixelReleases = 0;
  gLogInstalls = 0;
  gLogRemovals = 0;
  gRefuseCreate = false;
  gSetDataSourceResult = 0;
  gPrepareAsyncResult = 0;
  gGlobalOptions.clear();
}
// Each counter is loaded on its own, so the values form a consistent picture only while no
// delivery is running.
void cCounters(FakeOstreoCounters* out) {
  *out = {gPlayersCreated, gPlayersLive,   gVideoBuffersLive, gPixelBuffersLive,
          gPixelRetains,   gPixelReleases, gLogInstalls,      gLogRemovals};
}
void cRefuseCreate(bool refuse) { gRefuseCreate = refuse; }
void cSetDataSourceResult(int result) { gSetDataSourceResult = result; }
void cSetPrepareAsyncResult(int result) { gPrepareAsyncResult = result; }
void cSetMedia(int index, int duration, int width, int height, int position) {
  if (PlayerRecord* r = liveRecord(index)) {
    r->duration = duration;
    r->width = width;
    r->height = height;
    r->position = position;
  }
}
void cSetMetaData(int index, const char* json) {
  if (PlayerRecord* r = liveRecord(index)) {
    r->hasMetaData = json != nullptr;
    r->metaData = json != nullptr ? json : "";
  }
}
// Also answers for released players. The pointer is into the live log, so copy the text before the
// player takes another call.
const char* cCalls(int index) {
  if (index < 0 || static_cast<size_t>(index) >= gRecords.size()) return "";
  return gRecords[index]->calls.c_str();
}
bool cReleased(int index) {
  return index >= 0 && static_cast<size_t>(index) < gRecords.size() && gRecords[index]->released;
}
void cNotify(int index, int what, int ext1, int64_t ext2, int64_t ext3, const char* map, bool onThread) {
  PlayerRecord* r = liveRecord(index);
  if (r == nullptr) return;
  auto cMap = std::make_unique<FakeMap>();
  if (map != nullptr) {
    std::string entries = map;
    size_t start = 0;
    while (start < entries.size()) {
      size_t end = entries.find(';', start);
      if (end == std::string::npos) end = entries.size();
      const std::string entry = entries.substr(start, end - start);
      const size_t eq = entry.find('=');
      // "0=15000;60000=90000" gives two entries. A piece without "=" is skipped, and only the
      // first "=" splits, so a value may contain more of them.
      if (eq != std::string::npos) cMap->entries[entry.substr(0, eq)] = entry.substr(eq + 1);
      start = end + 1;
    }
  }
  // A null `map` is passed on as null, while "" becomes a map with no entries. The map dies when
  // this function returns, so the host must copy what it queues.
  run(onThread, [&] {
    r->listener->vtable->onNotify(r->listener, r->player, what, ext1, ext2, ext3, "text",
                                  map != nullptr ? cMap.get() : nullptr);
  });
}
int cDeliverFrame(int index, int formatType, uint32_t pixelFormat, bool reusePixels, bool onThread) {
  PlayerRecord* r = liveRecord(index);
  if (r == nullptr) return -100;
  int result = -100;
  run(onThread, [&] {
    IVideoRendererC* renderer = r->listener->vtable->getVideoRenderer(r->listener, r->player);
    r->renderer = renderer;
    if (renderer == nullptr) {
      ++r->rendererMisses;
      return;
    }
    FakePixels* pixels = nullptr;
    if (formatType == VELORA_VIDEO_FORMAT_NATIVE_BUFFER) {
      // Reuse needs the host to hold the earlier native frame still, since `lastPixels` owns
      // nothing. The extra reference is taken before preRender, where the host may give that frame
      // back and drop its reference.
      if (reusePixels && r->lastPixels != nullptr) {
        pixels = r->lastPixels;
        pixels->references.fetch_add(1);
      } else {
        pixels = new FakePixels(pixelFormat);
      }
      r->lastPixels = pixels;
    }
    // From here the host owns the buffer and gives it back through the table. It must keep it
    // until render, because the pixels are drawn after preRender.
    auto* buffer = new FakeVideoBuffer(formatType, pixels);
    result = renderer->vtable->preRender(renderer, buffer);
    // A fresh buffer is drawn here, before render, as the library draws it.
    // A reused one is not drawn again: the host may be reading it.
    if (pixels != nullptr && pixels->bytes[0] == 0) pixels->bytes[0] = ++gSerial == 0 ? ++gSerial : gSerial;
    if (gDrawHook != nullptr) gDrawHook(gDrawArg);
    // Called whatever preRender answered, so a host also sees render for a frame it refused.
    renderer->vtable->render(renderer, buffer);
  });
  return result;
}
void cSetDrawHook(void (*hook)(void*), void* arg) {
  gDrawHook = hook;
  gDrawArg = arg;
}
int cRendererMisses(int index) {
  return index >= 0 && static_cast<size_t>(index) < gRecords.size() ? gRecords[index]->rendererMisses : 0;
}
void* cLastRenderer(int index) {
  return index >= 0 && static_cast<size_t>(index) < gRecords.size() ? gRecords[index]->renderer : nullptr;
}
int cSubtitle(int index, int64_t start, int64_t end, const char* text) {
  PlayerRecord* r = liveRecord(index);
  if (r == nullptr) return -100;
  // The subtitle renderer is looked up and initialised once per player and then kept, unlike the
  // video renderer, which is asked for on each frame.
  if (r->subtitleRenderer == nullptr) {
    r->subtitleRenderer = r->listener->vtable->getSubtitleRenderer(r->listener, r->player);
    if (r->subtitleRenderer == nullptr) return -100;
    r->subtitleRenderer->vtable->init(r->subtitleRenderer);
  }
  FakeCue cue(start, end, text);
  return r->subtitleRenderer->vtable->render(r->subtitleRenderer, &cue);
}
const char* cGlobalOptions() {
  gGlobalOptionsText.clear();
  for (const auto& [key, value] : gGlobalOptions) gGlobalOptionsText += key + "=" + value + ";";
  return gGlobalOptionsText.c_str();
}
void cLog(const char* line) {
  if (gLogListener != nullptr) gLogListener->vtable->onLog(gLogListener, line);
}
void* cLastPixelBuffer(int index) {
  return index >= 0 && static_cast<size_t>(index) < gRecords.size() ? gRecords[index]->lastPixels : nullptr;
}
// The pixel buffer must still be alive; the count is read from the object itself.
int cRetainCount(void* pixels) { return static_cast<FakePixels*>(pixels)->references.load(); }

// Filled by position, so the order has to follow the fields of FakeOstreoControl.
FakeOstreoControl gControl = {cReset,
                              cCounters,
                              cRefuseCreate,
                              cSetDataSourceResult,
                              cSetPrepareAsyncResult,
                              cSetMedia,
                              cSetMetaData,
                              cCalls,
                              cReleased,
                              cNotify,
                              cDeliverFrame,
                              cSetDrawHook,
                              cRendererMisses,
                              cLastRenderer,
                              cSubtitle,
                              cGlobalOptions,
                              cLog,
                              cLastPixelBuffer,
                              cRetainCount};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeOstreoControl* fakeOstreoControl() { return &gControl; }

__attribute__((visibility("default"))) IMediaPlayerC* createMediaPlayerC(IMediaPlayerListenerC* listener) {
  // A refused creation adds no record and is not counted, so the numbering of later players has no
  // gap.
  if (gRefuseCreate || listener == nullptr) return nullptr;
  auto record = std::make_unique<PlayerRecord>();
  record->listener = listener;
  const int index = static_cast<int>(gRecords.size());
  record->player = new FakePlayer(index);
  // Taken before the record is moved into the vector, which leaves `record` null.
  IMediaPlayerC* player = record->player;
  gRecords.push_back(std::move(record));
  ++gPlayersCreated;
  ++gPlayersLive;
  return player;
}

__attribute__((visibility("default"))) const char* getVeloraVersion() { return "2.20.5.109"; }

__attribute__((visibility("default"))) int setVeloraGlobalOptionC(const char* key, const char* value) {
  gGlobalOptions[key != nullptr ? key : ""] = value != nullptr ? value : "";
  return 0;
}

// An option that was never set still answers 0 and leaves `out` as it was; only a null `out`
// fails.
__attribute__((visibility("default"))) int getVeloraGlobalOptionC(const char* key, const char*, IStringC* out) {
  if (out == nullptr) return -1;
  auto it = gGlobalOptions.find(key != nullptr ? key : "");
  if (it != gGlobalOptions.end()) out->vtable->setString(out, it->second.c_str());
  return 0;
}

__attribute__((visibility("default"))) int setVeloraLogListenerC(IVeloraLogListenerC* listener) {
  // Replacing a listener directly would count as an install only. A removal is counted just when
  // null is passed, which lets a test see whether the old one was detached first.
  if (listener != nullptr) {
    ++gLogInstalls;
  } else {
    ++gLogRemovals;
  }
  gLogListener = listener;
  return 0;
}
}
