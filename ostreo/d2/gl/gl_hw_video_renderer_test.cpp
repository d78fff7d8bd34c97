/*
 * Draws small synthetic hardware frames with LinuxGLHwVideoRenderer on a test GL context and
 * checks the pixels against a conversion worked out on the CPU. makeHwPlanes produces 10-bit
 * planes, fillHwBuffer packs them into a PixelBuffer, attachHw labels its matrix and range, and
 * HwFrame wraps it as a decoder frame. drawHw then returns the drawn pixels, while expectedHwRgba
 * computes the wanted ones from the same planes, so both sides must agree on rounding and chroma
 * position. The remaining tests cover the matrix choice, the renderer choice, refused frames,
 * texture reuse and shader renewal. Tests that draw create the GL context before the renderer, so
 * the renderer is destroyed first, while its context still exists.
 */
#include "ostreo/d2/gl/gl_hw_video_renderer.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/testing/gl_renderer_test_support.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/velora_egl_context.h"

namespace d2 {
namespace {

using gltest::GlTestContext;

// A hardware frame over a pixel buffer the test keeps: the frame's opaque
// handle is cleared before the frame goes, so no process-wide releaser runs.
class HwFrame {
public:
    // With a null buffer the frame still gets a hardware format and a 16×16 size, which gives a
    // frame that differs from a drawable one only by its missing pixel buffer. The frame's opaque
    // field is a bare pointer; _pixels is what keeps the buffer available while the frame refers
    // to it.
    HwFrame(PixelBuffer* pixels, int colorSpace, int pixelFormat = AV_PIX_FMT_VIDEOTOOLBOX) : _pixels(pixels) {
        AVFrame* frame = av_frame_alloc();
        frame->format = pixelFormat;
        frame->width = pixels != nullptr ? pixels->width() : 16;
        frame->height = pixels != nullptr ? pixels->height() : 16;
        frame->opaque = pixels;
        _buffer = turbo::refcount_ptr<velora::FFmpegVideoBuffer>(new velora::FFmpegVideoBuffer(frame, 0, 40000));
        _buffer->_colorSpace = colorSpace;
    }
    // The destructor body runs before the members are destroyed, so the handle is already null
    // when _buffer lets go of the frame.
    ~HwFrame() { _buffer->_frame->opaque = nullptr; }
    velora::FFmpegVideoBuffer& operator*() { return *_buffer; }
    PixelBuffer* pixels() const { return _pixels.get(); }

private:
    // Declared before _buffer and therefore destroyed after it: the pixels outlast the frame that
    // pointed at them.
    PixelBufferRef _pixels;
    turbo::refcount_ptr<velora::FFmpegVideoBuffer> _buffer;
};

// Smooth 10-bit planes inside the video range, with a different gradient per
// component; the 8-bit picture is their top eight bits.
struct HwPlanes {
    int width;
    int height;
    std::vector<int> y;  // 10-bit codes
    // Both chroma planes are stored row by row at half the luma size, rounded up: a 90×50 picture
    // has 45×25 samples in each.
    std::vector<int> u;
    std::vector<int> v;
};

// Integer division keeps each ramp below its full span. Luma runs from 80 to less than 920, inside
// the 10-bit video range of 64..940; u stays within 200..840 and v within 260..790, inside
// 64..960. Luma and v change mainly along a row and u mainly down the columns, so swapped chroma
// components or a transposed plane would show up as large differences.
HwPlanes makeHwPlanes(int width, int height) {
    HwPlanes p{width, height, {}, {}, {}};
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) p.y.push_back(80 + (780 * x) / width + (60 * y) / height);
    }
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            p.u.push_back(200 + (600 * y) / ch + (40 * x) / cw);
            p.v.push_back(760 - (500 * x) / cw + (30 * y) / ch);
        }
    }
    return p;
}

