/*
 * Checks picture conversion by exact bytes on tiny pictures, by numeric distance from the YUV
 * equations or from swscale called directly, and by memory bounds around the scaler's writes. A
 * converter with a fixed target lets each test pick its source and target pair. Raw-plane tests
 * build pictures over vectors, stack arrays or guarded pages, and that storage must outlive the
 * conversion because a ColorPicture only borrows it. Buffer tests start from a filled YUV420P
 * buffer and inspect the planes of the returned one. Converters are local to a test, but within it
 * they carry formats and a kept output from call to call.
 */
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/yuv2rgb/ffmpeg_color_format.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using velora::ColorFormatConverter;
using velora::ColorPicture;
using velora::FFmpegColorFormat;
using ConvertResult = ColorFormatConverter::ConvertResult;

// The mapping is not one to one, so each direction is checked on its own.
TEST(FFmpegColorFormatTest, MapsBothWays) {
    struct Case {
        uint32_t colorFormat;
        int32_t pixelFormat;
        bool fromPixel;  // the pixel format maps back to the colour format
    };
    const Case cases[] = {
        {1, AV_PIX_FMT_YUV420P, true},   {2, AV_PIX_FMT_RGB24, true},  {3, AV_PIX_FMT_BGR24, true},
        {4, AV_PIX_FMT_NV12, true},      {6, AV_PIX_FMT_NV21, true},   {10, AV_PIX_FMT_RGBA, true},
        {11, AV_PIX_FMT_BGRA, true},     {12, AV_PIX_FMT_ARGB, false}, {20, AV_PIX_FMT_RGB565LE, true},
        {21, AV_PIX_FMT_RGB555LE, true}, {22, AV_PIX_FMT_PAL8, true},  {30, AV_PIX_FMT_DRM_PRIME, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FFmpegColorFormat::pixelFormatFromColorFormat(c.colorFormat), c.pixelFormat) << c.colorFormat;
        // When the way back is missing the expected answer is 0, meaning no colour format: 12
        // gives ARGB, but ARGB gives 0 and not 12.
        EXPECT_EQ(FFmpegColorFormat::colorFormatFromPixelFormat(c.pixelFormat), c.fromPixel ? c.colorFormat : 0u)
            << c.colorFormat;
    }
    // Two pixel formats share colour format 1, so a round trip from YUVJ420P ends at YUV420P and
    // the full-range meaning of the J format is lost on the way.
    EXPECT_EQ(FFmpegColorFormat::colorFormatFromPixelFormat(AV_PIX_FMT_YUVJ420P), 1u);
    // Zero, gaps in the numbering, neighbours of mapped values and the largest uint32_t: an
    // unknown number must give "none" however far it lies from the mapped ones.
    for (uint32_t none : {0u, 5u, 13u, 29u, 31u, 0xFFFFFFFFu}) {
        EXPECT_EQ(FFmpegColorFormat::pixelFormatFromColorFormat(none), AV_PIX_FMT_NONE) << none;
    }
    EXPECT_EQ(FFmpegColorFormat::colorFormatFromPixelFormat(AV_PIX_FMT_YUV444P), 0u);
    EXPECT_EQ(FFmpegColorFormat::colorFormatFromPixelFormat(AV_PIX_FMT_NONE), 0u);
}

// A converter with a fixed target, as the subtitle decoder's palette converter.
class FixedTargetConverter : public ColorFormatConverter {
public:
    // The source format is set here, ahead of init(), because the fast path is chosen from source
    // and target together.
    FixedTargetConverter(uint32_t src, uint32_t target) : _target(target) { setSrcColorFormat(src); }
    // The input is ignored, so a target of 0 makes a converter that has nothing to produce
    // whatever it is given.
    uint32_t getMatchedSystemColorFormat(uint32_t /*src*/) override { return _target; }

private:
    uint32_t _target;
};

// Sources 1, 4 and 6 with targets 20, 10 and 11 make nine fast pairs; the other four must give
// nullptr, which leaves the work to the scaler. The functions share one signature, so comparing
// addresses is what reveals swapped chroma order or swapped red and blue in the choice.
TEST(ColorFormatConverterTest, ChoosesFastPathOnlyForYuv420ToRgb) {
    using velora::ColorPicture;
    struct Case {
        uint32_t src, dst;
        ColorFormatConverter::FastConvert expected;
    };
    const Case cases[] = {
        {1, 20, velora::convert_YUV420P_to_RGB565},
        {1, 10, velora::convert_YUV420P_to_RGBA8888},
        {1, 11, velora::convert_YUV420P_to_BGRA8888},
        {4, 20, velora::convert_semiPlanarYUV420_to_RGB565},
        {4, 10, velora::convert_semiPlanarYUV420_to_RGBA8888},
        {4, 11, velora::convert_semiPlanarYUV420_to_BGRA8888},
        {6, 20, velora::convert_semiPlanarYVU420_to_RGB565},
        {6, 10, velora::convert_semiPlanarYVU420_to_RGBA8888},
        {6, 11, velora::convert_semiPlanarYVU420_to_BGRA8888},
        {1, 2, nullptr},    // RGB24: scaler
        {22, 10, nullptr},  // palette: scaler
        {0, 10, nullptr},
        {4, 12, nullptr},
    };
    for (const auto& c : cases) {
        FixedTargetConverter conv(c.src, c.dst);
        // Read before and after init() to pin the change from -1 to 0. In FFmpeg 0 is also
        // AV_PIX_FMT_YUV420P, so code that must know whether a source format was set has to ask
        // before init().
        EXPECT_EQ(conv.srcPixelFormat(), -1);
        EXPECT_EQ(conv.init(), 0);
        EXPECT_EQ(conv.srcPixelFormat(), 0) << "init turns an unset source pixel format into 0";
        EXPECT_EQ(conv.targetColorFormat(), c.dst);
        EXPECT_EQ(conv.fastConvert(), c.expected) << c.src << " -> " << c.dst;
    }
}

