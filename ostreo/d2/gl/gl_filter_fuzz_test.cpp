// Fuzz loops over the filter text and over static-filter parameters with
// their URL decoding: no input may crash, and what comes out keeps the
// invariants of the format.

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_filter.h"
#include "ostreo/d2/gl/gl_filter_handler.h"
#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/testing/gl_filter_test_util.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "tests/support/fuzz_input.h"

namespace d2 {
namespace {

namespace fuzz = testsupport::fuzzinput;

// Each input runs through the parser alone, then through create, so the filter can be checked
// against the name and type parsed from the same text. The seeds cover a missing head, a second
// ':' and broken list pieces.
TEST(GLFilterFuzzTest, FilterTextKeepsItsInvariants) {
    const std::vector<std::string> seeds = {
        "Blind;blindColor=1",
        "sepia:StaticFilter;fshader=void+main()%7B%7D&ord=5",
        "x:Nothing",
        "n:T;a=1&&b=&=c&d",
        "f:StaticFilter;i2_offset=3&f3_tint=0.5,1&t_lut=2,2,lut.rgba&resPath=/tmp&ord=-3",
        "a:b:c;k=v;w=z&&&",
        ":",
        ";",
        "",
    };
    fuzz::ForEachInput(seeds, [](const std::string& text) {
        std::string name;
        std::string type;
        FilterParameters parameters;
        GLFilterHelper::parseFilterNameAndParams(text, name, type, parameters);
        // Without a ';' find gives npos and head is the whole text, the same cut the parser makes.
        const std::string head = text.substr(0, text.find(';'));
        ASSERT_EQ(name.find(';'), std::string::npos) << text;
        ASSERT_TRUE(head.starts_with(name)) << text;
        // Name is a prefix and type a suffix of the head in both parser branches: "a:b:c" gives
        // "a" and "b:c", while "x:" gives "x:" for both.
        ASSERT_TRUE(head.ends_with(type)) << text;
        // Broken pieces must leave no entry: "a=1&&b=&=c&d" keeps only a. A value may itself hold
        // '=', since a piece is cut at its first one, so that is not asserted.
        for (const auto& [key, value] : parameters) {
            ASSERT_FALSE(key.empty()) << text;
            ASSERT_FALSE(value.empty()) << text;
            ASSERT_EQ(key.find('&'), std::string::npos) << text;
            ASSERT_EQ(key.find('='), std::string::npos) << text;
            ASSERT_EQ(value.find('&'), std::string::npos) << text;
        }
        const auto filter = GLFilterHelper::create(text);
        if (filter) {
            ASSERT_TRUE(GLFilterHelper::creators().contains(type)) << text;
            ASSERT_EQ(filter->getName(), name) << text;
            ASSERT_GE(filter->getOrdering(), GLFilter::kMinOrdering) << text;
            ASSERT_LE(filter->getOrdering(), GLFilter::kMaxOrdering) << text;
        } else {
            // A null result has two permitted causes, an empty text or a type without a creator;
            // bad parameters alone must not prevent creation.
            ASSERT_TRUE(text.empty() || !GLFilterHelper::creators().contains(type)) << text;
        }
        (void)GLFilterHelper::hasFilter(text);
    });
}

TEST(GLFilterFuzzTest, UrlDecodingInvertsTheEncodingAndNeverGrows) {
    // The explicit length 5 keeps the leading zero byte, at which a plain C string would end.
    const std::vector<std::string> seeds = {"void+main()%7B%7D%0A",      "%",    "%4", "%zz", "+%2B%25", "a%20b",
                                            std::string("\0\xff%ff", 5), "%%%41"};
    fuzz::ForEachInput(seeds, [](const std::string& text) {
        // Here the text is taken as already encoded, so stray and truncated '%' sequences reach
        // the decoder directly.
        const GLStaticFilter raw("f", {{"fshader", text}});
        // An escape such as %7B turns three bytes into one and '+' stays one byte, so decoded text
        // can't be longer than its source.
        ASSERT_LE(raw.getURLDecodedParameterString("fshader").size(), text.size()) << text;
        // Any byte string survives an encode and decode.
        const GLStaticFilter encoded("f", {{"fshader", formUrlEncode(text)}});
        ASSERT_EQ(encoded.getURLDecodedParameterString("fshader"), text);
        // The same bytes also serve as a texture description; the fields are checked only when
        // extraction reports success.
        TextureDesc desc;
        if (GLFilter::extractTextureParameters(text, desc)) {
            ASSERT_GE(desc.width, 1) << text;
            ASSERT_GE(desc.height, 1) << text;
            ASSERT_FALSE(desc.fileName.empty()) << text;
        }
    });
}

class GLFilterParameterFuzzTest : public filtertest::GlContextFixture {};

// Parameters of every type, mutated, applied to a live program and drawn.
TEST_F(GLFilterParameterFuzzTest, StaticFilterParametersNeverBreakDrawing) {
    // The process id in the directory name keeps test processes running at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("gl_filter_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the stream, so all 16 bytes (2 x 2 texels of 4 channels) are on
        // disk before a filter can load the file.
        std::ofstream lut(dir / "lut.rgba", std::ios::binary);
        const std::string texels(2 * 2 * 4, '\x40');
        lut.write(texels.data(), static_cast<std::streamsize>(texels.size()));
    }
    // Every uniform contributes to FragColor, because a GLSL compiler may drop unused ones and
    // updates to them would then reach nothing.
    const std::string program = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform sampler2D lut;
uniform int n;
uniform ivec2 offset;
uniform ivec3 i3;
uniform ivec4 i4;
uniform float gain;
uniform vec2 p;
uniform vec3 tint;
uniform vec4 c4;
void main() {
    vec4 c = texture2D(inTexture, texCoor) * gain + texture2D(lut, texCoor);
    FragColor = c + vec4(tint, 0.0) + c4 * float(n + offset.x + i3.y + i4.w) + vec4(p, 0.0, 0.0);
})";
    auto filter = std::make_shared<GLStaticFilter>(
        "fz", FilterParameters{{"fshader", formUrlEncode(program)}, {"resPath", dir.string()}});
    GLFilterHandler handler;
    handler.addFilter(filter);
    auto frame = filtertest::makeFrame(2, 2, filtertest::gradientPixels(2, 2));
    ASSERT_TRUE(frame);
    // One draw before the fuzzing proves the setup: a filter that fails to initialise is erased
    // from the chain, so hasFilters would be false below.
    handler.applyFilters(egl(), *frame, 0, 0);
    ASSERT_TRUE(handler.hasFilters());

