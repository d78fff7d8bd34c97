/*
 * Checks the writer together with real files: what reaches the disk, what a reader gets back, and
 * what happens when a file, an index or the folder is absent. Tests send a head with the total
 * size, then pattern blocks whose content depends on the position, so a misplaced byte shows up.
 * Writing happens on the writer's loop, so the tests wait for a state before they check files. One
 * test supplies the looper itself in order to hold that loop still.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"
#include "ostreo/turbo/test_support.h"

using velora::kDLMediaTypeFile;

namespace writer_test {
namespace {

// The writer over the resource's real cache operations and cache files.
class AssetWriterDiskTest : public WriterFixture {
protected:
    // The agent is set before the writer is constructed, so that the constructor already sees it.
    // No Environment is passed, which leaves the writer with its own loop and the real cache
    // operations.
    void makeDiskWriter(const std::string& movePath = "", const std::string& fileName = "") {
        utils->setAgent(CacheUtils::kAgentPlayer);
        writer = std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, listener, movePath, fileName);
    }
};

TEST_F(AssetWriterDiskTest, BytesGoThroughMemoryToTheCacheFileAndBackToTheReader) {
    provider->set("vl_cache_rw_time", "5000000");
    makeDiskWriter();
    ASSERT_EQ(writer->start(), 0);
    writer->setMediaType(kDLMediaTypeFile);
    constexpr int64_t kBlock = 65536, kBlocks = 64, kSize = kBlock * kBlocks;
    sendHead(*writer, kWriterTestKey, kSize);
    std::thread network([&] {
        for (int64_t i = 0; i < kBlocks; ++i) sendDataWhenAllowed(*writer, kWriterTestKey, i * kBlock, kBlock);
    });
    // Larger than a block and not a multiple of 65536, so a read can span blocks and end in the
    // middle of one.
    std::vector<uint8_t> buffer(100000);
    int64_t pos = 0;
    bool intact = true;
    while (pos < kSize) {
        int32_t n = writer->readBuffer(kWriterTestKey, pos, buffer.data(), static_cast<int32_t>(buffer.size()));
        ASSERT_GT(n, 0) << pos;
        intact = intact && isPattern(buffer.data(), pos, n);
        pos += n;
    }
    network.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, kSize, buffer.data(), 10), 0);

    // A slow disk may have left holes behind the reader.
    ASSERT_TRUE(refetchHolesUntilSaved(*writer, kWriterTestKey, kBlock));
    ASSERT_TRUE(listener->waitForType(DLInfoMsgCompleted));
    auto sizes = listener->messagesOfType(DLInfoMsgSize);
    // Only the last size message is compared, since the earlier ones report progress; at the end
    // both figures equal the full 4194304 bytes.
    EXPECT_EQ(sizes.back(), (InfoMsg{1, kSize, kSize, ""}));
    // Comparing the whole list also proves that completion was announced exactly once.
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgCompleted), (std::vector<InfoMsg>{{5, 1, 0, ""}}));
    const std::string data = mc_test::readFile(writer->getFileFullPath());
    ASSERT_EQ(static_cast<int64_t>(data.size()), kSize);
    EXPECT_TRUE(isPattern(reinterpret_cast<const uint8_t*>(data.data()), 0, kSize));

    // Read back from the file alone after the memory copy went.
    std::vector<uint8_t> again(kBlock);
    // Reads the last block, from 4128768 up to the end.
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, kSize - kBlock, again.data(), kBlock), kBlock);
    EXPECT_TRUE(isPattern(again.data(), kSize - kBlock, kBlock));

    writer->stop();
    // Either form of index file is accepted after the stop.
    EXPECT_TRUE(mc_test::exists(utils->getIdxPath() + kWriterTestKey + ".link") ||
                mc_test::exists(utils->getIdxPath() + kWriterTestKey + ".idx"));
}

TEST_F(AssetWriterDiskTest, VanishedCacheFileEndsTheReadWithItsCode) {
    makeDiskWriter();
    ASSERT_EQ(writer->start(), 0);
    // The head announces 1 MiB but only 4096 bytes follow, so the entry stays incomplete.
    sendHead(*writer, kWriterTestKey, 1 << 20);
    sendData(*writer, kWriterTestKey, 0, 4096);
    // Unlinking must wait for the write: before it, memory could still serve the read and the
    // missing file would go unnoticed.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return writer->getDownloadFileSize(kWriterTestKey) == 4096; }));
    // Written blocks leave memory, so the read needs the file.
    ASSERT_EQ(::unlink(writer->getFileFullPath().c_str()), 0);
    uint8_t buffer[256];
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 256), velora::status::kDLReadCacheFileDeleted);
    EXPECT_EQ(writer->noFsReason(), velora::status::kNoFsReasonCacheFileDeleted);
}

// Bytes received while the writer loop is busy stay cached when the writer
// stops before its write pass ran: the pass goes with the queue, its bytes
// are written at the stop.
TEST_F(AssetWriterDiskTest, BytesWaitingForTheWritePassAreWrittenAtStop) {
    utils->setAgent(CacheUtils::kAgentPlayer);
    // Shared by the writer and a second queue, so a task in that queue can block the writer's
    // write pass.
    auto looper = turbo::Looper::create("velora_Writer", 0);
    writer = std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, listener, "", "",
                                             DLAssetWriter::Environment{looper});
    ASSERT_EQ(writer->start(), 0);
    writer->setMediaType(kDLMediaTypeFile);
    turbo::TaskQueue other(looper);
    ASSERT_TRUE(other.start());
    std::promise<void> release;
    std::atomic<bool> busy{false};
    // share() gives a shared_future, which keeps the lambda copyable; a plain future would not.
    ASSERT_TRUE(other.post(TURBO_HERE, [&busy, gate = release.get_future().share()] {
        busy = true;
        gate.wait();
    }));
    // Data may be sent only once the gate task occupies the loop, or the write pass could run
    // first.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return busy.load(); }));
    constexpr int64_t kSize = 8192;
    sendHead(*writer, kWriterTestKey, kSize);
    sendData(*writer, kWriterTestKey, 0, kSize);
    EXPECT_FALSE(writer->isSaveComplete(kWriterTestKey)) << "written although the loop is busy";
    const std::string path = writer->getFileFullPath();
    // The loop is still blocked here, so stop has to write the bytes without it; a stop that
    // waited for the loop would hang, as the gate opens only on the next line.
    writer->stop();
    release.set_value();
    EXPECT_TRUE(writer->isSaveComplete(kWriterTestKey));
    const std::string data = mc_test::readFile(path);
    ASSERT_EQ(static_cast<int64_t>(data.size()), kSize) << path;
    EXPECT_TRUE(isPattern(reinterpret_cast<const uint8_t*>(data.data()), 0, kSize));
    // Ends the queue's tie to the looper before the locals go out of scope.
    other.detachFromLooper(TURBO_HERE);
}

// The cache operations free a block of an entry they hold no index for; the
// message must not free it a second time.
TEST_F(AssetWriterDiskTest, DataOfAnEntryWithoutIndexIsDroppedOnce) {
    makeDiskWriter();
    ASSERT_EQ(writer->start(), 0);
    // A sub-entry for which no head was sent, so it has no index.
    const std::string unopened = kWriterTestKey + "_contents/0";
    sendData(*writer, unopened, 0, 4096);
    // False means the block was refused, yet it has already been freed, so the test does not free
    // it either.
    EXPECT_FALSE(writer->insertBuffer(0, 4096, patternBlock(0, 4096), unopened, 0));
    // The resource's own entry goes on as before.
    sendHead(*writer, kWriterTestKey, 4096);
    sendData(*writer, kWriterTestKey, 0, 4096);
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return writer->getDownloadFileSize(kWriterTestKey) == 4096; }));
}

TEST_F(AssetWriterDiskTest, MissingCacheFolderIsCreatedPrivate) {
    const std::string dir = utils->getFileDir();
    std::filesystem::remove_all(dir);
    makeDiskWriter();
    // The writer is never started, so the folder must exist as soon as makeDiskWriter returns.
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode; 0700 leaves access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace writer_test
