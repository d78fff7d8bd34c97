/*
 * Pins down what the attribute readers report for key and map tags. Two helpers turn the callbacks
 * of parseExtXKey and parseExtXMap into an ordered list of name and value pairs, and table-driven
 * tests compare that list with the expected one. Single tests then cover the length limit of a URI
 * and the parseKeyValue walk beneath both readers.
 */
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velora {
namespace {

using AttrCalls = std::vector<std::pair<std::string, std::string>>;

// Keeps the calls in the order they arrive, so one comparison checks order, number of calls and
// values; an absent attribute must still appear with an empty value.
AttrCalls hlsKeyCalls(const std::string& text) {
    AttrCalls calls;
    DLHLSParser::parseExtXKey(text, [&](const std::string& n, const std::string& v) { calls.emplace_back(n, v); });
    return calls;
}

AttrCalls hlsMapCalls(const std::string& text) {
    AttrCalls calls;
    DLHLSParser::parseExtXMap(text, [&](const std::string& n, const std::string& v) { calls.emplace_back(n, v); });
    return calls;
}

struct HlsKeyCase {
    const char* name;
    std::string text;
    std::string method, uri, iv;
};

TEST(DLHLSParserTest, KeyAttributesAreReportedInFixedOrder) {
    // "0x" and 32 digits make 34 characters, the length limit of an IV: the case that appends "ff"
    // expects this very string back, just as METHOD is cut to 10 characters.
    const std::string iv34 = "0x" + std::string(32, 'a');
    const std::vector<HlsKeyCase> cases = {
        {"all three", "METHOD=AES-128,URI=\"https://h/k?sig=1\",IV=" + iv34, "AES-128", "https://h/k?sig=1", iv34},
        {"absent ones are empty", "METHOD=NONE", "NONE", "", ""},
        {"order of the text does not matter", "IV=0x1,URI=k.bin,METHOD=AES-128", "AES-128", "k.bin", "0x1"},
        {"backslash passes the next character", R"(URI="a\"b\\c,d")", "", R"(a"b\c,d)", ""},
        {"unquoted value ends at blank or comma", " METHOD=AES-128 , URI=plain tail", "AES-128", "plain", ""},
        {"quoted value of an unknown name is skipped whole", R"(KEYFORMAT="x,URI=bad",URI="good")", "", "good", ""},
        {"names match exactly and case-sensitively", R"(uri="low",XURI="x",URI ="sp")", "", "", ""},
        {"unterminated quote runs to the end", "URI=\"abc", "", "abc", ""},
        {"a later attribute wins", "URI=a,URI=b", "", "b", ""},
        {"values are cut to their limits", "METHOD=AES-128-LONGER,IV=" + iv34 + "ff", "AES-128-LO", "", iv34},
        {"empty text", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const AttrCalls expected = {{"METHOD", c.method}, {"URI", c.uri}, {"IV", c.iv}};
        EXPECT_EQ(hlsKeyCalls(c.text), expected) << c.name;
    }
}

TEST(DLHLSParserTest, MapAttributesAreReportedInFixedOrder) {
    struct Case {
        std::string text, uri, byteRange;
    };
    // The third row writes 40 digits and expects 31 back, the limit of a byte range. The last row
    // has neither attribute of this tag, yet both are reported, empty.
    const std::vector<Case> cases = {
        {R"(URI="init.mp4",BYTERANGE="1000@0")", "init.mp4", "1000@0"},
        {R"(BYTERANGE=5@7,URI="http://h/i.mp4?t=1")", "http://h/i.mp4?t=1", "5@7"},
        {"BYTERANGE=" + std::string(40, '9'), "", std::string(31, '9')},
        {"METHOD=AES-128", "", ""},
    };
    for (const auto& c : cases) {
        const AttrCalls expected = {{"URI", c.uri}, {"BYTERANGE", c.byteRange}};
        EXPECT_EQ(hlsMapCalls(c.text), expected) << c.text;
    }
}

TEST(DLHLSParserTest, LongUriIsCutAtTheLineLimit) {
    const std::string uri(DLHLSParser::kUriMax + 5, 'u');
    const AttrCalls calls = hlsMapCalls("URI=\"" + uri + "\"");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, uri.substr(0, DLHLSParser::kUriMax));
}

TEST(DLHLSParserTest, KeyValueReaderStopsWithoutEqualsSign) {
    std::vector<std::string> names;
    std::string value;
    // The comma inside the quotes belongs to the value of B. C has no "=", so the walk ends there
    // without asking the callback about it.
    DLHLSParser::parseKeyValue("A=1, B=\"2,3\" ,C", [&](std::string_view name) {
        names.emplace_back(name);
        return name == "B=" ? DLHLSAttributeSlot{&value, 10} : DLHLSAttributeSlot{};
    });
    EXPECT_EQ(names, (std::vector<std::string>{"A=", "B="}));
    EXPECT_EQ(value, "2,3");
}

}  // namespace
}  // namespace velora
