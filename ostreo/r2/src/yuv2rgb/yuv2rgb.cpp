#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"

#include "ostreo/r2/src/yuv2rgb/yuv2rgb_rows.h"

#include <bit>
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

// Saturates the three channels of a packed sum at once with bit operations: a
// channel whose biased value is below 512 becomes 0, above 767 becomes 255.
// Bit 9 of a channel says "at least 512", bit 8 (with bit 9) "above 767"; the
// blue field is wider and can reach bit 10 with dither, which counts as above.
// The result holds blue in bits 0-7, red in 11-18 and green in 22-29.
inline uint32_t yuvSaturate(uint32_t s) {
    // Most samples are in range: only then is bit 9 of every channel set and
    // bit 8 (blue: 8 and 10) clear.
    if (((~s & 0x80100200u) | (s & 0x40080500u)) == 0) return s;
    const uint32_t high = (s & 0x80100200u) | ((s >> 1) & 0x200u);
    const uint32_t over = ((s & 0x40080100u) | ((s >> 2) & 0x100u)) & (high >> 1);
    const uint32_t keep = (high >> 1) - (high >> 9);
    const uint32_t full = over - (over >> 8);
    return (s & keep) | full;
}

// The vector kernels compute the entries in their lanes instead of looking
// them up; their formulas must give every entry of the table.
constexpr uint32_t yuvLumaEntryByFormula(int32_t y) {
    using namespace velora::yuv420;
    const int32_t blue = lumaBlueByFormula(y);
    if (y < 16) return yuvTablePack(blue, 0, 1024);
    return yuvTablePack(blue, lumaBlueByFormula(y), 1024 + lumaGreenByFormula(y));
}

constexpr bool yuvFormulasMatchTheTable() {
    using namespace velora::yuv420;
    for (int32_t i = 0; i < 256; ++i) {
        if (yuvLumaEntryByFormula(i) != yuvTableEntry(i)) return false;
        // Red is blue with dark luma raised to 16; green is 0 there.
        if (i < 16 && (lumaBlueByFormula(16) != 0 || lumaGreenByFormula(i) != 0)) return false;
        const int32_t c = i - 128;
        if (yuvTablePack(512 + kBlueOfU.at(c), 0, kGreenOfU.at(c)) != yuvTableEntry(256 + i)) return false;
        if (yuvTablePack(0, 512 + kRedOfV.at(c), kGreenOfV.at(c)) != yuvTableEntry(512 + i)) return false;
    }
    return true;
}
static_assert(yuvFormulasMatchTheTable(), "the lane formulas must give the table's entries");

struct YuvWriteRgb565 {
    static constexpr int kBytes = 2;
    int32_t phase;
    // Packed offset of a block position (0 top-left ... 3 bottom-right).
    uint32_t dither(int pos) const {
        return yuvDitherConstant(static_cast<uint32_t>(velora::yuv420::kDitherOffsets[phase & 3][pos]));
    }
    void put(uint8_t* p, uint32_t s) const {
        const uint32_t t = yuvSaturate(s);
        const auto word = static_cast<uint16_t>(((t >> 3) & 0xF800u) | ((t >> 19) & 0x07E0u) | ((t >> 3) & 0x001Fu));
        std::memcpy(p, &word, sizeof word);
    }
};

template <bool BlueFirst, uint8_t Alpha>
struct YuvWriteRgb8888 {
    static constexpr int kBytes = 4;
    static constexpr uint32_t dither(int /*pos*/) { return 0; }
    void put(uint8_t* p, uint32_t s) const {
        const uint32_t t = yuvSaturate(s);
        const uint32_t r = (t >> 11) & 0xFFu, g = (t >> 22) & 0xFFu, b = t & 0xFFu;
        const uint32_t first = BlueFirst ? b : r, third = BlueFirst ? r : b;
        // Bytes in memory order: first, green, third, alpha.
        const uint32_t word = std::endian::native == std::endian::little
                                  ? first | (g << 8) | (third << 16) | (uint32_t{Alpha} << 24)
                                  : (first << 24) | (g << 16) | (third << 8) | uint32_t{Alpha};
        std::memcpy(p, &word, sizeof word);
    }
};

