/*
 * Runs the cache queries against a fake media cache held in two maps, one for indexes and one for
 * file sizes. SetUp installs hooks that read these maps, and loadedKeys records each key whose
 * index was asked for, which shows how a request was resolved. Most queries go through
 * SettingsBase::getGlobal, so the routing from option key to query is covered as well.
 */
#include "ostreo/r2/src/settings/global_info.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {
namespace {

// A media cache of a few entries, keyed by cache key.
class GlobalInfoTest : public ::testing::Test {
protected:
    // The hooks capture this and are installed process-wide, so TearDown has to take them out
    // before the fixture is destroyed.
    void SetUp() override {
        GlobalInfoCacheHooks hooks;
        hooks.hashUrl = [](const std::string& url) { return "h(" + url + ")"; };
        hooks.loadDefaultPlayCacheDLIndex = [this](const std::string& key, CacheIndexInfo& out) {
            // Recorded before the look-up, so misses are listed too.
            loadedKeys.push_back(key);
            auto it = index.find(key);
            if (it == index.end()) return 1;
            out = it->second;
            return 0;
        };
        hooks.getCacheFileSizeWithIdx = [this](const std::string& key) {
            auto it = sizes.find(key);
            return it == sizes.end() ? int64_t{-1} : it->second;
        };
        hooks.getCacheFileSize = [this](const std::string& url) {
            // Goes through the same fake hash, so a size stored for a URL's key is found by the
            // URL.
            auto it = sizes.find("h(" + url + ")");
            return it == sizes.end() ? int64_t{-1} : it->second;
        };
        hooks.getWatchLaterOption = [](const std::string& url) { return "{\"status\":1,\"url\":\"" + url + "\"}"; };
        setGlobalInfoCacheHooks(hooks);

        // Field order is content length, format, file name, directory, downloaded bytes.
        index["k1"] = CacheIndexInfo{1000, 1, "data.bin", "/cache/k1/", 600};
        sizes["k1"] = 5'000'000'000;  // above 2 GiB
        index["h(http://v/a.mp4)"] = CacheIndexInfo{10, 0, "f", "/cache/u/", 10};
        sizes["h(http://v/a.mp4)"] = 10;
    }
    void TearDown() override { setGlobalInfoCacheHooks({}); }

