/*
 * The player library's public boundary: the nine exported entry points, the
 * picture format record and every C object a host exchanges with a player.
 * A host that loads the library at run time speaks only the C part (C11); a
 * host that links it may use the C++ interfaces further down as well.
 *
 * A C object is a block whose first word points to a constant function table:
 * "vlvt", the number of functions (uint32, little-endian), eight zero bytes,
 * then the functions, called by position with the object first. Threads:
 * onNotify arrives on the library's main thread, renderer calls on the video
 * output's render thread, onLog on the log thread; objects handed over for
 * one call (texts, strings, maps, subtitle buffers) die when it returns.
 *
 *   IMediaPlayerC* p = createMediaPlayerC(&myListener);
 *   p->vtable->setDataSource(p, &mySource);
 *   p->vtable->prepareAsync(p);     // notify 1 follows on the main thread
 *   ...
 *   p->vtable->stop(p);
 *   p->vtable->release(p);          // p is gone afterwards
 */
#ifndef OSTREO_R2_API_VELORA_PLAYER_H
#define OSTREO_R2_API_VELORA_PLAYER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ostreo/d2/gl/pixel_buffer_c.h"
#include "ostreo/turbo/c_object.h"

#if defined(__GNUC__)
#define VELORA_EXPORT __attribute__((visibility("default")))
#else
#define VELORA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Picture format: width, height and a format code. */
typedef struct _videoformat_t {
    int32_t width;
    int32_t height;
    int32_t format;
} _videoformat_t;

enum {
    VELORA_VIDEO_FORMAT_OTHER = -1,
    VELORA_VIDEO_FORMAT_RGBA = 0,
    VELORA_VIDEO_FORMAT_BGRA = 1,
    /* Luma plane and interleaved chroma plane: planes 0 and 1 are set. */
    VELORA_VIDEO_FORMAT_TWO_PLANES = 1000,
    /* Plane 0 is an IVeloraPixelBufferC* holding BGRA rows. */
    VELORA_VIDEO_FORMAT_NATIVE_BUFFER = 1001
};

/* Action types of setAction. */
enum { VELORA_ACTION_DNS_RESOLVE = 1, VELORA_ACTION_NOTIFY_SUBTITLE = 2 };

typedef struct IStringC IStringC;
typedef struct IStringMapC IStringMapC;
typedef struct IDataSourceC IDataSourceC;
typedef struct IStreamSourceC IStreamSourceC;
typedef struct IMediaPlayerActionC IMediaPlayerActionC;
typedef struct IVideoBufferC IVideoBufferC;
typedef struct ISubtitleBufferC ISubtitleBufferC;
typedef struct ISubtitleBitmapC ISubtitleBitmapC;
typedef struct IVideoRendererC IVideoRendererC;
typedef struct ISubtitleRendererC ISubtitleRendererC;
typedef struct IMediaPlayerC IMediaPlayerC;
typedef struct IMediaPlayerListenerC IMediaPlayerListenerC;
typedef struct IVeloraLogListenerC IVeloraLogListenerC;

/* A text; made by either side (2 functions). */
typedef struct IStringCVTable {
    VeloraVTableHeader header;
    const char* (*getString)(IStringC* self);
    int (*setString)(IStringC* self, const char* text);
} IStringCVTable;
struct IStringC {
    const IStringCVTable* vtable;
};

/* Text-to-text map in key order; made by the library (3 functions). */
typedef struct IStringMapCVTable {
    VeloraVTableHeader header;
    int (*setKeyValue)(IStringMapC* self, const char* key, const char* value);
    int (*getValue)(IStringMapC* self, const char* key, IStringC* out);
    bool (*enumerate)(IStringMapC* self, int index, IStringC* key, IStringC* value);
} IStringMapCVTable;
struct IStringMapC {
    const IStringMapCVTable* vtable;
};

/* Where to play from; made by the host (3 functions). */
typedef struct IDataSourceCVTable {
    VeloraVTableHeader header;
    int (*getUri)(IDataSourceC* self, IStringC* out);
    int (*getHeaders)(IDataSourceC* self, IStringMapC* out);
    int (*getOptions)(IDataSourceC* self, IStringMapC* out);
} IDataSourceCVTable;
struct IDataSourceC {
    const IDataSourceCVTable* vtable;
};

