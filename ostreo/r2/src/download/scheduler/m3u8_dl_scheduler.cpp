/*
 * Plans which segments of an HLS playlist to download and keeps the running tasks in line with the
 * plan. A pass through adjustSegmentsIfNeeded() first checks whether the playlist is finished,
 * then finds the first missing segment, applies flow control, lays a time window from that segment
 * on, stops tasks outside the window and creates tasks for its holes. Finished and failed tasks
 * feed two sets, downloaded and given-up segments, and planning skips the members of both. The sub
 * scheduler runs after the main pass and calls back through this class.
 */
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostreo/r2/src/download/dns_record.h"
#include "ostreo/r2/src/download/scheduler/m3u8_sub_dl_scheduler.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

// a * b / c without an overflowing product, held at the int64 limits: a
// segment's size comes from a server or a playlist and may be near INT64_MAX.
int64_t m3u8MulDiv(__int128 a, __int128 b, int64_t c) {
    // The divisor must not be zero; callers test the segment size first. Two 64-bit factors cannot
    // overflow the 128-bit product, and the quotient is cut toward zero.
    const __int128 q = a * b / c;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

}  // namespace

M3U8DLScheduler::M3U8DLScheduler(std::shared_ptr<DLInfoProvider> provider, std::shared_ptr<DLStrategyHandler> handler,
                                 std::shared_ptr<const turbo::Clock> clock)
    : DLScheduler(std::move(provider), std::move(handler), std::move(clock)) {
    mCurrentDLStrategyMaxTaskCount = _provider->getConfigMaxTaskCount();
    adjustMaxContinuousTaskErrorCount();
}

M3U8DLScheduler::~M3U8DLScheduler() = default;

bool M3U8DLScheduler::isSubDLSchedulerTaskPaused() {
    return _subScheduler ? _subScheduler->isSubSchedulerTaskPaused() : false;
}

// Only the flow control event returns true; the others update the sets and return false.
bool M3U8DLScheduler::dealWithSpecialEvent(DLEventType type, const DLTaskPtr&, int arg) {
    switch (type) {
        case DLEventTsErased:
            VLOGD("DLEventTsErased %d", arg);
            // The segment's data is gone, so it must leave the set or findNextNeedDownloadTs()
            // would keep skipping it.
            _downloadedTsNos.erase(arg);
            _handler->handleDownloadedTsNosUpdate();
            return false;
        case DLEventHlsOpen:
            // The reader tries the segment again: make it eligible again.
            if (mDownloadErrorTsNos.erase(arg) > 0) {
                mTsErrorCounts[arg] = 0;
                VLOGD("DLEventHlsOpen mDownloadErrorTsNos:%d", arg);
            }
            return false;
        case DLEventSwitchSourceSucceeded:
            // Failures counted against the old source say nothing about the new one, so given-up
            // segments become eligible again and their counts restart.
            mDownloadErrorTsNos.clear();
            mTsErrorCounts.clear();
            return false;
        case DLEventPreciseFlowControl:
            adjustPreciseFlowControl(_provider->getFlowControlLimitMaxTimeMs(),
                                     _provider->getFlowControlLimitMinTimeMs(), findNextNeedDownloadTs());
            return true;
        default:
            return false;
    }
}

void M3U8DLScheduler::adjustSegmentsIfNeeded(DLEventType type) {
    int32_t total = _provider->getM3u8TsCount();
    if (total < 0) return;
    if (checkIfAllM3u8TsDownloadCompletedOrError(total)) {
        VLOGD("adjustSegmentsIfNeeded M3u8TsDownloadCompleted");
        return;
    }
    // The main pass comes first, so the sub scheduler sees the tasks it has just stopped or
    // created.
    adjustMainSchedulerSegments(type, total);
    if (_provider->isPreviewSchedulerEnabled() || _provider->isSpecificDataSchedulerEnabled()) {
        adjustSubSchedulerSegmentIfNeeded(type);
    }
}

