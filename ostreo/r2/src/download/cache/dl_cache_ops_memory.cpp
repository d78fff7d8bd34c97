// The memory budget of DLCacheOps: one limit over the data caches of all
// URL indexes of a resource.

#include <algorithm>

#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/turbo/log.h"

// Switching the mode on lifts the limit to at least kMemoryModeMinSize, and a higher limit stays
// as it is. Switching it off does not lower the limit again. Only the index of _fileIndex is told
// of the new value.
void DLCacheOps::setMemoryMode(bool on) {
    std::lock_guard lock(mMutex);
    mMemoryMode = on;
    if (on && mMaxMemorySize < kMemoryModeMinSize) {
        mMaxMemorySize = kMemoryModeMinSize;
        if (DLIndex* own = findLocked(_fileIndex)) own->updateMaxMemorySize(mMaxMemorySize);
    }
}

bool DLCacheOps::isMemoryMode() const {
    std::lock_guard lock(mMutex);
    return mMemoryMode;
}

int64_t DLCacheOps::getMemoryCacheTotal() const {
    std::lock_guard lock(mMutex);
    return mMemoryCacheTotal;
}

// Reads the total without taking mMutex, unlike the getters above, so it can be called while the
// lock is held.
int64_t DLCacheOps::getPendingTotal() const { return mPendingTotal.load(); }

void DLCacheOps::reserveVideoAudioPositionDeltaDataBeforeReadPosition(const std::string& urlIndex, int64_t delta) {
    if (delta <= 0) return;
    // The reserve is the delta plus a fifth: 1000 gives 1200. A delta already over the maximum
    // becomes maximum + 1, which skips the multiplication, so it cannot overflow, and still fails
    // the check below.
    const int64_t reserve = delta > kMaxReserveDataSize ? kMaxReserveDataSize + 1 : delta * 12 / 10;
    if (reserve > kMaxReserveDataSize) {
        VLOGW("reserveDataSizeBeforeReadPosition:%lld too large", static_cast<long long>(reserve));
        return;
    }
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return;
    // The limit must hold the reserve on top of the default budget. It only grows here; a later,
    // smaller delta leaves it alone, but the reserve itself is still updated below.
    if (mMaxMemorySize < reserve + kDefaultMaxMemorySize) {
        mMaxMemorySize = reserve + kDefaultMaxMemorySize;
        index->updateMaxMemorySize(mMaxMemorySize);
    }
    index->updateReserveDataSizeForVideoAudioPositionDelta(reserve);
    VLOGD("maxMemSize:%lld, reserveDataSizeBeforeReadPosition:%lld", static_cast<long long>(mMaxMemorySize),
          static_cast<long long>(reserve));
}

// Answers whether len more bytes may be loaded; it frees nothing itself. Room is counted from the
// entries least needed for playback: first those ahead of the current one in the playlist, then
// those from the tail back to the asked one.
bool DLCacheOps::queryMemoryForLoadData(const std::string& urlIndex, int64_t pos, int64_t len,
                                        const std::vector<std::string>& playlist, const std::string& current) {
    std::lock_guard lock(mMutex);
    // Loading stops at nine tenths of the limit. With a limit of 1000, 850 pending and a block of
    // 100, the excess is 850 + 100 - 900 = 50, which other entries have to cover.
    const int64_t budget = mMaxMemorySize * 9 / 10;
    int64_t excess = mPendingTotal + len - budget;
    if (excess < 1) return true;

    // Pending bytes of the other entries could make room; the asked entry
    // decides when they cannot.
    auto countEntry = [&](const std::string& key, bool beforeReadPosOnly) {
        const DLIndex* index = findLocked(key);
        // An entry without an index frees nothing, so the answer depends on what was counted
        // before it.
        if (index == nullptr) return excess < 1;
        const int64_t freeable =
            beforeReadPosOnly ? index->queryDataFreeMemoryBeforeReadPos(excess) : index->pendingSize();
        excess -= freeable;
        return excess < 1;
    };
    bool backward = false;
    // For the list A B C D E with B current and D asked, this loop counts A and the part of B
    // before its read position, and the backward loop counts E. C is not counted, as it plays
    // before D. If the asked entry comes before the current one, the loop ends there and the
    // backward walk is skipped.
    for (const std::string& key : playlist) {
        if (key == urlIndex) {
            if (key == current) backward = true;
            break;
        }
        if (key == current) {
            if (countEntry(key, true)) return true;
            backward = true;
            break;
        }
        if (countEntry(key, false)) return true;
    }
    if (backward) {
        bool reachedAsked = false;
        for (auto it = playlist.rbegin(); it != playlist.rend(); ++it) {
            if (*it == urlIndex) {
                reachedAsked = true;
                break;
            }
            // Meeting the current entry first means the asked key is not behind it in the
            // playlist, so the request is refused.
            if (*it == current) return false;
            if (countEntry(*it, false)) return true;
        }
        if (!reachedAsked) return false;
    }
    // A file's writer frees its pending bytes ahead: a block that does not
    // fit waits for it. Only in memory mode may nearer bytes push them out;
    // playlist segments keep their own pruning.
    return queryMemoryForLoadDataLocked(urlIndex, pos, len, excess, mMemoryMode || !playlist.empty());
}