// Both answers are decided from the formats alone: the pictures here have no planes and no size.
// Neither converter had init() called, so convert() must choose the target by itself.
TEST(ColorFormatConverterTest, NoTargetAndSameFormat) {
    FixedTargetConverter none(1, 0);
    ColorPicture src, out;
    EXPECT_EQ(none.convert(src, AV_PIX_FMT_YUV420P, out), ConvertResult::kNoTarget);

    FixedTargetConverter rgba(10, 10);
    EXPECT_EQ(rgba.convert(src, AV_PIX_FMT_RGBA, out), ConvertResult::kSameFormat);
    // The source pixel format passed in is remembered even though nothing was converted.
    EXPECT_EQ(rgba.srcPixelFormat(), AV_PIX_FMT_RGBA);
}

// One 4x2 YUV420P picture: grey on the left block, white on the right.
struct SmallYuv {
    // With neutral chroma (128) red, green and blue are equal. In limited range luma 128 becomes
    // (128 - 16) * 255 / 219 = 130.4, stored as 130, and luma 235 becomes 255; the tests below
    // expect these numbers.
    uint8_t y[8] = {128, 128, 235, 235, 128, 128, 235, 235};
    uint8_t u[2] = {128, 128};
    uint8_t v[2] = {128, 128};
    // The planes point into this object, so it must outlive the picture. Matrix and range keep
    // their unspecified defaults, which count as BT.601 limited range and so allow the fast path.
    ColorPicture picture() {
        ColorPicture p;
        p.planes[0] = y;
        p.planes[1] = u;
        p.planes[2] = v;
        p.lineSizes[0] = 4;
        p.lineSizes[1] = p.lineSizes[2] = 2;
        p.width = 4;
        p.height = 2;
        return p;
    }
};

// The scaler writes whole pixel blocks: an output picture has its tail of room.
ColorPicture outputOf(std::vector<uint8_t>& bytes, uint32_t w, uint32_t h, int bpp) {
    // The 0x11 fill lets a test tell an untouched output from a written one. For 4x2 at 4 bytes
    // per pixel this is 32 bytes plus the tail. Assigning may move the vector's storage, so a
    // picture made earlier from the same vector must not be used afterwards.
    bytes.assign(static_cast<size_t>(w) * h * bpp + velora::kScalerTailBytes, 0x11);
    ColorPicture o;
    o.planes[0] = bytes.data();
    o.lineSizes[0] = static_cast<int32_t>(w) * bpp;
    o.width = w;
    o.height = h;
    return o;
}

// Each case spoils one thing and leaves the rest usable, so that condition alone has to stop the
// write.
TEST(ColorFormatConverterTest, FastPathSkipsUnusableOutputOrSource) {
    SmallYuv yuv;
    std::vector<uint8_t> bytes;
    struct Case {
        const char* name;
        uint32_t outFlags;
        bool dropOutput;
        int dropPlane;  // -1 none
    };
    const Case cases[] = {
        {"error flag", velora::kColorPictureErrorFlag, false, -1},
        {"no picture", 0, true, -1},
        {"no V plane", 0, false, 2},
        {"no Y plane", 0, false, 0},
    };
    for (const auto& c : cases) {
        ColorPicture src = yuv.picture();
        if (c.dropPlane >= 0) src.planes[c.dropPlane] = nullptr;
        ColorPicture out = outputOf(bytes, 4, 2, 4);
        out.flags = c.outFlags;
        if (c.dropOutput) out.planes[0] = nullptr;
        ColorPicture& ret = velora::convert_YUV420P_to_RGBA8888(src, out);
        // The same object must come back even when nothing is converted; the return value
        // therefore says nothing about success.
        EXPECT_EQ(&ret, &out) << c.name;
        // The whole vector is compared, tail included, so a stray write after the picture would
        // show too.
        EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0x11)) << c.name << ": output written";
    }
    // The semi-planar path needs only planes 0 and 1.
    ColorPicture semi = yuv.picture();
    // Interleaved U and V for two chroma positions take 4 bytes, so this line size is twice that
    // of a planar chroma row.
    uint8_t uv[4] = {128, 128, 128, 128};
    semi.planes[1] = uv;
    semi.planes[2] = nullptr;
    semi.lineSizes[1] = 4;
    ColorPicture out = outputOf(bytes, 4, 2, 4);
    velora::convert_semiPlanarYUV420_to_RGBA8888(semi, out);
    // Byte 0 belongs to pixel 0 (luma 128) and byte 8 starts pixel 2 (luma 235) at 4 bytes per
    // pixel.
    EXPECT_EQ(bytes[0], 130);
    EXPECT_EQ(bytes[8], 255);
}

