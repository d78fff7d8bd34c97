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

// The three channels of luma samples `y` with the chroma of their pairs.
HWY_INLINE void Channels(hn::Vec<DU16> y, const ChromaLanes& c, VI16& blue, VI16& red, VI16& green) {
    const DI16 di16;
    const DU16 du16;
    const auto clamped = hn::Min(y, hn::Set(du16, 239));
    const auto lumaProduct = hn::Add(hn::Mul(clamped, hn::Set(du16, kLumaMul)), hn::Set(du16, kLumaAdd));
    const VI16 lumaBlue = hn::BitCast(di16, hn::ShiftRight<kLumaShift>(lumaProduct));
    const VI16 lumaRed = hn::Max(lumaBlue, hn::Set(di16, kLumaBias));
    const auto fromSixteen = hn::ShiftLeft<2>(hn::Sub(hn::Max(clamped, hn::Set(du16, 16)), hn::Set(du16, 16)));
    const VI16 lumaGreen = hn::MulFixedPoint15(hn::BitCast(di16, fromSixteen), hn::Set(di16, kLumaGreenFixed));
    blue = hn::Add(lumaBlue, c.blue);
    red = hn::Add(lumaRed, c.red);
    green = hn::ShiftRight<1>(hn::Add(lumaGreen, c.greenHalf));
}

// Converts one row of a step: `luma` and `out` at the step's first pixel.
template <Output kOut>
HWY_INLINE void ConvertRow(const uint8_t* HWY_RESTRICT luma, uint8_t* HWY_RESTRICT out, const ChromaLanes& c) {
    const DI16 di16;
    const DU16 du16;
    VI16 blue, red, green;
    Channels(hn::PromoteTo(du16, hn::LoadU(DLumaBytes(), luma)), c, blue, red, green);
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

// Dither of the even and odd pixels of the top (`position` 0) or bottom (2)
// row of a block, alternating over the lanes; zero for the 32-bit outputs.
template <Output kOut>
HWY_INLINE VI16 DitherLanes(int32_t phase, int32_t position) {
    const int32_t* offsets = kDitherOffsets[phase & 3];
    const uint32_t packed =
        kOut == Output::kRgb565
            ? (static_cast<uint32_t>(offsets[position]) | (static_cast<uint32_t>(offsets[position + 1]) << 16))
            : 0u;
    return hn::BitCast(DI16(), hn::Set(DU32(), packed));
}

template <Output kOut, Chroma kChroma>
int32_t ConvertColumns(const Picture& p) {
    const DI16 di16;
    const DI32 di32;
    const auto step = static_cast<int32_t>(hn::Lanes(di16));
    const int32_t columns = p.width / step * step;
    if (columns == 0) return 0;
    constexpr int32_t kBytes = kOut == Output::kRgb565 ? 2 : 4;
    const VI16 dither0 = DitherLanes<kOut>(p.ditherPhase, 0), dither1 = DitherLanes<kOut>(p.ditherPhase, 2);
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

#if HWY_TARGET == HWY_AVX2
// 32-bit outputs on AVX2, 32 pixels of each row per step. The instructions
// work within 128-bit halves, so the lanes are kept in that order throughout:
// widening the luma bytes per half puts pixels 0-7 and 16-23 in one vector,
// 8-15 and 24-31 in the other, the chroma is spread the same way, and the
// saturating narrowing puts them back in order. This saves the cross-half
// moves the portable narrowing and interleaving need in every step.
HWY_INLINE __m256i ChromaInOrder(VI32 first, VI32 second) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(first.raw, second.raw), 0xD8);
}

template <Output kOut>
HWY_INLINE void ConvertRow32(const uint8_t* HWY_RESTRICT luma, uint8_t* HWY_RESTRICT out, const ChromaLanes& low,
                             const ChromaLanes& high) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma));
    const __m256i zero = _mm256_setzero_si256();
    VI16 blueLow, redLow, greenLow, blueHigh, redHigh, greenHigh;
    Channels(hn::Vec<DU16>{_mm256_unpacklo_epi8(y, zero)}, low, blueLow, redLow, greenLow);
    Channels(hn::Vec<DU16>{_mm256_unpackhi_epi8(y, zero)}, high, blueHigh, redHigh, greenHigh);
    const __m256i r = _mm256_packus_epi16(redLow.raw, redHigh.raw);
    const __m256i g = _mm256_packus_epi16(greenLow.raw, greenHigh.raw);
    const __m256i b = _mm256_packus_epi16(blueLow.raw, blueHigh.raw);
    auto* dst = reinterpret_cast<__m256i*>(out);
    if constexpr (kOut == Output::kRgb565) {
        // Low byte: green bits 2-4 over blue bits 3-7; high byte: red bits
        // 3-7 over green bits 5-7. Shifts are 16-bit, hence the masks.
        const __m256i lowByte =
            _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(g, 3), _mm256_set1_epi8(static_cast<char>(0xE0))),
                            _mm256_and_si256(_mm256_srli_epi16(b, 3), _mm256_set1_epi8(0x1F)));
        const __m256i highByte = _mm256_or_si256(_mm256_and_si256(r, _mm256_set1_epi8(static_cast<char>(0xF8))),
                                                 _mm256_and_si256(_mm256_srli_epi16(g, 5), _mm256_set1_epi8(0x07)));
        // Pixels 0-7 | 16-23 and 8-15 | 24-31.
        const __m256i wordsLow = _mm256_unpacklo_epi8(lowByte, highByte);
        const __m256i wordsHigh = _mm256_unpackhi_epi8(lowByte, highByte);
        _mm256_storeu_si256(dst, _mm256_permute2x128_si256(wordsLow, wordsHigh, 0x20));
        _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(wordsLow, wordsHigh, 0x31));
        return;
    }
    const __m256i a = _mm256_set1_epi8(static_cast<char>(kOut == Output::kBgraAlphaZero ? 0 : 255));
    const __m256i first = kOut == Output::kRgba ? r : b, third = kOut == Output::kRgba ? b : r;
    const __m256i firstGreenLow = _mm256_unpacklo_epi8(first, g), firstGreenHigh = _mm256_unpackhi_epi8(first, g);
    const __m256i thirdAlphaLow = _mm256_unpacklo_epi8(third, a), thirdAlphaHigh = _mm256_unpackhi_epi8(third, a);
    // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
    const __m256i p0 = _mm256_unpacklo_epi16(firstGreenLow, thirdAlphaLow);
    const __m256i p1 = _mm256_unpackhi_epi16(firstGreenLow, thirdAlphaLow);
    const __m256i p2 = _mm256_unpacklo_epi16(firstGreenHigh, thirdAlphaHigh);
    const __m256i p3 = _mm256_unpackhi_epi16(firstGreenHigh, thirdAlphaHigh);
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

