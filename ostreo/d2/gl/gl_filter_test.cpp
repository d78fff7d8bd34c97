/*
 * Checks how filter texts become filters: GLFilterHelper splits a text into name, type and
 * parameters and creates the filter, and the GLFilter classes then interpret the parameters. Most
 * tests are tables of inputs and expected results, with the input printed on failure, so a new
 * rule usually means a new row. The later tests cover ordering, typed keys, texture values, number
 * parsing, updates, URL decoding and shader headers. Each test builds its own filters and log
 * capture, so none depends on another having run.
 */
#include "ostreo/d2/gl/gl_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

// The text reads as name:type;key=value&key=value. The first semicolon ends the head, and the
// first colon within the head separates name from type: a:b:c;k=v gives name a and type b:c. A
// head without a colon, or with nothing after it as in trailing:, serves whole as both name and
// type.
TEST(GLFilterHelperTest, ParsesNameTypeAndParameters) {
    struct Case {
        std::string text;
        std::string name;
        std::string type;
        FilterParameters parameters;
    };
    // Pairs split at their first equals sign, so j=x=y gives j the value x=y. Pairs with an empty
    // key, an empty value or no equals sign are dropped: a=1&&b=&=c&d leaves just a. A repeated
    // key keeps its last value, and values stay URL-encoded at this stage.
    const std::vector<Case> cases = {
        {"Blind;blindColor=1", "Blind", "Blind", {{"blindColor", "1"}}},
        {"sepia:StaticFilter;fshader=a%20b+c&ord=5", "sepia", "StaticFilter", {{"fshader", "a%20b+c"}, {"ord", "5"}}},
        {"x:Nothing", "x", "Nothing", {}},
        {"plain", "plain", "plain", {}},
        {"trailing:", "trailing:", "trailing:", {}},
        {"a:b:c;k=v", "a", "b:c", {{"k", "v"}}},
        {"n:T;a=1&&b=&=c&d", "n", "T", {{"a", "1"}}},
        {"n:T;k=1&k=2&j=x=y", "n", "T", {{"k", "2"}, {"j", "x=y"}}},
        {"n:T;", "n", "T", {}},
        {"n:T;x:y=1;2", "n", "T", {{"x:y", "1;2"}}},
        {"", "", "", {}},
    };
    for (const Case& c : cases) {
        // The outputs start with stale contents to prove that the parser overwrites them all, even
        // where the result is empty.
        std::string name = "stale";
        std::string type = "stale";
        FilterParameters parameters = {{"stale", "1"}};
        GLFilterHelper::parseFilterNameAndParams(c.text, name, type, parameters);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(parameters, c.parameters) << c.text;
    }
}

// Creation needs a registered type, while the name is free: sepia:StaticFilter creates a
// StaticFilter called sepia. Without an ord parameter the ordering is 10.
TEST(GLFilterHelperTest, CreatesOnlyKnownTypes) {
    turbo::testkit::LogCapture log;
    auto blind = GLFilterHelper::create("Blind;blindColor=1");
    ASSERT_TRUE(blind);
    EXPECT_EQ(blind->getName(), "Blind");
    EXPECT_NE(dynamic_cast<GLBlindFilter*>(blind.get()), nullptr);
    EXPECT_EQ(blind->getOrdering(), 10);

    auto sepia = GLFilterHelper::create("sepia:StaticFilter;fshader=x&ord=5");
    ASSERT_TRUE(sepia);
    EXPECT_EQ(sepia->getName(), "sepia");
    EXPECT_EQ(sepia->getOrdering(), 5);
    EXPECT_EQ(dynamic_cast<GLBlindFilter*>(sepia.get()), nullptr);
    EXPECT_EQ(sepia->getParameterString("fshader"), "x");

    EXPECT_FALSE(GLFilterHelper::create(""));
    EXPECT_FALSE(GLFilterHelper::create("x:Nothing"));
    // The failed lookup logs once, and the empty text before it adds no matching message.
    EXPECT_EQ(log.matching("filter not found:x").size(), 1u);
    // The type is looked up exactly.
    EXPECT_FALSE(GLFilterHelper::create("y:blind"));
    // The trailing space is part of the type, as nothing is trimmed.
    EXPECT_FALSE(GLFilterHelper::create("StaticFilter "));
}

