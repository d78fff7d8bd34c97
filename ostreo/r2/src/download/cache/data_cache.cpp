/*
 * Keeps two position-ordered sets of byte ranges that never overlap within a set: records, either
 * pending with bytes or written without, and a read cache of written bytes. A downloaded block is
 * cut around existing records, then pruning brings memory back towards the limit. A write pass
 * exports or pins the first pending run and reports it through onDataPersisted, which turns those
 * records into written ones and may hand their buffers to the read cache. The size counters are
 * kept by hand, so each change to a set has to adjust them in step. Pins live in a process-wide
 * table under a separate mutex, which decides when a buffer is really released.
 */
#include "ostreo/r2/src/download/cache/data_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "ostreo/turbo/block_pool.h"
#include "ostreo/turbo/log.h"

namespace {

constexpr int64_t kDataCacheInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kDataCacheInt64Min = std::numeric_limits<int64_t>::min();

// Clamps instead of wrapping. An addition can overflow only when both operands have the same sign,
// so the sign of b alone gives the direction: INT64_MAX + 1 yields INT64_MAX.
int64_t dataCacheSatAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kDataCacheInt64Max : kDataCacheInt64Min;
    return out;
}

// Here the sign works the other way round: subtracting a negative b can only overflow upwards, so
// 0 - INT64_MIN yields INT64_MAX.
int64_t dataCacheSatSub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kDataCacheInt64Max : kDataCacheInt64Min;
    return out;
}

// Buffers being written to a data file outside their cache's lock, with
// how many writes hold each and whether its record let it go meanwhile.
// Process-wide: a buffer may outlive the cache that held it.
struct DataCachePin {
    int holders = 0;
    bool released = false;
};
std::mutex gDataCachePinMutex;
// The map is allocated once and never destroyed, so nodes freed during static destruction can
// still consult it.
std::unordered_map<const uint8_t*, DataCachePin>& dataCachePins() {
    static auto* pins = new std::unordered_map<const uint8_t*, DataCachePin>();
    return *pins;
}

// Frees a record's buffer, or leaves that to the last unpin.
void dataCacheFreeBuffer(uint8_t* data) {
    if (data == nullptr) return;
    {
        std::lock_guard lock(gDataCachePinMutex);
        auto& pins = dataCachePins();
        if (!pins.empty()) {
            auto it = pins.find(data);
            if (it != pins.end()) {
                // A write is still reading the buffer, so it is only marked here; the unpin that
                // drops the last holder gives it back.
                it->second.released = true;
                return;
            }
        }
    }
    // Most buffers are whole receive blocks: they go back to be filled again.
    turbo::blockpool::give(data);
}

// The answer can be out of date once the mutex is released. New pins on a cache's buffers are
// taken under the owner's lock, so a caller holding that lock can only see a pin vanish, which
// costs no more than a skipped shrink.
bool dataCacheIsPinned(const uint8_t* data) {
    std::lock_guard lock(gDataCachePinMutex);
    const auto& pins = dataCachePins();
    return !pins.empty() && pins.contains(data);
}

// Shrinks a node's buffer to its length; a failed shrink keeps the larger
// one, and so does a buffer being written.
void dataCacheShrinkBuffer(CacheNode* node) {
    if (node->data == nullptr || dataCacheIsPinned(node->data)) return;
    // The length must be at least 1, since realloc to zero may free the buffer and return null,
    // leaving the node with a dangling pointer. Callers set the new length first and keep it
    // positive.
    auto* smaller = static_cast<uint8_t*>(std::realloc(node->data, static_cast<size_t>(node->len)));
    if (smaller != nullptr) node->data = smaller;
}

}  // namespace

// The node takes its buffer with it, so code that hands the bytes to another owner has to null the
// pointer first, as onDataPersisted does with std::exchange.
CacheNode::~CacheNode() { dataCacheFreeBuffer(data); }

DataCache::~DataCache() { clear(); }

