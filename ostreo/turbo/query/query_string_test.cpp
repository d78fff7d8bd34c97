#include "ostreo/turbo/query/query_string.h"

#include <gtest/gtest.h>

#include <utility>

namespace turbo {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(const char* text) {
    QueryString q(text);
    std::vector<_Pair> items;
    const unsigned n = q.getItems(items);
    EXPECT_EQ(n, items.size());
    Pairs out;
    for (const auto& p : items) out.emplace_back(p.key, p.value);
    return out;
}

struct Case {
    const char* text;
    Pairs expected;
};

TEST(QueryStringTest, ParsesItemsByTheRules) {
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {" \t\na=1&b=2 \r\n\v\f", {{"a", "1"}, {"b", "2"}}},
        {"a = 1", {{"a ", " 1"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"&", {}},
        {"=", {}},
        {"", {}},
        {"   ", {}},
        {"a=&b", {{"a", ""}}},
        {"=x&k=v", {{"k", "v"}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
        {"k=%41+b", {{"k", "%41+b"}}},
        {"k=\"q\"", {{"k", "\"q\""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(QueryStringTest, GetItemsReplacesWhatTheVectorHeld) {
    QueryString q("x=1");
    std::vector<_Pair> items{{"old", "v"}, {"old2", "v"}};
    EXPECT_EQ(q.getItems(items), 1u);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key, "x");

    QueryString empty("&&");
    EXPECT_EQ(empty.getItems(items), 0u);
    EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace turbo