void M3U8DLScheduler::adjustSubSchedulerSegmentIfNeeded(DLEventType event) {
    if (!_subScheduler) {
        // Created on first use. The sub scheduler gets a weak pointer because this object owns it,
        // and a shared one would keep both alive. weak_from_this() is empty unless a shared_ptr
        // owns this object.
        _subScheduler =
            std::make_unique<M3U8SubDLScheduler>(_provider, std::weak_ptr<M3U8DLSchedulerHandler>(weak_from_this()));
    }
    _subScheduler->adjustSegmentsIfNeeded(event);
}

// Returns the first segment from the opening one on that is neither downloaded, given up nor a
// placeholder, or total when there is none. With segment 3 opening, 3 and 4 downloaded and 5 given
// up, the result is 6. Segments before the opening one are not looked at.
int32_t M3U8DLScheduler::findNextNeedDownloadTs() {
    int32_t total = _provider->getM3u8TsCount();
    int32_t opening = std::max(_provider->getCurrentOpeningTsNo(), 0);
    for (int32_t ts = opening; ts < total; ++ts) {
        if (_downloadedTsNos.count(ts) == 0 && mDownloadErrorTsNos.count(ts) == 0 &&
            !_provider->isM3u8TsPlaceholder(ts)) {
            return ts;
        }
    }
    VLOGD("after currentReadTsNo:%d, total:%d, downloaded:%zu, error:%zu", opening, total, _downloadedTsNos.size(),
          mDownloadErrorTsNos.size());
    return total;
}

bool M3U8DLScheduler::checkIfAllM3u8TsDownloadCompletedOrError(int32_t total) {
    // A live playlist can still grow, so it never counts as finished.
    if (_provider->isM3u8LiveStream()) return false;
    // Placeholders a live history left in a table that has since ended are
    // no part of what can be fetched.
    int64_t placeholders = 0;
    for (int32_t ts = 0; ts < total; ++ts) {
        if (_provider->isM3u8TsPlaceholder(ts)) ++placeholders;
    }
    auto downloaded = static_cast<int64_t>(_downloadedTsNos.size());
    if (downloaded + placeholders == total) {
        _handler->handleAllM3u8TsDownloadStatus(kM3U8DownloadAllComplete, mDownloadErrorTsNos, 0);
        return true;
    }
    if (downloaded + placeholders + static_cast<int64_t>(mDownloadErrorTsNos.size()) != total) return false;
    // Given-up segments are weighed by playing time, not by number. The tolerance is used as a
    // fraction: 0.25 of a 100000 ms playlist allows 25000 ms, and exactly that much still passes.
    int64_t givenUpMs = 0;
    for (int32_t ts : mDownloadErrorTsNos) givenUpMs += _provider->getM3u8TsDurationMs(ts);
    auto durationMs = static_cast<float>(_provider->getHlsParseDurationMs());
    auto toleratedMs = static_cast<int64_t>(durationMs * _provider->getConfigHlsDlErrorTolerancePercentage());
    M3U8DownloadStatus status =
        givenUpMs > toleratedMs ? kM3U8DownloadTooManyGivenUp : kM3U8DownloadCompleteWithinTolerance;
    _handler->handleAllM3u8TsDownloadStatus(status, mDownloadErrorTsNos, mLastTsError);
    return true;
}

