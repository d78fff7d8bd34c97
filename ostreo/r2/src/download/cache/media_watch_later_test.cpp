/*
 * Tests the watch-later mark against real files and indexes, from moving and tagging to the
 * query's JSON and the registry. The fixture prepares one entry whose key is the hash of a fixed
 * URL, so direct calls by key and registry calls by URL reach the same files. A test builds an
 * index, may alter it, saves it, and then compares the result with what is on disk. The registry
 * is process-wide, so an installed handler has to be taken out again.
 */
#include "ostreo/r2/src/download/cache/media_watch_later.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"

namespace watch_later_test {

using mc_test::exists;
using mc_test::FlockHolder;
using mc_test::readFile;
using mc_test::run;
using mc_test::writeFile;

const std::string kUrl = "http://media.test/v/clip.mp4";

class WatchLaterTest : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        CacheDirFixture::SetUp();
        run("mkdir -p '" + playIdx + "' '" + cacheDir + "'");
        key = CacheUtils::hashUrl(kUrl);
        // Only the name is set; the folder is not created, so tests can see whether a mark made
        // it.
        laterDir = cacheDir + ".later/";
    }

    // Writes the data file but only returns the index, so that a test can change fields before
    // save. The total is fixed at 5000 while the downloaded size follows the bytes, which keeps
    // the two apart in the JSON.
    DLIndexStorage entry(const std::string& bytes) {
        writeFile(cacheDir + key, bytes);
        DLIndexStorage index;
        index.set_downloadpath(cacheDir);
        index.set_filename(key);
        index.set_file_size(5000);
        index.set_download_file_size(static_cast<int64_t>(bytes.size()));
        index.set_is_watch_later(0);
        return index;
    }
    void save(const DLIndexStorage& index) {
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);
    }
    DLIndexStorage saved() {
        DLIndexStorage index;
        EXPECT_EQ(CacheUtils::loadDLIndexWithPath(playIdx + key + ".link", index), 0);
        return index;
    }
    // A negative time selects the overload that uses the current clock.
    nlohmann::json info(int64_t nowUs = -1) {
        const std::string text =
            nowUs < 0 ? CacheUtils::getWatchLaterInfo(key) : CacheUtils::getWatchLaterInfo(key, nowUs);
        return nlohmann::json::parse(text);
    }

    std::string key, laterDir;
    CacheUtils utils;
};