// Returns a bare pointer; the callers pass it to HwFrame, whose reference then holds it. The
// format must be NV12 or P010, since the code writes two planes and treats anything but P010 as
// 8-bit.
PixelBuffer* fillHwBuffer(const HwPlanes& p, PixelFormat format) {
    PixelBuffer* buffer = PixelBuffer::create(p.width, p.height, format);
    const bool wide = format == PixelFormat::kP010;
    const int cw = (p.width + 1) / 2;
    for (int y = 0; y < p.height; ++y) {
        // Rows are located by the plane's stride, not by the picture width, because a row may end
        // in padding. Computing the offset from the width would shift every row after the first.
        uint8_t* row = buffer->planeData(0) + static_cast<size_t>(y) * buffer->planeStride(0);
        for (int x = 0; x < p.width; ++x) {
            const int code = p.y[static_cast<size_t>(y * p.width + x)];
            if (wide) {
                // P010 keeps its ten bits at the top of a 16-bit word, so code 203 is stored as
                // 203 << 6 = 12992. The 8-bit branch drops the two low bits instead and stores 203
                // >> 2 = 50.
                reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(code << 6);
            } else {
                row[x] = static_cast<uint8_t>(code >> 2);
            }
        }
    }
    for (int y = 0; y < (p.height + 1) / 2; ++y) {
        uint8_t* row = buffer->planeData(1) + static_cast<size_t>(y) * buffer->planeStride(1);
        for (int x = 0; x < cw; ++x) {
            const int u = p.u[static_cast<size_t>(y * cw + x)];
            const int v = p.v[static_cast<size_t>(y * cw + x)];
            if (wide) {
                // Each chroma texel is a pair with u (Cb) first and v (Cr) second, hence the
                // indices 2x and 2x + 1. In P010 the index counts 16-bit words, not bytes.
                reinterpret_cast<uint16_t*>(row)[2 * x] = static_cast<uint16_t>(u << 6);
                reinterpret_cast<uint16_t*>(row)[2 * x + 1] = static_cast<uint16_t>(v << 6);
            } else {
                row[2 * x] = static_cast<uint8_t>(u >> 2);
                row[2 * x + 1] = static_cast<uint8_t>(v >> 2);
            }
        }
    }
    return buffer;
}

// The weights of red and blue in luma. The green weight is not stored, as the three add up to 1:
// for BT.709 it is 1 − 0.2126 − 0.0722 = 0.7152.
struct HwCoefficients {
    double kr;
    double kb;
};

// A matrix that is neither BT.601 nor BT.2020 gets the BT.709 weights.
HwCoefficients hwCoefficientsOf(YuvMatrix matrix) {
    if (matrix == YuvMatrix::kBT601) return {0.299, 0.114};
    if (matrix == YuvMatrix::kBT2020) return {0.2627, 0.0593};
    return {0.2126, 0.0722};
}