void M3U8DLScheduler::adjustMainSchedulerSegments(DLEventType event, int32_t total) {
    int64_t maxMs = _provider->getFlowControlLimitMaxTimeMs();
    int64_t minMs = _provider->getFlowControlLimitMinTimeMs();
    int32_t next = findNextNeedDownloadTs();
    // True means that enough is buffered or that the level lies between the limits; either way no
    // segment is planned in this pass.
    if (adjustPreciseFlowControl(maxMs, minMs, next)) return;
    adjustMaxTaskCountIfNeeded();

    // Nothing is left from the opening segment on and no flow limit is set, or there is no read
    // position. Free slots then go to holes anywhere in the playlist, including those before the
    // opening segment, except in memory mode.
    if ((next >= total && maxMs < 0) || _provider->getCurrentReadPosition() < 0) {
        VLOGD("findNextNeedDownloadTs rangeStartTsNo:%d", next);
        if (_provider->isMemoryMode()) {
            VLOGD("adjustSegmentsIfNeeded isMemoryMode");
        } else {
            createTasksInRestrict(0, total - 1);
        }
        return;
    }

    int64_t play = getCurrentPlayTimePositionMs();
    int64_t startMs = _provider->getM3u8TsStartMs(next);
    int64_t aheadMs = startMs - play;
    // The window grows with the data already ahead, up to MAX_RANGE_TIME_MS, but never falls below
    // the current buffer need. With 20 s ahead, a need of 5 s and a maximum above 20 s it spans 20
    // s.
    int64_t endMs = startMs + std::max(std::min(aheadMs, MAX_RANGE_TIME_MS), getCurrentNeedBufferTimeMs());
    // Kept within next and total - 1. If next equals total, which a flow limit lets through, the
    // end lies before the start and the loops over the range do nothing.
    int32_t rangeEnd = std::min(std::max(next, _provider->getTsNoByTimeMs(endMs)), total - 1);
    VLOGD("findRangeEndTsNo rangeStartTsNo:%d, rangeEndTsNo:%d, total:%d, downloaded:%zu, error:%zu", next, rangeEnd,
          total, _downloadedTsNos.size(), mDownloadErrorTsNos.size());

    // Must run before findTsFileHolesInRange(), which also adds complete segments to the set but
    // reports none of them; in the other order the handler would not hear of them.
    updateDownloadedTsNos(next, rangeEnd);
    TsNoList holes;
    findTsFileHolesInRange(next, rangeEnd, holes);
    rescheduleIfNeeded(event, aheadMs, next, rangeEnd, total, holes);
    if (mCurrentDLStrategyMaxTaskCount > _provider->getRunningTaskCount(kTaskSchedulerMain)) {
        // Segments of the window that need no fetch. For 10 to 19 with four holes this is 6.
        auto present = static_cast<int32_t>(rangeEnd - next + 1 - static_cast<int32_t>(holes.size()));
        createTasksInRestrict(next, findRestrictEnd(play, next, rangeEnd, present));
    }
    // Each round replaces one bad task, until none is found or the option is off.
    while (restartBadDLTaskIfNeeded()) {
    }
}

void M3U8DLScheduler::adjustMaxTaskCountIfNeeded() {
    int32_t count = _provider->getConfigMaxTaskCount();
    if (count == mCurrentDLStrategyMaxTaskCount) return;
    mCurrentDLStrategyMaxTaskCount = count;
    _handler->handleMaxTaskCountChanged(count);
    // Follows the change of the task count, in the same order as in the constructor.
    adjustMaxContinuousTaskErrorCount();
    VLOGD("mCurrentDLStrategyMaxTaskCount %d", count);
}

void M3U8DLScheduler::updateDownloadedTsNos(int32_t start, int32_t end) {
    bool joined = false;
    for (int32_t ts = start; ts <= end; ++ts) {
        if (_downloadedTsNos.count(ts) > 0 || !_provider->isTsDataComplete(false, ts)) continue;
        _downloadedTsNos.insert(ts);
        _handler->handleTsDownloadedEver(ts);
        joined = true;
    }
    // Sent once after the loop, however many segments joined.
    if (joined) _handler->handleDownloadedTsNosUpdate();
}

// Collects the segments that need a download. One that is complete only when asked with true is
// neither a hole nor added to the downloaded set.
void M3U8DLScheduler::findTsFileHolesInRange(int32_t start, int32_t end, TsNoList& holes) {
    for (int32_t ts = start; ts <= end; ++ts) {
        if (_downloadedTsNos.count(ts) > 0 || mDownloadErrorTsNos.count(ts) > 0) continue;
        // No URL to ask for: a reload may still list it, or the window passes it.
        if (_provider->isM3u8TsPlaceholder(ts)) continue;
        if (_provider->isTsDataComplete(false, ts)) {
            _downloadedTsNos.insert(ts);
        } else if (!_provider->isTsDataComplete(true, ts)) {
            holes.push_back(ts);
        }
    }
}

// Drops the holes that a main task is already fetching, so that they do not claim a second slot.
void M3U8DLScheduler::findTsTaskHolesInRange(const TsNoList& holes, TsNoList& result) {
    std::set<int32_t> fetching;
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) fetching.insert(task->getTsNo());
    for (int32_t ts : holes) {
        if (fetching.count(ts) == 0) result.push_back(ts);
    }
}

