/*
 * Plans downloads for a file whose streams lie far apart, by working out per stream which samples
 * are needed up to a target time. Each pass finds the first missing sample of every stream being
 * read, turns the samples up to the target into byte regions, and subtracts cached and already
 * running ranges. What is left becomes segments, those nearest to current reading first. The
 * sample tables are loaded by init(), which must succeed before planning, and a small cache of
 * start indexes carries over between passes.
 */
#include "ostreo/r2/src/download/scheduler/large_interleaved_av_dl_strategy.h"

#include <algorithm>
#include <limits>

#include "ostreo/turbo/log.h"

namespace velora {

namespace {
// Last byte of a window after a position, kept inside a known length.
int64_t interleavedWindowEnd(int64_t position, int64_t extra, int64_t length) {
    int64_t end = dlSaturatingAdd(position, extra);
    // Ends are inclusive, so a length of 1000 limits the window to byte 999. A length of zero or
    // less is taken as unknown and sets no limit.
    return length > 0 ? std::min(length - 1, end) : end;
}
}  // namespace

LargeInterleavedAVDLStrategy::LargeInterleavedAVDLStrategy(NormalDLScheduler& owner,
                                                           std::shared_ptr<DLInfoProvider> provider,
                                                           std::shared_ptr<DLStrategyHandler> handler)
    : _owner(owner), _provider(std::move(provider)), _handler(std::move(handler)) {}

// The tables are checked before the handler hears of the switch, so a false return leaves the
// manager and the owner's task limit untouched. The limit is raised to at least 1, as planning
// with 0 would create nothing.
bool LargeInterleavedAVDLStrategy::init() {
    _streamEntries = _provider->getAllStreamSampleEntries();
    if (!_streamEntries || _streamEntries->empty()) return false;
    _handler->handleSwitchToLargeInterleavedAVDLStrategy(static_cast<int32_t>(_streamEntries->size()));
    int32_t count = std::max(1, _provider->getConfigMaxTaskCount());
    _owner.setMaxTaskCount(count);
    _handler->handleMaxTaskCountChanged(count);
    return true;
}

// Folds an unknown stream, a null table and an empty table into one null answer, so callers may
// use front, back and index 0 once it is non-null.
const DLMediaDataEntryList* LargeInterleavedAVDLStrategy::streamEntries(int32_t stream) const {
    if (!_streamEntries) return nullptr;
    auto it = _streamEntries->find(stream);
    if (it == _streamEntries->end() || !it->second || it->second->empty()) return nullptr;
    return it->second.get();
}

void LargeInterleavedAVDLStrategy::adjustSegmentsIfNeeded(DLEventType event) {
    auto start = findRangeStart(event);
    DLHoleList regions;
    findRangeRegion(event, start, regions);
    rescheduleIfNeeded(event, regions);
    // Counted after the reschedule step so that it takes account of tasks stopped there.
    int32_t running = _provider->getRunningTaskCount(kTaskSchedulerMain);
    if (running < _owner.getMaxTaskCount()) {
        DLHoleList holes;
        _provider->findFileHoles(regions, holes);
        DLHoleList taskHoles;
        _owner.findTaskHolesInRange(holes, taskHoles, kTaskSchedulerNone);
        if (!taskHoles.empty()) {
            DLSegmentList segments;
            createSegmentsByTaskHoles(_owner.getMaxTaskCount() - running, start, taskHoles, segments);
            for (const auto& segment : segments) {
                // A refused creation ends the loop; the remaining segments are not kept but worked
                // out anew on the next pass.
                if (_owner.createDLTask(segment->start, segment->end, false) != 0) break;
            }
        }
    }
    // Repeats until the owner has no more bad tasks to restart, so this loop relies on that call
    // returning false in the end.
    while (_owner.restartBadDLTaskIfNeeded()) {
    }
}

std::shared_ptr<DLRangeStart> LargeInterleavedAVDLStrategy::findRangeStart(DLEventType /*event*/) {
    auto reading = _provider->findMovStreamsReadingSampleEntry();
    if (!reading) return nullptr;
    auto result = std::make_shared<DLRangeStart>();
    for (const auto& [stream, entry] : *reading) {
        const DLMediaDataEntryList* entries = streamEntries(stream);
        // A stream without a sample table has nothing to plan.
        if (entries == nullptr || !entry) continue;
        int32_t index = entry->index;
        int64_t position = entry->pos;
        // On return, index and position are either the reading sample's own or moved ahead to the
        // cached need-fill sample, which shortens the search that follows.
        findStreamNeedFillIndexFromRangeStartCache(stream, entry->index, index, position);
        DLMediaDataEntryPtr need = _provider->findStreamNeedFillSampleEntry(index, position, *entries);
        if (!need) continue;
        result->emplace(stream, need);
        updateRangeStartCache(stream, entry->index, need->index);
    }
    return result;
}

// Reuses the last search result while reading stays between the two cached indexes. With a cached
// pair of 100 and 250, reading at 120 resumes the search at 250; reading at 90 (moved back) or at
// 250 (caught up) searches from the reading sample. Once data has been pruned the skipped samples
// may be gone from the cache, so the shortcut is not taken.
void LargeInterleavedAVDLStrategy::findStreamNeedFillIndexFromRangeStartCache(int32_t stream, int32_t readingIndex,
                                                                              int32_t& sampleIndex, int64_t& position) {
    if (_provider->getPruneDataTotalSize() != 0) return;
    auto it = _rangeStartCache.find(stream);
    if (it == _rangeStartCache.end()) return;
    auto [reading, needFill] = *it->second;
    if (reading > readingIndex || readingIndex >= needFill) return;
    const DLMediaDataEntryList* entries = streamEntries(stream);
    if (entries == nullptr || needFill < 0 || static_cast<size_t>(needFill) >= entries->size()) return;
    sampleIndex = needFill;
    position = (*entries)[static_cast<size_t>(needFill)]->pos;
}

void LargeInterleavedAVDLStrategy::updateRangeStartCache(int32_t stream, int32_t readingIndex, int32_t needFillIndex) {
    if (_provider->getPruneDataTotalSize() > 0) return;
    _rangeStartCache[stream] = std::make_shared<std::pair<int32_t, int32_t>>(readingIndex, needFillIndex);
}

// The target lies ahead of the earliest missing sample by as much as that sample is ahead of
// playback, capped, but at least by the needed buffer time. Playing at 10 s with the first gap at
// 14 s and 2 s needed gives a look-ahead of 4 s, if the cap allows it, and a target of 18 s. A
// flow control limit of 6000 ms then pulls it back to 16 s.
void LargeInterleavedAVDLStrategy::findRangeRegion(DLEventType /*event*/, const std::shared_ptr<DLRangeStart>& start,
                                                   DLHoleList& out) {
    int64_t length = _provider->getFileContentLength();
    int64_t read = std::max<int64_t>(0, _provider->getCurrentReadPosition());
    // The window at the read position is included whatever the streams say, so the bytes being
    // read now are planned even without any sample information.
    DLHolePtr first = makeDLHole(read, interleavedWindowEnd(read, kReadWindow, length));
    if (!start || start->empty()) {
        out.push_back(first);
        return;
    }
    int64_t t0 = std::numeric_limits<int64_t>::max();
    for (const auto& [stream, entry] : *start) t0 = std::min(t0, entry->timeUs);
    int64_t playMs = _provider->getCurrentPlayTimePositionMs();
    int64_t play = playMs * 1000;
    int64_t need = _provider->getCurrentNeedBufferTimeMs() * 1000;
    int64_t lookAhead = std::max(std::min(t0 - play, kMaxLookAheadUs), need);
    int64_t target = dlSaturatingAdd(std::max(play, t0), lookAhead);
    int64_t maxMs = _provider->getFlowControlLimitMaxTimeMs();
    // A limit below 1 means none. The sum is made in milliseconds and then scaled to microseconds,
    // the unit of the target.
    if (maxMs >= 1) target = std::min(target, dlSaturatingAdd(playMs, maxMs) * 1000);

    DLHoleList holes{first};
    for (const auto& [stream, entry] : *start) findStreamRangeHoles(stream, target, length, *entry, holes);
    mergeStreamRangeHoles(holes, out);
}

// Walks the samples from the first missing one towards the target and joins neighbours into one
// range while the next begins within kGapLimit of the open end. Reading across a small gap costs
// some unneeded bytes but saves a request. The target sample marks the stop and is not added
// itself.
void LargeInterleavedAVDLStrategy::findStreamRangeHoles(int32_t stream, int64_t targetUs, int64_t length,
                                                        const DLMediaDataEntry& start, DLHoleList& out) {
    if (start.timeUs > targetUs) {
        VLOGD("stream:%d enough", stream);
        return;
    }
    DLMediaDataEntryPtr target = getTargetTimePositionStreamEntry(stream, start.index, targetUs);
    // A target at or before the start sample leaves nothing to walk, so the stream adds no range.
    if (!target || target->index <= start.index) return;
    const DLMediaDataEntryList* entries = streamEntries(stream);
    if (entries == nullptr) return;
    int64_t openStart = start.pos;
    int64_t openEnd = interleavedWindowEnd(start.pos, int64_t{start.size} + kReadWindow, length);
    bool open = true;
    int32_t added = 0;
    auto last = std::min<size_t>(static_cast<size_t>(target->index), entries->size());
    for (size_t i = static_cast<size_t>(start.index) + 1; i < last; ++i) {
        const DLMediaDataEntry& x = *(*entries)[i];
        if (x.pos > dlSaturatingAdd(openEnd, kGapLimit)) {
            out.push_back(makeDLHole(openStart, openEnd));
            if (++added == kMaxHolesPerStream) {
                // Clearing the flag keeps the range after the loop from being added, which would
                // exceed the limit per stream by one.
                open = false;
                break;
            }
            openStart = x.pos;
        }
        openEnd = interleavedWindowEnd(x.pos, int64_t{x.size} + kReadWindow, length);
    }
    if (open) out.push_back(makeDLHole(openStart, openEnd));
}

void LargeInterleavedAVDLStrategy::mergeStreamRangeHoles(DLHoleList& holes, DLHoleList& out) {
    if (holes.empty()) return;
    // Streams append their ranges one after another, so they overlap and interleave; the single
    // pass below works only on ranges in ascending order.
    std::stable_sort(holes.begin(), holes.end(), compareDLHole);
    int64_t openStart = holes.front()->first();
    int64_t openEnd = holes.front()->last();
    for (size_t i = 1; i < holes.size(); ++i) {
        const DLHolePtr& hole = holes[i];
        if (hole->first() > dlSaturatingAdd(openEnd, kGapLimit)) {
            out.push_back(makeDLHole(openStart, openEnd));
            openStart = hole->first();
            openEnd = hole->last();
        } else {
            // A hole inside the open one must not cut its end short.
            openEnd = std::max(openEnd, hole->last());
        }
    }
    out.push_back(makeDLHole(openStart, openEnd));
}

// Binary search for the first sample at or after the target time, which needs times that do not
// decrease from firstIndex on. For times 0, 40 and 80 a target of 50 gives the sample at 80. A
// target or a first index past the table gives the last sample, so the answer is null just when
// the stream has no table.
DLMediaDataEntryPtr LargeInterleavedAVDLStrategy::getTargetTimePositionStreamEntry(int32_t stream, int32_t firstIndex,
                                                                                   int64_t targetUs) {
    const DLMediaDataEntryList* entries = streamEntries(stream);
    if (entries == nullptr) return nullptr;
    auto from = static_cast<size_t>(std::max(firstIndex, 0));
    if (from >= entries->size()) return entries->back();
    auto it = std::lower_bound(entries->begin() + static_cast<std::ptrdiff_t>(from), entries->end(), targetUs,
                               [](const DLMediaDataEntryPtr& e, int64_t t) { return e->timeUs < t; });
    return it == entries->end() ? entries->back() : *it;
}

void LargeInterleavedAVDLStrategy::rescheduleIfNeeded(DLEventType event, const DLHoleList& regions) {
    // Running tasks are measured against the regions on the first pass and after a seek. On other
    // events they are left to run, which avoids dropping connections each time the regions shift.
    if (event != DLEventSeek && !_firstPass) return;
    _firstPass = false;
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        int64_t from = task->curReadPosition();
        int64_t to = task->readEndPosition();
        if (from >= to) continue;  // also leaves open-ended tasks alone
        // The unread part must fit in a single region. With a region of 1000 to 5000, a task at
        // 2000 that ends at 4000 stays, while one that ends at 6000 is stopped.
        bool inside = std::any_of(regions.begin(), regions.end(), [&](const DLHolePtr& region) {
            return region->first() <= from && to <= region->last();
        });
        if (!inside) _owner.handleStopDLTask(task, false, kStopDLTaskReasonNormal);
    }
}

