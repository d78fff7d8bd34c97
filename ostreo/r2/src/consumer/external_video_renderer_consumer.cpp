#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"

#include <utility>

#include "ostreo/turbo/log.h"

namespace velora {

ExternalVideoRendererConsumer::ExternalVideoRendererConsumer(std::shared_ptr<IExternalVideoRenderer> renderer,
                                                             std::shared_ptr<const turbo::Clock> syncClock)
    : GLVideoConsumer(std::move(syncClock)), _link(std::move(renderer), this) {}

ExternalVideoRendererConsumer::~ExternalVideoRendererConsumer() { detachRenderQueue(); }

int32_t ExternalVideoRendererConsumer::init() {
    if (!_link.initForStream(_metaData)) return kErrorRendererRefusedFormat;
    return GLVideoConsumer::init();
}

bool ExternalVideoRendererConsumer::start() {
    return _link.start([this] { return ThreadedVideoConsumer::start(); });
}

void ExternalVideoRendererConsumer::stop(bool isFinal) {
    _link.stop(isFinal, [this](bool final) { ThreadedVideoConsumer::stop(final); });
}

void ExternalVideoRendererConsumer::onCollectStat(VeloraStat* stat) { GLVideoConsumer::onCollectStat(stat); }

turbo::refcount_ptr<VideoBuffer> ExternalVideoRendererConsumer::getCurrentVideoFrame(uint32_t /*width*/,
                                                                                     uint32_t /*height*/) {
    return nullptr;
}

bool ExternalVideoRendererConsumer::preRender(VideoBuffer& buffer) {
    _replaying = _preRenderReplay.isReplay(buffer, handedAsPreRender());
    bool ok = GLVideoConsumer::preRender(buffer) && _link.get() != nullptr;
    if (ok && !_replaying) {
        VeloraEGLContext* context = getGLContext();
        std::shared_ptr<NativePixelBuffer> pixels = context != nullptr ? context->getOutputBuffer() : nullptr;
        ok = pixels != nullptr;
        if (ok) {
            _outputBuffer = NativeVideoBuffer::make(std::move(pixels), buffer.getTimeUs(), buffer.getDurationUs());
            ok = _link.get()->preRender(_outputBuffer);
        }
    }
    if (!ok) VLOGW("preRender failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

bool ExternalVideoRendererConsumer::presentRenderBuffer(VideoBuffer& buffer) {
    // The host has a replayed pre-render already.
    const bool ok = GLVideoConsumer::presentRenderBuffer(buffer) && _link.get() != nullptr &&
                    (_replaying || (_outputBuffer && _link.get()->render(_outputBuffer)));
    if (!ok) VLOGW("render failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

}  // namespace velora