void M3U8DLScheduler::rescheduleIfNeeded(DLEventType event, int64_t aheadMs, int32_t start, int32_t end, int32_t total,
                                         const TsNoList& holes) {
    // With enough data ahead, running tasks are left alone even if they lie outside the window.
    // Opening a segment overrides this.
    if (event != DLEventHlsOpenTs && aheadMs > RESCHEDULE_FILLED_TIME_MS_THRESHOLD) return;
    if (start >= total) {
        VLOGD("no need reschedule");
        return;
    }
    int32_t freeSlots = mCurrentDLStrategyMaxTaskCount - _provider->getRunningTaskCount(kTaskSchedulerMain);
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        int32_t ts = task->getTsNo();
        // Skips tasks without a segment, those at or after the range start, and those worth
        // letting finish.
        if (ts < 0 || ts >= start || shouldWaitDownloadCompleted(task)) continue;
        VLOGD("adjustSegmentsIfNeeded rescheduleIfNeeded handleStopDLTask tsNo:%d, tsRangeStart:%d, tsRangeEnd:%d", ts,
              start, end);
        handleStopDLTask(task, false, kStopDLTaskReasonNormal);
        ++freeSlots;
    }
    TsNoList need;
    findTsTaskHolesInRange(holes, need);
    // Frees slots for the holes from the far end: with no free slot, two unserved holes and tasks
    // at 30 and 31 behind a window ending at 19, first 31 and then 30 is stopped. It relies on a
    // stopped task leaving the running list, since the list is read anew each round, and ends at
    // the first task that must stay.
    while (static_cast<int64_t>(need.size()) > freeSlots) {
        DLTaskPtr task = findMaxTsNoTask();
        if (!task || task->getTsNo() <= end || shouldWaitDownloadCompleted(task)) break;
        VLOGD("adjustSegmentsIfNeeded rescheduleIfNeeded handleStopDLTask tsNo:%d, tsRangeStart:%d, tsRangeEnd:%d",
              task->getTsNo(), start, end);
        handleStopDLTask(task, false, kStopDLTaskReasonNormal);
        ++freeSlots;
    }
}

// Returns null when no main task is running, which callers must check.
DLTaskPtr M3U8DLScheduler::findMaxTsNoTask() {
    DLTaskPtr found;
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        if (!found || task->getTsNo() > found->getTsNo()) found = task;
    }
    return found;
}

bool M3U8DLScheduler::restartBadDLTaskIfNeeded() {
    if (!_provider->isConfigBadConnectionAutoKill()) return false;
    DLTaskPtr bad = findBadDLTask();
    if (!bad) return false;
    VLOGD("tsNo %d", bad->getTsNo());
    // The old task is stopped before its replacement is created for the same segment; the local
    // pointer keeps it alive while its number is read again.
    handleStopDLTask(bad, false, kStopDLTaskReasonBadTask);
    _handler->handleCreateM3u8TsDLTask(bad->getTsNo(), kTaskSchedulerMain, nullptr);
    return true;
}

// Returns the last segment for which tasks may be created. The window is extended by 30 percent of
// the segments already present: end 19 with 6 present gives 19 + 1 = 20. Flow control and the
// target cache can only lower that.
int32_t M3U8DLScheduler::findRestrictEnd(int64_t playMs, int32_t start, int32_t end, int32_t present) {
    int32_t restrict = end + static_cast<int32_t>(present * 0.3);
    int64_t maxMs = _provider->getFlowControlLimitMaxTimeMs();
    if (maxMs >= 0) {
        int32_t opening = _provider->getCurrentOpeningTsNo();
        int32_t cap = 0;
        if (maxMs == 0) {
            // A limit of zero ends before the first missing segment, so no task is created unless
            // buffering raises the cap below.
            cap = start - 1;
        } else if (_provider->isConfigHlsCacheControlByOpeningTsNo()) {
            cap = getCacheControlTsNo(opening, maxMs);
        } else {
            cap = _provider->getTsNoByTimeMs(playMs + maxMs);
        }
        if (cap >= 0 && cap < restrict) {
            // While the player is buffering, the opening segment must stay within reach or
            // playback could not resume.
            if (_provider->isBuffering()) cap = std::max(cap, opening);
            restrict = cap;
        }
    }
    int64_t targetMs = getTargetCacheMs();
    if (targetMs > 0) {
        int32_t targetTs = _provider->getTsNoByTimeMs(targetMs);
        if (targetTs > 0 && targetTs < restrict) return targetTs;
    }
    return restrict;
}

