/*
 * Draws small frames through real GL contexts and compares the pixels read back with computed
 * ones. Most tests go through runFilter(), which puts a filter into a handler, applies the chain
 * to one frame and reports an empty result once the filter has been dropped, so failed inits show
 * up as missing pixels. The colour-vision tests compute their expectation on the CPU with the
 * vision helpers. Tests that pass their own handler keep the same filter over several frames,
 * which lets them check parameter updates and re-inits. The last test repeats part of this on an
 * ES 2 context.
 */
#include "ostreo/d2/gl/gl_static_filter.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/d2/gl/gl_filter_handler.h"
#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/testing/gl_filter_test_util.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using filtertest::Pixels;

// The colour-vision maths written out independently in double precision, as
// the reference the drawn pixels are checked against. Matrices are arrays of
// columns: m[column][row].
template <size_t N>
using Matrix = std::array<std::array<double, N>, N>;

// Same order as GLSL's a * b, so b acts first on a vector. Entry [c][r] is row r of a times column
// c of b. The sums use +=, which is why out has to start zeroed.
template <size_t N>
Matrix<N> visionMultiply(const Matrix<N>& a, const Matrix<N>& b) {
    Matrix<N> out{};
    for (size_t c = 0; c < N; ++c) {
        for (size_t r = 0; r < N; ++r) {
            for (size_t k = 0; k < N; ++k) out[c][r] += a[k][r] * b[c][k];
        }
    }
    return out;
}

// Treats v as a column vector. Applied to all ones it gives the row sums: for rgb2lms the first is
// 0.05114086 + 0.78664784 + 0.1127113, about 0.9505.
template <size_t N>
std::array<double, N> visionApply(const Matrix<N>& m, const std::array<double, N>& v) {
    std::array<double, N> out{};
    for (size_t r = 0; r < N; ++r) {
        for (size_t k = 0; k < N; ++k) out[r] += m[k][r] * v[k];
    }
    return out;
}

// Computes a + scale * b, so a scale of -1 gives the difference and 1 the sum.
template <size_t N>
Matrix<N> visionCombine(const Matrix<N>& a, const Matrix<N>& b, double scale) {
    Matrix<N> out{};
    for (size_t c = 0; c < N; ++c) {
        for (size_t r = 0; r < N; ++r) out[c][r] = a[c][r] + scale * b[c][r];
    }
    return out;
}

