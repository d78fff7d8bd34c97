#pragma once

// The application's own video renderer as the application-renderer
// consumers drive it: the format it prefers (asked once), the format it was
// last set up for, and the order of its start, pause and stop around the
// consumer's own render work. init, start and stop come from the player
// core's thread; get() may be used from the render thread too. Both the
// software-context consumer and the GL one hold one link.
//
//   ExternalRendererLink link(renderer, this);
//   if (!link.initForStream(metaData)) return refused;
//   link.start([&] { return Base::start(); });

#include <cstdint>
#include <functional>
#include <memory>

#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class MediaBuffer;
class MediaMetaData;

// Picture format agreed with the application's renderer; pixel format -1
// means none given.
struct _videoformat_t {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelFormat = 0;
    bool operator==(const _videoformat_t& other) const = default;
};

class IExternalVideoRenderer {
public:
    virtual _videoformat_t getPreferredVideoFormat() const = 0;
    // True when the renderer accepts the format.
    virtual bool init(_videoformat_t* format) = 0;
    virtual bool start() = 0;
    virtual bool pause() = 0;
    virtual bool stop() = 0;
    // A drawn frame, ahead of its due time.
    virtual bool preRender(turbo::refcount_ptr<MediaBuffer>& buffer) = 0;
    // The frame is due now.
    virtual bool render(turbo::refcount_ptr<MediaBuffer>& buffer) = 0;
    virtual ~IExternalVideoRenderer() = default;
};

class ExternalRendererLink {
public:
    // Asks the preferred format once; a null renderer leaves it zero. The
    // owner (the consumer) is named in the log lines.
    ExternalRendererLink(std::shared_ptr<IExternalVideoRenderer> renderer, const void* owner);

    IExternalVideoRenderer* get() const { return _renderer.get(); }
    // Sets the renderer up for the stream's coded size and pixel format (the
    // preferred pixel format where the renderer gives one) unless it has that
    // format already; false when it refuses or there is none.
    bool initForStream(const MediaMetaData& metaData);
    // The renderer first, then the consumer's own start; false when either
    // fails or there is no renderer.
    bool start(const std::function<bool()>& startConsumer);
    // Pauses the renderer, then the consumer's own stop; a final stop ends
    // the consumer's render work first, so that no frame reaches a stopped
    // renderer, then stops the renderer. Nothing without a renderer.
    void stop(bool isFinal, const std::function<void(bool isFinal)>& stopConsumer);

private:
    bool initIfNeeded(_videoformat_t format);

    const std::shared_ptr<IExternalVideoRenderer> _renderer;
    const void* const _owner;  // only printed
    _videoformat_t _preferredFormat;
    _videoformat_t _lastInitFormat;  // player core's thread
};

}  // namespace velora
