/*
 * Pins the rules callers of split and trim lean on: indexes without gaps, no empty pieces, an
 * early stop, and trimming of ASCII white space alone. The table cases run through collect, which
 * records index and piece together, so a wrong number fails just like a wrong piece.
 */
#include "ostreo/r2/src/download/utils/util.h"

#include <gtest/gtest.h>

#include <utility>

namespace turbo::util {
namespace {

using Pieces = std::vector<std::pair<unsigned long, std::string>>;

Pieces collect(const std::string& text, const std::string& sep) {
    Pieces out;
    split(text, sep, [&out](unsigned long i, const std::string& p) {
        out.emplace_back(i, p);
        return true;
    });
    return out;
}

TEST(UtilSplitTest, DropsEmptyPiecesAndNumbersTheRestWithoutGaps) {
    struct Case {
        std::string text, sep;
        Pieces expected;
    };
    const Case cases[] = {
        {"", ",", {}},
        {"a,b", ",", {{0, "a"}, {1, "b"}}},
        {",a,,b,", ",", {{0, "a"}, {1, "b"}}},
        {",,,", ",", {}},
        {",", ",", {}},
        {"a::b::", "::", {{0, "a"}, {1, "b"}}},
        {"abc", "", {{0, "abc"}}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(c.text, c.sep), c.expected) << "[" << c.text << "] sep [" << c.sep << "]";
    }
}

TEST(UtilSplitTest, StopsWhenTheCallbackSaysSo) {
    int calls = 0;
    split("a,b,c", ",", [&calls](unsigned long, const std::string&) {
        ++calls;
        // Two more pieces would follow; a single call proves that false ends the loop at once.
        return false;
    });
    EXPECT_EQ(calls, 1);
}

TEST(UtilSplitTest, ListFormCollectsPieces) {
    EXPECT_EQ(split("x|y||z|", "|"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(UtilTrimTest, TrimsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\n\v\f\rab c\r\n"), "ab c");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    // The byte A0 is a no-break space in Latin-1 but lies outside ASCII, so it must survive.
    EXPECT_EQ(trim("\xA0x\xA0"), "\xA0x\xA0");
}

}  // namespace
}  // namespace turbo::util
