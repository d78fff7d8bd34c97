#pragma once

// In-memory picture of one cached file: downloaded blocks not yet written to
// the data file, the ranges already written, and copies of written ranges
// kept as a read cache, all under a memory limit. No file access and no lock
// of its own: the owning cache operations call every method under their
// mutex, from the writer loop and the readers' threads alike.

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// One contiguous byte range of the file. Owns `data` (from malloc/realloc,
// released with free); null `data` means the range is in the data file.
struct CacheNode {
    CacheNode(int64_t pos, int64_t len, uint8_t* data) : pos(pos), len(len), data(data) {}
    ~CacheNode();
    CacheNode(const CacheNode&) = delete;
    CacheNode& operator=(const CacheNode&) = delete;

    int64_t end() const { return pos + len; }

    int64_t pos = 0;
    int64_t len = 0;
    uint8_t* data = nullptr;
};

// Orders node pointers by position; also compares against a bare position.
struct CacheNodeComparator {
    using is_transparent = void;
    bool operator()(const CacheNode* a, const CacheNode* b) const { return a->pos < b->pos; }
    bool operator()(const CacheNode* a, int64_t pos) const { return a->pos < pos; }
    bool operator()(int64_t pos, const CacheNode* b) const { return pos < b->pos; }
};

using CacheNodeSet = std::set<CacheNode*, CacheNodeComparator>;

// Answer of DataCache::readData. `data` is left as the caller set it when the
// bytes are only in the data file.
struct ReadResult {
    int64_t size = 0;
    const uint8_t* data = nullptr;
};

// Why the read position moved. Passed through as a 32-bit value; values not
// listed here leave the reserve base where it is.
enum class ReadPositionChangeReason : int32_t {
    ReadAdvance = 0,
    SeekWhileReadingFirstPackets = 1,
    SeekForward = 2,
    SeekBackward = 3,
};

class DataCache {
public:
    static constexpr int64_t kDefaultMaxMemorySize = 1024 * 1024;

    DataCache() = default;
    ~DataCache();
    DataCache(const DataCache&) = delete;
    DataCache& operator=(const DataCache&) = delete;

    // Takes ownership of `data` (malloc'd, may be null for a range already in
    // the data file) in every case, also when the block is dropped. Existing
    // records win; the block fills the gaps between them. Pending bytes thrown
    // away by pruning are added to `prunedBytes`. `dropAhead` false keeps the
    // pending bytes the reader has still to come to: where a writer empties
    // them, the memory had better stay above its limit for a moment than
    // lose bytes that would be downloaded again.
    void insertDataBlock(int64_t pos, int64_t len, uint8_t* data, int64_t& prunedBytes, bool dropAhead = true);
    // Inserts `node` (owned from here on) into the memory cache or the
    // records, cut around the nodes already there.
    void checkConflictAndInsertNode(CacheNode* node, bool intoMemoryCache);
    // Plain insertion with counter update; returns the bytes added (0 when a
    // node at that position exists, in which case `node` is freed).
    int64_t doInsertNode(CacheNode* node, bool intoMemoryCache);

    // Bytes known from `pos` on (at most `len`), and where they lie in memory;
    // the pointer stays valid only while the caller holds the owner's lock.
    void readData(int64_t pos, int64_t len, ReadResult& result) const;

    // Whether a block of `len` bytes at `pos` fits within `budget`, counting
    // what pruning could free. Frees nothing. `dropAhead` false counts only
    // the pending bytes the reader has passed (see insertDataBlock): a block
    // that still does not fit waits for the writer.
    bool queryDataFreeMemory(int64_t pos, int64_t len, int64_t budget, bool dropAhead = true) const;
    // Pending bytes lying wholly before the read position, capped at `needed`.
    int64_t queryDataFreeMemoryBeforeReadPos(int64_t needed) const;

