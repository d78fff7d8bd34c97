/*
 * Drives DataCache through small hand-made block layouts and compares the resulting nodes,
 * counters and pruned-byte tally with expected values. Blocks are filled from a tag and a
 * position, so after cuts, merges and prunes a surviving byte still shows which block it came
 * from. A block normally goes in as pending, is exported or pinned for writing, and is then
 * reported as persisted, which turns its range into a written record without bytes and may leave a
 * kept copy in the memory cache. Several tests act between those calls, since inserts and prunes
 * can happen while a write is under way. Table-driven tests build a new cache for each case, so no
 * state carries over between rows.
 */
#include "ostreo/r2/src/download/cache/data_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/turbo/block_pool.h"
#include "ostreo/turbo/test_support.h"

namespace {

// Byte `pos` of the block made by writer `tag`: tells which block a byte
// came from after cutting.
uint8_t tagByte(int tag, int64_t pos) { return static_cast<uint8_t>(tag * 37 + pos * 7 + (pos >> 8)); }

// Allocates with malloc and does not free: insertBlock() hands the buffer to the cache, and a
// CacheNode built by hand takes it directly. The length has to be positive.
uint8_t* tagBlock(int tag, int64_t pos, int64_t len) {
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
    for (int64_t i = 0; i < len; ++i) data[i] = tagByte(tag, pos + i);
    return data;
}

// A node as the tests expect it: range, and which block's bytes it holds
// (-1 = no bytes, written).
struct NodeSpec {
    int64_t pos;
    int64_t len;
    int tag;
    // Memberwise equality lets whole node lists be compared in one EXPECT_EQ, so order, extent and
    // tag all have to agree.
    bool operator==(const NodeSpec&) const = default;
};

// GoogleTest finds this by argument lookup and uses it in failure messages. A node at 100 of
// length 50 from block 2 prints as [100,150)#2.
void PrintTo(const NodeSpec& n, std::ostream* os) { *os << "[" << n.pos << "," << n.pos + n.len << ")#" << n.tag; }

std::string describe(const std::vector<NodeSpec>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        out += "[" + std::to_string(n.pos) + "," + std::to_string(n.pos + n.len) + ")#" + std::to_string(n.tag) + " ";
    }
    return out;
}

// Reads back the nodes of a set; the tag is the one whose bytes the whole
// node holds (-2 when the bytes match no single tag).
std::vector<NodeSpec> nodesOf(const CacheNodeSet& set) {
    std::vector<NodeSpec> out;
    for (const CacheNode* node : set) {
        int tag = -1;
        if (node->data != nullptr) {
            tag = -2;
            // Only tags 0 to 15 are tried, so a test that uses a higher tag would see -2. Two of
            // these tags cannot match the same byte, because multiples of the odd factor 37 stay
            // distinct modulo 256.
            for (int t = 0; t < 16 && tag == -2; ++t) {
                bool all = true;
                for (int64_t i = 0; i < node->len && all; ++i) all = node->data[i] == tagByte(t, node->pos + i);
                // The whole node has to match, so a node that joined the bytes of two blocks is
                // reported as -2 and fails the comparison.
                if (all) tag = t;
            }
        }
        out.push_back({node->pos, node->len, tag});
    }
    return out;
}

struct Block {
    int64_t pos;
    int64_t len;
    int tag;  // -1: no bytes (already written)
};

// A negative tag passes a null buffer, which is how a range already in the file is inserted. A
// tagged block with no length still gets a one-byte buffer, so the ignored insert is tested with a
// real pointer.
void insertBlock(DataCache& cache, const Block& b, int64_t& pruned, bool dropAhead = true) {
    uint8_t* data = nullptr;
    if (b.tag >= 0) data = b.len > 0 ? tagBlock(b.tag, b.pos, b.len) : static_cast<uint8_t*>(std::malloc(1));
    cache.insertDataBlock(b.pos, b.len, data, pruned, dropAhead);
}

// With `pendingOnly` set, nodes without bytes add nothing, which separates the pending size from
// the size of all records.
int64_t sumOf(const CacheNodeSet& set, bool pendingOnly) {
    int64_t sum = 0;
    for (const CacheNode* node : set) sum += (!pendingOnly || node->data != nullptr) ? node->len : 0;
    return sum;
}

// Recomputes the three totals from the nodes, so a counter that missed a cut, merge or drop shows
// up. Kept copies belong to the memory cache total and not to dataSize().
void expectCountersMatch(const DataCache& cache) {
    EXPECT_EQ(cache.dataSize(), sumOf(cache.dataRecords(), false));
    EXPECT_EQ(cache.pendingSize(), sumOf(cache.dataRecords(), true));
    EXPECT_EQ(cache.memoryCacheSize(), sumOf(cache.memoryCache(), false));
}

// Writes and persists the first pending record, as the write pass does.
void persistFirst(DataCache& cache, int64_t& pruned) {
    auto node = cache.exportFirstDataNode();
    // ASSERT returns from this helper alone, so a caller continues after a failure here.
    ASSERT_NE(node, nullptr);
    cache.onDataPersisted(*node, pruned);
}