// The expected pixels of modes 0 and 1.
std::pair<Pixels, Pixels> colorVisionReference(const Pixels& input) {
    const Matrix<4> rgb2lms = {{{0.05114086, -0.34720484, -0.06687458, 0},
                                {0.78664784, 1.30636688, 0.22356008, 0},
                                {0.1127113, 0.04083796, 0.9323145, 0},
                                {0, 0, 0, 1}}};
    const Matrix<4> lms2rgb = {{{3.83251228, 1.01763565, 0.03088544, 0},
                                {-2.24534436, 0.1750635, -0.20303628, 0},
                                {-0.36497572, -0.13069439, 1.07775911, 0},
                                {0, 0, 0, 1}}};
    // b is the image of pure blue, since it is the third column, and w the image of white.
    const std::array<double, 4> b = rgb2lms[2];
    const std::array<double, 4> w = visionApply(rgb2lms, {1, 1, 1, 1});
    // The cross product w × b is the normal of the plane through black, white and blue; here it is
    // about (0.888, -0.763, -0.074).
    const std::array<double, 3> p0 = {w[1] * b[2] - w[2] * b[1], w[2] * b[0] - w[0] * b[2], w[0] * b[1] - w[1] * b[0]};
    // Keeps the second and third components and computes the first so that the result lies in that
    // plane. The factors are about 0.860 and 0.0832, so white, (0.9505, 1, 1.089), gets 0.860 +
    // 0.0832 × 1.089 = 0.9505 back: white and blue do not change.
    const Matrix<4> s = {{{0, 0, 0, 0}, {-p0[1] / p0[0], 1, 0, 0}, {-p0[2] / p0[0], 0, 1, 0}, {0, 0, 0, 1}}};
    // Spreads the error made by s. That error sits in the first component alone; the first column
    // puts it back there in full and adds 0.7 of it to each of the other two.
    const Matrix<4> k = {{{1, 0.7, 0.7, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    const Matrix<4> simulated = visionMultiply(s, rgb2lms);
    // The error, rgb2lms minus simulated, is weighted by k and added to the simulated colour
    // before the way back to RGB. The nesting must follow the shader's expression, as matrix
    // products do not commute.
    const Matrix<4> t = visionMultiply(
        lms2rgb, visionCombine(simulated, visionMultiply(k, visionCombine(rgb2lms, simulated, -1.0)), 1.0));
    const Matrix<3> a = {{{0.2814, -0.0971, -0.0930}, {0.6938, 0.1458, -0.2529}, {0.0638, -0.0250, 0.4665}}};
    const Matrix<3> bm = {{{1.1677, 0.9014, 0.7214}, {-6.4315, 2.5970, 0.1257}, {-0.5044, 0.0159, 2.0517}}};

    std::pair<Pixels, Pixels> expected;
    // i + 3 < size() takes whole pixels only and is false at once for an empty input.
    for (size_t i = 0; i + 3 < input.size(); i += 4) {
        const std::array<double, 4> c = {input[i] / 255.0, input[i + 1] / 255.0, input[i + 2] / 255.0,
                                         input[i + 3] / 255.0};
        const std::array<double, 4> tc = visionApply(t, c);
        // Half corrected, half original. The fourth row and column of t are those of the identity,
        // so alpha comes out as it went in.
        for (size_t j = 0; j < 4; ++j) expected.first.push_back(filtertest::toByte(0.5 * tc[j] + 0.5 * c[j]));
        std::array<double, 3> o = visionApply(a, {c[0], c[1], c[2]});
        // Only the first component changes, and o[1] is read unmodified. White shows the size of
        // the step: a gives about (1.039, 0.0237, 0.1206), this line turns 1.039 into 0.9205, and
        // bm then yields about (0.862, 0.893, 0.914).
        o[0] -= 5.0 * o[1];
        const std::array<double, 3> rgb = visionApply(bm, o);
        for (double v : rgb) expected.second.push_back(filtertest::toByte(v));
        // Mode 1 copies alpha, so the byte is taken over without a trip through doubles.
        expected.second.push_back(input[i + 3]);
    }
    return expected;
}

// Writes the uniform under test as a colour: value / 10 per component.
std::string uniformProgram(const std::string& declaration, const std::string& colour) {
    // The text has no version line, so the filter adds its header; FS_VARYING and FragColor exist
    // only because of that.
    return "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\n" + declaration +
           "\nvoid main() {\n    FragColor = " + colour + ";\n}\n";
}

// Adds a scratch directory for texture files to the GL context of the base fixture.
class StaticFilterTest : public filtertest::GlContextFixture {
protected:
    void SetUp() override {
        filtertest::GlContextFixture::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        _dir = std::filesystem::temp_directory_path() / ("gl_static_filter_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(_dir);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot keep the
        // base TearDown() from running.
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
        filtertest::GlContextFixture::TearDown();
    }

    void writeFile(const std::string& name, const Pixels& bytes) {
        // Binary mode keeps bytes equal to a line break unchanged. The stream closes at the end of
        // the function, so the file is complete before a filter opens it.
        std::ofstream out(_dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Runs one filter over a frame of the pixels; empty when it left the chain.
    Pixels runFilter(const std::string& text, int width, int height, const Pixels& input,
                     GLFilterHandler* handler = nullptr) {
        // Without a handler the filter lives for this call only. With one, text is used just while
        // its chain is empty; callers that have already added a filter pass "".
        GLFilterHandler own;
        GLFilterHandler& chain = handler != nullptr ? *handler : own;
        if (handler == nullptr || !chain.hasFilters()) chain.addFilter(GLFilterHelper::create(text));
        auto frame = filtertest::makeFrame(width, height, input);
        // A frame that could not be made also gives an empty result, which the failure tests
        // cannot tell from a dropped filter.
        if (!frame) return {};
        chain.applyFilters(egl(), *frame, 0, 0);
        if (!chain.hasFilters()) return {};
        return filtertest::readFrame(*frame);
    }

    std::filesystem::path _dir;
};

TEST_F(StaticFilterTest, TypedParametersBecomeUniforms) {
    struct Case {
        std::string parameter;
        std::string declaration;
        std::string colour;
        std::vector<double> expected;  // rgba
    };
    // Each row gives a parameter, its matching GLSL declaration, the output colour and the
    // expected value. Several lists have the wrong length on purpose: "i3_a=1,2" must leave the
    // third component 0, and the fifth number of i4_v must be ignored.
    const std::vector<Case> cases = {
        {"i_n=7", "uniform int n;", "vec4(float(n) / 10.0, 0.0, 0.0, 1.0)", {0.7, 0, 0, 1}},
        {"i2_offset=3", "uniform ivec2 offset;", "vec4(vec2(offset) / 10.0, 0.5, 1.0)", {0.3, 0, 0.5, 1}},
        {"i3_a=1,2", "uniform ivec3 a;", "vec4(vec3(a) / 10.0, 1.0)", {0.1, 0.2, 0, 1}},
        {"i4_v=1,2,3,4,5", "uniform ivec4 v;", "vec4(v) / 10.0", {0.1, 0.2, 0.3, 0.4}},
        {"f_g=0.25", "uniform float g;", "vec4(g, g, g, 1.0)", {0.25, 0.25, 0.25, 1}},
        {"f2_p=0.1,0.9", "uniform vec2 p;", "vec4(p, 0.0, 1.0)", {0.1, 0.9, 0, 1}},
        {"f3_tint=0.5,1", "uniform vec3 tint;", "vec4(tint, 1.0)", {0.5, 1.0, 0, 1}},
        {"f4_c=0.2,0.4,0.6,0.8", "uniform vec4 c;", "c", {0.2, 0.4, 0.6, 0.8}},
        // Unknown prefixes are not uniforms: the value stays at its default 0.
        {"ix_n=5", "uniform int n;", "vec4(float(n) / 10.0, 0.0, 0.0, 1.0)", {0, 0, 0, 1}},
    };
    const Pixels input = filtertest::gradientPixels(2, 2);
    for (const Case& c : cases) {
        const std::string text =
            "u:StaticFilter;" + c.parameter + "&fshader=" + formUrlEncode(uniformProgram(c.declaration, c.colour));
        Pixels expected;
        // The colour does not depend on the position, so all four pixels of the 2x2 frame are
        // expected to be equal.
        for (int i = 0; i < 4; ++i) {
            for (double v : c.expected) expected.push_back(filtertest::toByte(v));
        }
        // One step of tolerance, because values such as 0.7 × 255 = 178.5 may round either way.
        EXPECT_TRUE(filtertest::pixelsNear(expected, runFilter(text, 2, 2, input), 1)) << c.parameter;
    }
}

TEST_F(StaticFilterTest, VersionedSourcesAreUsedAsWritten) {
    // GLSL ES 1.00 with its own version line: no header, built once.
    const std::string v100 = R"(#version 100
precision mediump float;
varying vec2 texCoor;
uniform sampler2D inTexture;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    gl_FragColor = vec4(1.0 - c.rgb, c.a);
})";
    const Pixels input = filtertest::gradientPixels(4, 2);
    Pixels expected = input;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Every fourth byte is alpha, which the program passes on without inverting it.
        if (i % 4 != 3) expected[i] = static_cast<uint8_t>(255 - input[i]);
    }
    EXPECT_TRUE(
        filtertest::pixelsNear(expected, runFilter("inv:StaticFilter;fshader=" + formUrlEncode(v100), 4, 2, input), 1));

    // A custom vertex program through the header macros: mirrors the picture.
    const std::string vertex = R"(ATTRIBUTE vec2 inPosition;
ATTRIBUTE vec2 inTexCoor;
VS_VARYING vec2 texCoor;
void main() {
    gl_Position = vec4(-inPosition.x, inPosition.y, 0.0, 1.0);
    texCoor = inTexCoor;
})";
    const std::string copy =
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\n"
        "void main() { FragColor = texture2D(inTexture, texCoor); }\n";
    Pixels mirrored(input.size());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Negating x in the vertex program while the texture coordinate stays moves column 0
            // to column 3, so pixel x shows input column 3 - x.
            for (int ch = 0; ch < 4; ++ch) mirrored[(y * 4 + x) * 4 + ch] = input[(y * 4 + (3 - x)) * 4 + ch];
        }
    }
    EXPECT_TRUE(filtertest::pixelsNear(
        mirrored,
        runFilter("m:StaticFilter;vshader=" + formUrlEncode(vertex) + "&fshader=" + formUrlEncode(copy), 4, 2, input),
        0));
}

