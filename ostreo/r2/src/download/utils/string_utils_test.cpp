/*
 * Pins down the exact results of the string helpers by comparing them with literal values, edge
 * cases included. Helpers with many cases are run through a table, where the order of rows does
 * not matter because each row starts from new values. Inputs with a NUL inside carry the s suffix,
 * as a plain literal would end at that NUL when made into a std::string. No test depends on
 * another.
 */
#include "ostreo/r2/src/download/utils/string_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velora {
namespace {

using namespace std::string_literals;
using Map = StringUtils::StringMap;

// ",a,,b," has four separators: the piece before each is kept, and the nothing behind the last is
// not.
TEST(StringUtilsSplitTest, ListFormKeepsInnerEmptyPiecesButNoTrailingOne) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {",a,,b,", {"", "a", "", "b"}},
        {",", {""}},
        {"", {}},
        {"ab", {"ab"}},
    };
    for (const auto& c : cases) {
        // The list must be new for each case, since splitting appends.
        std::vector<std::string> out;
        StringUtils::splitString(c.text, out, ",");
        EXPECT_EQ(out, c.expected) << "[" << c.text << "]";
    }
}

TEST(StringUtilsSplitTest, ListFormAppendsBehindExistingItems) {
    std::vector<std::string> out{"keep"};
    // The two characters form one separator; they are not a set of single ones.
    StringUtils::splitString("x^`y", out, "^`");
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "x", "y"}));
}

TEST(StringUtilsSplitTest, SetFormStoresRepeatedPiecesOnce) {
    std::set<std::string> out{"z"};
    StringUtils::splitString("a,b,a,,", out, ",");
    // "" comes from between the last two commas, and "z" was there before the call.
    EXPECT_EQ(out, (std::set<std::string>{"", "a", "b", "z"}));
}

TEST(StringUtilsSplitTest, PairForm) {
    struct Case {
        std::string text, sep;
        std::pair<std::string, std::string> expected;
    };
    const Case cases[] = {
        {" k = v ", "=", {"k", "v"}},   {"  novalue ", "=", {"novalue", "before"}},
        {"=v", "=", {"", "v"}},         {"a=b=c", "=", {"a", "b=c"}},
        {" whole ", "", {"", "whole"}}, {"\tk\t=v", "=", {"\tk\t", "v"}},  // only blanks are trimmed
    };
    for (const auto& c : cases) {
        // Starting both halves as "before" shows which one is left unwritten: "  novalue " has no
        // separator and second stays.
        std::pair<std::string, std::string> out{"before", "before"};
        StringUtils::splitString(c.text, out, c.sep);
        EXPECT_EQ(out, c.expected) << "[" << c.text << "]";
    }
}

TEST(StringUtilsSplitTest, MapFormFirstKeyWinsAndEmptyItemsStay) {
    Map m;
    StringUtils::splitString("a=1;a=2", m, ";", "=");
    EXPECT_EQ(m, (Map{{"a", "1"}}));

    Map m2;
    StringUtils::splitString("a=1;;b", m2, ";", "=");
    // The empty item between the two ";" turns into an empty key with an empty value; "b" gets an
    // empty value.
    EXPECT_EQ(m2, (Map{{"a", "1"}, {"", ""}, {"b", ""}}));

    // Entries from before the call win over new ones too.
    Map m3{{"a", "old"}};
    StringUtils::splitString("a=new", m3, ";", "=");
    EXPECT_EQ(m3.at("a"), "old");
}