// One converter serves both calls, which shows that the path is chosen per call from the sizes and
// is not settled once by init().
TEST(ColorFormatConverterTest, ConvertUsesFastPathAtSameSizeAndScalerOtherwise) {
    SmallYuv yuv;
    FixedTargetConverter conv(1, 11);
    ASSERT_EQ(conv.init(), 0);
    ASSERT_EQ(conv.targetPixelFormat(), AV_PIX_FMT_BGRA);

    std::vector<uint8_t> same;
    ColorPicture out = outputOf(same, 4, 2, 4);
    ASSERT_EQ(conv.convert(yuv.picture(), AV_PIX_FMT_YUV420P, out), ConvertResult::kConverted);
    const uint8_t grey[4] = {130, 130, 130, 255}, white[4] = {255, 255, 255, 255};
    // Offsets at 4 bytes per pixel and 16 per row: 0 is the first pixel, 8 the third, 16 the first
    // of the second row.
    EXPECT_EQ(0, std::memcmp(&same[0], grey, 4));
    EXPECT_EQ(0, std::memcmp(&same[8], white, 4));
    EXPECT_EQ(0, std::memcmp(&same[16], grey, 4));

    // Twice the size goes through the scaler: the left edge stays grey, the right white.
    std::vector<uint8_t> big;
    ColorPicture out2 = outputOf(big, 8, 4, 4);
    ASSERT_EQ(conv.convert(yuv.picture(), AV_PIX_FMT_YUV420P, out2), ConvertResult::kConverted);
    for (int row = 0; row < 4; ++row) {
        // An output row is 8 * 4 = 32 bytes, so offset 28 is the last pixel. The edges are checked
        // because interpolation blends grey and white near the middle; the tolerance of 3 covers
        // the scaler's rounding.
        const uint8_t* left = &big[row * 32];
        const uint8_t* right = &big[row * 32 + 28];
        EXPECT_NEAR(left[0], 130, 3) << row;
        EXPECT_NEAR(right[0], 255, 3) << row;
        // YUV420P has no alpha, so the output must be opaque.
        EXPECT_EQ(left[3], 255);
    }
}

// RGB of one pixel by the defining equations, in doubles.
void exactRgb(int y, int u, int v, double kr, double kb, bool full, double rgb[3]) {
    // Limited range puts black at 16 and white at 235, giving 219 luma steps, and spreads chroma
    // over 224 steps around 128; full range uses 255 for both. Luma 128 gives 112 / 219 = 0.511 in
    // limited range but 0.502 in full range.
    const double l = full ? y / 255.0 : (y - 16) / 219.0;
    const double cb = full ? (u - 128) / 255.0 : (u - 128) / 224.0;
    const double cr = full ? (v - 128) / 255.0 : (v - 128) / 224.0;
    // Inverts the definitions cr = (r - l) / (2 * (1 - kr)) and cb = (b - l) / (2 * (1 - kb)).
    // Green then follows from l = kr * r + kg * g + kb * b with the three weights summing to 1, so
    // it needs red and blue first.
    const double r = l + 2 * (1 - kr) * cr;
    const double b = l + 2 * (1 - kb) * cb;
    const double g = (l - kr * r - kb * b) / (1 - kr - kb);
    const double c[3] = {r, g, b};
    // Clamping has to come last: green computed from an already clamped red or blue would be wrong
    // for colours outside the RGB range.
    for (int i = 0; i < 3; ++i) rgb[i] = std::clamp(c[i] * 255.0, 0.0, 255.0);
}

// Every matrix and range a frame can carry converts to its own colours: the
// fast paths know BT.601 limited range only, the rest goes to the scaler
// with the frame's matrix and range.
TEST(ColorFormatConverterTest, EveryMatrixAndRangeConvertsToItsOwnColours) {
    constexpr int kW = 64;
    struct Case {
        const char* name;
        int space;
        int range;
        double kr, kb;
        bool full;
        int height;
    };
    const Case cases[] = {
        {"BT.601 limited", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 0.299, 0.114, false, 64},
        // Untagged pictures: BT.601 below 720 lines, BT.709 from there on.
        {"unspecified SD", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 0.299, 0.114, false, 64},
        {"unspecified HD", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 0.2126, 0.0722, false, 720},
        {"BT.709 limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 0.2126, 0.0722, false, 64},
        {"BT.601 full", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 0.299, 0.114, true, 64},
        {"BT.709 full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 0.2126, 0.0722, true, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int kH = c.height;
        std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
        // Luma climbs by 3 per column and 1 per row, capped at 235: column 63 of row 63 would be
        // 16 + 189 + 63 = 268 and becomes 235. The modulus repeats the pattern every 64 rows, so
        // the 720-line picture holds the same kind of samples as the small ones.
        for (int r = 0; r < kH; ++r)
            for (int x = 0; x < kW; ++x) y[r * kW + x] = static_cast<uint8_t>(std::min(235, 16 + 3 * x + r % 64));
        for (int r = 0; r < kH / 2; ++r) {
            for (int x = 0; x < kW / 2; ++x) {
                // U runs across and V runs down, both from 48 to 48 + 5 * 31 = 203, so the picture
                // combines low and high values of each. The small step keeps the result from
                // depending much on how chroma is interpolated.
                u[r * kW / 2 + x] = static_cast<uint8_t>(48 + 5 * x);
                v[r * kW / 2 + x] = static_cast<uint8_t>(48 + 5 * (r % 32));
            }
        }
        // The same samples go to RGBA and BGRA, which differ only in where red and blue are
        // stored.
        for (const uint32_t target : {10u, 11u}) {
            FixedTargetConverter conv(1, target);
            ASSERT_EQ(conv.init(), 0);
            ColorPicture src;
            src.planes[0] = y.data();
            src.planes[1] = u.data();
            src.planes[2] = v.data();
            src.lineSizes[0] = kW;
            src.lineSizes[1] = src.lineSizes[2] = kW / 2;
            src.width = kW;
            src.height = kH;
            src.colorSpace = c.space;
            src.colorRange = c.range;
            std::vector<uint8_t> pixels;
            ColorPicture out = outputOf(pixels, kW, kH, 4);
            ASSERT_EQ(conv.convert(src, AV_PIX_FMT_YUV420P, out), ConvertResult::kConverted);
            double squared = 0;
            for (int r = 0; r < kH; ++r) {
                for (int x = 0; x < kW; ++x) {
                    double rgb[3];
                    // One chroma sample serves a 2x2 block. The index is evaluated left to right:
                    // row 6 gives 3 * 64 / 2 = 96, the start of chroma row 3. This equals 3 * 32
                    // because the width is even.
                    exactRgb(y[r * kW + x], u[(r / 2) * kW / 2 + x / 2], v[(r / 2) * kW / 2 + x / 2], c.kr, c.kb,
                             c.full, rgb);
                    const uint8_t* p = &pixels[(r * kW + x) * 4];
                    // Puts the stored bytes in red, green, blue order: red is byte 0 for target 10
                    // and byte 2 for target 11. Alpha is left out of the comparison.
                    const double got[3] = {static_cast<double>(target == 10u ? p[0] : p[2]), static_cast<double>(p[1]),
                                           static_cast<double>(target == 10u ? p[2] : p[0])};
                    for (int i = 0; i < 3; ++i) squared += (got[i] - rgb[i]) * (got[i] - rgb[i]);
                }
            }
            // Over 38 dB means a mean squared error below about 10.3, or roughly 3.2 levels per
            // channel. An exact match divides by zero in floating point, giving infinity, which
            // passes.
            const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (kW * kH * 3)));
            EXPECT_GT(psnr, 38.0) << target;
        }
    }
}

