/*
 * Runs the JSON reader and the map writer over tables of inputs and compares the results field by
 * field. One test covers JSON objects under a fake clock, so the time stamp is exact. Another
 * feeds text that is not an object and expects defaults plus the encoded start of the text. The
 * last uses the real clock and checks what a copied description shares with its source.
 */
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/test_support.h"

namespace {

using velora::PluginSubtitle;
using StringMap = std::map<std::string, std::string>;

// Each case goes through both directions: the JSON is read into a description, and that
// description is then written out as a map.
TEST(PluginSubtitleTest, ReadsStringKeys) {
    const turbo::testkit::FakeClock clock(42000000);
    struct Case {
        const char* json;
        PluginSubtitle want;  // createTimeUs and content compared separately
        const char* content;  // nullptr: no content
        StringMap map;
    };
    // Sets only what the JSON can change in these cases. `index`, `charset` and `rawBase64` are
    // compared with fixed defaults in the loop instead.
    auto make = [](const char* lang, const char* type, const char* context, const char* id, const char* url,
                   int32_t subType) {
        PluginSubtitle s;
        s.lang = lang;
        s.type = type;
        s.context = context;
        s.id = id;
        s.url = url;
        s.subType = subType;
        return s;
    };
    // The sub type shows the difference between a wrong type and a bad number: "2" gives 2, the
    // JSON number 2 is ignored and leaves the default 1, and "x7" is a string without leading
    // digits and gives 0.
    const Case cases[] = {
        {R"({"subtitle_context":"c1","subtitle_sub_type":"2"})",
         make("", "", "c1", "c1", "", 2),
         nullptr,
         {{"subtitle_context", "c1"}, {"subtitle_id", "c1"}, {"subtitle_index", "0"}, {"subtitle_sub_type", "2"}}},
        {R"({"subtitle_context":"c1","subtitle_sub_type":2})",
         make("", "", "c1", "c1", "", 1),
         nullptr,
         {{"subtitle_context", "c1"}, {"subtitle_id", "c1"}, {"subtitle_index", "0"}, {"subtitle_sub_type", "1"}}},
        {R"({"subtitle_content":"1\n00:00:01,000 --> 00:00:02,000\nHi\n","subtitle_type":"srt",
             "subtitle_lang":"en","subtitle_context":"ctx","subtitle_id":"id9","subtitle_url":"",
             "subtitle_sub_type":"x7"})",
         make("en", "srt", "ctx", "id9", "", 0),
         "1\n00:00:01,000 --> 00:00:02,000\nHi\n",
         {{"subtitle_context", "ctx"}, {"subtitle_id", "id9"}, {"subtitle_index", "0"}, {"subtitle_sub_type", "0"}}},
        // Keys of another type are ignored, an id of another type too.
        {R"({"subtitle_url":"http://127.0.0.1/a.vtt","subtitle_lang":5,"subtitle_id":null,"subtitle_context":"k",
             "subtitle_content":{"a":1}})",
         make("", "", "k", "k", "http://127.0.0.1/a.vtt", 1),
         nullptr,
         {{"subtitle_context", "k"}, {"subtitle_id", "k"}, {"subtitle_index", "0"}, {"subtitle_sub_type", "1"}}},
        {"{}",
         make("", "", "", "", "", 1),
         nullptr,
         {{"subtitle_context", ""}, {"subtitle_id", ""}, {"subtitle_index", "0"}, {"subtitle_sub_type", "1"}}},
        {R"({"subtitle_sub_type":" -3 "})",
         make("", "", "", "", "", -3),
         nullptr,
         {{"subtitle_context", ""}, {"subtitle_id", ""}, {"subtitle_index", "0"}, {"subtitle_sub_type", "-3"}}},
    };
    for (const auto& c : cases) {
        const auto s = PluginSubtitle::pluginSubtitleObjectFromJson(c.json, clock);
        ASSERT_NE(s, nullptr) << c.json;
        EXPECT_EQ(s->lang, c.want.lang) << c.json;
        EXPECT_EQ(s->type, c.want.type) << c.json;
        EXPECT_EQ(s->context, c.want.context) << c.json;
        EXPECT_EQ(s->id, c.want.id) << c.json;
        EXPECT_EQ(s->url, c.want.url) << c.json;
        EXPECT_EQ(s->subType, c.want.subType) << c.json;
        EXPECT_EQ(s->index, 0) << c.json;
        EXPECT_EQ(s->charset, "") << c.json;
        EXPECT_EQ(s->rawBase64, "") << c.json;
        EXPECT_EQ(s->createTimeUs, 42000000) << c.json;
        // Compared by text, since the reader allocates its own string and a pointer comparison
        // with an expected object could not match.
        if (c.content == nullptr) {
            EXPECT_EQ(s->content, nullptr) << c.json;
        } else {
            ASSERT_NE(s->content, nullptr);
            EXPECT_EQ(*s->content, c.content);
        }
        EXPECT_EQ(PluginSubtitle::pluginSubtitleToMap(s), c.map) << c.json;
    }
}

