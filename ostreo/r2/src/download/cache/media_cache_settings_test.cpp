/*
 * Checks that setting a key by name reaches the media cache and has the agreed effect. One fixture
 * registers the real cache settings and looks at the files and indexes on disk; the other installs
 * recording targets and compares the calls they receive as text. Registered targets and stored
 * settings are process-wide, so a test that registers targets puts back empty ones before it ends;
 * otherwise a later key could call into a destroyed test object.
 */
#include "ostreo/r2/src/download/cache/media_cache_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/global_key_registry.h"
#include "ostreo/r2/src/settings/global_settings.h"
#include "ostreo/r2/src/settings/testing/log_capture_test_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"

namespace media_cache_settings_test {

using mc_test::exists;
using mc_test::run;
using mc_test::writeFile;

class MediaCacheSettingsTest : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        CacheDirFixture::SetUp();
        // addEntry writes straight into these directories, so they are made first.
        run("mkdir -p '" + playIdx + "' '" + cacheDir + "' '" + root + "/dump'");
        PlayerConfig::setConfigDumpFileDir(root + "/dump/");
        registerMediaCacheSettings();
    }
    void TearDown() override {
        // Keys and hooks are emptied before the base fixture is torn down, in the reverse order of
        // SetUp.
        velora::registerMediaCacheKeys({});
        velora::setGlobalInfoCacheHooks({});
        PlayerConfig::setConfigDumpFileDir("");
        CacheDirFixture::TearDown();
    }

    // Makes an entry out of two files: the data file named by its key, and an index under the same
    // key with .link added. The text is 14 bytes long and both sizes say 14, so the entry counts
    // as fully downloaded.
    void addEntry(const std::string& key, int64_t lastPlayUs) {
        writeFile(cacheDir + key, "0123456789data");
        DLIndexStorage index;
        index.set_downloadpath(cacheDir);
        index.set_filename(key);
        index.set_file_size(14);
        index.set_download_file_size(14);
        // The mark is written even though it is 0, because markWatchLater refuses an index in
        // which the field is absent.
        index.set_is_watch_later(0);
        index.set_last_play_time_us(lastPlayUs);
        index.set_clean_time_scale(1.0f);
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);
    }
};

// Follows one entry through the add, query and remove keys. The query takes its argument after the
// equals sign, and the path it returns must already name the .later folder, which shows that the
// add saved the index as well as moving the file.
TEST_F(MediaCacheSettingsTest, WatchLaterOptionsAndQueryReachTheCache) {
    const std::string url = "http://media.test/later.mp4";
    const std::string key = CacheUtils::hashUrl(url);
    addEntry(key, 1);
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.add_watch_later", url), 0);
    EXPECT_TRUE(exists(cacheDir + ".later/" + key));
    nlohmann::json info = nlohmann::json::parse(velora::GlobalInfo::getGlobalInfo("rw.global.get_watch_later=" + url));
    EXPECT_EQ(info["path"], cacheDir + ".later/" + key);
    EXPECT_EQ(info["total"], 14);
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.remove_watch_later", url), 0);
    EXPECT_TRUE(exists(cacheDir + key));
}

TEST_F(MediaCacheSettingsTest, PruneCacheDeletesEveryEntryAtOnce) {
    const std::string key = CacheUtils::hashUrl("http://media.test/recent.mp4");
    // Played a moment ago: only a prune removes it.
    addEntry(key,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
    writeFile(cacheDir + "orphan", "x");
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache", "true"), 0);
    // The prune may still be running when setGlobal returns, so the test polls for up to 10
    // seconds. The orphan has no index, so its removal shows that the prune does not depend on
    // one.
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return !exists(cacheDir + key) && !exists(cacheDir + "orphan"); },
                                          std::chrono::milliseconds(10000)));
    // Read once without a wait: by the time both files are gone, the index must be gone too.
    EXPECT_FALSE(exists(playIdx + key + ".link"));
}

// Turns a parameter set into one line, so that a case states its eight values as text and a
// mismatch shows them together. The labels and their order must stay in step with the expected
// strings below.
std::string describe(const velora::CleanParam& p) {
    return "min=" + std::to_string(p.minFreeMb) + " protect=" + std::to_string(p.protectNum) +
           " full=" + std::to_string(p.fullDeleteTime) + " def=" + std::to_string(p.defaultProtectTime) +
           " wl=" + std::to_string(p.watchLaterProtectTime) + " ooc=" + std::to_string(p.cleanOutOfControl) +
           " res=" + std::to_string(p.maxReservedOccupied) + " max=" + std::to_string(p.maxCacheOccupiedBytes);
}