// Two ways for onInit() to fail: the first text has no "fshader" at all, the second has one that
// does not compile.
TEST_F(StaticFilterTest, BrokenProgramsLeaveTheChain) {
    const Pixels input = filtertest::gradientPixels(2, 2);
    EXPECT_TRUE(runFilter("a:StaticFilter;ord=3", 2, 2, input).empty());
    EXPECT_TRUE(runFilter("b:StaticFilter;fshader=void+main()+%7B+nonsense+%7D", 2, 2, input).empty());
}

TEST_F(StaticFilterTest, RawRgbaTexturesComeFromTheResourceDirectory) {
    // 2x2 texture drawn over a 2x2 frame: each pixel reads its own texel.
    const Pixels lut = {10, 20, 30, 255, 40, 50, 60, 200, 70, 80, 90, 150, 100, 110, 120, 100};
    writeFile("lut.rgba", lut);
    const std::string program =
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nuniform sampler2D lut;\n"
        "void main() { FragColor = texture2D(lut, texCoor); }\n";
    const Pixels input = filtertest::gradientPixels(2, 2);
    // With and without the closing slash, since applyTexture() adds one only where it is missing.
    for (const std::string& dir : {_dir.string(), _dir.string() + "/"}) {
        auto filter = std::make_shared<GLStaticFilter>(
            "t", FilterParameters{{"resPath", dir}, {"t_lut", "2,2,lut.rgba"}, {"fshader", formUrlEncode(program)}});
        GLFilterHandler handler;
        handler.addFilter(filter);
        EXPECT_EQ(runFilter("", 2, 2, input, &handler), lut) << dir;
        ASSERT_EQ(filter->textures().size(), 1u);
        EXPECT_EQ(filter->textures()[0].name, "lut");
        // The frame's own sampler inTexture has unit 1, so the first extra texture gets 2.
        EXPECT_EQ(filter->textures()[0].unit, 2);
    }
}

