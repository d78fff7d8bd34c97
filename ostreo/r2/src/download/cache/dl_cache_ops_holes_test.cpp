/*
 * Checks the static queries of DLCacheOpsHoles against small hand-made caches, one table of named
 * cases per query. A case lists its records, fillCache turns them into a DataCache, the query
 * runs, and its result or out-parameters are compared with the literals in the table. Byte ranges
 * come in three notations: records are position plus length, holes are first and last byte
 * inclusive, and the maps in CacheRanges go from start to exclusive end. A file size of -1 stands
 * for an unknown size, and the queries treat it differently. SCOPED_TRACE puts the case name into
 * a failure message, since the cases of a test share the same assertions.
 */
#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using velora::DLHole;
using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;

namespace {

// A record of the cache under test: [pos, pos + len), pending (bytes in
// memory) or written.
struct Rec {
    int64_t pos;
    int64_t len;
    bool pending;
};

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Whether a record counts as pending depends only on the data pointer: a pending record passes a
// zeroed heap buffer of its length, a written one passes null. The helper does not free the
// buffers after the insert, and the pruned count is required by the call but not checked.
void fillCache(DataCache& cache, const std::vector<Rec>& records) {
    int64_t pruned = 0;
    for (const auto& r : records) {
        uint8_t* data = r.pending ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(r.len), 1)) : nullptr;
        cache.insertDataBlock(r.pos, r.len, data, pruned);
    }
}

// Flattens holes into value pairs so that gtest can compare and print them. Both ends are
// inclusive: bytes 0 to 99 appear as {0, 99}, not {0, 100}.
Ranges holesOf(const DLHoleList& holes) {
    Ranges out;
    for (const auto& h : holes) out.emplace_back(h->first(), h->last());
    return out;
}

DLHoleList listOf(const Ranges& ranges) {
    DLHoleList out;
    for (const auto& [s, e] : ranges) out.emplace_back(new DLHole(s, e));
    return out;
}

// Bytes 0-99 are written and 200-999 pending, so in a file of 1000 bytes the only hole is 100-199.
const std::vector<Rec> kTwoRecords = {{0, 100, false}, {200, 800, true}};

// start is both input and output: it goes in as the search position and comes back as the start of
// the hole found, with length beside it. The return value is the file size as passed in, also when
// that is -1 or 0.
TEST(DLCacheOpsHolesTest, FirstHole) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        int64_t fileSize;
        int64_t start;
        int64_t expectStart;
        int64_t expectLength;
    };
    // From 150 the hole 100-199 is reported only from the asked byte on: start 150, length 50.
    // From 950 nothing is missing, so start becomes the file size and length 0. A start of 1200
    // lies past the end, so the search begins again at 0 and finds 100, length 100. An unknown
    // size gives start 0 and length -1, whatever the records hold.
    const std::vector<Case> cases = {
        {"hole after the first record", kTwoRecords, 1000, 0, 100, 100},
        {"from inside the hole", kTwoRecords, 1000, 150, 150, 50},
        {"nothing missing to the end", kTwoRecords, 1000, 950, 1000, 0},
        {"past the end starts over", kTwoRecords, 1000, 1200, 100, 100},
        {"unknown size", kTwoRecords, -1, 500, 0, -1},
        {"empty file", kTwoRecords, 0, 500, 0, 0},
        {"no records", {}, 1000, 300, 300, 700},
        {"hole runs to the end", {{0, 100, false}}, 1000, 0, 100, 900},
        {"hole before the first record", {{100, 100, true}}, 1000, 0, 0, 100},
        {"touching records", {{0, 100, false}, {100, 100, true}, {200, 50, false}}, 1000, 0, 250, 750},
        {"negative start", {{0, 100, false}}, 1000, -5, 100, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        fillCache(cache, c.records);
        int64_t start = c.start;
        // No case expects this value, so a query that leaves length untouched fails.
        int64_t length = 12345;
        EXPECT_EQ(DLCacheOpsHoles::findFirstHole(cache, c.fileSize, start, length), c.fileSize);
        EXPECT_EQ(start, c.expectStart);
        EXPECT_EQ(length, c.expectLength);
    }
}

