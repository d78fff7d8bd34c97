/* A host written in C over the player library's public header alone: it
 * makes its own listener, video and subtitle renderers, data source, string
 * and log listener, plays one source to its end and releases the player.
 *
 *   chost_player [-q SECONDS] [-g KEY VALUE]... [-o KEY VALUE]... [-j JPG_DIR] [-s|-S MS,MS,...]
 *                URL FRAMES.raw LOG.txt [HEADER_NAME HEADER_VALUE]
 *
 * Each -g sets a global option before the player is made, each -o an option
 * of the play (with the data source; at most eight). With -j the host
 * asks, once playing, for a picture cut of the video's size every 100 ms
 * into JPG_DIR and ends the cuts before it stops. With -s the host seeks to
 * each of the times in turn once the first picture was rendered, each after
 * the seek before it was notified complete and two more pictures were
 * rendered; with -S it pauses first, seeks likewise after one more picture
 * each (the landing one) and plays on after the last. Each seek prints
 * "seek MS" as it is asked.
 *
 * Prints one line per notification, "notify WHAT EXT1 EXT2 EXT3 TEXT", one
 * per picture, "frame N WxH US" (US: the monotonic time of its render call
 * in microseconds), "size W H" once prepared, and "first_frame_us N"
 * (prepare to the first render) at the end; appends the BGRA rows of every
 * picture handed to render to FRAMES.raw and every log line to LOG.txt.
 * Exits 0 when the play completed, 1 on an error notification, 2 when
 * nothing happens for a long while (a hang guard, not a time limit on the
 * play). */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ostreo/r2/src/api/velora_player.h"

#define VTABLE_HEADER(count)             \
  {                                      \
    {'v', 'l', 'v', 't'}, (count), { 0 } \
  }

/* Seconds without any notification or frame before the host gives up;
 * -q sets another. */
static int quietLimitSeconds = 300;

typedef struct HostState {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int prepared;
  int completed;
  int failed;
  long seeksCompleted;
  long events; /* notifications and frames, for the hang guard */
  FILE* frames;
  FILE* log;
  IVideoBufferC* held; /* the newest picture; the host releases each once */
  long rendered;
  long long prepareNs;     /* monotonic time of the prepare call */
  long long firstRenderNs; /* monotonic time of the first render, or 0 */
  long long renderNs;      /* monotonic time of the render call in progress */
} HostState;

static HostState host = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, 0, 0, 0};

static long long monotonicNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void noteEvent(void) {
  ++host.events;
  pthread_cond_broadcast(&host.changed);
}

/* ---- string ---- */

typedef struct HostString {
  IStringC base;
  char text[1024];
} HostString;

static const char* hostGetString(IStringC* self) { return ((HostString*)self)->text; }
static int hostSetString(IStringC* self, const char* text) {
  HostString* s = (HostString*)self;
  snprintf(s->text, sizeof s->text, "%s", text != NULL ? text : "");
  return 0;
}
static const IStringCVTable kStringTable = {VTABLE_HEADER(2), hostGetString, hostSetString};

/* ---- data source ---- */

typedef struct HostSource {
  IDataSourceC base;
  const char* uri;
  const char* headerName;
  const char* headerValue;
} HostSource;

static int sourceGetUri(IDataSourceC* self, IStringC* out) {
  return out->vtable->setString(out, ((HostSource*)self)->uri) >= 0 ? 0 : -1;
}
static int sourceGetHeaders(IDataSourceC* self, IStringMapC* out) {
  HostSource* source = (HostSource*)self;
  if (source->headerName == NULL) return 0;
  return out->vtable->setKeyValue(out, source->headerName, source->headerValue);
}
static const char* playOptions[16]; /* -o keys and values, in turn */
static int playOptionCount = 0;

static int sourceGetOptions(IDataSourceC* self, IStringMapC* out) {
  int i;
  (void)self;
  for (i = 0; i + 1 < playOptionCount; i += 2) {
    if (out->vtable->setKeyValue(out, playOptions[i], playOptions[i + 1]) != 0) return -1;
  }
  return out->vtable->setKeyValue(out, "rw.instance.set_looping", "0");
}
static const IDataSourceCVTable kSourceTable = {VTABLE_HEADER(3), sourceGetUri, sourceGetHeaders, sourceGetOptions};

/* ---- video renderer ---- */

static _videoformat_t videoPreferred(IVideoRendererC* self) {
  _videoformat_t format = {0, 0, VELORA_VIDEO_FORMAT_NATIVE_BUFFER};
  (void)self;
  return format;
}
static int videoInit(IVideoRendererC* self, const _videoformat_t* format) {
  (void)self;
  printf("renderer init %dx%d format %d\n", format != NULL ? format->width : -1, format != NULL ? format->height : -1,
         format != NULL ? format->format : -1);
  fflush(stdout);
  return 0;
}
static int videoOk(IVideoRendererC* self) {
  (void)self;
  return 0;
}

