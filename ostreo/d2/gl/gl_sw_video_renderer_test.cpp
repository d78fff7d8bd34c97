#include "ostreo/d2/gl/gl_sw_video_renderer.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/testing/gl_renderer_test_support.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "tests/support/command_output.h"

namespace d2 {
namespace {

namespace fs = std::filesystem;

using gltest::GlTestContext;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/gl_render_test_XXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    fs::path _path;
};

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) {
    std::string out;
    return testsupport::RunCommand(command + " 2>&1", out) == 0;
}

// A smooth picture with every channel spanning most of its range (inside
// the gamut, where upsampled chroma cannot clip), and a varying alpha, so
// matrix, range and alpha errors all show. The top and bottom rows repeat
// their neighbours: ffmpeg's scaler extrapolates the last chroma row where
// the GL sampler clamps, which is not what these tests are about.
std::string sourceFilter(int width, int height) {
    return "nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
           ",geq=r='24+200*X/W':g='24+200*clip(Y-4\\,0\\,H-8)/H':b='40+120*(1-X/W)*clip(Y-4\\,0\\,H-8)/H+40*sin(X/"
           "9)+40':a='64+160*X/W'";
}

// Raw frames of pixFmt made by ffmpeg from the smooth picture.
bool makeRawFrame(const std::string& path, int width, int height, const std::string& pixFmt, const std::string& matrix,
                  const std::string& range) {
    std::string scale = "scale=out_color_matrix=" + matrix + ":out_range=" + range;
    return run("ffmpeg -nostdin -v error -y -f lavfi -i \"" + sourceFilter(width, height) + "\" -frames:v 1 -vf \"" +
               scale + ",format=" + pixFmt + "\" -f rawvideo '" + path + "'");
}

// What ffmpeg makes of the raw frame as RGBA, with an optional extra filter.
bool makeReference(const std::string& raw, const std::string& out, int width, int height, const std::string& pixFmt,
                   const std::string& matrix, const std::string& range, const std::string& extra = "") {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string vf = "scale=in_color_matrix=" + matrix + ":in_range=" + range + ",format=rgba";
    if (!extra.empty()) vf += "," + extra;
    return run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt " + pixFmt + " -s " + size + " -i '" + raw +
               "' -sws_flags bilinear+accurate_rnd+full_chroma_int -vf \"" + vf + "\" -f rawvideo '" + out + "'");
}

// The smooth picture as a raw frame of pixFmt, and ffmpeg's RGBA of it
// (after `extra` when given); false when ffmpeg failed.
struct FfmpegPicture {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> reference;
};

bool makePicture(FfmpegPicture& out, int width, int height, const std::string& pixFmt, const std::string& matrix,
                 const std::string& range, const std::string& extra = "") {
    TempDir dir;
    const std::string raw = dir.file("frame.raw");
    const std::string ref = dir.file("ref.rgba");
    if (!makeRawFrame(raw, width, height, pixFmt, matrix, range)) return false;
    if (!makeReference(raw, ref, width, height, pixFmt, matrix, range, extra)) return false;
    out.raw = readAll(raw);
    out.reference = readAll(ref);
    return true;
}

int colorSpaceOf(const std::string& matrix) {
    if (matrix == "bt601") return AVCOL_SPC_SMPTE170M;
    if (matrix == "bt2020") return AVCOL_SPC_BT2020_NCL;
    return AVCOL_SPC_BT709;
}

