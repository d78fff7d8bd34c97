// The data cache under its owner's lock, used as the cache operations use
// it: downloads insert, the write pass exports a copy, writes it with the
// lock released and reports it persisted, readers copy from memory or from
// the file, and the reader side moves the read position and prunes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"

using velora::DLHoleList;

namespace {

constexpr int64_t kStressFileSize = 256 * 1024;

uint8_t stressByte(int64_t pos) { return static_cast<uint8_t>(pos ^ (pos >> 9) ^ 0x5a); }

// The data file: bytes and whether a write put them there.
class StressFile {
public:
    void write(const CacheNode& node) {
        std::lock_guard lock(mMutex);
        std::memcpy(mBytes.data() + node.pos, node.data, static_cast<size_t>(node.len));
        std::fill(mWritten.begin() + node.pos, mWritten.begin() + node.end(), 1);
    }
    // True when every byte of [pos, pos + len) was written and is right.
    bool holds(int64_t pos, int64_t len) const {
        std::lock_guard lock(mMutex);
        for (int64_t b = pos; b < pos + len; ++b) {
            if (mWritten[b] == 0 || mBytes[b] != stressByte(b)) return false;
        }
        return true;
    }

private:
    mutable std::mutex mMutex;
    std::vector<uint8_t> mBytes = std::vector<uint8_t>(kStressFileSize, 0);
    std::vector<uint8_t> mWritten = std::vector<uint8_t>(kStressFileSize, 0);
};

struct LockedCache {
    std::mutex mutex;
    DataCache cache;
    int64_t pruned = 0;
};

TEST(DataCacheConcurrencyTest, InsertWriteReadAndPruneTogether) {
    LockedCache shared;
    {
        std::lock_guard lock(shared.mutex);
        shared.cache.updateConfig(32 * 1024, shared.pruned, true, true);
        shared.cache.updateReserveDataSizeForVideoAudioPositionDelta(8 * 1024);
    }
    StressFile file;
    std::atomic<int> insertersLeft{2};
    std::atomic<int> badReads{0};
    std::atomic<int> badFileReads{0};
    std::atomic<int64_t> writes{0};

    auto inserter = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 1500; ++i) {
            // Downloads start on a coarse grid, so a range pruned while it
            // is written is often fetched again from the same start.
            const int64_t pos = static_cast<int64_t>(rng() % 60) * 4096;
            const int64_t len = 1 + rng() % 8192;
            auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
            for (int64_t k = 0; k < len; ++k) data[k] = stressByte(pos + k);
            std::lock_guard lock(shared.mutex);
            shared.cache.insertDataBlock(pos, len, data, shared.pruned);
        }
        insertersLeft.fetch_sub(1);
    };

    auto writer = [&] {
        while (true) {
            const bool last = insertersLeft.load() == 0;
            std::unique_ptr<CacheNode> node;
            {
                std::lock_guard lock(shared.mutex);
                node = shared.cache.exportFirstDataNode();
            }
            if (!node) {
                if (last) return;
                std::this_thread::yield();
                continue;
            }
            std::this_thread::yield();  // the write takes a while; others go on meanwhile
            file.write(*node);
            writes.fetch_add(1);
            std::lock_guard lock(shared.mutex);
            shared.cache.onDataPersisted(*node, shared.pruned);
        }
    };

    auto reader = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> buffer(2048);
        while (insertersLeft.load() > 0) {
            const int64_t pos = rng() % kStressFileSize;
            ReadResult result;
            int64_t size = 0;
            bool inMemory = false;
            {
                std::lock_guard lock(shared.mutex);
                shared.cache.readData(pos, static_cast<int64_t>(buffer.size()), result);
                size = result.size;
                inMemory = result.data != nullptr;
                if (inMemory) std::memcpy(buffer.data(), result.data, static_cast<size_t>(size));
            }
            if (size == 0) continue;
            if (inMemory) {
                for (int64_t k = 0; k < size; ++k) {
                    if (buffer[k] != stressByte(pos + k)) {
                        badReads.fetch_add(1);
                        break;
                    }
                }
            } else if (!file.holds(pos, size)) {
                // A range reported as in the file must be there.
                badFileReads.fetch_add(1);
            }
        }
    };

    auto pruner = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        while (insertersLeft.load() > 0) {
            std::lock_guard lock(shared.mutex);
            const auto reason = static_cast<ReadPositionChangeReason>(rng() % 4);
            shared.cache.setReadPosition(rng() % kStressFileSize, reason);
            shared.cache.pruneMemory(1 + rng() % 16384, shared.pruned, true, rng() % 2 == 0);
            int64_t start = rng() % kStressFileSize;
            int64_t length = 0;
            DLCacheOpsHoles::findFirstHole(shared.cache, kStressFileSize, start, length);
            DLHoleList holes;
            DLCacheOpsHoles::findTargetHoles(shared.cache, kStressFileSize, start, start + 65536, holes);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(inserter, 1u);
    threads.emplace_back(inserter, 2u);
    threads.emplace_back(writer);
    threads.emplace_back(reader, 3u);
    threads.emplace_back(pruner, 4u);
    for (auto& t : threads) t.join();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(badFileReads.load(), 0);
    EXPECT_GT(writes.load(), 0);
    std::lock_guard lock(shared.mutex);
    const DataCache& cache = shared.cache;
    EXPECT_EQ(cache.pendingSize(), 0);
    int64_t dataSum = 0;
    int64_t memorySum = 0;
    int64_t lastEnd = -1;
    for (const CacheNode* node : cache.dataRecords()) {
        EXPECT_EQ(node->data, nullptr);
        EXPECT_GT(node->pos, lastEnd) << "written records left unmerged or overlapping";
        lastEnd = node->end();
        dataSum += node->len;
        EXPECT_TRUE(file.holds(node->pos, node->len)) << node->pos;
    }
    for (const CacheNode* node : cache.memoryCache()) memorySum += node->len;
    EXPECT_EQ(cache.dataSize(), dataSum);
    EXPECT_EQ(cache.memoryCacheSize(), memorySum);
}

}  // namespace
