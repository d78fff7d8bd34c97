#pragma once

// The player interfaces a host that links the library uses directly; the C
// objects of velora_player.h mirror them slot for slot. Results are 0 on
// success and negative on failure unless noted. Threads as in
// velora_player.h: onNotify on the library's main thread, renderer calls on
// the render thread; implementations of the host side must accept that.

#include <cstdint>

#include "ostreo/r2/src/action/app_actions.h"
#include "ostreo/r2/src/api/velora_player.h"

namespace velora {

class IString {
public:
    virtual ~IString() = default;
    virtual const char* getString() const = 0;
    virtual int setString(const char* text) = 0;
};

class IStringMap {
public:
    virtual ~IStringMap() = default;
    virtual int setKeyValue(const char* key, const char* value) = 0;
    virtual int getValue(const char* key, IString& out) const = 0;
    virtual bool enumerate(int index, IString& key, IString& value) const = 0;
};

class IDataSource {
public:
    virtual ~IDataSource() = default;
    virtual int getUri(IString& out) const = 0;
    virtual int getHeaders(IStringMap& out) const = 0;
    virtual int getOptions(IStringMap& out) const = 0;
};

// Application objects the library passes through without calling them.
class IStreamSource {
public:
    virtual ~IStreamSource() = default;
};

class IVideoBuffer {
public:
    virtual ~IVideoBuffer() = default;
    virtual ::_videoformat_t getVideoFormat() const = 0;
    virtual uint8_t* const* getData() const = 0;
    virtual const int32_t* getLineSize() const = 0;
    virtual int getDataSize() const = 0;
    // Ends the object; called once by whoever received it.
    virtual void release() = 0;
};

class ISubtitleBitmap {
public:
    virtual ~ISubtitleBitmap() = default;
    virtual int getX() const = 0;
    virtual int getY() const = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual const void* getData() const = 0;
    virtual int getDataSize() const = 0;
};

class ISubtitleBuffer {
public:
    virtual ~ISubtitleBuffer() = default;
    virtual int getSubtitleType() const = 0;
    virtual int64_t getStartTimeMs() const = 0;
    virtual int64_t getEndTimeMs() const = 0;
    virtual const char* getText() const = 0;
    virtual int getBitmapCount() const = 0;
    virtual ISubtitleBitmap* const* getBitmaps() const = 0;
};

class IVideoRenderer {
public:
    virtual ~IVideoRenderer() = default;
    virtual ::_videoformat_t getPreferredVideoFormat() const = 0;
    virtual int init(const ::_videoformat_t* format) = 0;
    virtual int start() = 0;
    virtual int pause() = 0;
    virtual int stop() = 0;
    virtual int preRender(IVideoBuffer* buffer) = 0;
    virtual int render(IVideoBuffer* buffer) = 0;
};

class ISubtitleRenderer {
public:
    virtual ~ISubtitleRenderer() = default;
    virtual int init() = 0;
    virtual int start() = 0;
    virtual int pause() = 0;
    virtual int stop() = 0;
    virtual int render(const ISubtitleBuffer* buffer) = 0;
};

class IMediaPlayer;

class IMediaPlayerListener {
public:
    virtual ~IMediaPlayerListener() = default;
    // The text is never null; the map may be. Both die when the call returns.
    virtual void onNotify(const IMediaPlayer* player, int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                          const IStringMap* map) = 0;
    virtual void* getAudioPostProcessor(const IMediaPlayer* player) = 0;
    virtual void* getAudioRenderer(const IMediaPlayer* player) = 0;
    virtual IVideoRenderer* getVideoRenderer(const IMediaPlayer* player) = 0;
    virtual ISubtitleRenderer* getSubtitleRenderer(const IMediaPlayer* player) = 0;
    virtual void* getPlatformContext(const IMediaPlayer* player) = 0;
};

// 1 selects "DNS_RESOLVE", 2 "NOTIFY_SUBTITLE".
using VeloraActionType = int;

class IMediaPlayer {
public:
    virtual ~IMediaPlayer() = default;
    virtual int setDataSource(const IDataSource& source) = 0;
    virtual int setStreamSource(IStreamSource* source) = 0;
    virtual int prepare() = 0;
    virtual int prepareAsync() = 0;
    virtual int start() = 0;
    virtual int pause() = 0;
    virtual int stop() = 0;
    virtual bool isPlaying() = 0;
    virtual int seekTo(int ms) = 0;
    virtual int reset() = 0;
    virtual int release() = 0;
    virtual int getCurrentPosition(int* ms) = 0;
    virtual int getDuration(int* ms) = 0;
    virtual int setLooping(bool on) = 0;
    virtual bool isLooping() = 0;
    virtual int setVolume(float left, float right) = 0;
    virtual int getPlayableDuration(int* ms) = 0;
    virtual int setOption(const char* key, const char* value) = 0;
    virtual int getOption(const char* key, const char* param, IString& out) = 0;
    virtual int getMetaData(IString& out) = 0;
    virtual int setAction(VeloraActionType type, IMediaPlayerAction* action) = 0;
    virtual int getVideoWidth(int* width) = 0;
    virtual int getVideoHeight(int* height) = 0;
    virtual int smoothSwitchVideo(const IDataSource& source) = 0;
};

}  // namespace velora
