#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"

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

// Offsets per phase: top-left, top-right, bottom-left, bottom-right.
constexpr uint32_t kYuvDitherOffsets[4][4] = {{0, 6, 4, 2}, {2, 4, 6, 0}, {4, 2, 0, 6}, {6, 0, 2, 4}};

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

// Four pixels at a time with GCC vector extensions (sixteen-byte lanes, the
// baseline width), the same packed sums as the table: the luma entries are
// computed in the lanes by integer formulas that give every table entry
// exactly (checked below at compile time), so no per-pixel gather is needed.
// The scalar loop stays for the tail of a row and big-endian machines.
using YuvU32x4 = uint32_t __attribute__((vector_size(16)));
using YuvI32x4 = int32_t __attribute__((vector_size(16)));
using YuvU16x4 = uint16_t __attribute__((vector_size(8)));

// round(c * k) of the table, as (k * mul + add) >> shift.
struct YuvRoundFormula {
    int32_t mul, add, shift;
    constexpr int32_t at(int32_t k) const { return (k * mul + add) >> shift; }
};
constexpr YuvRoundFormula kYuvLumaBlue{1192, 509, 10};         // 1.164 (y - 16)
constexpr YuvRoundFormula kYuvLumaGreenHalf{19071, 4093, 13};  // 2 x 1.164 (y - 16)
constexpr YuvRoundFormula kYuvBlueOfU{4047, 1021, 11};         // 1.976 u
constexpr YuvRoundFormula kYuvGreenOfU{-6275, 4093, 13};       // -2 x 0.383 u
constexpr YuvRoundFormula kYuvRedOfV{26149, 8209, 14};         // 1.596 v
constexpr YuvRoundFormula kYuvGreenOfV{-26641, 8189, 14};      // -2 x 0.813 v

constexpr uint32_t yuvLumaEntryByFormula(int32_t y) {
    const int32_t k = (y > 239 ? 239 : y) - 16;
    const int32_t blue = kYuvLumaBlue.at(k);
    if (k < 0) return yuvTablePack(blue, 0, 1024);
    return yuvTablePack(blue, blue, 1024 + kYuvLumaGreenHalf.at(k));
}

constexpr bool yuvFormulasMatchTheTable() {
    for (int32_t i = 0; i < 256; ++i) {
        if (yuvLumaEntryByFormula(i) != yuvTableEntry(i)) return false;
        const int32_t c = i - 128;
        if (yuvTablePack(512 + kYuvBlueOfU.at(c), 0, kYuvGreenOfU.at(c)) != yuvTableEntry(256 + i)) return false;
        if (yuvTablePack(0, 512 + kYuvRedOfV.at(c), kYuvGreenOfV.at(c)) != yuvTableEntry(512 + i)) return false;
    }
    return true;
}
static_assert(yuvFormulasMatchTheTable(), "the lane formulas must give the table's entries");

inline YuvU32x4 yuvLumaEntries(YuvI32x4 y) {
    const YuvI32x4 k = (y > 239 ? YuvI32x4{} + 239 : y) - 16;
    const YuvI32x4 blue = (k * kYuvLumaBlue.mul + kYuvLumaBlue.add) >> kYuvLumaBlue.shift;
    const YuvI32x4 green = (k * kYuvLumaGreenHalf.mul + kYuvLumaGreenHalf.add) >> kYuvLumaGreenHalf.shift;
    const YuvI32x4 dark = k < 0;  // all ones where luma is below 16
    const auto red = reinterpret_cast<const YuvU32x4&>(blue) & ~reinterpret_cast<const YuvU32x4&>(dark);
    const YuvI32x4 greenOrNone = green & ~dark;
    return reinterpret_cast<const YuvU32x4&>(blue) + (red << 11) +
           (reinterpret_cast<const YuvU32x4&>(greenOrNone) + 1024) * (1u << 21);
}