// The conversion computed here from the definitions, in 8-bit code units:
// chroma upsampled bilinearly at the texel positions the quad samples.
std::vector<uint8_t> expectedHwRgba(const HwPlanes& p, YuvMatrix matrix, bool fullRange, bool wide) {
    const HwCoefficients k = hwCoefficientsOf(matrix);
    const double kg = 1.0 - k.kr - k.kb;
    const int cw = (p.width + 1) / 2;
    const int ch = (p.height + 1) / 2;
    // Codes as the renderer sees them: 10-bit over 4, or the top 8 bits.
    auto code = [wide](int tenBit) { return wide ? tenBit / 4.0 : static_cast<double>(tenBit >> 2); };
    // Takes a position in chroma texels, where whole numbers are texel centres, and blends the
    // four neighbours. Clamping the position first repeats the border texels, as clamp-to-edge
    // sampling does, and clamping x1 and y1 keeps the last column and row from reading past the
    // plane.
    auto chroma = [&](const std::vector<int>& plane, double fx, double fy) {
        const double px = std::clamp(fx, 0.0, cw - 1.0);
        const double py = std::clamp(fy, 0.0, ch - 1.0);
        const int x0 = static_cast<int>(std::floor(px));
        const int y0 = static_cast<int>(std::floor(py));
        const int x1 = std::min(x0 + 1, cw - 1);
        const int y1 = std::min(y0 + 1, ch - 1);
        const double ax = px - x0;
        const double ay = py - y0;
        auto at = [&](int x, int y) { return code(plane[static_cast<size_t>(y * cw + x)]); };
        return (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
    };
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            // Maps the centre of an output pixel to chroma texels. For 90 luma and 45 chroma
            // columns, x = 0 gives 0.25 − 0.5 = −0.25, which is clamped to 0, and x = 1 gives
            // 0.25, a blend of 75% of texel 0 and 25% of texel 1. Leaving out the half-texel terms
            // would shift the chroma against the luma.
            const double fx = (x + 0.5) * cw / p.width - 0.5;
            const double fy = (y + 0.5) * ch / p.height - 0.5;
            double luma = code(p.y[static_cast<size_t>(y * p.width + x)]);
            double cb = chroma(p.u, fx, fy) - 128.0;
            double cr = chroma(p.v, fx, fy) - 128.0;
            // Stretches 16..235 to 0..255 for luma and scales the centred chroma by 255/224. Luma
            // 235 becomes 219 · 255 / 219 = 255, and Cb 240 becomes 112 · 255 / 224 = 127.5.
            // Full-range codes need only the chroma centring done above.
            if (!fullRange) {
                luma = (luma - 16.0) * 255.0 / 219.0;
                cb *= 255.0 / 224.0;
                cr *= 255.0 / 224.0;
            }
            const double r = luma + 2.0 * (1.0 - k.kr) * cr;
            // Green follows from solving the luma equation Y = kr·R + kg·G + kb·B for G. With
            // BT.601 the factors come to about 0.344 for Cb and 0.714 for Cr.
            const double g = luma - 2.0 * (1.0 - k.kb) * k.kb / kg * cb - 2.0 * (1.0 - k.kr) * k.kr / kg * cr;
            const double b = luma + 2.0 * (1.0 - k.kb) * cb;
            // Saturated chroma can push a component outside 0..255, so it is clamped before
            // rounding; converting it straight to a byte would not saturate.
            for (double c : {r, g, b}) out.push_back(static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 255.0))));
            out.push_back(255);
        }
    }
    return out;
}

using HwDrawResult = rendertest::DrawResult;
using HwComparison = rendertest::Comparison;

// The tests pass the picture's own size as the output size. expectedHwRgba depends on that, since
// it computes one output pixel per luma sample without filtering the luma.
HwDrawResult drawHw(GLVideoRenderer& renderer, const velora::VideoBuffer& buffer, int outWidth, int outHeight) {
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    return rendertest::draw(renderer, buffer, outWidth, outHeight, params);
}

HwComparison compareHw(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    return rendertest::compare(got, want);
}

void attachHw(PixelBuffer& buffer, YuvMatrix matrix, bool fullRange) {
    const std::string_view name = matrix == YuvMatrix::kBT601   ? kMatrixItuR601
                                  : matrix == YuvMatrix::kBT709 ? kMatrixItuR709
                                                                : kMatrixItuR2020;
    buffer.setAttachment(kAttachmentYCbCrMatrix, std::string(name));
    buffer.setAttachment(kAttachmentColorRange, std::string(fullRange ? kRangeFull : kRangeVideo));
}

struct HwConversionCase {
    // Also becomes part of the generated test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    PixelFormat format;
    YuvMatrix matrix;
    bool fullRange;
};

class HwRendererConversionTest : public ::testing::TestWithParam<HwConversionCase> {};

