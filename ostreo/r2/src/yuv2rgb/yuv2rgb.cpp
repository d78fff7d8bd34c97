#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"

#include <cstddef>
#include <cstring>

namespace {

// round(x) = floor(x + 0.5), usable in constant expressions.
constexpr int32_t yuvTableRound(double x) {
    const double f = x + 0.5;
    auto i = static_cast<int32_t>(f);
    if (static_cast<double>(i) > f) --i;
    return i;
}

constexpr uint32_t yuvTablePack(int32_t blue, int32_t red, int32_t greenHalf) {
    // Unsigned wrap-around lets a negative field borrow from the ones above.
    return static_cast<uint32_t>(blue) + (static_cast<uint32_t>(red) << 11) + (static_cast<uint32_t>(greenHalf) << 21);
}

constexpr uint32_t yuvTableEntry(int32_t i) {
    if (i < 256) {
        // Luma above 239 saturates; below 16 it only lowers blue.
        const int32_t y = i > 239 ? 239 : i;
        const double scaled = 1.164 * (y - 16);
        if (y < 16) return yuvTablePack(yuvTableRound(scaled), 0, 1024);
        return yuvTablePack(yuvTableRound(scaled), yuvTableRound(scaled), 1024 + yuvTableRound(2 * scaled));
    }
    if (i < 512) {
        const int32_t u = i - 256 - 128;
        return yuvTablePack(512 + yuvTableRound(1.976 * u), 0, yuvTableRound(-2 * 0.383 * u));
    }
    const int32_t v = i - 512 - 128;
    return yuvTablePack(0, 512 + yuvTableRound(1.596 * v), yuvTableRound(-2 * 0.813 * v));
}

// Packed offset o added to all three channels (green in half steps).
constexpr uint32_t yuvDitherConstant(uint32_t o) { return o + (o << 11) + ((2 * o) << 21); }

// Offsets per phase: top-left, top-right, bottom-left, bottom-right.
constexpr uint32_t kYuvDitherOffsets[4][4] = {{0, 6, 4, 2}, {2, 4, 6, 0}, {4, 2, 0, 6}, {6, 0, 2, 4}};

// In range when the biased value is 512..767: bit 9 set, bits 8 (and for
// blue, whose field is wider, 10) clear.
constexpr uint32_t kYuvHighBits = 0x80100200u;
constexpr uint32_t kYuvOverBits = 0x40080500u;

inline uint8_t yuvClampChannel(int32_t biased) {
    const int32_t v = biased - 512;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct YuvRgb {
    uint8_t r, g, b;
};

inline YuvRgb yuvUnpack(uint32_t s) {
    if (((~s & kYuvHighBits) | (s & kYuvOverBits)) == 0) {
        return {static_cast<uint8_t>(s >> 11), static_cast<uint8_t>(s >> 22), static_cast<uint8_t>(s)};
    }
    return {yuvClampChannel(static_cast<int32_t>((s >> 11) & 0x3FF)), yuvClampChannel(static_cast<int32_t>(s >> 22)),
            yuvClampChannel(static_cast<int32_t>(s & 0x7FF))};
}

struct YuvWriteRgb565 {
    static constexpr int kBytes = 2;
    int32_t phase;
    // Packed offset of a block position (0 top-left ... 3 bottom-right).
    uint32_t dither(int pos) const { return yuvDitherConstant(kYuvDitherOffsets[phase & 3][pos]); }
    void put(uint8_t* p, uint32_t s) const {
        const YuvRgb c = yuvUnpack(s);
        const auto word = static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
        std::memcpy(p, &word, sizeof word);
    }
};

template <bool BlueFirst, uint8_t Alpha>
struct YuvWriteRgb8888 {
    static constexpr int kBytes = 4;
    static constexpr uint32_t dither(int /*pos*/) { return 0; }
    void put(uint8_t* p, uint32_t s) const {
        const YuvRgb c = yuvUnpack(s);
        p[0] = BlueFirst ? c.b : c.r;
        p[1] = c.g;
        p[2] = BlueFirst ? c.r : c.b;
        p[3] = Alpha;
    }
};

struct YuvPlanarChroma {
    const uint8_t* u;
    const uint8_t* v;
    ptrdiff_t lineSize;
    const uint32_t* table;
    uint32_t at(ptrdiff_t row, ptrdiff_t cx) const {
        return table[256 + u[row * lineSize + cx]] + table[512 + v[row * lineSize + cx]];
    }
};

template <int UIndex>
struct YuvSemiChroma {
    const uint8_t* uv;
    ptrdiff_t lineSize;
    const uint32_t* table;
    uint32_t at(ptrdiff_t row, ptrdiff_t cx) const {
        const uint8_t* p = uv + row * lineSize + 2 * cx;
        return table[256 + p[UIndex]] + table[512 + p[1 - UIndex]];
    }
};

// Walks the picture in row pairs and column pairs; a lone last column takes
// the left-hand offsets of its pair, a lone last row the top-row ones.
template <typename Writer, typename Chroma>
void yuvConvertPicture(const Writer& writer, uint8_t* dst, const uint8_t* y, const Chroma& chroma, int32_t width,
                       int32_t height, int32_t yLineSize, int32_t dstLineSize, const uint32_t* table) {
    if (dst == nullptr || y == nullptr || table == nullptr || width <= 0 || height <= 0) return;
    constexpr int B = Writer::kBytes;
    const ptrdiff_t dstStride = static_cast<ptrdiff_t>(dstLineSize / B) * B;
    const uint32_t d0 = writer.dither(0), d1 = writer.dither(1), d2 = writer.dither(2), d3 = writer.dither(3);
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * yLineSize;
        const uint8_t* y1 = y0 + yLineSize;
        uint8_t* o0 = dst + static_cast<ptrdiff_t>(row) * dstStride;
        uint8_t* o1 = o0 + dstStride;
        const ptrdiff_t cRow = row / 2;
        int32_t x = 0;
        if (row + 1 < height) {
            for (; x + 1 < width; x += 2) {
                const uint32_t c = chroma.at(cRow, x >> 1);
                writer.put(o0 + x * B, table[y0[x]] + c + d0);
                writer.put(o0 + (x + 1) * B, table[y0[x + 1]] + c + d1);
                writer.put(o1 + x * B, table[y1[x]] + c + d2);
                writer.put(o1 + (x + 1) * B, table[y1[x + 1]] + c + d3);
            }
            if (x < width) {
                const uint32_t c = chroma.at(cRow, x >> 1);
                writer.put(o0 + x * B, table[y0[x]] + c + d0);
                writer.put(o1 + x * B, table[y1[x]] + c + d2);
            }
        } else {
            for (; x + 1 < width; x += 2) {
                const uint32_t c = chroma.at(cRow, x >> 1);
                writer.put(o0 + x * B, table[y0[x]] + c + d0);
                writer.put(o0 + (x + 1) * B, table[y0[x + 1]] + c + d1);
            }
            if (x < width) writer.put(o0 + x * B, table[y0[x]] + chroma.at(cRow, x >> 1) + d0);
        }
    }
}

template <typename Writer>
void yuvConvertSemi(const Writer& writer, uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst,
                    int32_t width, int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                    const uint32_t* table) {
    if (uv == nullptr) return;
    if (vFirst != 0) {
        yuvConvertPicture(writer, dst, y, YuvSemiChroma<1>{uv, uvLineSize, table}, width, height, yLineSize,
                          dstLineSize, table);
    } else {
        yuvConvertPicture(writer, dst, y, YuvSemiChroma<0>{uv, uvLineSize, table}, width, height, yLineSize,
                          dstLineSize, table);
    }
}

}  // namespace