// hasFilter() looks up only what stands before the first colon, so it answers differently from
// create(). Blind:whatever is known although its type is not, and sepia:StaticFilter is unknown
// although it can be created. Without a colon the whole text counts, parameters included, which is
// why Blind;blindColor=1 fails.
TEST(GLFilterHelperTest, HasFilterLooksUpTheTextBeforeTheColon) {
    struct Case {
        std::string text;
        bool known;
    };
    for (const Case& c : {Case{"Blind", true}, Case{"StaticFilter", true}, Case{"Blind:whatever", true},
                          Case{"sepia:StaticFilter", false}, Case{"Blind;blindColor=1", false}, Case{"", false},
                          Case{":Blind", false}}) {
        EXPECT_EQ(GLFilterHelper::hasFilter(c.text), c.known) << c.text;
    }
    EXPECT_EQ(GLFilterHelper::parseFilterName("a:b:c"), "a");
    EXPECT_EQ(GLFilterHelper::parseFilterName("abc"), "abc");
}

// The ordering is the leading integer of ord, clamped to 0..20: 25 becomes 20, -3 becomes 0 and
// 12x becomes 12. Digits too many for an int saturate first and are then clamped, so they end at
// 20 or 0 by sign.
TEST(GLFilterTest, OrderingIsClampedWithTenByDefault) {
    struct Case {
        const char* ord;  // null: absent
        int32_t ordering;
    };
    for (const Case& c :
         {Case{nullptr, 10}, Case{"25", 20}, Case{"-3", 0}, Case{"abc", 0}, Case{"7", 7}, Case{"20", 20}, Case{"0", 0},
          Case{"12x", 12}, Case{" 3", 3}, Case{"99999999999999999999", 20}, Case{"-99999999999999999999", 0}}) {
        FilterParameters parameters;
        // Absent and unreadable differ: a missing ord gives the default 10, while abc parses as 0.
        if (c.ord != nullptr) parameters["ord"] = c.ord;
        GLStaticFilter filter("f", parameters);
        EXPECT_EQ(filter.getOrdering(), c.ordering) << (c.ord ? c.ord : "(absent)");
    }
}

// A key is typed if it contains an underscore. The part before the first underscore selects the
// type and the rest is the name, so t_a_b is a texture called a_b. An unknown or empty prefix
// still counts as typed, but yields Other and keeps the whole key as name.
TEST(GLFilterTest, TypedKeysDeclareTypeAndName) {
    struct Case {
        std::string key;
        bool typed;
        ParameterType type;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"i_count", true, ParameterType::Int, "count"},
        {"i2_offset", true, ParameterType::IVec2, "offset"},
        {"i3_a", true, ParameterType::IVec3, "a"},
        {"i4_v", true, ParameterType::IVec4, "v"},
        {"f_gain", true, ParameterType::Float, "gain"},
        {"f2_p", true, ParameterType::Vec2, "p"},
        {"f3_tint", true, ParameterType::Vec3, "tint"},
        {"f4_c", true, ParameterType::Vec4, "c"},
        {"t_lut", true, ParameterType::Texture, "lut"},
        {"t_a_b", true, ParameterType::Texture, "a_b"},
        {"ix_offset", true, ParameterType::Other, "ix_offset"},
        {"_x", true, ParameterType::Other, "_x"},
        {"ord", false, ParameterType::Other, ""},
        {"fshader", false, ParameterType::Other, ""},
        {"blindColor", false, ParameterType::Other, ""},
    };
    for (const Case& c : cases) {
        // Starting from Int shows that the Other rows really write the type.
        ParameterType type = ParameterType::Int;
        std::string name;
        EXPECT_EQ(GLFilter::parseTypedKey(c.key, type, name), c.typed) << c.key;
        if (!c.typed) continue;
        EXPECT_EQ(type, c.type) << c.key;
        EXPECT_EQ(name, c.name) << c.key;
    }
}

