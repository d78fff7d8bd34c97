// DLCacheOps shared by the writer loop and readers: a writer inserts
// downloaded blocks and runs write passes while readers copy from memory or
// read the data file, and another thread asks the memory and hole queries.
// Every byte a reader gets must be the byte downloaded for its place.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"

namespace dl_cache_ops_concurrency_test {

// One writer, two readers and one query thread share a single DLCacheOps until the writer sets a
// flag, so loads, inserts, write passes, reads and index saves overlap. Each byte follows from its
// position, which lets a reader check a random range without a shared copy of the file. Worker
// threads only count mismatches, and the main thread checks the totals once all four have joined.
constexpr int64_t kOpsFileSize = 512 * 1024;
constexpr int64_t kOpsBlock = 4096;

// The shift changes the pattern every 2048 bytes and reaches 255 at the end of the file, so bytes
// from another block do not match: position 0 gives 0, position 4096 gives 2.
uint8_t opsByte(int64_t pos) { return static_cast<uint8_t>(pos * 7 ^ (pos >> 11)); }

class DLCacheOpsConcurrencyTest : public mc_test::CacheDirFixture {};

TEST_F(DLCacheOpsConcurrencyTest, ReadersSeeOnlyDownloadedBytesWhileTheWriterWorks) {
    auto utils = std::make_shared<CacheUtils>();
    ASSERT_EQ(utils->initCacheDirs(), 0);
    const std::string key = CacheUtils::md5_hash("http://media.test/stress");
    DLCacheOps ops(key);
    ops.setCacheUtils(utils);
    ops.setAllowMemoryCache(true);
    ops.setMaxMemorySize(256 * 1024);
    bool userFile = false;
    ops.loadIndex(key, userFile, false);
    ops.setFileSize(key, kOpsFileSize);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread writer([&] {
        for (int64_t pos = 0; pos < kOpsFileSize; pos += kOpsBlock) {
            // Each insert gets its own heap block, because the pointer goes to insertBuffer and is
            // not touched here again.
            auto* data = static_cast<uint8_t*>(std::malloc(kOpsBlock));
            for (int64_t b = 0; b < kOpsBlock; ++b) data[b] = opsByte(pos + b);
            ops.insertBuffer(key, pos, kOpsBlock, data);
            // Blocks 3, 7, 11 and so on trigger a pass, so up to 16 KiB waits in memory and
            // readers meet both pending and written data.
            if ((pos / kOpsBlock) % 4 == 3) ops.writeAndMerge(key, nullptr);
        }
        ops.writeAndMerge(key, nullptr);
        done = true;
    });
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> buffer(kOpsBlock);
        while (!done) {
            const int64_t pos = static_cast<int64_t>(random() % kOpsFileSize);
            int64_t len = kOpsBlock;
            const int64_t known = ops.requestBuffer(key, pos, len, buffer.data());
            if (known <= 0) continue;
            int64_t got = 0;
            // A lowered len means bytes were copied from memory: 1024 left of 4096 means 3072 to
            // check. An unchanged len sends the reader to the data file.
            if (len < kOpsBlock) {
                got = kOpsBlock - len;
            } else {
                const int n = ops.readFile(key, buffer.data(), static_cast<int>(known), pos);
                got = n > 0 ? n : 0;
            }
            for (int64_t b = 0; b < got; ++b) {
                if (buffer[b] != opsByte(pos + b)) {
                    ++wrong;
                    break;
                }
            }
        }
    };
    std::thread readerA(reader, 1u), readerB(reader, 2u);
    std::thread queries([&] {
        while (!done) {
            int64_t start = 0, length = 0;
            ops.findFirstHole(key, start, length);
            ops.queryMemoryForLoadData(key, 0, kOpsBlock, {}, key);
            // The search restarts at 0 on each turn, so start is the end of the unbroken prefix
            // and the read position follows the writer.
            ops.setReadPosition(key, start, ReadPositionChangeReason::ReadAdvance);
            ops.saveIndex(key);
        }
    });
    writer.join();
    readerA.join();
    readerB.join();
    queries.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ops.getPendingTotal(), 0);
    EXPECT_TRUE(ops.isDataComplete(key, false));
    EXPECT_EQ(mc_test::readFile(ops.getFileFullPath(key)).size(), static_cast<size_t>(kOpsFileSize));
}

}  // namespace dl_cache_ops_concurrency_test
