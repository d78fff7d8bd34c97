#pragma once

// Renders frames of the hardware decoder, whose pictures stay in a
// PixelBuffer (the frame's opaque handle) as one luma plane and one
// interleaved chroma plane, 8-bit (NV12) or 16-bit with 10 bits used (P010).
// The planes become two textures; the fragment program turns them into RGB
// with one 4×4 matrix that folds the range expansion into the BT.601, BT.709
// or BT.2020 coefficients. Render thread only, with the GL context current;
// destroy it there too, since it deletes GL textures.
//
//   auto renderer = createVideoRendererForFrame(frame);  // hardware or software
//   auto shader = renderer->createShader(frame, params);
//   if (renderer->prepareRenderData(frame, *shader) == 0) renderer->render(frame, target, *shader);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/gl_video_renderer.h"

namespace d2 {

class PixelBuffer;

// The matrix uploaded as "mat4ColorConversion" (column-major): it takes
// (Y, Cb, Cr, 1) normalised to 0..1 over 8-bit codes to RGB. Video range
// folds in the expansion of 16..235 and 16..240; full range only centres
// the chroma.
GLMat4 hwColorConversionMatrix(YuvMatrix matrix, bool fullRange);

// The matrix a hardware frame is drawn with: BT.2020 for a BT.2020 colour
// space whatever the buffer says, else the buffer's matrix attachment
// (BT.601 for ITU-R 601, BT.709 for anything else or none).
YuvMatrix hwYuvMatrixFor(int32_t colorSpace, const PixelBuffer* pixelBuffer);
// Full range when the buffer's range attachment or the frame says so.
bool hwFrameIsFullRange(const velora::VideoBuffer& buffer, const PixelBuffer* pixelBuffer);

class GLHwVideoRenderer : public GLVideoRenderer {
public:
    GLHwVideoRenderer();
    ~GLHwVideoRenderer() override;

    // A frame in a hardware pixel format that carries a pixel buffer.
    bool isRendererTypeMatched(const velora::VideoBuffer& buffer) override;
    InitResult init(const velora::VideoBuffer& buffer) override;
    std::unique_ptr<GLQuadShader> createShader(const velora::VideoBuffer& buffer, ShaderParams params) override;
    // Asks for a new program when the buffer's sample width, matrix or range
    // differ from those the current one was built for.
    void preRender(const velora::VideoBuffer& buffer, bool* recreateShader) override;
    int32_t prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) override = 0;
    virtual const std::string& getFragmentShaderSource() = 0;

private:
    struct ShaderKey {
        bool wide = false;
        YuvMatrix matrix = YuvMatrix::kBT709;
        bool fullRange = false;
        bool operator==(const ShaderKey&) const = default;
    };
    static ShaderKey shaderKeyFor(const velora::VideoBuffer& buffer);

    std::optional<ShaderKey> _shaderKey;
};

// The texture path of this platform: the planes are uploaded into two
// textures that keep their names from frame to frame and are re-made only
// when the plane size or format changes.
class LinuxGLHwVideoRenderer final : public GLHwVideoRenderer {
public:
    // Render error codes.
    static constexpr int32_t kErrorNoDisplay = -21;
    static constexpr int32_t kErrorPixelFormat = -22;
    static constexpr int32_t kErrorBindLuma = -24;
    static constexpr int32_t kErrorBindChroma = -25;
    // Texture units of the two planes.
    static constexpr int kUnitY = 2;
    static constexpr int kUnitUV = 3;

    LinuxGLHwVideoRenderer() = default;
    ~LinuxGLHwVideoRenderer() override;

    int32_t prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) override;
    const std::string& getFragmentShaderSource() override;

    // Frees the textures made in the current context.
    void releaseCachedGLObjects();
    // Forgets the objects of an earlier context or display (they went with
    // it); 0 or kErrorNoDisplay.
    int32_t cacheDisplayIfNeeded();

    uint32_t lumaTexture() const { return _yTexture.name; }
    uint32_t chromaTexture() const { return _uvTexture.name; }

private:
    struct PlaneTexture {
        uint32_t name = 0;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t internalFormat = 0;
    };

    // Uploads one plane of `components` samples per texel of `bytesPerSample`.
    bool uploadPlane(PlaneTexture& texture, const PixelBuffer& pixels, size_t plane, int components,
                     int bytesPerSample);

    PlaneTexture _yTexture;
    PlaneTexture _uvTexture;
    void* _cachedDisplay = nullptr;
    void* _cachedContext = nullptr;
    // Rows packed tightly where the context cannot skip a row's padding.
    std::vector<uint8_t> _packed;
};

// The renderer a frame needs: the hardware renderer for a frame in a
// hardware pixel format, the software renderer for anything else (a format
// without a descriptor included).
std::unique_ptr<GLVideoRenderer> createVideoRendererForFrame(const velora::VideoBuffer& frame);

}  // namespace d2