// Untagged SD pictures in BT.601 video range, the fast paths' own case: the
// 8-bit outputs are swscale's to the level over the whole range of samples
// (the fast table's rounded factors put blue up to 5 levels off).
TEST(ColorFormatConverterTest, EightBitOutputsMatchTheScalerOverTheWholeRange) {
    // A width of 256 lets luma take each 8-bit value once per row, while U covers 0 to 254 in
    // steps of 2 and V 0 to 248 in steps of 8. Samples below 16 and above 235 are included, so
    // clipping is compared as well.
    constexpr int kW = 256, kH = 64;
    std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) y[r * kW + x] = static_cast<uint8_t>(x);
    for (int r = 0; r < kH / 2; ++r) {
        for (int x = 0; x < kW / 2; ++x) {
            u[r * kW / 2 + x] = static_cast<uint8_t>(2 * x);
            v[r * kW / 2 + x] = static_cast<uint8_t>(8 * r);
        }
    }
    for (const uint32_t target : {10u, 11u}) {
        SCOPED_TRACE(target);
        FixedTargetConverter conv(1, target);
        ASSERT_EQ(conv.init(), 0);
        ColorPicture src;
        src.planes[0] = y.data();
        src.planes[1] = u.data();
        src.planes[2] = v.data();
        src.lineSizes[0] = kW;
        src.lineSizes[1] = src.lineSizes[2] = kW / 2;
        src.width = kW;
        src.height = kH;
        // Unspecified tags on a 64-line picture read as BT.601 limited range, the same as
        // swscale's default for the reference below.
        src.colorSpace = AVCOL_SPC_UNSPECIFIED;
        src.colorRange = AVCOL_RANGE_UNSPECIFIED;
        std::vector<uint8_t> pixels;
        ColorPicture out = outputOf(pixels, kW, kH, 4);
        ASSERT_EQ(conv.convert(src, AV_PIX_FMT_YUV420P, out), ConvertResult::kConverted);

        // The reference runs at the same size, and no colour details are set on its context, so
        // swscale's default BT.601 coefficients apply.
        const AVPixelFormat format = target == 10u ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
        SwsContext* sws =
            sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        // The direct call stores whole blocks too, so the reference gets the same room after its
        // last row.
        std::vector<uint8_t> reference(static_cast<size_t>(kW) * kH * 4 + velora::kScalerTailBytes);
        const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
        const int lines[3] = {kW, kW / 2, kW / 2};
        uint8_t* dst[1] = {reference.data()};
        const int dstLines[1] = {kW * 4};
        sws_scale(sws, planes, lines, 0, kH, dst, dstLines);
        sws_freeContext(sws);
        // Tracks the largest single difference, alpha included, since an average would hide a few
        // badly wrong colours. The tail bytes are not part of the picture and stay out of the
        // loop.
        int worst = 0;
        for (size_t i = 0; i < static_cast<size_t>(kW) * kH * 4; ++i) {
            worst = std::max(worst, std::abs(static_cast<int>(pixels[i]) - static_cast<int>(reference[i])));
        }
        EXPECT_LE(worst, 1);
    }
}

TEST(ColorFormatConverterTest, PaletteToRgbaThroughScaler) {
    // Palette picture: 3x2 indexes into a 4-entry palette (stored as native-endian ARGB words).
    uint8_t idx[6] = {0, 1, 2, 3, 2, 1};
    // An FFmpeg palette plane has 256 entries, so the array is full size though four are named;
    // the rest are zero. 0x8000FF00 reads as alpha 0x80, red 0, green 0xFF, blue 0, hence {0, 255,
    // 0, 128} in RGBA.
    alignas(4) uint32_t palette[256] = {0xFF000000u, 0xFFFF0000u, 0x8000FF00u, 0x000000FFu};
    ColorPicture src;
    src.planes[0] = idx;
    src.planes[1] = reinterpret_cast<uint8_t*>(palette);
    src.lineSizes[0] = 3;
    src.lineSizes[1] = 4;
    src.width = 3;
    src.height = 2;

    // The colour format stays 0 and the picture is identified by its pixel format alone, set
    // before init(). Without a known colour format there is no fast path.
    FixedTargetConverter conv(0, 10);
    conv.setSrcPixelFormat(AV_PIX_FMT_PAL8);
    ASSERT_EQ(conv.init(), 0);
    EXPECT_EQ(conv.fastConvert(), nullptr);
    std::vector<uint8_t> bytes;
    ColorPicture out = outputOf(bytes, 3, 2, 4);
    ASSERT_EQ(conv.convert(src, AV_PIX_FMT_PAL8, out), ConvertResult::kConverted);
    // Colours must come out unmultiplied by alpha: index 3 is fully transparent yet keeps its blue
    // of 255.
    const uint8_t want[6][4] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 128},
                                {0, 0, 255, 0}, {0, 255, 0, 128}, {255, 0, 0, 255}};
    // Running over both rows with one index works because the output rows are packed, 3 * 4 = 12
    // bytes each.
    for (int i = 0; i < 6; ++i) {
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(bytes[4 * i + ch], want[i][ch]) << "pixel " << i << " ch " << ch;
    }
}