// Finds the segment in which targetMs of playable time ends, counted from the reader. Take segment
// 10 half read, 10 s per segment, 2 s buffered and a 20 s target: 18 s are wanted, the rest of 10
// gives 5 s, 11 makes 15 s and 12 makes 25 s, so the result is 12.
int32_t M3U8DLScheduler::getCacheControlTsNo(int32_t tsNo, int64_t targetMs) {
    if (tsNo < 0) return 0;
    int32_t total = _provider->getM3u8TsCount();
    int64_t readPosition = _provider->getCurrentReadPosition();
    int64_t size = _provider->getTsFileSize(tsNo);
    int64_t bufferedMs = std::max<int64_t>(_provider->getBufferDurationUs() / 1000, 0);
    int64_t durationMs = _provider->getM3u8TsDurationMs(tsNo);
    int64_t readMs = 0;
    int64_t restMs = 0;
    // Without a known size the read share cannot be computed, so the whole segment counts as still
    // to come.
    if (size < 1) {
        restMs = durationMs;
    } else if (readPosition <= size) {
        readMs = durationMs * readPosition / size;
        restMs = durationMs - readMs;
    }
    int64_t leftMs = targetMs - bufferedMs;
    int32_t ts = tsNo;
    if (targetMs <= bufferedMs) {
        // The buffer holds more than the target. If the excess is larger than the part already
        // read of this segment, the target ended in the one before: 2 s wanted, 8 s buffered and 5
        // s read give -6 s, below -5 s.
        if (leftMs < -readMs) ts = tsNo - 1;
    } else {
        while (restMs < leftMs && ts < total - 1) {
            ++ts;
            restMs += _provider->getM3u8TsDurationMs(ts);
        }
    }
    return std::min(ts, total - 1);
}

void M3U8DLScheduler::createTasksInRestrict(int32_t start, int32_t end) {
    VLOGD("createTasksInRestrict %d %d", start, end);
    // The window may reach past the playlist; there is nothing to fetch there.
    end = std::min(end, _provider->getM3u8TsCount() - 1);
    // Computed again because the end may differ from that of the planning window.
    TsNoList holes;
    findTsFileHolesInRange(start, end, holes);
    TsNoList need;
    findTsTaskHolesInRange(holes, need);
    createTasksIfNeeded(need);
}

void M3U8DLScheduler::createTasksIfNeeded(const TsNoList& tsNos) {
    if (tsNos.empty()) {
        VLOGD("createTasksIfNeeded tsNos %d", 0);
        return;
    }
    int32_t freeSlots = mCurrentDLStrategyMaxTaskCount - _provider->getRunningTaskCount(kTaskSchedulerMain);
    bool foundComplete = false;
    for (size_t i = 0; i < tsNos.size() && freeSlots >= 1; ++i) {
        int32_t ts = tsNos[i];
        // False means the segment turned out to be downloaded already: it costs no slot but is
        // recorded here. A task taken over from elsewhere does count as a slot.
        if (createTaskIfNotDownloaded(ts)) {
            VLOGD("createTasksIfNeeded %d", ts);
            --freeSlots;
        } else {
            _downloadedTsNos.insert(ts);
            _handler->handleTsDownloadedEver(ts);
            foundComplete = true;
        }
    }
    if (foundComplete) {
        // The first missing segment may have moved, so another planning pass is requested.
        _handler->handleTriggerSchedule(0);
        _handler->handleDownloadedTsNosUpdate();
    }
}

