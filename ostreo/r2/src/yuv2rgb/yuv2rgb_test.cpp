/*
 * Checks the packed table and the converters for exact equality with a floating-point model of the
 * same matrix. Table entries are unpacked and compared with hand-written contributions, then
 * pictures are converted and their pixels compared with modelPixel, through word565 where the
 * output is RGB565. Pictures range from uniform 2 x 2 blocks through random planes of odd sizes to
 * a sampled sweep of inputs. The random generators have fixed seeds, so a failure repeats with the
 * same picture.
 */
#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Independent model of the conversion: each contribution rounded on its own,
// channels summed unpacked, then clamped.
int32_t modelRound(double x) { return static_cast<int32_t>(std::floor(x + 0.5)); }

// Plain ints rather than bytes, because the same type also carries signed table contributions,
// with green in half steps. The defaulted comparison is what the EXPECT_EQ and ASSERT_EQ calls
// use.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Rounding happens per contribution, not on the final sum, since the table stores rounded entries.
// For Y 128 with neutral chroma, 1.164 * 112 = 130.368 gives 130 for red and blue, and green is
// 261 half steps, halved to 130.
Rgb modelPixel(int y, int u, int v, int offset) {
    const int yc = y > 239 ? 239 : y;
    const double s = 1.164 * (yc - 16);
    const int yb = modelRound(s);
    // Luma below 16 is raised to black for red and green, while blue keeps the negative value: Y 0
    // gives round(-18.624) = -19 in yb and 0 here.
    const int yr = yc < 16 ? 0 : modelRound(s);
    const int yg = yc < 16 ? 0 : modelRound(2 * s);
    const int ub = modelRound(1.976 * (u - 128));
    const int ug = modelRound(-2 * 0.383 * (u - 128));
    const int vr = modelRound(1.596 * (v - 128));
    const int vg = modelRound(-2 * 0.813 * (v - 128));
    auto clamp = [](int c) { return c < 0 ? 0 : (c > 255 ? 255 : c); };
    const int gHalf = yg + ug + vg;
    // Integer division truncates toward zero, so negative sums are rounded down by hand: -3 half
    // steps become -2, not -1. The difference shows even after clamping, because a dither offset
    // is added to this value first.
    const int g = gHalf >= 0 ? gHalf / 2 : -((-gHalf + 1) / 2);  // floor
    // The offset goes in before the clamp, so a dithered bright channel saturates at 255 instead
    // of wrapping round.
    return {clamp(yr + vr + offset), clamp(g + offset), clamp(yb + ub + offset)};
}

// Expects channels already clamped to 0..255, as a larger one would spill into its neighbour. Grey
// 130 gives 16, 32 and 16 in the three fields, which is 0x8410.
uint16_t word565(const Rgb& c) { return static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)); }

// Dither offsets per phase: top-left, top-right, bottom-left, bottom-right.
constexpr int kOffsets[4][4] = {{0, 6, 4, 2}, {2, 4, 6, 0}, {4, 2, 0, 6}, {6, 0, 2, 4}};

// Flipping the sign bit and subtracting it maps the upper half of the range to negatives: 0x7FF in
// 11 bits becomes 0x3FF - 0x400 = -1. `v` must have no bits set above `bits`.
int32_t signExtend(uint32_t v, int bits) {
    const uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ m) - m);
}

// Splits a packed entry into its blue, red and green (half-step) fields; a
// field that holds a bias is read unsigned, the others signed.
Rgb unpackEntry(uint32_t e, bool redBiased, bool greenBiased) {
    // Blue can be read signed even with its bias, since 512 + 251 = 763 stays below the sign bit
    // at 1024.
    const int32_t b = signExtend(e & 0x7FF, 11);
    // A negative field borrows from the field above it, so its signed value is subtracted before
    // shifting. With blue -19 this adds 19 back and restores red; a bare shift would leave red one
    // too low.
    const uint32_t e1 = (e - static_cast<uint32_t>(b)) >> 11;
    // Biased red reaches 512 + 203 = 715, which a signed 10-bit read would turn negative.
    const int32_t r = redBiased ? static_cast<int32_t>(e1 & 0x3FF) : signExtend(e1 & 0x3FF, 10);
    const uint32_t e2 = (e1 - static_cast<uint32_t>(r)) >> 10;
    return {r, greenBiased ? static_cast<int32_t>(e2 & 0x7FF) : signExtend(e2 & 0x7FF, 11), b};
}

