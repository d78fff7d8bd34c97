#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/turbo/test_support.h"

using velora::DLMediaType;
using velora::kDLMediaTypeM3u8Live;
using velora::kDLMediaTypeM3u8Vod;

namespace writer_test {
namespace {

class AssetWriterReadTest : public WriterFixture {
protected:
    // A running writer whose reads give up after `waits` empty waits.
    // With `clock` the read waits run on it.
    void startWriter(int waits, std::shared_ptr<turbo::testkit::FakeClock> clock = nullptr) {
        provider->set("vl_cache_rw_time", std::to_string(waits * 100000));
        makeWriter("", "", std::move(clock));
        ASSERT_EQ(writer->start(), 0);
        cacheOps->setFileSize(kWriterTestKey, 1 << 20);
    }
    // Until the block is in the file and its write pass has ended: the
    // pass tells the listener the cache may have room once it wrote, after
    // the bytes are in.
    void writeAndWait(int64_t pos, int64_t len) {
        const int64_t before = cacheOps->writedFileSize(kWriterTestKey);
        const int hints = listener->downgradeHints.load();
        sendData(*writer, kWriterTestKey, pos, len);
        ASSERT_TRUE(
            turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(kWriterTestKey) == before + len; }));
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return listener->downgradeHints.load() > hints; }));
    }
};

TEST_F(AssetWriterReadTest, ReadsFromMemoryAndFromTheCacheFile) {
    startWriter(3);
    writeAndWait(0, 4000);           // on disk
    cacheOps->setMemoryMode(true);   // keep the next block in memory only:
    writer->updateMemoryMode(true);  // no write pass is posted now
    sendData(*writer, kWriterTestKey, 4000, 1000);
    std::vector<uint8_t> buffer(6000);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 1000, buffer.data(), 4000), 4000);
    EXPECT_TRUE(isPattern(buffer.data(), 1000, 4000));
    // Bytes found, then none: what was copied comes back at once, without
    // a wait (each wait asks whether the download is paused).
    listener->pausedQueries = 0;
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 3000, buffer.data(), 6000), 2000);
    EXPECT_EQ(listener->pausedQueries.load(), 0);
    EXPECT_TRUE(isPattern(buffer.data(), 3000, 2000));
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 3000, buffer.data(), 6000), 2000);
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 5000, buffer.data(), 10), 0);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer.data(), 0), 0);
}

// A read tells the listener that the cache may have room once its position
// moved; a read that starts where the one before it ended told it already.
TEST_F(AssetWriterReadTest, SequentialReadsHintOncePerReadAndSeeksHintAtOnce) {
    startWriter(3);
    writeAndWait(0, 8000);
    std::vector<uint8_t> buffer(1000);
    const int before = listener->downgradeHints.load();
    int64_t pos = 0;
    for (int i = 0; i < 4; ++i, pos += 1000) {
        ASSERT_EQ(writer->readBuffer(kWriterTestKey, pos, buffer.data(), 1000), 1000);
        EXPECT_TRUE(isPattern(buffer.data(), pos, 1000));
    }
    // The first read hints where it starts as well.
    EXPECT_EQ(listener->downgradeHints.load() - before, 5);
    const struct {
        const char* name;
        int64_t at;
        int hints;
    } cases[] = {
        {"on from the last read", 4000, 1},
        {"a jump ahead", 6000, 2},
        {"back where a read ended", 5000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int start = listener->downgradeHints.load();
        ASSERT_EQ(writer->readBuffer(kWriterTestKey, c.at, buffer.data(), 1000), 1000);
        EXPECT_TRUE(isPattern(buffer.data(), c.at, 1000));
        EXPECT_EQ(listener->downgradeHints.load() - start, c.hints);
    }
    // A seek told by the reader's owner: the next read hints where it starts.
    writer->onReadPostionChanged(kWriterTestKey, 0, ReadPositionChangeReason::SeekBackward);
    const int start = listener->downgradeHints.load();
    ASSERT_EQ(writer->readBuffer(kWriterTestKey, 6000, buffer.data(), 1000), 1000);
    EXPECT_EQ(listener->downgradeHints.load() - start, 2);
}

TEST_F(AssetWriterReadTest, EndOfDataEmptyEntryAndRecordedError) {
    startWriter(3);
    uint8_t buffer[16];
    cacheOps->setFileSize(kWriterTestKey, 100);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 100, buffer, 16), 0);
    cacheOps->setFileSize(kWriterTestKey, 0);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 16), 0);
    cacheOps->setFileSize(kWriterTestKey, 100);
    writer->setErrorCode(kWriterTestKey, 404);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 16), -404);
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 0, buffer, 16), -404);
    writer->resetErrorCode(kWriterTestKey);
    writer->stop();
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 16), 0);
}