TEST_F(WatchLaterTest, MarkMovesAndTagsUnmarkMovesBackAndRestoresTheHead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string tag;
    };
    // The second tag needs its explicit length of 10: without it the string would end at the first
    // zero byte and lose the padding.
    const std::vector<Case> cases = {
        {"long file", "0123456789abcdefghij", "0123456789"},
        {"6-byte file", "abcdef", std::string("abcdef\0\0\0\0", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one key, so files from the previous round are removed from both places.
        run("rm -rf '" + laterDir + "' '" + cacheDir + key + "'");
        save(entry(c.bytes));

        ASSERT_EQ(utils.markWatchLater(laterDir, key, true), 0);
        EXPECT_FALSE(exists(cacheDir + key));
        const std::string marked = readFile(laterDir + key);
        EXPECT_EQ(marked.substr(0, 10), "watchlater");
        // The tag lengthens a short file: six bytes become ten, while the 20-byte file keeps its
        // size.
        EXPECT_EQ(marked.size(), std::max<size_t>(c.bytes.size(), 10));
        DLIndexStorage index = saved();
        EXPECT_EQ(index.is_watch_later(), 1);
        EXPECT_EQ(index.downloadpath(), laterDir);
        EXPECT_EQ(index.filename(), key);
        EXPECT_EQ(index.watch_later_tag(), c.tag);

        // Already marked: nothing changes.
        EXPECT_EQ(utils.markWatchLater(laterDir, key, true), 0);
        // An unchanged file alone would not reveal a tag saved as the original head; the restored
        // bytes checked further down do.
        EXPECT_EQ(readFile(laterDir + key), marked);

        ASSERT_EQ(utils.markWatchLater(cacheDir, key, false), 0);
        EXPECT_FALSE(exists(laterDir + key));
        const std::string restored = readFile(cacheDir + key);
        // Compared only over the original length, because the six-byte file comes back with four
        // zero bytes behind it.
        EXPECT_EQ(restored.substr(0, c.bytes.size()), c.bytes);
        index = saved();
        EXPECT_EQ(index.is_watch_later(), 0);
        EXPECT_EQ(index.downloadpath(), cacheDir);
        EXPECT_EQ(utils.markWatchLater(cacheDir, key, false), 0);
    }
}

// The index still holds "0123456789", but the head no longer equals the tag, so those old bytes
// must not be written over the new ones.
TEST_F(WatchLaterTest, UnmarkLeavesAnUntaggedHeadAlone) {
    save(entry("0123456789xyz"));
    ASSERT_EQ(utils.markWatchLater(laterDir, key, true), 0);
    writeFile(laterDir + key, "ABCDEFGHIJxyz");  // the head was rewritten meanwhile
    ASSERT_EQ(utils.markWatchLater(cacheDir, key, false), 0);
    EXPECT_EQ(readFile(cacheDir + key), "ABCDEFGHIJxyz");
}

TEST_F(WatchLaterTest, UserFilesOnlyChangeTheirMark) {
    DLIndexStorage index = entry("0123456789abc");
    index.set_record_user_file_flag(1);
    save(index);
    ASSERT_EQ(utils.markWatchLater(laterDir, key, true), 0);
    EXPECT_EQ(readFile(cacheDir + key), "0123456789abc");
    // The folder is missing because this kind of entry returns before one is made.
    EXPECT_FALSE(exists(laterDir));
    EXPECT_EQ(saved().is_watch_later(), 1);
    EXPECT_EQ(saved().downloadpath(), cacheDir);
}

TEST_F(WatchLaterTest, FailuresLeaveIndexAndFileAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(DLIndexStorage&)> prepare;
        int result;
    };
    // Each step runs after the entry is made and before its index is saved. A missing folder gives
    // -2, while a missing file in an existing folder fails in the rename and gives -1. The last
    // name would lead out of the folder and is refused before the move.
    const std::vector<Case> cases = {
        {"index of an older version without the mark", [](DLIndexStorage& i) { i.clear_is_watch_later(); }, -1},
        {"no file name", [](DLIndexStorage& i) { i.clear_filename(); }, -1},
        {"source folder missing", [&](DLIndexStorage& i) { i.set_downloadpath(root + "/gone/"); }, -2},
        {"data file missing", [&](DLIndexStorage&) { ::unlink((cacheDir + key).c_str()); }, -1},
        {"unsafe file name", [](DLIndexStorage& i) { i.set_filename("../escape"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left at the destination would make the missing data file look like a move that
        // had already been finished.
        run("rm -rf '" + laterDir + "'");
        DLIndexStorage index = entry("0123456789abc");
        c.prepare(index);
        save(index);
        // Read back from disk, so both sides of the comparison have gone through the same save and
        // load.
        const DLIndexStorage before = saved();
        EXPECT_EQ(utils.markWatchLater(laterDir, key, true), c.result);
        EXPECT_EQ(saved().SerializeAsString(), before.SerializeAsString());
        EXPECT_FALSE(exists(laterDir + key));
    }
    // Another process holds the entry.
    save(entry("0123456789abc"));
    FlockHolder holder(playIdx + key + ".lock", "printf 99999 > \"$P\"");
    // Without this check, a holder that failed to start would leave the entry unlocked and the
    // mark would succeed.
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(utils.markWatchLater(laterDir, key, true), -1);
    EXPECT_EQ(readFile(cacheDir + key), "0123456789abc");
}

TEST_F(WatchLaterTest, HeadIsTaggedOnlyAfterTheIndexWithItsBytesIsSaved) {
    // An index just small enough to load, which the tag and the longer
    // folder push past what a save may write.
    DLIndexStorage index = entry("0123456789abc");
    const size_t target = CacheUtils::kMaxIndexFileSize - EncryptedFile::kHeaderSize - 4;
    std::string cookie(target, 'c');
    index.set_http_cookie(cookie);
    // The other fields and the length prefix count too, so the cookie is cut by the excess until
    // the index fits. A mark then adds the 10 tag bytes and the 7 characters of ".later/", more
    // than the 4 subtracted above.
    while (index.ByteSizeLong() > target) {
        cookie.resize(cookie.size() - (index.ByteSizeLong() - target));
        index.set_http_cookie(cookie);
    }
    save(index);
    // The save fails after the move, so the file must be back in its place with its own head,
    // never having received the tag.
    EXPECT_EQ(utils.markWatchLater(laterDir, key, true), -1);
    EXPECT_EQ(readFile(cacheDir + key), "0123456789abc");
    EXPECT_FALSE(exists(laterDir + key));
    EXPECT_EQ(saved().is_watch_later(), 0);
}

TEST_F(WatchLaterTest, JsonStatuses) {
    // Nothing has been saved yet, so the index cannot be loaded: status 2 and no path.
    nlohmann::json none = info();
    EXPECT_EQ(none, nlohmann::json::parse(R"({"status":2,"total":0,"downloaded":0})"));

    DLIndexStorage noName = entry("bytes");
    noName.clear_filename();
    save(noName);
    EXPECT_EQ(info(), nlohmann::json::parse(R"({"status":4,"total":0,"downloaded":0})"));

    save(entry("bytes"));
    nlohmann::json fresh = info();
    EXPECT_EQ(fresh["status"], 0);
    EXPECT_EQ(fresh["total"], 5000);
    EXPECT_EQ(fresh["downloaded"], 5);
    EXPECT_EQ(fresh["path"], cacheDir + key);

    // touch sets access and modification time together, and both must be old for status 1.
    run("touch -d '16 days ago' '" + cacheDir + key + "'");
    nlohmann::json stale = info();
    EXPECT_EQ(stale["status"], 1);
    EXPECT_EQ(stale["total"], 5000);
    EXPECT_EQ(stale["path"], cacheDir + key);

    DLIndexStorage user = entry("bytes");
    user.set_record_user_file_flag(1);
    save(user);
    // entry rewrote the file and renewed its times, so it is aged again; status 0 then comes from
    // the user-file flag and not from a fresh file.
    run("touch -d '16 days ago' '" + cacheDir + key + "'");
    EXPECT_EQ(info()["status"], 0);

    // The boundary: one second more than 15 days, by both times.
    save(entry("bytes"));
    const int64_t stamp = 1'600'000'000;
    // The first element is the access time, the second the modification time.
    struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimes((cacheDir + key).c_str(), times), 0);
    EXPECT_EQ(info((stamp + 1'296'001) * 1'000'000)["status"], 1);
    EXPECT_EQ(info((stamp + 1'296'000) * 1'000'000)["status"], 0);
    // At the moment checked, the file was changed 1'296'001 seconds ago but accessed only
    // 1'295'991 seconds ago, so it is not stale.
    times[0].tv_sec = stamp + 10;  // accessed later
    ASSERT_EQ(::utimes((cacheDir + key).c_str(), times), 0);
    EXPECT_EQ(info((stamp + 1'296'001) * 1'000'000)["status"], 0);
}

// Numbers pass through unchanged, even a status of 3 and a total of -1.
TEST(WatchLaterJson, PathOnlyWhenGiven) {
    const std::string path = "/c/f";
    EXPECT_EQ(nlohmann::json::parse(CacheUtils::getWatchLaterJson(3, 0, 0, nullptr)),
              nlohmann::json::parse(R"({"status":3,"total":0,"downloaded":0})"));
    EXPECT_EQ(nlohmann::json::parse(CacheUtils::getWatchLaterJson(0, -1, 7, &path)),
              nlohmann::json::parse(R"({"status":0,"total":-1,"downloaded":7,"path":"/c/f"})"));
}

// Records marks as "+" and unmarks as "-" before the URL. Its result of 7 cannot be mistaken for
// the direct path's 0, so the test can tell who answered.
class RecordingHandler : public WatchLaterResourceHandler {
public:
    int markWatchLater(const std::string& url, bool mark) override {
        calls.push_back((mark ? "+" : "-") + url);
        return 7;
    }
    std::string getWatchLaterInfo(const std::string& url) override { return "info:" + url; }
    std::vector<std::string> calls;
};

TEST_F(WatchLaterTest, RegistryUsesTheDirectPathOrTheInstalledHandler) {
    MediaWatchLater* registry = MediaWatchLater::getInstance();
    ASSERT_EQ(registry, MediaWatchLater::getInstance());
    save(entry("0123456789abc"));
    EXPECT_EQ(registry->add(" ", kUrl), 0);
    EXPECT_TRUE(exists(laterDir + key));
    EXPECT_EQ(nlohmann::json::parse(registry->getOption(kUrl))["path"], laterDir + key);
    EXPECT_EQ(registry->remove(" ", kUrl), 0);
    EXPECT_TRUE(exists(cacheDir + key));

    auto handler = std::make_shared<RecordingHandler>();
    registry->setResourceHandler(handler);
    EXPECT_EQ(registry->add(" ", kUrl), 7);
    EXPECT_EQ(registry->remove(" ", kUrl), 7);
    EXPECT_EQ(registry->getOption(kUrl), "info:" + kUrl);
    // Later tests would otherwise still reach this handler. The test keeps its own reference, so
    // the recorded calls can be read afterwards.
    registry->setResourceHandler(nullptr);
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"+" + kUrl, "-" + kUrl}));
    // The file has not moved since the direct remove, so the handler's calls did not run the
    // direct path as well.
    EXPECT_TRUE(exists(cacheDir + key));
}

}  // namespace watch_later_test