// 90×50 leaves row padding in both planes (rows start on 64-byte bounds).
TEST_P(HwRendererConversionTest, MatchesTheExactConversion) {
    const HwConversionCase& c = GetParam();
    // Must come before the renderer: locals are destroyed in reverse order, and the renderer
    // deletes its textures in its destructor.
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    constexpr int kWidth = 90;
    constexpr int kHeight = 50;
    const HwPlanes planes = makeHwPlanes(kWidth, kHeight);
    PixelBuffer* pixels = fillHwBuffer(planes, c.format);
    attachHw(*pixels, c.matrix, c.fullRange);
    // BT.2020 is signalled through the colour space. The other matrices leave it unspecified, so
    // that the attachment set above decides.
    HwFrame frame(pixels, c.matrix == YuvMatrix::kBT2020 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_UNSPECIFIED);
    LinuxGLHwVideoRenderer renderer;
    ASSERT_TRUE(renderer.isRendererTypeMatched(*frame));
    const HwDrawResult drawn = drawHw(renderer, *frame, kWidth, kHeight);
    ASSERT_EQ(drawn.prepareCode, 0);
    const bool wide = c.format == PixelFormat::kP010;
    const HwComparison cmp = compareHw(drawn.rgba, expectedHwRgba(planes, c.matrix, c.fullRange, wide));
    std::printf("[ compare  ] %-16s: max diff %d, PSNR %.2f dB\n", c.name, cmp.maxDiff, cmp.psnr);
    // Two codes of tolerance cover shader arithmetic, the limited precision of GPU filter weights
    // and the final rounding to 8 bits, which need not match the double-precision calculation
    // exactly.
    EXPECT_LE(cmp.maxDiff, 2) << "PSNR " << cmp.psnr;
}

// In the names tv stands for video range and pc for full range. Each of the two formats runs with
// all three matrices and with both ranges, though not in every combination.
INSTANTIATE_TEST_SUITE_P(
    Formats, HwRendererConversionTest,
    ::testing::Values(HwConversionCase{"nv12_601_tv", PixelFormat::kNV12, YuvMatrix::kBT601, false},
                      HwConversionCase{"nv12_709_tv", PixelFormat::kNV12, YuvMatrix::kBT709, false},
                      HwConversionCase{"nv12_2020_tv", PixelFormat::kNV12, YuvMatrix::kBT2020, false},
                      HwConversionCase{"nv12_709_pc", PixelFormat::kNV12, YuvMatrix::kBT709, true},
                      HwConversionCase{"p010_2020_tv", PixelFormat::kP010, YuvMatrix::kBT2020, false},
                      HwConversionCase{"p010_709_tv", PixelFormat::kP010, YuvMatrix::kBT709, false},
                      HwConversionCase{"p010_601_pc", PixelFormat::kP010, YuvMatrix::kBT601, true}),
    [](const ::testing::TestParamInfo<HwConversionCase>& info) { return info.param.name; });

// Video-range black and white come out exact with every matrix; full range
// reaches them at 0 and 255 instead.
TEST(HwRendererTest, BlackAndWhitePointsAreExact) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    struct Case {
        YuvMatrix matrix;
        bool fullRange;
        uint8_t luma;
        uint8_t expected;
    };
    // The last row tells the ranges apart: luma 16 must stay 16 in full range, whereas video range
    // maps it to 0.
    const Case cases[] = {
        {YuvMatrix::kBT601, false, 16, 0},  {YuvMatrix::kBT601, false, 235, 255},
        {YuvMatrix::kBT709, false, 16, 0},  {YuvMatrix::kBT709, false, 235, 255},
        {YuvMatrix::kBT2020, false, 16, 0}, {YuvMatrix::kBT2020, false, 235, 255},
        {YuvMatrix::kBT709, true, 0, 0},    {YuvMatrix::kBT709, true, 255, 255},
        {YuvMatrix::kBT709, true, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.luma) + (c.fullRange ? " full" : " video"));
        PixelBuffer* pixels = PixelBuffer::create(8, 8, PixelFormat::kNV12);
        for (int y = 0; y < 8; ++y) std::memset(pixels->planeData(0) + y * pixels->planeStride(0), c.luma, 8);
        // A chroma row of an 8×8 picture is four Cb/Cr pairs, also 8 bytes, and there are four
        // rows. The value 128 is neutral, so the colour terms vanish and all three components must
        // equal the converted luma.
        for (int y = 0; y < 4; ++y) std::memset(pixels->planeData(1) + y * pixels->planeStride(1), 128, 8);
        attachHw(*pixels, c.matrix, c.fullRange);
        HwFrame frame(pixels, c.matrix == YuvMatrix::kBT2020 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_UNSPECIFIED);
        LinuxGLHwVideoRenderer renderer;
        const HwDrawResult drawn = drawHw(renderer, *frame, 8, 8);
        ASSERT_EQ(drawn.prepareCode, 0);
        for (size_t i = 0; i < drawn.rgba.size(); i += 4) {
            ASSERT_EQ(drawn.rgba[i], c.expected);
            ASSERT_EQ(drawn.rgba[i + 1], c.expected);
            ASSERT_EQ(drawn.rgba[i + 2], c.expected);
        }
    }
}