    // Besides well-formed values the seeds hold too many or empty components, nan, 1e39 (beyond
    // float range), a width beyond 32 bits, a negative width and a path leading out of resPath.
    const std::vector<std::string> seeds = {
        "i_n=7",
        "i2_offset=3,-4",
        "i3_i3=1,2,3",
        "i4_i4=1,2,3,4,5",
        "f_gain=0.5",
        "f2_p=0.1,nan",
        "f3_tint=1e39,-1e39,0",
        "f4_c4=,,,",
        "t_lut=2,2,lut.rgba",
        "t_lut=99999999999,2,lut.rgba",
        "t_lut=2,2,../lut.rgba",
        "t_lut=-1,2,x",
        "ix_q=1",
        "i_=3",
    };
    std::mt19937_64 rng(fuzz::RandomSeed());
    fuzz::ForEachInput(seeds, [&](const std::string& piece) {
        const std::size_t equals = piece.find('=');
        // Mutated text without a key before '=' can't form a parameter entry and is passed over.
        if (equals == std::string::npos || equals == 0) return;
        // About one update in eight is sent with replace set; the others are sent as additions to
        // what earlier inputs left, so state builds up across the loop.
        handler.updateFilterParameters("fz", {{piece.substr(0, equals), piece.substr(equals + 1)}}, rng() % 8 == 0);
        handler.applyFilters(egl(), *frame, 0, 0);
        // The filter stays in the chain and keeps drawing; each texture
        // name holds one unit of its own, above the frame's.
        ASSERT_TRUE(handler.hasFilters()) << piece;
        // insert reports false for a value already present, which turns a repeated name or unit
        // into a failure.
        std::set<std::string> names;
        std::set<int32_t> units;
        for (const auto& pair : filter->textures()) {
            ASSERT_TRUE(names.insert(pair.name).second) << piece;
            ASSERT_TRUE(units.insert(pair.unit).second) << piece;
            ASSERT_GE(pair.unit, GLFilter::kFirstTextureUnit) << piece;
        }
    });
    ASSERT_TRUE(D2_GL_CHECK());
    std::error_code ignored;
    // The error_code overload doesn't throw, so a failed cleanup can't fail the test.
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace d2