/* Keeps `buffer` as the newest picture; the one it replaces is released. */
static void holdLocked(IVideoBufferC* buffer) {
  if (host.held == buffer) return;
  if (host.held != NULL) host.held->vtable->release(host.held);
  host.held = buffer;
}

static int videoPreRender(IVideoRendererC* self, IVideoBufferC* buffer) {
  (void)self;
  pthread_mutex_lock(&host.mutex);
  holdLocked(buffer);
  pthread_mutex_unlock(&host.mutex);
  return 0;
}

/* Appends the BGRA rows of one picture to the frames file. */
static int writeRows(const uint8_t* base, int32_t width, int32_t height, int32_t stride) {
  int32_t row;
  if (base == NULL || width <= 0 || height <= 0 || stride < width * 4) return -1;
  for (row = 0; row < height; ++row) {
    if (fwrite(base + (size_t)row * (size_t)stride, 4, (size_t)width, host.frames) != (size_t)width) return -1;
  }
  printf("frame %ld %dx%d %lld\n", host.rendered, width, height, host.renderNs / 1000);
  fflush(stdout);
  return 0;
}

static int appendRows(IVideoBufferC* buffer) {
  _videoformat_t format = buffer->vtable->getVideoFormat(buffer);
  const uint8_t* base = NULL;
  int32_t width = format.width;
  int32_t height = format.height;
  int32_t stride = 0;
  if (format.format == VELORA_VIDEO_FORMAT_NATIVE_BUFFER) {
    IVeloraPixelBufferC* pixels = (IVeloraPixelBufferC*)buffer->vtable->getData(buffer)[0];
    int result;
    if (pixels == NULL) return -1;
    if (pixels->vtable->header.count < 7 || pixels->vtable->getPixelFormat(pixels) != VELORA_PIXEL_FORMAT_BGRA) {
      fprintf(stderr, "native picture is not BGRA\n");
      return -1;
    }
    /* Held by a retain of our own while the rows are copied. */
    pixels->vtable->retain(pixels);
    width = pixels->vtable->getWidth(pixels);
    height = pixels->vtable->getHeight(pixels);
    stride = pixels->vtable->getBytesPerRow(pixels);
    base = (const uint8_t*)pixels->vtable->getBaseAddress(pixels);
    result = writeRows(base, width, height, stride);
    pixels->vtable->release(pixels);
    return result;
  } else if (format.format == VELORA_VIDEO_FORMAT_BGRA) {
    base = buffer->vtable->getData(buffer)[0];
    stride = buffer->vtable->getLineSize(buffer)[0];
  } else {
    fprintf(stderr, "unexpected picture format %d\n", format.format);
    return -1;
  }
  return writeRows(base, width, height, stride);
}

static int videoRender(IVideoRendererC* self, IVideoBufferC* buffer) {
  int result;
  const long long nowNs = monotonicNs();
  (void)self;
  pthread_mutex_lock(&host.mutex);
  host.renderNs = nowNs;
  if (host.firstRenderNs == 0) host.firstRenderNs = nowNs;
  holdLocked(buffer);
  result = appendRows(buffer);
  if (result == 0)
    ++host.rendered;
  else
    host.failed = 1;
  noteEvent();
  pthread_mutex_unlock(&host.mutex);
  return result;
}
static const IVideoRendererCVTable kVideoTable = {VTABLE_HEADER(7), videoPreferred, videoInit,      videoOk,
                                                  videoOk,          videoOk,        videoPreRender, videoRender};

/* ---- subtitle renderer ---- */

static int subtitleOk(ISubtitleRendererC* self) {
  (void)self;
  return 0;
}
static int subtitleRender(ISubtitleRendererC* self, ISubtitleBufferC* buffer) {
  (void)self;
  printf("subtitle %d %s\n", buffer->vtable->getSubtitleType(buffer),
         buffer->vtable->getText(buffer) != NULL ? buffer->vtable->getText(buffer) : "");
  fflush(stdout);
  return 0;
}
static const ISubtitleRendererCVTable kSubtitleTable = {VTABLE_HEADER(5), subtitleOk, subtitleOk,
                                                        subtitleOk,       subtitleOk, subtitleRender};

/* ---- listener ---- */

static IVideoRendererC videoRenderer = {&kVideoTable};
static ISubtitleRendererC subtitleRenderer = {&kSubtitleTable};

