/*
 * Runs a started writer against several threads at once and checks that data, wake-ups and
 * messages survive. A network thread inserts pattern blocks while a reader follows by position,
 * first over the fixture's cacheOps and later through cache files. Other cases stop the writer
 * under a blocked reader and name formats from two threads. Threads are joined before the final
 * checks, so these see a settled state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"

namespace writer_test {
namespace {

class AssetWriterConcurrencyTest : public WriterFixture {};

TEST_F(AssetWriterConcurrencyTest, ReaderFollowsInsertsUntilTheEnd) {
    provider->set("vl_cache_rw_time", "5000000");
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    constexpr int64_t kBlock = 4096, kBlocks = 256;
    // The size must be known before reading, as the last check relies on it to tell the end from
    // data still to come.
    cacheOps->setFileSize(kWriterTestKey, kBlock * kBlocks);
    std::thread network([&] {
        for (int64_t i = 0; i < kBlocks; ++i) sendData(*writer, kWriterTestKey, i * kBlock, kBlock);
    });
    // Not a multiple of 4096, so reads start and end inside blocks and have to cross their
    // borders.
    std::vector<uint8_t> buffer(10000);
    int64_t pos = 0;
    bool intact = true;
    while (pos < kBlock * kBlocks) {
        int32_t n = writer->readBuffer(kWriterTestKey, pos, buffer.data(), static_cast<int32_t>(buffer.size()));
        ASSERT_GT(n, 0) << pos;
        intact = intact && isPattern(buffer.data(), pos, n);
        pos += n;
    }
    network.join();
    EXPECT_TRUE(intact);
    // pos is now 1048576, the full size, and a read there returns 0 at once.
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, pos, buffer.data(), 10), 0);
}

TEST_F(AssetWriterConcurrencyTest, StopWakesBlockedReaderAndRacesInserts) {
    provider->set("vl_cache_rw_time", "5000000");
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    // The inserts reach only byte 200000, so a read at 1 << 29 lies inside the file but never gets
    // data.
    cacheOps->setFileSize(kWriterTestKey, 1 << 30);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buffer[64];
        // Waits far past the data: only stop ends it.
        EXPECT_EQ(writer->readBuffer(kWriterTestKey, 1 << 29, buffer, 64), 0);
        done = true;
    });
    std::thread network([&] {
        for (int64_t i = 0; i < 200; ++i) sendData(*writer, kWriterTestKey, i * 1000, 1000);
    });
    // The seek query is taken as the sign that the reader is inside readBuffer. Stopping earlier
    // could let it find a stopped writer and never wait.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return provider->seekQueries.load() >= 1; }));
    // The network thread may still be inserting, so the writer has to accept late blocks.
    writer->stop();
    network.join();
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(writer->isRunning());
    EXPECT_FALSE(writer->isLocked());
}

// Two players of one playlist share the writer, and each names the format
// its demuxer found, from its own thread.
TEST_F(AssetWriterConcurrencyTest, PlayersNamingTheFormatAtOnceDoNotRace) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    constexpr int kNames = 200;
    std::vector<std::thread> players;
    for (const char* format : {"mpegts", "flv"}) {
        // format is captured by value because the loop variable changes while the first thread is
        // running.
        players.emplace_back([&, format] {
            for (int i = 0; i < kNames; ++i) writer->setFormat(format);
        });
    }
    for (auto& player : players) player.join();
    const auto named = listener->messagesOfType(DLInfoMsgFormat);
    const auto ours = std::count_if(named.begin(), named.end(),
                                    [](const InfoMsg& m) { return m.text == "mpegts" || m.text == "flv"; });
    // Each call must give its own message, repeated names included: 2 threads with 200 calls make
    // 400.
    EXPECT_EQ(ours, 2 * kNames);
}

TEST_F(AssetWriterConcurrencyTest, ReaderFollowsInsertsThroughTheCacheFiles) {
    provider->set("vl_cache_rw_time", "5000000");
    utils->setAgent(CacheUtils::kAgentPlayer);
    // Built without cacheOps, so the bytes pass through real files.
    writer = std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, listener, "", "");
    ASSERT_EQ(writer->start(), 0);
    constexpr int64_t kBlock = 32768, kBlocks = 128;
    sendHead(*writer, kWriterTestKey, kBlock * kBlocks);
    std::thread network([&] {
        for (int64_t i = 0; i < kBlocks; ++i) sendDataWhenAllowed(*writer, kWriterTestKey, i * kBlock, kBlock);
    });
    std::vector<uint8_t> buffer(50000);
    int64_t pos = 0;
    bool intact = true;
    while (pos < kBlock * kBlocks) {
        int32_t n = writer->readBuffer(kWriterTestKey, pos, buffer.data(), static_cast<int32_t>(buffer.size()));
        ASSERT_GT(n, 0) << pos;
        intact = intact && isPattern(buffer.data(), pos, n);
        pos += n;
    }
    network.join();
    EXPECT_TRUE(intact);
    // The reader may have got ahead of the disk, so ranges that were never written are sent again
    // before completion is expected.
    ASSERT_TRUE(refetchHolesUntilSaved(*writer, kWriterTestKey, kBlock));
    EXPECT_TRUE(listener->waitForType(DLInfoMsgCompleted));
}

}  // namespace
}  // namespace writer_test