// from and to are inclusive, and a range reaching past the end is cut at the last byte of the
// file: 0-999 in an empty cache of a 500-byte file gives 0-499.
TEST(DLCacheOpsHolesTest, TargetHoles) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        int64_t fileSize;
        int64_t from;
        int64_t to;
        Ranges holes;
    };
    // With records at 100-199 and 300-399, the range 50-250 gives 50-99 before the first record
    // and 200-250 after it, the second hole ending at the range and not at the gap's end 299. With
    // an unknown size the records are not consulted: 0-99 is reported missing although a record
    // covers it.
    const std::vector<Case> cases = {
        {"no records, range past the end", {}, 500, 0, 999, {{0, 499}}},
        {"one record", {{100, 100, false}}, 500, 0, 999, {{0, 99}, {200, 499}}},
        {"range ends inside a gap", {{100, 100, false}, {300, 100, true}}, 1000, 50, 250, {{50, 99}, {200, 250}}},
        {"range ends before a record", {{100, 100, false}, {300, 100, true}}, 1000, 150, 280, {{200, 280}}},
        {"range wholly cached", {{0, 1000, false}}, 1000, 10, 20, {}},
        {"touching records leave no hole", {{0, 100, true}, {100, 100, false}}, 300, 0, 299, {{200, 299}}},
        {"unknown size: all missing", {{0, 100, false}}, -1, 0, 99, {{0, 99}}},
        {"empty range", {}, 500, 10, 5, {}},
        {"from past the end", {{0, 100, false}}, 500, 600, 700, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        fillCache(cache, c.records);
        DLHoleList holes;
        DLCacheOpsHoles::findTargetHoles(cache, c.fileSize, c.from, c.to, holes);
        EXPECT_EQ(holesOf(holes), c.holes);
    }
}