void DataCache::insertDataBlock(int64_t pos, int64_t len, uint8_t* data, int64_t& prunedBytes, bool dropAhead) {
    // A block must lie within [0, INT64_MAX]: an index or a message that says
    // otherwise is damaged, and its range would wrap in every end computation.
    if (len == 0) {
        std::free(data);
        return;
    }
    // The upper bound is tested by subtraction because pos + len could itself overflow; len is
    // already known to be positive at that point.
    if (len < 0 || pos < 0 || pos > kDataCacheInt64Max - len) {
        VLOGW("drop data block pos %lld len %lld", static_cast<long long>(pos), static_cast<long long>(len));
        std::free(data);
        return;
    }
    // Noted before the insertion, which takes over the buffer and may free it. A range without
    // bytes adds no memory, so it triggers no pruning.
    const bool hasBytes = data != nullptr;
    checkConflictAndInsertNode(new CacheNode(pos, len, data), false);
    if (hasBytes && mPruneOnInsert) {
        // With 900 KB pending, 300 KB in the read cache and a limit of 1024 KB, the excess is 176
        // KB. Pruning runs after the insertion, so the new block can itself be among the bytes
        // dropped.
        const int64_t excess = dataCacheSatSub(dataCacheSatAdd(mPendingSize, mMemoryCacheSize), mMaxMemorySize);
        if (excess > 0) pruneForExcess(excess, prunedBytes, dropAhead);
    }
}

// Walks backwards from the block's end, storing the pieces that fall into gaps. With [10,20) and
// [30,40) present, a new [5,50) first stores [40,50), then [20,30), and finally [5,10). The first
// check also guards the direct calls that bypass insertDataBlock.
void DataCache::checkConflictAndInsertNode(CacheNode* node, bool intoMemoryCache) {
    if (node->len < 1 || node->pos < 0 || node->pos > kDataCacheInt64Max - node->len) {
        delete node;
        return;
    }
    CacheNodeSet& set = intoMemoryCache ? mMemoryCache : mDataRecords;
    if (set.empty()) {
        doInsertNode(node, intoMemoryCache);
        return;
    }
    // Nodes starting at or after the block's end cannot overlap it, so the search begins with the
    // one just before them.
    auto next = set.lower_bound(node->end());
    if (next == set.begin()) {
        doInsertNode(node, intoMemoryCache);
        return;
    }
    auto prevIt = std::prev(next);
    while (true) {
        CacheNode* prev = *prevIt;
        // Nodes in a set do not overlap, so if this one ends before the block starts, all earlier
        // ones do too.
        if (prev->end() <= node->pos) {
            doInsertNode(node, intoMemoryCache);
            return;
        }
        if (prev->pos <= node->pos) {
            if (node->end() <= prev->end()) {
                delete node;
                return;
            }
            // The existing node covers the block's head. With [0,10) present, a new [5,15) gives a
            // cut of 5 and becomes [10,15), while [5,8) would have been dropped above as fully
            // covered.
            const int64_t cut = prev->end() - node->pos;
            node->pos += cut;
            node->len -= cut;
            if (node->data != nullptr) {
                // The buffer must start at the node's own position, so the kept bytes move to the
                // front; source and target may overlap, hence memmove.
                std::memmove(node->data, node->data + cut, static_cast<size_t>(node->len));
                dataCacheShrinkBuffer(node);
            }
            doInsertNode(node, intoMemoryCache);
            return;
        }
        // prev starts inside the block: its tail after prev goes in now, its
        // head is checked against the nodes further back.
        if (node->end() > prev->end()) {
            const int64_t tailLen = node->end() - prev->end();
            uint8_t* tailData = nullptr;
            if (node->data != nullptr) {
                tailData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(tailLen)));
                if (tailData == nullptr) {
                    VLOGE("no memory for a block tail of %lld bytes", static_cast<long long>(tailLen));
                    // Only the part not yet placed is lost; tails stored in earlier rounds stay in
                    // the set.
                    delete node;
                    return;
                }
                std::memcpy(tailData, node->data + (prev->end() - node->pos), static_cast<size_t>(tailLen));
            }
            // Inserting into a std::set leaves iterators valid, and this piece lands after prev,
            // so the backward walk continues undisturbed.
            doInsertNode(new CacheNode(prev->end(), tailLen, tailData), intoMemoryCache);
        }
        // prev starts after the block here, so at least one byte remains. The head already sits at
        // the front of the buffer and needs no move.
        node->len = prev->pos - node->pos;
        dataCacheShrinkBuffer(node);
        if (prevIt == set.begin()) {
            doInsertNode(node, intoMemoryCache);
            return;
        }
        --prevIt;
    }
}