// Chroma sources: row(r) gives the chroma row r, whose at(cx) is the summed
// U and V entries of chroma pair cx. Held by value so that the compiler keeps
// the pointers in registers across the byte stores of the output.
struct YuvPlanarChroma {
    const uint8_t* u;
    const uint8_t* v;
    ptrdiff_t lineSize;
    const uint32_t* table;
    struct Row {
        const uint8_t* __restrict u;
        const uint8_t* __restrict v;
        const uint32_t* __restrict table;
        uint32_t at(ptrdiff_t cx) const { return table[256 + u[cx]] + table[512 + v[cx]]; }
    };
    Row row(ptrdiff_t r) const { return {u + r * lineSize, v + r * lineSize, table}; }
};

template <int UIndex>
struct YuvSemiChroma {
    const uint8_t* uv;
    ptrdiff_t lineSize;
    const uint32_t* table;
    struct Row {
        const uint8_t* __restrict uv;
        const uint32_t* __restrict table;
        uint32_t at(ptrdiff_t cx) const {
            return table[256 + uv[2 * cx + UIndex]] + table[512 + uv[2 * cx + 1 - UIndex]];
        }
    };
    Row row(ptrdiff_t r) const { return {uv + r * lineSize, table}; }
};

// Walks the picture in row pairs and column pairs from column `from` (even)
// on; a lone last column takes the left-hand offsets of its pair, a lone last
// row the top-row ones.
template <typename Writer, typename Chroma>
void yuvConvertPicture(const Writer writer, const velora::yuv420::Picture& p, const Chroma chroma, int32_t from) {
    constexpr int B = Writer::kBytes;
    const int32_t width = p.width, height = p.height;
    const uint32_t d0 = writer.dither(0), d1 = writer.dither(1), d2 = writer.dither(2), d3 = writer.dither(3);
    const uint32_t* __restrict ty = p.table;
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* __restrict y0 = p.luma + static_cast<ptrdiff_t>(row) * p.lumaLineSize;
        uint8_t* __restrict o0 = p.dst + static_cast<ptrdiff_t>(row) * p.dstStride;
        const typename Chroma::Row c = chroma.row(row / 2);
        int32_t x = from;
        if (row + 1 < height) {
            const uint8_t* __restrict y1 = y0 + p.lumaLineSize;
            uint8_t* __restrict o1 = o0 + p.dstStride;
            for (; x + 1 < width; x += 2) {
                const uint32_t uv = c.at(x >> 1);
                writer.put(o0 + x * B, ty[y0[x]] + uv + d0);
                writer.put(o0 + (x + 1) * B, ty[y0[x + 1]] + uv + d1);
                writer.put(o1 + x * B, ty[y1[x]] + uv + d2);
                writer.put(o1 + (x + 1) * B, ty[y1[x + 1]] + uv + d3);
            }
            if (x < width) {
                const uint32_t uv = c.at(x >> 1);
                writer.put(o0 + x * B, ty[y0[x]] + uv + d0);
                writer.put(o1 + x * B, ty[y1[x]] + uv + d2);
            }
        } else {
            for (; x + 1 < width; x += 2) {
                const uint32_t uv = c.at(x >> 1);
                writer.put(o0 + x * B, ty[y0[x]] + uv + d0);
                writer.put(o0 + (x + 1) * B, ty[y0[x + 1]] + uv + d1);
            }
            if (x < width) writer.put(o0 + x * B, ty[y0[x]] + c.at(x >> 1) + d0);
        }
    }
}

template <typename Writer>
void yuvConvertWith(const Writer writer, const velora::yuv420::Picture& p, int32_t from) {
    using velora::yuv420::Chroma;
    switch (p.chroma) {
        case Chroma::kPlanar:
            yuvConvertPicture(writer, p, YuvPlanarChroma{p.chroma0, p.chroma1, p.chromaLineSize, p.table}, from);
            break;
        case Chroma::kUFirst:
            yuvConvertPicture(writer, p, YuvSemiChroma<0>{p.chroma0, p.chromaLineSize, p.table}, from);
            break;
        case Chroma::kVFirst:
            yuvConvertPicture(writer, p, YuvSemiChroma<1>{p.chroma0, p.chromaLineSize, p.table}, from);
            break;
    }
}