TEST(DataCacheTest, InsertionCutsAroundExistingNodes) {
    // Used to place ranges at the top of the type. Starting at kMax - 10, a length of 20 would end
    // past the largest value and is ignored, while a length of 10 ends exactly on it and is
    // accepted.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<NodeSpec> records;
    };
    // Existing records win and a new block fills what is left. In the case across two nodes, [100,
    // 200) and [300, 400) are present, so [0, 500) is stored as three pieces: [0, 100), [200, 300)
    // and [400, 500). The same holds when either side is a written range without bytes.
    const std::vector<Case> cases = {
        {"overlapping tail keeps the old head", {{0, 100, 1}, {50, 100, 2}}, {{0, 100, 1}, {100, 50, 2}}},
        {"block inside a node is dropped", {{0, 100, 1}, {50, 10, 2}}, {{0, 100, 1}}},
        {"block around a node is cut in two",
         {{100, 100, 1}, {0, 300, 2}},
         {{0, 100, 2}, {100, 100, 1}, {200, 100, 2}}},
        {"block across two nodes fills every gap",
         {{100, 100, 1}, {300, 100, 3}, {0, 500, 2}},
         {{0, 100, 2}, {100, 100, 1}, {200, 100, 2}, {300, 100, 3}, {400, 100, 2}}},
        {"same start, longer block", {{100, 100, 1}, {100, 200, 2}}, {{100, 100, 1}, {200, 100, 2}}},
        {"same range twice", {{0, 100, 1}, {0, 100, 2}}, {{0, 100, 1}}},
        {"touching blocks stay apart",
         {{100, 100, 1}, {50, 50, 2}, {200, 10, 3}},
         {{50, 50, 2}, {100, 100, 1}, {200, 10, 3}}},
        {"written range wins over new bytes", {{0, 100, -1}, {0, 200, 2}}, {{0, 100, -1}, {100, 100, 2}}},
        {"written range fills gaps without bytes",
         {{100, 50, 1}, {0, 300, -1}},
         {{0, 100, -1}, {100, 50, 1}, {150, 150, -1}}},
        {"zero and negative lengths are ignored", {{0, 0, 1}, {10, -5, 2}, {20, 10, 3}}, {{20, 10, 3}}},
        {"negative position is ignored", {{-10, 20, 1}}, {}},
        {"a range past the largest position is ignored",
         {{kMax - 10, 20, -1}, {kMax - 10, 10, -1}},
         {{kMax - 10, 10, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        for (const auto& b : c.blocks) insertBlock(cache, b, pruned);
        EXPECT_EQ(nodesOf(cache.dataRecords()), c.records) << describe(nodesOf(cache.dataRecords()));
        expectCountersMatch(cache);
        // The layouts stay below the default limit, so cutting a block must not be counted as
        // pruning.
        EXPECT_EQ(pruned, 0);
    }
}

TEST(DataCacheTest, PersistingMergesWrittenNeighboursOnly) {
    DataCache cache;
    int64_t pruned = 0;
    // Kept copies are switched off, so the memory cache has to stay empty after each persist.
    cache.updateConfig(1 << 20, pruned, true, false);
    insertBlock(cache, {0, 100, 1}, pruned);
    insertBlock(cache, {100, 100, 2}, pruned);
    persistFirst(cache, pruned);
    persistFirst(cache, pruned);
    // Both records are now written and touch at 100, so they become one node without bytes.
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 200, -1}}));
    EXPECT_EQ(cache.exportFirstDataNode(), nullptr);
    EXPECT_TRUE(cache.memoryCache().empty());

    // A pending record between two written ones keeps them apart.
    insertBlock(cache, {200, 50, 3}, pruned);
    // This block touches the one before it but stays pending when that one is written, so only
    // [200, 250) joins the written [0, 200).
    insertBlock(cache, {250, 50, 4}, pruned);
    persistFirst(cache, pruned);
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 250, -1}, {250, 50, 4}}));
    insertBlock(cache, {300, 50, 5}, pruned);
    // Exporting hands out a copy and leaves the record pending, so [250, 300) is still in the
    // cache while the next record is persisted.
    auto third = cache.exportFirstDataNode();
    ASSERT_EQ(third->pos, 250);
    // Persisting the later record first leaves the pending one in between.
    auto fourth = std::make_unique<CacheNode>(300, 50, tagBlock(5, 300, 50));
    // The node is built by hand because an export would return the earlier record at 250 again.
    cache.onDataPersisted(*fourth, pruned);
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 250, -1}, {250, 50, 4}, {300, 50, -1}}));
    // Writing the middle record closes the gap on both sides, so three nodes collapse into [0,
    // 350).
    cache.onDataPersisted(*third, pruned);
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 350, -1}}));
    EXPECT_EQ(cache.pendingSize(), 0);
    EXPECT_EQ(cache.dataSize(), 350);
    EXPECT_EQ(pruned, 0);
}

TEST(DataCacheTest, ReadsComeFromMemoryCacheOnlyWhenWrittenBytesAreKept) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep" : "drop");
        DataCache cache;
        int64_t pruned = 0;
        // The limit is far above the data, so the flag for keeping written bytes is the only thing
        // that differs between the two rounds.
        cache.updateConfig(1 << 20, pruned, true, keep);
        insertBlock(cache, {0, 100, 1}, pruned);
        insertBlock(cache, {200, 100, 2}, pruned);
        persistFirst(cache, pruned);
        expectCountersMatch(cache);
        EXPECT_EQ(cache.memoryCacheSize(), keep ? 100 : 0);

        ReadResult written;
        cache.readData(40, 100, written);
        // The read stops at the end of the record: 100 bytes asked at 40 give 60. The size is the
        // same in both rounds, and a null pointer with a positive size says that the bytes have to
        // come from the file.
        EXPECT_EQ(written.size, 60);
        if (keep) {
            ASSERT_NE(written.data, nullptr);
            EXPECT_EQ(written.data[0], tagByte(1, 40));
        } else {
            EXPECT_EQ(written.data, nullptr);
        }

        ReadResult pending;
        cache.readData(250, 10, pending);
        EXPECT_EQ(pending.size, 10);
        ASSERT_NE(pending.data, nullptr);
        EXPECT_EQ(pending.data[0], tagByte(2, 250));

        ReadResult gap;
        // Position 150 lies between the two records, so the answer is size 0 and no data, unlike a
        // written range.
        cache.readData(150, 10, gap);
        EXPECT_EQ(gap.size, 0);
        EXPECT_EQ(gap.data, nullptr);

        ReadResult nothing;
        // A zero length inside a record and a negative position both give an empty result.
        cache.readData(10, 0, nothing);
        EXPECT_EQ(nothing.size, 0);
        cache.readData(-1, 10, nothing);
        EXPECT_EQ(nothing.size, 0);
    }
}