static void onNotify(IMediaPlayerListenerC* self, const IMediaPlayerC* player, int what, int ext1, int64_t ext2,
                     int64_t ext3, const char* text, const IStringMapC* map) {
  (void)self;
  (void)player;
  (void)map;
  pthread_mutex_lock(&host.mutex);
  printf("notify %d %d %lld %lld %s\n", what, ext1, (long long)ext2, (long long)ext3, text != NULL ? text : "");
  fflush(stdout);
  if (what == 1) host.prepared = 1;
  if (what == 2) host.completed = 1;
  if (what == 4) ++host.seeksCompleted;
  if (what == 100) host.failed = 1;
  noteEvent();
  pthread_mutex_unlock(&host.mutex);
}
static void* noPointer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
  (void)self;
  (void)player;
  return NULL;
}
static IVideoRendererC* getVideoRenderer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
  (void)self;
  (void)player;
  return &videoRenderer;
}
static ISubtitleRendererC* getSubtitleRenderer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
  (void)self;
  (void)player;
  return &subtitleRenderer;
}
static const IMediaPlayerListenerCVTable kListenerTable = {
    VTABLE_HEADER(6), onNotify, noPointer, noPointer, getVideoRenderer, getSubtitleRenderer, noPointer};

/* ---- log listener ---- */

static pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;
static void onLog(IVeloraLogListenerC* self, const char* line) {
  (void)self;
  pthread_mutex_lock(&logMutex);
  if (host.log != NULL && line != NULL) {
    fputs(line, host.log);
    if (line[0] == '\0' || line[strlen(line) - 1] != '\n') fputc('\n', host.log);
  }
  pthread_mutex_unlock(&logMutex);
}
static const IVeloraLogListenerCVTable kLogTable = {VTABLE_HEADER(1), onLog};
static IVeloraLogListenerC logListener = {&kLogTable};

/* Waits until `flag` is set or `failed` is; 0 when the flag came, -1 on a
 * failure, -2 when nothing at all happened for the quiet limit. */
static int waitFor(const int* flag) {
  int result = 0;
  pthread_mutex_lock(&host.mutex);
  while (!*flag && !host.failed) {
    struct timespec due;
    long seen = host.events;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec += quietLimitSeconds;
    while (!*flag && !host.failed && host.events == seen) {
      if (pthread_cond_timedwait(&host.changed, &host.mutex, &due) == ETIMEDOUT) break;
    }
    if (!*flag && !host.failed && host.events == seen) {
      result = -2;
      break;
    }
  }
  if (result == 0 && !*flag) result = -1;
  pthread_mutex_unlock(&host.mutex);
  return result;
}

/* Waits until `*count` reaches `least`, the play completes or fails; 0 when
 * the count came, -1 on a failure or the end, -2 after the quiet limit. */
static int waitForCount(const long* count, long least) {
  int result = 0;
  pthread_mutex_lock(&host.mutex);
  while (*count < least && !host.failed && !host.completed) {
    struct timespec due;
    long seen = host.events;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec += quietLimitSeconds;
    while (*count < least && !host.failed && !host.completed && host.events == seen) {
      if (pthread_cond_timedwait(&host.changed, &host.mutex, &due) == ETIMEDOUT) break;
    }
    if (*count < least && !host.failed && !host.completed && host.events == seen) {
      result = -2;
      break;
    }
  }
  if (result == 0 && *count < least) result = -1;
  pthread_mutex_unlock(&host.mutex);
  return result;
}

static long countNow(const long* count) {
  long value;
  pthread_mutex_lock(&host.mutex);
  value = *count;
  pthread_mutex_unlock(&host.mutex);
  return value;
}

/* Seeks to each time of the comma-separated `list` in turn; 0, or what a
 * wait answered. */
static int runSeeks(IMediaPlayerC* player, const char* list, int paused) {
  const char* at = list;
  int result = waitForCount(&host.rendered, 1);
  if (result == 0 && paused && player->vtable->pause(player) != 0) return -1;
  while (result == 0 && *at != '\0') {
    char* end = NULL;
    const long ms = strtol(at, &end, 10);
    const long completed = countNow(&host.seeksCompleted);
    if (end == at) return -1;
    pthread_mutex_lock(&host.mutex);
    printf("seek %ld\n", ms);
    fflush(stdout);
    pthread_mutex_unlock(&host.mutex);
    if (player->vtable->seekTo(player, (int)ms) != 0) return -1;
    result = waitForCount(&host.seeksCompleted, completed + 1);
    if (result == 0) result = waitForCount(&host.rendered, countNow(&host.rendered) + (paused ? 1 : 2));
    at = *end == ',' ? end + 1 : end;
  }
  if (result == 0 && paused && player->vtable->start(player) != 0) return -1;
  return result;
}

