// Random inserts, reads, writes, prunes and setting changes on a DataCache,
// checked after every step against a plain model: sorted interval lists for
// the pending blocks and the kept copies, one flag per byte for what is in
// the file. FUZZ_ITERATIONS sets the number of steps, FUZZ_SEED the seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

using velora::DLHole;
using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;

namespace {

// Positions are drawn below this value and blocks run to 400 bytes, so random blocks overlap
// often. The model also indexes `written` by position, so a block must not run past the end.
constexpr int64_t kModelFileSize = 3000;

// The shifted term sets positions 256 apart one value apart: position 0 gives 7 and position 256
// gives 8. Without it the pattern would repeat every 256 bytes, and bytes displaced by that
// distance would still match.
uint8_t modelByte(int64_t pos) { return static_cast<uint8_t>(pos * 131 + (pos >> 8) + 7); }

using Span = std::pair<int64_t, int64_t>;  // [first, second)
using Spans = std::vector<Span>;

// The cache as the model sees it.
struct CacheModel {
    Spans pending;
    // These spans stay a subset of the `written` bytes, because persist() is what adds them and it
    // flags the same range. That is why recorded() does not look here.
    Spans memory;
    // Flags hold no block boundaries, so touching written ranges come out of writtenRuns() as one
    // run, while `pending` keeps its spans apart.
    std::vector<uint8_t> written = std::vector<uint8_t>(kModelFileSize, 0);
    int64_t readPos = 0;
    int64_t reserveSize = 0;
    // -1 means no window has been set, and prune() then holds nothing back. Setting reserveSize to
    // 0 later leaves an existing window in force, since setReadPosition() skips the update in that
    // case.
    int64_t reserveStart = -1;
    int64_t reserveBase = -1;
    // The limit and the two flags below have to start as they do in a fresh DataCache, or the
    // steps before the first updateConfig() would disagree.
    int64_t maxMemory = DataCache::kDefaultMaxMemorySize;
    bool keep = true;
    bool pruneOnInsert = true;
    // Counts pending bytes that were dropped. Dropped kept copies are left out, as their bytes
    // were already written.
    int64_t pruned = 0;

    static int64_t total(const Spans& spans) {
        int64_t sum = 0;
        for (const auto& [s, e] : spans) sum += e - s;
        return sum;
    }
    static bool within(const Spans& spans, int64_t b) {
        for (const auto& [s, e] : spans) {
            if (s <= b && b < e) return true;
        }
        return false;
    }
    bool recorded(int64_t b) const { return written[b] != 0 || within(pending, b); }
    int64_t writtenBytes() const { return std::count(written.begin(), written.end(), 1); }

    // Walks byte by byte and grows the last span while uncovered bytes touch it, so the result is
    // sorted, disjoint and as long as possible. Over [0, 10) with bytes 3 and 4 covered it gives
    // [0, 3) and [5, 10). A negated test turns it into a run finder, as in writtenRuns().
    template <typename Covered>
    static Spans gapsOf(int64_t start, int64_t end, Covered covered) {
        Spans out;
        for (int64_t b = start; b < end; ++b) {
            if (covered(b)) continue;
            if (!out.empty() && out.back().second == b) {
                out.back().second = b + 1;
            } else {
                out.emplace_back(b, b + 1);
            }
        }
        return out;
    }
    // Sorts but does not merge, since the comparison expects touching blocks to stay separate
    // nodes. The added spans must not overlap those present, or total() would count bytes twice.
    static void addAll(Spans& spans, const Spans& more) {
        spans.insert(spans.end(), more.begin(), more.end());
        std::sort(spans.begin(), spans.end());
    }
    Spans writtenRuns() const {
        return gapsOf(0, kModelFileSize, [this](int64_t b) { return written[b] == 0; });
    }
    Spans recordRuns() const {
        return gapsOf(0, kModelFileSize, [this](int64_t b) { return !recorded(b); });
    }

    void insert(int64_t pos, int64_t len) {
        if (len < 1) return;
        // Only bytes neither written nor pending are added, so older bytes win. With [100, 200)
        // pending, inserting [0, 300) adds [0, 100) and [200, 300).
        addAll(pending, gapsOf(pos, pos + len, [this](int64_t b) { return recorded(b); }));
        if (!pruneOnInsert) return;
        // Kept copies count against the limit too. A total equal to the limit prunes nothing.
        const int64_t excess = total(pending) + total(memory) - maxMemory;
        if (excess > 0) pruneExcess(excess);
    }