// Each case stops applyTexture() at a different check, or on a different side of the size limit,
// and the filter must leave the chain every time.
TEST_F(StaticFilterTest, TextureFailuresFailTheInit) {
    turbo::testkit::LogCapture log;
    // 15 bytes, one short of the 16 that a 2x2 texture needs.
    writeFile("short.rgba", Pixels(2 * 2 * 4 - 1, 7));
    // The oversize cases need a file that exists: it is opened before the size is checked, so
    // without it they would end with the open error instead.
    writeFile("wide.rgba", Pixels(16, 7));
    const std::string program =
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nuniform sampler2D lut;\n"
        "void main() { FragColor = texture2D(lut, texCoor); }\n";
    struct Case {
        std::string parameters;
        std::string message;  // empty: none expected
    };
    // 2048x1 and 1x2049 are each just one past the limit of 2047 by 2048. The first case expects
    // no message, as a missing resPath returns without logging.
    const std::vector<Case> cases = {
        {"t_lut=2,2,short.rgba", ""},  // no resPath
        {"resPath=" + _dir.string() + "&t_lut=2,2,missing.rgba", "failed to open file for texture, path:"},
        {"resPath=" + _dir.string() + "&t_lut=2048,1,wide.rgba", "texture too large, ignored, 2048x1"},
        {"resPath=" + _dir.string() + "&t_lut=1,2049,wide.rgba", "texture too large, ignored, 1x2049"},
        {"resPath=" + _dir.string() + "&t_lut=2,2,short.rgba", "failed to read file with bufferSize:16, totalRead:15"},
        {"resPath=" + _dir.string() + "&t_lut=2,short.rgba", "invalid parameter for texture:2,short.rgba"},
    };
    for (const Case& c : cases) {
        const std::string text = "t:StaticFilter;" + c.parameters + "&fshader=" + formUrlEncode(program);
        EXPECT_TRUE(runFilter(text, 2, 2, filtertest::gradientPixels(2, 2)).empty()) << c.parameters;
        // One capture serves all cases; the expected texts differ, so a case cannot pass on the
        // message of an earlier one.
        if (!c.message.empty()) {
            EXPECT_FALSE(log.matching(c.message).empty()) << c.message;
        }
    }
}

