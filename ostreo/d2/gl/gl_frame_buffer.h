#pragma once

// Off-screen frame buffers backed by a texture: every intermediate picture of
// the renderer is drawn into one and the finished picture copied on. A
// GLResizableFrameBuffer keeps a primary and one backing frame buffer for the
// last other size. Render thread only, with the GL context current.

#include <cstdint>
#include <memory>

#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace d2 {

class GLFrameBuffer {
public:
    GLFrameBuffer() = default;
    ~GLFrameBuffer();
    GLFrameBuffer(const GLFrameBuffer&) = delete;
    GLFrameBuffer& operator=(const GLFrameBuffer&) = delete;

    // Once only: a frame buffer keeps its first size and formats.
    bool init(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format, uint32_t dataType);
    void bind(uint32_t target);
    void unbind(uint32_t target);
    bool isComplete() const { return _complete; }
    uint32_t getBoundTexture() const { return _texture; }
    uint32_t getFrameBufferObject() const { return _frameBuffer; }
    int32_t getWidth() const { return _width; }
    int32_t getHeight() const { return _height; }
    uint32_t getInternalFormat() const { return _internalFormat; }
    uint32_t getFormat() const { return _format; }
    uint32_t getDataType() const { return _dataType; }

    // Copies the whole picture, scaled, into destination (null: frame buffer
    // 0 with this size as viewport); flipY mirrors it vertically.
    void blitToFrameBuffer(GLFrameBuffer* destination, bool flipY);
    // Reads width × height pixels as bytes, bottom row first.
    bool readPixels(void* destination);

    // Whether blits use glBlitFramebuffer; decided at the first blit.
    static bool usesGlBlitFramebuffer();

private:
    bool attachTexture();

    uint32_t _texture = 0;
    uint32_t _internalFormat = 0;
    uint32_t _format = 0;
    uint32_t _dataType = 0;
    int32_t _width = 0;
    int32_t _height = 0;
    uint32_t _frameBuffer = 0;
    bool _complete = false;
    std::unique_ptr<GLQuadShader> _blitShader;
};

class GLResizableFrameBuffer {
public:
    bool init(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format, uint32_t dataType);
    // Makes a frame buffer of this size current and binds it.
    bool resizeAndBind(int32_t width, int32_t height);
    void resetFrameBuffers() { _current = _primary.get(); }
    GLFrameBuffer* getCurrent() const { return _current; }
    GLFrameBuffer* getBacking() const { return _backing.get(); }

    void bind(uint32_t target);
    void unbind(uint32_t target);
    void blitToFrameBuffer(GLFrameBuffer* destination, bool flipY);
    uint32_t getBoundTexture() const;
    int32_t getWidth() const;
    int32_t getHeight() const;
    std::unique_ptr<GLResizableFrameBuffer> duplicate() const;

private:
    std::unique_ptr<GLFrameBuffer> _primary;
    std::unique_ptr<GLFrameBuffer> _backing;
    GLFrameBuffer* _current = nullptr;
};

// Reads an RGBA frame buffer into a new RGBA FFmpeg video buffer timed ptsUs.
turbo::refcount_ptr<velora::VideoBuffer> readAsFFmpegVideoBuffer(GLFrameBuffer& frameBuffer, int32_t width,
                                                                 int32_t height, int64_t ptsUs);

}  // namespace d2
