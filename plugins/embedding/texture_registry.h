#pragma once

// Textures whose frames a plug-in supplies. A plug-in registers a source and
// gets its id (never 0; 0 means refused), signals each new frame on the main
// thread, and unregisters it (idempotent). The view side (the runner's
// TextureView) is told of frames through the frame listener and copies the
// newest frame on its render thread with copyFrame, which hands the source's
// pixel buffer to the upload while the source holds its own lock. Every
// method may be called from any thread.
//
//   int64_t id = registry.registerTexture(source);     // main thread
//   registry.markTextureFrameAvailable(id);              // main thread
//   registry.copyFrame(id, [&](IVeloraPixelBufferC* p) { upload(p); });  // render thread

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The player's C pixel buffer, only passed through here: the channel layer
// includes nothing of the player (its C interface defines the type).
struct IVeloraPixelBufferC;

namespace embedding {

class TextureSource {
public:
    virtual ~TextureSource() = default;
    // Calls `upload` with the newest pixel buffer, retained for the call and
    // released after it, under the source's lock; does not call it when there
    // is no frame yet. Answers whether it called.
    virtual bool copyPixelBuffer(const std::function<void(IVeloraPixelBufferC*)>& upload) = 0;
    virtual void onTextureUnregistered() {}
};

class TextureRegistry {
public:
    using FrameListener = std::function<void(int64_t textureId)>;

    virtual ~TextureRegistry() = default;
    // The registry keeps the source until it is unregistered.
    virtual int64_t registerTexture(std::shared_ptr<TextureSource> source);
    virtual void unregisterTexture(int64_t textureId);
    virtual void markTextureFrameAvailable(int64_t textureId);

    // View side.
    bool copyFrame(int64_t textureId, const std::function<void(IVeloraPixelBufferC*)>& upload);
    void setFrameListener(FrameListener listener);
    bool isRegistered(int64_t textureId) const;
    size_t registeredCount() const;
    // Frame signals accepted for a registered id, over the registry's life.
    int64_t frameSignals(int64_t textureId) const;

private:
    mutable std::mutex _mutex;
    int64_t _nextId = 1;
    std::map<int64_t, std::shared_ptr<TextureSource>> _sources;
    std::map<int64_t, int64_t> _signals;
    std::shared_ptr<FrameListener> _listener;
};

}  // namespace embedding
