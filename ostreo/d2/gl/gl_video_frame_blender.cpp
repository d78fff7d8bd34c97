/*
 * Cross-fades two textures on the GPU: a quad is drawn into a private blend buffer, and the result
 * is then copied into the caller's frame buffer. The textures are held by name only, so whoever
 * owns them must keep them alive until the blend is drawn. Drawing does not test canBlend; the
 * caller asks first.
 */
#include "ostreo/d2/gl/gl_video_frame_blender.h"

#include <GLES2/gl2.h>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/turbo/log.h"

namespace d2 {

GLVideoFrameBlender::GLVideoFrameBlender() = default;

GLVideoFrameBlender::~GLVideoFrameBlender() = default;

const std::string& GLVideoFrameBlender::fragmentSource() {
    static const std::string source = GLQuadShader::fragmentSourceHead() + R"(uniform sampler2D texture0;
uniform sampler2D texture1;
uniform float blendFraction;
void main() {
    FragColor = mix(TEXTURE(texture0, texCoor), TEXTURE(texture1, texCoor), blendFraction);
}
)";
    return source;
}

bool GLVideoFrameBlender::setTexture(int index, uint32_t texture) {
    if (index == 0) {
        _from = texture;
    } else if (index == 1) {
        _to = texture;
    } else {
        VLOGE("index error, index:%d", index);
        return false;
    }
    return true;
}

void GLVideoFrameBlender::updateTexture(uint32_t texture) {
    // Shifting on a repeat would make both names equal and turn canBlend false.
    if (texture == _to) return;
    _from = _to;
    _to = texture;
}

bool GLVideoFrameBlender::blendFrames(int width, int height, float fraction, GLFrameBuffer* output) {
    if (!_buffer) {
        auto buffer = std::make_unique<GLResizableFrameBuffer>();
        if (!buffer->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) {
            VLOGE("failed to init framebuffer for interpolation, dimen:%dx%d", width, height);
            return false;
        }
        // Stored only after init succeeded: a failure leaves _buffer null, so the next blend tries
        // again. _program follows the same rule.
        _buffer = std::move(buffer);
    }
    if (!_buffer->resizeAndBind(width, height)) return false;
    if (!_program) {
        auto program = std::make_unique<GLQuadShader>();
        if (!program->init("", fragmentSource())) {
            VLOGE("failed to init shader for interpolation");
            return false;
        }
        _program = std::move(program);
    }
    _buffer->bind(GL_FRAMEBUFFER);
    _program->use();
    _program->bindTexture("texture0", kFromTextureUnit, GL_TEXTURE_2D, _from);
    _program->bindTexture("texture1", kToTextureUnit, GL_TEXTURE_2D, _to);
    _program->uniform1f("blendFraction", fraction);
    _program->drawQuad();
    _program->disuse();
    _buffer->blitToFrameBuffer(output, false);
    // Submits the queued commands without waiting for the GPU to finish them.
    glFlush();
    return true;
}

// Forgets the names but deletes no texture, and keeps the program and buffer for the next blend.
void GLVideoFrameBlender::resetTextures() {
    _from = 0;
    _to = 0;
}

void GLVideoFrameBlender::resetGLObjects() {
    _buffer.reset();
    _program.reset();
}

}  // namespace d2