    // A private copy of the first pending record (own bytes), or null.
    std::unique_ptr<CacheNode> exportFirstDataNode() const;
    // The same, joined with the pending records that follow it without a gap
    // while the copy stays within `maxBytes` (the first record is taken whole
    // whatever its size): one write for many small downloaded blocks.
    std::unique_ptr<CacheNode> exportFirstDataRun(int64_t maxBytes) const;
    // The same run without the copy: its records' own buffers, pinned so
    // that they stay allocated and unchanged while they are written outside
    // the lock (a record freed meanwhile gives its buffer up at the unpin).
    // Empty when nothing is pending. Every pinned run is unpinned once.
    struct PinnedRun {
        int64_t pos = 0;
        int64_t len = 0;
        std::vector<std::pair<const uint8_t*, int64_t>> pieces;
    };
    PinnedRun pinFirstDataRun(int64_t maxBytes, size_t maxPieces) const;
    static void unpinRun(const PinnedRun& run);
    // Marks [written.pos, written.end()) as in the data file. Only that range
    // changes state; pending bytes around it stay pending.
    void onDataPersisted(const CacheNode& written, int64_t& prunedBytes);
    // Joins written records that touch.
    void mergeDataRecords();

    void updateConfig(int64_t maxMemorySize, int64_t& prunedBytes, bool pruneOnInsert, bool keepPersistedData);
    void updateMaxMemorySize(int64_t maxMemorySize) { mMaxMemorySize = maxMemorySize; }
    void updateReserveDataSizeForVideoAudioPositionDelta(int64_t size) { mReserveDataSize = size; }

    // Frees at least `needed` bytes if it can: the memory cache first, then
    // (with `includePending`) pending records.
    bool pruneMemory(int64_t needed, int64_t& prunedBytes, bool includePending, bool onlyBeforeReadPos);
    // Prunes one set; `needed` goes down by what was freed.
    bool doPrune(int64_t& needed, int64_t& prunedBytes, bool memoryCache, bool onlyBeforeReadPos);

    bool isDataComplete(int64_t fileSize, bool fromReadPos) const;
    void setReadPosition(int64_t pos, ReadPositionChangeReason reason);
    void clear();

    int64_t memoryCacheSize() const { return mMemoryCacheSize; }
    int64_t pendingSize() const { return mPendingSize; }
    int64_t readPos() const { return mReadPos; }
    int64_t dataSize() const { return mDataSize; }
    int64_t reserveDataSize() const { return mReserveDataSize; }
    int64_t reserveDataStartPos() const { return mReserveDataStartPos; }
    int64_t reserveBasePos() const { return mReserveBasePos; }
    int64_t maxMemorySize() const { return mMaxMemorySize; }
    bool keepPersistedData() const { return mKeepPersistedData; }
    bool pruneOnInsert() const { return mPruneOnInsert; }
    const CacheNodeSet& memoryCache() const { return mMemoryCache; }
    const CacheNodeSet& dataRecords() const { return mDataRecords; }
    // The record with the greatest position at or before `pos`, else the
    // first record (end() when there is none).
    CacheNodeSet::const_iterator recordAtOrBefore(int64_t pos) const;

private:
    void pruneForExcess(int64_t excess, int64_t& prunedBytes, bool dropAhead);
    // Cuts the pending record that straddles `pos` in two; it stays whole
    // when the tail buffer cannot be allocated.
    void splitPendingAt(int64_t pos);
    void removeNode(CacheNodeSet::iterator it, bool memoryCache, int64_t& needed, int64_t& prunedBytes);

    int64_t mMemoryCacheSize = 0;
    int64_t mPendingSize = 0;
    int64_t mReadPos = 0;
    int64_t mDataSize = 0;
    int64_t mReserveDataSize = 0;
    int64_t mReserveDataStartPos = -1;
    int64_t mReserveBasePos = -1;
    int64_t mMaxMemorySize = kDefaultMaxMemorySize;
    bool mKeepPersistedData = true;
    bool mPruneOnInsert = true;
    CacheNodeSet mMemoryCache;
    CacheNodeSet mDataRecords;
};