#define YUV_E1(i) yuvTableEntry(i)
#define YUV_E4(i) YUV_E1(i), YUV_E1((i) + 1), YUV_E1((i) + 2), YUV_E1((i) + 3)
#define YUV_E16(i) YUV_E4(i), YUV_E4((i) + 4), YUV_E4((i) + 8), YUV_E4((i) + 12)
#define YUV_E64(i) YUV_E16(i), YUV_E16((i) + 16), YUV_E16((i) + 32), YUV_E16((i) + 48)
#define YUV_E256(i) YUV_E64(i), YUV_E64((i) + 64), YUV_E64((i) + 128), YUV_E64((i) + 192)

extern "C" {

const uint32_t yuv2rgb565_table[768] = {YUV_E256(0), YUV_E256(256), YUV_E256(512)};

void yuv420_2_rgb565(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                     int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize, const uint32_t* table,
                     int32_t dither) {
    if (u == nullptr || v == nullptr) return;
    yuvConvertPicture(YuvWriteRgb565{dither}, dst, y, YuvPlanarChroma{u, v, uvLineSize, table}, width, height,
                      yLineSize, dstLineSize, table);
}

void yuv420_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                      int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize, const uint32_t* table,
                      int32_t /*unused*/, int32_t blueFirst) {
    if (u == nullptr || v == nullptr) return;
    const YuvPlanarChroma chroma{u, v, uvLineSize, table};
    if (blueFirst != 0) {
        yuvConvertPicture(YuvWriteRgb8888<true, 255>{}, dst, y, chroma, width, height, yLineSize, dstLineSize, table);
    } else {
        yuvConvertPicture(YuvWriteRgb8888<false, 255>{}, dst, y, chroma, width, height, yLineSize, dstLineSize, table);
    }
}

void yuv420semi_2_rgb565(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                         int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                         const uint32_t* table, int32_t dither) {
    yuvConvertSemi(YuvWriteRgb565{dither}, dst, y, uv, vFirst, width, height, yLineSize, uvLineSize, dstLineSize,
                   table);
}

void yuv420semi_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                          int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                          const uint32_t* table, int32_t /*unused*/, int32_t blueFirst) {
    if (blueFirst != 0) {
        yuvConvertSemi(YuvWriteRgb8888<true, 0>{}, dst, y, uv, vFirst, width, height, yLineSize, uvLineSize,
                       dstLineSize, table);
    } else {
        yuvConvertSemi(YuvWriteRgb8888<false, 255>{}, dst, y, uv, vFirst, width, height, yLineSize, uvLineSize,
                       dstLineSize, table);
    }
}

}  // extern "C"
