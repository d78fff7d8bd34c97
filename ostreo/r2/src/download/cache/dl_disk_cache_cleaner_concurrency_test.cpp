/*
 * Checks that a writer announcing a key waits while the cleaner is deleting that entry, and that
 * the cleaner then leaves the key alone until it is released. A replacement for the C function
 * unlink() stops the deletion of one chosen path halfway, which turns a short race into a state
 * the test can hold. One thread runs the clean and another plays the writer, while the test thread
 * opens the gate between them. The atomics report progress; the gate must be set before the path
 * is armed and stay alive until the clean has been joined.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/turbo/gate.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/test_support.h"

// Removing the armed path stops in the middle until the test lets it go, so
// a deletion can be caught while it runs.
namespace cleaner_concurrency_test {
std::mutex gArmLock;
std::string gArmedPath;  // guarded by gArmLock
std::atomic<bool> gEntered{false};
std::atomic<bool> gRemoved{false};
turbo::Gate* gRelease = nullptr;  // set while armed
}  // namespace cleaner_concurrency_test

extern "C" int unlink(const char* path) {
    using Unlink = int (*)(const char*);
    // RTLD_NEXT looks up the definition after this one, as calling unlink() by name here would
    // recurse forever.
    static Unlink next = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "unlink"));
    namespace t = cleaner_concurrency_test;
    bool armed = false;
    {
        // Held for the comparison only: if it were kept during the wait, unlink() calls from other
        // threads would block too.
        std::lock_guard guard(t::gArmLock);
        armed = !t::gArmedPath.empty() && t::gArmedPath == path;
    }
    if (!armed) return next(path);
    t::gEntered = true;
    t::gRelease->wait();
    const int result = next(path);
    // Set only after the real call has returned, so a writer that reads true knows the removal is
    // over.
    t::gRemoved = true;
    return result;
}

namespace cleaner_concurrency_test {

TEST(CleanerHandshake, AWriterStartingOnTheEntryBeingDeletedWaitsForTheDeletion) {
    char tmpl[] = "/tmp/cleaner_concurrency.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string storage = root + "/storage";
    const std::string cacheDir = root + "/veloraCache/media/";
    const std::string playIdx = storage + "/download/cache_idx/";
    PlayerConfig::initStoragePath(storage);
    PlayerConfig::setConfigCacheDir(cacheDir);
    PlayerConfig::setConfigDumpFileDir(root + "/dump/");
    mc_test::run("mkdir -p '" + playIdx + "' '" + cacheDir + "'");

    const std::string key = "00000000000000000000000000c1ea11";
    mc_test::writeFile(cacheDir + key, "data");
    DLIndexStorage index;
    index.set_downloadpath(cacheDir);
    index.set_filename(key);
    index.set_last_play_time_us(1);
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);

    DLDiskCacheCleaner cleaner(turbo::TaskQueue(turbo::Looper::create("velora_Writer", 0)), nullptr);
    turbo::Gate release;
    gRelease = &release;
    {
        std::lock_guard guard(gArmLock);
        gArmedPath = cacheDir + key;
    }
    CleanParam prune;
    prune.protectNum = 0;
    prune.fullDeleteTime = prune.defaultProtectTime = prune.watchLaterProtectTime = 0;
    prune.cleanOutOfControl = false;
    // cleanSync works on the calling thread, which will hang in unlink() until the gate opens, so
    // it gets its own thread.
    std::thread clean([&] { cleaner.cleanSync(prune); });
    ASSERT_TRUE(turbo::testkit::waitUntil([] { return gEntered.load(); }, std::chrono::milliseconds(10000)));

    std::atomic<bool> returned{false};
    std::atomic<bool> removedAtReturn{false};
    std::atomic<uint64_t> writerTid{0};
    std::thread writer([&] {
        writerTid = turbo::gettid();
        cleaner.notifyCacheUsingWithBlock(key);
        // Sampled before anything else, so it shows the state of the deletion at the moment the
        // wait ended.
        removedAtReturn = gRemoved.load();
        returned = true;
    });
    // Another key is not held up by the deletion.
    cleaner.notifyCacheUsingWithBlock("ffffffffffffffffffffffffffffffff");
    // The writer either comes back or goes to sleep on the deletion.
    ASSERT_TRUE(turbo::testkit::waitUntil(
        [&] { return returned.load() || (writerTid != 0 && turbo::testkit::kernelThreadAsleep(writerTid)); },
        std::chrono::milliseconds(10000)));
    EXPECT_FALSE(returned.load());
    release.open();
    writer.join();
    clean.join();
    EXPECT_TRUE(removedAtReturn.load());
    {
        std::lock_guard guard(gArmLock);
        gArmedPath.clear();
    }
    // Reset only once the path is disarmed, because an armed unlink() dereferences this pointer.
    gRelease = nullptr;

    // From then on the cleaner passes over the key.
    mc_test::writeFile(cacheDir + key, "again");
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);
    cleaner.cleanSync(prune);
    EXPECT_TRUE(mc_test::exists(cacheDir + key));
    cleaner.notifyCacheReleased(key);
    // Same parameters as the run before, so the release alone accounts for the different result.
    cleaner.cleanSync(prune);
    EXPECT_FALSE(mc_test::exists(cacheDir + key));

    PlayerConfig::setConfigDumpFileDir("");
    PlayerConfig::setConfigCacheDir("");
    PlayerConfig::initStoragePath("");
    mc_test::run("rm -rf '" + root + "'");
}

}  // namespace cleaner_concurrency_test