// The BT.601 matrix of the table, applied to the raw normalised samples.
TEST(HwRendererTest, VideoRangeMatrixFoldsTheExpansionIn) {
    const GLMat4 m = hwColorConversionMatrix(YuvMatrix::kBT601, false);
    // Four values per column: the factors of Y, of Cb, of Cr, then the offsets. The Y factor is
    // 255/219 = 1.164384 and the Cr factor for red is 1.402 · 255/224 = 1.596027. The red offset
    // subtracts black and the chroma centre in one step: −(1.164384 · 16 + 1.596027 · 128) / 255 =
    // −0.874202.
    const float expected[16] = {1.164384f, 1.164384f,  1.164384f, 0, 0,          -0.391762f, 2.017232f,  0,
                                1.596027f, -0.812968f, 0,         0, -0.874202f, 0.531668f,  -1.085631f, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[static_cast<size_t>(i)], expected[i], 2e-6) << i;
    const GLMat4 full = hwColorConversionMatrix(YuvMatrix::kBT601, true);
    EXPECT_FLOAT_EQ(full[0], 1.0f);
    // Index 12 is the red offset. With no black level to remove, only the chroma centre remains:
    // −1.402 · 128/255, about −0.7037.
    EXPECT_NEAR(full[12], -1.402 * 128.0 / 255.0, 1e-6);
}

TEST(HwRendererTest, MatrixComesFromTheColourSpaceThenTheAttachment) {
    struct Case {
        const char* name;
        int colorSpace;
        const char* attachment;  // null: none
        YuvMatrix expected;
    };
    // Only a BT.2020 colour space counts, in both its constant and non-constant luminance forms.
    // The last case shows that SMPTE 170M does not select BT.601 by itself; without an attachment
    // the result is BT.709, as it is for the unsupported 240M label.
    const Case cases[] = {
        {"601 attachment", AVCOL_SPC_UNSPECIFIED, "ITU_R_601_4", YuvMatrix::kBT601},
        {"2020 colour space beats 601", AVCOL_SPC_BT2020_NCL, "ITU_R_601_4", YuvMatrix::kBT2020},
        {"2020 constant luminance", AVCOL_SPC_BT2020_CL, nullptr, YuvMatrix::kBT2020},
        {"709 attachment", AVCOL_SPC_UNSPECIFIED, "ITU_R_709_2", YuvMatrix::kBT709},
        {"240M attachment", AVCOL_SPC_BT709, "SMPTE_240M_1995", YuvMatrix::kBT709},
        {"no attachment", AVCOL_SPC_SMPTE170M, nullptr, YuvMatrix::kBT709},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBufferRef pixels(PixelBuffer::create(4, 4, PixelFormat::kNV12));
        if (c.attachment != nullptr) pixels->setAttachment(kAttachmentYCbCrMatrix, c.attachment);
        EXPECT_EQ(hwYuvMatrixFor(c.colorSpace, pixels.get()), c.expected);
    }
}