// The record being written is pruned while the write runs unlocked, and
// another download puts a record of a different extent there. Only the bytes
// that reached the file become written.
TEST(DataCacheTest, PersistMarksOnlyTheWrittenRangeAfterAReplacement) {
    // The exported range is [0, 100) in each case. `memory` lists the kept copies expected
    // afterwards, and they carry tag 2, because copies are taken from the record now in the cache
    // and not from the exported bytes.
    struct Case {
        const char* name;
        Block replacement;
        std::vector<NodeSpec> records;
        std::vector<NodeSpec> memory;
    };
    // For the longer replacement, [0, 300) is cut at 100: the first part becomes written and the
    // other 200 bytes stay pending. For the shorter one all of [0, 100) becomes written, though
    // the cache holds only [0, 50) to copy. The position of -1 makes the insert a no-op, so
    // nothing replaces the record.
    const std::vector<Case> cases = {
        {"longer replacement", {0, 300, 2}, {{0, 100, -1}, {100, 200, 2}}, {{0, 100, 2}}},
        {"shorter replacement", {0, 50, 2}, {{0, 100, -1}}, {{0, 50, 2}}},
        {"replacement across the end", {50, 100, 2}, {{0, 100, -1}, {100, 50, 2}}, {{50, 50, 2}}},
        {"record gone", {-1, 0, 2}, {{0, 100, -1}}, {}},
        {"replacement inside", {20, 30, 2}, {{0, 100, -1}}, {{20, 30, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        insertBlock(cache, {0, 100, 1}, pruned);
        auto written = cache.exportFirstDataNode();
        ASSERT_NE(written, nullptr);
        // Puts the reader past the record's end. The prune below is limited to passed bytes, so
        // without this move it would find nothing to free.
        cache.setReadPosition(500, ReadPositionChangeReason::ReadAdvance);
        ASSERT_TRUE(cache.pruneMemory(100, pruned, true, true));
        ASSERT_TRUE(cache.dataRecords().empty());
        insertBlock(cache, c.replacement, pruned);
        cache.onDataPersisted(*written, pruned);
        EXPECT_EQ(nodesOf(cache.dataRecords()), c.records) << describe(nodesOf(cache.dataRecords()));
        EXPECT_EQ(nodesOf(cache.memoryCache()), c.memory) << describe(nodesOf(cache.memoryCache()));
        expectCountersMatch(cache);
        // The 100 bytes dropped before the write finished stay counted, even though the write then
        // delivers them.
        EXPECT_EQ(pruned, 100);
    }

    // A record that starts before the written range keeps its head pending.
    DataCache cache;
    int64_t pruned = 0;
    insertBlock(cache, {0, 100, 1}, pruned);
    // The range starts inside the record, so the record has to be split at 50 and only its second
    // half changes state.
    auto shifted = std::make_unique<CacheNode>(50, 50, tagBlock(1, 50, 50));
    cache.onDataPersisted(*shifted, pruned);
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 50, 1}, {50, 50, -1}}));
    EXPECT_EQ(nodesOf(cache.memoryCache()), (std::vector<NodeSpec>{{50, 50, 1}}));
    expectCountersMatch(cache);
}

TEST(DataCacheTest, ExportCopiesTheFirstPendingRecord) {
    DataCache cache;
    int64_t pruned = 0;
    // An empty cache and a cache with only written records both give null, so a caller has to test
    // the result before using it.
    EXPECT_EQ(cache.exportFirstDataNode(), nullptr);
    insertBlock(cache, {0, 100, -1}, pruned);
    EXPECT_EQ(cache.exportFirstDataNode(), nullptr);
    insertBlock(cache, {300, 10, 2}, pruned);
    // Inserted after the block at 300 but lower in position. The export must follow position and
    // not arrival.
    insertBlock(cache, {150, 20, 1}, pruned);
    auto node = cache.exportFirstDataNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->pos, 150);
    EXPECT_EQ(node->len, 20);
    // Skips the written record at 0 to reach the pending one at 150 that was exported.
    const CacheNode* record = *std::next(cache.dataRecords().begin());
    ASSERT_NE(node->data, record->data);
    // Flipping bits in the copy must leave the record untouched, so the two cannot share a buffer.
    node->data[0] ^= 0xff;
    EXPECT_EQ(record->data[0], tagByte(1, 150));
}

