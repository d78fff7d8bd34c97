// The fast converters against FFmpeg's scaler on ffmpeg-made test pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"
#include "ostreo/r2/src/yuv2rgb/testing/yuv2rgb_test_frames.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using yuv2rgbtest::makeTestFrame;
using yuv2rgbtest::RawFrame;

// The scaler's 16.16 coefficients {crv, cbu, cgu, cgv} of the converters' matrix.
constexpr int kConverterMatrix[4] = {104596, 129499, 25100, 53281};

enum class Layout { kPlanar, kNV12, kNV21 };

// The scaler's RGBA of `frame` with the given matrix, limited-range input and
// point-sampled chroma. The scaler gets the picture as even-sized NV12 (last
// column and row repeated): that keeps it on its general path, whose rounding
// is finer than its planar shortcut, and gives an odd last column or row the
// chroma of its own block, as the converters do.
std::vector<uint8_t> scalerRgba(RawFrame& frame, const int* matrix) {
    const int w = frame.width, h = frame.height;
    const int ew = w + (w & 1), eh = h + (h & 1), cw = ew / 2, ch = eh / 2;
    const velora::ColorPicture p = frame.picture();
    std::vector<uint8_t> y(static_cast<size_t>(ew) * eh), uv(static_cast<size_t>(ew) * ch);
    for (int r = 0; r < eh; ++r) {
        for (int x = 0; x < ew; ++x)
            y[r * ew + x] = p.planes[0][std::min(r, h - 1) * p.lineSizes[0] + std::min(x, w - 1)];
    }
    for (int r = 0; r < ch; ++r) {
        for (int x = 0; x < cw; ++x) {
            uint8_t u, v;
            if (frame.pixFmt == "yuv420p") {
                u = p.planes[1][r * p.lineSizes[1] + x];
                v = p.planes[2][r * p.lineSizes[2] + x];
            } else {
                const uint8_t* pair = p.planes[1] + r * p.lineSizes[1] + 2 * x;
                const bool vFirst = frame.pixFmt == "nv21";
                u = pair[vFirst ? 1 : 0];
                v = pair[vFirst ? 0 : 1];
            }
            uv[r * ew + 2 * x] = u;
            uv[r * ew + 2 * x + 1] = v;
        }
    }
    SwsContext* ctx = sws_getContext(ew, eh, AV_PIX_FMT_NV12, ew, eh, AV_PIX_FMT_RGBA, SWS_POINT | SWS_FULL_CHR_H_INT,
                                     nullptr, nullptr, nullptr);
    if (ctx == nullptr) return {};
    sws_setColorspaceDetails(ctx, matrix, 0, sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> even(static_cast<size_t>(ew) * eh * 4 + velora::kScalerTailBytes);
    const uint8_t* const src[4] = {y.data(), uv.data(), nullptr, nullptr};
    const int srcLs[4] = {ew, ew, 0, 0};
    uint8_t* dst[4] = {even.data(), nullptr, nullptr, nullptr};
    const int dstLs[4] = {ew * 4, 0, 0, 0};
    sws_scale(ctx, src, srcLs, 0, eh, dst, dstLs);
    sws_freeContext(ctx);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r)
        std::memcpy(&out[static_cast<size_t>(r) * w * 4], &even[static_cast<size_t>(r) * ew * 4], w * 4);
    return out;
}

struct Converted {
    std::vector<uint8_t> rgba, bgra;
    std::vector<uint16_t> rgb565;
};

