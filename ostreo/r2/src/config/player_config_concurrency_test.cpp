#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"

namespace {

TEST(PlayerConfigConcurrencyTest, SettersAndGettersDoNotTear) {
    char tmpl[] = "/tmp/player_config_concurrency.XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    PlayerConfig::initStoragePath(root);

    const std::set<std::string> written = {"/a/one/", "/b/two/", "/c/three/"};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const std::string dir = *std::next(written.begin(), t);
            for (int i = 0; i < 15; ++i) {
                PlayerConfig::setConfigCacheDir(dir);
                PlayerConfig::setConfigDumpFileDir(i % 2 ? dir : "");
                if (!written.contains(PlayerConfig::getCacheFileDir())) bad = true;
                const std::string stored = PlayerConfig::getConfigCacheDir();
                if (!written.contains(stored)) bad = true;
                PlayerConfig::getDumpFileDir();
                PlayerConfig::getStoragePath();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(bad.load());
    EXPECT_TRUE(written.contains(PlayerConfig::getConfigCacheDir()));
    PlayerConfig::initStoragePath("");
    std::filesystem::remove_all(root);
}

}  // namespace
