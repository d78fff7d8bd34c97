/*
 * Checks that the vector kernels behind velora::yuv420::convert give the same bytes as its scalar
 * path, and that yuv420_2_rgb8888 honours a table passed by the caller. Planes are made once per
 * size and fill, then converted for each output layout: first without vectors as the reference,
 * then once per Highway target with the kernel choice overridden. Whole output buffers are
 * compared, so a write into the row padding fails too. All samples of a test come from one
 * generator, so the order of draws decides the picture.
 */
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"
#include "ostreo/r2/src/yuv2rgb/yuv2rgb_rows.h"

namespace {

using velora::yuv420::Chroma;
using velora::yuv420::Output;
using velora::yuv420::Picture;

enum class SampleFill { kRandom, kSaturated, kBoundaries };

// Samples of a picture in every layout: planar with padded rows, and the same
// chroma interleaved both ways.
struct TestPlanes {
    int width = 0, height = 0;
    int lumaLineSize = 0, chromaLineSize = 0, semiLineSize = 0;
    std::vector<uint8_t> y, u, v, uv, vu;
};

uint8_t drawSample(SampleFill fill, std::mt19937& rng) {
    // Where the table's clamps and the saturation change over.
    static constexpr uint8_t kBoundaries[] = {0, 1, 15, 16, 17, 127, 128, 129, 235, 238, 239, 240, 254, 255};
    switch (fill) {
        case SampleFill::kRandom:
            return static_cast<uint8_t>(rng());
        case SampleFill::kSaturated:
            return (rng() & 1) != 0 ? 255 : 0;
        case SampleFill::kBoundaries:
            return kBoundaries[rng() % std::size(kBoundaries)];
    }
    // Reached only for a value outside the enumerators.
    return 0;
}

TestPlanes makeTestPlanes(int width, int height, SampleFill fill, std::mt19937& rng) {
    TestPlanes p;
    p.width = width;
    p.height = height;
    // Chroma is halved in both directions, rounding up, so an odd last column or row still has its
    // own sample: a 1x1 picture gets one u and one v.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    p.lumaLineSize = width + 5;
    p.chromaLineSize = cw + 3;
    // An odd line size, so successive interleaved rows start at alternating odd and even offsets.
    // Width 17 gives cw 9 and line sizes of 22, 12 and 19 bytes.
    p.semiLineSize = 2 * cw + 1;
    p.y.resize(static_cast<size_t>(p.lumaLineSize) * height);
    p.u.resize(static_cast<size_t>(p.chromaLineSize) * ch);
    p.v.resize(p.u.size());
    p.uv.resize(static_cast<size_t>(p.semiLineSize) * ch);
    p.vu.resize(p.uv.size());
    // Luma padding is drawn along with the samples, while the chroma loop below leaves its padding
    // at the zeros from resize.
    for (auto& b : p.y) b = drawSample(fill, rng);
    for (int r = 0; r < ch; ++r) {
        for (int x = 0; x < cw; ++x) {
            // u is drawn before v, as declarators in one declaration are evaluated in order, so a
            // given seed repeats the same planes.
            const uint8_t u = drawSample(fill, rng), v = drawSample(fill, rng);
            // For x = 3, u lands at byte 6 of the uv row and byte 7 of the vu row.
            p.u[r * p.chromaLineSize + x] = p.uv[r * p.semiLineSize + 2 * x] = p.vu[r * p.semiLineSize + 2 * x + 1] = u;
            p.v[r * p.chromaLineSize + x] = p.uv[r * p.semiLineSize + 2 * x + 1] = p.vu[r * p.semiLineSize + 2 * x] = v;
        }
    }
    return p;
}

struct OutputLayout {
    Output output;
    Chroma chroma;
    int phase;
};

std::vector<OutputLayout> everyOutputLayout() {
    std::vector<OutputLayout> layouts;
    for (Chroma chroma : {Chroma::kPlanar, Chroma::kUFirst, Chroma::kVFirst}) {
        // The four dither phases are tried for RGB565 only and the 32-bit outputs use phase 0,
        // which makes 3 * (4 + 3) = 21 layouts.
        for (int phase = 0; phase < 4; ++phase) layouts.push_back({Output::kRgb565, chroma, phase});
        for (Output output : {Output::kRgba, Output::kBgra, Output::kBgraAlphaZero}) {
            layouts.push_back({output, chroma, 0});
        }
    }
    return layouts;
}

// Output rows padded by three pixels, filled with a sentinel that must survive.
std::vector<uint8_t> convertTestPicture(const TestPlanes& planes, const OutputLayout& layout, bool vectors,
                                        int* columns) {
    const int bytes = layout.output == Output::kRgb565 ? 2 : 4;
    // In bytes: width 17 in RGB565 gives 20 * 2 = 40, the last 6 of them sentinel.
    const ptrdiff_t stride = static_cast<ptrdiff_t>(planes.width + 3) * bytes;
    std::vector<uint8_t> out(static_cast<size_t>(stride) * planes.height, 0xA5);
    Picture p;
    p.dst = out.data();
    p.dstStride = stride;
    p.luma = planes.y.data();
    p.lumaLineSize = planes.lumaLineSize;
    p.chroma0 = layout.chroma == Chroma::kPlanar   ? planes.u.data()
                : layout.chroma == Chroma::kUFirst ? planes.uv.data()
                                                   : planes.vu.data();
    p.chroma1 = layout.chroma == Chroma::kPlanar ? planes.v.data() : nullptr;
    // The line size must follow the same choice as the pointers: interleaved chroma is one plane
    // in chroma0 with chroma1 null.
    p.chromaLineSize = layout.chroma == Chroma::kPlanar ? planes.chromaLineSize : planes.semiLineSize;
    p.width = planes.width;
    p.height = planes.height;
    p.output = layout.output;
    p.chroma = layout.chroma;
    p.ditherPhase = layout.phase;
    p.table = yuv2rgb565_table;
    velora::yuv420::convert(p, vectors);
    // Asked while the caller's target override is still in force, so the count belongs to the
    // kernel under test.
    if (columns != nullptr) *columns = velora::yuv420::convertLeadingColumns(p);
    return out;
}

// Restores the CPU's own choice of kernel when a test ends.
struct KernelTargetOverride {
    explicit KernelTargetOverride(int64_t target) { hwy::SetSupportedTargetsForTest(target); }
    ~KernelTargetOverride() { hwy::SetSupportedTargetsForTest(0); }
    // A copy's destructor would lift the override while the first object still relies on it.
    KernelTargetOverride(const KernelTargetOverride&) = delete;
    KernelTargetOverride& operator=(const KernelTargetOverride&) = delete;
};

// Every compiled kernel this CPU runs gives the scalar code's bytes, padding
// included, over odd sizes, both vector body and tail, and saturated samples.
TEST(Yuv2RgbVector, EveryTargetEqualsTheScalarPathByteForByte) {
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    // 257 is the one width that reaches the check below that vectors ran.
    const int widths[] = {1, 2, 15, 17, 33, 63, 64, 65, 97, 130, 257};
    const int heights[] = {1, 2, 3, 7};
    const std::vector<OutputLayout> layouts = everyOutputLayout();
    // The seed differs on each run; a failure prints it, and using it here replays the same
    // planes.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (SampleFill fill : {SampleFill::kRandom, SampleFill::kSaturated, SampleFill::kBoundaries}) {
        for (int w : widths) {
            for (int h : heights) {
                const TestPlanes planes = makeTestPlanes(w, h, fill, rng);
                for (const OutputLayout& layout : layouts) {
                    const std::vector<uint8_t> reference = convertTestPicture(planes, layout, false, nullptr);
                    for (int64_t target : targets) {
                        // Scoped to one pass of the loop, so the override is lifted before the
                        // next reference is made, and also when a failed ASSERT returns early.
                        KernelTargetOverride only(target);
                        // If left unwritten, -1 would fail the evenness check, since -1 % 2 is -1.
                        int columns = -1;
                        const std::vector<uint8_t> got = convertTestPicture(planes, layout, true, &columns);
                        ASSERT_EQ(got, reference)
                            << hwy::TargetName(target) << " fill " << static_cast<int>(fill) << " " << w << "x" << h
                            << " output " << static_cast<int>(layout.output) << " chroma "
                            << static_cast<int>(layout.chroma) << " phase " << layout.phase;
                        // Two columns share one chroma sample, so the vector part has to end
                        // between pairs.
                        ASSERT_EQ(columns % 2, 0);
                        ASSERT_LE(columns, w);
                        // The vector body ran wherever a vector fits.
                        if (w >= 257 && target != HWY_SCALAR) {
                            ASSERT_GT(columns, 0) << hwy::TargetName(target);
                        }
                    }
                }
            }
        }
    }
}