TEST(StringUtilsTest, PrefixSuffixAndSearch) {
    EXPECT_TRUE(StringUtils::startsWith("abc", "ab"));
    EXPECT_TRUE(StringUtils::startsWith("abc", ""));
    EXPECT_FALSE(StringUtils::startsWith("ab", "abc"));
    // A NUL both hold at the same place ends the comparison with equality.
    EXPECT_TRUE(StringUtils::startsWith("a\0x"s, "a\0y"s));

    EXPECT_TRUE(StringUtils::endWith("abc", "bc"));
    EXPECT_TRUE(StringUtils::endWith("abc", ""));
    EXPECT_FALSE(StringUtils::endWith("bc", "abc"));

    const char* prefixes[] = {"x", "ab"};
    EXPECT_TRUE(StringUtils::startsWithOne("abc", prefixes, 2));
    EXPECT_FALSE(StringUtils::startsWithOne("abc", prefixes, 1));
    // With count 0 the array is not looked at, although its second entry would match.
    EXPECT_FALSE(StringUtils::startsWithOne("abc", prefixes, 0));
    const char* empty[] = {""};
    EXPECT_TRUE(StringUtils::startsWithOne("abc", empty, 1));

    const char* words[] = {"zz", "bc"};
    EXPECT_TRUE(StringUtils::containsOne("abcd", words, 2));
    EXPECT_FALSE(StringUtils::containsOne("abcd", words, 1));
    EXPECT_FALSE(StringUtils::containsOne("abcd", words, -1));
    EXPECT_TRUE(StringUtils::containsOne("abcd", empty, 1));

    EXPECT_TRUE(StringUtils::contains("abcd", "bc", 3));
    // "cd" starts at index 2, but limit 3 ends the view behind that index, so only the "c" is
    // inside.
    EXPECT_FALSE(StringUtils::contains("abcd", "cd", 3));
    EXPECT_TRUE(StringUtils::contains("abcd", "", 0));
    EXPECT_FALSE(StringUtils::contains("abcd", "a", 0));
    EXPECT_FALSE(StringUtils::contains("ab\0cd"s, "cd", 10));  // the text ends at its NUL

    // The search from 2 passes over the "b" at 1 and finds the "B" at 4.
    EXPECT_EQ(StringUtils::findCaseInsensitive("abcABC", "B", 2), 4u);
    // A start of 7 lies beyond the six characters.
    EXPECT_EQ(StringUtils::findCaseInsensitive("abcABC", "B", 7), std::string::npos);
    // An empty part is found right at the start position.
    EXPECT_EQ(StringUtils::findCaseInsensitive("abcABC", "", 3), 3u);
    EXPECT_TRUE(StringUtils::startsWithInsensitive("HTTP://x", "http"));
    EXPECT_FALSE(StringUtils::startsWithInsensitive("xhttp", "http"));
}

TEST(StringUtilsTest, NumberAndMediaNameTests) {
    EXPECT_TRUE(StringUtils::isNumber(""));
    EXPECT_TRUE(StringUtils::isNumber("0123"));
    EXPECT_FALSE(StringUtils::isNumber("12a"));
    EXPECT_FALSE(StringUtils::isNumber("-1"));

    EXPECT_TRUE(StringUtils::isInvalidMediaName("und"));
    EXPECT_TRUE(StringUtils::isInvalidMediaName("unknown"));
    EXPECT_FALSE(StringUtils::isInvalidMediaName(""));
    // The names are compared exactly, so case counts.
    EXPECT_FALSE(StringUtils::isInvalidMediaName("Unknown"));
    EXPECT_FALSE(StringUtils::isInvalidMediaName("undefined"));
}

TEST(StringUtilsTest, Transformations) {
    EXPECT_EQ(StringUtils::trim("xxaxbxx", 'x'), "axb");
    EXPECT_EQ(StringUtils::trim("xxx", 'x'), "");
    EXPECT_EQ(StringUtils::trim("", 'x'), "");
    // Mixed characters of the set go from both ends, while the blank between "a" and "b" stays.
    EXPECT_EQ(StringUtils::trim("\r\n a b \t", " \t\r\n"), "a b");
    EXPECT_EQ(StringUtils::trim(" a ", ""), " a ");

    // C3 84 is a capital letter in UTF-8, yet it stays, as only ASCII letters are lowered.
    EXPECT_EQ(StringUtils::toLowerString("AbZ9\xC3\x84"), "abz9\xC3\x84");
    EXPECT_EQ(StringUtils::extractAlphabetsAndUnderscores("ab_C9d"), "ab_C");
    EXPECT_EQ(StringUtils::extractAlphabetsAndUnderscores("9abc"), "");

    EXPECT_EQ(StringUtils::removeProtocolHeader("http://h/p?u=ftp://z/f"), "z/f");
    EXPECT_EQ(StringUtils::removeProtocolHeader("h/p"), "h/p");

    // The first byte shows that leading zeros are kept: two digits per byte.
    const unsigned char bytes[] = {0x00, 0xAB};
    EXPECT_EQ(StringUtils::bytesToHexString(bytes, 2), "00ab");
    EXPECT_EQ(StringUtils::bytesToHexString(bytes, 0), "");
    EXPECT_EQ(StringUtils::bytesToHexString(bytes, -1), "");

    Map m{{"b", "2"}, {"a", "x=1"}};
    // The map sorts its keys, so "a" comes first although "b" was listed first. The "=" in the
    // value is not escaped.
    EXPECT_EQ(StringUtils::mapToString(m), "a=x=1&b=2");
    EXPECT_EQ(StringUtils::mapToString({}), "");
}