// Covers text over the limit, cut-off JSON, valid JSON that is an array or a string, empty text,
// and text with a zero byte inside.
TEST(PluginSubtitleTest, TextThatIsNotAnObjectKeepsDefaultsAndItsBase64) {
    // 600 characters are 88 more than the limit of 512, so the encoded part must be shorter than
    // the input.
    const std::string longText(600, 'x');
    struct Case {
        // A std::string and not a C string, so that the zero byte in the last case counts as part
        // of its three bytes.
        std::string text;
        std::string encoded;  // the part that is encoded
    };
    const Case cases[] = {
        {longText, longText.substr(0, 512)},
        {"{\"subtitle_context\":", "{\"subtitle_context\":"},
        {"[\"subtitle_context\"]", "[\"subtitle_context\"]"},
        {"\"c1\"", "\"c1\""},
        {"", ""},
        {std::string("{\0}", 3), std::string("{\0}", 3)},
    };
    for (const auto& c : cases) {
        const auto s = PluginSubtitle::pluginSubtitleObjectFromJson(c.text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->rawBase64, velora::StringUtils::base64Encode(c.encoded));
        // The early exit comes before the clock is read, so the stamp stays 0 even though the
        // steady clock is in use.
        EXPECT_EQ(s->createTimeUs, 0);
        EXPECT_EQ(s->subType, 1);
        EXPECT_EQ(s->context, "");
        EXPECT_EQ(s->content, nullptr);
    }
    // 512 bytes of input are 684 Base64 characters (171 groups of 3, one padded group).
    EXPECT_EQ(PluginSubtitle::pluginSubtitleObjectFromJson(longText)->rawBase64.size(), 684u);
}

TEST(PluginSubtitleTest, CopySharesContentAndEmptyPointerGivesEmptyMap) {
    // The stamp must fall between two readings taken around the call, which works only if the
    // default clock and monotonicNowUs count from the same origin.
    const int64_t before = turbo::monotonicNowUs();
    const auto s = PluginSubtitle::pluginSubtitleObjectFromJson(R"({"subtitle_content":"WEBVTT","subtitle_id":"a"})");
    EXPECT_GE(s->createTimeUs, before);
    EXPECT_LE(s->createTimeUs, turbo::monotonicNowUs());
    // The reader does not fill these two fields, so they are set by hand to show that a copy
    // carries them.
    s->index = 3;
    s->charset = "GBK";
    const PluginSubtitle copy(*s);
    // Equal addresses prove that the text is shared; equal text alone would also pass for a deep
    // copy.
    EXPECT_EQ(copy.content.get(), s->content.get());
    EXPECT_EQ(copy.index, 3);
    EXPECT_EQ(copy.charset, "GBK");
    EXPECT_EQ(PluginSubtitle::pluginSubtitleToMap(std::make_shared<PluginSubtitle>(copy)).at("subtitle_index"), "3");
    EXPECT_TRUE(PluginSubtitle::pluginSubtitleToMap(nullptr).empty());
}

}  // namespace