bool M3U8DLScheduler::createTaskIfNotDownloaded(int32_t tsNo) {
    // Key and init section are requested before the download check, since a segment that is
    // already there may still need them.
    _handler->handleDownloadM3u8KeyIfNeeded(tsNo);
    _handler->handleDownloadM3u8InitSectionIfNeeded(tsNo);
    if (_provider->isM3u8TsDownloaded(tsNo)) return false;
    bool adopted = false;
    for (const auto& task : _provider->exportRunningDLTasks()) {
        if (task->getTsNo() != tsNo) continue;
        // A task already fetching this segment is moved to the main scheduler and resumed instead
        // of being doubled. The loop does not stop at the first match.
        task->setTaskScheduler(kTaskSchedulerMain);
        task->pause(false, kDLTaskPauseReasonNone);
        adopted = true;
    }
    if (!adopted) _handler->handleCreateM3u8TsDLTask(tsNo, kTaskSchedulerMain, getRequestParamSet(tsNo));
    return true;
}

std::shared_ptr<RequestParamSet> M3U8DLScheduler::getRequestParamSet(int32_t tsNo) {
    // No entry means the segment has not failed since the counts were last cleared, and null is
    // passed on.
    auto it = mTsErrorCounts.find(tsNo);
    if (it == mTsErrorCounts.end()) return nullptr;
    auto params = std::make_shared<RequestParamSet>();
    int32_t errors = it->second;
    // Requests alternate: after an even number of failures they go out with default parameters,
    // after an odd number with a backup address, if there is one, and without the referer.
    if (errors % 2 == 0) return params;
    // The first failure of a segment rebuilds the record from the current setting. It is shared by
    // all segments, and later odd failures draw on it again.
    if (errors == 1) {
        _backupRecord = std::make_shared<DNSRecord>();
        std::string records = _provider->getSettingOption("rw.instance.backup_dnsrecord");
        if (!records.empty()) _backupRecord->addBackRecord(records);
    }
    if (_backupRecord) {
        std::string address = _backupRecord->getBackRecord(_provider->getTsUrlForRequest(tsNo));
        if (!address.empty()) params->preResolvedAddress = address;
    }
    params->keepReferer = false;
    return params;
}

// Pauses and resumes the main tasks between two limits. With a maximum of 10 s and a minimum of 5
// s, tasks pause at 10 s, stay paused at 7 s and resume below 5 s. Returns true when the caller
// must not plan segments.
bool M3U8DLScheduler::adjustPreciseFlowControl(int64_t maxMs, int64_t minMs, int32_t next) {
    if (maxMs >= 0 && _provider->isEnabledPreciseFlowControl()) {
        int64_t nextCheckBytes = -1;
        int32_t state = checkPlayableDurationState(maxMs, minMs, next, nextCheckBytes);
        bool buffering = _provider->isBuffering();
        if (!buffering && state == kPlayableEnough) {
            mPreciseFlowControlPaused = 1;
            _handler->handlePauseTasks(kTaskSchedulerMain, kDLTaskPauseReasonControl);
            _handler->handleNextCheckPreciseFlowControlDownloadBytes(nextCheckBytes);
            return true;
        }
        // Between the limits running tasks keep their state, which prevents rapid switching, but
        // no new ones are planned.
        if (!buffering && state == kPlayableBetween) {
            _handler->handleNextCheckPreciseFlowControlDownloadBytes(nextCheckBytes);
            return true;
        }
        if (mPreciseFlowControlPaused != 0) {
            mPreciseFlowControlPaused = 0;
            _handler->handleResumeTasks(kTaskSchedulerMain);
        }
        _handler->handleNextCheckPreciseFlowControlDownloadBytes(nextCheckBytes);
        return false;
    }
    if (mPreciseFlowControlPaused != 0) {
        // Flow control was turned off while tasks were paused; without this they would stay
        // paused.
        mPreciseFlowControlPaused = 0;
        _handler->handleResumeTasks(kTaskSchedulerMain);
        _handler->handleNextCheckPreciseFlowControlDownloadBytes(-1);
    }
    return false;
}

