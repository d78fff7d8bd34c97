/*
 * Tests the watch-later mark of a cached media file from two sides. The first group drives a
 * writer over test doubles and checks what its loop hands to the cache operations. The second
 * group works with DLCacheOps, the stored index and files on disk. The round trip under test is
 * this: marking moves the data file to another folder, the save at stop swaps its first ten bytes
 * for a tag after storing them in the index, and opening the entry again puts them back. Requests
 * finish on the writer's loop, so the tests wait with waitUntil before they look at results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/cache/media_watch_later.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/test_support.h"

using velora::DLMediaType;
using velora::kDLMediaTypeFile;
using velora::kDLMediaTypeM3u8Live;
using velora::kDLMediaTypeM3u8Other;
using velora::kDLMediaTypeM3u8Vod;

namespace writer_test {
namespace {

using turbo::testkit::waitUntil;

// Ends in a slash because the saving code joins folder and file name as they are, without adding a
// separator.
std::string laterDir() { return CacheUtils::getCacheDir() + std::string(CacheUtils::WatchLaterSuffix) + "/"; }

// Ten bytes is the length of the head that the mark replaces. A shorter file gives a shorter
// string, and an empty one an empty string.
std::string headOf(const std::string& path, size_t n = 10) { return mc_test::readFile(path).substr(0, n); }

// The byte at file offset p is p % 251, so the content depends on the absolute position:
// patternBytes(250, 3) gives 250, 0, 1. A block that lands 4096 bytes off shows up, since 4096 %
// 251 is 80. It has to agree with patternBlock and isPattern, as the tests compare the results of
// all three.
std::string patternBytes(int64_t pos, int64_t len) {
    std::string s(static_cast<size_t>(len), '\0');
    for (int64_t i = 0; i < len; ++i) s[static_cast<size_t>(i)] = static_cast<char>((pos + i) % 251);
    return s;
}

// ---- the writer's side, over the test doubles ------------------------------

using AssetWriterWatchLaterTest = WriterFixture;

// The refusal comes back from the call itself as -1, so it can be checked without waiting for the
// loop.
TEST_F(AssetWriterWatchLaterTest, PlaylistResourcesAreRefusedAndNothingIsHandedOver) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    for (DLMediaType type : {kDLMediaTypeM3u8Vod, kDLMediaTypeM3u8Live, kDLMediaTypeM3u8Other}) {
        writer->setMediaType(type);
        EXPECT_EQ(writer->setFileToWatchLater(laterDir(), kWriterTestKey, true), -1) << type;
    }
    // A file resource after them is handed over: only it reaches the cache.
    writer->setMediaType(kDLMediaTypeFile);
    EXPECT_EQ(writer->setFileToWatchLater(laterDir(), kWriterTestKey, true), 0);
    // That something did not arrive cannot be waited for. The accepted request serves as a marker
    // instead: once it is there, a refused one passed on before it would make the count larger
    // than 1.
    ASSERT_TRUE(waitUntil([&] { return !cacheOps->watchLaterCalls().empty(); }));
    EXPECT_EQ(cacheOps->watchLaterCalls().size(), 1u);
}

// An accepted request returns 0 even when the loop drops it later, as the one with the empty
// folder shows.
TEST_F(AssetWriterWatchLaterTest, TheLoopCreatesTheFolderAndPassesTheEntryWithASlash) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    writer->setMediaType(kDLMediaTypeFile);
    const std::string folder = root + "/elsewhere/later";
    EXPECT_EQ(writer->setFileToWatchLater("", "ignored", true), 0);  // dropped on the loop
    EXPECT_EQ(writer->setFileToWatchLater(folder, "newname", true), 0);
    EXPECT_EQ(writer->setFileToWatchLater(folder + "/", "newname", false), 0);
    // Waits for both calls, so the comparison below also checks their order and that the dropped
    // request did not come through ahead of them.
    ASSERT_TRUE(waitUntil([&] { return cacheOps->watchLaterCalls().size() == 2; }));
    using Call = FakeCacheOps::WatchLaterCall;
    // The folder given without a slash and the one given with it must arrive in the same form. The
    // entry key is the writer's own, since the request does not name one.
    EXPECT_EQ(cacheOps->watchLaterCalls(), (std::vector<Call>{{kWriterTestKey, folder + "/", "newname", true},
                                                              {kWriterTestKey, folder + "/", "newname", false}}));
    EXPECT_TRUE(r2::FileUtils::isDirectory(folder.c_str()));
}

TEST_F(AssetWriterWatchLaterTest, InfoIsStatusThreeUntilStartedThenTheEntrysSizesAndPath) {
    makeWriter();
    auto info = nlohmann::json::parse(writer->getWatchLaterInfo());
    // The objects are compared whole, so a "path" member in the answer of a writer that is not
    // started would fail here.
    EXPECT_EQ(info, (nlohmann::json{{"status", 3}, {"total", 0}, {"downloaded", 0}}));

    ASSERT_EQ(writer->start(), 0);
    // The values are set straight on the double and no bytes are sent. The expected path is the
    // folder followed by the name with nothing added between them.
    cacheOps->setProp(kWriterTestKey, "DownloadPath", laterDir());
    cacheOps->setProp(kWriterTestKey, "DownloadFileName", "movie");
    writer->setFileSize(kWriterTestKey, 9000);
    cacheOps->increaseWritedFileSize(kWriterTestKey, 1234);
    info = nlohmann::json::parse(writer->getWatchLaterInfo());
    EXPECT_EQ(info,
              (nlohmann::json{{"status", 0}, {"total", 9000}, {"downloaded", 1234}, {"path", laterDir() + "movie"}}));

    writer->stop();
    EXPECT_EQ(nlohmann::json::parse(writer->getWatchLaterInfo())["status"], 3);
}

// The entry is only half there when it is cleaned: 8192 bytes are announced and 4096 sent.
TEST_F(AssetWriterWatchLaterTest, CleanDataAndDeleteFileDropsTheEntrysBytesAndFile) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    // A key the writer does not hold is answered with -1, before the known key is tried.
    EXPECT_EQ(writer->cleanDataAndDeleteFile("fedcba9876543210fedcba9876543210"), -1);

    sendHead(*writer, kWriterTestKey, 8192);
    sendData(*writer, kWriterTestKey, 0, 4096);
    ASSERT_TRUE(waitUntil([&] { return writer->getDownloadFileSize(kWriterTestKey) == 4096; }));
    ASSERT_TRUE(mc_test::exists(cacheOps->path(kWriterTestKey)));
    EXPECT_EQ(writer->cleanDataAndDeleteFile(kWriterTestKey), 0);
    // Checked without waiting, so the file must be gone by the time the call returns.
    EXPECT_FALSE(mc_test::exists(cacheOps->path(kWriterTestKey)));
    EXPECT_EQ(writer->getDownloadFileSize(kWriterTestKey), 0);
}

// ---- the real cache operations and files -----------------------------------

// What the download manager does for the registry: the writer path.
class WriterWatchLaterHandler final : public WatchLaterResourceHandler {
public:
    explicit WriterWatchLaterHandler(std::shared_ptr<DLAssetWriter> writer) : mWriter(std::move(writer)) {}
    // The direction picks the target folder, while the file name is the URL's hash both ways; that
    // is why the test can expect the file at laterDir() + key. A result of 0 means that the
    // request was accepted, and the move follows on the writer's loop.
    int markWatchLater(const std::string& url, bool mark) override {
        return mWriter->setFileToWatchLater(mark ? laterDir() : CacheUtils::getCacheDir(), CacheUtils::hashUrl(url),
                                            mark);
    }
    // The URL is ignored because the wrapped writer serves a single entry.
    std::string getWatchLaterInfo(const std::string&) override { return mWriter->getWatchLaterInfo(); }

private:
    // A shared reference, so the writer lives at least as long as whoever holds this handler.
    std::shared_ptr<DLAssetWriter> mWriter;
};

// Gives two ways to the same entry on disk: startWriter() for the whole path and makeOps() for the
// cache operations alone. Both use the same key and cache layout, so what one leaves behind the
// other can open.
class WatchLaterDiskTest : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        utils->setAgent(CacheUtils::kAgentPlayer);
        key = CacheUtils::hashUrl(url);
    }
    void TearDown() override {
        // The registry is a single instance that outlives the test. A handler left in it would be
        // seen by the next test, so it is taken out before the base fixture goes.
        MediaWatchLater::getInstance()->setResourceHandler(nullptr);
        WriterFixture::TearDown();
    }

    std::shared_ptr<DLAssetWriter> startWriter() {
        auto w = std::make_shared<DLAssetWriter>(key, utils, provider, listener, "", "");
        EXPECT_EQ(w->start(), 0);
        // Set before any test marks the entry, because playlist types are refused.
        w->setMediaType(kDLMediaTypeFile);
        return w;
    }
    // A new object knows no entries yet, so whatever it reports after loadIndex has come from
    // disk. That is how a later session is played through.
    std::unique_ptr<DLCacheOps> makeOps() {
        auto ops = std::make_unique<DLCacheOps>(key);
        ops->setCacheUtils(utils);
        return ops;
    }
    // An entry of `size` pattern bytes written through the operations.
    void writeEntry(DLCacheOps& ops, int64_t size) {
        bool userFile = false;
        // The result is not checked: for an entry that is not stored yet the load returns an error
        // code, but still leaves an empty index to write into.
        ops.loadIndex(key, userFile, false);
        ops.setFileSize(key, size);
        auto* data = patternBlock(0, size);
        // The block belongs to insertBuffer from here on, also when it fails, so it is not freed
        // here.
        ASSERT_TRUE(ops.insertBuffer(key, 0, size, data));
        ASSERT_EQ(ops.writeAndMerge(key, [](const std::string&, int64_t) {}), size);
    }
    // Goes to the stored copy and not to an index in memory, so it shows what the next session
    // would find.
    DLIndexStorage storedIndex() {
        DLIndexStorage message;
        EXPECT_EQ(utils->loadDLIndex(key, message), 0);
        return message;
    }

    const std::string url = "http://media.test/later.mp4";
    std::string key;
};

TEST_F(WatchLaterDiskTest, MarkWhilePlayingMovesTheFileTagsItAtStopAndUnmarkBringsItBack) {
    constexpr int64_t kSize = 4096;
    auto first = startWriter();
    sendHead(*first, key, kSize);
    sendData(*first, key, 0, kSize);
    ASSERT_TRUE(waitUntil([&] { return first->getDownloadFileSize(key) == kSize; }));
    // Asked for before the mark, since the same call gives the new place afterwards.
    const std::string cached = first->getFileFullPath();
    const std::string marked = laterDir() + key;
    const std::string original = patternBytes(0, 10);
    ASSERT_EQ(headOf(cached), original);

    MediaWatchLater* registry = MediaWatchLater::getInstance();
    registry->setResourceHandler(std::make_shared<WriterWatchLaterHandler>(first));
    EXPECT_EQ(registry->add(" ", url), 0);
    ASSERT_TRUE(waitUntil([&] { return mc_test::exists(marked); }));
    EXPECT_FALSE(mc_test::exists(cached));
    EXPECT_EQ(first->getFileFullPath(), marked);
    // Still playing: the head is untouched and reads follow the file.
    EXPECT_EQ(headOf(marked), original);
    std::vector<uint8_t> buffer(kSize);
    EXPECT_EQ(first->readDownloadedBytes(key, 0, buffer.data(), kSize), kSize);
    EXPECT_TRUE(isPattern(buffer.data(), 0, kSize));
    EXPECT_EQ(nlohmann::json::parse(registry->getOption(url)),
              (nlohmann::json{{"status", 0}, {"total", kSize}, {"downloaded", kSize}, {"path", marked}}));

    // Stopping saves the index and swaps the head, so the ten bytes must now be in the index and
    // the tag in the file.
    first->stop();
    EXPECT_EQ(headOf(marked), std::string(CacheUtils::WatchLaterTag));
    DLIndexStorage stored = storedIndex();
    EXPECT_EQ(stored.is_watch_later(), 1);
    EXPECT_EQ(stored.watch_later_tag(), original);
    EXPECT_EQ(stored.downloadpath(), laterDir());

    // Opening it again for playing restores the head; unmarking moves it back.
    auto second = startWriter();
    // Compared right after the start without waiting: the index, and with it the head, has to be
    // restored before start() returns.
    EXPECT_EQ(headOf(marked), original);
    registry->setResourceHandler(std::make_shared<WriterWatchLaterHandler>(second));
    EXPECT_EQ(registry->remove(" ", url), 0);
    ASSERT_TRUE(waitUntil([&] { return mc_test::exists(cached); }));
    EXPECT_FALSE(mc_test::exists(marked));
    second->stop();
    // The entry is no longer marked, so this second stop must not tag it and the whole file has to
    // match the pattern.
    const std::string data = mc_test::readFile(cached);
    ASSERT_EQ(static_cast<int64_t>(data.size()), kSize);
    EXPECT_TRUE(isPattern(reinterpret_cast<const uint8_t*>(data.data()), 0, kSize));
    EXPECT_EQ(storedIndex().is_watch_later(), 0);
}

// The sizes lie below, at and above the ten bytes of the mark. With 6 bytes the tagged file grows
// to 10, the index keeps six pattern bytes and four zeros, and the restored file stays 10 bytes
// long with those zeros at its end.
TEST_F(WatchLaterDiskTest, TheOriginalHeadComesBackWhenTheEntryIsOpenedAgain) {
    for (int64_t size : {int64_t{6}, int64_t{10}, int64_t{300}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(r2::FileUtils::makeDirs(laterDir()), 0);
        {
            // This object is gone at the end of the block, so the reopened one below depends on
            // the disk alone.
            auto ops = makeOps();
            writeEntry(*ops, size);
            ops->markWatchLater(key, laterDir(), key, true);
            ops->saveIndexes();
        }
        const std::string path = laterDir() + key;
        std::string tagged = mc_test::readFile(path);
        ASSERT_EQ(tagged.size(), static_cast<size_t>(std::max<int64_t>(size, 10)));
        EXPECT_EQ(tagged.substr(0, 10), std::string(CacheUtils::WatchLaterTag));
        std::string expectedTag = patternBytes(0, std::min<int64_t>(size, 10));
        expectedTag.resize(10, '\0');
        EXPECT_EQ(storedIndex().watch_later_tag(), expectedTag);

        auto reopened = makeOps();
        bool userFile = false;
        EXPECT_EQ(reopened->loadIndex(key, userFile, false), 0);
        const std::string restored = mc_test::readFile(path);
        EXPECT_EQ(restored.substr(0, static_cast<size_t>(size)), patternBytes(0, size));
        // The tail behind the data: four zeros for size 6, nothing for size 10, and bytes 10 to
        // 299 for size 300.
        EXPECT_EQ(restored.substr(std::min<size_t>(static_cast<size_t>(size), 10)),
                  size < 10 ? std::string(static_cast<size_t>(10 - size), '\0') : patternBytes(10, size - 10));
        reopened.reset();
        ::unlink(path.c_str());
        // All sizes use the same key, so the data file and the stored index must go before the
        // next round.
        utils->deleteIdxFileByHash(key);
    }
}

// The cache operations do not create the target folder, so the move fails. Index and file have to
// stay in step, or the next load would look for the data in a folder it never reached.
TEST_F(WatchLaterDiskTest, AFailedMoveLeavesTheIndexAndTheFileAsTheyWere) {
    auto ops = makeOps();
    writeEntry(*ops, 512);
    const std::string before = ops->getFileFullPath(key);
    const std::string beforeDir = ops->getDownloadPath(key);
    ops->markWatchLater(key, root + "/no/such/folder/", key, true);
    EXPECT_EQ(ops->getFileFullPath(key), before);
    EXPECT_EQ(ops->getDownloadPath(key), beforeDir);
    EXPECT_TRUE(mc_test::exists(before));
    DLIndexStorage stored = storedIndex();
    EXPECT_EQ(stored.is_watch_later(), 0);
    EXPECT_EQ(stored.downloadpath(), beforeDir);
    // Nothing marked, so the stop's save leaves the head alone.
    ops->saveIndexes();
    EXPECT_EQ(headOf(before), patternBytes(0, 10));
}

TEST_F(WatchLaterDiskTest, AFailedIndexSaveLeavesTheHeadUntouched) {
    ASSERT_EQ(r2::FileUtils::makeDirs(laterDir()), 0);
    auto ops = makeOps();
    writeEntry(*ops, 512);
    // The move is done and the head is still the original one; only the forced save below may
    // change it.
    ops->markWatchLater(key, laterDir(), key, true);
    const std::string path = laterDir() + key;
    ASSERT_TRUE(mc_test::exists(path));

    // A plain file where the index folder was: no save can succeed.
    std::string idxDir = utils->getIdxPath();
    // Without this, adding ".away" would name something inside the folder and not a sibling of it.
    if (idxDir.back() == '/') idxDir.pop_back();
    ASSERT_EQ(::rename(idxDir.c_str(), (idxDir + ".away").c_str()), 0);
    mc_test::writeFile(idxDir, "x");
    ops->saveIndexes();
    // The original bytes could not be stored, so covering them with the tag would lose them.
    EXPECT_EQ(headOf(path), patternBytes(0, 10));
    ::unlink(idxDir.c_str());
    ASSERT_EQ(::rename((idxDir + ".away").c_str(), idxDir.c_str()), 0);

    // Once the index can be saved, the tag follows it.
    ops->saveIndexes();
    EXPECT_EQ(headOf(path), std::string(CacheUtils::WatchLaterTag));
    EXPECT_EQ(storedIndex().watch_later_tag(), patternBytes(0, 10));
}

TEST_F(WatchLaterDiskTest, CleanDataAndDeleteFileRemovesTheCachedEntry) {
    writer = startWriter();
    sendHead(*writer, key, 8192);
    sendData(*writer, key, 0, 4096);
    ASSERT_TRUE(waitUntil([&] { return writer->getDownloadFileSize(key) == 4096; }));
    const std::string path = writer->getFileFullPath();
    ASSERT_TRUE(mc_test::exists(path));
    // A valid hash of a URL this writer never opened, so the -1 is about the unknown entry and not
    // the form of the key.
    EXPECT_EQ(writer->cleanDataAndDeleteFile(CacheUtils::md5_hash("never opened")), -1);
    EXPECT_EQ(writer->cleanDataAndDeleteFile(key), 0);
    EXPECT_FALSE(mc_test::exists(path));
    // The index must forget the bytes along with the file, or later reads would take them for
    // cached.
    EXPECT_EQ(writer->getDataSize(key), 0);
    std::map<int64_t, int64_t> ranges;
    writer->getCacheRanges(key, ranges, true, false);
    EXPECT_TRUE(ranges.empty());
}

}  // namespace
}  // namespace writer_test