// yuvSaturate without its in-range shortcut: the same kept bits.
inline YuvU32x4 yuvSaturateLanes(YuvU32x4 s) {
    const YuvU32x4 high = (s & 0x80100200u) | ((s >> 1) & 0x200u);
    const YuvU32x4 over = ((s & 0x40080100u) | ((s >> 2) & 0x100u)) & (high >> 1);
    const YuvU32x4 keep = (high >> 1) - (high >> 9);
    const YuvU32x4 full = over - (over >> 8);
    return (s & keep) | full;
}

inline YuvI32x4 yuvLoadLuma(const uint8_t* p) { return YuvI32x4{p[0], p[1], p[2], p[3]}; }

struct YuvWriteRgb565 {
    static constexpr int kBytes = 2;
    int32_t phase;
    // Packed offset of a block position (0 top-left ... 3 bottom-right).
    uint32_t dither(int pos) const { return yuvDitherConstant(kYuvDitherOffsets[phase & 3][pos]); }
    void put(uint8_t* p, uint32_t s) const {
        const uint32_t t = yuvSaturate(s);
        const auto word = static_cast<uint16_t>(((t >> 3) & 0xF800u) | ((t >> 19) & 0x07E0u) | ((t >> 3) & 0x001Fu));
        std::memcpy(p, &word, sizeof word);
    }
    static void putLanes(uint8_t* p, YuvU32x4 s) {
        const YuvU32x4 t = yuvSaturateLanes(s);
        const YuvU16x4 words =
            __builtin_convertvector(((t >> 3) & 0xF800u) | ((t >> 19) & 0x07E0u) | ((t >> 3) & 0x001Fu), YuvU16x4);
        std::memcpy(p, &words, sizeof words);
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
    static void putLanes(uint8_t* p, YuvU32x4 s) {
        const YuvU32x4 t = yuvSaturateLanes(s);
        const YuvU32x4 r = (t >> 11) & 0xFFu, g = (t >> 22) & 0xFFu, b = t & 0xFFu;
        const YuvU32x4 first = BlueFirst ? b : r, third = BlueFirst ? r : b;
        const YuvU32x4 words = first | (g << 8) | (third << 16) | (uint32_t{Alpha} << 24);
        std::memcpy(p, &words, sizeof words);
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

// Walks the picture in row pairs and column pairs; a lone last column takes
// the left-hand offsets of its pair, a lone last row the top-row ones.
template <typename Writer, typename Chroma>
void yuvConvertPicture(const Writer writer, uint8_t* dst, const uint8_t* y, const Chroma chroma, int32_t width,
                       int32_t height, int32_t yLineSize, int32_t dstLineSize, const uint32_t* table) {
    if (dst == nullptr || y == nullptr || table == nullptr || width <= 0 || height <= 0) return;
    constexpr int B = Writer::kBytes;
    const ptrdiff_t dstStride = static_cast<ptrdiff_t>(dstLineSize / B) * B;
    const uint32_t d0 = writer.dither(0), d1 = writer.dither(1), d2 = writer.dither(2), d3 = writer.dither(3);
    const uint32_t* __restrict ty = table;
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* __restrict y0 = y + static_cast<ptrdiff_t>(row) * yLineSize;
        uint8_t* __restrict o0 = dst + static_cast<ptrdiff_t>(row) * dstStride;
        const typename Chroma::Row c = chroma.row(row / 2);
        int32_t x = 0;
        if (row + 1 < height) {
            const uint8_t* __restrict y1 = y0 + yLineSize;
            uint8_t* __restrict o1 = o0 + dstStride;
            if constexpr (std::endian::native == std::endian::little) {
                const YuvU32x4 dither0{d0, d1, d0, d1};
                const YuvU32x4 dither1{d2, d3, d2, d3};
                for (; x + 4 <= width; x += 4) {
                    const ptrdiff_t cx = x >> 1;
                    const uint32_t c0 = c.at(cx), c1 = c.at(cx + 1);
                    const YuvU32x4 uv{c0, c0, c1, c1};
                    Writer::putLanes(o0 + x * B, yuvLumaEntries(yuvLoadLuma(y0 + x)) + uv + dither0);
                    Writer::putLanes(o1 + x * B, yuvLumaEntries(yuvLoadLuma(y1 + x)) + uv + dither1);
                }
            }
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
