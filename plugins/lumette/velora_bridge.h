#pragma once

// Both directions of the player library's C boundary. The *CImpl classes are
// C objects the plug-in hands the library (their first word is the class's
// gVTable) and forward to the plug-in's interface objects; the *CBridge
// classes implement the interfaces over the library's C objects.
// VeloraPlayer presents the library's C player as an IMediaPlayer.
//
// Threads: the library notifies on its own main-queue thread and renders on
// its render thread. MediaPlayerListenerCImpl moves every notification to the
// plug-in's main thread (copying its string map, which lives only for the
// call); renderer lookups and frames run on the caller's thread. A listener
// reached through the weak reference is held strongly for the whole call.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/embedding/main_thread.h"
#include "plugins/lumette/velora_interfaces.h"

// The plug-in's own text holders (outside the namespace, as the wrapper and
// the listener name them).
class StringImpl : public velora::IString {
public:
    const char* getString() override { return _text.c_str(); }
    // Answers the new length in bytes.
    int setString(const char* text) override;
    const std::string& text() const { return _text; }

private:
    std::string _text;
};

namespace velora {

// As StringImpl, but setString answers 0 for a non-empty text and -1 for an
// empty one.
class IStringImpl : public IString {
public:
    const char* getString() override { return _text.c_str(); }
    int setString(const char* text) override;
    const std::string& text() const { return _text; }

private:
    std::string _text;
};

// A string map the plug-in owns: keys in ascending byte order.
class StringMapImpl : public IStringMap {
public:
    int setKeyValue(const char* key, const char* value) override;
    int getValue(const char* key, IString* out) override;
    bool enumerate(int index, IString* key, IString* value) override;
    const std::map<std::string, std::string>& entries() const { return _entries; }

private:
    std::map<std::string, std::string> _entries;
};

class StringCImpl : public IStringC {
public:
    static const IStringCVTable gVTable;
    explicit StringCImpl(IString* string) : IStringC{&gVTable}, _string(string) {}

private:
    static const char* getStringC(IStringC* self);
    static int setStringC(IStringC* self, const char* text);
    IString* _string;
};

class StringCBridge : public IString {
public:
    explicit StringCBridge(IStringC* string) : _string(string) {}
    const char* getString() override;
    int setString(const char* text) override;

private:
    IStringC* _string;
};

class StringMapCBridge : public IStringMap {
public:
    explicit StringMapCBridge(const IStringMapC* map) : _map(const_cast<IStringMapC*>(map)) {}
    int setKeyValue(const char* key, const char* value) override;
    int getValue(const char* key, IString* out) override;
    bool enumerate(int index, IString* key, IString* value) override;

private:
    IStringMapC* _map;
};

class VideoBufferCBridge : public IVideoBuffer {
public:
    explicit VideoBufferCBridge(IVideoBufferC* buffer) : _buffer(buffer) {}
    _videoformat_t getVideoFormat() override;
    uint8_t* const* getData() override;
    const int32_t* getLineSize() override;
    int getDataSize() override;
    // Gives the C buffer back and deletes this bridge.
    void release() override;

private:
    IVideoBufferC* _buffer;
};

class SubtitleBufferCBridge : public ISubtitleBuffer {
public:
    explicit SubtitleBufferCBridge(ISubtitleBufferC* buffer) : _buffer(buffer) {}
    int getSubtitleType() override;
    int64_t getStartTimeMs() override;
    int64_t getEndTimeMs() override;
    const char* getText() override;
    int getBitmapCount() override;
    void* getBitmaps() override { return nullptr; }

private:
    ISubtitleBufferC* _buffer;
};

class DataSourceCImpl : public IDataSourceC {
public:
    static const IDataSourceCVTable gVTable;
    explicit DataSourceCImpl(IDataSource* source) : IDataSourceC{&gVTable}, _source(source) {}

private:
    static int getUriC(IDataSourceC* self, IStringC* out);
    static int getHeadersC(IDataSourceC* self, IStringMapC* out);
    static int getOptionsC(IDataSourceC* self, IStringMapC* out);
    IDataSource* _source;
};

class VideoRendererCImpl : public IVideoRendererC {
public:
    static const IVideoRendererCVTable gVTable;
    explicit VideoRendererCImpl(IVideoRenderer* renderer) : IVideoRendererC{&gVTable}, _renderer(renderer) {}

private:
    static _videoformat_t getPreferredVideoFormatC(IVideoRendererC* self);
    static int initC(IVideoRendererC* self, const _videoformat_t* format);
    static int startC(IVideoRendererC* self);
    static int pauseC(IVideoRendererC* self);
    static int stopC(IVideoRendererC* self);
    static int preRenderC(IVideoRendererC* self, IVideoBufferC* buffer);
    static int renderC(IVideoRendererC* self, IVideoBufferC* buffer);
    // The bridge of the newest C buffer; whoever releases the buffer frees it.
    VideoBufferCBridge* bridgeFor(IVideoBufferC* buffer);