// A run joins pending records as long as each starts where the last one ended and the total stays
// within the limit.
TEST(DataCacheTest, ExportRunJoinsAdjacentPendingRecordsUpToTheLimit) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;  // tag -1 = written
        int64_t maxBytes;
        int64_t pos;  // -1: nothing to export
        int64_t len;
    };
    // With records of 100, 50 and 30 bytes, a limit of 170 stops at 150 because the third would
    // make 180, while a limit of 180 takes all three. A first record of 100 is exported whole even
    // under a limit of 60, otherwise it could not be written at all.
    const std::vector<Case> cases = {
        {"none pending", {{0, 100, -1}}, 1000, -1, 0},
        {"three adjacent", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 1000, 0, 180},
        {"stops at a gap", {{0, 100, 1}, {100, 50, 2}, {160, 30, 3}}, 1000, 0, 150},
        {"stops at a written record", {{0, 100, 1}, {100, 50, -1}, {150, 30, 3}}, 1000, 0, 100},
        {"starts after written records", {{0, 100, -1}, {100, 50, 2}, {150, 30, 3}}, 1000, 100, 80},
        {"stops before the limit", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 170, 0, 150},
        {"limit exactly met", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 180, 0, 180},
        {"first record whole above the limit", {{0, 100, 1}, {100, 50, 2}}, 60, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        cache.updateConfig(1 << 20, pruned, true, true);
        for (const auto& b : c.blocks) insertBlock(cache, b, pruned);
        auto run = cache.exportFirstDataRun(c.maxBytes);
        if (c.pos < 0) {
            EXPECT_EQ(run, nullptr);
            continue;
        }
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->pos, c.pos);
        ASSERT_EQ(run->len, c.len);
        // Every byte is the one of the record it came from.
        for (const auto& b : c.blocks) {
            // Walks the overlap of the block and the run. A block outside the run gives an empty
            // loop, which is why written blocks with tag -1 are not compared.
            for (int64_t p = std::max(b.pos, c.pos); p < std::min(b.pos + b.len, c.pos + c.len); ++p) {
                ASSERT_EQ(run->data[p - c.pos], tagByte(b.tag, p)) << p;
            }
        }
        // The copy is private: the records keep their bytes.
        run->data[0] ^= 0xff;
        ReadResult read;
        cache.readData(c.pos, 1, read);
        ASSERT_NE(read.data, nullptr);
        // A byte with all bits flipped cannot equal the original, so a match here would mean that
        // the run and the record share memory.
        EXPECT_NE(read.data[0], run->data[0]);
    }
}

TEST(DataCacheTest, PersistingAJoinedRunWritesEveryRecordInIt) {
    DataCache cache;
    int64_t pruned = 0;
    cache.updateConfig(1 << 20, pruned, true, true);
    insertBlock(cache, {0, 100, 1}, pruned);
    insertBlock(cache, {100, 50, 2}, pruned);
    // Leaves a hole at [150, 200), so the run below ends at 150.
    insertBlock(cache, {200, 10, 3}, pruned);
    auto run = cache.exportFirstDataRun(1 << 20);
    ASSERT_NE(run, nullptr);
    // A block that arrives while the run is being written stays pending.
    insertBlock(cache, {150, 50, 4}, pruned);
    cache.onDataPersisted(*run, pruned);
    EXPECT_EQ(nodesOf(cache.dataRecords()), (std::vector<NodeSpec>{{0, 150, -1}, {150, 50, 4}, {200, 10, 3}}));
    // The written records merge into one node, but the kept copies stay two, each with the bytes
    // of its own block.
    EXPECT_EQ(nodesOf(cache.memoryCache()), (std::vector<NodeSpec>{{0, 100, 1}, {100, 50, 2}}));
    expectCountersMatch(cache);
    auto rest = cache.exportFirstDataRun(1 << 20);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->pos, 150);
    // The late block and the one at 200 now touch, so the next run covers 50 + 10 bytes.
    EXPECT_EQ(rest->len, 60);
    EXPECT_EQ(pruned, 0);
}

// The pinned run covers what the copied run covers, with a piece count limit.
TEST(DataCacheTest, PinnedRunHoldsTheRecordsOwnBytes) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        int64_t maxBytes;
        // A second limit beside the byte count. With three adjacent records and two pieces
        // allowed, the run ends at 150 although the bytes would fit.
        size_t maxPieces;
        int64_t pos;  // -1: nothing pending
        int64_t len;
    };
    const std::vector<Case> cases = {
        {"none pending", {{0, 100, -1}}, 1000, 8, -1, 0},
        {"three adjacent", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 1000, 8, 0, 180},
        {"stops at a gap", {{0, 100, 1}, {100, 50, 2}, {160, 30, 3}}, 1000, 8, 0, 150},
        {"starts after written records", {{0, 100, -1}, {100, 50, 2}, {150, 30, 3}}, 1000, 8, 100, 80},
        {"stops before the byte limit", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 170, 8, 0, 150},
        {"stops at the piece limit", {{0, 100, 1}, {100, 50, 2}, {150, 30, 3}}, 1000, 2, 0, 150},
        {"first record whole above the limit", {{0, 100, 1}, {100, 50, 2}}, 60, 8, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        cache.updateConfig(1 << 20, pruned, true, false);
        for (const auto& b : c.blocks) insertBlock(cache, b, pruned);
        const DataCache::PinnedRun run = cache.pinFirstDataRun(c.maxBytes, c.maxPieces);
        if (c.pos < 0) {
            // Nothing was pinned, so the case can end without an unpin.
            EXPECT_TRUE(run.pieces.empty());
            continue;
        }
        EXPECT_EQ(run.pos, c.pos);
        ASSERT_EQ(run.len, c.len);
        // Tracks the file position of the current piece. Pieces carry only a pointer and a length,
        // so their positions follow from the start of the run and the lengths before them.
        int64_t p = run.pos;
        for (const auto& [data, len] : run.pieces) {
            ReadResult read;
            cache.readData(p, len, read);
            // Comparing addresses and not contents shows that pinning made no copy.
            EXPECT_EQ(read.data, data) << "a piece is the record's own buffer";
            p += len;
        }
        EXPECT_EQ(p, run.pos + run.len);
        // Each pinned run needs its own unpin, or the buffers it holds would not be released.
        DataCache::unpinRun(run);
    }
}