// Installs recording targets for the media cache's keys; each call is
// recorded as one text.
class MediaCacheKeysTest : public ::testing::Test {
protected:
    // The callbacks capture this and may live only as long as the test object, which is why
    // TearDown replaces them. The force flag prints as 1 or 0, so a forced clean without delay
    // begins with "clean:0:1:".
    void SetUp() override {
        velora::MediaCacheKeyTargets cache;
        cache.cleanAsync = [this](int64_t delay, std::shared_ptr<velora::CleanParam> p, bool force) {
            calls.push_back("clean:" + std::to_string(delay) + ":" + std::to_string(force) + ":" + describe(*p));
        };
        cache.cleanAsyncWithDefaultParam = [this](int64_t delay) {
            calls.push_back("cleanDefault:" + std::to_string(delay));
        };
        cache.addWatchLater = [this](const std::string& v) { calls.push_back("addWatchLater:" + v); };
        cache.removeWatchLater = [this](const std::string& v) { calls.push_back("removeWatchLater:" + v); };
        velora::registerMediaCacheKeys(cache);
    }
    void TearDown() override { velora::registerMediaCacheKeys({}); }

    std::vector<std::string> calls;
};

struct RouteCase {
    const char* key;
    const char* value;
    int result;
    const char* call;  // nullptr: nothing may be called
};

class MediaCacheKeyRouting : public MediaCacheKeysTest, public ::testing::WithParamInterface<RouteCase> {};