int main(int argc, char** argv) {
  HostSource source = {{&kSourceTable}, NULL, NULL, NULL};
  IMediaPlayerListenerC listener = {&kListenerTable};
  HostString version = {{&kStringTable}, ""};
  IMediaPlayerC* player;
  const char* jpgDir = NULL;
  const char* seeks = NULL;
  int seekPaused = 0;
  int width = 0;
  int height = 0;
  int result;
  const char* program = argv[0];
  if (argc >= 3 && strcmp(argv[1], "-q") == 0) {
    quietLimitSeconds = atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  while (argc >= 4 && strcmp(argv[1], "-g") == 0) {
    printf("global %s %d\n", argv[2], setVeloraGlobalOptionC(argv[2], argv[3]));
    argv += 3;
    argc -= 3;
  }
  while (argc >= 4 && strcmp(argv[1], "-o") == 0 && playOptionCount + 2 <= 16) {
    playOptions[playOptionCount++] = argv[2];
    playOptions[playOptionCount++] = argv[3];
    argv += 3;
    argc -= 3;
  }
  if (argc >= 3 && strcmp(argv[1], "-j") == 0) {
    jpgDir = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc >= 3 && (strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "-S") == 0)) {
    seekPaused = argv[1][1] == 'S';
    seeks = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 4 && argc != 6) {
    fprintf(stderr,
            "usage: %s [-q SECONDS] [-g KEY VALUE]... [-o KEY VALUE]... [-j JPG_DIR] [-s|-S MS,MS,...] URL "
            "FRAMES.raw LOG.txt [HEADER_NAME HEADER_VALUE]\n",
            program);
    return 64;
  }
  source.uri = argv[1];
  if (argc == 6) {
    source.headerName = argv[4];
    source.headerValue = argv[5];
  }
  host.frames = fopen(argv[2], "wb");
  host.log = fopen(argv[3], "w");
  if (host.frames == NULL || host.log == NULL) {
    fprintf(stderr, "cannot open the output files\n");
    return 64;
  }
  if (setVeloraLogListenerC(&logListener) != 0) fprintf(stderr, "log listener refused\n");
  if (getVeloraGlobalOptionC("rw.global.enable_vllog_listener", "", &version.base) == 0) {
    printf("log listener %s\n", version.text);
  }
  printf("version %s\n", getVeloraVersion());

  player = createMediaPlayerC(&listener);
  pthread_mutex_lock(&host.mutex);
  host.prepareNs = monotonicNs();
  pthread_mutex_unlock(&host.mutex);
  if (player == NULL || player->vtable->setDataSource(player, &source.base) != 0 ||
      player->vtable->prepareAsync(player) != 0) {
    fprintf(stderr, "cannot prepare\n");
    return 1;
  }
  result = waitFor(&host.prepared);
  if (result == 0) {
    player->vtable->getVideoWidth(player, &width);
    player->vtable->getVideoHeight(player, &height);
    printf("size %d %d\n", width, height);
    fflush(stdout);
    if (jpgDir != NULL) {
      char parameters[96];
      snprintf(parameters, sizeof parameters, "width=%d;height=%d;interval=100;", width, height);
      player->vtable->setOption(player, "rw.instance.set_jpg_parameters", parameters);
    }
    if (player->vtable->start(player) != 0) result = -1;
    if (result == 0 && jpgDir != NULL && player->vtable->setOption(player, "rw.instance.start_jpg_cut", jpgDir) != 0) {
      fprintf(stderr, "jpg cut refused\n");
      result = -1;
    }
  }
  if (result == 0 && seeks != NULL) result = runSeeks(player, seeks, seekPaused);
  if (result == 0) result = waitFor(&host.completed);
  if (jpgDir != NULL) player->vtable->setOption(player, "rw.instance.end_jpg_cut", "");
  player->vtable->stop(player);
  pthread_mutex_lock(&host.mutex);
  holdLocked(NULL);
  printf("rendered %ld\n", host.rendered);
  if (host.firstRenderNs != 0) printf("first_frame_us %lld\n", (host.firstRenderNs - host.prepareNs) / 1000);
  pthread_mutex_unlock(&host.mutex);
  player->vtable->release(player);
  setVeloraLogListenerC(NULL);
  pthread_mutex_lock(&logMutex);
  fclose(host.log);
  host.log = NULL;
  pthread_mutex_unlock(&logMutex);
  fclose(host.frames);
  printf("done %d\n", result);
  fflush(stdout);
  return result == 0 ? 0 : result == -2 ? 2 : 1;
}