template <Output kOut, Chroma kChroma>
int32_t ConvertColumns32(const Picture& p) {
    const DI32 di32;
    const int32_t columns = p.width / 32 * 32;
    if (columns == 0) return 0;
    const VI32 half = hn::Set(di32, 128), bias = hn::Set(di32, kLumaBias);
    constexpr int32_t kBytes = kOut == Output::kRgb565 ? 2 : 4;
    const VI16 dither0 = DitherLanes<kOut>(p.ditherPhase, 0), dither1 = DitherLanes<kOut>(p.ditherPhase, 2);
    auto withDither = [](const ChromaLanes& c, VI16 dither) {
        if constexpr (kOut != Output::kRgb565) return c;
        return ChromaLanes{hn::Add(c.blue, dither), hn::Add(c.red, dither),
                           hn::Add(c.greenHalf, hn::Add(dither, dither))};
    };
    auto lanes = [](__m256i inOrder, bool highHalf) {
        return VI16{highHalf ? _mm256_unpackhi_epi16(inOrder, inOrder) : _mm256_unpacklo_epi16(inOrder, inOrder)};
    };
    for (int32_t row = 0; row < p.height; row += 2) {
        const uint8_t* HWY_RESTRICT y0 = p.luma + static_cast<ptrdiff_t>(row) * p.lumaLineSize;
        const uint8_t* HWY_RESTRICT y1 = y0 + p.lumaLineSize;
        uint8_t* HWY_RESTRICT o0 = p.dst + static_cast<ptrdiff_t>(row) * p.dstStride;
        uint8_t* HWY_RESTRICT o1 = o0 + p.dstStride;
        const ptrdiff_t chromaRow = static_cast<ptrdiff_t>(row / 2) * p.chromaLineSize;
        const uint8_t* HWY_RESTRICT c0 = p.chroma0 + chromaRow;
        const uint8_t* HWY_RESTRICT c1 = kChroma == Chroma::kPlanar ? p.chroma1 + chromaRow : c0;
        const bool pair = row + 1 < p.height;
        for (int32_t x = 0; x < columns; x += 32) {
            VI32 u0, v0, u1, v1;
            LoadChroma<kChroma>(c0, c1, x / 2, u0, v0);
            LoadChroma<kChroma>(c0, c1, x / 2 + 8, u1, v1);
            u0 = hn::Sub(u0, half);
            v0 = hn::Sub(v0, half);
            u1 = hn::Sub(u1, half);
            v1 = hn::Sub(v1, half);
            const __m256i blue =
                ChromaInOrder(hn::Sub(Contribution(u0, kBlueOfU), bias), hn::Sub(Contribution(u1, kBlueOfU), bias));
            const __m256i red =
                ChromaInOrder(hn::Sub(Contribution(v0, kRedOfV), bias), hn::Sub(Contribution(v1, kRedOfV), bias));
            const __m256i green = ChromaInOrder(hn::Add(Contribution(u0, kGreenOfU), Contribution(v0, kGreenOfV)),
                                                hn::Add(Contribution(u1, kGreenOfU), Contribution(v1, kGreenOfV)));
            const ChromaLanes low{lanes(blue, false), lanes(red, false), lanes(green, false)};
            const ChromaLanes high{lanes(blue, true), lanes(red, true), lanes(green, true)};
            ConvertRow32<kOut>(y0 + x, o0 + static_cast<ptrdiff_t>(x) * kBytes, withDither(low, dither0),
                               withDither(high, dither0));
            if (pair) {
                ConvertRow32<kOut>(y1 + x, o1 + static_cast<ptrdiff_t>(x) * kBytes, withDither(low, dither1),
                                   withDither(high, dither1));
            }
        }
    }
    return columns;
}
#endif  // HWY_TARGET == HWY_AVX2

template <Output kOut>
int32_t ConvertColumnsOf(const Picture& p) {
#if HWY_TARGET == HWY_AVX2
    {
        switch (p.chroma) {
            case Chroma::kPlanar:
                return ConvertColumns32<kOut, Chroma::kPlanar>(p);
            case Chroma::kUFirst:
                return ConvertColumns32<kOut, Chroma::kUFirst>(p);
            case Chroma::kVFirst:
                return ConvertColumns32<kOut, Chroma::kVFirst>(p);
        }
        return 0;
    }
#endif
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
