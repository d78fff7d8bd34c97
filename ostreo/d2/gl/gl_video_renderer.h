#pragma once

// The base of the renderers that turn one decoded video buffer into a draw of
// the textured quad into the frame buffer the consumer has bound. It builds
// the quad program from a subclass's fragment source and sets up the
// geometry: stream rotation, mirrors, the vertical flip of an on-screen
// output, and the crop of the alignment margin decoders leave beyond the
// visible picture. Render thread only, with the GL context current.

#include <cstdint>
#include <memory>

#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace velora {
class MediaMetaData;
class VeloraSettings;
}  // namespace velora

namespace d2 {

class GLFrameBuffer;
class ToneMapping;

class GLVideoRenderer {
public:
    struct ShaderParams {
        bool hdrEnabled = false;
        bool outputIsBT2020PQ = false;
        int32_t rotationDegrees = 0;
        // GL's bottom-left origin shows the picture upside down unless flipped.
        bool renderToScreen = true;
        bool mirrorHorizontal = false;
        bool mirrorVertical = false;

        ShaderParams() = default;
        // Rotation and mirrors from the stream's metadata.
        explicit ShaderParams(const velora::MediaMetaData& metadata);
    };

    struct InitResult {
        std::unique_ptr<VeloraEGLContext> context;
        int32_t errorCode = 0;
    };

    GLVideoRenderer();  // out of line: the tone mapping is only declared here
    virtual ~GLVideoRenderer();
    GLVideoRenderer(const GLVideoRenderer&) = delete;
    GLVideoRenderer& operator=(const GLVideoRenderer&) = delete;

    virtual bool isRendererTypeMatched(const velora::VideoBuffer& buffer) = 0;
    virtual InitResult init(const velora::VideoBuffer& buffer) = 0;
    virtual std::unique_ptr<GLQuadShader> createShader(const velora::VideoBuffer& buffer, ShaderParams params) = 0;
    virtual void preRender(const velora::VideoBuffer& /*buffer*/, bool* /*recreateShader*/) {}
    // 0 when the frame's textures are ready, else a render error code.
    virtual int32_t prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) = 0;
    virtual void render(const velora::VideoBuffer& buffer, GLFrameBuffer* frameBuffer, GLQuadShader& shader);
    virtual void scaleVideoFrame(const velora::VideoBuffer& buffer, GLQuadShader& shader,
                                 const ShaderParams& params) const;

    void setVeloraSettings(std::shared_ptr<velora::VeloraSettings> settings) { _settings = std::move(settings); }
    const ToneMapping* toneMapping() const { return _toneMapping.get(); }
    // First texture unit of the tone-mapping lookup textures.
    static constexpr int kToneMappingTextureUnit = 6;

    // Stretches the quad about one edge so exactly the visible length fills
    // the viewport and the alignment margin falls outside.
    void scaleVideoFrameAxis(float visibleLength, float alignedLength, bool isXAxis, GLQuadShader& shader,
                             const ShaderParams& params) const;

protected:
    std::unique_ptr<GLQuadShader> createQuadShader(const std::string& fragmentSource, const velora::VideoBuffer& buffer,
                                                   const ShaderParams& params);

private:
    std::unique_ptr<GLQuadShader> createQuadShaderInternal(const std::string& fragmentSource,
                                                           const velora::VideoBuffer& buffer,
                                                           const ShaderParams& params);

    std::shared_ptr<velora::VeloraSettings> _settings;
    // Made for each shader of an HDR stream; owns GL textures.
    std::unique_ptr<ToneMapping> _toneMapping;
};

}  // namespace d2