// Takes a list of wanted ranges instead of one and reports the missing parts of each, in order.
TEST(DLCacheOpsHolesTest, FileHoles) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        int64_t fileSize;
        Ranges wanted;
        Ranges holes;
    };
    // In the first case the records cover 0-49 and 60-349, so 0-99 lacks 50-59 and 300-399 lacks
    // 350-399. Holes are cut per wanted range and not merged: the single gap 100-299 yields both
    // 150-250 and 260-299. Unlike the target query, an unknown size still honours the records, so
    // 50-150 over a record at 0-99 leaves 100-150.
    const std::vector<Case> cases = {
        {"two ranges", {{0, 50, false}, {60, 290, true}}, 1000, {{0, 99}, {300, 399}}, {{50, 59}, {350, 399}}},
        {"one byte after the last record", {{0, 100, false}}, 1000, {{50, 100}}, {{100, 100}}},
        {"no records", {}, 1000, {{0, 9}, {20, 29}}, {{0, 9}, {20, 29}}},
        {"no ranges", {{0, 100, false}}, 1000, {}, {}},
        {"ranges wholly cached",
         {{0, 100, false}, {100, 100, true}, {300, 100, false}},
         1000,
         {{10, 20}, {150, 199}, {350, 360}},
         {}},
        {"range across a gap", {{0, 100, false}, {300, 100, false}}, 1000, {{50, 350}}, {{100, 299}}},
        {"range inside a gap",
         {{0, 100, false}, {300, 100, false}},
         1000,
         {{150, 250}, {260, 320}},
         {{150, 250}, {260, 299}}},
        {"range across several gaps",
         {{0, 100, false}, {200, 100, true}, {400, 100, false}},
         1000,
         {{50, 600}},
         {{100, 199}, {300, 399}, {500, 600}}},
        {"records reach the end of the file",
         {{0, 100, false}, {200, 800, false}},
         1000,
         {{50, 150}, {900, 999}},
         {{100, 150}}},
        {"range ahead of every record", {{500, 500, false}}, 1000, {{0, 99}, {400, 599}}, {{0, 99}, {400, 499}}},
        {"unknown size: past the last record is missing", {{0, 100, false}}, -1, {{50, 150}}, {{100, 150}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        fillCache(cache, c.records);
        DLHoleList holes;
        DLCacheOpsHoles::findFileHoles(cache, c.fileSize, listOf(c.wanted), holes);
        EXPECT_EQ(holesOf(holes), c.holes);
    }
}

// The query walks the sample list from the given index to the first sample with bytes not in the
// cache, and returns an entry trimmed to start at its first missing byte.
TEST(DLCacheOpsHolesTest, StreamNeedFillPos) {
    // Samples of 100 bytes every 100 bytes from 0, times 10 ms apart.
    auto samples = std::make_shared<DLMediaDataEntryList>();
    // Sample i covers bytes i*100 to i*100+99, so the ten samples fill the file of 1000 bytes
    // exactly and an expected position can be read back to its index.
    for (int i = 0; i < 10; ++i) {
        auto e = std::make_shared<DLMediaDataEntry>();
        e->pos = i * 100;
        e->size = 100;
        e->timeUs = i * 10000;
        e->index = i;
        samples->push_back(e);
    }
    struct Case {
        const char* name;
        std::vector<Rec> records;
        int64_t fileSize;
        int32_t index;
        int64_t pos;
        bool found;
        int64_t expectPos;
        int32_t expectSize;
        int32_t expectIndex;
    };
    // With 0-249 cached, samples 0 and 1 are covered and sample 2 (200-299) is half there, so the
    // result is position 250, size 50, index 2. Touching records count as one stretch: 0-149 and
    // 150-249 give the same answer from index 1. An index of -1 or 10 lies outside the list and
    // finds nothing.
    const std::vector<Case> cases = {
        {"no records: the asked position", {}, 1000, 3, 350, true, 350, 100, 3},
        {"no records, past the list", {}, 1000, 10, 0, false, 0, 0, 0},
        {"sample in a gap", {{0, 200, false}, {400, 600, false}}, 1000, 2, 200, true, 200, 100, 2},
        {"covered samples are skipped", {{0, 250, false}, {400, 600, false}}, 1000, 0, 0, true, 250, 50, 2},
        {"tail of a sample after the records", {{0, 450, false}}, 1000, 1, 100, true, 450, 50, 4},
        {"sample after the records", {{0, 500, false}}, 1000, 1, 100, true, 500, 100, 5},
        {"records reach the end", {{0, 1000, false}}, 1000, 0, 0, false, 0, 0, 0},
        {"sample across touching records",
         {{0, 150, true}, {150, 100, false}, {400, 600, false}},
         1000,
         1,
         100,
         true,
         250,
         50,
         2},
        {"sample before every record", {{500, 500, false}}, 1000, 0, 0, true, 0, 100, 0},
        {"unknown size: past the last record is missing", {{0, 150, false}}, -1, 0, 0, true, 150, 50, 1},
        {"past the list", {{0, 100, false}}, 1000, 10, 0, false, 0, 0, 0},
        {"negative index", {{0, 100, false}}, 1000, -1, 0, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        fillCache(cache, c.records);
        auto entry = DLCacheOpsHoles::findStreamNeedFillPos(cache, c.fileSize, c.index, c.pos, samples);
        // A fatal assertion: a mismatch ends the test here. The null check that follows is for the
        // cases that rightly find nothing.
        ASSERT_EQ(entry != nullptr, c.found);
        if (!entry) continue;
        EXPECT_EQ(entry->pos, c.expectPos);
        EXPECT_EQ(entry->size, c.expectSize);
        EXPECT_EQ(entry->index, c.expectIndex);
        EXPECT_EQ(entry->timeUs, (*samples)[c.expectIndex]->timeUs);
        // The result must be a new object. Trimming position and size in place would alter the
        // shared sample list, which the later cases use too.
        EXPECT_NE(entry.get(), (*samples)[c.expectIndex].get());
    }

    DataCache cache;
    EXPECT_EQ(DLCacheOpsHoles::findStreamNeedFillPos(cache, 1000, 0, 0, nullptr), nullptr);
    // Samples without bytes and missing entries have nothing to fetch.
    auto odd = std::make_shared<DLMediaDataEntryList>();
    odd->push_back(nullptr);
    odd->push_back(std::make_shared<DLMediaDataEntry>(DLMediaDataEntry{150, 0, 0, 1}));
    odd->push_back(std::make_shared<DLMediaDataEntry>(DLMediaDataEntry{300, 10, 0, 2}));
    fillCache(cache, {{0, 100, false}});
    // The walk steps over the null slot, then over the sample at 150, which is outside the cached
    // 0-99 but has size 0, and stops at 300.
    auto entry = DLCacheOpsHoles::findStreamNeedFillPos(cache, 1000, 0, 0, odd);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pos, 300);
    EXPECT_EQ(entry->index, 2);
}

// A range has a status other than not cached only when one single record holds all of it; the
// record's state then decides between memory and file.
TEST(DLCacheOpsHolesTest, SegmentStatus) {
    const std::vector<Rec> records = {{0, 100, true}, {100, 100, false}, {300, 100, false}};
    struct Case {
        const char* name;
        int64_t fileSize;
        int64_t first;
        int64_t last;
        int32_t status;
    };
    // Bytes 50-150 are all present, yet they cross from the pending record into the written one,
    // so they count as not cached. With a file size of 350 the range 300-999 is cut to 300-349,
    // which fits the record at 300-399. An unknown size gives not cached even for 10-20, inside a
    // record.
    const std::vector<Case> cases = {
        {"inside a pending record", 1000, 10, 90, DLCacheOpsHoles::kSegmentInMemory},
        {"inside a written record", 1000, 110, 199, DLCacheOpsHoles::kSegmentInFile},
        {"across two records", 1000, 50, 150, DLCacheOpsHoles::kSegmentNotCached},
        {"in a gap", 1000, 210, 250, DLCacheOpsHoles::kSegmentNotCached},
        {"starting in a gap", 1000, 250, 350, DLCacheOpsHoles::kSegmentNotCached},
        {"clipped to the file size", 350, 300, 999, DLCacheOpsHoles::kSegmentInFile},
        {"unknown size", -1, 10, 20, DLCacheOpsHoles::kSegmentNotCached},
        {"past every record", 1000, 500, 600, DLCacheOpsHoles::kSegmentNotCached},
    };
    // One cache serves the whole table, so the outcome of a case also relies on earlier queries
    // leaving the records as they were.
    DataCache cache;
    fillCache(cache, records);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DLCacheOpsHoles::getFileSegmentStatus(cache, c.fileSize, c.first, c.last), c.status);
    }
    DataCache empty;
    EXPECT_EQ(DLCacheOpsHoles::getFileSegmentStatus(empty, 1000, 0, 10), DLCacheOpsHoles::kSegmentNotCached);
}