velora::yuv420::Picture yuvPicture(velora::yuv420::Output output, velora::yuv420::Chroma chroma, uint8_t* dst,
                                   const uint8_t* y, const uint8_t* c0, const uint8_t* c1, int32_t width,
                                   int32_t height, int32_t yLineSize, int32_t cLineSize, int32_t dstLineSize,
                                   const uint32_t* table, int32_t dither) {
    const ptrdiff_t bytes = output == velora::yuv420::Output::kRgb565 ? 2 : 4;
    velora::yuv420::Picture p;
    p.dst = dst;
    p.dstStride = static_cast<ptrdiff_t>(dstLineSize) / bytes * bytes;
    p.luma = y;
    p.lumaLineSize = yLineSize;
    p.chroma0 = c0;
    p.chroma1 = c1;
    p.chromaLineSize = cLineSize;
    p.width = width;
    p.height = height;
    p.output = output;
    p.chroma = chroma;
    p.ditherPhase = dither;
    p.table = table;
    return p;
}

void yuvConvertChecked(const velora::yuv420::Picture& p) {
    const bool planar = p.chroma == velora::yuv420::Chroma::kPlanar;
    if (p.dst == nullptr || p.luma == nullptr || p.chroma0 == nullptr || (planar && p.chroma1 == nullptr) ||
        p.table == nullptr || p.width <= 0 || p.height <= 0) {
        return;
    }
    velora::yuv420::convert(p, true);
}

}  // namespace

namespace velora::yuv420 {

void convert(const Picture& picture, bool vectors) {
    // The kernels compute the built-in table's entries, not another table's.
    const int32_t from = vectors && picture.table == yuv2rgb565_table ? convertLeadingColumns(picture) : 0;
    if (from >= picture.width) return;
    switch (picture.output) {
        case Output::kRgb565:
            yuvConvertWith(YuvWriteRgb565{picture.ditherPhase}, picture, from);
            break;
        case Output::kRgba:
            yuvConvertWith(YuvWriteRgb8888<false, 255>{}, picture, from);
            break;
        case Output::kBgra:
            yuvConvertWith(YuvWriteRgb8888<true, 255>{}, picture, from);
            break;
        case Output::kBgraAlphaZero:
            yuvConvertWith(YuvWriteRgb8888<true, 0>{}, picture, from);
            break;
    }
}

}  // namespace velora::yuv420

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
    using namespace velora::yuv420;
    yuvConvertChecked(yuvPicture(Output::kRgb565, Chroma::kPlanar, dst, y, u, v, width, height, yLineSize, uvLineSize,
                                 dstLineSize, table, dither));
}

void yuv420_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                      int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize, const uint32_t* table,
                      int32_t /*unused*/, int32_t blueFirst) {
    using namespace velora::yuv420;
    yuvConvertChecked(yuvPicture(blueFirst != 0 ? Output::kBgra : Output::kRgba, Chroma::kPlanar, dst, y, u, v, width,
                                 height, yLineSize, uvLineSize, dstLineSize, table, 0));
}

void yuv420semi_2_rgb565(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                         int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                         const uint32_t* table, int32_t dither) {
    using namespace velora::yuv420;
    yuvConvertChecked(yuvPicture(Output::kRgb565, vFirst != 0 ? Chroma::kVFirst : Chroma::kUFirst, dst, y, uv, nullptr,
                                 width, height, yLineSize, uvLineSize, dstLineSize, table, dither));
}

void yuv420semi_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                          int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                          const uint32_t* table, int32_t /*unused*/, int32_t blueFirst) {
    using namespace velora::yuv420;
    yuvConvertChecked(yuvPicture(blueFirst != 0 ? Output::kBgraAlphaZero : Output::kRgba,
                                 vFirst != 0 ? Chroma::kVFirst : Chroma::kUFirst, dst, y, uv, nullptr, width, height,
                                 yLineSize, uvLineSize, dstLineSize, table, 0));
}

}  // extern "C"
