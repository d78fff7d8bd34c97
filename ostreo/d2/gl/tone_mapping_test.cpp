/*
 * Checks tone mapping at two levels: the generated shader text and the pictures drawn with it. The
 * first tests drive ToneMapping directly and compare what it reports with the text it produced.
 * The later ones have ffmpeg make a grey ramp, wrap it in a 10-bit frame tagged PQ or HLG, draw it
 * through the software renderer into an RGBA frame buffer and measure the pixels read back. They
 * need a GLES 3 context and an ffmpeg program that the shell can find.
 */
#include "ostreo/d2/gl/tone_mapping.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "tests/support/command_output.h"

namespace d2 {
namespace {

// Tone mapping needs GLES 3, which the context records.
class ToneMappingTest : public gltest::GlContextTest {
protected:
    void SetUp() override {
        GlContextTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function, so this check is
        // needed before _gl is used.
        if (HasFatalFailure()) return;
        ASSERT_GE(_gl->clientVersion(), 3);
        ASSERT_TRUE(GLUtil::isGLES3());
    }
};

TEST_F(ToneMappingTest, InitAcceptsOnlyHdrSourcesAndADifferentTarget) {
    struct Case {
        int source;
        int target;
        bool ok;
    };
    // The refused rows cover equal ids, an SDR source and a target id that init does not know. The
    // accepted rows go from HDR to SDR and from HLG to PQ.
    const Case cases[] = {
        {ToneMapping::kHdr10, ToneMapping::kHdr10, false},    {ToneMapping::kBt2020Hlg, ToneMapping::kBt2020Hlg, false},
        {ToneMapping::kBt709, ToneMapping::kHdr10, false},    {ToneMapping::kHdr10, 7, false},
        {ToneMapping::kHdr10, ToneMapping::kBt709, true},     {ToneMapping::kBt2020Hlg, ToneMapping::kBt709, true},
        {ToneMapping::kBt2020Hlg, ToneMapping::kHdr10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target));
        // A new object for each case, so text left by an accepted pair cannot hide a refused one.
        ToneMapping mapping;
        ASSERT_EQ(mapping.init(c.source, c.target), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(mapping.getShaderStr().empty());
            continue;
        }
        // Searching backwards from position 0 can match only at the start, which makes this a
        // starts-with test.
        EXPECT_EQ(mapping.getShaderStr().rfind("precision highp float;\nprecision mediump sampler3D;\n", 0), 0u);
        const std::string name = mapping.getMainGLSLFunctionName();
        ASSERT_FALSE(name.empty());
        // The text defines the function it names, taking and giving a colour.
        EXPECT_NE(mapping.getShaderStr().find("vec4 " + name + "("), std::string::npos);
        // Every reported uniform is declared in the text.
        int uniforms = 0;
        mapping.enumerateVariables([&](ToneMapping::UniformType type, const std::string& variable, const float* v) {
            ++uniforms;
            // The two bounds rely on the enum running from kMat2 up to kVec4 with nothing of
            // another kind between.
            EXPECT_GE(type, ToneMapping::kMat2);
            EXPECT_LE(type, ToneMapping::kVec4);
            EXPECT_NE(v, nullptr);
            // The leading space and the closing semicolon and newline match how init ends a
            // declaration, so a mere use of the name in the code does not count.
            EXPECT_NE(mapping.getShaderStr().find(" " + variable + ";\n"), std::string::npos) << variable;
        });
        mapping.enumerateSamplers(
            [&](const std::string& sampler, int, unsigned texture, unsigned, int dimensions, int filter, int wrap) {
                EXPECT_NE(texture, 0u);
                EXPECT_GE(dimensions, 1);
                EXPECT_LE(dimensions, 3);
                EXPECT_TRUE(filter == GL_NEAREST || filter == GL_LINEAR);
                EXPECT_TRUE(wrap == GL_CLAMP_TO_EDGE || wrap == GL_REPEAT || wrap == GL_MIRRORED_REPEAT);
                EXPECT_NE(mapping.getShaderStr().find(" " + sampler + ";\n"), std::string::npos) << sampler;
            });
        (void)uniforms;
    }
}

// Without a shader the enumerators return before calling back, and both strings are empty.
TEST_F(ToneMappingTest, NothingIsReportedBeforeInit) {
    ToneMapping mapping;
    int calls = 0;
    mapping.enumerateVariables([&](ToneMapping::UniformType, const std::string&, const float*) { ++calls; });
    mapping.enumerateSamplers([&](const std::string&, int, unsigned, unsigned, int, int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(mapping.getMainGLSLFunctionName().empty());
    EXPECT_TRUE(mapping.getShaderStr().empty());
}

// A 10-bit grey ramp over the whole code range, made by ffmpeg.
std::vector<uint8_t> TmRamp(int width, int height) {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tone_map_test_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/ramp.yuv";
    // Luma depends only on X: at width 256, column 0 gets 64 and column 255 gets 940. Chroma 512
    // is the 10-bit neutral value, so the ramp is grey. Standard error is merged into the output
    // so that a failed run shows its reason.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=" + std::to_string(width) + "x" +
                                std::to_string(height) +
                                ",format=yuv420p10le,geq=lum='64+X*(940-64)/(W-1)':cb=512:cr=512\" -frames:v 1 "
                                "-f rawvideo '" +
                                path + "' 2>&1";
    std::string out;
    EXPECT_EQ(testsupport::RunCommand(command, out), 0) << out;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    return raw;
}

turbo::refcount_ptr<velora::FFmpegVideoBuffer> TmFrame(const std::vector<uint8_t>& raw, int width, int height,
                                                       int transfer) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P10LE;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame, 1), 0);
    const uint8_t* planes[4] = {};
    int lines[4] = {};
    // Only points the planes into raw, assuming rows without padding. The copy that follows moves
    // the samples into the frame's own rows, whose stride may differ, so one raw ramp can serve
    // several frames.
    av_image_fill_arrays(const_cast<uint8_t**>(planes), lines, raw.data(), AV_PIX_FMT_YUV420P10LE, width, height, 1);
    av_image_copy(frame->data, frame->linesize, planes, lines, AV_PIX_FMT_YUV420P10LE, width, height);
    auto* buffer = new velora::FFmpegVideoBuffer(frame, 0, 0);
    buffer->_colorSpace = AVCOL_SPC_BT2020_NCL;
    buffer->_transferCharacteristic = transfer;
    return turbo::refcount_ptr<velora::FFmpegVideoBuffer>(buffer);
}