int64_t DataCache::doInsertNode(CacheNode* node, bool intoMemoryCache) {
    CacheNodeSet& set = intoMemoryCache ? mMemoryCache : mDataRecords;
    // The set compares positions only, so a node with the same start is refused whatever its
    // length. Counters change only after a successful insertion.
    if (!set.insert(node).second) {
        delete node;
        return 0;
    }
    if (intoMemoryCache) {
        mMemoryCacheSize += node->len;
    } else {
        // mDataSize counts pending and written ranges alike, mPendingSize only those that still
        // hold bytes.
        mDataSize += node->len;
        if (node->data != nullptr) mPendingSize += node->len;
    }
    return node->len;
}

// Answers from a single node, so a read crossing into the next one needs another call: with a node
// [100,200), asking for 100 bytes at 150 yields 50. The read cache is searched first because the
// matching record has no bytes and would send the reader to the file.
void DataCache::readData(int64_t pos, int64_t len, ReadResult& result) const {
    if (pos < 0 || len < 1) {
        result.size = 0;
        return;
    }
    if (!mMemoryCache.empty()) {
        // upper_bound finds the first node starting after pos; the one before it is the only node
        // that can contain pos.
        auto it = mMemoryCache.upper_bound(pos);
        if (it != mMemoryCache.begin()) {
            const CacheNode* node = *std::prev(it);
            if (node->end() > pos) {
                result.size = std::min(node->end() - pos, len);
                result.data = node->data + (pos - node->pos);
                return;
            }
        }
    }
    auto it = mDataRecords.upper_bound(pos);
    if (it != mDataRecords.begin()) {
        const CacheNode* node = *std::prev(it);
        if (node->end() > pos) {
            result.size = std::min(node->end() - pos, len);
            if (node->data != nullptr) result.data = node->data + (pos - node->pos);
            return;
        }
    }
    result.size = 0;
}

bool DataCache::queryDataFreeMemory(int64_t pos, int64_t len, int64_t budget, bool dropAhead) const {
    if (budget < 1) return false;
    // The amount that would have to be freed: a block of 100 with a budget of 300 and 250 already
    // pending needs 50.
    int64_t need = dataCacheSatAdd(dataCacheSatSub(len, budget), mPendingSize);
    if (need < 1) return true;
    const int64_t blockEnd = dataCacheSatAdd(pos, len);
    // A block containing the read position is admitted even when memory is short.
    if (pos <= mReadPos && mReadPos < blockEnd) return true;
    if (mDataRecords.empty()) return false;
    // Written records hold no memory, so only pending ones reduce the need.
    auto counts = [&need](const CacheNode* node) {
        if (node->data != nullptr) need -= node->len;
        return need <= 0;
    };
    if (mReadPos < pos) {
        // For a block ahead of the reader, passed bytes count as freeable, but when a reserve
        // start is set only those ending at or before it do.
        const int64_t limit = mReserveDataStartPos >= 0 ? mReserveDataStartPos : mReadPos;
        for (auto it = mDataRecords.begin(); it != mDataRecords.end() && (*it)->end() <= limit; ++it) {
            if (counts(*it)) return true;
        }
        if (!dropAhead) return false;
        // Then records starting at or beyond the block count, farthest first; bytes between the
        // reader and the block are not given up for it.
        for (auto it = mDataRecords.rbegin(); it != mDataRecords.rend() && (*it)->pos >= pos; ++it) {
            if (counts(*it)) return true;
        }
        return false;
    }
    // The block lies wholly behind the reader, so only records that end no later than it does are
    // counted.
    for (auto it = mDataRecords.begin(); it != mDataRecords.end() && (*it)->end() <= blockEnd; ++it) {
        if (counts(*it)) return true;
    }
    return false;
}