TEST(ColorFormatConverterTest, ScalerRefusalLeavesOutputAlone) {
    FixedTargetConverter conv(22, 10);
    uint8_t idx[4] = {};
    ColorPicture src;
    src.planes[0] = idx;
    src.lineSizes[0] = 2;
    src.width = 0;  // no scaler for an empty picture
    src.height = 0;
    std::vector<uint8_t> bytes;
    ColorPicture out = outputOf(bytes, 2, 2, 4);
    // kConverted is the answer even when no scaler could be made, and the output then keeps its
    // old bytes. A caller cannot take this result as proof that pixels were written.
    EXPECT_EQ(conv.convert(src, AV_PIX_FMT_PAL8, out), ConvertResult::kConverted);
    EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0x11));
}

// Bytes that end at an inaccessible page: a write past their end faults at
// once, also from FFmpeg's own code, which the address sanitizer does not see.
class GuardedBytes {
public:
    // Rounds the size up to whole pages and adds one guard page. With 4096-byte pages, 100 bytes
    // map 8192, the data starts at offset 3996, and byte 100 is the first of the guard page. The
    // start is therefore aligned only as far as the size is.
    explicit GuardedBytes(size_t size) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        _mapped = (size + page - 1) / page * page + page;
        void* base = mmap(nullptr, _mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure data() stays null, which the user has to check before writing.
        if (base == MAP_FAILED) return;
        _base = static_cast<uint8_t*>(base);
        // The data pointer is set only once the guard is in place. If protecting fails, the base
        // is still kept so that the destructor can unmap it.
        if (mprotect(_base + _mapped - page, page, PROT_NONE) == 0) _data = _base + _mapped - page - size;
    }
    ~GuardedBytes() {
        if (_base != nullptr) munmap(_base, _mapped);
    }
    // A copy would unmap the same range a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    uint8_t* data() const { return _data; }

private:
    uint8_t* _base = nullptr;
    uint8_t* _data = nullptr;
    size_t _mapped = 0;
};

// Every width the scaler's blocks do not divide, at the same size and scaled:
// its writes stay within the tail after the last row, and the picture is
// written (a white source gives white at both ends of the last row).
TEST(ColorFormatConverterTest, ScalerWritesStayWithinThePictureAndItsTail) {
    struct Target {
        uint32_t colorFormat;
        int bpp;
    };
    const Target targets[] = {{10, 4}, {11, 4}, {20, 2}};
    for (const uint32_t source : {1u, 4u, 6u}) {
        for (const Target target : targets) {
            for (uint32_t w = 1; w <= 33; ++w) {
                // With odd heights the last chroma row covers a single luma row; at height 1 the
                // first row is also the last, with the tail right behind it.
                for (const uint32_t h : {1u, 3u}) {
                    for (const bool scaled : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << source << " -> " << target.colorFormat << " " << w << "x"
                                                          << h << (scaled ? " scaled" : ""));
                        // Sources as FFmpeg keeps them: rows padded, room after the last.
                        const int line = 64 + static_cast<int>(w);
                        // Two spare rows and chroma planes as large as luma leave ample room for
                        // reads past a row. At width 33 an interleaved chroma row needs 34 bytes
                        // and the line has 97.
                        std::vector<uint8_t> y(static_cast<size_t>(line) * (h + 2), 235);
                        std::vector<uint8_t> u(y.size(), 128), v(y.size(), 128);
                        ColorPicture src;
                        src.planes[0] = y.data();
                        src.planes[1] = u.data();
                        // Semi-planar sources carry both chroma channels in plane 1 and leave
                        // plane 2 empty.
                        src.planes[2] = source == 1u ? v.data() : nullptr;
                        src.lineSizes[0] = src.lineSizes[1] = line;
                        src.lineSizes[2] = source == 1u ? line : 0;
                        src.width = w;
                        src.height = h;
                        // An odd scaled width keeps the rows off block boundaries as well: 1
                        // becomes 3 and 33 becomes 67.
                        const uint32_t ow = scaled ? 2 * w + 1 : w;
                        const uint32_t oh = scaled ? 2 * h : h;
                        const size_t row = static_cast<size_t>(ow) * target.bpp;
                        // The allocation is exactly the packed rows plus the tail, so a single
                        // byte written beyond kScalerTailBytes hits the guard page and ends the
                        // test run.
                        GuardedBytes bytes(row * oh + velora::kScalerTailBytes);
                        ASSERT_NE(bytes.data(), nullptr);
                        // Clears the rows so that a last row left unwritten reads as 0 and fails
                        // the checks below.
                        std::memset(bytes.data(), 0, row * oh);
                        ColorPicture out;
                        out.planes[0] = bytes.data();
                        out.lineSizes[0] = static_cast<int32_t>(row);
                        out.width = ow;
                        out.height = oh;
                        FixedTargetConverter conv(source, target.colorFormat);
                        ASSERT_EQ(conv.init(), 0);
                        const int32_t pixelFormat = FFmpegColorFormat::pixelFormatFromColorFormat(source);
                        ASSERT_EQ(conv.convert(src, pixelFormat, out), ConvertResult::kConverted);
                        const uint8_t* last = bytes.data() + row * (oh - 1);
                        EXPECT_GE(last[0], 0xF0);
                        // Two bytes before the end is the third colour channel of the last pixel
                        // at 4 bytes per pixel, which avoids the alpha byte, and the low byte of
                        // the last pixel in RGB565.
                        EXPECT_GE(last[row - 2], 0xF0);
                    }
                }
            }
        }
    }
}

