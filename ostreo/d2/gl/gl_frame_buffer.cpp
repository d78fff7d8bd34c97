/*
 * Renders into textures through OpenGL ES frame buffers, copies them to one another and reads them
 * back to memory. GLFrameBuffer allocates one texture with its frame buffer object in init(), and
 * its drawing methods then work on that pair. GLResizableFrameBuffer switches between two such
 * objects and forwards calls to the current one. Binding and viewport are state of the GL context,
 * so methods that bind for their own needs first note the previous binding.
 */
#include "ostreo/d2/gl/gl_frame_buffer.h"

#include <GLES2/gl2.h>
#include <GLES3/gl3.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

GLint currentFrameBuffer() {
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    return bound;
}

}  // namespace

// Names that are still 0 were never generated, so an object without a successful or attempted
// init() deletes nothing.
GLFrameBuffer::~GLFrameBuffer() {
    _blitShader.reset();
    if (_frameBuffer != 0) glDeleteFramebuffers(1, &_frameBuffer);
    if (_texture != 0) glDeleteTextures(1, &_texture);
    VLOGD("this:%p", static_cast<void*>(this));
}

bool GLFrameBuffer::init(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format, uint32_t dataType) {
    if (_texture != 0) return true;
    if (width < 1 || height < 1) {
        VLOGE("invalid width or height");
        return false;
    }
    _width = width;
    _height = height;
    _internalFormat = internalFormat;
    _format = format;
    _dataType = dataType;
    // Remembered so that creating a frame buffer in the middle of a frame does not redirect the
    // caller's drawing.
    const GLint previous = currentFrameBuffer();
    if (_frameBuffer == 0) glGenFramebuffers(1, &_frameBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, _frameBuffer);
    glViewport(0, 0, width, height);
    if (!attachTexture()) {
        _complete = false;
    } else {
        // The status refers to whatever is bound, so it has to be asked before the previous
        // binding returns.
        _complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    if (_complete) {
        VLOGD("framebuffer is complete");
    } else {
        VLOGE("framebuffer is NOT complete");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    return _complete;
}

// Expects _frameBuffer to be bound to GL_FRAMEBUFFER, since the texture is attached to the bound
// object. Leaves texture unit 0 active with no 2D texture bound.
bool GLFrameBuffer::attachTexture() {
    if (_texture == 0) glGenTextures(1, &_texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, _texture);
    // The default minifying filter needs mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The null pointer reserves storage only, so the pixels are undefined until something is
    // drawn.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(_internalFormat), _width, _height, 0, _format, _dataType,
                 nullptr);
    bool ok = D2_GL_CHECK();
    if (ok) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture, 0);
        ok = D2_GL_CHECK();
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return ok;
}

void GLFrameBuffer::bind(uint32_t target) {
    glBindFramebuffer(target, _frameBuffer);
    // The viewport does not belong to the frame buffer object, so it must follow each binding or
    // drawing would keep the size of the last target.
    glViewport(0, 0, _width, _height);
}

void GLFrameBuffer::unbind(uint32_t target) { glBindFramebuffer(target, 0); }

bool GLFrameBuffer::usesGlBlitFramebuffer() {
    // Evaluated once per process; a preference changed later has no effect.
    static const bool useBlit = GLUtil::isGLES3() && PlatformUtils::isGLBlitRenderModePreferred();
    return useBlit;
}

// Copies with glBlitFramebuffer or by drawing a textured quad, as usesGlBlitFramebuffer() decides.
// Both ways fill the whole target, so a 4x4 source is stretched over an 8x8 destination.
void GLFrameBuffer::blitToFrameBuffer(GLFrameBuffer* destination, bool flipY) {
    const bool useBlit = usesGlBlitFramebuffer();
    const GLint previous = currentFrameBuffer();
    const GLuint target = destination != nullptr ? destination->_frameBuffer : 0;
    const int32_t targetWidth = destination != nullptr ? destination->_width : _width;
    const int32_t targetHeight = destination != nullptr ? destination->_height : _height;
    if (useBlit) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, _frameBuffer);
        if (!D2_GL_CHECK()) return;
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
        glViewport(0, 0, targetWidth, targetHeight);
        // Swapping the two source y bounds does the flip: with height 4 the source runs from 4 to
        // 0 while the destination runs upwards, so the top row lands at the bottom.
        glBlitFramebuffer(0, flipY ? _height : 0, _width, flipY ? 0 : _height, 0, 0, targetWidth, targetHeight,
                          GL_COLOR_BUFFER_BIT, GL_LINEAR);
        if (!D2_GL_CHECK()) return;
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(0, 0, targetWidth, targetHeight);
    // The shader is built on the first blit that needs it and kept only if init() succeeds, so a
    // failed attempt is repeated on the next blit.
    if (!_blitShader) {
        auto shader = std::make_unique<GLQuadShader>();
        if (!shader->init("", "")) {
            glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
            return;
        }
        _blitShader = std::move(shader);
    }
    _blitShader->use();
    if (flipY) {
        _blitShader->flipCoordinates(false, true);
        _blitShader->drawTexture(GL_TEXTURE_2D, _texture);
        // The shader is reused, so without this reset the next unflipped blit would come out
        // mirrored.
        _blitShader->resetVertexTransformMatrix();
    } else {
        _blitShader->drawTexture(GL_TEXTURE_2D, _texture);
    }
    _blitShader->disuse();
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

