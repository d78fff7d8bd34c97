/*
 * Checks the path, header and resolution-list helpers, together with the playlist media types and
 * the length of a hole. Each test calls the code directly on small literal inputs and shares no
 * state with the others. The resolution tests compare the exact text where the whole document
 * matters and parse it where single fields do.
 */
#include "ostreo/r2/src/download/manager/dl_utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/download/dl_hole.h"

namespace velora {
namespace {

// The playlist types are 2 to 4; 1 and 5 test the values just outside that range.
TEST(DLUtilsTest, PlaylistMediaTypes) {
    const struct {
        int32_t type;
        bool playlist;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}, {5, false}};
    for (const auto& c : cases) EXPECT_EQ(DLUtils::isM3U8MediaType(c.type), c.playlist) << c.type;
}

TEST(DLUtilsTest, FullPathPutsOneSlashBetweenDirectoryAndName) {
    EXPECT_EQ(DLUtils::getFullPath("/cache", "a.mp4"), "/cache/a.mp4");
    EXPECT_EQ(DLUtils::getFullPath("/cache/", "a.mp4"), "/cache/a.mp4");
    EXPECT_EQ(DLUtils::getFullPath("", "a.mp4"), "a.mp4");
}

TEST(DLUtilsTest, HeadersComeOnlyFromTheHeadersOption) {
    EXPECT_EQ(DLUtils::getHeadersFromOption(nullptr), "");
    // A map without the key must give the same empty text as no map at all.
    auto options = std::make_shared<std::map<std::string, std::string>>();
    (*options)["referer"] = "x";
    EXPECT_EQ(DLUtils::getHeadersFromOption(options), "");
    (*options)["headers"] = "Referer: a\r\nCookie: b\r\n";
    EXPECT_EQ(DLUtils::getHeadersFromOption(options), "Referer: a\r\nCookie: b\r\n");
}

TEST(DLUtilsTest, HoleLengthIncludesBothEnds) {
    // Both ends belong to the hole, so its length is 199 - 100 + 1 = 100, and equal ends still
    // leave one byte.
    EXPECT_EQ(DLHole(100, 199).getByteLength(), 100);
    EXPECT_EQ(DLHole(5, 5).getByteLength(), 1);
}

TEST(DLUtilsTest, ResolutionJsonWithoutItemsHoldsOnlyAnEmptyList) {
    EXPECT_EQ(DLUtils::generateResolutionInfoJson({}, "http://h/a.m3u8"), R"({"resolutionList":[]})");
}

TEST(DLUtilsTest, ResolutionJsonTakesDefaultsFromTheMatchingItem) {
    const std::vector<ResolutionItem> items = {
        {640, 360, "800000", "http://h/low.m3u8"},
        {1280, 720, "2400000", "http://h/mid.m3u8"},
        {1920, 1080, "5000000", "http://h/high.m3u8"},
    };
    const auto json = nlohmann::json::parse(DLUtils::generateResolutionInfoJson(items, "http://h/mid.m3u8"));
    EXPECT_EQ(json["defaultWidth"], 1280);
    EXPECT_EQ(json["defaultHeight"], 720);
    // The bandwidth stays text as it came in the item, while width and height are numbers.
    EXPECT_EQ(json["defaultBandwidth"], "2400000");
    // Stops the test on a wrong size, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(json["resolutionList"].size(), 2u);
    EXPECT_EQ(json["resolutionList"][0]["url"], "http://h/low.m3u8");
    EXPECT_EQ(json["resolutionList"][0]["width"], 640);
    EXPECT_EQ(json["resolutionList"][0]["bandwidth"], "800000");
    EXPECT_EQ(json["resolutionList"][1]["url"], "http://h/high.m3u8");
}

TEST(DLUtilsTest, ResolutionJsonWithoutMatchHasNoDefaults) {
    const std::vector<ResolutionItem> items = {{640, 360, "800000", "http://h/low.m3u8"}};
    const auto json = nlohmann::json::parse(DLUtils::generateResolutionInfoJson(items, "http://h/other.m3u8"));
    EXPECT_FALSE(json.contains("defaultWidth"));
    EXPECT_FALSE(json.contains("defaultHeight"));
    EXPECT_FALSE(json.contains("defaultBandwidth"));
    EXPECT_EQ(json["resolutionList"].size(), 1u);
}

TEST(DLUtilsTest, ResolutionJsonLaterMatchOverwritesEarlierOne) {
    const std::vector<ResolutionItem> items = {{640, 360, "1", "u"}, {1280, 720, "2", "u"}};
    // Both items match, so neither reaches the list and the second one's values remain. The text
    // can be compared whole because the library's default object type keeps its keys sorted.
    EXPECT_EQ(DLUtils::generateResolutionInfoJson(items, "u"),
              R"({"defaultBandwidth":"2","defaultHeight":720,"defaultWidth":1280,"resolutionList":[]})");
}

}  // namespace
}  // namespace velora