TEST(StringUtilsTest, HexToBytes) {
    unsigned char* out = nullptr;
    ASSERT_EQ(StringUtils::hexToBytes("0aFF", &out), 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // The buffer comes from malloc, so free and not delete releases it.
    std::free(out);

    // strtol takes the longest valid leading part of each pair.
    out = nullptr;
    ASSERT_EQ(StringUtils::hexToBytes("zz4g", &out), 2);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x04);
    std::free(out);

    // Pointing at a local makes a write to the output visible as a changed address. Refused input
    // allocates nothing, so there is nothing to free.
    unsigned char sentinel = 0;
    unsigned char* untouched = &sentinel;
    EXPECT_EQ(StringUtils::hexToBytes("abc", &untouched), 0);
    EXPECT_EQ(StringUtils::hexToBytes("", &untouched), 0);
    EXPECT_EQ(untouched, &sentinel);
}

TEST(StringUtilsTest, EscapeJson) {
    EXPECT_EQ(StringUtils::escapeJson("\x01\x1F"), "\\u0001\\u001f");
    // The slash, 0x7F and the bytes of a UTF-8 letter need no escape and pass unchanged.
    EXPECT_EQ(StringUtils::escapeJson("a/\x7F\xC3\xA4"), "a/\x7F\xC3\xA4");
    EXPECT_EQ(StringUtils::escapeJson("a\0b"s), "a\\u0000b");
    EXPECT_EQ(StringUtils::escapeJson("\"\\\b\t\n\f\r"), "\\\"\\\\\\b\\t\\n\\f\\r");
}

TEST(StringUtilsTest, UrlDecode) {
    struct Case {
        std::string in, out;
    };
    // "100%" and "a%4" have fewer than two bytes behind the "%" and end there. In "50%%41" the
    // first "%" meets no digit and stays, then "%41" gives "A".
    const Case cases[] = {
        {"100%", "100"},    {"a%4", "a"},     {"%41%42", "AB"},
        {"a+b", "a b"},     {"%4g", "\x04"},  // the scan takes the one hex digit
        {"%zz1", "%zz1"},                     // no hex digit: the "%" stays as written
        {"50%%41", "50%A"}, {"% 41", "% 41"},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::urlDecode(c.in), c.out) << "[" << c.in << "]";
}

TEST(StringUtilsTest, UrlEncodeStringToMap) {
    // The last value wins here, whereas the map form of splitString keeps the first.
    EXPECT_EQ(StringUtils::urlEncodeStringToMap("a=1&a=2"), (Map{{"a", "2"}}));
    // Only the last item has both a key and a value; the others are dropped.
    EXPECT_EQ(StringUtils::urlEncodeStringToMap("a=&=b&c&d=%41+x"), (Map{{"d", "A x"}}));
    EXPECT_EQ(StringUtils::urlEncodeStringToMap(""), Map{});
    EXPECT_EQ(StringUtils::urlEncodeStringToMap("&&k=v&&"), (Map{{"k", "v"}}));
    // The key "100%" is decoded on its own, so its final "%" ends the key and not the whole item.
    EXPECT_EQ(StringUtils::urlEncodeStringToMap("100%=v"), (Map{{"100", "v"}}));
}