/* Host objects the library passes through without calling them. */
struct IStreamSourceC {
    const void* vtable;
};
struct IMediaPlayerActionC {
    const void* vtable;
};

/* One picture handed to the host's renderer (5 functions). The host calls
 * release exactly once per object. */
typedef struct IVideoBufferCVTable {
    VeloraVTableHeader header;
    _videoformat_t (*getVideoFormat)(IVideoBufferC* self);
    uint8_t* const* (*getData)(IVideoBufferC* self);    /* eight plane pointers */
    const int32_t* (*getLineSize)(IVideoBufferC* self); /* eight line sizes */
    int (*getDataSize)(IVideoBufferC* self);
    void (*release)(IVideoBufferC* self);
} IVideoBufferCVTable;
struct IVideoBufferC {
    const IVideoBufferCVTable* vtable;
};

/* One bitmap of a subtitle (6 functions). */
typedef struct ISubtitleBitmapCVTable {
    VeloraVTableHeader header;
    int (*getX)(ISubtitleBitmapC* self);
    int (*getY)(ISubtitleBitmapC* self);
    int (*getWidth)(ISubtitleBitmapC* self);
    int (*getHeight)(ISubtitleBitmapC* self);
    const void* (*getData)(ISubtitleBitmapC* self);
    int (*getDataSize)(ISubtitleBitmapC* self);
} ISubtitleBitmapCVTable;
struct ISubtitleBitmapC {
    const ISubtitleBitmapCVTable* vtable;
};

/* One subtitle event, valid during the render call (6 functions). Type 0 is
 * a text, 1 a clear. */
typedef struct ISubtitleBufferCVTable {
    VeloraVTableHeader header;
    int (*getSubtitleType)(ISubtitleBufferC* self);
    int64_t (*getStartTimeMs)(ISubtitleBufferC* self);
    int64_t (*getEndTimeMs)(ISubtitleBufferC* self);
    const char* (*getText)(ISubtitleBufferC* self);
    int (*getBitmapCount)(ISubtitleBufferC* self);
    ISubtitleBitmapC** (*getBitmaps)(ISubtitleBufferC* self);
} ISubtitleBufferCVTable;
struct ISubtitleBufferC {
    const ISubtitleBufferCVTable* vtable;
};

/* The host's video renderer (7 functions); 0 means accepted. */
typedef struct IVideoRendererCVTable {
    VeloraVTableHeader header;
    _videoformat_t (*getPreferredVideoFormat)(IVideoRendererC* self);
    int (*init)(IVideoRendererC* self, const _videoformat_t* format);
    int (*start)(IVideoRendererC* self);
    int (*pause)(IVideoRendererC* self);
    int (*stop)(IVideoRendererC* self);
    int (*preRender)(IVideoRendererC* self, IVideoBufferC* buffer);
    int (*render)(IVideoRendererC* self, IVideoBufferC* buffer);
} IVideoRendererCVTable;
struct IVideoRendererC {
    const IVideoRendererCVTable* vtable;
};

/* The host's subtitle renderer (5 functions). */
typedef struct ISubtitleRendererCVTable {
    VeloraVTableHeader header;
    int (*init)(ISubtitleRendererC* self);
    int (*start)(ISubtitleRendererC* self);
    int (*pause)(ISubtitleRendererC* self);
    int (*stop)(ISubtitleRendererC* self);
    int (*render)(ISubtitleRendererC* self, ISubtitleBufferC* buffer);
} ISubtitleRendererCVTable;
struct ISubtitleRendererC {
    const ISubtitleRendererCVTable* vtable;
};