    // An empty answer becomes a null JSON value, so is_null() in the tests means the query gave
    // nothing.
    static nlohmann::json answer(const std::string& request) {
        std::string text = SettingsBase::getGlobal("rw.global.get_cache_info=" + request, "");
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

    std::map<std::string, CacheIndexInfo> index;
    std::map<std::string, int64_t> sizes;
    std::vector<std::string> loadedKeys;
};

TEST_F(GlobalInfoTest, RecognisesQueries) {
    EXPECT_TRUE(GlobalInfo::checkIfGlobalInfo("ro.global.cached_file_size=http://x"));
    EXPECT_TRUE(GlobalInfo::checkIfGlobalInfo("rw.global.get_cache_info"));
    EXPECT_TRUE(GlobalInfo::checkIfGlobalInfo("  rw.global.get_watch_later = u "));
    EXPECT_FALSE(GlobalInfo::checkIfGlobalInfo("RW.global.get_cache_info={}"));
    // Only spaces are trimmed: a tab belongs to the name.
    EXPECT_FALSE(GlobalInfo::checkIfGlobalInfo("\trw.global.get_cache_info={}"));
    // Holds ".global." but is not in the query table; the key registry answers it.
    EXPECT_FALSE(GlobalInfo::checkIfGlobalInfo("rw.global.cache_dir"));
    EXPECT_EQ(GlobalInfo::getGlobalInfo("rw.global.unknown=1"), "");
}

TEST_F(GlobalInfoTest, CacheInfoAnswer) {
    nlohmann::json a = answer("{\"cache_key\":\"k1\"}");
    ASSERT_TRUE(a.is_object());
    // Compared as parsed JSON, so member order and indentation do not matter.
    EXPECT_EQ(a, nlohmann::json::parse(R"({"content_length":1000,"downloaded":600,"file_size":5000000000,
                                            "format":1,"path":"/cache/k1/data.bin"})"));
    EXPECT_EQ(loadedKeys, std::vector<std::string>{"k1"});  // no hashing

    EXPECT_EQ(answer("{\"video_url\":\"http://v/a.mp4\"}")["path"], "/cache/u/f");
    // With both members present the cache key wins: format 1 belongs to k1, format 0 to the URL's
    // entry. An empty cache key counts as missing, so the next line gets 0.
    EXPECT_EQ(answer("{\"video_url\":\"http://v/a.mp4\",\"cache_key\":\"k1\"}")["format"], 1);
    EXPECT_EQ(answer("{\"video_url\":\"http://v/a.mp4\",\"cache_key\":\"\"}")["format"], 0);
}

TEST_F(GlobalInfoTest, CacheInfoLenientRequests) {
    // A number URL counts as the empty URL.
    EXPECT_TRUE(answer("{\"video_url\":5}").is_null());
    // The empty URL is still hashed and looked up; it fails because no entry "h()" exists.
    EXPECT_EQ(loadedKeys.back(), "h()");
    // A request cut off after a complete member still answers.
    EXPECT_EQ(answer("{\"cache_key\":\"k1\",\"video_url\":")["downloaded"], 600);
    // A key without "=" has an empty argument, which reads as a request without members and again
    // ends at "h()".
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.get_cache_info", ""), "");
    EXPECT_EQ(loadedKeys.back(), "h()");
    EXPECT_TRUE(answer("not json").is_null());

    // Blanks around name and argument are ignored.
    std::string text = SettingsBase::getGlobal("  rw.global.get_cache_info =  {\"cache_key\":\"k1\"}  ", "");
    EXPECT_FALSE(text.empty());
}

TEST_F(GlobalInfoTest, CacheKeyMustBeOnePlainName) {
    // These entries exist in the fake cache, so an empty answer for their keys must come from the
    // name check and not from a failed look-up.
    index["../k1"] = index["k1"];
    index["."] = index["k1"];
    for (const char* key : {"../k1", ".", "..", "a/b", "/abs"}) {
        EXPECT_TRUE(answer(std::string("{\"cache_key\":\"") + key + "\"}").is_null()) << key;
    }
    // The JSON escape puts a NUL character inside the key, which has to be refused as well.
    EXPECT_TRUE(answer("{\"cache_key\":\"k\\u0000x\"}").is_null());
    for (const std::string& loaded : loadedKeys) EXPECT_EQ(loaded.find('/'), std::string::npos);
}

TEST_F(GlobalInfoTest, MissingOrVanishingIndex) {
    EXPECT_TRUE(answer("{\"cache_key\":\"none\"}").is_null());
    // The index still loads but the size hook now gives -1; the query answers with that size
    // instead of failing.
    sizes.erase("k1");  // index gone before the size read
    EXPECT_EQ(answer("{\"cache_key\":\"k1\"}")["file_size"], -1);
}

TEST_F(GlobalInfoTest, CachedFileSizeAndWatchLater) {
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cached_file_size=http://v/a.mp4", ""), "10");
    // The split takes the first "=", so "?x=1" stays part of the URL.
    sizes["h(http://v/a.mp4?x=1)"] = 42;  // later "=" stay in the argument
    EXPECT_EQ(SettingsBase::getGlobal(" ro.global.cached_file_size = http://v/a.mp4?x=1 ", ""), "42");
    sizes["h(http://big)"] = 3'000'000'000;
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cached_file_size=http://big", ""), "3000000000");
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.get_watch_later=http://w?a=b", ""),
              "{\"status\":1,\"url\":\"http://w?a=b\"}");

    // With no hooks the size query gives "-1", while the cache info query gives an empty string.
    setGlobalInfoCacheHooks({});
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cached_file_size=http://v/a.mp4", ""), "-1");
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.get_cache_info={\"cache_key\":\"k1\"}", ""), "");
}

}  // namespace
}  // namespace velora