// An FFmpeg video buffer holding the raw picture, rows padded to stride0
// (and the other planes in proportion) when given.
turbo::refcount_ptr<velora::FFmpegVideoBuffer> loadFrame(const std::vector<uint8_t>& raw, int width, int height,
                                                         AVPixelFormat format, int colorSpace, bool fullRange,
                                                         int stride0 = 0) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = static_cast<AVColorSpace>(colorSpace);
    frame->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (stride0 > 0) {
        // Allocated as a wider picture, so every plane keeps the proportion.
        frame->width = stride0;
        EXPECT_EQ(av_frame_get_buffer(frame, 1), 0);
        frame->width = width;
    } else {
        EXPECT_EQ(av_frame_get_buffer(frame, 1), 0);
    }
    const uint8_t* srcPlanes[4] = {};
    int srcLines[4] = {};
    av_image_fill_arrays(const_cast<uint8_t**>(srcPlanes), srcLines, raw.data(), format, width, height, 1);
    av_image_copy(frame->data, frame->linesize, srcPlanes, srcLines, format, width, height);
    auto* buffer = new velora::FFmpegVideoBuffer(frame, 0, 0);
    buffer->_colorSpace = colorSpace;
    return turbo::refcount_ptr<velora::FFmpegVideoBuffer>(buffer);
}

using rendertest::compare;
using rendertest::Comparison;
using rendertest::draw;
using rendertest::DrawResult;

struct FormatCase {
    const char* pixFmt;
    const char* matrix;
    const char* range;  // "tv" or "pc"
};

class SwRendererFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Each format, matrix and range drawn on llvmpipe and read back matches
// ffmpeg's own conversion of the same raw frame within ±2 per channel.
TEST_P(SwRendererFormatTest, MatchesFfmpegConversion) {
    const FormatCase& c = GetParam();
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    FfmpegPicture picture;
    ASSERT_TRUE(makePicture(picture, kWidth, kHeight, c.pixFmt, c.matrix, c.range));
    const AVPixelFormat format = av_get_pix_fmt(c.pixFmt);
    auto frame = loadFrame(picture.raw, kWidth, kHeight, format, colorSpaceOf(c.matrix), std::string(c.range) == "pc");
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    const DrawResult drawn = draw(renderer, *frame, kWidth, kHeight, params);
    ASSERT_EQ(drawn.prepareCode, 0);
    const Comparison cmp = compare(drawn.rgba, picture.reference);
    std::printf("[ compare  ] %-12s %-6s %s: max diff %d, PSNR %.2f dB\n", c.pixFmt, c.matrix, c.range, cmp.maxDiff,
                cmp.psnr);
    EXPECT_LE(cmp.maxDiff, 2) << c.pixFmt << " " << c.matrix << " " << c.range << " PSNR " << cmp.psnr;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SwRendererFormatTest,
    ::testing::Values(FormatCase{"yuv420p", "bt601", "tv"}, FormatCase{"yuv420p", "bt709", "tv"},
                      FormatCase{"yuv420p", "bt2020", "tv"}, FormatCase{"yuv420p", "bt709", "pc"},
                      FormatCase{"yuv420p", "bt601", "pc"}, FormatCase{"yuv422p", "bt709", "tv"},
                      FormatCase{"yuv422p", "bt2020", "pc"}, FormatCase{"yuv444p", "bt601", "tv"},
                      FormatCase{"yuv444p", "bt709", "pc"}, FormatCase{"yuvj420p", "bt601", "pc"},
                      FormatCase{"yuvj422p", "bt709", "pc"}, FormatCase{"yuva420p", "bt709", "tv"},
                      FormatCase{"yuva422p", "bt601", "tv"}, FormatCase{"yuva444p", "bt2020", "tv"},
                      FormatCase{"yuv420p10le", "bt2020", "tv"}, FormatCase{"yuv420p10le", "bt709", "pc"},
                      FormatCase{"yuv422p10le", "bt709", "tv"}, FormatCase{"yuv444p10le", "bt601", "tv"},
                      FormatCase{"yuv420p12le", "bt2020", "tv"}, FormatCase{"yuv420p12le", "bt709", "pc"},
                      FormatCase{"nv12", "bt709", "tv"}, FormatCase{"nv12", "bt601", "pc"},
                      FormatCase{"nv21", "bt709", "tv"}, FormatCase{"nv21", "bt2020", "pc"},
                      FormatCase{"rgba", "bt709", "tv"}, FormatCase{"bgra", "bt709", "tv"},
                      FormatCase{"argb", "bt709", "tv"}, FormatCase{"abgr", "bt709", "tv"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
        return std::string(info.param.pixFmt) + "_" + info.param.matrix + "_" + info.param.range;
    });

// Odd sizes as decoders make them: a coded picture of even size cropped, so
// chroma texel k covers luma 2k and 2k+1 and the last one of an odd row only
// 2k. The reference is ffmpeg's conversion of the whole even picture, cropped
// alike. (ffmpeg's scaler at odd sizes stretches the chroma plane over the
// picture instead, and its RGB to YUV writes a last chroma column that does
// not follow the picture, so neither stands for a decoded frame.) Even sizes
// with odd chroma counts check that the last chroma column, lacking a right
// neighbour, repeats rather than reads past the row. Strides pad the rows,
// the chroma rows apart from the luma rows where the chroma stride is not
// half the luma one; the padding holds no picture and must not show.
struct OddSizeCase {
    const char* pixFmt;
    int width;
    int height;
    int lumaStride = 0;  // bytes between rows; 0: no padding
    int chromaStride = 0;
};

// The raw picture in a frame whose rows lie lumaStride and chromaStride bytes
// apart, the padding bright.
turbo::refcount_ptr<velora::FFmpegVideoBuffer> loadPaddedFrame(const std::vector<uint8_t>& raw, int width, int height,
                                                               AVPixelFormat format, int lumaStride, int chromaStride) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    const int chromaRows = AV_CEIL_RSHIFT(height, av_pix_fmt_desc_get(format)->log2_chroma_h);
    for (int p = 0; p < av_pix_fmt_count_planes(format); ++p) {
        const bool chroma = p == 1 || p == 2;
        frame->linesize[p] = chroma ? chromaStride : lumaStride;
        const size_t size = static_cast<size_t>(frame->linesize[p]) * (chroma ? chromaRows : height);
        frame->buf[p] = av_buffer_alloc(size);
        std::fill_n(frame->buf[p]->data, size, uint8_t{255});
        frame->data[p] = frame->buf[p]->data;
    }
    const uint8_t* srcPlanes[4] = {};
    int srcLines[4] = {};
    av_image_fill_arrays(const_cast<uint8_t**>(srcPlanes), srcLines, raw.data(), format, width, height, 1);
    av_image_copy(frame->data, frame->linesize, srcPlanes, srcLines, format, width, height);
    auto* buffer = new velora::FFmpegVideoBuffer(frame, 0, 0);
    buffer->_colorSpace = AVCOL_SPC_BT709;
    return turbo::refcount_ptr<velora::FFmpegVideoBuffer>(buffer);
}