// Touching records are joined into runs, and the runs are added to a map the caller may already
// have filled. The result is the file size passed in, or -1 when the cache has no records.
TEST(DLCacheOpsHolesTest, CacheRanges) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        bool onlyWritten;
        std::map<int64_t, int64_t> before;
        int64_t result;
        std::map<int64_t, int64_t> ranges;
    };
    const std::vector<Rec> mixed = {{0, 100, false}, {100, 100, true}, {200, 100, false}};
    // Joined, the three mixed records give 0 to 300; counting written ones only, the pending
    // middle splits them into 0 to 100 and 200 to 300. A start already in the map keeps its end:
    // 200 stays at 250 although the cache reaches 300. A cache with only pending records still
    // returns 1000 when written ones are asked for, just without adding a range.
    const std::vector<Case> cases = {
        {"pending joins its neighbours", mixed, false, {}, 1000, {{0, 300}}},
        {"written only", mixed, true, {}, 1000, {{0, 100}, {200, 300}}},
        {"separate runs",
         {{0, 100, false}, {150, 50, true}, {300, 10, false}},
         false,
         {},
         1000,
         {{0, 100}, {150, 200}, {300, 310}}},
        {"existing start kept", mixed, true, {{200, 250}, {900, 950}}, 1000, {{0, 100}, {200, 250}, {900, 950}}},
        {"only pending, written only", {{0, 100, true}}, true, {}, 1000, {}},
        {"no records", {}, false, {}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache cache;
        fillCache(cache, c.records);
        // A copy, because the query edits the map in place and the cases are const.
        auto ranges = c.before;
        EXPECT_EQ(DLCacheOpsHoles::getCacheRanges(cache, 1000, ranges, c.onlyWritten), c.result);
        EXPECT_EQ(ranges, c.ranges);
    }
}

}  // namespace