// Records written, pruned, cut or dropped while their run is written keep
// their buffers whole until the write ends (ASan tells a buffer freed early
// or never freed).
TEST(DataCacheTest, PinnedBuffersOutliveTheirRecordsUntilTheUnpin) {
    int64_t pruned = 0;
    auto cache = std::make_unique<DataCache>();
    cache->updateConfig(1 << 20, pruned, true, false);
    insertBlock(*cache, {0, 4096, 1}, pruned);
    insertBlock(*cache, {4096, 4096, 2}, pruned);
    const DataCache::PinnedRun run = cache->pinFirstDataRun(1 << 20, 8);
    ASSERT_EQ(run.pieces.size(), 2u);
    // Pins the same two buffers again, so each is held twice and must outlast the first unpin.
    const DataCache::PinnedRun again = cache->pinFirstDataRun(1 << 20, 8);  // a second writer
    // The first record is persisted (its buffer let go), the second cut in
    // two, then the whole cache goes.
    cache->onDataPersisted(CacheNode(0, 4096, nullptr), pruned);
    // Covers only the first 1000 bytes of the second record, which splits it while both runs still
    // point into its full buffer.
    cache->onDataPersisted(CacheNode(4096, 1000, nullptr), pruned);
    // Destroys the cache with pins outstanding. From here on the buffers exist only because the
    // runs hold them.
    cache.reset();
    for (const DataCache::PinnedRun* r : {&run, &again}) {
        int64_t p = r->pos;
        for (const auto& [data, len] : r->pieces) {
            // Positions below 4096 belong to the first block and the rest to the second. Each
            // buffer is checked to its full length, including the part that was cut away.
            for (int64_t i = 0; i < len; ++i) ASSERT_EQ(data[i], tagByte(p < 4096 ? 1 : 2, p + i)) << p + i;
            p += len;
        }
    }
    DataCache::unpinRun(run);
    // Still held by the second writer.
    EXPECT_EQ(again.pieces[0].first[0], tagByte(1, 0));
    // unpinRun() is a static member, so the last holder can let go after the cache is gone.
    DataCache::unpinRun(again);
}

// A receive block let go once written, directly or after its pinned write,
// goes back to the block store to be filled again: freed, its pages would be
// faulted in anew for the next block.
TEST(DataCacheTest, WrittenBlocksGoBackToTheBlockStore) {
    constexpr auto kBlock = static_cast<int64_t>(turbo::blockpool::kBlockBytes);
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "direct");
        // Empties the store so that the counts below start from zero in each round.
        turbo::blockpool::freeKept();
        int64_t pruned = 0;
        DataCache cache;
        cache.updateConfig(int64_t{1} << 20, pruned, true, false);
        for (int64_t i = 0; i < 3; ++i) {
            // Blocks come from the store and not from malloc, because only such blocks can be
            // counted as returned to it. Their contents are left unset, as no byte is compared.
            auto* block = static_cast<uint8_t*>(turbo::blockpool::take());
            ASSERT_NE(block, nullptr);
            cache.insertDataBlock(i * kBlock, kBlock, block, pruned);
        }
        const DataCache::PinnedRun run = cache.pinFirstDataRun(3 * kBlock, 8);
        ASSERT_EQ(run.pieces.size(), 3u);
        // In the direct round no pin is left when the range is persisted, so the persist itself
        // has to return the blocks.
        if (!pinned) DataCache::unpinRun(run);
        cache.onDataPersisted(CacheNode(0, 3 * kBlock, nullptr), pruned);
        if (pinned) {
            // The records no longer need the blocks, but the run still points at them. Returning
            // them now would let them be refilled during the write.
            EXPECT_EQ(turbo::blockpool::keptCount(), 0u) << "still being written";
            DataCache::unpinRun(run);
        }
        EXPECT_EQ(cache.pendingSize(), 0);
        EXPECT_EQ(turbo::blockpool::keptCount(), 3u);
    }
    // Leaves nothing kept for tests that run later in the same process.
    turbo::blockpool::freeKept();
}

struct PruneSetup {
    std::vector<Block> blocks;  // tag -1 = written
    std::vector<Block> memory;  // written ranges whose bytes are kept
    int64_t reserve = 0;
    int64_t readPos = 0;
};

// The reserve is set before the read position, because the reserve window is worked out when the
// position changes.
void buildPruneSetup(DataCache& cache, const PruneSetup& setup, int64_t& pruned) {
    // The limit of 2^40 bytes keeps the inserts from pruning, so only the call under test frees
    // memory.
    cache.updateConfig(int64_t{1} << 40, pruned, true, true);
    cache.updateReserveDataSizeForVideoAudioPositionDelta(setup.reserve);
    cache.setReadPosition(setup.readPos, ReadPositionChangeReason::ReadAdvance);
    for (const auto& m : setup.memory) {
        // Each kept range is inserted and persisted before the next. persistFirst() takes the
        // lowest pending record, so adding the pending blocks earlier could persist one of them
        // instead.
        insertBlock(cache, m, pruned);
        persistFirst(cache, pruned);
    }
    for (const auto& b : setup.blocks) insertBlock(cache, b, pruned);
}