Converted fastConvert(RawFrame& frame) {
    Converted c;
    const int w = frame.width, h = frame.height;
    c.rgba.resize(static_cast<size_t>(w) * h * 4);
    c.bgra.resize(c.rgba.size());
    c.rgb565.resize(static_cast<size_t>(w) * h);
    const velora::ColorPicture p = frame.picture();
    auto* o565 = reinterpret_cast<uint8_t*>(c.rgb565.data());
    if (frame.pixFmt == "yuv420p") {
        yuv420_2_rgb8888(c.rgba.data(), p.planes[0], p.planes[1], p.planes[2], w, h, p.lineSizes[0], p.lineSizes[1],
                         w * 4, yuv2rgb565_table, 0, 0);
        yuv420_2_rgb8888(c.bgra.data(), p.planes[0], p.planes[1], p.planes[2], w, h, p.lineSizes[0], p.lineSizes[1],
                         w * 4, yuv2rgb565_table, 0, 1);
        yuv420_2_rgb565(o565, p.planes[0], p.planes[1], p.planes[2], w, h, p.lineSizes[0], p.lineSizes[1], w * 2,
                        yuv2rgb565_table, 0);
    } else {
        const int vFirst = frame.pixFmt == "nv21" ? 1 : 0;
        yuv420semi_2_rgb8888(c.rgba.data(), p.planes[0], p.planes[1], vFirst, w, h, p.lineSizes[0], p.lineSizes[1],
                             w * 4, yuv2rgb565_table, 0, 0);
        yuv420semi_2_rgb8888(c.bgra.data(), p.planes[0], p.planes[1], vFirst, w, h, p.lineSizes[0], p.lineSizes[1],
                             w * 4, yuv2rgb565_table, 0, 1);
        yuv420semi_2_rgb565(o565, p.planes[0], p.planes[1], vFirst, w, h, p.lineSizes[0], p.lineSizes[1], w * 2,
                            yuv2rgb565_table, 0);
    }
    return c;
}

struct Diff {
    int max = 0;
    int over2 = 0;  // channel samples off by more than 2
};

Diff compareRgba(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref) {
    Diff d;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (i % 4 == 3) continue;
        const int e = std::abs(static_cast<int>(ours[i]) - static_cast<int>(ref[i]));
        d.max = std::max(d.max, e);
        if (e > 2) ++d.over2;
    }
    return d;
}

TEST(Yuv2RgbReference, FastPathsWithinTwoOfScalerWithTheSameMatrix) {
    struct Case {
        int width, height;
        const char* pixFmt;
    };
    const Case cases[] = {
        {320, 240, "yuv420p"}, {320, 240, "nv12"}, {320, 240, "nv21"},
        {333, 187, "yuv420p"}, {333, 187, "nv12"}, {333, 187, "nv21"},  // odd width and height
        {1, 1, "yuv420p"},     {7, 5, "nv21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.pixFmt);
        RawFrame frame = makeTestFrame(c.width, c.height, c.pixFmt);
        ASSERT_FALSE(frame.bytes.empty()) << "ffmpeg did not make the test frame";
        const std::vector<uint8_t> ref = scalerRgba(frame, kConverterMatrix);
        ASSERT_FALSE(ref.empty());
        const Converted ours = fastConvert(frame);
        const Diff d = compareRgba(ours.rgba, ref);
        EXPECT_LE(d.max, 2);
        // BGRA is RGBA with red and blue swapped; RGB565 the top bits of RGBA
        // where the dither pattern adds nothing (the top-left of each block).
        for (size_t i = 0; i < ours.rgb565.size(); ++i) {
            const uint8_t* a = &ours.rgba[4 * i];
            const uint8_t* b = &ours.bgra[4 * i];
            ASSERT_TRUE(a[0] == b[2] && a[1] == b[1] && a[2] == b[0]) << "pixel " << i;
            if ((i % c.width) % 2 != 0 || (i / c.width) % 2 != 0) continue;
            ASSERT_EQ(ours.rgb565[i], ((a[0] >> 3) << 11) | ((a[1] >> 2) << 5) | (a[2] >> 3)) << "pixel " << i;
        }
    }
}

// Against the scaler's stock BT.601 matrix the converters' own coefficients
// (blue 1.976 against 2.018, green 0.383 against 0.391) move strongly
// coloured samples by a few steps; nothing moves further.
TEST(Yuv2RgbReference, CloseToStockBt601) {
    for (const char* fmt : {"yuv420p", "nv12", "nv21"}) {
        SCOPED_TRACE(fmt);
        RawFrame frame = makeTestFrame(320, 240, fmt);
        ASSERT_FALSE(frame.bytes.empty());
        const std::vector<uint8_t> ref = scalerRgba(frame, sws_getCoefficients(SWS_CS_ITU601));
        const Converted ours = fastConvert(frame);
        const Diff d = compareRgba(ours.rgba, ref);
        std::printf("%s vs stock BT.601: max %d, %d of %zu samples off by more than 2\n", fmt, d.max, d.over2,
                    ours.rgba.size() / 4 * 3);
        EXPECT_LE(d.max, 5);
    }
}

}  // namespace