// A caller's own table goes through the scalar code: the kernels only know
// the built-in one.
TEST(Yuv2RgbVector, AnotherTableIsUsedAsGiven) {
    // The built-in table with its luma entries rotated.
    std::array<uint32_t, 768> table{};
    // Entry 0 takes the value of entry 40 and entry 255 that of entry 39; entries from 256 on are
    // copied in place.
    for (size_t i = 0; i < table.size(); ++i) table[i] = yuv2rgb565_table[i < 256 ? (i + 40) % 256 : i];
    std::mt19937 rng(7);
    const TestPlanes planes = makeTestPlanes(130, 3, SampleFill::kRandom, rng);
    const int stride = 130 * 4;
    std::vector<uint8_t> got(static_cast<size_t>(stride) * 3), builtIn(got.size());
    yuv420_2_rgb8888(got.data(), planes.y.data(), planes.u.data(), planes.v.data(), 130, 3, planes.lumaLineSize,
                     planes.chromaLineSize, stride, table.data(), 0, 0);
    yuv420_2_rgb8888(builtIn.data(), planes.y.data(), planes.u.data(), planes.v.data(), 130, 3, planes.lumaLineSize,
                     planes.chromaLineSize, stride, yuv2rgb565_table, 0, 0);
    // Guards the test itself: if both tables gave the same picture, the last comparison could not
    // tell which one was used.
    ASSERT_NE(got, builtIn);
    Picture p;
    std::vector<uint8_t> want(got.size());
    p.dst = want.data();
    p.dstStride = stride;
    p.luma = planes.y.data();
    p.lumaLineSize = planes.lumaLineSize;
    p.chroma0 = planes.u.data();
    p.chroma1 = planes.v.data();
    p.chromaLineSize = planes.chromaLineSize;
    p.width = 130;
    p.height = 3;
    p.output = Output::kRgba;
    p.table = table.data();
    velora::yuv420::convert(p, false);
    EXPECT_EQ(got, want);
}

}  // namespace
