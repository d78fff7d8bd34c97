#pragma once

// The library's side of the host's renderers: the wrapper that lets the
// external-renderer video consumer drive the host's IVideoRenderer, the
// IVideoBuffer made for each frame, the wrapper of the host's subtitle
// renderer and the subtitle buffer made for each subtitle event.
//
// Threads: the video wrapper is called from its consumer's threads and the
// subtitle wrapper from the main thread and the player calls; each holds a
// mutex around every call into the host, so nothing reaches a host renderer
// after the wrapper's stop returned. A VeloraVideoBuffer is immutable and may
// be read from any thread until the host releases it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/api/media_player_interfaces.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace r2 {

// One frame as the host sees it. It keeps the frame alive until release,
// which deletes it; whoever receives it releases it exactly once.
class VeloraVideoBuffer : public velora::IVideoBuffer {
public:
    explicit VeloraVideoBuffer(turbo::refcount_ptr<velora::MediaBuffer> frame);

    ::_videoformat_t getVideoFormat() const override { return {_width, _height, _formatCode}; }
    uint8_t* const* getData() const override { return _planes; }
    const int32_t* getLineSize() const override { return _lineSizes; }
    int getDataSize() const override;
    void release() override;

    // Set when the holder released it; shared with whoever handed it out.
    const std::shared_ptr<std::atomic<bool>>& releasedFlag() const { return _released; }
    // Live objects of this kind, for leak checks in tests.
    static int64_t liveCount();

private:
    ~VeloraVideoBuffer() override;

    turbo::refcount_ptr<velora::MediaBuffer> _frame;
    int32_t _width = 0;
    int32_t _height = 0;
    int32_t _formatCode = -1;
    uint8_t* _planes[8] = {};
    int32_t _lineSizes[8] = {};
    // For the native buffer: the C object in plane 0, one reference.
    IVeloraPixelBufferC* _pixelObject = nullptr;
    std::shared_ptr<std::atomic<bool>> _released = std::make_shared<std::atomic<bool>>(false);
};

class ExternalVideoRendererWrapper : public velora::IExternalVideoRenderer {
public:
    // Asks the renderer for its preferred format once, here.
    explicit ExternalVideoRendererWrapper(velora::IVideoRenderer* renderer);
    ~ExternalVideoRendererWrapper() override;

    velora::_videoformat_t getPreferredVideoFormat() const override;
    bool init(velora::_videoformat_t* format) override;
    bool start() override;
    bool pause() override;
    // Stops the host's renderer and forgets it: every later call returns at once.
    bool stop() override;
    bool preRender(turbo::refcount_ptr<velora::MediaBuffer>& buffer) override;
    bool render(turbo::refcount_ptr<velora::MediaBuffer>& buffer) override;

private:
    // Caller holds _mutex.
    VeloraVideoBuffer* bufferForLocked(const turbo::refcount_ptr<velora::MediaBuffer>& frame);

    mutable std::mutex _mutex;
    velora::IVideoRenderer* _renderer;
    velora::_videoformat_t _preferred;
    // The buffer handed out last (owned by the host), and the frame it wraps,
    // kept so its address cannot be taken by a later frame.
    VeloraVideoBuffer* _lastBuffer = nullptr;
    std::shared_ptr<std::atomic<bool>> _lastReleased;
    turbo::refcount_ptr<velora::MediaBuffer> _lastFrame;
};

// A subtitle event: type 0 text, 1 clear; times in microseconds.
class VeloraSubtitleBuffer : public velora::ISubtitleBuffer {
public:
    // From the subtitle player's map: "type", "start_time_us", "end_time_us", "text".
    explicit VeloraSubtitleBuffer(const std::map<std::string, std::string>& event);

    int getSubtitleType() const override { return _type; }
    int64_t getStartTimeMs() const override { return _startUs / 1000; }
    int64_t getEndTimeMs() const override { return _endUs / 1000; }
    const char* getText() const override { return _text.c_str(); }
    int getBitmapCount() const override { return 0; }
    velora::ISubtitleBitmap* const* getBitmaps() const override { return nullptr; }

private:
    int _type = 1;
    int64_t _startUs = 0;
    int64_t _endUs = 0;
    std::string _text;
};

class SubtitleRendererWrapper : public velora::ISubtitleRenderer {
public:
    explicit SubtitleRendererWrapper(velora::ISubtitleRenderer* renderer) : _renderer(renderer) {}

    // Each returns the host's result, or 0 once stopped.
    int init() override;
    int start() override;
    int pause() override;
    // Stops the host's renderer, then forgets it.
    int stop() override;
    int render(const velora::ISubtitleBuffer* buffer) override;

private:
    std::mutex _mutex;
    velora::ISubtitleRenderer* _renderer;
};

}  // namespace r2
