#pragma once

// Mixes two frame textures, a from-frame and a to-frame, by a fraction into a
// frame buffer: from × (1 − f) + to × f in every channel. Its program and
// blend buffer are made at the first blend and kept. Render thread only,
// with the consumer's GL context current; no locks.
//
//   blender.updateTexture(previous.getBoundTexture());
//   blender.updateTexture(latest.getBoundTexture());
//   if (blender.canBlend()) blender.blendFrames(w, h, 0.5f, &output);

#include <cstdint>
#include <memory>
#include <string>

namespace d2 {

class GLFrameBuffer;
class GLQuadShader;
class GLResizableFrameBuffer;

class GLVideoFrameBlender {
public:
    static constexpr int kFromTextureUnit = 2;
    static constexpr int kToTextureUnit = 3;

    GLVideoFrameBlender();
    ~GLVideoFrameBlender();
    GLVideoFrameBlender(const GLVideoFrameBlender&) = delete;
    GLVideoFrameBlender& operator=(const GLVideoFrameBlender&) = delete;

    // Index 0 sets the from texture, 1 the to texture.
    bool setTexture(int index, uint32_t texture);
    // A new texture becomes the to texture and the old one the from texture;
    // the same texture again changes nothing.
    void updateTexture(uint32_t texture);
    bool canBlend() const { return _from != 0 && _to != 0 && _from != _to; }
    // Draws the blend at width × height and copies it into output (null: the
    // default frame buffer).
    bool blendFrames(int width, int height, float fraction, GLFrameBuffer* output);
    void resetTextures();
    void resetGLObjects();

    uint32_t toTexture() const { return _to; }
    bool hasGLObjects() const { return _program != nullptr || _buffer != nullptr; }
    static const std::string& fragmentSource();

private:
    uint32_t _from = 0;
    uint32_t _to = 0;
    std::unique_ptr<GLQuadShader> _program;
    std::unique_ptr<GLResizableFrameBuffer> _buffer;
};

}  // namespace d2
