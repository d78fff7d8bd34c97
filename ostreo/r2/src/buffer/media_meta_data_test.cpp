#include "ostreo/r2/src/buffer/media_meta_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velora {
namespace {

// What each getter answers for the key after the setters ran.
struct Observed {
    bool hasInt32;
    bool hasInt64;
    bool hasString;
    bool hasBool;
    bool boolValue;
};

Observed observe(MediaMetaData& store, uint32_t key) {
    int32_t i32 = 0;
    int64_t i64 = 0;
    std::string text;
    bool flag = false;
    Observed o{};
    o.hasInt32 = store.getInt32(key, i32);
    o.hasInt64 = store.getInt64(key, i64);
    o.hasString = store.getString(key, text);
    o.hasBool = store.getBool(key, flag);
    o.boolValue = flag;
    return o;
}

TEST(MediaMetaDataTest, TypeRules) {
    struct Case {
        const char* name;
        std::function<void(MediaMetaData&)> set;
        Observed expected;
    };
    const std::vector<Case> cases = {
        {"int64 is not int32", [](MediaMetaData& m) { m.setInt64(2, 5); }, {false, true, false, false, false}},
        {"int32 reads as bool", [](MediaMetaData& m) { m.setInt32(8, 5); }, {true, false, false, true, true}},
        {"zero is false", [](MediaMetaData& m) { m.setInt32(8, 0); }, {true, false, false, true, false}},
        {"missing key", [](MediaMetaData&) {}, {false, false, false, false, false}},
        {"type changes on replace",
         [](MediaMetaData& m) {
             m.setInt32(8, 2);
             m.setString(8, "video");
         },
         {false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaMetaData store;
        c.set(store);
        Observed o = observe(store, c.name == std::string("int64 is not int32") ? 2 : 8);
        EXPECT_EQ(o.hasInt32, c.expected.hasInt32);
        EXPECT_EQ(o.hasInt64, c.expected.hasInt64);
        EXPECT_EQ(o.hasString, c.expected.hasString);
        EXPECT_EQ(o.hasBool, c.expected.hasBool);
        EXPECT_EQ(o.boolValue, c.expected.boolValue);
        EXPECT_LE(store.entryCount(), 1u);
    }
}

TEST(MediaMetaDataTest, MissOrMismatchLeavesTheOutParameter) {
    MediaMetaData store;
    store.setDouble(38, 29.97);
    int32_t untouched = 77;
    EXPECT_FALSE(store.getInt32(38, untouched));
    EXPECT_EQ(untouched, 77);
    double rate = 0;
    EXPECT_TRUE(store.getDouble(38, rate));
    EXPECT_DOUBLE_EQ(rate, 29.97);
}

TEST(MediaMetaDataTest, StringsAreCopiesThatOutliveReplacement) {
    MediaMetaData store;
    store.setString(5, "");
    std::string text = "x";
    EXPECT_TRUE(store.getString(5, text));
    EXPECT_EQ(text, "");

    store.setString(5, std::string("h264"));
    EXPECT_TRUE(store.getString(5, text));
    store.setString(5, "hevc");
    EXPECT_EQ(text, "h264");
    EXPECT_TRUE(store.getString(5, text));
    EXPECT_EQ(text, "hevc");

    const char raw[] = {1, 0, 2};
    store.setRawData(300, raw, sizeof(raw));
    EXPECT_FALSE(store.getString(300, text));
}

TEST(MediaMetaDataTest, AddMergesAndReplaces) {
    MediaMetaData source;
    source.setInt64(2, 9000000);
    source.setString(5, "aac");
    source.setRawData(12, "ab", 2);
    MediaMetaData target;
    target.setInt64(2, 1);
    target.setInt64(3, 42);
    target.add(source);
    target.add(target);  // adding a store to itself changes nothing

    int64_t value = 0;
    EXPECT_TRUE(target.getInt64(2, value));
    EXPECT_EQ(value, 9000000);
    EXPECT_TRUE(target.getInt64(3, value));
    EXPECT_EQ(value, 42);
    std::string codec;
    EXPECT_TRUE(target.getString(5, codec));
    EXPECT_EQ(codec, "aac");
    EXPECT_EQ(target.entryCount(), 4u);

    // The copy is independent of its source.
    source.setString(5, "opus");
    EXPECT_TRUE(target.getString(5, codec));
    EXPECT_EQ(codec, "aac");
}

}  // namespace
}  // namespace velora
