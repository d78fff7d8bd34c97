extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"
#include "ostreo/r2/src/download/cache/media_cache_settings.h"
#include "ostreo/r2/src/settings/global_key_registry.h"

namespace velora::demuxtest {
namespace {

using Settings = std::map<std::string, std::string>;

// Checks how option strings end up in the user's fields, by presetting options, opening a user and
// reading its getters. The presets come before the open because the configuration is read during
// it; later changes take effect only through onVeloraStrUpdated. Table tests start each case with
// withStream and expect nothing from the options of earlier cases. Most of the users opened here
// get a cache key of their own, built from a case number.
class FFmpegDownloaderConfigTest : public DownloaderFixture {
protected:
    // User selects the class to open, which matters for defaults that depend on the user agent.
    // Values are preset after withStream and before open, and n must differ between users that
    // should not share a cache key.
    template <typename User = FFmpegDownloader>
    std::shared_ptr<User> openWith(const Settings& values, int n) {
        withStream();
        for (const auto& [key, value] : values) settings().__setPresetValue(key, value);
        return open<User>({{"cache_key", "config" + std::to_string(n)}});
    }
    // The member order matches the brace lists in the tables: precise, wifi maximum and minimum,
    // mobile switch, mobile maximum and minimum.
    struct Limits {
        bool precise = false;
        int64_t wifiMax = 0, wifiMin = 0;
        bool needMobile = false;
        int64_t mobileMax = 0, mobileMin = 0;
    };
    static Limits limits(FFmpegDownloader& user) {
        Limits l;
        user.getFlowControlLimit(l.precise, l.wifiMax, l.wifiMin, l.needMobile, l.mobileMax, l.mobileMin);
        return l;
    }
};

TEST_F(FFmpegDownloaderConfigTest, PreparedCacheTarget) {
    struct Case {
        Settings values;
        bool bufferLimitOpen;
        int64_t preloadSize;
        int64_t target;
    };
    // "0" and "abc" both parse to 0 and fall back to 10'000. The instance key beats the short one,
    // 3 against 7. In the last two rows an open buffer limit or a preload size skips the time
    // target, so it stays at -1.
    const Case cases[] = {
        {{}, false, -1, 10'000},
        {{{"vl_prepared_sec", "0"}}, false, -1, 10'000},
        {{{"vl_prepared_sec", "7"}}, false, -1, 7'000},
        {{{"vl_prepared_sec", "abc"}}, false, -1, 10'000},
        // Keep this spelling: the long keys end in "sesc".
        {{{"rw.instance.prepared_sesc", "3"}, {"vl_prepared_sec", "7"}}, false, -1, 3'000},
        {{{"vl_prepared_sec", "7"}}, true, -1, -1},
        {{{"vl_prepared_sec", "7"}}, false, 1 << 20, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        withStream();
        // Both stream properties have to be in place before open, since initConfig tests them
        // before it looks at the option.
        stream->source->bufferLimitOpen = c.bufferLimitOpen;
        stream->preloadSize = c.preloadSize;
        for (const auto& [key, value] : c.values) settings().__setPresetValue(key, value);
        auto user = open({{"cache_key", "prepared" + std::to_string(n++)}});
        // n was already raised in the open call, so a failure message shows the case number
        // counted from one.
        EXPECT_EQ(user->configCacheMsWhenPrepared(), c.target) << n;
    }
}

TEST_F(FFmpegDownloaderConfigTest, FlowControlLimitsAndClamps) {
    struct Case {
        Settings values;
        bool preloader;
        Limits expected;
    };
    // The clamps trace as 5000 over 3000 to 3000, -2 to the maximum 4000, and 20000 over 9000 to
    // 9000. A mobile minimum of -1 beside 120'000 is expected because initConfig clamps only a
    // minimum that is set.
    const Case cases[] = {
        {{}, false, {false, -1, -1, true, 120'000, -1}},
        {{}, true, {false, -1, -1, false, 120'000, -1}},
        {{{"vl_enable_mobile_flow_control", "1"}}, true, {false, -1, -1, true, 120'000, -1}},
        {{{"vl_enable_mobile_flow_control", "0"}}, false, {false, -1, -1, false, 120'000, -1}},
        {{{"vl_wifi_control_ms", "3000"}, {"vl_wifi_control_min_ms", "5000"}},
         false,
         {false, 3000, 3000, true, 120'000, -1}},
        {{{"vl_wifi_control_max_ms", "4000"}, {"vl_wifi_control_min_ms", "-2"}},
         false,
         {false, 4000, 4000, true, 120'000, -1}},
        {{{"vl_wifi_control_ms", "4000"}, {"vl_wifi_control_min_ms", "1000"}, {"vl_precise_flow_control", "1"}},
         false,
         {true, 4000, 1000, true, 120'000, -1}},
        {{{"vl_mobile_control_max_ms", "9000"}, {"vl_mobile_control_min_ms", "20000"}},
         false,
         {false, -1, -1, true, 9000, 9000}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::shared_ptr<FFmpegDownloader> user;
        // Only the user type differs here: the preloader starts with mobile flow control off, and
        // the option can still switch it on.
        if (c.preloader) {
            user = openWith<FFmpegPreloader>(c.values, n++);
        } else {
            user = openWith(c.values, n++);
        }
        const Limits l = limits(*user);
        EXPECT_EQ(l.precise, c.expected.precise) << n;
        EXPECT_EQ(l.wifiMax, c.expected.wifiMax) << n;
        EXPECT_EQ(l.wifiMin, c.expected.wifiMin) << n;
        EXPECT_EQ(l.needMobile, c.expected.needMobile) << n;
        EXPECT_EQ(l.mobileMax, c.expected.mobileMax) << n;
        EXPECT_EQ(l.mobileMin, c.expected.mobileMin) << n;
    }
}

TEST_F(FFmpegDownloaderConfigTest, CleanerParametersAndSwitches) {
    // With no options set, the two size limits come from the fallbacks in makeCleanParam: 200 <<
    // 20 and 3 << 30 bytes.
    auto defaults = openWith({}, 0);
    auto param = defaults->makeCleanParam();
    EXPECT_EQ(param->maxReservedOccupied, 209'715'200);
    EXPECT_EQ(param->maxCacheOccupiedBytes, int64_t{3'221'225'472});
    EXPECT_TRUE(param->cleanOutOfControl);
    EXPECT_EQ(param->minFreeMb, 200);
    EXPECT_FALSE(defaults->isConnectionPersistEnabled());
    EXPECT_EQ(defaults->reuseDLTaskStrategy(), 3);

    // Sizes are scaled by 1 << 20, so "50" becomes 52'428'800, and the delete and protect times by
    // a million, so "30" becomes 30'000'000. The 4096 case also shows that a size beyond 32 bits
    // survives.
    auto user = openWith({{"vl_cc_rcmo", "50"},
                          {"vl_cc_cmo", "4096"},
                          {"vl_cc_ooc", "0"},
                          {"vl_cache_min_free", "10"},
                          {"vl_cache_delete_time", "10"},
                          {"vl_watch_later_delete_time", "20"},
                          {"vl_cc_pn", "5"},
                          {"vl_cc_pt", "30"},
                          {"vl_enable_cp", "1"},
                          {"vl_reuse_dltask_st", "2"}},
                         1);
    // Fetched again from the second user, since a CleanParam is a copy of the fields of the user
    // that made it.
    param = user->makeCleanParam();
    EXPECT_EQ(param->maxReservedOccupied, 52'428'800);
    EXPECT_EQ(param->maxCacheOccupiedBytes, int64_t{4096} << 20);
    EXPECT_FALSE(param->cleanOutOfControl);
    EXPECT_EQ(param->minFreeMb, 10);
    EXPECT_EQ(param->fullDeleteTime, 10'000'000);
    EXPECT_EQ(param->watchLaterProtectTime, 20'000'000);
    EXPECT_EQ(param->protectNum, 5);
    EXPECT_EQ(param->defaultProtectTime, 30'000'000);
    EXPECT_TRUE(user->isConnectionPersistEnabled());
    EXPECT_EQ(user->reuseDLTaskStrategy(), 2);

    // Out of range, too long and not a digit: each must leave the default 3. Adding the first
    // character's code gives 54, 51 and 122, so the cache keys stay distinct from each other and
    // from 0 and 1.
    for (const char* strategy : {"4", "12", "x"}) {
        EXPECT_EQ(openWith({{"vl_reuse_dltask_st", strategy}}, 2 + strategy[0])->reuseDLTaskStrategy(), 3) << strategy;
    }
}

TEST_F(FFmpegDownloaderConfigTest, LiveUpdatesReReadTheNamedKeys) {
    auto user = openWith({{"vl_wifi_control_ms", "4000"}, {"vl_wifi_control_min_ms", "1000"}}, 0);
    auto m = manager();
    // Taken after the open, so pushes made while opening do not disturb the counts below.
    const int pushes = m->count("setFlowControlLimit");

    // Only the mobile maximum's long key is mentioned and set.
    settings().__setPresetValue("vl_mobile_control_max_ms", "30000");
    // The store was changed first; the number in this text is not what the user reads.
    user->onVeloraStrUpdated("vl_mobile_control_max_ms=30000");
    EXPECT_EQ(limits(*user).mobileMax, 30'000);
    EXPECT_EQ(m->count("setFlowControlLimit"), pushes + 1);

    // No flow-control key: the clamps apply again, the wrapper is not asked.
    settings().__setPresetValue("vl_wifi_control_min_ms", "9000");
    user->onVeloraStrUpdated("vl_other=1");
    // The stored 9000 is ignored because the text does not name its key. The clamp runs on the old
    // 1000, which fits under 4000.
    EXPECT_EQ(limits(*user).wifiMin, 1000);
    EXPECT_EQ(m->count("setFlowControlLimit"), pushes + 1);

    user->onVeloraStrUpdated("vl_wifi_control_min_ms=9000");
    // Now the key is named, so 9000 is read and clamped to the maximum of 4000. That counts as a
    // change and adds one push.
    EXPECT_EQ(limits(*user).wifiMin, 4000);
    EXPECT_EQ(m->count("setFlowControlLimit"), pushes + 2);

    settings().__setPresetValue("vl_fc_follow_main", "1");
    user->onVeloraStrUpdated("vl_fc_follow_main=1");
    EXPECT_TRUE(user->isFlowControlFollowMainUser());
}

TEST_F(FFmpegDownloaderConfigTest, HighPerformancePlaysReuseTasksAndCleanFaster) {
    // A cloud play without a level table counts as high performance.
    auto fast = openWith({{"rw.instance.add_stat", "b_type=3"}, {"vl_reuse_dltask_st", "1"}}, 0);
    // The clean time scale checked below is expected once this message has been delivered, not
    // straight after the open.
    fast->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
    EXPECT_TRUE(fast->isAllowReuseDLTask());
    EXPECT_EQ(manager()->last("setCleanTimeScale").value, 5);

    // Without the b_type the level does not apply, and with no reuse option set either, reuse
    // stays off.
    auto normal = openWith({{"vl_reuse_dltask_st", "1"}}, 1);
    EXPECT_FALSE(normal->isAllowReuseDLTask());
    EXPECT_EQ(manager()->count("setCleanTimeScale"), 0);

    // An explicit switch wins over the level.
    auto off = openWith({{"rw.instance.add_stat", "b_type=3"}, {"vl_enable_reuse_dltask", "0"}}, 2);
    EXPECT_FALSE(off->isAllowReuseDLTask());
}

TEST_F(FFmpegDownloaderConfigTest, OptionAccessorsGoQuietAfterClose) {
    auto user = openWith({{"vl_a", "1"}, {"rw.instance.b", "2"}}, 0);
    EXPECT_EQ(user->getSettingOption("vl_a"), "1");
    // The empty first key and the unset second one are passed over, so the third key supplies the
    // value before the default is considered.
    EXPECT_EQ(user->getSettingOption("", "vl_none", "rw.instance.b", "d"), "2");
    EXPECT_EQ(user->getSettingOption("vl_none", "", "", "d"), "d");
    // An interruption silences the accessors only while it lasts; close, further down, does so for
    // good.
    stream->interrupted = true;
    EXPECT_EQ(user->getSettingOption("vl_a"), "");
    stream->interrupted = false;
    user->updateSettingOption("rw.instance.c", "3");
    EXPECT_EQ(settings().get("rw.instance.c"), "3");
    user->close();
    EXPECT_EQ(user->getSettingOption("vl_a"), "");
    // Even the default is withheld after close: the guard returns before the lookup that would
    // apply it.
    EXPECT_EQ(user->getSettingOption("vl_a", "", "", "d"), "");
    user->updateSettingOption("rw.instance.c", "4");
    // The store still holds 3 from before the close, which shows that the later write was dropped.
    EXPECT_EQ(settings().get("rw.instance.c"), "3");
}

// Uses a plain TEST and passes a null option store to open, so the user has to cope without
// settings.
TEST(FFmpegDownloaderNoSettingsTest, WithoutAnOptionStoreNothingIsRead) {
    // Declared before the user so that it is destroyed after it.
    FileManagerFactory factory;
    auto user = std::make_shared<FFmpegDownloader>();
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "cache_key", "nosettings", 0);
    ASSERT_EQ(user->open(kMediaUrl, 0, &dict, nullptr), 0);
    // Neither a configured target nor the 10'000 used for an empty option shows up here; the field
    // is still -1.
    EXPECT_EQ(user->configCacheMsWhenPrepared(), -1);
    EXPECT_EQ(user->getSettingOption("vl_a"), "");
    user->close();
}

}  // namespace
}  // namespace velora::demuxtest