// The picture drawn by the software renderer, RGBA, read back.
std::vector<uint8_t> TmDraw(GLSwVideoRenderer& renderer, const velora::VideoBuffer& frame, bool hdrEnabled) {
    GLFrameBuffer target;
    EXPECT_TRUE(target.init(static_cast<int>(frame.getWidth()), static_cast<int>(frame.getHeight()), GL_RGBA, GL_RGBA,
                            GL_UNSIGNED_BYTE));
    target.bind(GL_FRAMEBUFFER);
    EXPECT_EQ(renderer.init(frame).errorCode, 0);
    GLVideoRenderer::ShaderParams params;
    params.hdrEnabled = hdrEnabled;
    std::unique_ptr<GLQuadShader> shader = renderer.createShader(frame, params);
    EXPECT_NE(shader, nullptr);
    // An all-zero picture of the expected size keeps the callers' pixel indexing within bounds
    // after the failure has been reported.
    if (!shader) return std::vector<uint8_t>(static_cast<size_t>(frame.getWidth()) * frame.getHeight() * 4);
    shader->use();
    EXPECT_EQ(renderer.prepareRenderData(frame, *shader), 0);
    renderer.render(frame, &target, *shader);
    shader->disuse();
    // Read back before the target is unbound and destroyed at the end of this function.
    std::vector<uint8_t> rgba = gltest::readBack(target);
    target.unbind(GL_FRAMEBUFFER);
    return rgba;
}