// These keys act as commands: the value goes to the target and must not stay behind in the
// settings.
TEST_P(MediaCacheKeyRouting, CallsItsTargetAndStoresNothing) {
    const RouteCase& c = GetParam();
    {
        // An earlier test may have stored a value under this key, which would fail the last check.
        // The inner scope releases the lock so that setGlobal does not run with it held.
        std::lock_guard lock(velora::getGlobalSettingsLock());
        velora::getGlobalSettings()->erase(c.key);
    }
    EXPECT_EQ(velora::SettingsBase::setGlobal(c.key, c.value), c.result);
    if (c.call == nullptr) {
        EXPECT_TRUE(calls.empty());
    } else {
        // Comparing the whole list catches a second call as well as a wrong one.
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
    std::lock_guard lock(velora::getGlobalSettingsLock());
    EXPECT_FALSE(velora::getGlobalSettings()->contains(c.key));
}

// The full prune: no protected entries and zero protect times. res is 200 * 1024 * 1024 =
// 209715200, and max is 3 * 1024 * 1024 * 1024 = 3221225472.
constexpr const char* kPresetA = "min=200 protect=0 full=0 def=0 wl=0 ooc=1 res=209715200 max=3221225472";

// The expire value is scaled by 1'000'000, so "3600" gives full=3600000000. Parsing skips leading
// blanks, keeps the sign and stops at the first other character: " -5s" gives -5000000. Text
// without a leading number fails with -1 for the first two number keys. The maximum size never
// fails here: "500" gives 500 * 1024 * 1024 = 524288000, an empty value keeps the default, and
// "big" gives 0.
INSTANTIATE_TEST_SUITE_P(
    CacheKeys, MediaCacheKeyRouting,
    ::testing::Values(
        RouteCase{"rw.global.prune_cache", "true", 0,
                  "clean:0:1:min=200 protect=0 full=0 def=0 wl=0 ooc=1 res=209715200 max=3221225472"},
        RouteCase{"rw.global.prune_cache_expired", "3600", 0,
                  "clean:0:1:min=200 protect=2 full=3600000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=3221225472"},
        RouteCase{"rw.global.prune_cache_expired", " -5s", 0,
                  "clean:0:1:min=200 protect=2 full=-5000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=3221225472"},
        RouteCase{"rw.global.prune_cache_expired", "abc", -1, nullptr},
        RouteCase{"rw.global.prune_cache_expired", "", -1, nullptr},
        RouteCase{"rw.global.prune_cache_to_free", "500", 0,
                  "clean:0:1:min=500 protect=2 full=86400000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=3221225472"},
        RouteCase{"rw.global.prune_cache_to_free", "x1", -1, nullptr},
        RouteCase{"rw.global.prune_to_max_cache_size", "500", 0,
                  "clean:0:1:min=200 protect=2 full=86400000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=524288000"},
        RouteCase{"rw.global.prune_to_max_cache_size", "", 0,
                  "clean:0:1:min=200 protect=2 full=86400000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=3221225472"},
        RouteCase{"rw.global.prune_to_max_cache_size", "big", 0,
                  "clean:0:1:min=200 protect=2 full=86400000000 def=300000000 wl=1296000000000 ooc=1 res=209715200 "
                  "max=0"},
        RouteCase{"rw.global.add_watch_later", "vid1", 0, "addWatchLater:vid1"},
        RouteCase{"rw.global.remove_watch_later", "vid2", 0, "removeWatchLater:vid2"}));

// Only "true" is a command. "false" is stored like a plain setting, and the later "true" triggers
// the clean without overwriting it, so the key still reads "false" at the end.
TEST_F(MediaCacheKeysTest, PresetAIsOnlyForTrue) {
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache", "false"), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(velora::SettingsBase::getGlobal("rw.global.prune_cache", ""), "false");
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache", "true"), 0);
    EXPECT_EQ(calls, std::vector<std::string>{std::string("clean:0:1:") + kPresetA});
    EXPECT_EQ(velora::SettingsBase::getGlobal("rw.global.prune_cache", ""), "false");
}

// A rejected number leaves exactly one message at level D, and an empty value is rejected like a
// word.
TEST_F(MediaCacheKeysTest, InvalidPruneNumbersAreLogged) {
    velora::testkit::LogCapture log;
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache_expired", "abc"), -1);
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache_to_free", ""), -1);
    EXPECT_EQ(velora::testkit::countAt(log, "D", "expire_time not valid"), 1);
    EXPECT_EQ(velora::testkit::countAt(log, "D", "free_mb not valid"), 1);
}

TEST_F(MediaCacheKeysTest, ForegroundChangeCleansOnEachReturnToBackground) {
    // Only a step from "1" to "0" cleans. The third value repeats "0" and adds nothing, so five
    // settings give two calls. Beginning with "1" makes the first "0" a change whatever state an
    // earlier test left.
    for (const char* v : {"1", "0", "0", "1", "0"}) {
        EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.foreground_change", v), 0);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"cleanDefault:0", "cleanDefault:0"}));
    EXPECT_EQ(velora::SettingsBase::getGlobal("rw.global.foreground_change", ""), "");
}

// With empty targets the key is still recognised: it returns 0 and stores nothing, so the caller
// sees no difference.
TEST_F(MediaCacheKeysTest, WithoutTargetsAKeyStillAnswers) {
    velora::registerMediaCacheKeys({});
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.add_watch_later", "v"), 0);
    EXPECT_EQ(velora::SettingsBase::getGlobal("rw.global.add_watch_later", ""), "");
}

TEST(MediaCacheOptionStoreTest, PlayingWhileDownloadingFlag) {
    bool allowed = false;
    int calls = 0;
    velora::MediaCacheKeyTargets cache;
    cache.setAllowingPlayingDownload = [&](bool allow) {
        allowed = allow;
        ++calls;
    };
    velora::registerMediaCacheKeys(cache);
    velora::VeloraSettings s;
    s.__setPresetValue("vl_playing_dl", "1");
    EXPECT_TRUE(allowed);
    // Only the exact text "1" allows playing; "true" and "11" switch it off. Setting "1" again
    // before each value makes sure that the false comes from that value.
    for (const char* off : {"true", "11", ""}) {
        s.__setPresetValue("vl_playing_dl", "1");
        s.__setPresetValue("vl_playing_dl", off);
        EXPECT_FALSE(allowed) << off;
    }
    // A longer name with the same beginning must not match. The count proves it: one call at the
    // start plus two in each of three rounds is 7.
    s.__setPresetValue("vl_playing_dl_other", "1");
    EXPECT_EQ(calls, 7);
    // The callback holds references to locals of this test, so it must be removed before they go
    // out of scope.
    velora::registerMediaCacheKeys({});
}

}  // namespace media_cache_settings_test