int64_t DataCache::queryDataFreeMemoryBeforeReadPos(int64_t needed) const {
    if (needed < 1) return 0;
    int64_t sum = 0;
    // Records are sorted and do not overlap, so their ends rise as well and the first one past the
    // read position ends the scan.
    for (auto it = mDataRecords.begin(); it != mDataRecords.end() && (*it)->end() <= mReadPos; ++it) {
        if ((*it)->data == nullptr) continue;
        sum += (*it)->len;
        if (sum >= needed) return needed;
    }
    return sum;
}

// Null means either that nothing is pending or that the copy could not be allocated. The record
// itself stays pending until onDataPersisted is told of the write.
std::unique_ptr<CacheNode> DataCache::exportFirstDataNode() const {
    if (mPendingSize == 0) return nullptr;
    for (const CacheNode* node : mDataRecords) {
        if (node->data == nullptr) continue;
        auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(node->len)));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, node->data, static_cast<size_t>(node->len));
        return std::make_unique<CacheNode>(node->pos, node->len, copy);
    }
    return nullptr;
}

std::unique_ptr<CacheNode> DataCache::exportFirstDataRun(int64_t maxBytes) const {
    if (mPendingSize == 0) return nullptr;
    auto first = std::find_if(mDataRecords.begin(), mDataRecords.end(),
                              [](const CacheNode* node) { return node->data != nullptr; });
    if (first == mDataRecords.end()) return nullptr;
    int64_t total = (*first)->len;
    auto last = std::next(first);
    for (int64_t end = (*first)->end(); last != mDataRecords.end(); ++last) {
        const CacheNode* node = *last;
        // With maxBytes 100 and records [0,40), [40,80) and [80,120), the third is refused because
        // 80 > 100 - 40, and the run is 80 bytes. The subtraction keeps the sum from overflowing.
        if (node->data == nullptr || node->pos != end || total > maxBytes - node->len) break;
        total += node->len;
        end = node->end();
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (copy == nullptr) return nullptr;
    uint8_t* out = copy;
    for (auto it = first; it != last; ++it) {
        std::memcpy(out, (*it)->data, static_cast<size_t>((*it)->len));
        out += (*it)->len;
    }
    return std::make_unique<CacheNode>((*first)->pos, total, copy);
}

DataCache::PinnedRun DataCache::pinFirstDataRun(int64_t maxBytes, size_t maxPieces) const {
    PinnedRun run;
    if (mPendingSize == 0) return run;
    auto it = std::find_if(mDataRecords.begin(), mDataRecords.end(),
                           [](const CacheNode* node) { return node->data != nullptr; });
    if (it == mDataRecords.end()) return run;
    run.pos = (*it)->pos;
    // end starts at the run's own position and at least one piece is allowed, so the first pending
    // record is taken whatever the limits are.
    for (int64_t end = run.pos; it != mDataRecords.end() && run.pieces.size() < std::max<size_t>(maxPieces, 1); ++it) {
        const CacheNode* node = *it;
        if (node->data == nullptr || node->pos != end) break;
        if (!run.pieces.empty() && run.len > maxBytes - node->len) break;
        run.pieces.emplace_back(node->data, node->len);
        run.len += node->len;
        end = node->end();
    }
    std::lock_guard lock(gDataCachePinMutex);
    auto& pins = dataCachePins();
    // A buffer may belong to several runs at once; each adds a holder, and indexing creates the
    // entry with zero holders the first time.
    for (const auto& piece : run.pieces) pins[piece.first].holders += 1;
    return run;
}

// Static because the cache that owned the buffers may be gone by now. A buffer is given back only
// if its record released it while pinned; otherwise a node still owns it.
void DataCache::unpinRun(const PinnedRun& run) {
    std::vector<uint8_t*> released;
    {
        std::lock_guard lock(gDataCachePinMutex);
        auto& pins = dataCachePins();
        for (const auto& piece : run.pieces) {
            auto it = pins.find(piece.first);
            if (it == pins.end() || --it->second.holders > 0) continue;
            if (it->second.released) released.push_back(const_cast<uint8_t*>(piece.first));
            // The entry goes before the buffer does: once given back, the same address may be
            // handed out for a new block, which would then look pinned.
            pins.erase(it);
        }
    }
    for (uint8_t* data : released) turbo::blockpool::give(data);
}

void DataCache::splitPendingAt(int64_t pos) {
    auto it = mDataRecords.upper_bound(pos);
    if (it == mDataRecords.begin()) return;
    CacheNode* node = *std::prev(it);
    // Only a position strictly inside a pending record needs a cut; at either edge the boundary
    // already exists.
    if (node->data == nullptr || node->pos >= pos || node->end() <= pos) return;
    const int64_t tailLen = node->end() - pos;
    auto* tail = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(tailLen)));
    if (tail == nullptr) {
        // The record stays whole and pending; it is written again later.
        VLOGE("no memory to split a record at %lld", static_cast<long long>(pos));
        return;
    }
    std::memcpy(tail, node->data + (pos - node->pos), static_cast<size_t>(tailLen));
    node->len = pos - node->pos;
    dataCacheShrinkBuffer(node);
    // Inserted directly rather than through doInsertNode, because these bytes are already in
    // mPendingSize and mDataSize and would be counted twice. A record [0,100) cut at 30 becomes
    // [0,30) and [30,100) with unchanged totals.
    mDataRecords.insert(new CacheNode(pos, tailLen, tail));
}