    // prune() lowers `excess` through its reference, so pending blocks are asked only for what the
    // copies could not give: of 150, copies that free 100 leave 50. The total can stay above the
    // limit when the reserve window holds blocks back.
    void pruneExcess(int64_t excess) {
        if (!memory.empty() && prune(excess, memory, false, false)) return;
        prune(excess, pending, true, false);
    }

    // Frees spans the reader has passed, lowest first, then the farthest ones ahead, and returns
    // whether `need` was met. What was freed stays freed even when the result is false.
    bool prune(int64_t& need, Spans& nodes, bool records, bool onlyBefore) {
        if (need <= 0) return true;
        // Whole spans go, so `need` can end below zero: dropping two spans of 100 for a need of
        // 150 leaves -50.
        auto drop = [&](size_t i) {
            need -= nodes[i].second - nodes[i].first;
            if (records) pruned += nodes[i].second - nodes[i].first;
            nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
        };
        while (!nodes.empty()) {
            const int64_t end = nodes.front().second;
            // A span that reaches past the read position ends the front pass. The reserve window
            // applies to pending spans alone, because a dropped copy loses no unwritten bytes.
            if (end > readPos || (records && reserveStart >= 0 && end > reserveStart)) break;
            drop(0);
            if (need <= 0) return true;
        }
        if (onlyBefore) return false;
        while (!nodes.empty()) {
            // A span wholly behind the reader that survived the front pass is held by the reserve
            // window, so the back pass must stop here and not eat into it.
            if (nodes.back().second <= readPos) return false;
            drop(nodes.size() - 1);
            if (need <= 0) return true;
        }
        return false;
    }

    // The need left after the copies carries over to the pending blocks. With pending blocks
    // excluded the result is false even if the copies covered part of it.
    bool pruneMemory(int64_t need, bool includePending, bool onlyBefore) {
        if (need < 1) return true;
        if (!memory.empty() && prune(need, memory, false, onlyBefore)) return true;
        if (pending.empty() || !includePending) return false;
        return prune(need, pending, true, onlyBefore);
    }

    // Cuts the pending spans at both ends of the written range. With [0, 300) pending, persisting
    // [100, 200) leaves [0, 100) and [200, 300) pending. The flags are set even where no span is
    // left, because a block may have been pruned while its write was under way.
    void persist(int64_t start, int64_t end) {
        Spans kept;
        for (const auto& [s, e] : pending) {
            if (e <= start || s >= end) {
                kept.emplace_back(s, e);
                continue;
            }
            if (s < start) kept.emplace_back(s, start);
            if (e > end) kept.emplace_back(end, e);
            const int64_t a = std::max(s, start);
            const int64_t b = std::min(e, end);
            // Skipping bytes already in `memory` keeps its spans disjoint, which total() relies
            // on.
            if (keep) addAll(memory, gapsOf(a, b, [this](int64_t x) { return within(memory, x); }));
        }
        std::sort(kept.begin(), kept.end());
        pending = kept;
        // Exactly the bytes written change state.
        for (int64_t b = start; b < end; ++b) written[b] = 1;
    }

    void updateConfig(int64_t limit, bool pruneIns, bool keepWritten) {
        const int64_t old = maxMemory;
        maxMemory = limit;
        pruneOnInsert = pruneIns;
        keep = keepWritten;
        // Only a lowered limit prunes here, whatever `pruneIns` says. Going from 1000 to 300 with
        // 500 bytes held drops at least 200 if the window allows it.
        if (old > limit && total(memory) - limit + total(pending) > 0) {
            pruneExcess(total(memory) - limit + total(pending));
        }
    }