TEST_F(AssetWriterReadTest, BlockedReadWakesOnInsertBeforeItsOnlyWaitEnds) {
    // The read waits on a clock that never moves, so only the insert's
    // signal can end its wait, or its look again when the insert came
    // between its look and its wait.
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    startWriter(600, clock);
    std::thread inserter([&] {
        // The reader asks for interruption just before it waits, holding
        // the writer lock; the insert's wake-up then needs that wait.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return provider->seekQueries.load() >= 1; }));
        sendData(*writer, kWriterTestKey, 0, 512);
    });
    uint8_t buffer[512];
    std::atomic<bool> returned{false};
    int32_t got = 0;
    std::thread reader([&] {
        got = writer->readBuffer(kWriterTestKey, 0, buffer, 512);
        returned = true;
    });
    const bool woke = turbo::testkit::waitUntil([&] { return returned.load(); }, std::chrono::seconds(30));
    if (!woke) writer->stop();  // ends a read that slept through the signal
    reader.join();
    inserter.join();
    ASSERT_TRUE(woke) << "the read slept through the insert";
    ASSERT_EQ(got, 512);
    EXPECT_TRUE(isPattern(buffer, 0, 512));
}

// Blocks come from other producers than the range tasks too: one reaching
// below 0 or past INT64_MAX is refused before its end is computed, also
// while a reader waits just below INT64_MAX (where that end would wrap).
TEST_F(AssetWriterReadTest, BlocksOutsideTheFilePositionsAreRefused) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    startWriter(3);
    cacheOps->setFileSize(kWriterTestKey, kMax);
    const struct {
        int64_t pos, len;
    } refused[] = {{kMax - 50, 100}, {kMax, 1}, {1, kMax}, {-1, 10}, {100, -1}, {-kMax, kMax}};
    std::thread inserter([&] {
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return provider->seekQueries.load() >= 1; }));
        for (const auto& c : refused) {
            // The writer takes the block in every case.
            auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::clamp<int64_t>(c.len, 1, 100))));
            EXPECT_FALSE(writer->insertBuffer(c.pos, c.len, data, kWriterTestKey, 0)) << c.pos << " +" << c.len;
        }
    });
    uint8_t buffer[16];
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, kMax - 20, buffer, 16), kDLReadTimeout);
    inserter.join();
    EXPECT_EQ(cacheOps->getPendingTotal(), 0);
}

TEST_F(AssetWriterReadTest, ReadTimesOutAfterItsWaitsButNotWhilePaused) {
    struct Case {
        int pausedAnswers;
        int expectedWaits;
    };
    const Case cases[] = {{0, 3}, {4, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pausedAnswers);
        startWriter(3);
        listener->pausedAnswers = c.pausedAnswers;
        listener->pausedQueries = 0;
        uint8_t buffer[8];
        EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 8), kDLReadTimeout);
        EXPECT_EQ(listener->pausedQueries.load(), c.expectedWaits);
        writer->stop();
        writer.reset();
    }
}

// The open's own time-out bounds a read's waits below the configured and
// the live time-out, never above them.
TEST_F(AssetWriterReadTest, TheOpensTimeOutBoundsTheReadsWaits) {
    struct Case {
        int configuredWaits;
        int64_t limitUs;
        bool live;
        int expectedWaits;
    };
    const Case cases[] = {{50, 300000, false, 3}, {3, 1000000, false, 3}, {50, 200000, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limitUs);
        startWriter(c.configuredWaits);
        writer->limitReadTimeoutUs(c.limitUs);
        if (c.live) writer->setMediaType(kDLMediaTypeM3u8Live);
        listener->pausedQueries = 0;
        uint8_t buffer[8];
        EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 8), kDLReadTimeout);
        EXPECT_EQ(listener->pausedQueries.load(), c.expectedWaits);
        writer->stop();
        writer.reset();
    }
}