    IVideoRenderer* _renderer;
    VideoBufferCBridge* _lastBridge = nullptr;
    IVideoBufferC* _lastBuffer = nullptr;
};

class SubtitleRendererCImpl : public ISubtitleRendererC {
public:
    static const ISubtitleRendererCVTable gVTable;
    explicit SubtitleRendererCImpl(ISubtitleRenderer* renderer) : ISubtitleRendererC{&gVTable}, _renderer(renderer) {}

private:
    static int initC(ISubtitleRendererC* self);
    static int startC(ISubtitleRendererC* self);
    static int pauseC(ISubtitleRendererC* self);
    static int stopC(ISubtitleRendererC* self);
    static int renderC(ISubtitleRendererC* self, ISubtitleBufferC* buffer);
    ISubtitleRenderer* _renderer;
};

class MediaPlayerListenerCImpl : public IMediaPlayerListenerC {
public:
    static const IMediaPlayerListenerCVTable gVTable;
    // Notifications that arrive off `main` are posted to it; without a main
    // thread they are delivered where they arrive.
    MediaPlayerListenerCImpl(const std::shared_ptr<IMediaPlayerListener>& listener,
                             std::shared_ptr<embedding::MainThread> main);
    ~MediaPlayerListenerCImpl();
    MediaPlayerListenerCImpl(const MediaPlayerListenerCImpl&) = delete;
    MediaPlayerListenerCImpl& operator=(const MediaPlayerListenerCImpl&) = delete;
    void setPlayer(IMediaPlayer* player) { _player = player; }

private:
    static void onNotifyC(IMediaPlayerListenerC* self, const IMediaPlayerC* player, int what, int ext1, int64_t ext2,
                          int64_t ext3, const char* text, const IStringMapC* map);
    static void* getAudioPostProcessorC(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    static void* getAudioRendererC(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    static IVideoRendererC* getVideoRendererC(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    static ISubtitleRendererC* getSubtitleRendererC(IMediaPlayerListenerC* self, const IMediaPlayerC* player);
    static void* getPlatformContextC(IMediaPlayerListenerC* self, const IMediaPlayerC* player);

    std::weak_ptr<IMediaPlayerListener> _listener;
    std::mutex _renderersMutex;  // lookups come from the library's worker and main threads
    std::unique_ptr<VideoRendererCImpl> _videoRenderer;
    std::unique_ptr<SubtitleRendererCImpl> _subtitleRenderer;
    IMediaPlayer* _player = nullptr;
    std::shared_ptr<embedding::MainThread> _main;
};

class VeloraLogListenerCImpl : public IVeloraLogListenerC {
public:
    static const IVeloraLogListenerCVTable gVTable;
    explicit VeloraLogListenerCImpl(const std::shared_ptr<IVeloraLogListener>& listener)
        : IVeloraLogListenerC{&gVTable}, _listener(listener) {}

private:
    static void onLogC(IVeloraLogListenerC* self, const char* line);
    std::weak_ptr<IVeloraLogListener> _listener;
};

// The facade over the library's C player. Deleting it deletes its listener C
// object but never releases the player: the owner calls release() first.
class VeloraPlayer : public IMediaPlayer {
public:
    VeloraPlayer(std::unique_ptr<MediaPlayerListenerCImpl> listener, IMediaPlayerC* player)
        : _listener(std::move(listener)), _player(player) {}
    int setDataSource(IDataSource* source) override;
    int setStreamSource(void*) override { return 0; }
    int prepare() override;
    int prepareAsync() override;
    int start() override;
    int pause() override;
    int stop() override;
    bool isPlaying() override;
    int seekTo(int ms) override;
    int reset() override;
    int release() override;
    int getCurrentPosition(int* ms) override;
    int getDuration(int* ms) override;
    int setLooping(bool looping) override;
    bool isLooping() override;
    int setVolume(float left, float right) override;
    int getPlayableDuration(int* ms) override;
    int setOption(const char* key, const char* value) override;
    int getOption(const char* key, const char* param, IString* out) override;
    int getMetaData(IString* out) override;
    int setAction(VeloraActionType, void*) override { return -1; }
    int getVideoWidth(int* width) override;
    int getVideoHeight(int* height) override;
    int smoothSwitchVideo(IDataSource* source) override;

private:
    std::unique_ptr<MediaPlayerListenerCImpl> _listener;
    IMediaPlayerC* _player;
};

}  // namespace velora
