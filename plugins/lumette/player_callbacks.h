#pragma once

// The objects the player library calls back for one player, all owned by
// the player wrapper: the listener (notifications to event maps), the video
// renderer (hands each native pixel buffer to the wrapper), the subtitle
// renderer (cues to events) and the immutable data source. The listener and
// the renderers hold the wrapper strongly; the wrapper's clear() breaks the
// cycle. Threads: notifications on the main thread (the C listener posts
// them there); preRender and render on the library's render thread, one at a
// time; subtitle calls wherever the library makes them (the wrapper moves
// their events to the main thread).

#include <map>
#include <memory>
#include <string>

#include "plugins/embedding/value.h"
#include "plugins/lumette/velora_interfaces.h"

namespace lumette {

class VeloraMediaPlayerWrapper;

using TextMap = std::map<std::string, std::string>;

// The string map's entries as a text map; the empty map without one.
TextMap covertVeloraMapToNSDict(velora::IStringMap* map);  // keep this spelling

class MediaPlayerListener : public velora::IMediaPlayerListener {
public:
    explicit MediaPlayerListener(std::shared_ptr<VeloraMediaPlayerWrapper> wrapper) : _wrapper(std::move(wrapper)) {}
    void onNotify(velora::IMediaPlayer* player, int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                  velora::IStringMap* map) override;
    void* getAudioPostProcessor(velora::IMediaPlayer*) override { return nullptr; }
    void* getAudioRenderer(velora::IMediaPlayer*) override { return nullptr; }
    velora::IVideoRenderer* getVideoRenderer(velora::IMediaPlayer* player) override;
    velora::ISubtitleRenderer* getSubtitleRenderer(velora::IMediaPlayer* player) override;
    void* getPlatformContext(velora::IMediaPlayer*) override { return nullptr; }

private:
    std::shared_ptr<VeloraMediaPlayerWrapper> _wrapper;
};

class MediaPlayerVideoRenderer : public velora::IVideoRenderer {
public:
    explicit MediaPlayerVideoRenderer(std::shared_ptr<VeloraMediaPlayerWrapper> wrapper)
        : _wrapper(std::move(wrapper)) {}
    // Releases the held frame, then drops the wrapper.
    ~MediaPlayerVideoRenderer() override;
    _videoformat_t getPreferredVideoFormat() override { return {0, 0, 0}; }
    int init(const _videoformat_t*) override { return 0; }
    int start() override { return 0; }
    int pause() override { return 0; }
    int stop() override { return 0; }
    // 0 for a native BGRA pixel buffer, -1 for any other frame, which is
    // still held (and given back when the next one comes) but not shown.
    int preRender(velora::IVideoBuffer* buffer) override;
    // Hands the held frame's pixel buffer to the wrapper, now drawn.
    int render(velora::IVideoBuffer* buffer) override;

private:
    std::shared_ptr<VeloraMediaPlayerWrapper> _wrapper;
    velora::IVideoBuffer* _held = nullptr;
    IVeloraPixelBufferC* _heldPixels = nullptr;  // of _held; null when refused
};

class MediaPlayerSubtitlesRenderer : public velora::ISubtitleRenderer {
public:
    explicit MediaPlayerSubtitlesRenderer(std::shared_ptr<VeloraMediaPlayerWrapper> wrapper)
        : _wrapper(std::move(wrapper)) {}
    int init() override;
    int start() override;
    int pause() override;
    int stop() override;
    int render(velora::ISubtitleBuffer* buffer) override;

private:
    std::shared_ptr<VeloraMediaPlayerWrapper> _wrapper;
};

class MediaPlayerDataSource : public velora::IDataSource {
public:
    MediaPlayerDataSource(std::string uri, TextMap headers, TextMap options)
        : _uri(std::move(uri)), _headers(std::move(headers)), _options(std::move(options)) {}
    int getUri(velora::IString* out) override;
    int getHeaders(velora::IStringMap* out) override;
    int getOptions(velora::IStringMap* out) override;
    const std::string& uri() const { return _uri; }

private:
    const std::string _uri;
    const TextMap _headers;
    const TextMap _options;
};

}  // namespace lumette