TEST(FFmpegVideoFormatConverterTest, Nv12ToYuv420pDeinterleavesChroma) {
    // The odd height needs (7 + 1) / 2 = 4 chroma rows.
    constexpr int kW = 32, kH = 7, kCw = 16, kCh = 4;
    std::vector<uint8_t> y(kW * kH), uv(2 * kCw * kCh);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(16 + i % 200);
    // A step of 7 makes neighbouring bytes differ (40, 47, 54), so swapped U and V would be
    // noticed.
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(40 + (i * 7) % 180);
    // Width and height of both pictures stay 0: this converter works at the size given to its
    // constructor.
    ColorPicture src;
    src.planes[0] = y.data();
    src.planes[1] = uv.data();
    src.lineSizes[0] = kW;
    src.lineSizes[1] = 2 * kCw;
    std::vector<uint8_t> oy(kW * kH), ou(kCw * kCh), ov(kCw * kCh);
    ColorPicture dst;
    dst.planes[0] = oy.data();
    dst.planes[1] = ou.data();
    dst.planes[2] = ov.data();
    dst.lineSizes[0] = kW;
    dst.lineSizes[1] = dst.lineSizes[2] = kCw;
    velora::FFmpegVideoFormatConverter conv(AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, kW, kH);
    EXPECT_EQ(conv.convert(src, dst), kH);
    EXPECT_EQ(oy, y);
    for (int i = 0; i < kCw * kCh; ++i) {
        ASSERT_EQ(ou[i], uv[2 * i]) << i;
        ASSERT_EQ(ov[i], uv[2 * i + 1]) << i;
    }

    // Construction reports nothing when the formats are unusable; the failure first shows as a
    // negative result from convert().
    velora::FFmpegVideoFormatConverter bad(AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, kW, kH);
    EXPECT_LT(bad.convert(src, dst), 0);
}

// A YUV420P picture buffer of its own: grey left half, white right half.
turbo::refcount_ptr<velora::FFmpegVideoBuffer> makeYuvBuffer(uint32_t w, uint32_t h, int64_t timeUs) {
    auto* buffer = new velora::FFmpegVideoBuffer(AV_PIX_FMT_YUV420P, w, h, timeUs, 40000);
    // Rows are addressed through the buffer's line sizes and not through the width. For an odd
    // width the split rounds down: at width 5 two columns are grey and three white.
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) buffer->_planes[0][y * buffer->_lineSizes[0] + x] = x < w / 2 ? 128 : 235;
    }
    // Chroma dimensions round up, so a 5x3 picture has 3x2 samples per chroma plane.
    for (uint32_t y = 0; y < (h + 1) / 2; ++y) {
        for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
            buffer->_planes[1][y * buffer->_lineSizes[1] + x] = 128;
            buffer->_planes[2][y * buffer->_lineSizes[2] + x] = 128;
        }
    }
    return turbo::refcount_ptr<velora::FFmpegVideoBuffer>(buffer);
}

TEST(ColorFormatConverterBufferTest, NoTargetSameFormatAndConvertedPicture) {
    using velora::MediaBuffer;
    FixedTargetConverter none(1, 0);
    turbo::refcount_ptr<MediaBuffer> yuv = makeYuvBuffer(4, 2, 5000);
    // Output sizes of 0 ask for the input's size. Without a target the handle is empty, unlike a
    // failed allocation, which still yields a buffer.
    EXPECT_FALSE(none.convert(yuv, 4, 2, 0, 0, 0));

    FixedTargetConverter keep(1, 1);
    // The very same object comes back, not a copy, so a caller that writes to the result also
    // changes its source.
    EXPECT_EQ(keep.convert(yuv, 4, 2, 0, 0, 0).get(), yuv.get());

    FixedTargetConverter rgba(1, 10);
    turbo::refcount_ptr<MediaBuffer> out = rgba.convert(yuv, 4, 2, 0, 0, 0);
    ASSERT_TRUE(out);
    ASSERT_NE(out.get(), yuv.get());
    // The cast relies on the converter making its output as an FFmpegVideoBuffer.
    auto& picture = static_cast<velora::FFmpegVideoBuffer&>(*out);
    EXPECT_EQ(picture.getPixFmt(), AV_PIX_FMT_RGBA);
    EXPECT_EQ(picture.getWidth(), 4u);
    EXPECT_EQ(picture.getHeight(), 2u);
    // The source's time is carried over to the new picture, but its duration reads 0.
    EXPECT_EQ(picture.getTimeUs(), 5000);
    EXPECT_EQ(picture.getDurationUs(), 0);
    EXPECT_EQ(picture.getFlags(), 0u);
    EXPECT_EQ(rgba.srcPixelFormat(), AV_PIX_FMT_YUV420P);
    for (uint32_t y = 0; y < 2; ++y) {
        const uint8_t* row = picture._planes[0] + y * picture._lineSizes[0];
        EXPECT_EQ(std::vector<uint8_t>(row, row + 16), (std::vector<uint8_t>{130, 130, 130, 255, 130, 130, 130, 255,
                                                                             255, 255, 255, 255, 255, 255, 255, 255}));
    }

    // A larger output goes through the scaler at the requested size.
    turbo::refcount_ptr<MediaBuffer> scaled = rgba.convert(yuv, 4, 2, 0, 8, 4);
    auto& big = static_cast<velora::FFmpegVideoBuffer&>(*scaled);
    EXPECT_EQ(big.getWidth(), 8u);
    EXPECT_EQ(big.getHeight(), 4u);
    // Bilinear filtering: the grey and white halves stay apart.
    EXPECT_NEAR(big._planes[0][3 * big._lineSizes[0]], 130, 4);
    EXPECT_GE(big._planes[0][3 * big._lineSizes[0] + 4 * 7], 245);
}