// Uses exactly the maximum size, where the limit check must still let the file through. The
// program asks for highp because mediump guarantees only about 1/1024 relative precision, too
// coarse to hit one texel out of 2047.
TEST_F(StaticFilterTest, TheLargestTextureIsAccepted) {
    const int width = GLStaticFilter::kMaxTextureWidth;
    const int height = GLStaticFilter::kMaxTextureHeight;
    Pixels big(static_cast<size_t>(width) * height * 4, 0);
    // Recognisable corners: bottom-left red, top-right blue.
    big[0] = 255;
    // Bytes 0 and 3 are red and alpha of the first texel; size() - 2 and size() - 1 are blue and
    // alpha of the last.
    big[3] = 255;
    big[big.size() - 2] = 255;
    big[big.size() - 1] = 255;
    writeFile("big.rgba", big);
    // Samples the two corner texels at their centres.
    const std::string program = R"(precision highp float;
FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform sampler2D lut;
void main() {
    vec2 texel = vec2(1.0 / 2047.0, 1.0 / 2048.0);
    vec2 at = texCoor.x < 0.5 ? texel * 0.5 : vec2(1.0) - texel * 0.5;
    FragColor = texture2D(lut, at);
})";
    const std::string text = "t:StaticFilter;resPath=" + _dir.string() + "&t_lut=" + std::to_string(width) + "," +
                             std::to_string(height) + ",big.rgba&fshader=" + formUrlEncode(program);
    // The two pixel centres lie at x = 0.25 and 0.75, so the left pixel takes the first corner and
    // the right one the opposite corner. Sampling at texel centres gives the exact colours even
    // with linear filtering.
    const Pixels out = runFilter(text, 2, 1, filtertest::gradientPixels(2, 1));
    EXPECT_EQ(out, (Pixels{255, 0, 0, 255, 0, 0, 255, 255}));
}

// Guards the unit handling from two sides: the lookup by name in applyTexture() and the restart of
// the numbering in onInit().
TEST_F(StaticFilterTest, RepeatedTextureUpdatesKeepOneUnit) {
    const Pixels red = {255, 0, 0, 255};
    const Pixels green = {0, 255, 0, 255};
    writeFile("red.rgba", red);
    writeFile("green.rgba", green);
    const std::string program =
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nuniform sampler2D lut;\n"
        "void main() { FragColor = texture2D(lut, texCoor); }\n";
    auto filter = std::make_shared<GLStaticFilter>(
        "t",
        FilterParameters{{"resPath", _dir.string()}, {"t_lut", "1,1,red.rgba"}, {"fshader", formUrlEncode(program)}});
    GLFilterHandler handler;
    handler.addFilter(filter);
    const Pixels input = filtertest::gradientPixels(1, 1);
    ASSERT_EQ(runFilter("", 1, 1, input, &handler), red);
    // More updates than an ES 2 context has texture units.
    for (int i = 1; i <= 40; ++i) {
        // The first frame was red, so odd rounds switch to green and even ones back; every round
        // really changes the texture. Round 40 ends on red, which the re-inits below expect.
        const bool even = i % 2 == 0;
        // false merges the update into the existing parameters. resPath has to survive, because
        // applyTexture() fails without it.
        handler.updateFilterParameters("t", {{"t_lut", even ? "1,1,red.rgba" : "1,1,green.rgba"}}, false);
        ASSERT_EQ(runFilter("", 1, 1, input, &handler), even ? red : green) << "update " << i;
    }
    ASSERT_EQ(filter->textures().size(), 1u);
    EXPECT_EQ(filter->textures()[0].unit, 2);
    // Re-inits after the context was replaced start from the first unit.
    for (int i = 0; i < 10; ++i) {
        // Each round makes the next frame run onInit() again. If the numbering went on instead of
        // restarting, the unit checked at the end would no longer be 2.
        handler.invalidateFilters(egl());
        ASSERT_EQ(runFilter("", 1, 1, input, &handler), red) << "re-init " << i;
    }
    ASSERT_EQ(filter->textures().size(), 1u);
    EXPECT_EQ(filter->textures()[0].unit, 2);
}

TEST_F(StaticFilterTest, ColourVisionModesMatchTheReference) {
    // Pure primaries, mixed colours, grey and near-white, two of them with partial alpha, so that
    // clamping and the alpha path are covered as well.
    const Pixels input = {255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255, 200, 120, 40,  255,
                          30,  160, 220, 128, 128, 128, 128, 255, 250, 250, 250, 255, 10,  90,  170, 64};
    const auto [mode0, mode1] = colorVisionReference(input);

    struct Case {
        std::string text;
        const Pixels* expected;
    };
    // Besides the two modes: no blindColor must act as mode 0, a caller's own "fshader" must lose
    // against the built-in program, and mode 7 must return the frame unchanged.
    const std::vector<Case> cases = {
        {"Blind;blindColor=1", &mode1},
        {"Blind;blindColor=0", &mode0},
        {"Blind", &mode0},
        {"cv:Blind;blindColor=1&fshader=void+main()+%7B%7D", &mode1},
        {"cv:Blind;blindColor=7", &input},
    };
    for (const Case& c : cases) {
        // Two steps of tolerance, since the shader computes in mediump while the reference uses
        // doubles.
        EXPECT_TRUE(filtertest::pixelsNear(*c.expected, runFilter(c.text, 4, 2, input), 2)) << c.text;
    }
}