// Converts the pending records inside the range, fills its gaps with written ranges, then merges.
// If [40,60) of a written [0,100) was pruned meanwhile, it comes back as a written range and
// mDataSize grows by just those 20 bytes. Buffers move or are freed, so no memory is added and no
// pruning is needed.
void DataCache::onDataPersisted(const CacheNode& written, int64_t& /*prunedBytes*/) {
    const int64_t start = written.pos;
    if (written.len < 1 || start < 0 || start > kDataCacheInt64Max - written.len) {
        mergeDataRecords();
        return;
    }
    const int64_t end = start + written.len;
    // The record written may have been pruned and replaced meanwhile by one
    // of another extent: only the bytes that reached the file change state.
    splitPendingAt(start);
    splitPendingAt(end);
    for (auto it = mDataRecords.lower_bound(start); it != mDataRecords.end() && (*it)->pos < end; ++it) {
        CacheNode* record = *it;
        // A record can still reach past the end if the split found no memory; it stays pending,
        // since its last bytes are not covered by this write.
        if (record->data == nullptr || record->end() > end) continue;
        // mDataSize stays as it is: the range is still known, only its bytes move to the file.
        mPendingSize -= record->len;
        if (mKeepPersistedData) {
            // The exchange leaves the record as a written range and gives the buffer one new
            // owner. The insertion touches only the read cache, so the loop's iterator over the
            // records stays valid.
            auto* copy = new CacheNode(record->pos, record->len, std::exchange(record->data, nullptr));
            checkConflictAndInsertNode(copy, true);
        } else {
            dataCacheFreeBuffer(std::exchange(record->data, nullptr));
        }
    }
    // Whatever of the range has no record any more is in the file now.
    checkConflictAndInsertNode(new CacheNode(start, written.len, nullptr), false);
    mergeDataRecords();
}