// Adds up playable time in order: player buffer, whole segments, rest of the opening one, filled
// part of next. It returns as soon as the maximum is reached and then leaves nextCheckBytes
// untouched.
int32_t M3U8DLScheduler::checkPlayableDurationState(int64_t maxMs, int64_t minMs, int32_t next,
                                                    int64_t& nextCheckBytes) {
    int64_t filledMs = _provider->getBufferDurationUs() / 1000;
    if (filledMs >= maxMs) return kPlayableEnough;
    int32_t opening = _provider->getCurrentOpeningTsNo();
    if (next - 1 > opening) {
        // For opening 3 and next 6 the difference of the end times covers segments 4 and 5;
        // segment 3 is added below by its unread part only.
        filledMs += std::max<int64_t>(0, _provider->getM3u8TsEndMs(next - 1) - _provider->getM3u8TsEndMs(opening));
        if (filledMs >= maxMs) return kPlayableEnough;
    }
    int64_t readPosition = _provider->getCurrentReadPosition();
    if (opening < next) {
        int64_t size = _provider->getTsFileSize(opening);
        int64_t durationMs = _provider->getM3u8TsDurationMs(opening);
        if (size > 0 && size >= readPosition) {
            // The unread share of the opening segment: 1000 bytes lasting 5000 ms with 400 read
            // leave 600 * 5000 / 1000 = 3000 ms.
            filledMs += m3u8MulDiv(static_cast<__int128>(size) - readPosition, durationMs, size);
            if (filledMs >= maxMs) return kPlayableEnough;
        }
    }
    int64_t size = _provider->getTsFileSize(next);
    int64_t durationMs = _provider->getM3u8TsDurationMs(next);
    int64_t filledBytes = _provider->findTsFilledBytePosition(next);
    int64_t addedMs = -1;
    if (size >= 1 && filledBytes >= 1) {
        if (next != opening) {
            addedMs = m3u8MulDiv(durationMs, filledBytes, size);
        } else if (filledBytes > readPosition) {
            // The reader is inside this segment, so only bytes past it count. In the branch above,
            // all filled bytes do.
            addedMs = m3u8MulDiv(durationMs, static_cast<__int128>(filledBytes) - readPosition, size);
        }
        if (addedMs >= 0) {
            filledMs += addedMs;
            if (filledMs >= maxMs) return kPlayableEnough;
        }
    }
    int64_t remainingMs = maxMs - filledMs;
    if (size < 1) {
        nextCheckBytes = size + 1;
    } else if (durationMs <= 0) {
        // A zero-length segment (EXTINF:0) has no byte rate: wait for its end.
        nextCheckBytes = size - filledBytes;
    } else if (durationMs - addedMs >= remainingMs) {
        // Bytes per millisecond times the time still missing: 1000000 bytes over 10000 ms with
        // 3000 ms missing give 100 * 3000 = 300000.
        nextCheckBytes = size / durationMs * remainingMs;
    } else {
        nextCheckBytes = size - filledBytes;
    }
    return filledMs < minMs ? kPlayableTooLittle : kPlayableBetween;
}

void M3U8DLScheduler::dealWithTaskFinished(const DLTaskPtr& task) {
    DLScheduler::dealWithTaskFinished(task);
    if (!task) return;
    int32_t ts = task->getTsNo();
    VLOGD("DLEventTaskFinish taskTsNo %d", ts);
    // A finished task alone is not enough: the segment joins the set only once its data is
    // complete.
    if (ts < 0 || !_provider->isTsDataComplete(false, ts)) return;
    _downloadedTsNos.insert(ts);
    _handler->handleDownloadedTsNosUpdate();
    // A success breaks the run of equal errors that checkDownloadConcurrenceError() counts.
    mContinuousSameErrorCount = 0;
    mContinuousSameError = 0;
    checkIfAllM3u8TsDownloadCompletedOrError(_provider->getM3u8TsCount());
}

