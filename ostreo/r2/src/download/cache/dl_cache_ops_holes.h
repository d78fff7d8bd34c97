#pragma once

// Read-only queries of the cache operations over one file's records: missing
// ranges, the first sample still to fetch, the state of a range and the
// cached ranges. A byte counts as present when a record covers it, pending or
// written. Static and stateless; the caller holds the lock that guards the
// DataCache for the whole query (DLCacheOps takes its mutex and forwards here).

#include <cstdint>
#include <map>
#include <memory>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/dl_hole.h"
#include "ostreo/r2/src/download/dl_media_data_entry.h"

class DLCacheOpsHoles {
public:
    // Results of getFileSegmentStatus.
    enum SegmentStatus : int32_t {
        kSegmentNotCached = 0,
        kSegmentInMemory = 1,
        kSegmentInFile = 2,
    };

    // From `start` (wrapping to 0 when at or past the end) finds the first
    // missing range: `start` becomes its first byte and `length` its size
    // (0 when nothing is missing, -1 when the size is unknown). Returns the
    // file size.
    static int64_t findFirstHole(const DataCache& cache, int64_t fileSize, int64_t& start, int64_t& length);
    // Appends the missing ranges of [from, to] (both included) in order.
    static void findTargetHoles(const DataCache& cache, int64_t fileSize, int64_t from, int64_t to,
                                velora::DLHoleList& holes);
    // Appends the missing parts of the wanted ranges (ascending, disjoint).
    static void findFileHoles(const DataCache& cache, int64_t fileSize, const velora::DLHoleList& wanted,
                              velora::DLHoleList& holes);
    // The first sample from `entryIndex` on whose bytes are not all present,
    // narrowed to its missing tail; null when there is none.
    static std::shared_ptr<velora::DLMediaDataEntry> findStreamNeedFillPos(
        const DataCache& cache, int64_t fileSize, int32_t entryIndex, int64_t pos,
        const std::shared_ptr<velora::DLMediaDataEntryList>& entries);
    // Whether [first, last] lies in one pending record (in memory) or one
    // written record (in the data file).
    static int32_t getFileSegmentStatus(const DataCache& cache, int64_t fileSize, int64_t first, int64_t last);
    // Adds start -> end (excluded) for each run of touching records, written
    // ones only when `onlyWritten`; keeps entries already in the map. Returns
    // the file size, or -1 when there are no records.
    static int64_t getCacheRanges(const DataCache& cache, int64_t fileSize, std::map<int64_t, int64_t>& ranges,
                                  bool onlyWritten);
};