void DataCache::mergeDataRecords() {
    CacheNode* last = nullptr;
    for (auto it = mDataRecords.begin(); it != mDataRecords.end();) {
        CacheNode* node = *it;
        if (node->data != nullptr) {
            last = nullptr;
            ++it;
            continue;
        }
        if (last != nullptr && last->end() == node->pos) {
            // Lengthening a node inside the set is allowed because the ordering looks at pos
            // alone. [0,10), [10,20) and [20,25) become one [0,25), and mDataSize needs no change.
            last->len += node->len;
            it = mDataRecords.erase(it);
            delete node;
            continue;
        }
        last = node;
        ++it;
    }
}

void DataCache::updateConfig(int64_t maxMemorySize, int64_t& prunedBytes, bool pruneOnInsert, bool keepPersistedData) {
    const int64_t oldMax = mMaxMemorySize;
    mMaxMemorySize = maxMemorySize;
    mPruneOnInsert = pruneOnInsert;
    mKeepPersistedData = keepPersistedData;
    // Pruning happens here only when the limit drops, and it may then discard pending bytes ahead
    // of the reader too.
    if (oldMax > maxMemorySize) {
        const int64_t excess = dataCacheSatAdd(dataCacheSatSub(mMemoryCacheSize, maxMemorySize), mPendingSize);
        if (excess > 0) pruneForExcess(excess, prunedBytes, true);
    }
}

void DataCache::pruneForExcess(int64_t excess, int64_t& prunedBytes, bool dropAhead) {
    // doPrune lowers excess through its reference, so the records are asked only for the rest: of
    // 100 bytes, if the read cache frees 70, 30 remain. Read cache bytes may go on both sides of
    // the reader because they are also in the data file.
    if (mMemoryCacheSize > 0 && doPrune(excess, prunedBytes, true, false)) return;
    doPrune(excess, prunedBytes, false, !dropAhead);
}

// False means the target was missed, though some bytes may have been freed and counted in
// prunedBytes.
bool DataCache::pruneMemory(int64_t needed, int64_t& prunedBytes, bool includePending, bool onlyBeforeReadPos) {
    if (needed < 1) return true;
    if (mMemoryCacheSize > 0 && doPrune(needed, prunedBytes, true, onlyBeforeReadPos)) return true;
    if (mPendingSize < 1 || !includePending) return false;
    return doPrune(needed, prunedBytes, false, onlyBeforeReadPos);
}

// Erases the node, so callers pass it++ to have their own iterator moved on first. For records it
// must be a pending one, since its length is taken off mPendingSize. Only pending bytes add to
// prunedBytes; read cache bytes are still in the file. A pinned buffer counts as freed here but
// stays allocated until its unpin.
void DataCache::removeNode(CacheNodeSet::iterator it, bool memoryCache, int64_t& needed, int64_t& prunedBytes) {
    CacheNode* node = *it;
    if (memoryCache) {
        mMemoryCacheSize -= node->len;
        mMemoryCache.erase(it);
    } else {
        mPendingSize -= node->len;
        mDataSize -= node->len;
        prunedBytes += node->len;
        mDataRecords.erase(it);
    }
    needed -= node->len;
    delete node;
}

