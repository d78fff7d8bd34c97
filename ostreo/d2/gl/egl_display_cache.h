#pragma once

// What a renderer of host pixel buffers keeps per EGL display: the display's
// device and the plane textures made on it. The first frame on a new current
// display rebuilds them; a failure is reported once, the following frames on
// that display pass this step and fail when they bind. Render thread only,
// with the consumer's context current.

#include <cstdint>

namespace d2 {

// Render error codes of the display step.
enum VideoRenderErrorCode : int32_t {
    kRenderOk = 0,
    kRenderErrorTextureCache = -18,
    kRenderErrorNoDevice = -20,
    kRenderErrorNoCurrentDisplay = -21,
};

// Test hooks: the display gives no device, or the textures cannot be made.
struct EglDisplayCacheFaults {
    bool noDevice = false;
    bool textureCacheFails = false;
};

class EglDisplayCache {
public:
    explicit EglDisplayCache(EglDisplayCacheFaults faults = {}) : _faults(faults) {}
    ~EglDisplayCache();
    EglDisplayCache(const EglDisplayCache&) = delete;
    EglDisplayCache& operator=(const EglDisplayCache&) = delete;

    int32_t cacheDisplayIfNeeded();
    void* cachedDisplay() const { return _cachedDisplay; }
    void* device() const { return _device; }
    // Plane textures (luma, chroma); 0 until made.
    unsigned texture(int plane) const { return plane >= 0 && plane < 2 ? _textures[plane] : 0; }

private:
    void releaseCachedGLObjects();

    const EglDisplayCacheFaults _faults;
    void* _cachedDisplay = nullptr;
    void* _device = nullptr;
    unsigned _textures[2] = {0, 0};
};

}  // namespace d2