    void setReadPosition(int64_t pos, int32_t reason) {
        if (reserveSize > 0) {
            if (reason == 1) {
                reserveBase = pos;
            } else if (reason == 0 || reason == 2 || reason == 3) {
                // The base moves forward with the reader, and backward only when the reader lands
                // before the window. With size 100 and base 500 the window starts at 400: position
                // 450 keeps the base, position 350 makes it 350 and the start 250.
                if (reserveBase < pos || reserveStart > pos) reserveBase = pos;
            }
            reserveStart = std::max<int64_t>(reserveBase - reserveSize, 0);
        }
        readPos = pos;
    }
};

// The spans keep the iteration order of the set, so comparing them with the model's sorted lists
// also checks that nodes come in ascending position.
Spans spansOf(const CacheNodeSet& set, bool withBytes) {
    Spans out;
    for (const CacheNode* node : set) {
        if ((node->data != nullptr) == withBytes) out.emplace_back(node->pos, node->end());
    }
    return out;
}

bool bytesMatch(const uint8_t* data, int64_t pos, int64_t len) {
    for (int64_t i = 0; i < len; ++i) {
        if (data[i] != modelByte(pos + i)) return false;
    }
    return true;
}

// A failed ASSERT leaves only this helper, so the step loop has to look for fatal failures itself.
void expectSameState(const DataCache& cache, const CacheModel& model, int64_t pruned) {
    ASSERT_EQ(spansOf(cache.dataRecords(), true), model.pending);
    // Model runs are as long as possible, so this also demands that touching written nodes have
    // been merged into one.
    ASSERT_EQ(spansOf(cache.dataRecords(), false), model.writtenRuns());
    ASSERT_EQ(spansOf(cache.memoryCache(), true), model.memory);
    ASSERT_TRUE(spansOf(cache.memoryCache(), false).empty());
    ASSERT_EQ(cache.pendingSize(), CacheModel::total(model.pending));
    ASSERT_EQ(cache.memoryCacheSize(), CacheModel::total(model.memory));
    ASSERT_EQ(cache.dataSize(), CacheModel::total(model.pending) + model.writtenBytes());
    ASSERT_EQ(pruned, model.pruned);
    ASSERT_EQ(cache.reserveDataStartPos(), model.reserveStart);
    for (const CacheNodeSet* set : {&cache.dataRecords(), &cache.memoryCache()}) {
        for (const CacheNode* node : *set) {
            if (node->data != nullptr) {
                ASSERT_TRUE(bytesMatch(node->data, node->pos, node->len)) << node->pos;
            }
        }
    }
}

// A read ends with the node that holds `pos`, even if the next node touches it: with [0, 100) in
// memory, 100 bytes asked at 40 give 60. Kept copies are looked up first, then pending blocks,
// then written runs, which give a size but no data.
void expectSameRead(const DataCache& cache, const CacheModel& model, int64_t pos, int64_t len) {
    ReadResult result;
    cache.readData(pos, len, result);
    int64_t size = 0;
    bool inMemory = false;
    auto containing = [pos](const Spans& spans) -> const Span* {
        for (const auto& span : spans) {
            if (span.first <= pos && pos < span.second) return &span;
        }
        return nullptr;
    };
    // Kept in a local because `containing` returns a pointer into the list it is given, and that
    // pointer is read further down.
    const Spans runs = model.writtenRuns();
    if (const Span* s = containing(model.memory)) {
        size = s->second - pos;
        inMemory = true;
    } else if (const Span* p = containing(model.pending)) {
        size = p->second - pos;
        inMemory = true;
    } else if (const Span* w = containing(runs)) {
        size = w->second - pos;
    }
    size = std::min(size, len);
    ASSERT_EQ(result.size, size) << "read at " << pos;
    ASSERT_EQ(result.data != nullptr, inMemory && size > 0) << "read at " << pos;
    if (result.data != nullptr) {
        ASSERT_TRUE(bytesMatch(result.data, pos, result.size));
    }
}

void expectSameHoles(const DataCache& cache, const CacheModel& model, std::mt19937_64& rng) {
    const Spans missing = CacheModel::gapsOf(0, kModelFileSize, [&](int64_t b) { return model.recorded(b); });
    // Turns half-open spans into the inclusive bounds that holes use: [100, 200) clipped to
    // 150..400 becomes 150..199.
    auto clip = [&](int64_t s, int64_t e) {  // [s, e] inclusive
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& [ms, me] : missing) {
            const int64_t a = std::max(ms, s);
            const int64_t b = std::min(me - 1, e);
            if (a <= b) out.emplace_back(a, b);
        }
        return out;
    };
    auto holesOf = [](const DLHoleList& holes) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& h : holes) out.emplace_back(h->first(), h->last());
        return out;
    };

    const int64_t from = static_cast<int64_t>(rng() % kModelFileSize);
    // The end may lie past the file, up to 4498. Expected holes still stop at byte 2999.
    const int64_t to = from + static_cast<int64_t>(rng() % 1500);
    DLHoleList target;
    DLCacheOpsHoles::findTargetHoles(cache, kModelFileSize, from, to, target);
    ASSERT_EQ(holesOf(target), clip(from, to)) << "target holes " << from << ".." << to;

    int64_t start = from;
    // Neither outcome below produces this value, so a call that leaves the length unset fails.
    int64_t length = -7;
    DLCacheOpsHoles::findFirstHole(cache, kModelFileSize, start, length);
    auto firstAfter = std::find_if(missing.begin(), missing.end(), [&](const Span& s) { return s.second > from; });
    if (firstAfter == missing.end()) {
        ASSERT_EQ(length, 0);
        ASSERT_GE(start, kModelFileSize);
    } else {
        ASSERT_EQ(start, std::max(firstAfter->first, from));
        ASSERT_EQ(length, firstAfter->second - start);
    }

    // Ascending, disjoint wanted ranges.
    Spans wanted;
    // The body moves `s` to the inclusive end of the range and the step adds at least 1, so ranges
    // can touch but not overlap.
    for (int64_t s = static_cast<int64_t>(rng() % 400); s < kModelFileSize;
         s += 1 + static_cast<int64_t>(rng() % 600)) {
        const int64_t e = std::min<int64_t>(kModelFileSize - 1, s + static_cast<int64_t>(rng() % 400));
        wanted.emplace_back(s, e);
        s = e;
    }
    DLHoleList wantedList;
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (const auto& [s, e] : wanted) {
        wantedList.emplace_back(new DLHole(s, e));
        // A hole that crosses two wanted ranges is expected once for each, cut to that range.
        for (const auto& h : clip(s, e)) expected.push_back(h);
    }
    DLHoleList fileHoles;
    DLCacheOpsHoles::findFileHoles(cache, kModelFileSize, wantedList, fileHoles);
    ASSERT_EQ(holesOf(fileHoles), expected);

    for (bool onlyWritten : {false, true}) {
        std::map<int64_t, int64_t> ranges;
        const int64_t result = DLCacheOpsHoles::getCacheRanges(cache, kModelFileSize, ranges, onlyWritten);
        ASSERT_EQ(result, cache.dataRecords().empty() ? -1 : kModelFileSize);
        const Spans runs = onlyWritten ? model.writtenRuns() : model.recordRuns();
        ASSERT_EQ(Spans(ranges.begin(), ranges.end()), runs) << "only written " << onlyWritten;
    }

    // Samples of 50 bytes every 50 bytes; the first one at or after `from`
    // with a missing byte, narrowed to what follows its cached head.
    auto samples = std::make_shared<DLMediaDataEntryList>();
    for (int64_t p = 0; p < kModelFileSize; p += 50) {
        samples->push_back(std::make_shared<DLMediaDataEntry>(DLMediaDataEntry{p, 50, p * 10, 0}));
    }
    // Rounds down to the sample that holds `from`: 130 gives index 2 and sample position 100.
    const auto index = static_cast<int32_t>(from / 50);
    const int64_t samplePos = index * 50;
    auto need = DLCacheOpsHoles::findStreamNeedFillPos(cache, kModelFileSize, index, samplePos, samples);
    bool expectFound = false;
    int64_t expectPos = 0;
    int64_t expectEnd = 0;
    for (int32_t i = index; i < static_cast<int32_t>(samples->size()) && !expectFound; ++i) {
        const int64_t o = (*samples)[i]->pos;
        // Stops at the first missing byte. The scan stays inside the flags because 3000 is a
        // multiple of 50, so the last sample ends with the file.
        int64_t b = o;
        while (b < o + 50 && model.recorded(b)) ++b;
        if (b < o + 50) {
            expectFound = true;
            // A sample whose start is cached is fetched from the end of the
            // run of records that covers its start.
            expectPos = b;
            expectEnd = o + 50;
        }
    }
    ASSERT_EQ(need != nullptr, expectFound) << "need fill from " << samplePos;
    if (need) {
        ASSERT_EQ(need->pos, expectPos);
        ASSERT_EQ(need->pos + need->size, expectEnd);
    }

    const int64_t first = static_cast<int64_t>(rng() % kModelFileSize);
    const int64_t last = first + static_cast<int64_t>(rng() % 200);
    int32_t status = DLCacheOpsHoles::kSegmentNotCached;
    const int64_t lastByte = std::min(last, kModelFileSize - 1);
    // One single span must hold the whole segment. Two touching pending blocks, or a pending block
    // next to a written run, leave the status at not cached.
    for (const auto& [s, e] : model.pending) {
        if (s <= first && lastByte < e) status = DLCacheOpsHoles::kSegmentInMemory;
    }
    for (const auto& [s, e] : model.writtenRuns()) {
        if (s <= first && lastByte < e) status = DLCacheOpsHoles::kSegmentInFile;
    }
    ASSERT_EQ(DLCacheOpsHoles::getFileSegmentStatus(cache, kModelFileSize, first, last), status);
}