class SwRendererOddSizeTest : public ::testing::TestWithParam<OddSizeCase> {};

TEST_P(SwRendererOddSizeTest, MatchesFfmpegConversion) {
    const OddSizeCase& c = GetParam();
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    TempDir dir;
    const int codedWidth = (c.width + 1) & ~1;
    const int codedHeight = (c.height + 1) & ~1;
    const std::string crop = "crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":0:0:exact=1";
    const std::string coded = dir.file("coded.raw");
    const std::string raw = dir.file("frame.raw");
    const std::string ref = dir.file("ref.rgba");
    ASSERT_TRUE(makeRawFrame(coded, codedWidth, codedHeight, c.pixFmt, "bt709", "tv"));
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt " + std::string(c.pixFmt) + " -s " +
                    std::to_string(codedWidth) + "x" + std::to_string(codedHeight) + " -i '" + coded + "' -vf " + crop +
                    " -f rawvideo '" + raw + "'"));
    ASSERT_TRUE(makeReference(coded, ref, codedWidth, codedHeight, c.pixFmt, "bt709", "tv", crop));
    const AVPixelFormat format = av_get_pix_fmt(c.pixFmt);
    auto frame = c.lumaStride > 0
                     ? loadPaddedFrame(readAll(raw), c.width, c.height, format, c.lumaStride, c.chromaStride)
                     : loadFrame(readAll(raw), c.width, c.height, format, AVCOL_SPC_BT709, false);
    ASSERT_EQ(frame->lineSizes()[0], c.lumaStride > 0 ? c.lumaStride : av_image_get_linesize(format, c.width, 0));
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    const DrawResult drawn = draw(renderer, *frame, c.width, c.height, params);
    ASSERT_EQ(drawn.prepareCode, 0);
    const Comparison cmp = compare(drawn.rgba, readAll(ref));
    std::printf("[ compare  ] %-11s %dx%d stride %d/%d: max diff %d, PSNR %.2f dB\n", c.pixFmt, c.width, c.height,
                c.lumaStride, c.chromaStride, cmp.maxDiff, cmp.psnr);
    if (c.lumaStride == 0) {
        EXPECT_LE(cmp.maxDiff, 2);
        return;
    }
    // The crop's stretch overshoots by under a column (see
    // StrideMarginIsCroppedAway), luma and chroma alike: exact in the left
    // quarter, and a padding column showing would cost the PSNR.
    const std::vector<uint8_t> want = readAll(ref);
    int leftMax = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width / 4; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                const size_t i = (static_cast<size_t>(y) * c.width + x) * 4 + ch;
                leftMax = std::max(leftMax, std::abs(int{drawn.rgba[i]} - int{want[i]}));
            }
        }
    }
    EXPECT_LE(leftMax, 2);
    EXPECT_GT(cmp.psnr, 45.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SwRendererOddSizeTest,
    ::testing::Values(OddSizeCase{"yuv420p", 94, 62}, OddSizeCase{"yuva420p", 98, 64}, OddSizeCase{"yuv422p", 93, 63},
                      OddSizeCase{"yuv444p", 95, 63}, OddSizeCase{"yuv420p", 95, 63}, OddSizeCase{"yuv420p", 97, 65},
                      OddSizeCase{"yuv420p", 95, 64}, OddSizeCase{"yuv420p", 96, 63}, OddSizeCase{"yuva420p", 95, 63},
                      OddSizeCase{"yuv422p", 95, 64}, OddSizeCase{"yuv422p10le", 95, 64}, OddSizeCase{"nv12", 95, 63},
                      OddSizeCase{"nv21", 97, 64}, OddSizeCase{"yuv420p10le", 95, 63},
                      OddSizeCase{"yuv420p12le", 97, 65}, OddSizeCase{"yuv420p", 95, 63, 128, 64},
                      OddSizeCase{"yuv420p", 95, 63, 128, 96}, OddSizeCase{"yuv422p", 93, 64, 128, 64},
                      OddSizeCase{"nv12", 95, 63, 128, 128}, OddSizeCase{"yuv420p10le", 95, 63, 256, 128}),
    [](const ::testing::TestParamInfo<OddSizeCase>& info) {
        std::string name = std::string(info.param.pixFmt) + "_" + std::to_string(info.param.width) + "x" +
                           std::to_string(info.param.height);
        if (info.param.lumaStride > 0) {
            name += "_stride" + std::to_string(info.param.lumaStride) + "_" + std::to_string(info.param.chromaStride);
        }
        return name;
    });