TEST(StringUtilsTest, FixInvalidUtf) {
    struct Case {
        std::string in, out;
    };
    // The "A" stands in a literal of its own because "\x82A" would be read as one longer hex
    // escape. The last two rows differ in that only a repaired text is cut at its NUL.
    const Case cases[] = {
        {"", ""},
        {"a\xC3\xA4\xE2\x82\xAC", "a\xC3\xA4\xE2\x82\xAC"},
        {"a\xC3", "a?"},
        {"\xF0\x9F\x98\x80", "????"},
        {"\xE2\x82"
         "A",
         "??A"},
        {"\x80x", "?x"},
        {"\xFFx\0tail"s, "?x"},
        {"ok\0tail"s, "ok\0tail"s},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::fixInvalidUTFString(c.in), c.out);
}

TEST(StringUtilsTest, Base64) {
    EXPECT_EQ(StringUtils::base64Encode(""), "");
    EXPECT_EQ(StringUtils::base64Encode("abc"), "YWJj");
    EXPECT_EQ(StringUtils::base64Encode("a"), "YQ==");
    EXPECT_EQ(StringUtils::base64Encode("ab"), "YWI=");
    // The length comes from the string's size, so three NUL bytes are encoded like others.
    EXPECT_EQ(StringUtils::base64Encode("\0\0\0"s), "AAAA");
    // FB FF splits into 62, 63 and 60, which reaches "+" and "/" at the end of the alphabet; one
    // "=" fills the group.
    const unsigned char bytes[] = {0xFB, 0xFF};
    EXPECT_EQ(StringUtils::base64Encode(bytes, 2), "+/8=");
}

TEST(StringUtilsTest, ParseSwitchVideoOptionValue) {
    {
        auto [url, h, o] = StringUtils::parseSwitchVideoOptionValue("http://h/a%20b?x=1");
        EXPECT_EQ(url, "http://h/a%20b?x=1");
        EXPECT_TRUE(h.empty());
        EXPECT_TRUE(o.empty());
    }
    EXPECT_EQ(std::get<0>(StringUtils::parseSwitchVideoOptionValue("url:x")), "x");
    EXPECT_EQ(std::get<0>(StringUtils::parseSwitchVideoOptionValue("url:a|url:b")), "b");
    // The unescaped ":" after "http" makes a third field, so the part is skipped and the URL stays
    // empty.
    EXPECT_EQ(std::get<0>(StringUtils::parseSwitchVideoOptionValue("url:http://h/x")), "");
    EXPECT_EQ(std::get<0>(StringUtils::parseSwitchVideoOptionValue("url:http%3A%2F%2Fh%2Fx")), "http://h/x");
    {
        // "foo" is no known name and "options" has no value; both are passed over without spoiling
        // the headers.
        auto [url, h, o] = StringUtils::parseSwitchVideoOptionValue("headers:a=1|foo:bar|options");
        EXPECT_EQ(url, "");
        EXPECT_EQ(h, (Map{{"a", "1"}}));
        EXPECT_TRUE(o.empty());
    }
    {
        auto [url, h, o] = StringUtils::parseSwitchVideoOptionValue("options:k=v+w|options:z=1");
        // The second "options" replaces the first map, so "k" is gone.
        EXPECT_EQ(o, (Map{{"z", "1"}}));
    }
    auto [u, h, o] = StringUtils::parseSwitchVideoOptionValue("");
    EXPECT_TRUE(u.empty() && h.empty() && o.empty());
}

TEST(StringUtilsTest, StringFormat) {
    // As a float, 1.005 is stored slightly below that value and so rounds down to 1.00.
    EXPECT_EQ(StringUtils::stringFormat("%0.2f", 1.005f), "1.00");
    EXPECT_EQ(StringUtils::stringFormat("%.1f", 2.26), "2.3");
    EXPECT_EQ(StringUtils::stringFormat("%s:%d", "k", 42), "k:42");
    EXPECT_EQ(StringUtils::stringFormat("%s", ""), "");
}

}  // namespace
}  // namespace velora