// Allocates at least one byte, so an insert with nothing to store still passes a real buffer. The
// test does not free it after handing it to the cache.
uint8_t* modelBlock(int64_t pos, int64_t len) {
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(len, 1))));
    for (int64_t i = 0; i < len; ++i) data[i] = modelByte(pos + i);
    return data;
}

TEST(DataCacheModelTest, RandomStepsAgreeWithTheModel) {
    turbo::testkit::LogCapture quiet;  // dropped-block and reserve warnings are expected here
    const uint64_t seed = testsupport::fuzzinput::RandomSeed();
    const size_t steps = testsupport::fuzzinput::Iterations();
    std::cout << "data cache model: seed " << seed << ", " << steps << " steps (FUZZ_SEED, FUZZ_ITERATIONS)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };

    DataCache cache;
    CacheModel model;
    int64_t pruned = 0;
    std::unique_ptr<CacheNode> inFlight;  // exported, being written unlocked
    for (size_t step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Of 12 equally likely draws, three insert, two export, two persist, two only read, and
        // pruning, moving the reader and changing settings get one each.
        switch (pick(12)) {
            case 0:
            case 1:
            case 2: {
                // Often a download starts again where the block being
                // written starts, as after a prune of that block.
                const int64_t pos = inFlight && pick(3) == 0 ? inFlight->pos : pick(kModelFileSize);
                // Capping the length at the bytes left in the file keeps the model's flag index in
                // range: at position 2999 the length is 1.
                int64_t len = 1 + pick(std::min<int64_t>(400, kModelFileSize - pos));
                if (pick(20) == 0) len = -pick(3);  // nothing to insert
                cache.insertDataBlock(pos, len, modelBlock(pos, len), pruned);
                model.insert(pos, len);
                break;
            }
            case 3:
            case 4:
                // At most one export is outstanding. Until it is persisted, other steps may prune,
                // cut or replace the record it was copied from.
                if (!inFlight) {
                    inFlight = cache.exportFirstDataNode();
                    if (model.pending.empty()) {
                        ASSERT_EQ(inFlight, nullptr);
                    } else {
                        ASSERT_NE(inFlight, nullptr);
                        ASSERT_EQ(Span(inFlight->pos, inFlight->end()), model.pending.front());
                        ASSERT_TRUE(bytesMatch(inFlight->data, inFlight->pos, inFlight->len));
                    }
                }
                break;
            case 5:
            case 6:
                if (inFlight) {
                    cache.onDataPersisted(*inFlight, pruned);
                    // The model is given the exported range and not its current first block, which
                    // may be a different one by now.
                    model.persist(inFlight->pos, inFlight->end());
                    inFlight.reset();
                }
                break;
            case 7: {
                const int64_t need = pick(800);
                const bool includePending = pick(4) != 0;
                const bool onlyBefore = pick(2) == 0;
                ASSERT_EQ(cache.pruneMemory(need, pruned, includePending, onlyBefore),
                          model.pruneMemory(need, includePending, onlyBefore));
                break;
            }
            case 8: {
                const int64_t pos = pick(kModelFileSize);
                // Draws 0 to 4. The model has no rule for 4, which covers a reason that leaves the
                // base alone.
                const auto reason = static_cast<int32_t>(pick(5));
                cache.setReadPosition(pos, static_cast<ReadPositionChangeReason>(reason));
                model.setReadPosition(pos, reason);
                break;
            }
            case 9:
                if (pick(3) == 0) {
                    const int64_t reserve = pick(3) == 0 ? 0 : pick(600);
                    cache.updateReserveDataSizeForVideoAudioPositionDelta(reserve);
                    model.reserveSize = reserve;
                } else {
                    // Limits run from 100 to 2099, below the file size, so a filling cache keeps
                    // running into them.
                    const int64_t limit = 100 + pick(2000);
                    const bool pruneIns = pick(5) != 0;
                    const bool keep = pick(2) == 0;
                    cache.updateConfig(limit, pruned, pruneIns, keep);
                    model.updateConfig(limit, pruneIns, keep);
                }
                break;
            default:
                for (int i = 0; i < 3; ++i) expectSameRead(cache, model, pick(kModelFileSize), 1 + pick(300));
                break;
        }
        expectSameState(cache, model, pruned);
        if (step % 8 == 0) expectSameHoles(cache, model, rng);
        // Without this the loop would go on comparing two states that have already parted, and
        // bury the first difference.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