TEST_F(StaticFilterTest, ColourVisionModeFollowsParameterUpdates) {
    const Pixels input = {255, 0, 0, 255, 20, 200, 90, 255};
    const auto [mode0, mode1] = colorVisionReference(input);
    GLFilterHandler handler;
    // No name stands before the type here, and the updates below reach the filter under "Blind",
    // the type name.
    handler.addFilter(GLFilterHelper::create("Blind;blindColor=1"));
    EXPECT_TRUE(filtertest::pixelsNear(mode1, runFilter("", 2, 1, input, &handler), 2));
    // Merging update: the new mode must show on the next frame without a rebuild of the program.
    handler.updateFilterParameters("Blind", {{"blindColor", "0"}}, false);
    EXPECT_TRUE(filtertest::pixelsNear(mode0, runFilter("", 2, 1, input, &handler), 2));
    // A replacing update keeps the built-in program through a re-init.
    handler.updateFilterParameters("Blind", {{"blindColor", "1"}}, true);
    EXPECT_TRUE(filtertest::pixelsNear(mode1, runFilter("", 2, 1, input, &handler), 2));
    // Forces a new build from the stored parameters. It works only because the frame drawn before
    // it let GLBlindFilter::onFilter() put "fshader" back after the replacing update.
    handler.invalidateFilters(egl());
    EXPECT_TRUE(filtertest::pixelsNear(mode1, runFilter("", 2, 1, input, &handler), 2));
}

// The same program texts build as GLSL ES 1.00 on an ES 2 context.
TEST(StaticFilterGles2Test, HeaderMacrosAndTheColourVisionProgramWorkOnEs2) {
    EglContextOptions options;
    // The test makes its own context and does not use the fixture; the assertions below stop it if
    // the context is not really ES 2.
    options.preferGles2 = true;
    VeloraEGLContext egl(options);
    ASSERT_TRUE(egl.init(16, 16, nullptr));
    ASSERT_TRUE(egl.makeCurrent());
    ASSERT_EQ(egl.clientVersion(), 2);
    ASSERT_FALSE(GLUtil::isGLES3());

    const std::string vertex = R"(ATTRIBUTE vec2 inPosition;
ATTRIBUTE vec2 inTexCoor;
VS_VARYING vec2 texCoor;
void main() {
    gl_Position = vec4(inPosition, 0.0, 1.0);
    texCoor = inTexCoor;
})";
    const std::string fragment = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform vec2 lift;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    FragColor = vec4(c.r + lift.x, c.g + lift.y, c.b, c.a);
})";
    // Small enough that the lifted bytes stay below 256: the largest is 120 + 102 = 222.
    const Pixels input = {20, 40, 60, 255, 100, 120, 140, 255};
    const auto [mode0, mode1] = colorVisionReference(input);
    Pixels lifted = input;
    for (size_t i = 0; i < lifted.size(); i += 4) {
        // The uniform lift is (0.2, 0.4), which in bytes is 0.2 × 255 = 51 and 0.4 × 255 = 102.
        lifted[i] = static_cast<uint8_t>(lifted[i] + 51);
        lifted[i + 1] = static_cast<uint8_t>(lifted[i + 1] + 102);
    }
    struct Case {
        std::string text;
        const Pixels* expected;
    };
    const std::vector<Case> cases = {
        {"lift:StaticFilter;f2_lift=0.2,0.4&vshader=" + formUrlEncode(vertex) + "&fshader=" + formUrlEncode(fragment),
         &lifted},
        {"Blind;blindColor=1", &mode1},
        {"Blind;blindColor=0", &mode0},
    };
    for (const Case& c : cases) {
        // A fresh handler for each case; it and the frame are destroyed at the end of the round,
        // while egl still exists.
        GLFilterHandler handler;
        handler.addFilter(GLFilterHelper::create(c.text));
        auto frame = filtertest::makeFrame(2, 1, input);
        ASSERT_TRUE(frame);
        handler.applyFilters(&egl, *frame, 0, 0);
        ASSERT_TRUE(handler.hasFilters()) << c.text;
        EXPECT_TRUE(filtertest::pixelsNear(*c.expected, filtertest::readFrame(*frame), 2)) << c.text;
    }
    GLUtil::setIsGLES3(false);
}

}  // namespace
}  // namespace d2