// No GL context exists here, so constructing the renderers, matching frames and destroying
// renderers that made no textures must all work without one.
TEST(HwRendererTest, RendererChoiceFollowsTheHardwareFlagAndThePixelBuffer) {
    HwFrame hardware(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709);
    HwFrame withoutBuffer(nullptr, AVCOL_SPC_BT709);
    AVFrame* software = av_frame_alloc();
    software->format = AV_PIX_FMT_YUV420P;
    software->width = 16;
    software->height = 16;
    velora::FFmpegVideoBuffer softwareFrame(software, 0, 0);

    LinuxGLHwVideoRenderer hw;
    EXPECT_TRUE(hw.isRendererTypeMatched(*hardware));
    EXPECT_FALSE(hw.isRendererTypeMatched(*withoutBuffer));
    EXPECT_FALSE(hw.isRendererTypeMatched(softwareFrame));

    // The temporary unique_ptr lives until the end of the full expression, so the cast pointer is
    // valid for the comparison but must not be kept.
    EXPECT_NE(dynamic_cast<LinuxGLHwVideoRenderer*>(createVideoRendererForFrame(*hardware).get()), nullptr);
    EXPECT_NE(dynamic_cast<GLSwVideoRenderer*>(createVideoRendererForFrame(softwareFrame).get()), nullptr);
    // An unknown format has no descriptor: drawn in software.
    software->format = AV_PIX_FMT_NB + 5;
    EXPECT_NE(dynamic_cast<GLSwVideoRenderer*>(createVideoRendererForFrame(softwareFrame).get()), nullptr);
}

TEST(HwRendererTest, RefusesFramesItCannotDraw) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    HwFrame good(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709);
    LinuxGLHwVideoRenderer renderer;
    auto shader = renderer.createShader(*good, {});
    ASSERT_TRUE(shader);
    // GL sets uniforms on the program in use, so the shader is made current before it is passed to
    // prepareRenderData.
    shader->use();
    // Another hardware format, and a BGRA buffer behind the decoder's format.
    HwFrame otherFormat(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709, AV_PIX_FMT_VAAPI);
    HwFrame bgra(PixelBuffer::create(16, 16, PixelFormat::kBGRA), AVCOL_SPC_BT709);
    // The refused frames come first, while the renderer has no textures: a luma name of 0
    // afterwards shows that the refusal happens before one is created. The good frame then shows
    // that a refusal does not spoil the renderer for later frames.
    EXPECT_EQ(renderer.prepareRenderData(*otherFormat, *shader), LinuxGLHwVideoRenderer::kErrorPixelFormat);
    EXPECT_EQ(renderer.prepareRenderData(*bgra, *shader), LinuxGLHwVideoRenderer::kErrorPixelFormat);
    EXPECT_EQ(renderer.lumaTexture(), 0u);
    EXPECT_EQ(renderer.prepareRenderData(*good, *shader), 0);
    EXPECT_NE(renderer.lumaTexture(), 0u);
}

// Without a current display the renderer answers -21 and makes nothing.
TEST(HwRendererTest, NoCurrentDisplayIsReportedAndNothingIsMade) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    HwFrame frame(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709);
    LinuxGLHwVideoRenderer renderer;
    // Building the program needs the context, so this happens before the context is released; only
    // the preparation step runs without a display.
    auto shader = renderer.createShader(*frame, {});
    ASSERT_TRUE(shader);
    gl.context().cancelCurrent();
    ASSERT_EQ(eglGetCurrentDisplay(), EGL_NO_DISPLAY);
    EXPECT_EQ(renderer.prepareRenderData(*frame, *shader), LinuxGLHwVideoRenderer::kErrorNoDisplay);
    EXPECT_EQ(renderer.lumaTexture(), 0u);
    EXPECT_EQ(renderer.chromaTexture(), 0u);
    // The shader and the renderer are destroyed at the end of the scope and need a current context
    // for it, so it is restored here.
    ASSERT_TRUE(gl.context().makeCurrent());
}

