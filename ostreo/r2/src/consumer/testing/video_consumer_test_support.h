#pragma once

// Stand-ins for the video consumers' neighbours in tests: a player core that
// records its notifications and runs its master clock on a test clock, a track
// player that counts consumed-frame cues, a CPU drawing context and an
// application renderer that records every call. All are thread-safe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/turbo/clock.h"

namespace velora::consumer_doubles {

// Thread-safe list of event texts with a wait for a count.
class EventLog {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(_mutex);
            _events.push_back(std::move(event));
        }
        _changed.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    size_t size() const {
        std::lock_guard lock(_mutex);
        return _events.size();
    }
    // False when the count is not reached within the real-time guard.
    bool waitForCount(size_t count, std::chrono::milliseconds guard = std::chrono::milliseconds(5000)) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, guard, [&] { return _events.size() >= count; });
    }
    // False when `event` is not logged within the real-time guard.
    bool waitForEvent(const std::string& event,
                      std::chrono::milliseconds guard = std::chrono::milliseconds(5000)) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, guard,
                                 [&] { return std::find(_events.begin(), _events.end(), event) != _events.end(); });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<std::string> _events;
};

// Player core: master time = clock time since `startUs`, -1 before it.
class RecordingPlayer : public MediaPlayer {
public:
    RecordingPlayer(std::shared_ptr<const turbo::Clock> clock, int64_t startUs)
        : _clock(std::move(clock)), _startUs(startUs) {}
    void notifyFirstRender(int64_t) override { log.add("firstRender"); }
    void notifyFirstPreRender(int64_t) override { log.add("firstPreRender"); }
    void firstRenderAfterSurfaceChanged() override { log.add("surfaceRender"); }
    int64_t getMasterTimeUs() override {
        const int64_t now = _clock->nowUs();
        return now < _startUs ? -1 : now - _startUs;
    }
    EventLog log;

private:
    std::shared_ptr<const turbo::Clock> _clock;
    int64_t _startUs;
};

// Track player side: counts the consumer's cues.
class CountingSource : public MediaBufferSource {
public:
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override {
        log.add("consumed");
        return nullptr;
    }
    EventLog log;
};

// Draws a frame as one BGRA row holding its time; frames whose time is in
// `failTimes` cannot be drawn.
class CpuDrawingContext : public VeloraEGLContext {
public:
    explicit CpuDrawingContext(int32_t outputPixelFormat) : _outputPixelFormat(outputPixelFormat) {}
    bool drawFrame(const VideoBuffer& frame) override {
        std::lock_guard lock(_mutex);
        if (_failTimes.count(frame.getTimeUs()) != 0) {
            _output.reset();
            return true;  // drawn, but the output is lost
        }
        _output = std::make_shared<NativePixelBuffer>(frame.getWidth(), 1, _outputPixelFormat,
                                                      4 * static_cast<int32_t>(frame.getWidth()));
        const int64_t t = frame.getTimeUs();
        for (size_t i = 0; i < sizeof(t) && i < _output->_bytes.size(); ++i) {
            _output->_bytes[i] = static_cast<uint8_t>(t >> (8 * i));
        }
        return true;
    }
    std::shared_ptr<NativePixelBuffer> getOutputBuffer() override {
        std::lock_guard lock(_mutex);
        return _output;
    }
    void failFor(int64_t timeUs) {
        std::lock_guard lock(_mutex);
        _failTimes.insert(timeUs);
    }

private:
    const int32_t _outputPixelFormat;
    std::mutex _mutex;
    std::shared_ptr<NativePixelBuffer> _output;
    std::set<int64_t> _failTimes;
};

// The application's renderer: logs "init WxH/P", "start", "pause", "stop",
// "preRender T" and "render T" (T read back from the drawn pixels).
class RecordingRenderer : public IExternalVideoRenderer {
public:
    explicit RecordingRenderer(_videoformat_t preferred) : _preferred(preferred) {}
    _videoformat_t getPreferredVideoFormat() const override { return _preferred; }
    bool init(_videoformat_t* format) override {
        log.add("init " + std::to_string(format->width) + "x" + std::to_string(format->height) + "/" +
                std::to_string(format->pixelFormat));
        return acceptInit;
    }
    bool start() override {
        log.add("start");
        return acceptStart;
    }
    bool pause() override {
        log.add("pause");
        return true;
    }
    bool stop() override {
        log.add("stop");
        return true;
    }
    bool preRender(turbo::refcount_ptr<MediaBuffer>& buffer) override {
        log.add("preRender " + frameTime(buffer));
        return true;
    }
    bool render(turbo::refcount_ptr<MediaBuffer>& buffer) override {
        log.add("render " + frameTime(buffer));
        return acceptRender;
    }

    EventLog log;
    std::atomic<bool> acceptInit{true};
    std::atomic<bool> acceptStart{true};
    std::atomic<bool> acceptRender{true};

private:
    static std::string frameTime(const turbo::refcount_ptr<MediaBuffer>& buffer) {
        auto* native = dynamic_cast<NativeVideoBuffer*>(buffer.get());
        if (native == nullptr || !native->_pixelBuffer) return "?";
        int64_t t = 0;
        const auto& bytes = native->_pixelBuffer->_bytes;
        for (size_t i = 0; i < sizeof(t) && i < bytes.size(); ++i) t |= static_cast<int64_t>(bytes[i]) << (8 * i);
        // The pixels and the buffer's own time must agree.
        return t == native->getTimeUs() ? std::to_string(t) : "mismatch";
    }

    _videoformat_t _preferred;
};

// A small decoded picture of the given FFmpeg pixel format and time.
inline turbo::refcount_ptr<MediaBuffer> makeFrame(int32_t pixelFormat, int64_t timeUs, uint32_t flags = 0) {
    auto* frame = new FFmpegVideoBuffer(pixelFormat, 4, 2, timeUs, 40000);
    frame->_flags |= flags;
    return turbo::refcount_ptr<MediaBuffer>(frame);
}

}  // namespace velora::consumer_doubles
