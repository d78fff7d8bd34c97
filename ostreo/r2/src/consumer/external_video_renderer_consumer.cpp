#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"

#include <utility>

#include "ostreo/turbo/log.h"

namespace velora {

ExternalVideoRendererConsumer::ExternalVideoRendererConsumer(std::shared_ptr<IExternalVideoRenderer> renderer,
                                                             std::shared_ptr<const turbo::Clock> syncClock)
    : GLVideoConsumer(std::move(syncClock)), _renderer(std::move(renderer)) {
    if (!_renderer) {
        VLOGE("instance:%p video render not initialized", static_cast<void*>(this));
        _preferredFormat = _videoformat_t{0, 0, 0};
        return;
    }
    _preferredFormat = _renderer->getPreferredVideoFormat();
}

ExternalVideoRendererConsumer::~ExternalVideoRendererConsumer() { detachRenderQueue(); }

int32_t ExternalVideoRendererConsumer::init() {
    int32_t width = 0;
    int32_t height = 0;
    int32_t streamPixelFormat = 0;
    _metaData.getInt32(MediaMetaData::KEY_CODED_WIDTH, width);
    _metaData.getInt32(MediaMetaData::KEY_CODED_HEIGHT, height);
    _metaData.getInt32(MediaMetaData::KEY_PIXEL_FORMAT, streamPixelFormat);
    const int32_t pixelFormat = _preferredFormat.pixelFormat != -1 ? _preferredFormat.pixelFormat : streamPixelFormat;
    if (!callRendererInitIfNeeded(_videoformat_t{width, height, pixelFormat})) return kErrorRendererRefusedFormat;
    return GLVideoConsumer::init();
}

bool ExternalVideoRendererConsumer::callRendererInitIfNeeded(_videoformat_t format) {
    if (format.pixelFormat == -1 || !_renderer) return false;
    if (format == _lastInitFormat) return true;
    _lastInitFormat = format;
    const bool accepted = _renderer->init(&format);
    if (!accepted) VLOGE("instance:%p video render not initialized", static_cast<void*>(this));
    return accepted;
}

bool ExternalVideoRendererConsumer::start() {
    if (!_renderer) {
        VLOGE("instance:%p video render not initialized", static_cast<void*>(this));
        return false;
    }
    if (!_renderer->start()) {
        VLOGE("instance:%p video renderer start failed", static_cast<void*>(this));
        return false;
    }
    return ThreadedVideoConsumer::start();
}

void ExternalVideoRendererConsumer::stop(bool isFinal) {
    if (!_renderer) {
        VLOGW("instance:%p video render not initialized", static_cast<void*>(this));
        return;
    }
    if (isFinal) {
        // The render work ends first, so no frame reaches a stopped renderer.
        ThreadedVideoConsumer::stop(true);
        _renderer->stop();
        return;
    }
    _renderer->pause();
    ThreadedVideoConsumer::stop(false);
}

void ExternalVideoRendererConsumer::onCollectStat(VeloraStat* stat) { GLVideoConsumer::onCollectStat(stat); }

turbo::refcount_ptr<VideoBuffer> ExternalVideoRendererConsumer::getCurrentVideoFrame(uint32_t /*width*/,
                                                                                     uint32_t /*height*/) {
    return nullptr;
}

bool ExternalVideoRendererConsumer::preRender(VideoBuffer& buffer) {
    _replaying = _preRenderReplay.isReplay(buffer, handedAsPreRender());
    bool ok = GLVideoConsumer::preRender(buffer) && _renderer;
    if (ok && !_replaying) {
        VeloraEGLContext* context = getGLContext();
        std::shared_ptr<NativePixelBuffer> pixels = context != nullptr ? context->getOutputBuffer() : nullptr;
        ok = pixels != nullptr;
        if (ok) {
            _outputBuffer = NativeVideoBuffer::make(std::move(pixels), buffer.getTimeUs(), buffer.getDurationUs());
            ok = _renderer->preRender(_outputBuffer);
        }
    }
    if (!ok) VLOGW("preRender failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

bool ExternalVideoRendererConsumer::presentRenderBuffer(VideoBuffer& buffer) {
    // The host has a replayed pre-render already.
    const bool ok = GLVideoConsumer::presentRenderBuffer(buffer) && _renderer &&
                    (_replaying || (_outputBuffer && _renderer->render(_outputBuffer)));
    if (!ok) VLOGW("render failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

}  // namespace velora