// Removes whole nodes, so needed may end below zero. With no reserve, the reader at 100, and
// pending [0,50), [150,200) and [300,400), a need of 120 first drops [0,50), then [300,400),
// ending at -30 with [150,200) kept.
bool DataCache::doPrune(int64_t& needed, int64_t& prunedBytes, bool memoryCache, bool onlyBeforeReadPos) {
    if (needed <= 0) return true;
    CacheNodeSet& set = memoryCache ? mMemoryCache : mDataRecords;
    // Front pass: bytes the reader has passed, never those of the reserve.
    for (auto it = set.begin(); it != set.end();) {
        const CacheNode* node = *it;
        if (node->end() > mReadPos) break;
        if (!memoryCache && mReserveDataStartPos >= 0 && node->end() > mReserveDataStartPos) break;
        if (node->data == nullptr) {
            ++it;
            continue;
        }
        removeNode(it++, memoryCache, needed, prunedBytes);
        if (needed <= 0) return true;
    }
    if (onlyBeforeReadPos) return false;
    // Back pass: the bytes farthest ahead of the reader go first.
    auto it = set.end();
    while (it != set.begin()) {
        --it;
        const CacheNode* node = *it;
        if (node->data == nullptr) continue;
        // Everything from here back was already handled by the front pass or is held by the
        // reserve, so the target cannot be met.
        if (node->end() <= mReadPos) return false;
        // The post-increment steps to the node after the removed one, so the next decrement lands
        // on the one before it.
        removeNode(it++, memoryCache, needed, prunedBytes);
        if (needed <= 0) return true;
    }
    return false;
}

bool DataCache::isDataComplete(int64_t fileSize, bool fromReadPos) const {
    // Adding up lengths is enough because records never overlap; pending bytes count as present.
    if (!fromReadPos) return mDataSize >= fileSize;
    auto it = mDataRecords.upper_bound(mReadPos);
    if (it == mDataRecords.begin()) return false;
    --it;
    int64_t cursor = mReadPos;
    for (; it != mDataRecords.end(); ++it) {
        // A record starting beyond the cursor leaves a gap. Reading from 50 in a 200-byte file,
        // [0,100) and [100,200) are complete, while [0,100) and [120,200) are not.
        if ((*it)->pos > cursor) return false;
        cursor = (*it)->end();
    }
    return cursor >= fileSize;
}

void DataCache::setReadPosition(int64_t pos, ReadPositionChangeReason reason) {
    if (mReserveDataSize > 0) {
        switch (reason) {
            case ReadPositionChangeReason::SeekWhileReadingFirstPackets:
                mReserveBasePos = pos;
                break;
            case ReadPositionChangeReason::ReadAdvance:
            case ReadPositionChangeReason::SeekForward:
            case ReadPositionChangeReason::SeekBackward:
                // The base normally only moves forward, so small steps back keep the reserve in
                // place. With a reserve of 100 and base 500 the start is 400: going back to 450
                // changes nothing, going back to 300 sets the base to 300 and the start to 200.
                if (mReserveBasePos < pos) {
                    mReserveBasePos = pos;
                } else if (mReserveDataStartPos > pos) {
                    mReserveBasePos = pos;
                    VLOGW("readPos smaller than mReserveDataStartPos");
                }
                break;
            default:
                break;
        }
        const int64_t start = dataCacheSatSub(mReserveBasePos, mReserveDataSize);
        // A start of 0 protects every pending record from the front pass of doPrune, as each ends
        // after it.
        mReserveDataStartPos = start > 0 ? start : 0;
    }
    mReadPos = pos;
}

// The record returned may end before pos, or start after it when none starts earlier, so a caller
// still has to check its range.
CacheNodeSet::const_iterator DataCache::recordAtOrBefore(int64_t pos) const {
    auto it = mDataRecords.upper_bound(pos);
    if (it != mDataRecords.begin()) --it;
    return it;
}

// Nodes are deleted before the sets are emptied, which is fine because clearing a set does not
// compare its elements. Pinned buffers outlive this until their unpin. The limit, the flags and
// the reserve fields keep their values.
void DataCache::clear() {
    for (CacheNode* node : mMemoryCache) delete node;
    for (CacheNode* node : mDataRecords) delete node;
    mMemoryCache.clear();
    mDataRecords.clear();
    mMemoryCacheSize = 0;
    mPendingSize = 0;
    mReadPos = 0;
    mDataSize = 0;
}