bool DLCacheOps::queryMemoryForLoadDataLocked(const std::string& urlIndex, int64_t pos, int64_t len, int64_t excess,
                                              bool dropAhead) {
    const DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return false;
    // With an excess still open, the entry may keep its own pending bytes less that excess: 40
    // pending and 5 over leave a budget of 35.
    const int64_t budget = excess < 0 ? mMaxMemorySize * 9 / 10 : index->pendingSize() - excess;
    return index->queryDataFreeMemory(pos, len, budget, dropAhead);
}

// Makes up to four passes, cheapest loss first: memory-cache bytes from the head and then from the
// tail, and only then the same two walks with pending bytes included. The passes share excess, so
// each one continues with what the last left over. The result holds the tsIds of complete segments
// that lost data.
std::vector<int32_t> DLCacheOps::pruneHlsMemory(const std::vector<std::string>& playlist, const std::string& current) {
    std::lock_guard lock(mMutex);
    std::vector<int32_t> pruned;
    int64_t excess = mPendingTotal + mMemoryCacheTotal - mMaxMemorySize;
    if (excess <= 0) return pruned;
    if (mMemoryCacheTotal > 0) {
        if (pruneHlsInMemoryLocked(playlist, current, PruneForward, false, excess, pruned)) return pruned;
        if (pruneHlsInMemoryLocked(playlist, current, PruneBackward, false, excess, pruned)) return pruned;
    }
    if (pruneHlsInMemoryLocked(playlist, current, PruneForward, true, excess, pruned)) return pruned;
    if (!pruneHlsInMemoryLocked(playlist, current, PruneBackward, true, excess, pruned)) {
        VLOGE("That's strange, memory still full but only current ts alive!");
    }
    return pruned;
}

// Walks from one end of the playlist towards the current entry and never beyond it, so the far
// side is left to the opposite direction. Returns true once the excess is covered.
bool DLCacheOps::pruneHlsInMemoryLocked(const std::vector<std::string>& playlist, const std::string& current,
                                        PruneDirection direction, bool includePending, int64_t& excess,
                                        std::vector<int32_t>& pruned) {
    const size_t count = playlist.size();
    for (size_t step = 0; step < count; ++step) {
        const std::string& key = direction == PruneForward ? playlist[step] : playlist[count - 1 - step];
        const bool isCurrent = key == current;
        DLIndex* index = findLocked(key);
        if (index != nullptr && index->memoryCacheSize() + index->pendingSize() > 0) {
            const int64_t before = index->memoryCacheSize() + index->pendingSize();
            // Has to be read before pruning, which can change the data size it compares.
            const bool wasComplete = index->getFileSize() > 0 && index->getFileSize() == index->dataSize();
            // The forward pass takes from the current entry only what lies before its read
            // position; the backward pass may take the rest.
            const bool beforeReadPosOnly = isCurrent && direction == PruneForward;
            trackTotalsLocked(
                *index, [&] { index->pruneMemory(excess, mPruneDataTotalSize, includePending, beforeReadPosOnly); });
            const int64_t freed = before - (index->memoryCacheSize() + index->pendingSize());
            if (freed > 0) {
                const int32_t tsId = index->getTsId();
                if (includePending && wasComplete && tsId >= 0) {
                    const bool listed = std::find(pruned.begin(), pruned.end(), tsId) != pruned.end();
                    // Both directions end at the current entry, so the backward pass checks that
                    // its id is not already listed.
                    if (!(direction == PruneBackward && isCurrent && listed)) pruned.push_back(tsId);
                }
                const bool covered = freed >= excess;
                excess -= freed;
                if (covered) return true;
                if (isCurrent) return excess < 1;
            }
        }
        // Reached when the current entry has no index, holds nothing or gave nothing up; the walk
        // still ends here.
        if (isCurrent) return excess < 1;
    }
    return false;
}

// Appends to out without clearing it, in the sorted order of the set.
void DLCacheOps::getMemDataNotEmptyList(const std::set<std::string>& urlIndexes, std::vector<std::string>& out) const {
    std::lock_guard lock(mMutex);
    if (mPendingTotal <= 0) return;
    for (const std::string& key : urlIndexes) {
        const DLIndex* index = findLocked(key);
        if (index != nullptr && index->pendingSize() > 0) out.push_back(key);
    }
}
