/*
 * Finds what is missing or present in one file by walking its position-ordered records once,
 * forward from the record at or before the place asked about. A cursor or the last covered byte
 * moves along with the walk, and a record that begins beyond it reveals a gap. Record ends are
 * exclusive while hole ends are inclusive, which explains the additions and subtractions of one. A
 * file size below 1 gives no end to clip against, so each query settles that case separately.
 */
#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"

#include <algorithm>
#include <limits>

using velora::DLHole;
using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;

namespace {

// Both ends are included: 100 missing bytes from position 0 are added as 0 and 99.
void appendCacheHole(DLHoleList& holes, int64_t start, int64_t end) { holes.emplace_back(new DLHole(start, end)); }

// Builds a new entry, so narrowing a sample to its tail leaves the caller's list unchanged.
std::shared_ptr<DLMediaDataEntry> makeNeedFillEntry(int64_t pos, int64_t size, int64_t timeUs, int32_t index) {
    auto entry = std::make_shared<DLMediaDataEntry>();
    entry->pos = pos;
    entry->size = static_cast<int32_t>(size);
    entry->timeUs = timeUs;
    entry->index = index;
    return entry;
}

}  // namespace

// With records 0-100, 100-200 and 300-400 (ends excluded), size 500 and start 50, start steps to
// 100 and then 200. The record at 300 ends the search with length 100.
int64_t DLCacheOpsHoles::findFirstHole(const DataCache& cache, int64_t fileSize, int64_t& start, int64_t& length) {
    if (fileSize >= 1 && start >= fileSize) start = 0;
    // A known empty file gives length 0, while a negative size gives -1.
    if (fileSize < 1) {
        start = 0;
        length = fileSize < 0 ? -1 : 0;
        return fileSize;
    }
    if (start < 0) start = 0;
    length = fileSize - start;
    const CacheNodeSet& records = cache.dataRecords();
    for (auto it = cache.recordAtOrBefore(start); it != records.end(); ++it) {
        const CacheNode* record = *it;
        // A record that ends at or before start matches neither branch and is passed over.
        if (record->pos <= start && start < record->end()) {
            start = record->end();
            length = fileSize - start;
        } else if (record->pos > start) {
            length = start < fileSize ? record->pos - start : 0;
            return fileSize;
        }
    }
    // A record may reach past the file size, which would leave length negative here.
    if (start >= fileSize) length = 0;
    return fileSize;
}

void DLCacheOpsHoles::findTargetHoles(const DataCache& cache, int64_t fileSize, int64_t from, int64_t to,
                                      DLHoleList& holes) {
    if (from > to) return;
    // Without a size the whole range is reported, whatever the records hold.
    if (fileSize < 1) {
        appendCacheHole(holes, from, to);
        return;
    }
    const int64_t last = std::min(fileSize - 1, to);
    int64_t cursor = std::max<int64_t>(from, 0);
    const CacheNodeSet& records = cache.dataRecords();
    // For 50 to 350 with records 0-100 and 200-300 in a larger file, the cursor goes to 100, the
    // hole 100-199 is added, the cursor goes to 300, and the tail 300-350 is added after the loop.
    for (auto it = cache.recordAtOrBefore(cursor); it != records.end(); ++it) {
        const CacheNode* record = *it;
        if (record->end() <= cursor) continue;
        if (cursor > last) return;
        if (record->pos > cursor) {
            appendCacheHole(holes, cursor, std::min(record->pos - 1, last));
            if (last < record->pos) return;
        }
        cursor = record->end();
    }
    if (cursor <= last) appendCacheHole(holes, cursor, last);
}

// Merges two ascending lists. The record iterator never steps back, so wanted ranges out of order
// would miss their holes.
void DLCacheOpsHoles::findFileHoles(const DataCache& cache, int64_t fileSize, const DLHoleList& wanted,
                                    DLHoleList& holes) {
    auto first = std::find_if(wanted.begin(), wanted.end(), [](const auto& range) { return bool(range); });
    if (first == wanted.end()) return;
    const CacheNodeSet& records = cache.dataRecords();
    if (records.empty()) {
        for (const auto& range : wanted) {
            if (range) appendCacheHole(holes, range->first(), range->last());
        }
        return;
    }
    auto it = cache.recordAtOrBefore((*first)->first());
    // Nothing before the first record is cached: count it as a gap that ends
    // there, so a wanted range ahead of every record is reported.
    bool hasPrev = (*it)->pos > (*first)->first();
    int64_t prevLast = -1;
    for (auto range = first; range != wanted.end(); ++range) {
        if (!*range || (*range)->last() < (*range)->first()) continue;
        const int64_t s = (*range)->first();
        const int64_t e = (*range)->last();
        bool done = false;
        while (!done && it != records.end()) {
            const CacheNode* record = *it;
            // The gap runs from prevLast + 1 to record->pos - 1. With records 0-100 and 300-400,
            // wanted 120-150 lies wholly inside the gap and is added as it is, while wanted
            // 250-350 gives 250-299.
            if (hasPrev && record->pos > prevLast + 1) {
                if (record->pos <= s) {
                    // the gap lies before the range
                } else if (prevLast < s) {
                    if (record->pos > e) {
                        appendCacheHole(holes, s, e);
                        // Leaving before the iterator advances keeps this gap available for the
                        // next wanted range, which may start in it too.
                        done = true;
                        continue;
                    }
                    appendCacheHole(holes, s, record->pos - 1);
                } else {
                    if (prevLast >= e) {
                        done = true;
                        continue;
                    }
                    if (record->pos > e) {
                        appendCacheHole(holes, prevLast + 1, e);
                        done = true;
                        continue;
                    }
                    appendCacheHole(holes, prevLast + 1, record->pos - 1);
                }
            }
            hasPrev = true;
            prevLast = record->end() - 1;
            ++it;
        }
        if (done) continue;
        // Records used up. An unknown size sets no end to what is missing.
        if (fileSize >= 1 && fileSize <= prevLast + 1) return;
        if (e > prevLast) appendCacheHole(holes, std::max(s, prevLast + 1), e);
    }
}

