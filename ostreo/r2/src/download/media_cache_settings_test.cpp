/*
 * Checks the registered callbacks from end to end: options go in through SettingsBase::setGlobal,
 * queries through GlobalInfo, and results are read from real files in the fixture's cache
 * directory. Each test first creates a cached file with a matching index, because the cache works
 * on both.
 */
#include "ostreo/r2/src/download/media_cache_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache_utils.h"
#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/global_key_registry.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"

namespace media_cache_settings_test {

using mc_test::exists;
using mc_test::run;
using mc_test::writeFile;

class MediaCacheSettingsTest : public mc_test::CacheDirFixture {
protected:
    // The base runs first because the paths used here belong to it, and the dump directory is
    // created before the configuration is pointed at it.
    void SetUp() override {
        CacheDirFixture::SetUp();
        run("mkdir -p '" + playIdx + "' '" + cacheDir + "' '" + root + "/dump'");
        PlayerConfig::setConfigDumpFileDir(root + "/dump/");
        registerMediaCacheSettings();
    }
    void TearDown() override {
        // The callback tables are global and outlive the fixture, so empty ones replace them
        // before the base cleans up.
        velora::registerMediaCacheKeys({});
        velora::setGlobalInfoCacheHooks({});
        PlayerConfig::setConfigDumpFileDir("");
        CacheDirFixture::TearDown();
    }

    // Creates a fully downloaded entry: the text is 14 bytes long, matching both sizes in the
    // index, and the index file is named after the key with ".link" added.
    void addEntry(const std::string& key, int64_t lastPlayUs) {
        writeFile(cacheDir + key, "0123456789data");
        DLIndexStorage index;
        index.set_downloadpath(cacheDir);
        index.set_filename(key);
        index.set_file_size(14);
        index.set_download_file_size(14);
        index.set_is_watch_later(0);
        index.set_last_play_time_us(lastPlayUs);
        index.set_clean_time_scale(1.0f);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);
    }
};

TEST_F(MediaCacheSettingsTest, WatchLaterOptionsAndQueryReachTheCache) {
    const std::string url = "http://media.test/later.mp4";
    // The entry must be stored under the URL's hash, since the options below pass only the URL.
    const std::string key = CacheUtils::hashUrl(url);
    addEntry(key, 1);
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.add_watch_later", url), 0);
    EXPECT_TRUE(exists(cacheDir + ".later/" + key));
    nlohmann::json info = nlohmann::json::parse(velora::GlobalInfo::getGlobalInfo("rw.global.get_watch_later=" + url));
    EXPECT_EQ(info["path"], cacheDir + ".later/" + key);
    // The 14 comes from the file size that addEntry wrote into the index.
    EXPECT_EQ(info["total"], 14);
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.remove_watch_later", url), 0);
    // After removal the file has to be found under its ordinary cache name, so leaving watch-later
    // must not delete the data.
    EXPECT_TRUE(exists(cacheDir + key));
}

TEST_F(MediaCacheSettingsTest, PruneCacheDeletesEveryEntryAtOnce) {
    const std::string key = CacheUtils::hashUrl("http://media.test/recent.mp4");
    // Played a moment ago: only a prune removes it.
    addEntry(key,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
    // A data file without an index, so the prune must also find files that no index mentions.
    writeFile(cacheDir + "orphan", "x");
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.prune_cache", "true"), 0);
    // Cleaning may finish after setGlobal returns, so the test polls for up to ten seconds until
    // both files are gone.
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return !exists(cacheDir + key) && !exists(cacheDir + "orphan"); },
                                          std::chrono::milliseconds(10000)));
    EXPECT_FALSE(exists(playIdx + key + ".link"));
}

}  // namespace media_cache_settings_test
