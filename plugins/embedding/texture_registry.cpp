#include "plugins/embedding/texture_registry.h"

#include <utility>

namespace embedding {

int64_t TextureRegistry::registerTexture(std::shared_ptr<TextureSource> source) {
    if (!source) return 0;
    std::lock_guard lock(_mutex);
    const int64_t id = _nextId++;
    _sources[id] = std::move(source);
    return id;
}

void TextureRegistry::unregisterTexture(int64_t textureId) {
    std::shared_ptr<TextureSource> source;
    {
        std::lock_guard lock(_mutex);
        auto it = _sources.find(textureId);
        if (it == _sources.end()) return;
        source = std::move(it->second);
        _sources.erase(it);
    }
    source->onTextureUnregistered();
}

void TextureRegistry::markTextureFrameAvailable(int64_t textureId) {
    std::shared_ptr<FrameListener> listener;
    {
        std::lock_guard lock(_mutex);
        if (_sources.count(textureId) == 0) return;
        ++_signals[textureId];
        listener = _listener;
    }
    if (listener) (*listener)(textureId);
}

bool TextureRegistry::copyFrame(int64_t textureId, const std::function<void(IVeloraPixelBufferC*)>& upload) {
    std::shared_ptr<TextureSource> source;
    {
        std::lock_guard lock(_mutex);
        auto it = _sources.find(textureId);
        if (it == _sources.end()) return false;
        source = it->second;
    }
    return source->copyPixelBuffer(upload);
}

void TextureRegistry::setFrameListener(FrameListener listener) {
    std::lock_guard lock(_mutex);
    _listener = listener ? std::make_shared<FrameListener>(std::move(listener)) : nullptr;
}

bool TextureRegistry::isRegistered(int64_t textureId) const {
    std::lock_guard lock(_mutex);
    return _sources.count(textureId) != 0;
}

size_t TextureRegistry::registeredCount() const {
    std::lock_guard lock(_mutex);
    return _sources.size();
}

int64_t TextureRegistry::frameSignals(int64_t textureId) const {
    std::lock_guard lock(_mutex);
    auto it = _signals.find(textureId);
    return it == _signals.end() ? 0 : it->second;
}

}  // namespace embedding
