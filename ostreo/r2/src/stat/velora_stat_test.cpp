/*
 * Pins down the texts VeloraStat stores: level filtering, number formats, once-only events, '|'
 * lists, URL redaction and the event track. Values are read in two ways, and the difference
 * matters: get() returns what is stored now, while statsOf() goes through getStat(), which first
 * turns pending user and custom T3 events into statistics. Times go in as microseconds and come
 * out as whole milliseconds. The URL and event-track groups use fixtures; the track fixture fixes
 * clock, birth time and position so that whole records can be compared.
 */
#include "ostreo/r2/src/stat/velora_stat.h"

#include <limits>

#include <gtest/gtest.h>

#include <string>

#include "ostreo/r2/src/common/city_hash.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using turbo::testkit::LogCapture;

StatMap statsOf(VeloraStat& stat) {
    StatMap out;
    stat.getStat(out);
    return out;
}

TEST(VeloraStatTest, NewObjectHoldsLevelAndVersion) {
    LogCapture log;
    VeloraStat stat(7);
    // Compares the whole map, so an extra statistic written by the constructor would fail here
    // too.
    EXPECT_EQ(statsOf(stat), (StatMap{{"a_l", "7"}, {"a_version", "2.20.5.109"}}));
    EXPECT_EQ(log.count("assert failed"), 0u);
}

TEST(VeloraStatTest, InvalidMasksAreReportedAndKept) {
    {
        LogCapture log;
        VeloraStat stat(2);
        EXPECT_EQ(statsOf(stat), (StatMap{{"a_version", "2.20.5.109"}}));
        EXPECT_EQ(log.count("assert failed"), 1u);
        // The mask is kept although it was reported; only the "a_l" entry is missing from the
        // statistics.
        EXPECT_EQ(stat.getLevel(), 2);
    }
    {
        LogCapture log;
        VeloraStat stat(16);
        EXPECT_EQ(log.count("assert failed"), 1u);
        // 16 shares no bit with the level of a listed key, so each lookup fails although the keys
        // are known.
        for (const auto& [text, level] : sLevelMap) EXPECT_FALSE(stat.checkLevel(text)) << text;
    }
}

TEST(VeloraStatTest, SetStatHonoursTheCheckFlag) {
    VeloraStat stat(1);
    // Level 1 does not cover the URL key. With check true the call is refused and stores nothing;
    // with false the level is not consulted.
    EXPECT_FALSE(stat.setStat(VeloraStat::STAT_KEY_URL, std::string_view("u"), true));
    EXPECT_EQ(stat.get("a_url"), "");
    EXPECT_TRUE(stat.setStat(VeloraStat::STAT_KEY_URL, std::string_view("u"), false));
    EXPECT_EQ(stat.get("a_url"), "u");
}

TEST(VeloraStatTest, UnknownKeyFailsTheCheckWithAnErrorLine) {
    LogCapture log;
    VeloraStat stat(7);
    EXPECT_FALSE(stat.setStat("no_such_key", 5, true));
    EXPECT_EQ(stat.get("no_such_key"), "");
    EXPECT_EQ(log.count("Failed! stat key does not exist:no_such_key"), 1u);
    // The external setter takes a key that the level map does not know, which the checked setStat
    // above refuses.
    EXPECT_TRUE(stat.setExternalStat("no_such_key", "x"));
    EXPECT_EQ(stat.get("no_such_key"), "x");
}

TEST(VeloraStatTest, ValueTexts) {
    VeloraStat stat(7);
    struct Case {
        std::string_view key;
        std::string expected;
    };
    stat.setStat("an_t0", -42, true);
    // The largest 64-bit unsigned value; passing through a signed type on the way would turn it
    // into -1.
    stat.setStat("an_t1", 18446744073709551615UL, true);
    stat.setStat("an_t2", -9223372036854775807LL, true);
    stat.setStat("an_t3", 3.14159, true, 2);
    // Zero decimals leave out the point as well, giving "3", while 2.5 with two decimals is padded
    // to "2.50".
    stat.setStat("an_fu_bs", 3.14159, true, 0);
    stat.setStat("an_f_prepare", 2.5, true, 2);
    for (const Case& c :
         {Case{"an_t0", "-42"}, Case{"an_t1", "18446744073709551615"}, Case{"an_t2", "-9223372036854775807"},
          Case{"an_t3", "3.14"}, Case{"an_fu_bs", "3"}, Case{"an_f_prepare", "2.50"}}) {
        EXPECT_EQ(stat.get(c.key), c.expected) << c.key;
    }
}