// A new picture size re-makes the textures' storage under the same names,
// and the smaller picture draws right.
TEST(HwRendererTest, SizeChangeKeepsTheTexturesAndDrawsTheNewPicture) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    LinuxGLHwVideoRenderer renderer;
    const HwPlanes large = makeHwPlanes(96, 64);
    HwFrame first(fillHwBuffer(large, PixelFormat::kNV12), AVCOL_SPC_BT709);
    ASSERT_EQ(drawHw(renderer, *first, 96, 64).prepareCode, 0);
    // The names are read after the first draw, because they are 0 until a frame has been prepared.
    const uint32_t luma = renderer.lumaTexture();
    const uint32_t chroma = renderer.chromaTexture();
    // The new chroma plane is 17×11, so odd plane sizes are covered as well. If the storage stayed
    // at 96×64, the new picture would fill only a corner of the texture and the comparison below
    // would fail.
    const HwPlanes small = makeHwPlanes(34, 22);
    HwFrame second(fillHwBuffer(small, PixelFormat::kNV12), AVCOL_SPC_BT709);
    const HwDrawResult drawn = drawHw(renderer, *second, 34, 22);
    ASSERT_EQ(drawn.prepareCode, 0);
    EXPECT_EQ(renderer.lumaTexture(), luma);
    EXPECT_EQ(renderer.chromaTexture(), chroma);
    const HwComparison cmp = compareHw(drawn.rgba, expectedHwRgba(small, YuvMatrix::kBT709, false, false));
    EXPECT_LE(cmp.maxDiff, 2) << "PSNR " << cmp.psnr;
}

// Each frame differs from the one the shader was built for in at most one respect. The 8×8 frame
// must not ask for a new program, since the picture size is not part of the shader key.
TEST(HwRendererTest, NewSampleWidthMatrixOrRangeAsksForANewShader) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    HwFrame nv12(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709);
    HwFrame nv12Small(PixelBuffer::create(8, 8, PixelFormat::kNV12), AVCOL_SPC_BT709);
    HwFrame p010(PixelBuffer::create(16, 16, PixelFormat::kP010), AVCOL_SPC_BT709);
    HwFrame hdr(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT2020_NCL);
    HwFrame full(PixelBuffer::create(16, 16, PixelFormat::kNV12), AVCOL_SPC_BT709);
    full.pixels()->setAttachment(kAttachmentColorRange, std::string(kRangeFull));
    LinuxGLHwVideoRenderer renderer;
    ASSERT_TRUE(renderer.createShader(*nv12, {}));
    struct Case {
        const char* name;
        velora::VideoBuffer* frame;
        bool recreate;
    };
    const Case cases[] = {{"same", &*nv12, false},
                          {"smaller", &*nv12Small, false},
                          {"p010", &*p010, true},
                          {"bt2020", &*hdr, true},
                          {"full range", &*full, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so a preRender that leaves the flag untouched counts as no request
        // and an earlier true cannot carry over.
        bool recreate = false;
        renderer.preRender(*c.frame, &recreate);
        EXPECT_EQ(recreate, c.recreate);
    }
}

// On an ES 2 context the planes go up as luminance(-alpha) textures; P010
// keeps the top eight bits of each sample.
TEST(HwRendererTest, DrawsOnAnEs2Context) {
    GlTestContext gl(/*preferGles2=*/true);
    ASSERT_TRUE(gl.ready());
    // An ES 3 context would exercise a different upload path and could pass without testing this
    // one, so the version is asserted.
    ASSERT_EQ(gl.clientVersion(), 2);
    const HwPlanes planes = makeHwPlanes(90, 50);
    for (PixelFormat format : {PixelFormat::kNV12, PixelFormat::kP010}) {
        PixelBuffer* pixels = fillHwBuffer(planes, format);
        attachHw(*pixels, YuvMatrix::kBT709, false);
        HwFrame frame(pixels, AVCOL_SPC_BT709);
        LinuxGLHwVideoRenderer renderer;
        const HwDrawResult drawn = drawHw(renderer, *frame, 90, 50);
        ASSERT_EQ(drawn.prepareCode, 0);
        // The expectation uses 8-bit codes for P010 too. Code 203 is stored as 12992, or 0x32C0,
        // whose high byte 0x32 is 50, the same as 203 >> 2 in NV12; both formats must therefore
        // give the same picture.
        const HwComparison cmp = compareHw(drawn.rgba, expectedHwRgba(planes, YuvMatrix::kBT709, false, false));
        std::printf("[ compare  ] ES 2 %s: max diff %d, PSNR %.2f dB\n", format == PixelFormat::kP010 ? "p010" : "nv12",
                    cmp.maxDiff, cmp.psnr);
        EXPECT_LE(cmp.maxDiff, 2) << "PSNR " << cmp.psnr;
    }
}

}  // namespace
}  // namespace d2