// The expected numbers follow from the coefficients: for V 0, 1.596 * -128 = -204.288 gives red
// -204, and -1.626 * -128 = 208.128 gives green 208 half steps.
TEST(Yuv2RgbTable, PublishedSamplesAndBiases) {
    // Contributions without the biases (Y green +1024 halves, U blue +512, V red +512).
    struct Case {
        int index;
        Rgb expected;  // r, green in half steps, b
    };
    const Case cases[] = {
        {128, {130, 261, 130}},       // Y 128
        {256 + 0, {0, 98, -253}},     // U 0
        {512 + 0, {-204, 208, 0}},    // V 0
        {16, {0, 0, 0}},              // Y 16
        {256 + 128, {0, 0, 0}},       // U 128
        {512 + 128, {0, 0, 0}},       // V 128
        {0, {0, 0, -19}},             // Y 0 lowers only blue
        {255, {260, 519, 260}},       // Y 255 as 239
        {256 + 255, {0, -97, 251}},   // U 255
        {512 + 255, {203, -207, 0}},  // V 255
    };
    for (const auto& c : cases) {
        Rgb got = unpackEntry(yuv2rgb565_table[c.index], c.index >= 512, c.index < 256);
        // The green bias is 512 whole steps, hence 1024 in the half steps of the entry.
        if (c.index < 256)
            got.g -= 1024;
        else if (c.index < 512)
            got.b -= 512;
        else
            got.r -= 512;
        EXPECT_EQ(got, c.expected) << "entry " << c.index;
    }
    // The upper luma limit is part of the table itself, so the packed words must be identical.
    for (int y = 240; y < 256; ++y) EXPECT_EQ(yuv2rgb565_table[y], yuv2rgb565_table[239]) << y;
}

// Uniform 2x2 picture of one (y, u, v) through every converter.
struct AllOutputs {
    uint16_t rgb565[4];
    uint8_t rgba[16], bgra[16], nv12Rgba[16], nv12Bgra[16], nv21Rgba[16];
    uint16_t nv12Rgb565[4];
};

// The picture has tight rows: 2 luma bytes, 1 planar or 2 interleaved chroma bytes, and 4 or 8
// output bytes per row. One chroma pair serves the four pixels, and dither phase 0 is used.
AllOutputs convertUniform(uint8_t y, uint8_t u, uint8_t v) {
    AllOutputs o{};
    const uint8_t yp[4] = {y, y, y, y};
    const uint8_t up[1] = {u}, vp[1] = {v};
    const uint8_t uv[2] = {u, v}, vu[2] = {v, u};
    const auto t = yuv2rgb565_table;
    yuv420_2_rgb565(reinterpret_cast<uint8_t*>(o.rgb565), yp, up, vp, 2, 2, 2, 1, 4, t, 0);
    yuv420_2_rgb8888(o.rgba, yp, up, vp, 2, 2, 2, 1, 8, t, 0, 0);
    yuv420_2_rgb8888(o.bgra, yp, up, vp, 2, 2, 2, 1, 8, t, 0, 1);
    yuv420semi_2_rgb565(reinterpret_cast<uint8_t*>(o.nv12Rgb565), yp, uv, 0, 2, 2, 2, 2, 4, t, 0);
    yuv420semi_2_rgb8888(o.nv12Rgba, yp, uv, 0, 2, 2, 2, 2, 8, t, 0, 0);
    yuv420semi_2_rgb8888(o.nv12Bgra, yp, uv, 0, 2, 2, 2, 2, 8, t, 0, 1);
    yuv420semi_2_rgb8888(o.nv21Rgba, yp, vu, 1, 2, 2, 2, 2, 8, t, 0, 0);
    return o;
}