// The destination must hold the full size of this frame buffer, for example 6 x 2 x 4 = 48 bytes
// for 6x2 RGBA.
bool GLFrameBuffer::readPixels(void* destination) {
    const GLenum format = _format != 0 ? _format : _internalFormat;
    const GLint previous = currentFrameBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, _frameBuffer);
    // The pack alignment governs the padding glReadPixels adds after each row, so it is set before
    // reading.
    GLUtil::setPixelStoreAlignment(_width, false);
    glReadPixels(0, 0, _width, _height, format, GL_UNSIGNED_BYTE, destination);
    const bool ok = D2_GL_CHECK();
    if (ok) glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    return ok;
}

bool GLResizableFrameBuffer::init(int32_t width, int32_t height, uint32_t internalFormat, uint32_t format,
                                  uint32_t dataType) {
    if (_primary && _primary->isComplete()) return true;
    // The new buffer is set up before it replaces _primary, so a failure leaves the members as
    // they were.
    auto made = std::make_unique<GLFrameBuffer>();
    if (!made->init(width, height, internalFormat, format, dataType)) return false;
    _primary = std::move(made);
    _current = _primary.get();
    return true;
}

// Tries the current buffer, then the primary, then the backing one, and allocates only if none
// fits. With a 16x16 primary, asking for 8x8 creates a backing buffer, 16x16 returns to the
// primary and 8x8 again finds the backing one. A further size replaces it.
bool GLResizableFrameBuffer::resizeAndBind(int32_t width, int32_t height) {
    if (width < 1 || height < 1 || _current == nullptr) return false;
    auto sized = [&](const GLFrameBuffer* fb) {
        return fb != nullptr && fb->getWidth() == width && fb->getHeight() == height;
    };
    if (!sized(_current)) {
        if (sized(_primary.get())) {
            _current = _primary.get();
        } else if (sized(_backing.get())) {
            _current = _backing.get();
        } else {
            auto made = std::make_unique<GLFrameBuffer>();
            if (!made->init(width, height, _primary->getInternalFormat(), _primary->getFormat(),
                            _primary->getDataType())) {
                return false;
            }
            // This destroys the earlier backing buffer, so pointers obtained from getBacking() or
            // getCurrent() for it end here. _current may be one of them and is set anew below.
            _backing = std::move(made);
            VLOGI("created backing frame buffer, %dx%d, %p", width, height, static_cast<void*>(_backing.get()));
            _current = _backing.get();
        }
    }
    // Runs even when the size is unchanged, because it also restores the viewport.
    _current->bind(GL_FRAMEBUFFER);
    return true;
}

void GLResizableFrameBuffer::bind(uint32_t target) {
    if (_current) _current->bind(target);
}
void GLResizableFrameBuffer::unbind(uint32_t target) {
    if (_current) _current->unbind(target);
}
void GLResizableFrameBuffer::blitToFrameBuffer(GLFrameBuffer* destination, bool flipY) {
    if (_current) _current->blitToFrameBuffer(destination, flipY);
}
// Before init() there is no current buffer, and texture and size read as 0.
uint32_t GLResizableFrameBuffer::getBoundTexture() const { return _current ? _current->getBoundTexture() : 0; }
int32_t GLResizableFrameBuffer::getWidth() const { return _current ? _current->getWidth() : 0; }
int32_t GLResizableFrameBuffer::getHeight() const { return _current ? _current->getHeight() : 0; }

// Takes over size and formats of the primary, not the pixels, the backing buffer or the current
// size. Returns null before init() or if allocation fails.
std::unique_ptr<GLResizableFrameBuffer> GLResizableFrameBuffer::duplicate() const {
    if (!_primary) return nullptr;
    auto copy = std::make_unique<GLResizableFrameBuffer>();
    if (!copy->init(_primary->getWidth(), _primary->getHeight(), _primary->getInternalFormat(), _primary->getFormat(),
                    _primary->getDataType())) {
        return nullptr;
    }
    return copy;
}

// The width and height must equal those of the frame buffer, because readPixels() writes by the
// frame buffer's own size. Rows stay in GL order, so the first row of the result is the bottom
// one.
turbo::refcount_ptr<velora::VideoBuffer> readAsFFmpegVideoBuffer(GLFrameBuffer& frameBuffer, int32_t width,
                                                                 int32_t height, int64_t ptsUs) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    // Alignment 1 keeps the rows tight, 16 bytes for 4 RGBA pixels; padded rows would not match
    // the packed layout read into data[0].
    if (av_frame_get_buffer(frame, 1) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    frameBuffer.readPixels(frame->data[0]);
    return turbo::refcount_ptr<velora::VideoBuffer>(new velora::FFmpegVideoBuffer(frame, ptsUs, 0));
}

}  // namespace d2