// Sample index and record iterator both only move forward, so samples must come in position order:
// one that ends at or before prevLast is taken as present.
std::shared_ptr<DLMediaDataEntry> DLCacheOpsHoles::findStreamNeedFillPos(
    const DataCache& cache, int64_t fileSize, int32_t entryIndex, int64_t pos,
    const std::shared_ptr<DLMediaDataEntryList>& entries) {
    if (!entries || entryIndex < 0) return nullptr;
    const DLMediaDataEntryList& list = *entries;
    const auto count = static_cast<int64_t>(list.size());
    if (entryIndex >= count) return nullptr;
    const CacheNodeSet& records = cache.dataRecords();
    if (records.empty()) {
        const DLMediaDataEntry* entry = list[entryIndex].get();
        if (entry == nullptr) return nullptr;
        // With no records the result begins at the caller's pos, not at the sample's own position,
        // and keeps the full sample size.
        return makeNeedFillEntry(pos, entry->size, entry->timeUs, entryIndex);
    }
    auto it = cache.recordAtOrBefore(pos);
    bool hasPrev = (*it)->pos > pos;  // nothing before the first record is cached
    int64_t prevLast = -1;
    int32_t index = entryIndex;
    while (true) {
        const DLMediaDataEntry* entry = list[index].get();
        // A sample without bytes has nothing to fetch.
        if (entry == nullptr || entry->size < 1) {
            if (++index >= count) return nullptr;
            continue;
        }
        const int64_t o = entry->pos;
        const int64_t z = entry->size;
        // The last byte is capped at the largest int64, since adding a size to a huge position
        // would overflow.
        const int64_t b = o > std::numeric_limits<int64_t>::max() - z ? std::numeric_limits<int64_t>::max() : o + z - 1;
        if (it == records.end()) {
            if (fileSize >= 1 && fileSize <= prevLast + 1) return nullptr;
            if (b > prevLast) {
                if (o > prevLast) return makeNeedFillEntry(o, z, entry->timeUs, index);
                return makeNeedFillEntry(prevLast + 1, b - prevLast, entry->timeUs, index);
            }
            if (++index >= count) return nullptr;
            continue;
        }
        const CacheNode* record = *it;
        // Touching records count as one run, so a sample across two of them
        // is not reported missing.
        if (!hasPrev || record->pos <= prevLast + 1 || record->pos <= o) {
            hasPrev = true;
            prevLast = record->end() - 1;
            ++it;
            continue;
        }
        // The sample's first byte is in the gap, so the whole sample is returned even if a later
        // record holds its end.
        if (prevLast < o) return makeNeedFillEntry(o, z, entry->timeUs, index);
        // The head is present and only the tail is returned: a sample at 1000 of size 500 with
        // bytes up to 1199 covered gives position 1200, size 300.
        if (b > prevLast) return makeNeedFillEntry(prevLast + 1, b - prevLast, entry->timeUs, index);
        if (++index >= count) return nullptr;
    }
}

int32_t DLCacheOpsHoles::getFileSegmentStatus(const DataCache& cache, int64_t fileSize, int64_t first, int64_t last) {
    const CacheNodeSet& records = cache.dataRecords();
    if (fileSize < 1 || records.empty()) return kSegmentNotCached;
    const int64_t lastByte = std::min(fileSize - 1, last);
    for (auto it = cache.recordAtOrBefore(first); it != records.end(); ++it) {
        const CacheNode* record = *it;
        if (record->end() <= first) continue;
        // The first record ending after `first` decides alone, so a range split over two touching
        // records counts as not cached. Non-null data marks bytes still held in memory.
        if (record->pos <= first && record->end() > lastByte) {
            return record->data != nullptr ? kSegmentInMemory : kSegmentInFile;
        }
        return kSegmentNotCached;
    }
    return kSegmentNotCached;
}

int64_t DLCacheOpsHoles::getCacheRanges(const DataCache& cache, int64_t fileSize, std::map<int64_t, int64_t>& ranges,
                                        bool onlyWritten) {
    const CacheNodeSet& records = cache.dataRecords();
    if (records.empty()) return -1;
    bool open = false;
    int64_t start = 0;
    int64_t end = 0;
    for (const CacheNode* record : records) {
        // A skipped pending record splits a run: written 0-100, pending 100-200 and written
        // 200-300 give two ranges, or one range 0-300 when pending records count. If all are
        // pending, nothing is added but the file size is still returned.
        if (onlyWritten && record->data != nullptr) continue;
        if (open && record->pos <= end) {
            end = std::max(end, record->end());
            continue;
        }
        if (open) ranges.emplace(start, end);
        open = true;
        start = record->pos;
        end = record->end();
    }
    // The loop stores a run only when the next one opens, so the last run is stored here.
    if (open) ranges.emplace(start, end);
    return fileSize;
}