TEST(ColorFormatConverterBufferTest, OutputReusedOnlyWhileSizeFits) {
    using velora::MediaBuffer;
    turbo::refcount_ptr<MediaBuffer> first = makeYuvBuffer(4, 2, 1000);
    turbo::refcount_ptr<MediaBuffer> second = makeYuvBuffer(4, 2, 2000);
    struct Case {
        bool reuse;
        bool sameBuffer;
        int64_t secondTimeUs;  // a kept buffer keeps the time it was made with
    };
    // With reuse on, both handles name one buffer, so the second conversion overwrites the picture
    // still held through the first handle. A caller must be done with one result before asking for
    // the next.
    for (const Case c : {Case{true, true, 1000}, Case{false, false, 2000}}) {
        SCOPED_TRACE(c.reuse);
        FixedTargetConverter conv(1, 20);
        conv.setReuseOutput(c.reuse);
        turbo::refcount_ptr<MediaBuffer> a = conv.convert(first, 4, 2, 0, 0, 0);
        turbo::refcount_ptr<MediaBuffer> b = conv.convert(second, 4, 2, 0, 0, 0);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.get() == b.get(), c.sameBuffer);
        EXPECT_EQ(b->getTimeUs(), c.secondTimeUs);
        // A 6x4 output does not fit the kept 4x2 buffer, so a new one is made. The older handles
        // are still held here, so a different address really means a different buffer.
        turbo::refcount_ptr<MediaBuffer> resized = conv.convert(second, 4, 2, 0, 6, 4);
        EXPECT_NE(resized.get(), b.get());
        EXPECT_EQ(static_cast<velora::FFmpegVideoBuffer&>(*resized).getWidth(), 6u);
    }
}

// The converter's own output pictures are written by the scaler in place, so
// their allocation holds the tail after the last row.
TEST(ColorFormatConverterBufferTest, OwnOutputHasTheScalersTailAfterItsRows) {
    for (const uint32_t target : {10u, 20u}) {
        FixedTargetConverter conv(1, target);
        turbo::refcount_ptr<velora::MediaBuffer> out = conv.convert(makeYuvBuffer(5, 3, 0), 5, 3, 0, 0, 0);
        ASSERT_TRUE(out);
        const auto& picture = static_cast<velora::FFmpegVideoBuffer&>(*out);
        ASSERT_NE(picture._planes[0], nullptr);
        const int bpp = target == 10u ? 4 : 2;
        EXPECT_EQ(picture._lineSizes[0], 5 * bpp) << "rows stay tightly packed";
        // For RGBA this asks for 60 bytes plus the tail. malloc_usable_size may report more than
        // was requested, so it gives a lower bound only, and it needs the exact pointer the
        // allocator returned: plane 0 must start the allocation.
        EXPECT_GE(malloc_usable_size(picture._planes[0]), static_cast<size_t>(15 * bpp) + velora::kScalerTailBytes);
    }
}

TEST(ColorFormatConverterBufferTest, FailedOutputAllocationCarriesErrorFlag) {
    FixedTargetConverter conv(1, 10);
    // 2^30 * 2^30 pixels at 4 bytes are 2^62 bytes, which no allocation can satisfy. Multiplied in
    // 32 bits the size would wrap to 0 and seem to fit, so this also guards the width of that
    // arithmetic.
    turbo::refcount_ptr<velora::MediaBuffer> out = conv.convert(makeYuvBuffer(4, 2, 0), 4, 2, 0, 1u << 30, 1u << 30);
    ASSERT_TRUE(out);
    // Masked, because only the error bit matters here and other flags may be set beside it.
    EXPECT_EQ(out->getFlags() & velora::MediaBuffer::FLAG_ERROR, velora::MediaBuffer::FLAG_ERROR);
    EXPECT_EQ(out->getErrorCode(), velora::status::kErrorNoMemory);
}

TEST(ColorFormatConverterBufferTest, SourceWrapperPresentsGivenSize) {
    turbo::refcount_ptr<velora::MediaBuffer> yuv = makeYuvBuffer(4, 2, 7000);
    // The given size is presented as it is, although the source is 4x2; the planes remain those of
    // the source.
    velora::ColorFormatConversionSourceBuffer wrapper(yuv, 2, 1);
    EXPECT_EQ(wrapper.getWidth(), 2u);
    EXPECT_EQ(wrapper.getHeight(), 1u);
    EXPECT_EQ(wrapper.getPixFmt(), -1);
    EXPECT_EQ(wrapper.getTimeUs(), 7000);
    EXPECT_EQ(wrapper.getFlags(), 0u);
    EXPECT_EQ(wrapper.getData(), yuv->getData());
    const auto& source = static_cast<velora::FFmpegVideoBuffer&>(*yuv);
    // Equal pointers show that no pixels are copied, so the planes are valid only while the
    // wrapped source lives.
    EXPECT_EQ(wrapper._planes[2], source._planes[2]);
    EXPECT_EQ(wrapper._lineSizes[1], source._lineSizes[1]);

    // A buffer that is no picture gives no planes.
    turbo::refcount_ptr<velora::MediaBuffer> marker = velora::MediaBuffer::createFlagedMediaBuffer(4, 0);
    velora::ColorFormatConversionSourceBuffer empty(marker, 2, 2);
    EXPECT_EQ(empty._planes[0], nullptr);
}