TEST(Yuv2RgbConvert, KnownColoursInEveryLayout) {
    struct Case {
        uint8_t y, u, v;
        Rgb rgb;
        int word;  // expected top-left RGB565 word, -1: derive from rgb
    };
    // Red as an example: luma gives 76, V adds 179 to red, which clamps to 255; U takes 75 from
    // blue, leaving 1; green sums to 151 + 29 - 182 = -2 half steps and clamps to 0.
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}, 0x0000},         // black
        {235, 128, 128, {255, 255, 255}, 0xFFFF},  // white
        {128, 128, 128, {130, 130, 130}, 0x8410},  // grey
        {81, 90, 240, {255, 0, 1}, -1},            // red
        {145, 54, 34, {0, 255, 4}, -1},            // green
        {41, 240, 110, {0, 0, 250}, -1},           // blue
        {0, 0, 128, {0, 49, 0}, -1},               // extremes clamp
        {10, 200, 128, {0, 0, 135}, -1},           // luma below 16 lowers blue only
        {16, 200, 128, {0, 0, 142}, -1},
        {255, 100, 200, {255, 211, 205}, -1},  // luma above 239 as 239
        {239, 100, 200, {255, 211, 205}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "yuv " << int(c.y) << "," << int(c.u) << "," << int(c.v));
        const AllOutputs o = convertUniform(c.y, c.u, c.v);
        const uint16_t word = c.word >= 0 ? static_cast<uint16_t>(c.word) : word565(c.rgb);
        for (int p = 0; p < 4; ++p) {
            const int q = 4 * p;
            EXPECT_EQ(Rgb(o.rgba[q], o.rgba[q + 1], o.rgba[q + 2]), c.rgb);
            EXPECT_EQ(o.rgba[q + 3], 255);
            EXPECT_EQ(Rgb(o.bgra[q + 2], o.bgra[q + 1], o.bgra[q]), c.rgb);
            EXPECT_EQ(o.bgra[q + 3], 255);
            EXPECT_EQ(Rgb(o.nv12Rgba[q], o.nv12Rgba[q + 1], o.nv12Rgba[q + 2]), c.rgb);
            EXPECT_EQ(o.nv12Rgba[q + 3], 255);
            EXPECT_EQ(Rgb(o.nv12Bgra[q + 2], o.nv12Bgra[q + 1], o.nv12Bgra[q]), c.rgb);
            EXPECT_EQ(o.nv12Bgra[q + 3], 0) << "semi-planar BGRA leaves alpha 0";
            EXPECT_EQ(0, std::memcmp(o.nv21Rgba, o.nv12Rgba, sizeof o.nv12Rgba));
        }
        // Only the top-left word is compared, because phase 0 adds 0 there but 6, 4 and 2 to the
        // other pixels. Grey 130 plus 6 would already change the red field from 16 to 17.
        EXPECT_EQ(o.rgb565[0], word);
        EXPECT_EQ(o.nv12Rgb565[0], word);
    }
}

// Random planes with padded rows; every output pixel must match the model for
// its own 2 x 2 chroma block, and the padding must stay untouched.
TEST(Yuv2RgbConvert, OddSizesPaddedRowsAndDitherMatchModel) {
    std::mt19937 rng(1217);
    // Widths past a few lanes run the vector loop and its scalar tail.
    const int sizes[] = {1, 2, 3, 5, 8, 9, 14, 33};
    constexpr uint8_t kSentinel = 0xA5;
    for (int w : sizes) {
        for (int h : sizes) {
            // Chroma sizes round up, so a lone last column or row still has its own sample: width
            // 5 needs 3.
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            const int yLs = w + 3, cLs = cw + 2, semiLs = 2 * cw + 1;
            std::vector<uint8_t> yp(yLs * h), up(cLs * ch), vp(cLs * ch), uv(semiLs * ch), vu(semiLs * ch);
            for (auto& b : yp) b = static_cast<uint8_t>(rng());
            for (int r = 0; r < ch; ++r) {
                for (int x = 0; x < cw; ++x) {
                    up[r * cLs + x] = static_cast<uint8_t>(rng());
                    vp[r * cLs + x] = static_cast<uint8_t>(rng());
                    // Both interleaved orders hold the same samples as the planar planes, so the
                    // layouts must produce equal pictures.
                    uv[r * semiLs + 2 * x] = vu[r * semiLs + 2 * x + 1] = up[r * cLs + x];
                    uv[r * semiLs + 2 * x + 1] = vu[r * semiLs + 2 * x] = vp[r * cLs + x];
                }
            }
            // Output line sizes that are not whole pixels: the remainder is unused.
            const int ls4 = 4 * w + 7, ls2 = 2 * w + 3;
            // The four buffers start out identical, so the whole-buffer comparisons below cover
            // the padding as well as the pixels.
            std::vector<uint8_t> rgba(ls4 * h + 4, kSentinel), bgra = rgba, nv12 = rgba, nv21 = rgba;
            yuv420_2_rgb8888(rgba.data(), yp.data(), up.data(), vp.data(), w, h, yLs, cLs, ls4, yuv2rgb565_table, 0, 0);
            yuv420_2_rgb8888(bgra.data(), yp.data(), up.data(), vp.data(), w, h, yLs, cLs, ls4, yuv2rgb565_table, 0, 1);
            yuv420semi_2_rgb8888(nv12.data(), yp.data(), uv.data(), 0, w, h, yLs, semiLs, ls4, yuv2rgb565_table, 0, 0);
            yuv420semi_2_rgb8888(nv21.data(), yp.data(), vu.data(), 1, w, h, yLs, semiLs, ls4, yuv2rgb565_table, 0, 0);
            EXPECT_EQ(nv12, rgba) << w << "x" << h;
            EXPECT_EQ(nv21, rgba) << w << "x" << h;
            // Rows advance by whole pixels: for width 5, 27 bytes are used as 24 and 13 as 12.
            // That leaves one untouched pixel between rows.
            const int stride4 = ls4 / 4 * 4, stride2 = ls2 / 2 * 2;
            for (int phase = 0; phase < 4; ++phase) {
                std::vector<uint8_t> p565(ls2 * h + 2, kSentinel), s565 = p565;
                yuv420_2_rgb565(p565.data(), yp.data(), up.data(), vp.data(), w, h, yLs, cLs, ls2, yuv2rgb565_table,
                                phase);
                yuv420semi_2_rgb565(s565.data(), yp.data(), uv.data(), 0, w, h, yLs, semiLs, ls2, yuv2rgb565_table,
                                    phase);
                EXPECT_EQ(s565, p565);
                for (int r = 0; r < h; ++r) {
                    for (int x = 0; x < w; ++x) {
                        const int yv = yp[r * yLs + x], u = up[(r / 2) * cLs + x / 2], v = vp[(r / 2) * cLs + x / 2];
                        // A lone last column or row takes the left / top offsets.
                        const int pos = (r % 2) * 2 + (x % 2);
                        const Rgb want565 = modelPixel(yv, u, v, kOffsets[phase][pos]);
                        uint16_t got565;
                        // Copying the word out of the byte buffer avoids an aliased or misaligned
                        // read.
                        std::memcpy(&got565, &p565[r * stride2 + 2 * x], 2);
                        ASSERT_EQ(got565, word565(want565)) << w << "x" << h << " at " << x << "," << r;
                        // The 32-bit pictures were converted once, before the phase loop, and take
                        // no dither, so one pass over them is enough.
                        if (phase != 0) continue;
                        const Rgb want = modelPixel(yv, u, v, 0);
                        const uint8_t* a = &rgba[r * stride4 + 4 * x];
                        const uint8_t* b = &bgra[r * stride4 + 4 * x];
                        ASSERT_EQ(Rgb(a[0], a[1], a[2]), want) << w << "x" << h << " at " << x << "," << r;
                        ASSERT_EQ(a[3], 255);
                        ASSERT_EQ(Rgb(b[2], b[1], b[0]), want);
                    }
                    if (phase == 0) {
                        for (int k = 4 * w; k < stride4; ++k) ASSERT_EQ(rgba[r * stride4 + k], kSentinel);
                    }
                }
                EXPECT_EQ(p565[stride2 * (h - 1) + 2 * w], kSentinel) << "wrote past the last pixel";
            }
            EXPECT_EQ(rgba[stride4 * (h - 1) + 4 * w], kSentinel) << "wrote past the last pixel";
        }
    }
}