// Frames through a geometry step compared with ffmpeg doing the same step.
struct GeometryCase {
    const char* name;
    int rotation;
    bool mirrorHorizontal;
    bool mirrorVertical;
    const char* ffmpegFilter;
};

class SwRendererGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SwRendererGeometryTest, MatchesFfmpegTransform) {
    const GeometryCase& c = GetParam();
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    FfmpegPicture picture;
    ASSERT_TRUE(makePicture(picture, kWidth, kHeight, "yuv444p", "bt709", "tv", c.ffmpegFilter));
    auto frame = loadFrame(picture.raw, kWidth, kHeight, AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, false);
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    params.rotationDegrees = c.rotation;
    params.mirrorHorizontal = c.mirrorHorizontal;
    params.mirrorVertical = c.mirrorVertical;
    const bool swapped = c.rotation == 90 || c.rotation == 270;
    const DrawResult drawn = draw(renderer, *frame, swapped ? kHeight : kWidth, swapped ? kWidth : kHeight, params);
    ASSERT_EQ(drawn.prepareCode, 0);
    const Comparison cmp = compare(drawn.rgba, picture.reference);
    std::printf("[ compare  ] %-12s: max diff %d, PSNR %.2f dB\n", c.name, cmp.maxDiff, cmp.psnr);
    EXPECT_LE(cmp.maxDiff, 2) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Geometry, SwRendererGeometryTest,
                         ::testing::Values(GeometryCase{"rotate90", 90, false, false, "transpose=clock"},
                                           GeometryCase{"rotate270", 270, false, false, "transpose=cclock"},
                                           GeometryCase{"rotate180", 180, false, false, "hflip,vflip"},
                                           GeometryCase{"mirrorH", 0, true, false, "hflip"},
                                           GeometryCase{"mirrorV", 0, false, true, "vflip"}),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// Rows stored 1984 wide for a 1920 picture: the margin must not show.
TEST(SwRendererTest, StrideMarginIsCroppedAway) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    FfmpegPicture picture;
    ASSERT_TRUE(makePicture(picture, kWidth, kHeight, "yuv420p", "bt709", "tv"));
    auto frame = loadFrame(picture.raw, kWidth, kHeight, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false, 1984);
    ASSERT_EQ(frame->lineSizes()[0], 1984);
    ASSERT_EQ(frame->lineSizes()[1], 992);
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    // The margin filled bright, then dark: not one output pixel may change.
    std::vector<std::vector<uint8_t>> outputs;
    for (const uint8_t fill : {uint8_t{255}, uint8_t{0}}) {
        for (int y = 0; y < kHeight; ++y) std::fill_n(frame->_frame->data[0] + y * 1984 + kWidth, 64, fill);
        for (int y = 0; y < kHeight / 2; ++y) {
            std::fill_n(frame->_frame->data[1] + y * 992 + kWidth / 2, 32, fill);
            std::fill_n(frame->_frame->data[2] + y * 992 + kWidth / 2, 32, fill);
        }
        const DrawResult drawn = draw(renderer, *frame, kWidth, kHeight, params);
        ASSERT_EQ(drawn.prepareCode, 0);
        outputs.push_back(drawn.rgba);
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    const std::vector<uint8_t>& want = picture.reference;
    const Comparison cmp = compare(outputs[0], want);
    // The crop's stretch is a little wider than 1984/1920, so the picture
    // drifts by under one column towards the right edge; in the left eighth
    // the drift stays under an eighth of a column.
    int leftMax = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth / 8; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4 + ch;
                leftMax = std::max(leftMax, std::abs(int{outputs[0][i]} - int{want[i]}));
            }
        }
    }
    std::printf("[ compare  ] stride 1984 : max diff %d (left eighth %d), PSNR %.2f dB\n", cmp.maxDiff, leftMax,
                cmp.psnr);
    EXPECT_LE(leftMax, 3);
    EXPECT_GT(cmp.psnr, 40.0);
}

