#include "ostreo/r2/src/consumer/external_renderer_link.h"

#include <utility>

#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/turbo/log.h"

namespace velora {

ExternalRendererLink::ExternalRendererLink(std::shared_ptr<IExternalVideoRenderer> renderer, const void* owner)
    : _renderer(std::move(renderer)), _owner(owner) {
    if (!_renderer) {
        VLOGE("instance:%p video render not initialized", _owner);
        _preferredFormat = _videoformat_t{0, 0, 0};
        return;
    }
    _preferredFormat = _renderer->getPreferredVideoFormat();
}

bool ExternalRendererLink::initForStream(const MediaMetaData& metaData) {
    int32_t width = 0;
    int32_t height = 0;
    int32_t streamPixelFormat = 0;
    metaData.getInt32(MediaMetaData::KEY_CODED_WIDTH, width);
    metaData.getInt32(MediaMetaData::KEY_CODED_HEIGHT, height);
    metaData.getInt32(MediaMetaData::KEY_PIXEL_FORMAT, streamPixelFormat);
    const int32_t pixelFormat = _preferredFormat.pixelFormat != -1 ? _preferredFormat.pixelFormat : streamPixelFormat;
    return initIfNeeded(_videoformat_t{width, height, pixelFormat});
}

bool ExternalRendererLink::initIfNeeded(_videoformat_t format) {
    if (format.pixelFormat == -1 || !_renderer) return false;
    if (format == _lastInitFormat) return true;
    _lastInitFormat = format;
    const bool accepted = _renderer->init(&format);
    if (!accepted) VLOGE("instance:%p video render not initialized", _owner);
    return accepted;
}

bool ExternalRendererLink::start(const std::function<bool()>& startConsumer) {
    if (!_renderer) {
        VLOGE("instance:%p video render not initialized", _owner);
        return false;
    }
    if (!_renderer->start()) {
        VLOGE("instance:%p video renderer start failed", _owner);
        return false;
    }
    return startConsumer();
}

void ExternalRendererLink::stop(bool isFinal, const std::function<void(bool isFinal)>& stopConsumer) {
    if (!_renderer) {
        VLOGW("instance:%p video render not initialized", _owner);
        return;
    }
    if (isFinal) {
        stopConsumer(true);
        _renderer->stop();
        return;
    }
    _renderer->pause();
    stopConsumer(false);
}

}  // namespace velora