// The packed arithmetic against the model over the whole input cube (sampled).
TEST(Yuv2RgbConvert, PackedSumsMatchModelAcrossInputs) {
    // Brightest blue plus the largest dither offset runs past the blue field's
    // 1023: still saturates to 255.
    {
        // Blue is 260 + 251 + 6 = 517 here, or 1029 with the bias of 512.
        const uint8_t yv[4] = {255, 255, 255, 255}, u[1] = {255}, v[1] = {0};
        uint16_t out[4];
        yuv420_2_rgb565(reinterpret_cast<uint8_t*>(out), yv, u, v, 2, 2, 2, 1, 4, yuv2rgb565_table, 3);
        EXPECT_EQ(out[0] & 0x1F, 0x1F) << "top-left of phase 3 adds 6";
        EXPECT_EQ(out[0], word565(modelPixel(255, 255, 0, 6)));
    }
    std::mt19937 rng(20261217);
    std::vector<uint8_t> yv(4), u(1), v(1);
    for (int i = 0; i < 40000; ++i) {
        const int phase = static_cast<int>(rng() % 4);
        for (auto& b : yv) b = static_cast<uint8_t>(rng());
        // The first 256 rounds step U up and V down through their full ranges, so each chroma
        // value occurs at least once; later rounds draw both at random.
        u[0] = static_cast<uint8_t>(i < 256 ? i : rng());
        v[0] = static_cast<uint8_t>(i < 256 ? 255 - i : rng());
        uint16_t out[4];
        uint8_t rgba[16];
        yuv420_2_rgb565(reinterpret_cast<uint8_t*>(out), yv.data(), u.data(), v.data(), 2, 2, 2, 1, 4, yuv2rgb565_table,
                        phase);
        yuv420_2_rgb8888(rgba, yv.data(), u.data(), v.data(), 2, 2, 2, 1, 8, yuv2rgb565_table, 0, 0);
        for (int p = 0; p < 4; ++p) {
            // In a 2 x 2 picture the pixel index runs in the same order as the dither offsets, so
            // `p` selects both.
            ASSERT_EQ(out[p], word565(modelPixel(yv[p], u[0], v[0], kOffsets[phase][p])))
                << int(yv[p]) << "," << int(u[0]) << "," << int(v[0]) << " phase " << phase;
            ASSERT_EQ(Rgb(rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2]), modelPixel(yv[p], u[0], v[0], 0));
        }
    }
}

}  // namespace
