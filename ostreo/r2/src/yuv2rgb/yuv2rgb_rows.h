#pragma once

// Private to the YUV 4:2:0 converters (yuv2rgb.cpp, yuv2rgb_vector.cpp and
// their tests): one picture to convert, the scalar and vector walks over it,
// and the integer formulas the vector lanes use in place of table lookups.
// Stateless and callable from any thread.

#include <cstddef>
#include <cstdint>

namespace velora::yuv420 {

enum class Output : int32_t {
    kRgb565,
    kRgba,           // R, G, B, 255
    kBgra,           // B, G, R, 255
    kBgraAlphaZero,  // B, G, R, 0
};

enum class Chroma : int32_t {
    kPlanar,  // `chroma0` U, `chroma1` V, both of `chromaLineSize`
    kUFirst,  // `chroma0` interleaved U, V (NV12)
    kVFirst,  // `chroma0` interleaved V, U (NV21)
};

// Checked by the caller: pointers set, width and height positive. The output
// row stride is in bytes and a whole number of pixels.
struct Picture {
    uint8_t* dst = nullptr;
    ptrdiff_t dstStride = 0;
    const uint8_t* luma = nullptr;
    ptrdiff_t lumaLineSize = 0;
    const uint8_t* chroma0 = nullptr;
    const uint8_t* chroma1 = nullptr;
    ptrdiff_t chromaLineSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    Output output = Output::kRgba;
    Chroma chroma = Chroma::kPlanar;
    int32_t ditherPhase = 0;  // RGB565 only; low two bits
    // The scalar code's table; the vector kernels compute the built-in
    // table's entries and run only when this is that table.
    const uint32_t* table = nullptr;
};

// Converts every pixel. With `vectors` false only the scalar code runs: the
// reference the vector kernels are tested against.
void convert(const Picture& picture, bool vectors);

// Converts columns [0, n) of every row with the widest vector kernel this CPU
// runs and returns n, an even number (0 when the rows are too narrow).
int32_t convertLeadingColumns(const Picture& picture);

// Dither offsets per phase: top-left, top-right, bottom-left, bottom-right.
inline constexpr int32_t kDitherOffsets[4][4] = {{0, 6, 4, 2}, {2, 4, 6, 0}, {4, 2, 0, 6}, {6, 0, 2, 4}};

// round(c * k) of the table, as (c * mul + add) >> shift in 32-bit lanes.
struct RoundFormula {
    int32_t mul, add, shift;
    constexpr int32_t at(int32_t c) const { return (c * mul + add) >> shift; }
};
inline constexpr RoundFormula kBlueOfU{4047, 1021, 11};     // 1.976 (u - 128)
inline constexpr RoundFormula kGreenOfU{-6275, 4093, 13};   // -2 x 0.383 (u - 128)
inline constexpr RoundFormula kRedOfV{26149, 8209, 14};     // 1.596 (v - 128)
inline constexpr RoundFormula kGreenOfV{-26641, 8189, 14};  // -2 x 0.813 (v - 128)

// Luma in 16-bit lanes. Blue: ((y * 149 + 111) >> 7) - 19 for y clamped to
// 239, unsigned (the product passes 32767). Red: the same with luma below 16
// raised to 16, where it is 0. Green in half steps: the rounding 15-bit fixed
// point product (a * b + 2^14) >> 15 of a = 4 (y - 16), y clamped to 16..239,
// and b = 19071.
inline constexpr int32_t kLumaMul = 149, kLumaAdd = 111, kLumaShift = 7, kLumaBias = 19;
inline constexpr int32_t kLumaGreenFixed = 19071;

constexpr int32_t lumaBlueByFormula(int32_t y) {
    const int32_t c = y > 239 ? 239 : y;
    return ((c * kLumaMul + kLumaAdd) >> kLumaShift) - kLumaBias;
}
constexpr int32_t lumaGreenByFormula(int32_t y) {
    const int32_t c = y > 239 ? 239 : (y < 16 ? 16 : y);
    return (4 * (c - 16) * kLumaGreenFixed + (1 << 14)) >> 15;
}

}  // namespace velora::yuv420