// RGB24 has no program: the scaler makes YUV 4:2:0 (BT.601, video range),
// which the renderer must then read with that matrix.
TEST(SwRendererTest, Rgb24GoesThroughTheConverter) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    TempDir dir;
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    const std::string raw = dir.file("frame.raw");
    const std::string yuv = dir.file("frame.yuv");
    const std::string ref = dir.file("ref.rgba");
    ASSERT_TRUE(makeRawFrame(raw, kWidth, kHeight, "rgb24", "bt709", "tv"));
    // What the converter does, by ffmpeg: RGB to 4:2:0 with the scaler's defaults.
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s 96x64 -i '" + raw +
                    "' -sws_flags fast_bilinear -vf format=yuv420p -f rawvideo '" + yuv + "'"));
    ASSERT_TRUE(makeReference(yuv, ref, kWidth, kHeight, "yuv420p", "bt601", "tv"));
    auto frame = loadFrame(readAll(raw), kWidth, kHeight, AV_PIX_FMT_RGB24, AVCOL_SPC_RGB, false);
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    const DrawResult drawn = draw(renderer, *frame, kWidth, kHeight, params);
    ASSERT_EQ(drawn.prepareCode, 0);
    EXPECT_TRUE(renderer.usesConverter());
    const Comparison cmp = compare(drawn.rgba, readAll(ref));
    std::printf("[ compare  ] rgb24       : max diff %d, PSNR %.2f dB\n", cmp.maxDiff, cmp.psnr);
    EXPECT_LE(cmp.maxDiff, 2);
}

