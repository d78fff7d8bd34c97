#include "ostreo/r2/src/settings/velora_settings.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/settings/global_settings.h"
#include "ostreo/r2/src/settings/testing/log_capture_test_util.h"

namespace velora {
namespace {

class RecordingCacheListener : public SettingsCacheListener {
public:
    std::vector<std::string> calls;
    void onSetShouldCacheInMobile(const std::string& v) override { calls.push_back("mobile:" + v); }
    void onSetCachePrepared(const std::string& v) override { calls.push_back("prepared:" + v); }
    void onSetDlStrategyMaxTaskCount(const std::string& v) override { calls.push_back("tasks:" + v); }
    void onSetStartMultiSegmentAtTheBeginning(const std::string& v) override { calls.push_back("multi:" + v); }
    void onSetSwitchSameSource(const std::string& v, bool flag) override {
        calls.push_back("same:" + v + (flag ? ":1" : ":0"));
    }
    void onSetEnablePreview(const std::string& v) override { calls.push_back("preview:" + v); }
    void onSetDownloadSpecificData(const std::string& v) override { calls.push_back("specific:" + v); }
};

class RecordingStrListener : public VeloraStrUpdateListener {
public:
    std::vector<std::string> updates;
    void onVeloraStrUpdated(const std::string& s) override { updates.push_back(s); }
};

TEST(OptionStoreTest, SetRoutesByPrefix) {
    VeloraSettings s;
    EXPECT_EQ(s.set("rw.instance.abc", "v"), 0);
    EXPECT_EQ(s.get("rw.instance.abc", ""), "v");
    EXPECT_EQ(s.set("ro.metadata.title", "t"), 0);
    EXPECT_EQ(s.get("ro.metadata.title"), "t");

    EXPECT_EQ(s.set("ro.instance.ip", "1.2.3.4"), -1);
    EXPECT_EQ(s.set("vl_some_key", "1"), -1);
    EXPECT_EQ(s.set("ro.global.version", "0"), -1);
    EXPECT_EQ(s.set("rw.insta", "1"), -1);  // shorter than 10
    EXPECT_EQ(s.set(nullptr, "1"), -1);
    EXPECT_FALSE(s.__isSet("ro.instance.ip"));
    EXPECT_FALSE(s.__isSet("vl_some_key"));
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.version", ""), kLibraryVersion);

    // Library-internal writes take every key form and cut at a zero byte.
    EXPECT_EQ(s.__setPresetValue("ro.instance.ip", std::string("1.2\0tail", 8)), 0);
    EXPECT_EQ(s.get("ro.instance.ip"), "1.2");
    s.__setPresetValue("vl_empty", "");
    EXPECT_TRUE(s.__isSet("vl_empty"));
}

TEST(OptionStoreTest, GetAsksTheGlobalStoreOnlyForGlobalAtThirdCharacter) {
    VeloraSettings s;
    SettingsBase::setGlobal("ab.global.k", "from-global");
    s.__setPresetValue("ab.global.k", "from-instance");
    s.__setPresetValue("rw.globalk", "instance-only");
    EXPECT_EQ(s.get("ab.global.k"), "from-global");
    EXPECT_EQ(s.get("rw.globalk"), "instance-only");
    EXPECT_EQ(s.get("rw.instance.missing"), "");
}

TEST(OptionStoreTest, LookupOrderSkipsEmptyValues) {
    VeloraSettings s;
    EXPECT_EQ(s.getSettingValue("lookup_order_foo", "dflt"), "dflt");

    s.__setPresetValue("vl_lookup_order_foo", "");
    ASSERT_EQ(s.set("rw.global.lookup_order_foo", "2"), 0);
    EXPECT_EQ(s.getSettingValue("lookup_order_foo", "dflt"), "2");

    s.__setPresetValue("ro.instance.lookup_order_foo", "4");
    EXPECT_EQ(s.getSettingValue("lookup_order_foo", "dflt"), "2");  // rw.global. comes first
    s.set("rw.instance.lookup_order_foo", "3");
    EXPECT_EQ(s.getSettingValue("lookup_order_foo", "dflt"), "3");
    s.__setPresetValue("vl_lookup_order_foo", "1");
    EXPECT_EQ(s.getSettingValue("lookup_order_foo", "dflt"), "1");

    // ro.global. is last: a built-in default answers when nothing else does.
    EXPECT_EQ(s.getSettingValue("feature.dolby_vision", "x"), "1");

    // Three-key form: empty keys are skipped.
    EXPECT_EQ(s.getSettingValue("", "rw.instance.lookup_order_foo", "vl_lookup_order_foo", "d"), "3");
    EXPECT_EQ(s.getSettingValue("", "", "", "d"), "d");
    // The global store outlives the test: leave it as found for a repeat.
    s.set("rw.global.lookup_order_foo", "");
}

struct IntCase {
    const char* stored;  // nullptr: not stored
    int expected;
};

class Int32Getter : public ::testing::TestWithParam<IntCase> {};

TEST_P(Int32Getter, ReadsLeadingNumber) {
    VeloraSettings s;
    if (GetParam().stored != nullptr) s.set("rw.instance.n", GetParam().stored);
    EXPECT_EQ(s.getInt32("rw.instance.n", 77), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(TypedGetters, Int32Getter,
                         ::testing::Values(IntCase{nullptr, 77}, IntCase{"", 77}, IntCase{"abc", 0},
                                           IntCase{"12abc", 12}, IntCase{"  -7", -7}, IntCase{"+5", 5},
                                           IntCase{"99999999999", 2147483647}, IntCase{"- 1", 0}));

TEST(OptionStoreTest, TypedGettersFloatAndThreeKeyForms) {
    VeloraSettings s;
    EXPECT_EQ(s.getInt32("", 5), 5);
    EXPECT_FLOAT_EQ(s.getFloat("", 1.5f), 1.5f);
    s.set("rw.instance.f", "2.5e1x");
    EXPECT_FLOAT_EQ(s.getFloat("rw.instance.f", 1.0f), 25.0f);
    s.set("rw.instance.h", "0x10");
    EXPECT_FLOAT_EQ(s.getFloat("rw.instance.h", 1.0f), 0.0f);
    s.set("rw.instance.bad", "nan");
    EXPECT_FLOAT_EQ(s.getFloat("rw.instance.bad", 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(s.getFloat("rw.instance.none", 3.0f), 3.0f);

    EXPECT_EQ(s.getSettingValueInt("vl_x", "rw.instance.f", "", 9), 2);
    EXPECT_EQ(s.getSettingValueInt("vl_x", "", "", 9), 9);
    EXPECT_DOUBLE_EQ(s.getSettingValueDouble("vl_x", "rw.instance.f", "", 9.0), 25.0);
    EXPECT_DOUBLE_EQ(s.getSettingValueDouble("vl_x", "", "", 9.5), 9.5);
}

TEST(OptionStoreTest, GetOrGivesCallerDefault) {
    VeloraSettings s;
    EXPECT_EQ(s.getOr("rw.instance.unset", "d"), "d");
    s.set("rw.instance.empty", "");
    EXPECT_EQ(s.getOr("rw.instance.empty", "d"), "d");
    s.set("rw.instance.set", "v");
    EXPECT_EQ(s.getOr("rw.instance.set", "d"), "v");
    EXPECT_EQ(s.getOr("rw.global.enable_switch_video", "d"), "0");
}

TEST(OptionStoreTest, ExtendedStatItems) {
    testkit::LogCapture log;
    VeloraSettings s;
    EXPECT_EQ(s.set("rw.instance.add_stat", "x=1&&a_y=2&=3&z=&w"), 0);
    EXPECT_EQ(s.getVeloraExtendedStats(), (std::map<std::string, std::string>{{"a_y", "2"}, {"x", "1"}}));
    EXPECT_EQ(
        testkit::countAt(log, "E", "DON'T use stat key with 'a_' or 'an_' prefix for extended statistic item! key:a_y"),
        1);
    EXPECT_EQ(testkit::countAt(log, "E", "DON'T use"), 1);
    EXPECT_EQ(s.get("rw.instance.add_stat"), "");
    EXPECT_FALSE(s.__isSet("rw.instance.add_stat"));

    s.set("rw.instance.add_stat", "x=2&k=a=b&an_q=1");
    EXPECT_EQ(s.getVeloraExtendedStat("x"), "2");
    EXPECT_EQ(s.getVeloraExtendedStat("k"), "a=b");
    EXPECT_EQ(testkit::countAt(log, "E", "key:an_q"), 1);
}

TEST(OptionStoreTest, CacheListenersByKey) {
    VeloraSettings s;
    auto listener = std::make_shared<RecordingCacheListener>();
    s.addCacheListener(listener);
    s.addCacheListener(listener);  // same object: one entry

    const std::vector<std::pair<std::string, std::string>> writes = {
        {"rw.instance.cache_in_cellular", "mobile:a"},
        {"rw.instance.prepared_sesc", "prepared:a"},
        {"rw.instance.playdl_multi_segment_strategy", "tasks:a"},
        {"rw.instance.start_multi_segment_at_the_beginning", "multi:a"},
        {"rw.instance.switch_same_source", "same:a:0"},
        {"rw.instance.enable_preview_scheduler", "preview:a"},
        {"rw.instance.part_hash_sample", "specific:a"},
        {"rw.instance.download_specific_data", "specific:a"},
        {"rw.instance.unrelated", ""},
    };
    std::vector<std::string> expected;
    for (const auto& [key, call] : writes) {
        s.set(key, "a");
        if (!call.empty()) expected.push_back(call);
    }
    EXPECT_EQ(listener->calls, expected);

    s.removeCacheListener(listener);
    s.set("rw.instance.cache_in_cellular", "b");
    EXPECT_EQ(listener->calls.size(), expected.size());

    auto dying = std::make_shared<RecordingCacheListener>();
    s.addCacheListener(dying);
    dying.reset();
    s.set("rw.instance.cache_in_cellular", "c");  // dead entry skipped
}

TEST(OptionStoreTest, ListenerMayWriteTheStore) {
    struct Rewriter : RecordingCacheListener {
        VeloraSettings* s = nullptr;
        void onSetCachePrepared(const std::string& v) override { s->set("rw.instance.echo", v); }
    };
    VeloraSettings s;
    auto listener = std::make_shared<Rewriter>();
    listener->s = &s;
    s.addCacheListener(listener);
    s.set("rw.instance.prepared_sesc", "7");
    EXPECT_EQ(s.get("rw.instance.echo"), "7");
}

// ---- configuration strings ----------------------------------------------------

TEST(ConfigStringTest, SetVeloraArgvStoresItems) {
    VeloraSettings s;
    EXPECT_EQ(s.setVeloraArgv("rw.instance.velora_str", "vl_a=1&rw.instance.b=2", false), 2);
    EXPECT_EQ(s.get("vl_a"), "1");
    EXPECT_EQ(s.get("rw.instance.b"), "2");
    EXPECT_FALSE(s.__isSet("rw.instance.velora_str"));

    EXPECT_EQ(s.setVeloraArgv("rw.instance.other", "vl_c=1", true), 0);
    EXPECT_EQ(s.setVeloraArgv("velora_st", "vl_c=1", true), 0);  // shorter than 10
    EXPECT_FALSE(s.__isSet("vl_c"));
}

TEST(ConfigStringTest, EmptyConfigStringWarnsAndStillNotifies) {
    testkit::LogCapture log;
    VeloraSettings s;
    auto live = std::make_shared<RecordingStrListener>();
    auto dead = std::make_shared<RecordingStrListener>();
    s.addVeloraStrUpdateListener(live);
    s.addVeloraStrUpdateListener(live);
    s.addVeloraStrUpdateListener(dead);
    dead.reset();

    EXPECT_EQ(s.setVeloraArgv("rw.instance.velora_str", "&=x&", true), 0);
    EXPECT_EQ(testkit::countAt(log, "W", "velora_str parse fail !!!"), 1);
    EXPECT_EQ(live->updates, std::vector<std::string>{"&=x&"});

    EXPECT_EQ(s.setVeloraArgv("rw.instance.velora_str", "vl_q=1", false), 1);
    EXPECT_EQ(live->updates.size(), 1u);
}

TEST(ConfigStringTest, ConfigStringGoesThroughInstanceSideEffects) {
    VeloraSettings s;
    s.setVeloraArgv("rw.instance.velora_str", "rw.instance.add_stat=b_type=abc", false);
    EXPECT_EQ(s.getVeloraExtendedStat("b_type"), "abc");
}

TEST(ConfigStringTest, ExtensionArgumentJsonForThisVersionOnly) {
    VeloraSettings s;
    s.parseExtArg(std::string("velora_str_v") + kLibraryVersion + "={\"y\":\"2\",\"x\":\"1\",\"n\":5}&vl_plain=3");
    EXPECT_EQ(s.get("x"), "1");
    EXPECT_EQ(s.get("y"), "2");
    EXPECT_FALSE(s.__isSet("n"));  // non-text member skipped
    EXPECT_EQ(s.get("vl_plain"), "3");

    VeloraSettings other;
    other.parseExtArg("velora_str_v1.0.0={\"x\":\"1\"}");
    EXPECT_FALSE(other.__isSet("x"));
    EXPECT_EQ(other.get("velora_str_v1.0.0"), "{\"x\":\"1\"}");
}

TEST(ConfigStringTest, ExtensionJsonKeepsMembersBeforeSyntaxError) {
    VeloraSettings s;
    s.parseExtJson("{\"a\":\"1\",\"b\":\"2\",\"c\":");
    EXPECT_EQ(s.get("a"), "1");
    EXPECT_EQ(s.get("b"), "2");
    EXPECT_FALSE(s.__isSet("c"));
    s.parseExtJson(R"({"n":{"b":[1,{"c":"2"}]},"z":"1"})");  // nested values are skipped
    EXPECT_FALSE(s.__isSet("n"));
    EXPECT_EQ(s.get("z"), "1");
    s.parseExtJson("not json");
    s.parseExtJson("[\"a\"]");
    s.parseExtJson("");
}

TEST(ConfigStringTest, BusinessTypeJsonAppliesOnlyToItsType) {
    VeloraSettings s;
    // No business type yet: dropped, and not kept for later.
    s.parseExtArg("btype_velora_str={\"b_type\":\"7\",\"vl_q\":\"3\"}");
    EXPECT_FALSE(s.__isSet("vl_q"));

    s.set("rw.instance.add_stat", "b_type=7");
    s.parseExtArg("btype_velora_str={\"b_type\":\"8\",\"vl_q\":\"3\"}");
    EXPECT_FALSE(s.__isSet("vl_q"));
    s.parseBTypeVeloraStr("{\"vl_q\":\"3\"}");
    EXPECT_FALSE(s.__isSet("vl_q"));

    // The business-type JSON is applied last and wins over earlier items.
    s.parseExtArg("btype_velora_str={\"b_type\":\"7\",\"vl_q\":\"3\"}&vl_q=1");
    EXPECT_EQ(s.get("vl_q"), "3");
    EXPECT_FALSE(s.__isSet("b_type"));
}

}  // namespace
}  // namespace velora