TEST(FFmpegVideoFormatConverterTest, ConvertsBetweenPictureBuffers) {
    constexpr uint32_t kW = 32, kH = 2;
    // Two rows of NV12 have one interleaved chroma row of 32 bytes, which becomes one row of 16 U
    // and one of 16 V.
    velora::FFmpegVideoBuffer nv12(AV_PIX_FMT_NV12, kW, kH, 0, 0);
    // Filling by a plain index relies on packed rows, with a line size equal to the width of 32.
    for (uint32_t i = 0; i < kW * kH; ++i) nv12._planes[0][i] = static_cast<uint8_t>(20 + i);
    for (uint32_t i = 0; i < kW; ++i) nv12._planes[1][i] = static_cast<uint8_t>(100 + i);
    velora::FFmpegVideoBuffer yuv(AV_PIX_FMT_YUV420P, kW, kH, 0, 0);
    velora::FFmpegVideoFormatConverter conv(AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, kW, kH);
    EXPECT_EQ(conv.convert(nv12, yuv), static_cast<int32_t>(kH));
    EXPECT_EQ(std::vector<uint8_t>(yuv._planes[0], yuv._planes[0] + kW * kH),
              std::vector<uint8_t>(nv12._planes[0], nv12._planes[0] + kW * kH));
    for (uint32_t i = 0; i < kW / 2; ++i) {
        // U takes the even bytes and V the odd ones: at i = 3 they are 106 and 107.
        ASSERT_EQ(yuv._planes[1][i], 100 + 2 * i) << i;
        ASSERT_EQ(yuv._planes[2][i], 101 + 2 * i) << i;
    }

    // The converter and source have just worked, so a negative result here comes from the target,
    // whose planes could not be allocated.
    velora::FFmpegVideoBuffer failed(AV_PIX_FMT_YUV420P, 1u << 30, 1u << 30, 0, 0);
    EXPECT_LT(conv.convert(nv12, failed), 0);
}

// A planar picture of its own written by the scaler: the whole blocks it
// stores past a plane's last row stay out of the next plane. Each plane is
// compared with the same conversion into planes far apart; widths the
// blocks do not divide, rows tightly packed as before.
TEST(FFmpegVideoFormatConverterTest, OwnPlanarOutputKeepsEachPlaneExact) {
    const AVPixelFormat sources[] = {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24};
    for (const AVPixelFormat format : sources) {
        for (const uint32_t w : {1u, 5u, 15u, 17u, 30u, 33u, 50u, 100u, 854u}) {
            for (const uint32_t h : {2u, 3u, 7u}) {
                SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(format) << " " << w << "x" << h);
                velora::FFmpegVideoBuffer source(format, w, h, 0, 0);
                ASSERT_EQ(source.getFlags(), 0u);
                // Every source plane has all the rows: no vertical subsampling.
                ColorPicture input;
                // Stops at the first missing plane: the packed RGB formats have one, the planar
                // ones three.
                for (int p = 0; p < 4 && source._planes[p] != nullptr; ++p) {
                    input.planes[p] = source._planes[p];
                    input.lineSizes[p] = source._lineSizes[p];
                    for (uint32_t y = 0; y < h; ++y) {
                        for (int32_t x = 0; x < source._lineSizes[p]; ++x) {
                            // The factors 7, 13 and 41 make neighbouring columns, rows and planes
                            // differ, so bytes that land in the wrong place show up. Column 1, row
                            // 1, plane 1 gives 16 + 61 = 77, and values stay within 16 to 235.
                            source._planes[p][y * source._lineSizes[p] + x] =
                                static_cast<uint8_t>(16 + (x * 7 + static_cast<int32_t>(y) * 13 + p * 41) % 220);
                        }
                    }
                }
                velora::FFmpegVideoBuffer own(AV_PIX_FMT_YUV420P, w, h, 0, 0);
                ASSERT_EQ(own.getFlags(), 0u);
                const int32_t chromaWidth = static_cast<int32_t>((w + 1) / 2);
                EXPECT_EQ(own._lineSizes[0], static_cast<int32_t>(w)) << "rows stay tightly packed";
                EXPECT_EQ(own._lineSizes[1], chromaWidth);
                EXPECT_EQ(own._lineSizes[2], chromaWidth);
                // Rows per plane, with chroma rounded up: 7 lines give 7, 4 and 4.
                const size_t planeRows[3] = {h, (h + 1) / 2, (h + 1) / 2};
                std::vector<uint8_t> reference[3];
                ColorPicture apart;
                for (int p = 0; p < 3; ++p) {
                    // The 4096 spare bytes take whatever is stored after a plane's last row, so
                    // the reference planes cannot disturb one another. The line sizes match those
                    // of the tested buffer, which allows a plain byte comparison.
                    reference[p].assign(static_cast<size_t>(own._lineSizes[p]) * planeRows[p] + 4096, 0);
                    apart.planes[p] = reference[p].data();
                    apart.lineSizes[p] = own._lineSizes[p];
                }
                velora::FFmpegVideoFormatConverter conv(format, AV_PIX_FMT_YUV420P, static_cast<int32_t>(w),
                                                        static_cast<int32_t>(h));
                // Both runs use the same converter and the same source bytes, leaving the layout
                // of the output planes as the difference under test.
                ASSERT_EQ(conv.convert(source, own), static_cast<int32_t>(h));
                ASSERT_EQ(conv.convert(input, apart), static_cast<int32_t>(h));
                for (int p = 0; p < 3; ++p) {
                    const size_t bytes = static_cast<size_t>(own._lineSizes[p]) * planeRows[p];
                    // The comparison covers exactly the plane's rows and demands equality; the
                    // spare bytes of the reference are not looked at.
                    EXPECT_TRUE(std::equal(own._planes[p], own._planes[p] + bytes, reference[p].begin()))
                        << "plane " << p << " differs from the reference";
                }
            }
        }
    }
}

}  // namespace