void M3U8DLScheduler::dealWithTaskError(const DLTaskPtr& task) {
    if (!task) return;
    int32_t error = task->getErrorCode();
    int32_t ts = task->getTsNo();
    std::string urlIndex = task->getUrlIndex();
    DLScheduler::dealWithTaskError(task);
    // Without a network the segment is simply planned again later.
    if (ts < 0 || isNoNetworkError(error)) return;
    int32_t count = ++mTsErrorCounts[ts];
    VLOGD("urlIndex:%s, error:%d, tsErrorCount:%d", urlIndex.c_str(), error, count);
    // Below the limit the segment stays out of the given-up set and will be planned again. With a
    // limit of 3 the third failure gives it up; a fast error does so at once.
    if (count < mMaxContinuousTaskErrorCount && !isFastError(error)) return;
    mLastTsError = error;
    VLOGD("error %d", error);
    mDownloadErrorTsNos.insert(ts);
    checkDownloadConcurrenceError(ts, error);
    _handler->handleM3U8TsDownloadError(urlIndex, ts, error, task->getOriginUrl());
    checkIfAllM3u8TsDownloadCompletedOrError(_provider->getM3u8TsCount());
}

// Detects a run of segments given up with the same error, which may mean too many parallel
// requests. The fourth in a row reports it, or an earlier one if the run is as long as the number
// of segments not downloaded: with 8 of 10 present, the second is enough. With fewer than two
// tasks allowed it does nothing.
void M3U8DLScheduler::checkDownloadConcurrenceError(int32_t, int32_t error) {
    if (mCurrentDLStrategyMaxTaskCount < 2) return;
    if (mContinuousSameErrorCount >= 1 && error == mContinuousSameError) {
        int32_t before = mContinuousSameErrorCount++;
        int64_t missing =
            static_cast<int64_t>(_provider->getM3u8TsCount()) - static_cast<int64_t>(_downloadedTsNos.size());
        if (before >= 3 || mContinuousSameErrorCount >= missing) {
            // Zero makes the next error start a new run instead of extending this one.
            mContinuousSameErrorCount = 0;
            VLOGD("maby concurrence error,continuous error ts count:%d", before + 1);
            _handler->handleConcurrenceError();
        }
        return;
    }
    mContinuousSameErrorCount = 1;
    mContinuousSameError = error;
}

bool M3U8DLScheduler::isTsDownloaded(int32_t tsNo) { return _downloadedTsNos.count(tsNo) > 0; }

bool M3U8DLScheduler::isTsDownloadError(int32_t tsNo) { return mDownloadErrorTsNos.count(tsNo) > 0; }

bool M3U8DLScheduler::isTsDownloading(int32_t tsNo) {
    auto tasks = _provider->exportRunningDLTasks();
    return std::any_of(tasks.begin(), tasks.end(), [tsNo](const DLTaskPtr& t) { return t->getTsNo() == tsNo; });
}

// Creates the task under the scheduler type the caller gives. False means that the segment was
// already downloaded; it is then recorded and reported, and no task is created.
bool M3U8DLScheduler::handleCreateTask(int32_t tsNo, TaskSchedulerType type) {
    _handler->handleDownloadM3u8KeyIfNeeded(tsNo);
    if (!_provider->isM3u8TsDownloaded(tsNo)) {
        _handler->handleCreateM3u8TsDLTask(tsNo, type, getRequestParamSet(tsNo));
        return true;
    }
    VLOGD("isM3u8TsDownloaded:%d", tsNo);
    _downloadedTsNos.insert(tsNo);
    _handler->handleDownloadedTsNosUpdate();
    _handler->handleTsDownloadedEver(tsNo);
    return false;
}

void M3U8DLScheduler::handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) {
    _handler->handlePauseTasks(type, reason);
}

void M3U8DLScheduler::handleResumeTasks(TaskSchedulerType type) { _handler->handleResumeTasks(type); }

void M3U8DLScheduler::handleTriggerSchedule() { _handler->handleTriggerSchedule(0); }

// Time from the play position to the start of the first missing segment: a start of 30000 ms and a
// position of 12000 ms give 18000. Later segments that are already present do not count.
int64_t M3U8DLScheduler::getFilledTimeMs() {
    return _provider->getM3u8TsStartMs(findNextNeedDownloadTs()) - getCurrentPlayTimePositionMs();
}

void M3U8DLScheduler::handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                                      int64_t value) {
    _handler->handleSubSchedulerStatusChanged(type, status, value);
}

}  // namespace velora