TEST(VeloraStatTest, EmptyValueIsAcceptedButNotStored) {
    VeloraStat stat(7);
    // True means the key passed the level check, not that something was written. An empty value
    // leaves the key absent, or keeps the "5" set below.
    EXPECT_TRUE(stat.setStat("an_t0", std::string_view(""), true));
    EXPECT_FALSE(statsOf(stat).contains("an_t0"));
    stat.setStat("an_t0", 5, true);
    EXPECT_TRUE(stat.setStat("an_t0", std::string_view(""), true));
    EXPECT_EQ(stat.get("an_t0"), "5");
}

TEST(VeloraStatTest, ErrorAndPerformanceEventsAreStoredOnce) {
    VeloraStat stat(7);
    stat.setPlayerBornTimeUs(1'000'000);
    // The event lies half a second before the birth time, so the difference is raised to 0 instead
    // of going negative. That "0" counts as a stored value and blocks the later call.
    EXPECT_TRUE(stat.statPlayErrorEventIfNotExist("an_fe_vd", 500'000));
    EXPECT_EQ(stat.get("an_fe_vd"), "0");
    EXPECT_FALSE(stat.statPlayErrorEventIfNotExist("an_fe_vd", 9'000'000));
    EXPECT_EQ(stat.get("an_fe_vd"), "0");

    EXPECT_TRUE(stat.statPlayPerformanceEventStatIfNotExist("an_ft_dns", 3'500'999));
    // 3,500,999 - 1,000,000 = 2,500,999 us, cut (not rounded) to 2500 ms.
    EXPECT_EQ(stat.get("an_ft_dns"), "2500");

    VeloraStat levelOne(1);
    // The key is still unset here, so the refusal comes from the level check.
    EXPECT_FALSE(levelOne.statPlayPerformanceEventStatIfNotExist("a_url", 2'000'000));
}

TEST(VeloraStatTest, UserEventsBecomeMillisecondsAfterTheBeginTime) {
    VeloraStat stat(7);
    // Times of zero or below are refused and do not use up the key: the valid time further down is
    // still accepted as the first.
    EXPECT_FALSE(stat.statPlayUserEventStatIfNotExist("an_t1", 0));
    EXPECT_FALSE(stat.statPlayUserEventStatIfNotExist("an_t1", -5));
    stat.setUserPlayBeginTimeUs(2'000'000);
    EXPECT_TRUE(stat.statPlayUserEventStatIfNotExist("an_t1", 2'750'400));
    EXPECT_FALSE(stat.statPlayUserEventStatIfNotExist("an_t1", 9'000'000));
    EXPECT_TRUE(stat.statPlayUserEventStatIfNotExist("an_t2", 1'000'000));  // before the begin
    EXPECT_EQ(stat.get("an_t1"), "");                                       // only when statistics are taken
    StatMap out = statsOf(stat);
    // 2,750,400 - 2,000,000 = 750,400 us gives 750; "an_t2" precedes the begin time and becomes 0.
    EXPECT_EQ(out["an_t1"], "750");
    EXPECT_EQ(out["an_t2"], "0");
}

TEST(VeloraStatTest, UserEventsWaitForABeginTime) {
    LogCapture log;
    VeloraStat stat(7);
    stat.statPlayUserEventStatIfNotExist("an_t1", 5'000'000);
    // Without a begin time the event is not converted, but it stays pending, so the second
    // statsOf() can still deliver it.
    EXPECT_FALSE(statsOf(stat).contains("an_t1"));
    EXPECT_EQ(log.count("error _userPlayBeginTimeUs is bt 0"), 1u);
    stat.setPlayerBornTimeUs(4'000'000);  // also the begin time while unset
    // 5,000,000 - 4,000,000 us, with the birth time standing in as begin time.
    EXPECT_EQ(statsOf(stat)["an_t1"], "1000");
}

TEST(VeloraStatTest, CustomT3EventsCountBackFromTheFirstPlay) {
    LogCapture log;
    VeloraStat stat(7);
    EXPECT_FALSE(stat.addCustomT3Events(""));
    // Bad items are skipped one by one and the call still returns true. The four error lines
    // belong to "bad=x", "=5", "neg=-1" and "noeq"; "late=9000" is valid here.
    EXPECT_TRUE(stat.addCustomT3Events("load=200&bad=x&=5&neg=-1&late=9000&noeq"));
    EXPECT_EQ(log.count("add error, key:"), 4u);
    EXPECT_FALSE(statsOf(stat).contains("b_t3_load"));  // no first play yet

    stat.setFirstPlayTimeUs(3'000'000);
    StatMap out = statsOf(stat);
    // The item is a span before the first play: 3,000,000 - 200 * 1000 us = 2800 ms. For "late"
    // the span of 9 s is longer than the 3 s available, so the result is 0.
    EXPECT_EQ(out["b_t3_load"], "2800");
    EXPECT_EQ(out["b_t3_late"], "0");
    EXPECT_FALSE(out.contains("b_t3_bad"));

    // Kept and written again at every call.
    stat.addCustomT3Events("load=1000");
    // A repeated name replaces the earlier 200, unlike the once-only user events: 3,000,000 -
    // 1,000,000 us = 2000 ms.
    EXPECT_EQ(statsOf(stat)["b_t3_load"], "2000");
}

TEST(VeloraStatTest, ResetEmptiesValuesAndEventsButKeepsTimes) {
    VeloraStat stat(7);
    stat.setUserPlayBeginTimeUs(1'000'000);
    stat.statPlayUserEventStatIfNotExist("an_t1", 2'000'000);
    stat.reset();
    // Level and version go too, and reset() does not put them back. Had the user event survived,
    // it would show up here as "1000", because the begin time is kept.
    EXPECT_TRUE(statsOf(stat).empty());
    EXPECT_EQ(stat.getUserPlayBeginTimeUs(), 1'000'000);
}

TEST(VeloraStatTest, AppendValueJoinsWithBar) {
    struct Case {
        const char* start;  // nullptr: key absent
        const char* value;
        const char* expected;  // "" : key absent afterwards
    };
    // An empty value still adds a bar to an existing text ("a|"), but with the key absent there is
    // nothing to join and nothing is stored.
    for (const Case& c : {Case{nullptr, "a", "a"}, Case{"a", "b", "a|b"}, Case{"a", "", "a|"}, Case{nullptr, "", ""}}) {
        VeloraStat stat(7);
        if (c.start) stat.set("an_rp", c.start);
        stat.appendValue("an_rp", c.value);
        EXPECT_EQ(stat.get("an_rp"), c.expected) << (c.start ? c.start : "(absent)") << "+" << c.value;
    }
}

TEST(VeloraStatTest, CodecIdsAreListedOnceBySubstring) {
    VeloraStat stat(7);
    stat.addUnsupportCodecID("");
    EXPECT_EQ(stat.get("a_ns_id"), "");
    stat.addUnsupportCodecID("h264");
    stat.addUnsupportCodecID("h264");
    EXPECT_EQ(stat.get("a_ns_id"), "h264");
    stat.addUnsupportCodecID("hevc");
    EXPECT_EQ(stat.get("a_ns_id"), "h264|hevc");
    // "26" occurs inside "h264", so the substring test takes it for already listed and drops it.
    stat.addUnsupportCodecID("26");
    EXPECT_EQ(stat.get("a_ns_id"), "h264|hevc");
}

TEST(VeloraStatTest, NumberListsAndPreciseSeekRecords) {
    VeloraStat stat(1);  // none of these checks the level
    stat.addSeekingDurationMs(10);
    stat.addSeekingDurationMs(-3);
    stat.addBufferingDurationMs(7);
    stat.addSeekPreRenderDurationMs(8);
    stat.addSeekJumpTimeMs(9);
    stat.addPreciseSeekInfo(12, 0, 340);
    stat.addPreciseSeekInfo(15, 1, 90);
    // Negative durations are listed as given, without a clamp.
    EXPECT_EQ(stat.get("an_seek_dur"), "10|-3");
    EXPECT_EQ(stat.get("an_buf_dur"), "7");
    EXPECT_EQ(stat.get("an_seek_pr_dur"), "8");
    EXPECT_EQ(stat.get("an_seek_j_t"), "9");
    // ';' separates the three numbers of one record, '|' the records.
    EXPECT_EQ(stat.get("a_pseek_info"), "12;0;340|15;1;90");
}

TEST(VeloraStatTest, CityHashTextIsUnsignedDecimal) { EXPECT_EQ(CityHash64AsString(""), "11160318154034397263"); }

class UrlStatTest : public ::testing::Test {
protected:
    void setUrl(const std::string& url) {
        stat.setURLAndRelativeStat(VeloraStat::STAT_KEY_CITYHASH, VeloraStat::STAT_KEY_URL, VeloraStat::STAT_KEY_HOST,
                                   url);
    }
    VeloraStat stat{7};
};

TEST_F(UrlStatTest, LongHttpUrlIsCutButHashedWhole) {
    std::string url = "https://media.example:8443/";
    while (url.size() < 2000) url += "abcdefghij/";
    // The loop may overshoot, so the length is trimmed to exactly 2000. The URL has no query, user
    // information or fragment, so the 1024-character cut is the only change to the stored text.
    url.resize(2000);
    setUrl(url);
    EXPECT_EQ(stat.get("a_url"), url.substr(0, 1024));
    EXPECT_EQ(stat.get("a_ch"), std::to_string(ostreo::cityHash64(url)));
    // The host is stored without its port.
    EXPECT_EQ(stat.get("a_ho"), "media.example");
}

TEST_F(UrlStatTest, QueryIsKeptOutOfTheStatistics) {
    const std::string url = "http://cdn.example/v/a.m3u8?token=s3cr3t&sig=abc";
    setUrl(url);
    EXPECT_EQ(stat.get("a_url"), "http://cdn.example/v/a.m3u8");
    // The hash is taken over the URL before redaction, so two URLs that differ only in the query
    // still get different inputs.
    EXPECT_EQ(stat.get("a_ch"), std::to_string(ostreo::cityHash64(url)));
    EXPECT_EQ(stat.get("a_ho"), "cdn.example");
    for (const auto& [key, value] : statsOf(stat)) EXPECT_EQ(value.find("s3cr3t"), std::string::npos);

    VeloraStat bare(7);
    // With no path, the '?' directly follows the host and has to end it; otherwise the token would
    // land in the host statistic.
    bare.setURLAndRelativeStat("a_ch", "a_url", "a_ho", "https://h?token=s3cr3t");
    EXPECT_EQ(bare.get("a_ho"), "h");
}

TEST_F(UrlStatTest, CredentialsAndFragmentAreKeptOutOfTheStatistics) {
    struct Case {
        std::string url, stored, host;
    };
    // Redaction also covers rtmp, although that scheme gets no host. A port stays in the URL but
    // not in the host.
    for (const Case& c : {Case{"https://user:SECRET@h/v.mp4", "https://h/v.mp4", "h"},
                          Case{"https://user:SECRET@h:8443/v.mp4?x=1", "https://h:8443/v.mp4", "h"},
                          Case{"https://h/v.mp4#access_token=SECRET", "https://h/v.mp4", "h"},
                          Case{"rtmp://user:SECRET@h/live", "rtmp://h/live", ""}}) {
        VeloraStat s(7);
        s.setURLAndRelativeStat(VeloraStat::STAT_KEY_CITYHASH, VeloraStat::STAT_KEY_URL, VeloraStat::STAT_KEY_HOST,
                                c.url);
        EXPECT_EQ(s.get("a_url"), c.stored) << c.url;
        EXPECT_EQ(s.get("a_ho"), c.host) << c.url;
        // Searches all statistics, not just URL and host, so a leak through another key is caught
        // as well.
        for (const auto& [key, value] : statsOf(s)) {
            EXPECT_EQ(value.find("SECRET"), std::string::npos) << key << " of " << c.url;
        }
    }
}

TEST_F(UrlStatTest, LocalAndOtherSchemes) {
    struct Case {
        std::string url;
        std::string host;
    };
    for (const Case& c : {Case{"file:///m/a.mp4", "f"}, Case{"/m/a.mp4", "f"}, Case{"rtmp://h/live", ""},
                          Case{"HTTP://h/a", ""}, Case{"a.mp4", ""}}) {
        VeloraStat s(7);
        s.setURLAndRelativeStat("a_ch", "a_url", "a_ho", c.url);
        EXPECT_EQ(s.get("a_url"), c.url);
        EXPECT_EQ(s.get("a_ho"), c.host) << c.url;
        EXPECT_EQ(s.get("a_ch"), "") << c.url;
    }
}

TEST_F(UrlStatTest, LevelOneStoresNoUrl) {
    VeloraStat s(1);
    s.setURLAndRelativeStat("a_ch", "a_url", "a_ho", "https://h/a");
    StatMap out = statsOf(s);
    // setURLAndRelativeStat applies the level check to its keys, so a caller need not test the
    // level first.
    EXPECT_FALSE(out.contains("a_url"));
    EXPECT_FALSE(out.contains("a_ho"));
}

struct FakeGetter : CommonParamGetter {
    int64_t getPlayerBornTimeUs() override { return bornUs; }
    int64_t getMediaPlayerPositionUs() override { return positionUs; }
    int64_t bornUs = 10'000'000;
    int64_t positionUs = 61'000'999;
};

class EventTrackTest : public ::testing::Test {
protected:
    EventTrackTest() {
        // 15,230,500 - 10,000,000 = 5,230,500 us since birth, hence the tm@5230 in the records
        // below.
        stat.setClock(std::make_shared<turbo::testkit::FakeClock>(15'230'500));
        stat.setCommonParamGetter(&getter);
        stat.setEventTrackEnabled(true);
    }
    // Declared before stat and so destroyed after it: stat keeps only a raw pointer to the getter.
    FakeGetter getter;
    VeloraStat stat{1};
};

TEST_F(EventTrackTest, RecordsAreJoinedWithBar) {
    stat.setEventTrackStat(VeloraStat::EVENT_STAT_KEY_SEEK_START, {{"tp", "0"}, {"sp", "61000"}});
    stat.setEventTrackStat(VeloraStat::EVENT_STAT_KEY_SEEK_END, {{"tp", "1"}});
    stat.setEventTrackStat(VeloraStat::EVENT_STAT_KEY_DROP_FRAME, {});
    // The caller's fields come first in the given order, then tm and ps. '@' joins name and value,
    // '^' joins fields; a record without own fields starts directly at tm.
    EXPECT_EQ(stat.get("an_event_track"),
              "ss:tp@0^sp@61000^tm@5230^ps@61000|se:tp@1^tm@5230^ps@61000|df:tm@5230^ps@61000");
}

TEST_F(EventTrackTest, TimeSinceBornIsNotClamped) {
    getter.bornUs = 20'000'000;
    getter.positionUs = -1500;
    stat.setEventTrackStat("be", {});
    // (15,230,500 - 20,000,000) / 1000 = -4769, cut toward zero, as -1500 becomes -1. Once-only
    // events would give 0 for such a negative span.
    EXPECT_EQ(stat.get("an_event_track"), "be:tm@-4769^ps@-1");
}

TEST_F(EventTrackTest, ExtremeBirthTimesSaturate) {
    // Subtracting the smallest int64 from a positive time overflows, so the difference is held at
    // the int64 maximum before it is divided by 1000.
    getter.bornUs = std::numeric_limits<int64_t>::min();
    stat.setEventTrackStat("be", {});
    EXPECT_EQ(stat.get("an_event_track"),
              "be:tm@" + std::to_string(std::numeric_limits<int64_t>::max() / 1000) + "^ps@61000");
    VeloraStat events(7);
    events.setPlayerBornTimeUs(std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(events.statPlayPerformanceEventStatIfNotExist("an_ft_dns", std::numeric_limits<long long>::max()));
    EXPECT_EQ(events.get("an_ft_dns"), std::to_string(std::numeric_limits<int64_t>::max() / 1000));
    events.setPlayerBornTimeUs(std::numeric_limits<int64_t>::max());
    // The reverse case: the difference is far below zero and ends at 0 like other events before
    // birth.
    EXPECT_TRUE(events.statPlayErrorEventIfNotExist("an_fe_vd", std::numeric_limits<long long>::min()));
    EXPECT_EQ(events.get("an_fe_vd"), "0");
}

TEST_F(EventTrackTest, NothingWithoutTrackingOrGetter) {
    // Each object lacks one of the two conditions: the first has a getter but tracking is off, the
    // second is enabled but has no getter.
    VeloraStat off(7);
    off.setCommonParamGetter(&getter);
    off.setEventTrackStat("bs", {});
    VeloraStat noGetter(7);
    noGetter.setEventTrackEnabled(true);
    noGetter.setEventTrackStat("bs", {});
    EXPECT_EQ(off.get("an_event_track"), "");
    EXPECT_EQ(noGetter.get("an_event_track"), "");
}

TEST_F(EventTrackTest, StopsOnceTheCountedLengthReaches4096) {
    const std::string value(100, 'x');
    int64_t counted = 0;
    int appended = 0;
    // Each record has 122 characters. After 33 the count is 4026, still under the limit, so a 34th
    // is accepted whole and brings it to 4148.
    while (counted <= 4095) {
        stat.setEventTrackStat("ib", {{"v", value}});
        counted += static_cast<int64_t>(std::string("ib:v@" + value + "^tm@5230^ps@61000").size());
        ++appended;
    }
    // One more call, now past the limit, has to leave the track unchanged.
    stat.setEventTrackStat("ib", {{"v", value}});
    const std::string track = stat.get("an_event_track");
    // The track is longer than the count by its 33 bars, which are not part of the counted length.
    EXPECT_EQ(static_cast<int64_t>(track.size()), counted + appended - 1);
    EXPECT_GT(counted, 4096);
}

}  // namespace
}  // namespace velora