// The BT.709 weights add up to 1, so a grey pixel of 200 gives 200. With width 256, pixel (2, 1)
// starts at byte (256 + 2) * 4 = 1032.
double TmLuma(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// A PQ or HLG grey ramp mapped to SDR through the spliced shader: luminance
// never falls along the ramp, stays grey, spans the SDR range, and differs
// from the picture drawn without mapping.
TEST_F(ToneMappingTest, HdrRampMapsToAMonotonicSdrRamp) {
    constexpr int kW = 256;
    constexpr int kH = 16;
    const std::vector<uint8_t> raw = TmRamp(kW, kH);
    // 4:2:0 has 1.5 samples per pixel and each takes two bytes, so 3 bytes per pixel: 256 * 16 * 3
    // = 12288.
    ASSERT_EQ(raw.size(), static_cast<size_t>(kW * kH * 3));
    for (const int transfer : {AVCOL_TRC_SMPTE2084, AVCOL_TRC_ARIB_STD_B67}) {
        SCOPED_TRACE(transfer == AVCOL_TRC_SMPTE2084 ? "PQ" : "HLG");
        auto frame = TmFrame(raw, kW, kH, transfer);
        GLSwVideoRenderer mappedRenderer;
        const std::vector<uint8_t> mapped = TmDraw(mappedRenderer, *frame, true);
        ASSERT_NE(mappedRenderer.toneMapping(), nullptr);
        EXPECT_FALSE(mappedRenderer.toneMapping()->getShaderStr().empty());
        GLSwVideoRenderer plainRenderer;
        const std::vector<uint8_t> plain = TmDraw(plainRenderer, *frame, false);
        EXPECT_EQ(plainRenderer.toneMapping(), nullptr);

        // The ramp varies only with x, so one row stands for the whole picture.
        const int row = kH / 2;
        double previous = -1;
        double largestChange = 0;
        for (int x = 0; x < kW; ++x) {
            const double luma = TmLuma(mapped, kW, x, row);
            // Compared with the highest value so far, not with the last pixel, so a slow slide
            // cannot pass in small steps: after 100 and 99.5, a value of 98.9 fails because it is
            // below 99.
            EXPECT_GE(luma, previous - 1.0) << "x " << x;
            previous = std::max(previous, luma);
            const uint8_t* p = &mapped[(static_cast<size_t>(row) * kW + x) * 4];
            // Up to 3 steps between the channels still count as grey.
            EXPECT_LE(std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}), 3) << "x " << x;
            EXPECT_EQ(p[3], 255);
            largestChange = std::max(largestChange, std::fabs(luma - TmLuma(plain, kW, x, row)));
        }
        EXPECT_LT(TmLuma(mapped, kW, 0, row), 16.0);
        EXPECT_GT(TmLuma(mapped, kW, kW - 1, row), 200.0);
        // One clearly different pixel is enough to show that the mapping took part.
        EXPECT_GT(largestChange, 20.0);
    }
}

// Without the HDR option, or on an ES 2 context, the hook stays the identity.
TEST_F(ToneMappingTest, NoMappingWithoutTheOptionOrOnGles2) {
    const std::vector<uint8_t> raw = TmRamp(64, 8);
    auto frame = TmFrame(raw, 64, 8, AVCOL_TRC_SMPTE2084);
    GLSwVideoRenderer disabled;
    TmDraw(disabled, *frame, false);
    EXPECT_EQ(disabled.toneMapping(), nullptr);
    // Only the flag changes while the real context stays GLES 3, so this shows that the renderer
    // decides by the flag.
    GLUtil::setIsGLES3(false);
    GLSwVideoRenderer gles2;
    GLVideoRenderer::ShaderParams params;
    params.hdrEnabled = true;
    ASSERT_EQ(gles2.init(*frame).errorCode, 0);
    // A shader must still be made; only the mapping is left out.
    EXPECT_NE(gles2.createShader(*frame, params), nullptr);
    EXPECT_EQ(gles2.toneMapping(), nullptr);
}

}  // namespace
}  // namespace d2