TEST(DataCacheTest, PruneFreesPassedBytesFirstThenTheFarthest) {
    // The reader at 250 has passed the first two blocks, 200 bytes, and has two more blocks ahead.
    const PruneSetup four = {{{0, 100, 1}, {100, 100, 2}, {300, 100, 3}, {500, 100, 4}}, {}, 0, 250};
    struct Case {
        const char* name;
        PruneSetup setup;
        int64_t needed;
        bool includePending;
        bool onlyBefore;
        bool result;
        std::vector<NodeSpec> records;
        std::vector<NodeSpec> memory;
        // Counts pending bytes only, so a dropped kept copy leaves it at 0.
        int64_t pruned;
    };
    // Whole records go: needing 150 frees both passed blocks, 200 bytes, and needing 250 also
    // takes [500, 600), the farthest. With a reserve of 150 the window starts at 250 - 150 = 100,
    // so [0, 100) may go but [100, 200) is held, and the rest comes from the far end. A false
    // result still reports what was freed, as in the case that needs 1000 and frees 400.
    const std::vector<Case> cases = {
        {"front pass is enough", four, 150, true, false, true, {{300, 100, 3}, {500, 100, 4}}, {}, 200},
        {"back pass takes the farthest", four, 250, true, false, true, {{300, 100, 3}}, {}, 300},
        {"back pass runs to the read position", four, 1000, true, false, false, {}, {}, 400},
        {"only before the read position", four, 250, true, true, false, {{300, 100, 3}, {500, 100, 4}}, {}, 200},
        {"pending excluded",
         four,
         100,
         false,
         false,
         false,
         {{0, 100, 1}, {100, 100, 2}, {300, 100, 3}, {500, 100, 4}},
         {},
         0},
        {"nothing needed",
         four,
         0,
         true,
         false,
         true,
         {{0, 100, 1}, {100, 100, 2}, {300, 100, 3}, {500, 100, 4}},
         {},
         0},
        {"reserve protects bytes before the read position",
         {four.blocks, {}, 150, 250},
         150,
         true,
         false,
         true,
         {{100, 100, 2}, {300, 100, 3}},
         {},
         200},
        {"back pass stops at a reserved node",
         {{{0, 100, 1}, {200, 100, 2}}, {}, 150, 150},
         300,
         true,
         false,
         false,
         {{0, 100, 1}},
         {},
         100},
        {"written nodes are passed over",
         {{{0, 100, -1}, {100, 100, 1}, {400, 100, 2}}, {}, 0, 300},
         100,
         true,
         true,
         true,
         {{0, 100, -1}, {400, 100, 2}},
         {},
         100},
        {"memory cache goes first",
         {{{200, 100, 2}}, {{0, 100, 1}}, 0, 150},
         50,
         true,
         false,
         true,
         {{0, 100, -1}, {200, 100, 2}},
         {},
         0},
        {"memory cache, then pending",
         {{{200, 100, 2}, {400, 100, 3}}, {{0, 100, 1}}, 0, 150},
         150,
         true,
         false,
         true,
         {{0, 100, -1}, {200, 100, 2}},
         {},
         100},
        {"memory cache ahead of the reader, only before",
         {{}, {{300, 100, 1}}, 0, 150},
         50,
         true,
         true,
         false,
         {{300, 100, -1}},
         {{300, 100, 1}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        buildPruneSetup(cache, c.setup, pruned);
        EXPECT_EQ(cache.pruneMemory(c.needed, pruned, c.includePending, c.onlyBefore), c.result);
        EXPECT_EQ(nodesOf(cache.dataRecords()), c.records) << describe(nodesOf(cache.dataRecords()));
        EXPECT_EQ(nodesOf(cache.memoryCache()), c.memory) << describe(nodesOf(cache.memoryCache()));
        EXPECT_EQ(pruned, c.pruned);
        expectCountersMatch(cache);
    }
}

// Four blocks of 100 bytes go in under a limit of 300, so the first three fit exactly and the
// fourth is 100 over.
TEST(DataCacheTest, InsertionPrunesAboveTheLimit) {
    struct Case {
        const char* name;
        bool pruneOnInsert;
        int64_t readPos;
        std::vector<NodeSpec> records;
        int64_t pruned;
        bool dropAhead = true;
    };
    // With the reader at 0 nothing has been passed, so the farthest block goes, which is the one
    // just inserted. With the reader at 250 the block at [0, 100) is freed instead and the new one
    // stays. Turning `dropAhead` off removes the first choice but not the second.
    const std::vector<Case> cases = {
        {"the farthest block goes, even the new one", true, 0, {{0, 100, 1}, {100, 100, 2}, {200, 100, 3}}, 100},
        {"bytes the reader passed go first", true, 250, {{100, 100, 2}, {200, 100, 3}, {300, 100, 4}}, 100},
        {"no pruning when switched off", false, 0, {{0, 100, 1}, {100, 100, 2}, {200, 100, 3}, {300, 100, 4}}, 0},
        // A writer empties them: over the limit for a moment, nothing to fetch again.
        {"bytes ahead stay for the writer",
         true,
         0,
         {{0, 100, 1}, {100, 100, 2}, {200, 100, 3}, {300, 100, 4}},
         0,
         false},
        {"for the writer, passed bytes still go", true, 250, {{100, 100, 2}, {200, 100, 3}, {300, 100, 4}}, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        cache.updateConfig(300, pruned, c.pruneOnInsert, true);
        cache.setReadPosition(c.readPos, ReadPositionChangeReason::ReadAdvance);
        for (int i = 0; i < 4; ++i) insertBlock(cache, {i * 100, 100, i + 1}, pruned, c.dropAhead);
        EXPECT_EQ(nodesOf(cache.dataRecords()), c.records) << describe(nodesOf(cache.dataRecords()));
        EXPECT_EQ(pruned, c.pruned);
        expectCountersMatch(cache);
    }

    // Kept copies of written bytes are dropped before pending bytes, and
    // blocks already in the file never trigger pruning.
    DataCache cache;
    int64_t pruned = 0;
    cache.updateConfig(150, pruned, true, true);
    insertBlock(cache, {0, 100, 1}, pruned);
    persistFirst(cache, pruned);
    // Written without bytes, so its 500 bytes do not count against the limit of 150 and the kept
    // copy survives.
    insertBlock(cache, {1000, 500, -1}, pruned);
    EXPECT_EQ(cache.memoryCacheSize(), 100);
    // 100 kept plus 100 pending is 50 over the limit. The copy goes as a whole, and the pruned
    // tally stays at 0 because the file still has those bytes.
    insertBlock(cache, {100, 100, 2}, pruned);
    EXPECT_EQ(cache.memoryCacheSize(), 0);
    EXPECT_EQ(cache.pendingSize(), 100);
    EXPECT_EQ(pruned, 0);
}

TEST(DataCacheTest, LoweringTheLimitPrunes) {
    DataCache cache;
    int64_t pruned = 0;
    // Pruning on insert is off, so the blocks pile up and only a changed limit can drop them.
    cache.updateConfig(1000, pruned, false, false);
    for (int i = 0; i < 5; ++i) insertBlock(cache, {i * 100, 100, i + 1}, pruned);
    EXPECT_EQ(cache.pendingSize(), 500);
    cache.updateConfig(2000, pruned, false, false);
    EXPECT_EQ(cache.pendingSize(), 500);
    // The prune does not depend on the prune-on-insert flag.
    cache.updateConfig(300, pruned, false, true);
    EXPECT_EQ(cache.pendingSize(), 300);
    // 500 pending under a limit of 300 means 200 to free, that is two blocks of 100.
    EXPECT_EQ(pruned, 200);
    EXPECT_EQ(cache.maxMemorySize(), 300);
    EXPECT_TRUE(cache.keepPersistedData());
    EXPECT_FALSE(cache.pruneOnInsert());
    // This call changes the limit and nothing else: 300 pending bytes stay although only 10 are
    // allowed.
    cache.updateMaxMemorySize(10);
    EXPECT_EQ(cache.pendingSize(), 300);
}

TEST(DataCacheTest, ReserveWindowFollowsTheReader) {
    using R = ReadPositionChangeReason;
    // `base` and `start` are the values expected after the move, and `warns` says whether this
    // move logs a warning.
    struct Step {
        int64_t pos;
        R reason;
        int64_t base;
        int64_t start;
        bool warns;
    };
    struct Case {
        const char* name;
        int64_t reserve;
        std::vector<Step> steps;
    };
    // With a reserve of 1000, reading at 5000 puts the window start at 4000. Going back to 4500
    // stays inside the window and keeps the base, while 3000 falls before it, so the base becomes
    // 3000, the start 2000, and a warning is logged. A seek during the first packets resets the
    // base even inside the window. An unknown reason moves the read position but not the window.
    const std::vector<Case> cases = {
        {"advance then seek back behind the reserve",
         1000,
         {{5000, R::ReadAdvance, 5000, 4000, false}, {3000, R::SeekBackward, 3000, 2000, true}}},
        {"start is never below zero", 1000, {{500, R::ReadAdvance, 500, 0, false}}},
        {"moves forward only",
         1000,
         {{5000, R::ReadAdvance, 5000, 4000, false},
          {4500, R::SeekBackward, 5000, 4000, false},
          {6000, R::SeekForward, 6000, 5000, false}}},
        {"seek during the first packets resets the base",
         1000,
         {{5000, R::ReadAdvance, 5000, 4000, false}, {4500, R::SeekWhileReadingFirstPackets, 4500, 3500, false}}},
        {"unknown reason keeps the base",
         1000,
         {{5000, R::ReadAdvance, 5000, 4000, false}, {9000, static_cast<R>(7), 5000, 4000, false}}},
        {"no reserve", 0, {{5000, R::ReadAdvance, -1, -1, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        turbo::testkit::LogCapture log;
        DataCache cache;
        cache.updateReserveDataSizeForVideoAudioPositionDelta(c.reserve);
        // The log count covers the whole case, so the expected value is a running total and not a
        // per-step flag.
        size_t warnings = 0;
        for (const auto& s : c.steps) {
            cache.setReadPosition(s.pos, s.reason);
            EXPECT_EQ(cache.readPos(), s.pos);
            EXPECT_EQ(cache.reserveBasePos(), s.base);
            EXPECT_EQ(cache.reserveDataStartPos(), s.start);
            warnings += s.warns ? 1 : 0;
            EXPECT_EQ(log.count("readPos smaller than mReserveDataStartPos"), warnings);
        }
    }
}

TEST(DataCacheTest, FreeMemoryQueries) {
    // pending [0,100) [100,200) written [200,300) pending [400,500) [600,700)
    const PruneSetup setup = {{{0, 100, 1}, {100, 100, 2}, {200, 100, -1}, {400, 100, 3}, {600, 100, 4}}, {}, 0, 300};
    struct Case {
        const char* name;
        int64_t reserve;
        int64_t pos;
        int64_t len;
        int64_t budget;
        bool fits;
        bool dropAhead = true;
    };
    // The results fit a budget that covers the 400 pending bytes as well as the new block. For 100
    // bytes at 800 with a budget of 300, 400 + 100 - 300 = 200 must be freed, and the passed
    // blocks [0, 200) supply it. A reserve of 150 holds [100, 200) back, which leaves only 100, so
    // the block no longer fits.
    const std::vector<Case> cases = {
        {"no budget", 0, 300, 100, 0, false},
        {"within budget", 0, 800, 100, 500, true},
        {"block holds the read position", 0, 250, 100, 1, true},
        {"after the reader: passed bytes count", 0, 800, 200, 1, false},
        {"after the reader: passed bytes are enough", 0, 800, 100, 300, true},
        {"after the reader: farther blocks count", 0, 400, 100, 100, true},
        {"after the reader: nearer blocks do not", 0, 650, 100, 100, false},
        {"for a writer, farther blocks do not count", 0, 400, 100, 100, false, false},
        {"for a writer, passed bytes still count", 0, 800, 100, 300, true, false},
        {"for a writer, the block at the read position fits", 0, 250, 100, 1, true, false},
        {"reserve holds passed bytes back", 150, 800, 100, 300, false},
        {"before the reader", 0, 0, 200, 400, true},
        {"before the reader, short", 0, 0, 150, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        // Copied because the shared setup is constant and each case brings its own reserve.
        PruneSetup s = setup;
        s.reserve = c.reserve;
        buildPruneSetup(cache, s, pruned);
        ASSERT_EQ(cache.pendingSize(), 400);
        EXPECT_EQ(cache.queryDataFreeMemory(c.pos, c.len, c.budget, c.dropAhead), c.fits);
        // The query only answers. It must not free anything, even when the block fits only after a
        // prune.
        EXPECT_EQ(cache.pendingSize(), 400);
    }

    DataCache empty;
    EXPECT_FALSE(empty.queryDataFreeMemory(100, 10, 5));
    EXPECT_TRUE(empty.queryDataFreeMemory(100, 10, 10));
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    DataCache far;
    far.setReadPosition(kMax - 10, ReadPositionChangeReason::ReadAdvance);
    // The end of the block would overflow int64_t in both queries. The first block still has to be
    // seen as holding the read position, and the second, which lies after the reader, as far too
    // large for a budget of 1.
    EXPECT_TRUE(far.queryDataFreeMemory(kMax - 20, 100, 1));
    EXPECT_FALSE(far.queryDataFreeMemory(kMax - 5, kMax, 1));

    DataCache cache;
    int64_t pruned = 0;
    buildPruneSetup(cache, setup, pruned);
    // The answer is capped at the amount asked for and at the passed pending bytes, 200 with the
    // reader at 300. The written range [200, 300) adds nothing, since it holds no bytes in memory.
    EXPECT_EQ(cache.queryDataFreeMemoryBeforeReadPos(50), 50);
    EXPECT_EQ(cache.queryDataFreeMemoryBeforeReadPos(150), 150);
    EXPECT_EQ(cache.queryDataFreeMemoryBeforeReadPos(1000), 200);
    EXPECT_EQ(cache.queryDataFreeMemoryBeforeReadPos(0), 0);
    cache.setReadPosition(150, ReadPositionChangeReason::SeekBackward);
    // With the reader at 150 the block [100, 200) is still in use, so only [0, 100) counts.
    EXPECT_EQ(cache.queryDataFreeMemoryBeforeReadPos(1000), 100);
    EXPECT_EQ(empty.queryDataFreeMemoryBeforeReadPos(10), 0);
}

TEST(DataCacheTest, Completeness) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        int64_t readPos;
        int64_t fileSize;
        bool fromReadPos;
        bool complete;
    };
    // Without `fromReadPos` the stored bytes are added up and compared with the file size. With
    // it, records must run without a gap from the one that holds the read position to the end of
    // the file, so the hole at [100, 200) does not matter to a reader at 250. An empty cache is
    // not complete even for a file size of 0.
    const std::vector<Case> cases = {
        {"all bytes counted", {{0, 500, -1}, {500, 500, 1}}, 0, 1000, false, true},
        {"bytes missing", {{0, 500, -1}, {600, 300, 1}}, 0, 1000, false, false},
        {"no gap from the read position", {{0, 100, 1}, {200, 300, -1}, {500, 500, 2}}, 250, 1000, true, true},
        {"gap ahead", {{200, 300, -1}, {600, 400, 2}}, 250, 1000, true, false},
        {"read position in a gap", {{0, 100, 1}, {200, 800, -1}}, 150, 1000, true, false},
        {"nothing at or before the read position", {{200, 800, -1}}, 100, 1000, true, false},
        {"short of the file size", {{0, 900, -1}}, 100, 1000, true, false},
        {"no records", {}, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        int64_t pruned = 0;
        for (const auto& b : c.blocks) insertBlock(cache, b, pruned);
        cache.setReadPosition(c.readPos, ReadPositionChangeReason::ReadAdvance);
        EXPECT_EQ(cache.isDataComplete(c.fileSize, c.fromReadPos), c.complete);
    }
}

TEST(DataCacheTest, ClearKeepsSettings) {
    DataCache cache;
    int64_t pruned = 0;
    cache.updateConfig(4096, pruned, false, false);
    cache.updateReserveDataSizeForVideoAudioPositionDelta(100);
    // Fixes the reserve window at 500 - 100 = 400, a value the checks below look for again.
    cache.setReadPosition(500, ReadPositionChangeReason::ReadAdvance);
    insertBlock(cache, {0, 100, 1}, pruned);
    persistFirst(cache, pruned);
    insertBlock(cache, {100, 100, 2}, pruned);
    // Called with one written and one pending record, so both kinds have to go.
    cache.clear();
    EXPECT_TRUE(cache.dataRecords().empty());
    EXPECT_TRUE(cache.memoryCache().empty());
    EXPECT_EQ(cache.dataSize(), 0);
    EXPECT_EQ(cache.pendingSize(), 0);
    // The read position goes back to 0 while the window start stays at 400, so the two no longer
    // match until the reader is next moved.
    EXPECT_EQ(cache.readPos(), 0);
    EXPECT_EQ(cache.maxMemorySize(), 4096);
    EXPECT_EQ(cache.reserveDataStartPos(), 400);
    EXPECT_FALSE(cache.pruneOnInsert());
    EXPECT_FALSE(cache.keepPersistedData());
}

}  // namespace