// The same frame on a context made as OpenGL ES 2: the programs are rebuilt
// as GLSL ES 1.00 and draw the same picture.
TEST(SwRendererTest, DrawsOnAnEs2Context) {
    GlTestContext gl(/*preferGles2=*/true);
    ASSERT_TRUE(gl.ready());
    ASSERT_EQ(gl.clientVersion(), 2);
    ASSERT_FALSE(GLUtil::isGLES3());
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    FfmpegPicture picture;
    ASSERT_TRUE(makePicture(picture, kWidth, kHeight, "yuv420p10le", "bt2020", "tv"));
    auto frame = loadFrame(picture.raw, kWidth, kHeight, AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, false);
    GLSwVideoRenderer renderer;
    GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    const DrawResult drawn = draw(renderer, *frame, kWidth, kHeight, params);
    ASSERT_EQ(drawn.prepareCode, 0);
    const Comparison cmp = compare(drawn.rgba, picture.reference);
    std::printf("[ compare  ] ES 2        : max diff %d, PSNR %.2f dB\n", cmp.maxDiff, cmp.psnr);
    EXPECT_LE(cmp.maxDiff, 2);
}

// On screen, GL's origin is bottom-left: the picture is drawn flipped so the
// top row reads back last.
TEST(SwRendererTest, RenderToScreenFlipsVertically) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    std::vector<uint8_t> raw(4 * 2 * 2, 0);
    raw[0] = 255;  // top-left red
    raw[3] = 255;
    auto frame = loadFrame(raw, 2, 2, AV_PIX_FMT_RGBA, AVCOL_SPC_RGB, false);
    GLSwVideoRenderer renderer;
    const DrawResult drawn = draw(renderer, *frame, 2, 2, GLVideoRenderer::ShaderParams{});
    ASSERT_EQ(drawn.prepareCode, 0);
    EXPECT_EQ(drawn.rgba[0], 0);
    EXPECT_EQ(drawn.rgba[2 * 4 * 1], 255);  // row 1 of the read-back, first pixel
}

TEST(SwRendererTest, FormatChangeAsksForANewShaderButASizeChangeDoesNot) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    std::vector<uint8_t> raw(64 * 64 * 4, 128);
    auto yuv = loadFrame(raw, 64, 64, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false);
    auto yuvSmall = loadFrame(raw, 32, 32, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false);
    auto nv12 = loadFrame(raw, 64, 64, AV_PIX_FMT_NV12, AVCOL_SPC_BT709, false);
    auto rgb = loadFrame(raw, 64, 64, AV_PIX_FMT_RGB24, AVCOL_SPC_RGB, false);
    auto rgbSmall = loadFrame(raw, 32, 32, AV_PIX_FMT_RGB24, AVCOL_SPC_RGB, false);
    GLSwVideoRenderer renderer;
    renderer.init(*yuv);
    ASSERT_TRUE(renderer.createShader(*yuv, {}));
    bool recreate = false;
    renderer.preRender(*yuvSmall, &recreate);
    EXPECT_FALSE(recreate);
    renderer.preRender(*nv12, &recreate);
    EXPECT_TRUE(recreate);

    recreate = false;
    ASSERT_TRUE(renderer.createShader(*rgb, {}));
    EXPECT_TRUE(renderer.usesConverter());
    renderer.preRender(*rgb, &recreate);
    EXPECT_FALSE(recreate);
    renderer.preRender(*rgbSmall, &recreate);
    EXPECT_TRUE(recreate);
    EXPECT_FALSE(renderer.usesConverter());
}

