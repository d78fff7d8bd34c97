/*
 * Keeps a device pointer and two plane textures in step with the current EGL display. A change of
 * display drops the old objects, then queries the device and makes the textures in that order, so
 * a failed query leaves the textures at 0.
 */
#include "ostreo/d2/gl/egl_display_cache.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include "ostreo/turbo/log.h"

namespace d2 {

EglDisplayCache::~EglDisplayCache() { releaseCachedGLObjects(); }

void EglDisplayCache::releaseCachedGLObjects() {
    // Textures of a display whose context is no longer current cannot be
    // deleted here; they went with that context.
    if (_textures[0] && eglGetCurrentDisplay() == _cachedDisplay) glDeleteTextures(2, _textures);
    _textures[0] = _textures[1] = 0;
    _device = nullptr;
}

int32_t EglDisplayCache::cacheDisplayIfNeeded() {
    EGLDisplay display = eglGetCurrentDisplay();
    // The cache is left untouched here, so its objects serve again if the same display returns.
    if (display == EGL_NO_DISPLAY) return kRenderErrorNoCurrentDisplay;
    if (display == _cachedDisplay) return kRenderOk;
    releaseCachedGLObjects();
    // Remembered before the queries so a failure is reported once.
    _cachedDisplay = display;

    auto queryDisplay =
        reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
    EGLAttrib device = 0;
    // The extension function is looked up at run time, so its pointer is tested before the call.
    if (_faults.noDevice || !queryDisplay || !queryDisplay(display, EGL_DEVICE_EXT, &device)) {
        VLOGE("display device:%p is not valid", reinterpret_cast<void*>(device));
        return kRenderErrorNoDevice;
    }
    if (device == 0) {
        VLOGE("display device:%p is not valid", reinterpret_cast<void*>(device));
        return kRenderErrorNoDevice;
    }
    _device = reinterpret_cast<void*>(device);

    if (!_faults.textureCacheFails) glGenTextures(2, _textures);
    if (_textures[0] == 0 || _textures[1] == 0) {
        const GLenum error = glGetError();
        VLOGE("texture cache creation ret:%d", static_cast<int>(error));
        // Both names return to 0 together, which lets releaseCachedGLObjects test only the first.
        _textures[0] = _textures[1] = 0;
        return kRenderErrorTextureCache;
    }
    return kRenderOk;
}

}  // namespace d2