// The parameters are given out of order and come back sorted by full key: f_a, i_b, zz_q. Keys
// without an underscore, here ord and fshader, are skipped.
TEST(GLFilterTest, EnumeratesTypedParametersInKeyOrderAndStopsOnFalse) {
    GLStaticFilter filter("f", {{"ord", "3"}, {"i_b", "1"}, {"f_a", "2"}, {"zz_q", "3"}, {"fshader", "x"}});
    std::vector<std::pair<ParameterType, std::string>> seen;
    EXPECT_TRUE(filter.enumerateTypedParameters([&](ParameterType type, const std::string& name, const std::string&) {
        seen.emplace_back(type, name);
        return true;
    }));
    const std::vector<std::pair<ParameterType, std::string>> expected = {
        {ParameterType::Float, "a"}, {ParameterType::Int, "b"}, {ParameterType::Other, "zz_q"}};
    EXPECT_EQ(seen, expected);

    int calls = 0;
    // Three typed parameters exist, yet the callback runs once: its false ends the walk and
    // becomes the result.
    EXPECT_FALSE(filter.enumerateTypedParameters([&](ParameterType, const std::string&, const std::string&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

// A texture value is width,height,file. Empty pieces are ignored, so stray commas do no harm, but
// exactly three pieces must remain. A width that is not a number reads as 0 and fails the size
// check like a real 0.
TEST(GLFilterTest, TextureValuesNeedThreePiecesAndAPositiveSize) {
    struct Case {
        std::string value;
        bool ok;
        int32_t width;
        int32_t height;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"2,3,lut.rgba", true, 2, 3, "lut.rgba"},
        {",2,,3,,lut.rgba,", true, 2, 3, "lut.rgba"},
        {"2047,2048,a", true, 2047, 2048, "a"},
        {"2,3", false, 0, 0, ""},
        {"2,3,a,b", false, 0, 0, ""},
        {"0,3,a", false, 0, 0, ""},
        {"2,-1,a", false, 0, 0, ""},
        {"w,4,a", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    turbo::testkit::LogCapture log;
    for (const Case& c : cases) {
        TextureDesc desc;
        EXPECT_EQ(GLFilter::extractTextureParameters(c.value, desc), c.ok) << c.value;
        // The descriptor is left unchecked after a failure, so callers should not rely on its
        // contents.
        if (!c.ok) continue;
        EXPECT_EQ(desc.width, c.width) << c.value;
        EXPECT_EQ(desc.height, c.height) << c.value;
        EXPECT_EQ(desc.fileName, c.file) << c.value;
    }
    EXPECT_EQ(log.matching("invalid parameter for texture:2,3,a,b").size(), 1u);
    EXPECT_EQ(log.matching("invalid width or height for texture, 0x3").size(), 1u);
}

// Parsing takes the longest leading number, skips leading spaces, gives 0 if there is none and
// saturates at the int32 limits.
TEST(GLFilterTest, LeadingNumbersAndVectors) {
    EXPECT_EQ(parseLeadingInt("42abc"), 42);
    EXPECT_EQ(parseLeadingInt("  -7"), -7);
    EXPECT_EQ(parseLeadingInt("+8"), 8);
    EXPECT_EQ(parseLeadingInt("x1"), 0);
    EXPECT_EQ(parseLeadingInt("3000000000"), 2147483647);
    // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(parseLeadingInt("-3000000000"), -2147483647 - 1);
    EXPECT_FLOAT_EQ(parseLeadingFloat("0.5x"), 0.5f);
    EXPECT_FLOAT_EQ(parseLeadingFloat("q"), 0.f);

    // The nines make it visible that missing elements are written as 0 and not left alone.
    int32_t ints[4] = {9, 9, 9, 9};
    parseIntVector("3", 2, ints);
    EXPECT_EQ(ints[0], 3);
    EXPECT_EQ(ints[1], 0);
    // The fifth number is ignored, so the array is not overrun.
    parseIntVector("1,2,3,4,5", 4, ints);
    EXPECT_EQ((std::vector<int32_t>{ints[0], ints[1], ints[2], ints[3]}), (std::vector<int32_t>{1, 2, 3, 4}));
    float floats[3] = {9, 9, 9};
    parseFloatVector("0.5,1", 3, floats);
    EXPECT_FLOAT_EQ(floats[0], 0.5f);
    EXPECT_FLOAT_EQ(floats[1], 1.0f);
    EXPECT_FLOAT_EQ(floats[2], 0.0f);
}

// With false the new values are merged over the old ones: b changes, c is added, ord and a stay.
// With true the old set is dropped entirely.
TEST(GLFilterTest, UpdateMergesOrReplacesAndKeepsTheOrdering) {
    GLStaticFilter filter("f", {{"ord", "4"}, {"a", "1"}, {"b", "2"}});
    EXPECT_FALSE(filter.isParametersUpdated());
    filter.updateParameters({{"b", "3"}, {"c", "4"}}, false);
    EXPECT_TRUE(filter.isParametersUpdated());
    EXPECT_EQ(filter.getParameters(), (FilterParameters{{"ord", "4"}, {"a", "1"}, {"b", "3"}, {"c", "4"}}));
    filter.updateParameters({{"z", "9"}, {"ord", "15"}}, true);
    EXPECT_EQ(filter.getParameters(), (FilterParameters{{"z", "9"}, {"ord", "15"}}));
    // The ordering still comes from the ord given at construction, although the stored parameter
    // now says 15.
    EXPECT_EQ(filter.getOrdering(), 4);
    EXPECT_EQ(filter.getParameterString("missing"), "");
}

// Decoding happens on reading: plus becomes a space and %7B a brace, while getParameterString()
// returns the stored text untouched.
TEST(GLFilterTest, ProgramParametersAreFormUrlDecoded) {
    GLStaticFilter filter("f", {{"fshader", "void+main()%7B%7D%0A"}, {"raw", "a+b"}});
    EXPECT_EQ(filter.getURLDecodedParameterString("fshader"), "void main(){}\n");
    EXPECT_EQ(filter.getParameterString("raw"), "a+b");
    EXPECT_EQ(filter.getURLDecodedParameterString("raw"), "a b");
    EXPECT_EQ(filter.getURLDecodedParameterString("missing"), "");
}

// The blindColor value is also stored as i_blindColor, a key that parseTypedKey() reads as an Int
// called blindColor. The built-in program replaces an fshader from the caller.
TEST(GLBlindFilterTest, CarriesTheBuiltInProgramAndItsMode) {
    GLBlindFilter withMode("Blind", {{"blindColor", "1"}, {"fshader", "mine"}});
    EXPECT_EQ(withMode.getParameterString("i_blindColor"), "1");
    EXPECT_EQ(withMode.getURLDecodedParameterString("fshader"), GLBlindFilter::programSource());
    GLBlindFilter plain("Blind", {});
    EXPECT_EQ(plain.getParameterString("i_blindColor"), "");
}

// An empty source stays empty and one with its own version line passes through unchanged.
// Otherwise a header for the stage is put in front and the body kept at the end.
TEST(GLStaticFilterTest, CompatibilityHeaderOnlyWithoutAVersionLine) {
    using Stage = GLStaticFilter::ShaderStage;
    EXPECT_EQ(GLStaticFilter::prepareShaderSource("", Stage::Fragment), "");
    const std::string v100 = "#version 100\nvoid main() {}\n";
    EXPECT_EQ(GLStaticFilter::prepareShaderSource(v100, Stage::Fragment), v100);
    const std::string body = "void main() { FragColor = vec4(1.0); }\n";
    const std::string fragment = GLStaticFilter::prepareShaderSource(body, Stage::Fragment);
    EXPECT_TRUE(fragment.starts_with("#version 300 es"));
    EXPECT_TRUE(fragment.ends_with(body));
    EXPECT_NE(fragment.find("FS_VARYING"), std::string::npos);
    const std::string vertex = GLStaticFilter::prepareShaderSource(body, Stage::Vertex);
    EXPECT_NE(vertex.find("VS_VARYING"), std::string::npos);
    EXPECT_NE(vertex.find("ATTRIBUTE"), std::string::npos);
    // A version line past the first 100 characters does not count.
    const std::string late = "//" + std::string(100, ' ') + "\n#version 100\n";
    // Two slashes, 100 spaces and a line break put the version line at index 103.
    EXPECT_TRUE(GLStaticFilter::prepareShaderSource(late, Stage::Fragment).starts_with("#version 300 es"));
}

// All 256 byte values are covered, the zero byte included, so the text must be carried by length
// and not as a C string.
TEST(GLStaticFilterTest, FormUrlEncodeRoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string encoded = formUrlEncode(all);
    // These characters would otherwise split the filter text or its parameter list.
    EXPECT_EQ(encoded.find_first_of(" &;=\n"), std::string::npos);
    GLStaticFilter filter("f", {{"fshader", encoded}});
    EXPECT_EQ(filter.getURLDecodedParameterString("fshader"), all);
    // A literal plus must become %2B, or decoding would turn it into a space.
    EXPECT_EQ(formUrlEncode("a b+c"), "a+b%2Bc");
}

}  // namespace
}  // namespace d2