TEST_F(AssetWriterReadTest, InterruptionEndsTheReadAndKeepsTheEntryLock) {
    struct Case {
        const char* what;
        bool performance;
    };
    for (const Case& c : {Case{"seek", true}, Case{"read interrupt", false}, Case{"manager stopped", true}}) {
        SCOPED_TRACE(c.what);
        provider->performance = c.performance;
        startWriter(50);
        ASSERT_TRUE(writer->isLocked());
        if (std::string(c.what) == "seek") provider->interruptedBySeek = true;
        if (std::string(c.what) == "read interrupt") provider->readInterrupted = true;
        if (std::string(c.what) == "manager stopped") listener->running = false;
        uint8_t buffer[8];
        listener->pausedQueries = 0;
        EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 8), AVERROR_EXIT);
        // Checked before the wait with the performance switch, after it
        // without (each wait ends asking whether the download is paused).
        EXPECT_EQ(listener->pausedQueries.load(), c.performance ? 0 : 1);
        // The writer still writes the entry, so it keeps the lock.
        EXPECT_TRUE(writer->isLocked());
        EXPECT_EQ(mc_test::run("flock -n -x '" + lockPath() + "' true"), 256);
        writeAndWait(0, 100);
        writer->stop();
        writer.reset();
        provider->interruptedBySeek = false;
        provider->readInterrupted = false;
        listener->running = true;
    }
}

TEST_F(AssetWriterReadTest, VanishedCacheFileGivesMemoryModeAndItsCode) {
    startWriter(3);
    writeAndWait(0, 1000);
    ASSERT_EQ(::unlink(cacheOps->path(kWriterTestKey).c_str()), 0);
    uint8_t buffer[100];
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 100), kDLReadCacheFileDeleted);
    EXPECT_TRUE(writer->isMemoryMode());
    EXPECT_EQ(writer->noFsReason(), velora::status::kNoFsReasonCacheFileDeleted);
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgError).back().a, velora::status::kNoFsReasonCacheFileDeleted);
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 0, buffer, 100), kDLReadCacheFileDeleted);
}

TEST_F(AssetWriterReadTest, ShortFileReadHandsOnOnlyTheBytesThatCame) {
    startWriter(3);
    writeAndWait(0, 1000);
    ASSERT_EQ(::truncate(cacheOps->path(kWriterTestKey).c_str(), 600), 0);
    std::vector<uint8_t> buffer(1000, 0xEE);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer.data(), 1000), 600);
    EXPECT_TRUE(isPattern(buffer.data(), 0, 600));
    EXPECT_EQ(buffer[600], 0xEE);
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 700, buffer.data(), 100), -1);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 0, buffer.data(), 1000), 600);
    EXPECT_TRUE(isPattern(buffer.data(), 0, 600));
    EXPECT_EQ(writer->readDownloadedBytes(kWriterTestKey, 700, buffer.data(), 100), AVERROR_EOF);
}

TEST_F(AssetWriterReadTest, OpeningAnEntryNeedsARunningWriter) {
    for (bool performance : {true, false}) {
        provider->performance = performance;
        makeWriter();
        writer->setConfig();
        EXPECT_EQ(writer->hlsOpenTs("seg", 0), performance ? AVERROR_EXIT : 0);
        ASSERT_EQ(writer->start(), 0);
        EXPECT_EQ(writer->hlsOpenTs("seg", 0), 0);
        writer->stop();
        writer.reset();
    }
}

// The live playlist's own text stays: a refresh that brings nothing new
// serves it again, and a vanished file would only start a futile rescue.
TEST_F(AssetWriterReadTest, OpeningALiveSegmentKeepsThePlaylistReadBefore) {
    startWriter(3);
    writer->setMediaType(kDLMediaTypeM3u8Live);
    writeAndWait(0, 100);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return mc_test::exists(cacheOps->path(kWriterTestKey)); }));
    const std::string segment = CacheUtils::getTsUrlHashPrefix(kWriterTestKey) + "0";
    ASSERT_EQ(writer->hlsOpenTs(segment, 0), 0);
    EXPECT_TRUE(mc_test::exists(cacheOps->path(kWriterTestKey)));
}

TEST_F(AssetWriterReadTest, OpeningTheNextLiveSegmentRemovesTheOneReadBefore) {
    for (DLMediaType type : {kDLMediaTypeM3u8Live, kDLMediaTypeM3u8Vod}) {
        SCOPED_TRACE(static_cast<int>(type));
        startWriter(3);
        writer->setMediaType(type);
        const std::string prefix = CacheUtils::getTsUrlHashPrefix(kWriterTestKey);
        const std::string first = prefix + "0", second = prefix + "1";
        ASSERT_EQ(writer->hlsOpenTs(first, 0), 0);
        sendData(*writer, first, 0, 100);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return mc_test::exists(cacheOps->path(first)); }));
        ASSERT_EQ(writer->hlsOpenTs(second, 1), 0);
        EXPECT_EQ(mc_test::exists(cacheOps->path(first)), type != kDLMediaTypeM3u8Live);
        writer->stop();
        writer.reset();
    }
}

}  // namespace
}  // namespace writer_test
