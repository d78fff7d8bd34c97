// Vector kernels of the YUV 4:2:0 converters, compiled once per instruction
// set and chosen at run time for the CPU. Each step converts one vector of
// 16-bit lanes of pixels in both rows of a row pair: the luma entries come from
// integer formulas instead of table lookups, the chroma entries of the step's
// pairs are computed once in 32-bit lanes and spread over both pixels of each
// pair; channels are kept apart, so the packed sum's range check becomes a
// saturating narrowing. The results equal the scalar code's byte for byte.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ostreo/r2/src/yuv2rgb/yuv2rgb_vector.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "ostreo/r2/src/yuv2rgb/yuv2rgb_rows.h"

HWY_BEFORE_NAMESPACE();
namespace velora::yuv420 {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_SCALAR
// One lane per vector gains nothing over the scalar code.
int32_t LeadingColumns(const Picture& /*picture*/) { return 0; }
#else
namespace hn = hwy::HWY_NAMESPACE;

using DI16 = hn::ScalableTag<int16_t>;
using DU16 = hn::RebindToUnsigned<DI16>;
using DI32 = hn::Repartition<int32_t, DI16>;  // one lane per chroma pair of a step
using DU32 = hn::RebindToUnsigned<DI32>;
using DLumaBytes = hn::Rebind<uint8_t, DI16>;
using DChromaBytes = hn::Rebind<uint8_t, DI32>;
using DChromaPairs = hn::Rebind<uint16_t, DI32>;
using DChromaPairBytes = hn::Repartition<uint8_t, DChromaPairs>;
using DOutputBytes = hn::Repartition<uint8_t, DU16>;
using VI16 = hn::Vec<DI16>;
using VI32 = hn::Vec<DI32>;

// Chroma contributions of a step, one lane per pixel, with the luma bias
// and the row's dither folded in.
struct ChromaLanes {
    VI16 blue, red, greenHalf;
};

// x of each 32-bit lane (it fits 16 bits) in both 16-bit halves: the value of
// a chroma pair for its even and odd pixel.
HWY_INLINE VI16 SpreadPairs(VI32 x) {
    const DU32 du32;
    const auto u = hn::BitCast(du32, x);
    return hn::BitCast(DI16(), hn::Or(hn::And(u, hn::Set(du32, 0xFFFFu)), hn::ShiftLeft<16>(u)));
}

HWY_INLINE VI32 Contribution(VI32 c, const RoundFormula& f) {
    const DI32 d;
    return hn::ShiftRightSame(hn::Add(hn::Mul(c, hn::Set(d, f.mul)), hn::Set(d, f.add)), f.shift);
}

template <Chroma kChroma>
HWY_INLINE void LoadChroma(const uint8_t* HWY_RESTRICT c0, const uint8_t* HWY_RESTRICT c1, ptrdiff_t cx, VI32& u,
                           VI32& v) {
    const DI32 d;
    if constexpr (kChroma == Chroma::kPlanar) {
        u = hn::PromoteTo(d, hn::LoadU(DChromaBytes(), c0 + cx));
        v = hn::PromoteTo(d, hn::LoadU(DChromaBytes(), c1 + cx));
    } else {
        // Little-endian pairs: the first byte is the low half.
        const auto pairs = hn::PromoteTo(d, hn::BitCast(DChromaPairs(), hn::LoadU(DChromaPairBytes(), c0 + 2 * cx)));
        const VI32 first = hn::And(pairs, hn::Set(d, 0xFF));
        const VI32 second = hn::ShiftRight<8>(pairs);
        u = kChroma == Chroma::kUFirst ? first : second;
        v = kChroma == Chroma::kUFirst ? second : first;
    }
}

// Converts one row of a step: `luma` and `out` at the step's first pixel.
template <Output kOut>
HWY_INLINE void ConvertRow(const uint8_t* HWY_RESTRICT luma, uint8_t* HWY_RESTRICT out, const ChromaLanes& c) {
    const DI16 di16;
    const DU16 du16;
    const auto y = hn::PromoteTo(du16, hn::LoadU(DLumaBytes(), luma));
    const auto clamped = hn::Min(y, hn::Set(du16, 239));
    const auto lumaProduct = hn::Add(hn::Mul(clamped, hn::Set(du16, kLumaMul)), hn::Set(du16, kLumaAdd));
    const VI16 lumaBlue = hn::BitCast(di16, hn::ShiftRight<kLumaShift>(lumaProduct));
    const VI16 lumaRed = hn::Max(lumaBlue, hn::Set(di16, kLumaBias));
    const auto fromSixteen = hn::ShiftLeft<2>(hn::Sub(hn::Max(clamped, hn::Set(du16, 16)), hn::Set(du16, 16)));
    const VI16 lumaGreen = hn::MulFixedPoint15(hn::BitCast(di16, fromSixteen), hn::Set(di16, kLumaGreenFixed));
    const VI16 blue = hn::Add(lumaBlue, c.blue);
    const VI16 red = hn::Add(lumaRed, c.red);
    const VI16 green = hn::ShiftRight<1>(hn::Add(lumaGreen, c.greenHalf));
    if constexpr (kOut == Output::kRgb565) {
        const VI16 zero = hn::Zero(di16), top = hn::Set(di16, 255);
        const auto r = hn::BitCast(du16, hn::Min(hn::Max(red, zero), top));
        const auto g = hn::BitCast(du16, hn::Min(hn::Max(green, zero), top));
        const auto b = hn::BitCast(du16, hn::Min(hn::Max(blue, zero), top));
        const auto word = hn::Or(hn::Or(hn::ShiftLeft<8>(hn::And(r, hn::Set(du16, 0xF8))),
                                        hn::ShiftLeft<3>(hn::And(g, hn::Set(du16, 0xFC)))),
                                 hn::ShiftRight<3>(b));
        hn::StoreU(hn::BitCast(DOutputBytes(), word), DOutputBytes(), out);
    } else {
        const DLumaBytes d8;
        const auto r = hn::DemoteTo(d8, red);
        const auto g = hn::DemoteTo(d8, green);
        const auto b = hn::DemoteTo(d8, blue);
        const auto a = hn::Set(d8, kOut == Output::kBgraAlphaZero ? 0 : 255);
        if constexpr (kOut == Output::kRgba) {
            hn::StoreInterleaved4(r, g, b, a, d8, out);
        } else {
            hn::StoreInterleaved4(b, g, r, a, d8, out);
        }
    }
}

template <Output kOut, Chroma kChroma>
int32_t ConvertColumns(const Picture& p) {
    const DI16 di16;
    const DI32 di32;
    const auto step = static_cast<int32_t>(hn::Lanes(di16));
    const int32_t columns = p.width / step * step;
    if (columns == 0) return 0;
    constexpr int32_t kBytes = kOut == Output::kRgb565 ? 2 : 4;
    // Dither of the even and odd pixels of the top and bottom row, in half
    // steps for green; zero for the 32-bit outputs.
    const int32_t* offsets = kDitherOffsets[p.ditherPhase & 3];
    const bool dither = kOut == Output::kRgb565;
    auto pairOf = [&](int32_t even, int32_t odd) {
        const uint32_t packed = dither ? (static_cast<uint32_t>(even) | (static_cast<uint32_t>(odd) << 16)) : 0u;
        return hn::BitCast(di16, hn::Set(DU32(), packed));
    };
    const VI16 dither0 = pairOf(offsets[0], offsets[1]), dither1 = pairOf(offsets[2], offsets[3]);
    const VI16 dither0Half = hn::Add(dither0, dither0), dither1Half = hn::Add(dither1, dither1);
    const VI32 half = hn::Set(di32, 128), bias = hn::Set(di32, kLumaBias);
    for (int32_t row = 0; row < p.height; row += 2) {
        const uint8_t* HWY_RESTRICT y0 = p.luma + static_cast<ptrdiff_t>(row) * p.lumaLineSize;
        const uint8_t* HWY_RESTRICT y1 = y0 + p.lumaLineSize;
        uint8_t* HWY_RESTRICT o0 = p.dst + static_cast<ptrdiff_t>(row) * p.dstStride;
        uint8_t* HWY_RESTRICT o1 = o0 + p.dstStride;
        const ptrdiff_t chromaRow = static_cast<ptrdiff_t>(row / 2) * p.chromaLineSize;
        const uint8_t* HWY_RESTRICT c0 = p.chroma0 + chromaRow;
        const uint8_t* HWY_RESTRICT c1 = kChroma == Chroma::kPlanar ? p.chroma1 + chromaRow : c0;
        const bool pair = row + 1 < p.height;
        for (int32_t x = 0; x < columns; x += step) {
            VI32 u, v;
            LoadChroma<kChroma>(c0, c1, x / 2, u, v);
            u = hn::Sub(u, half);
            v = hn::Sub(v, half);
            const VI16 blue = SpreadPairs(hn::Sub(Contribution(u, kBlueOfU), bias));
            const VI16 red = SpreadPairs(hn::Sub(Contribution(v, kRedOfV), bias));
            const VI16 green = SpreadPairs(hn::Add(Contribution(u, kGreenOfU), Contribution(v, kGreenOfV)));
            ConvertRow<kOut>(y0 + x, o0 + static_cast<ptrdiff_t>(x) * kBytes,
                             {hn::Add(blue, dither0), hn::Add(red, dither0), hn::Add(green, dither0Half)});
            if (pair) {
                ConvertRow<kOut>(y1 + x, o1 + static_cast<ptrdiff_t>(x) * kBytes,
                                 {hn::Add(blue, dither1), hn::Add(red, dither1), hn::Add(green, dither1Half)});
            }
        }
    }
    return columns;
}

template <Output kOut>
int32_t ConvertColumnsOf(const Picture& p) {
    switch (p.chroma) {
        case Chroma::kPlanar:
            return ConvertColumns<kOut, Chroma::kPlanar>(p);
        case Chroma::kUFirst:
            return ConvertColumns<kOut, Chroma::kUFirst>(p);
        case Chroma::kVFirst:
            return ConvertColumns<kOut, Chroma::kVFirst>(p);
    }
    return 0;
}

int32_t LeadingColumns(const Picture& p) {
    if constexpr (std::endian::native != std::endian::little) return 0;
    switch (p.output) {
        case Output::kRgb565:
            return ConvertColumnsOf<Output::kRgb565>(p);
        case Output::kRgba:
            return ConvertColumnsOf<Output::kRgba>(p);
        case Output::kBgra:
            return ConvertColumnsOf<Output::kBgra>(p);
        case Output::kBgraAlphaZero:
            return ConvertColumnsOf<Output::kBgraAlphaZero>(p);
    }
    return 0;
}
#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace velora::yuv420
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velora::yuv420 {

HWY_EXPORT(LeadingColumns);

int32_t convertLeadingColumns(const Picture& picture) { return HWY_DYNAMIC_DISPATCH(LeadingColumns)(picture); }

}  // namespace velora::yuv420
#endif
