#pragma once

// The abstract player interfaces the plug-in works with, over the player
// library's C objects (velora_player.h is the only header of the library the
// plug-in sees). The bridges in velora_bridge.h turn the library's C objects
// into these and the plug-in's objects into C objects. Thread rules are the
// callers': see the bridge and the wrapper.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/api/velora_player.h"

namespace velora {

class IString {
public:
    virtual ~IString() = default;
    virtual const char* getString() = 0;
    virtual int setString(const char* text) = 0;
};

class IStringMap {
public:
    virtual ~IStringMap() = default;
    virtual int setKeyValue(const char* key, const char* value) = 0;
    virtual int getValue(const char* key, IString* out) = 0;
    virtual bool enumerate(int index, IString* key, IString* value) = 0;
};

class IDataSource {
public:
    virtual ~IDataSource() = default;
    virtual int getUri(IString* out) = 0;
    virtual int getHeaders(IStringMap* out) = 0;
    virtual int getOptions(IStringMap* out) = 0;
};

class IVideoBuffer {
public:
    virtual ~IVideoBuffer() = default;
    virtual _videoformat_t getVideoFormat() = 0;
    virtual uint8_t* const* getData() = 0;
    virtual const int32_t* getLineSize() = 0;
    virtual int getDataSize() = 0;
    // Gives the frame back; the object is gone afterwards.
    virtual void release() = 0;
};

class ISubtitleBuffer {
public:
    virtual ~ISubtitleBuffer() = default;
    virtual int getSubtitleType() = 0;
    virtual int64_t getStartTimeMs() = 0;
    virtual int64_t getEndTimeMs() = 0;
    virtual const char* getText() = 0;
    virtual int getBitmapCount() = 0;
    virtual void* getBitmaps() = 0;
};

class IVideoRenderer {
public:
    virtual ~IVideoRenderer() = default;
    virtual _videoformat_t getPreferredVideoFormat() = 0;
    virtual int init(const _videoformat_t* format) = 0;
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
    virtual int render(ISubtitleBuffer* buffer) = 0;
};

class IMediaPlayer;

class IMediaPlayerListener {
public:
    virtual ~IMediaPlayerListener() = default;
    virtual void onNotify(IMediaPlayer* player, int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                          IStringMap* map) = 0;
    virtual void* getAudioPostProcessor(IMediaPlayer* player) = 0;
    virtual void* getAudioRenderer(IMediaPlayer* player) = 0;
    virtual IVideoRenderer* getVideoRenderer(IMediaPlayer* player) = 0;
    virtual ISubtitleRenderer* getSubtitleRenderer(IMediaPlayer* player) = 0;
    virtual void* getPlatformContext(IMediaPlayer* player) = 0;
};

enum class VeloraActionType : int {
    kDnsResolve = VELORA_ACTION_DNS_RESOLVE,
    kNotifySubtitle = VELORA_ACTION_NOTIFY_SUBTITLE
};

class IMediaPlayer {
public:
    virtual ~IMediaPlayer() = default;
    virtual int setDataSource(IDataSource* source) = 0;
    virtual int setStreamSource(void* source) = 0;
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
    virtual int setLooping(bool looping) = 0;
    virtual bool isLooping() = 0;
    virtual int setVolume(float left, float right) = 0;
    virtual int getPlayableDuration(int* ms) = 0;
    virtual int setOption(const char* key, const char* value) = 0;
    virtual int getOption(const char* key, const char* param, IString* out) = 0;
    virtual int getMetaData(IString* out) = 0;
    virtual int setAction(VeloraActionType type, void* action) = 0;
    virtual int getVideoWidth(int* width) = 0;
    virtual int getVideoHeight(int* height) = 0;
    virtual int smoothSwitchVideo(IDataSource* source) = 0;
};

class IVeloraLogListener {
public:
    virtual ~IVeloraLogListener() = default;
    virtual void onLog(const char* line) = 0;
};

}  // namespace velora