/* The host's listener of one player (6 functions). */
typedef struct IMediaPlayerListenerCVTable {
    VeloraVTableHeader header;
    void (*onNotify)(IMediaPlayerListenerC* self, const IMediaPlayerC* player, int what, int ext1, int64_t ext2,
                     int64_t ext3, const char* text, const IStringMapC* map);
    void* (*getAudioPostProcessor)(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    void* (*getAudioRenderer)(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    IVideoRendererC* (*getVideoRenderer)(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    ISubtitleRendererC* (*getSubtitleRenderer)(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    void* (*getPlatformContext)(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
} IMediaPlayerListenerCVTable;
struct IMediaPlayerListenerC {
    const IMediaPlayerListenerCVTable* vtable;
};

/* The host's log listener (1 function). */
typedef struct IVeloraLogListenerCVTable {
    VeloraVTableHeader header;
    void (*onLog)(IVeloraLogListenerC* self, const char* line);
} IVeloraLogListenerCVTable;
struct IVeloraLogListenerC {
    const IVeloraLogListenerCVTable* vtable;
};

/* A player (24 functions): 0 success, -1 failure unless noted. */
typedef struct IMediaPlayerCVTable {
    VeloraVTableHeader header;
    int (*setDataSource)(IMediaPlayerC* self, IDataSourceC* source);
    int (*setStreamSource)(IMediaPlayerC* self, IStreamSourceC* source);
    int (*prepare)(IMediaPlayerC* self);
    int (*prepareAsync)(IMediaPlayerC* self);
    int (*start)(IMediaPlayerC* self);
    int (*pause)(IMediaPlayerC* self);
    int (*stop)(IMediaPlayerC* self);
    bool (*isPlaying)(IMediaPlayerC* self);
    int (*seekTo)(IMediaPlayerC* self, int ms);
    int (*reset)(IMediaPlayerC* self);
    int (*release)(IMediaPlayerC* self);
    int (*getCurrentPosition)(IMediaPlayerC* self, int* ms);
    int (*getDuration)(IMediaPlayerC* self, int* ms);
    int (*setLooping)(IMediaPlayerC* self, bool on);
    bool (*isLooping)(IMediaPlayerC* self);
    int (*setVolume)(IMediaPlayerC* self, float left, float right);
    int (*getPlayableDuration)(IMediaPlayerC* self, int* ms);
    int (*setOption)(IMediaPlayerC* self, const char* key, const char* value);
    int (*getOption)(IMediaPlayerC* self, const char* key, const char* param, IStringC* out);
    int (*getMetaData)(IMediaPlayerC* self, IStringC* out);
    int (*setAction)(IMediaPlayerC* self, int type, IMediaPlayerActionC* action);
    int (*getVideoWidth)(IMediaPlayerC* self, int* width);
    int (*getVideoHeight)(IMediaPlayerC* self, int* height);
    int (*smoothSwitchVideo)(IMediaPlayerC* self, IDataSourceC* source);
} IMediaPlayerCVTable;
struct IMediaPlayerC {
    const IMediaPlayerCVTable* vtable;
};

/* Exports of the C form. The listener must not be null; the caller frees the
 * player with its release function. */
VELORA_EXPORT IMediaPlayerC* createMediaPlayerC(IMediaPlayerListenerC* listener);
/* A constant text the caller must not free. */
VELORA_EXPORT const char* getVeloraVersion(void);
VELORA_EXPORT int setVeloraGlobalOptionC(const char* key, const char* value);
/* -1 when out is null; else writes the option's text into out and returns 0. */
VELORA_EXPORT int getVeloraGlobalOptionC(const char* key, const char* param, IStringC* out);
/* Null removes the listener. */
VELORA_EXPORT int setVeloraLogListenerC(IVeloraLogListenerC* listener);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
#include <memory>

/* The interfaces are in media_player_interfaces.h. */
namespace velora {
class IMediaPlayer;
class IMediaPlayerListener;
class IString;
class IVeloraLogListener;
}  // namespace velora

extern "C" {
/* Exports of the interface form, for a host that links the library. */
VELORA_EXPORT velora::IMediaPlayer* createMediaPlayer(velora::IMediaPlayerListener* listener);
VELORA_EXPORT int setVeloraGlobalOption(const char* key, const char* value);
VELORA_EXPORT int getVeloraGlobalOption(const char* key, const char* param, velora::IString* out);
VELORA_EXPORT int setVeloraLogListener(std::shared_ptr<velora::IVeloraLogListener>& listener);
}
#endif

#endif /* OSTREO_R2_API_VELORA_PLAYER_H */