TEST(SwRendererTest, UnknownBufferHasNoUploadRule) {
    GlTestContext gl;
    ASSERT_TRUE(gl.ready());
    std::vector<uint8_t> raw(16 * 16 * 4, 0);
    auto frame = loadFrame(raw, 16, 16, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false);
    GLSwVideoRenderer renderer;
    auto shader = renderer.createShader(*frame, {});
    ASSERT_TRUE(shader);
    shader->use();
    // A frame with too few planes' worth of memory behind a foreign format.
    frame->_frame->format = AV_PIX_FMT_PAL8;
    EXPECT_EQ(renderer.prepareRenderData(*frame, *shader), GLSwVideoRenderer::kErrorNoUploadRule);
}

TEST(YuvToRgbConversionTest, VideoRangeMatchesTheBt709Table) {
    const auto c = yuvToRgbConversion(YuvMatrix::kBT709, false, 8);
    const float expected[9] = {1.164384f, 1.164384f, 1.164384f,  0.0f, -0.213249f,
                               2.112402f, 1.792741f, -0.532909f, 0.0f};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(c.matrix[i], expected[i], 2e-4) << i;
    EXPECT_NEAR(c.offset[0], 16.0 / 255, 1e-6);
}

// Full-range frames (yuvj formats or a full colour range) must not get the
// video-range offsets and the 255/219 expansion.
TEST(YuvToRgbConversionTest, FullRangeHasNoOffsetOrExpansion) {
    const auto c = yuvToRgbConversion(YuvMatrix::kBT601, true, 8);
    EXPECT_FLOAT_EQ(c.matrix[0], 1.0f);
    EXPECT_FLOAT_EQ(c.offset[0], 0.0f);
    EXPECT_NEAR(c.matrix[6], 1.402f, 1e-5);
    EXPECT_NEAR(c.matrix[5], 1.772f, 1e-5);
}

TEST(YuvToRgbConversionTest, ColourSpaceSelectsTheMatrix) {
    struct Row {
        int32_t colorSpace;
        int32_t height;
        YuvMatrix matrix;
    };
    const Row rows[] = {
        {AVCOL_SPC_BT470BG, 1080, YuvMatrix::kBT601},
        {AVCOL_SPC_SMPTE170M, 1080, YuvMatrix::kBT601},
        {AVCOL_SPC_SMPTE240M, 480, YuvMatrix::kBT601},
        {AVCOL_SPC_BT2020_NCL, 480, YuvMatrix::kBT2020},
        {AVCOL_SPC_BT2020_CL, 2160, YuvMatrix::kBT2020},
        {AVCOL_SPC_BT709, 480, YuvMatrix::kBT709},
        // Untagged: BT.601 below 720 lines, BT.709 from there on.
        {AVCOL_SPC_UNSPECIFIED, 480, YuvMatrix::kBT601},
        {AVCOL_SPC_UNSPECIFIED, 576, YuvMatrix::kBT601},
        {AVCOL_SPC_UNSPECIFIED, 719, YuvMatrix::kBT601},
        {AVCOL_SPC_UNSPECIFIED, 720, YuvMatrix::kBT709},
        {AVCOL_SPC_UNSPECIFIED, 1080, YuvMatrix::kBT709},
        {AVCOL_SPC_RESERVED, 360, YuvMatrix::kBT601},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(yuvMatrixForColorSpace(row.colorSpace, row.height), row.matrix)
            << "space " << row.colorSpace << ", " << row.height << " lines";
    }
}

