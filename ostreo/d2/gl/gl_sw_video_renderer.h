#pragma once

// Renders frames that lie in memory, as software decoders produce them: one
// texture per plane (or one for packed pixels) and the YUV to RGB conversion
// in the fragment program. Formats without a program of their own go through
// the scaler to YUV 4:2:0 first. Render thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/d2/gl/gl_video_renderer.h"

namespace velora {
class FFmpegVideoBuffer;
class FFmpegVideoFormatConverter;
}  // namespace velora

namespace d2 {

// The conversion of one frame's samples to RGB: a column-major 3×3 matrix for
// "mat3YuvToRGB" and the offsets subtracted from the normalised samples first.
struct YuvToRgbConversion {
    std::array<float, 9> matrix{};
    std::array<float, 3> offset{};
};

enum class YuvMatrix { kBT601, kBT709, kBT2020 };

// The red and blue luma weights (Kr, Kb) of a matrix; green is 1 - Kr - Kb.
struct LumaWeights {
    double kr;
    double kb;
};
LumaWeights lumaWeights(YuvMatrix matrix);

// The matrix for an FFmpeg colour space value. An untagged (or unknown)
// picture follows the convention by its height: BT.601 below 720 lines,
// BT.709 from there on.
YuvMatrix yuvMatrixForColorSpace(int32_t colorSpace, int32_t height);
// Coefficients for samples of bitDepth bits in video range (16..235 at 8
// bits) or full range (0..255).
YuvToRgbConversion yuvToRgbConversion(YuvMatrix matrix, bool fullRange, int bitDepth);

class GLSwVideoRenderer : public GLVideoRenderer {
public:
    // Render error codes.
    static constexpr int32_t kErrorNoUploadRule = -4;
    static constexpr int32_t kErrorTexture = -5;

    // kPlanarYuvWide: the planar program for 10- and 12-bit samples;
    // kPlanarYuvAlpha: the 8-bit one with an alpha plane.
    enum class Program { kNone, kPlanarYuv, kPlanarYuvWide, kPlanarYuvAlpha, kSemiPlanar, kPackedRgba };

    // Texture units of the samplers.
    static constexpr int kUnitY = 2;
    static constexpr int kUnitU = 3;
    static constexpr int kUnitV = 4;
    static constexpr int kUnitA = 5;
    static constexpr int kUnitUV = 3;  // the semi-planar plane, or the 8-bit planar chroma pairs
    static constexpr int kUnitRgba = 2;

    GLSwVideoRenderer();
    ~GLSwVideoRenderer() override;

    bool isRendererTypeMatched(const velora::VideoBuffer& buffer) override;
    InitResult init(const velora::VideoBuffer& buffer) override;
    std::unique_ptr<GLQuadShader> createShader(const velora::VideoBuffer& buffer, ShaderParams params) override;
    void preRender(const velora::VideoBuffer& buffer, bool* recreateShader) override;
    int32_t prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) override;
    void scaleVideoFrame(const velora::VideoBuffer& buffer, GLQuadShader& shader,
                         const ShaderParams& params) const override;

    // The program a pixel format has, kNone when it goes through the scaler.
    static Program programFor(int32_t pixelFormat);
    static const std::string& fragmentSource(Program program);
    bool usesConverter() const { return _converter != nullptr; }
    int32_t currentPixelFormat() const { return _currentPixelFormat; }

private:
    int32_t uploadPlanar(int32_t pixelFormat, uint8_t* const* planes, const int32_t* lineSizes, int32_t width,
                         int32_t height, GLQuadShader& shader);

    int32_t _currentPixelFormat = -1;
    std::unique_ptr<velora::FFmpegVideoFormatConverter> _converter;
    std::unique_ptr<velora::FFmpegVideoBuffer> _conversionTarget;
    std::vector<uint8_t> _chromaPairs;  // staging for the chroma pairs texture
    int32_t _converterSourceFormat = -1;
    uint32_t _converterWidth = 0;
    uint32_t _converterHeight = 0;
};

}  // namespace d2
