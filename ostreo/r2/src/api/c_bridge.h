#pragma once

// The C form of the player interfaces: the constant "vlvt" tables the library
// provides (string, string map, video buffer, subtitle bitmap, subtitle
// buffer, player), and the bridges that present the host's C objects
// (strings, data sources, renderers, log listener) as interfaces.
//
// Ownership: the player C object is the player bridge, made by
// createMediaPlayerC and freed by its release; video-buffer C objects belong
// to the host, which releases each once; every other object made here lives
// for one call. No bridge takes a lock of its own beyond the video renderer
// bridge's remembered-buffer slot; threads as in velora_player.h.

#include <memory>
#include <mutex>
#include <vector>

#include "ostreo/r2/src/api/media_player_interfaces.h"

namespace r2 {

// A C object that is the first member of its owner T, so a C function can
// get the owner back from the object it was given.
template <class T, class C>
class CClassPointer {
public:
    explicit CClassPointer(const decltype(C::vtable) table) : _cobject{table} {}
    C* cobject() { return &_cobject; }
    const C* cobject() const { return &_cobject; }
    static T* owner(C* object) { return static_cast<T*>(reinterpret_cast<CClassPointer*>(object)); }
    static const T* owner(const C* object) {
        return static_cast<const T*>(reinterpret_cast<const CClassPointer*>(object));
    }

private:
    C _cobject;
};

// Library objects seen from C: two words, the table and the object.
struct StringCImpl {
    IStringC base;
    velora::IString* impl;
    static const IStringCVTable gVTable;
    explicit StringCImpl(velora::IString* s) : base{&gVTable}, impl(s) {}
    IStringC* cobject() { return &base; }
};

struct StringMapCImpl {
    IStringMapC base;
    velora::IStringMap* impl;
    static const IStringMapCVTable gVTable;
    explicit StringMapCImpl(velora::IStringMap* m) : base{&gVTable}, impl(m) {}
    IStringMapC* cobject() { return &base; }
};

struct SubtitleBitmapCImpl {
    ISubtitleBitmapC base;
    velora::ISubtitleBitmap* impl;
    static const ISubtitleBitmapCVTable gVTable;
    explicit SubtitleBitmapCImpl(velora::ISubtitleBitmap* b) : base{&gVTable}, impl(b) {}
};

// A subtitle buffer for one render call, with the C objects of its bitmaps.
struct SubtitleBufferCImpl {
    ISubtitleBufferC base;
    const velora::ISubtitleBuffer* impl;
    std::vector<std::unique_ptr<SubtitleBitmapCImpl>> bitmaps;
    std::unique_ptr<ISubtitleBitmapC*[]> array;
    static const ISubtitleBufferCVTable gVTable;
    explicit SubtitleBufferCImpl(const velora::ISubtitleBuffer* b) : base{&gVTable}, impl(b) {}
    ISubtitleBufferC* cobject() { return &base; }
};

// Shared by a video renderer bridge and the C objects it made, so a C object
// the host released is never passed again, whichever of the two goes first.
struct VideoBufferSlot {
    std::mutex mutex;
    velora::IVideoBuffer* buffer = nullptr;
    IVideoBufferC* object = nullptr;
};

struct VideoBufferCImpl {
    IVideoBufferC base;
    velora::IVideoBuffer* impl;
    std::weak_ptr<VideoBufferSlot> slot;
    static const IVideoBufferCVTable gVTable;
    VideoBufferCImpl(velora::IVideoBuffer* b, std::weak_ptr<VideoBufferSlot> s)
        : base{&gVTable}, impl(b), slot(std::move(s)) {}
};

// The host's objects seen as interfaces.
class StringCBridge : public velora::IString {
public:
    explicit StringCBridge(IStringC* object) : _object(object) {}
    const char* getString() const override;
    int setString(const char* text) override;

private:
    IStringC* _object;
};

class DataSourceCBridge : public velora::IDataSource {
public:
    explicit DataSourceCBridge(IDataSourceC* object) : _object(object) {}
    int getUri(velora::IString& out) const override;
    int getHeaders(velora::IStringMap& out) const override;
    int getOptions(velora::IStringMap& out) const override;

private:
    IDataSourceC* _object;
};

class VideoRendererCBridge : public velora::IVideoRenderer {
public:
    explicit VideoRendererCBridge(IVideoRendererC* object) : _object(object) {}
    ::_videoformat_t getPreferredVideoFormat() const override;
    int init(const ::_videoformat_t* format) override;
    int start() override;
    int pause() override;
    int stop() override;
    // The same C object for the pre-render and the render of one buffer.
    int preRender(velora::IVideoBuffer* buffer) override;
    int render(velora::IVideoBuffer* buffer) override;

private:
    IVideoBufferC* objectFor(velora::IVideoBuffer* buffer);

    IVideoRendererC* _object;
    std::shared_ptr<VideoBufferSlot> _slot = std::make_shared<VideoBufferSlot>();
};

class SubtitleRendererCBridge : public velora::ISubtitleRenderer {
public:
    explicit SubtitleRendererCBridge(ISubtitleRendererC* object) : _object(object) {}
    int init() override;
    int start() override;
    int pause() override;
    int stop() override;
    int render(const velora::ISubtitleBuffer* buffer) override;

private:
    ISubtitleRendererC* _object;
};

class VeloraLogListenerImpl : public velora::IVeloraLogListener {
public:
    explicit VeloraLogListenerImpl(IVeloraLogListenerC* object) : _object(object) {}
    virtual ~VeloraLogListenerImpl() = default;
    void onLog(const char* line) override;

private:
    IVeloraLogListenerC* _object;
};

// The player C object and the listener of the player it wraps.
class MediaPlayerCImpl : public velora::IMediaPlayerListener, public CClassPointer<MediaPlayerCImpl, IMediaPlayerC> {
public:
    static const IMediaPlayerCVTable gVTable;

    // A null listener is never called (the host then hears nothing).
    explicit MediaPlayerCImpl(IMediaPlayerListenerC* listener);
    ~MediaPlayerCImpl() override;
    void setPlayer(velora::IMediaPlayer* player) { _player = player; }
    velora::IMediaPlayer* player() const { return _player; }
    // Live bridges, for leak checks in tests.
    static int64_t liveCount();

    void onNotify(const velora::IMediaPlayer* player, int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                  const velora::IStringMap* map) override;
    void* getAudioPostProcessor(const velora::IMediaPlayer* player) override;
    void* getAudioRenderer(const velora::IMediaPlayer* player) override;
    velora::IVideoRenderer* getVideoRenderer(const velora::IMediaPlayer* player) override;
    velora::ISubtitleRenderer* getSubtitleRenderer(const velora::IMediaPlayer* player) override;
    void* getPlatformContext(const velora::IMediaPlayer* player) override;

private:
    IMediaPlayerListenerC* _listener;
    velora::IMediaPlayer* _player = nullptr;
    std::unique_ptr<VideoRendererCBridge> _videoRenderer;
    std::unique_ptr<SubtitleRendererCBridge> _subtitleRenderer;
};

}  // namespace r2