TEST(ShaderParamsTest, RotationAndMirrorsComeFromTheMetadata) {
    velora::MediaMetaData metadata;
    GLVideoRenderer::ShaderParams none(metadata);
    EXPECT_EQ(none.rotationDegrees, 0);
    EXPECT_FALSE(none.mirrorHorizontal);
    EXPECT_TRUE(none.renderToScreen);
    metadata.setInt32(velora::MediaMetaData::KEY_ROTATION, 270);
    metadata.setInt32(velora::MediaMetaData::KEY_FLIP_HORIZONTAL, 1);
    metadata.setInt32(velora::MediaMetaData::KEY_FLIP_VERTICAL, 0);
    GLVideoRenderer::ShaderParams params(metadata);
    EXPECT_EQ(params.rotationDegrees, 270);
    EXPECT_TRUE(params.mirrorHorizontal);
    EXPECT_FALSE(params.mirrorVertical);
}

TEST(SwRendererTest, TakesEveryFormatButHardwareFrames) {
    std::vector<uint8_t> raw(16 * 16 * 4, 0);
    auto frame = loadFrame(raw, 16, 16, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false);
    GLSwVideoRenderer renderer;
    EXPECT_TRUE(renderer.isRendererTypeMatched(*frame));
    frame->_frame->format = AV_PIX_FMT_VAAPI;
    EXPECT_FALSE(renderer.isRendererTypeMatched(*frame));
    EXPECT_EQ(GLSwVideoRenderer::programFor(AV_PIX_FMT_YUVJ444P), GLSwVideoRenderer::Program::kNone);
    EXPECT_EQ(GLSwVideoRenderer::programFor(AV_PIX_FMT_NV21), GLSwVideoRenderer::Program::kSemiPlanar);
}

class ScaleAxisTest : public gltest::GlContextTest {
protected:
    void SetUp() override {
        GlContextTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(_shader.init("", ""));
    }
    GLSwVideoRenderer _renderer;
    GLQuadShader _shader;
};

TEST_F(ScaleAxisTest, WidthMarginStretchesAlongXFromTheLeftEdge) {
    GLVideoRenderer::ShaderParams params;
    _renderer.scaleVideoFrameAxis(1920, 2048, true, _shader, params);
    EXPECT_FLOAT_EQ(_shader.exceededX(), 0.0625f);
    EXPECT_NEAR(_shader.transform()[0], 1.0666667f, 1e-6);
    // Anchored at x = -1: the left edge stays.
    EXPECT_NEAR(_shader.transform()[0] * -1 + _shader.transform()[12], -1.0f, 1e-6);
}

TEST_F(ScaleAxisTest, HeightMarginUsesTheTruncatedScale) {
    GLVideoRenderer::ShaderParams params;
    _renderer.scaleVideoFrameAxis(1080, 1088, false, _shader, params);
    EXPECT_NEAR(_shader.exceededY(), 0.0073529412f, 1e-7);
    EXPECT_NEAR(_shader.transform()[5], 1.0082788f, 1e-6);
    // renderToScreen anchors at y = 1.
    EXPECT_NEAR(_shader.transform()[5] + _shader.transform()[13], 1.0f, 1e-6);
}

TEST_F(ScaleAxisTest, RotationSwapsTheAxisAndOffScreenMovesTheAnchor) {
    GLVideoRenderer::ShaderParams params;
    params.rotationDegrees = 90;
    _renderer.scaleVideoFrameAxis(1920, 2048, true, _shader, params);
    EXPECT_FLOAT_EQ(_shader.exceededY(), 0.0625f);
    EXPECT_FLOAT_EQ(_shader.exceededX(), 0.0f);
    EXPECT_NEAR(_shader.transform()[5], 1.0666667f, 1e-6);

    GLQuadShader offScreen;
    ASSERT_TRUE(offScreen.init("", ""));
    GLVideoRenderer::ShaderParams off;
    off.renderToScreen = false;
    _renderer.scaleVideoFrameAxis(1080, 1088, false, offScreen, off);
    EXPECT_NEAR(-offScreen.transform()[5] + offScreen.transform()[13], -1.0f, 1e-6);
}

}  // namespace
}  // namespace d2