// Hands out at most count segments in order of urgency: the hole at the read position, then holes
// holding a stream's next missing sample, then the rest in list order. Used holes are erased from
// the caller's list so that none is handed out twice.
void LargeInterleavedAVDLStrategy::createSegmentsByTaskHoles(int32_t count, const std::shared_ptr<DLRangeStart>& start,
                                                             DLHoleList& holes, DLSegmentList& out) {
    if (count < 1 || holes.empty()) return;
    int64_t read = _provider->getCurrentReadPosition();
    auto contains = [](const DLHolePtr& hole, int64_t p) { return hole->first() <= p && p <= hole->last(); };
    auto readHole = std::find_if(holes.begin(), holes.end(), [&](const DLHolePtr& h) { return contains(h, read); });
    if (readHole != holes.end()) {
        DLHolePtr hole = *readHole;
        holes.erase(readHole);
        // A read position at most kWholeHoleLimit bytes into the hole takes the hole whole.
        // Further in, the part from the read position goes first and the part before it follows as
        // a second segment if a slot is left.
        if (read - hole->first() < kWholeHoleLimit + 1) {
            out.push_back(DLSegmentPtr(new DLSegment(hole->first(), hole->last())));
        } else {
            out.push_back(DLSegmentPtr(new DLSegment(read, hole->last())));
            if (count < 2) return;
            out.push_back(DLSegmentPtr(new DLSegment(hole->first(), read - 1)));
            // The split used two slots: one is taken off here and the other by the shared
            // decrement below.
            --count;
        }
        if (--count < 1) return;
    }
    if (start) {
        for (const auto& [stream, entry] : *start) {
            if (holes.empty()) return;
            auto it =
                std::find_if(holes.begin(), holes.end(), [&](const DLHolePtr& h) { return contains(h, entry->pos); });
            // Two streams may need the same hole; the first one erased it, so the second finds
            // nothing and uses up no slot.
            if (it == holes.end()) continue;
            out.push_back(DLSegmentPtr(new DLSegment((*it)->first(), (*it)->last())));
            holes.erase(it);
            if (count-- == 1 || holes.empty()) return;
        }
    }
    int32_t made = 0;
    for (auto it = holes.begin(); it != holes.end() && made < count;) {
        out.push_back(DLSegmentPtr(new DLSegment((*it)->first(), (*it)->last())));
        // erase returns the next element, so the loop has no increment of its own.
        it = holes.erase(it);
        ++made;
    }
}

}  // namespace velora
