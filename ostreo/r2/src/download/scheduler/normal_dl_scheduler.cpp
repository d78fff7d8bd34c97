#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/scheduler/large_interleaved_av_dl_strategy.h"
#include "ostreo/r2/src/download/scheduler/normal_sub_dl_scheduler.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {
constexpr int64_t kNormalInt64Max = std::numeric_limits<int64_t>::max();

bool normalIsHttpStatusError(int32_t e) { return e >= 400 && e <= 599; }

// One past an inclusive end; an open end (-1) reaches past every position.
int64_t normalCoverageEnd(int64_t readEnd) {
    if (readEnd < 0 || readEnd == kNormalInt64Max) return kNormalInt64Max;
    return readEnd + 1;
}
}  // namespace

struct NormalDLScheduler::PlanState {
    int64_t maxMs = -1;
    int64_t minMs = -1;
    int64_t length = 0;
    int64_t nextFill = 0;
    int64_t nextFillTimeMs = 0;
    int64_t play = 0;
    int64_t filledMs = 0;
};

NormalDLScheduler::NormalDLScheduler(std::shared_ptr<DLInfoProvider> provider,
                                     std::shared_ptr<DLStrategyHandler> handler,
                                     std::shared_ptr<const turbo::Clock> clock)
    : DLScheduler(std::move(provider), std::move(handler), std::move(clock)) {
    initCurrentDLStrategyMaxTaskCount();
    if (_provider->getSupportRangeDetectResult() == 0) _detector.notifyNotSupportRangeRequest();
}

NormalDLScheduler::~NormalDLScheduler() {
    _largeInterleavedStrategy.reset();
    _subScheduler.reset();
}

bool NormalDLScheduler::isSubDLSchedulerTaskPaused() {
    return _subScheduler != nullptr && _subScheduler->isSubSchedulerTaskPaused();
}

// ---- task count ----

void NormalDLScheduler::initCurrentDLStrategyMaxTaskCount() {
    // A configured maximum below 1 would leave no slot at all.
    int32_t configured = std::max(1, _provider->getConfigMaxTaskCount());
    int32_t count = 1;
    if (dl::URLUtils::isM3u8Url(_provider->getUrl()) || _provider->getSupportRangeDetectResult() == 0) {
        mForceOneTask = 1;
        VLOGI("isM3u8Url");
    } else if (_provider->getCurrentReadPosition() < 0) {
        count = configured;
    } else if (_provider->isNeedStartMultiTaskAtTheBeginning()) {
        count = configured;
    } else if (_provider->isStreamInfoParsed()) {
        int64_t length = _provider->getFileContentLength();
        int64_t duration = _provider->getDurationMs();
        bool single = mForceOneTask != 0 || !_provider->isSupportKeepAlive() ||
                      (length > 0 && length < _provider->getMultiTaskFileSizeThreshold()) ||
                      (duration > 0 && duration < _provider->getMultiTaskDurationMsThreshold());
        count = single ? 1 : configured;
        VLOGI("initCurrentDLStrategyMaxTaskCount isMoovParsed %d ", 1);
    } else {
        mIsWaitingInfoForAdjustMaxTaskCount = true;
    }
    mCurrentDLStrategyMaxTaskCount = count;
    _handler->handleMaxTaskCountChanged(count);
    adjustMaxContinuousTaskErrorCount();
}

bool NormalDLScheduler::adjustMaxTaskCountIfNeeded(DLEventType event) {
    if (event == DLEventStreamInfoParsed) mIsWaitingInfoForAdjustMaxTaskCount = false;
    if (mCurrentDLStrategyMaxTaskCount == 1) {
        if (mForceOneTask != 0) return false;
        int64_t length = _provider->getFileContentLength();
        int64_t duration = _provider->getDurationMs();
        if (!_provider->isSupportKeepAlive() || (length > 0 && length < _provider->getMultiTaskFileSizeThreshold()) ||
            (duration >= 1 && duration < _provider->getMultiTaskDurationMsThreshold())) {
            mForceOneTask = 1;
            return false;
        }
    }
    int32_t count =
        std::max(1, std::min(_provider->getDetectMaxSupportTaskCount(), _provider->getConfigMaxTaskCount()));
    if (count == mCurrentDLStrategyMaxTaskCount || mIsWaitingInfoForAdjustMaxTaskCount) return false;
    mCurrentDLStrategyMaxTaskCount = count;
    _handler->handleMaxTaskCountChanged(count);
    adjustMaxContinuousTaskErrorCount();
    VLOGI("adjustMaxTaskCountIfNeeded %d", count);
    return true;
}

// ---- events ----

bool NormalDLScheduler::dealWithSpecialEvent(DLEventType type, const DLTaskPtr& task, int /*arg*/) {
    switch (type) {
        case DLEventTaskNormalHeader:
            dealWithTaskNormalHeader(task);
            return false;
        case DLEventNotSupportRangeRquest:
            dealWithNotSupportRangeRequest();
            return false;
        case DLEventPreciseFlowControl: {
            PlanState s = readPlanState();
            adjustPreciseFlowControl(s.maxMs, s.minMs, s.play, s.nextFill, s.filledMs);
            return true;
        }
        default:
            return false;
    }
}

void NormalDLScheduler::adjustSegmentsIfNeeded(DLEventType type) {
    if (dealHttpLiveStreamIfNeeded(type)) return;
    if (_provider->isBuffering()) {
        if (_provider->isPausedSinceCacheFullInMobile()) {
            mResumeTaskWhenBufferingCount.fetch_add(1);
            _handler->handleResumeTaskIfPausedByCacheFullInMobile();
        }
        _handler->handleResumeTaskIfPausedByDLBufferLimit();
    }
    adjustMainSchedulerSegmentsIfNeeded(type);
    if (_provider->isPreviewSchedulerEnabled()) adjustSubSchedulerSegmentIfNeeded(type);
}

void NormalDLScheduler::adjustSubSchedulerSegmentIfNeeded(DLEventType event) {
    if (!_subScheduler) {
        _subScheduler = std::make_shared<NormalSubDLScheduler>(
            _provider, std::static_pointer_cast<NormalDLSchedulerHandler>(weak_from_this().lock()), _moofParser);
    }
    _subScheduler->adjustSegmentsIfNeeded(event);
}

NormalDLScheduler::PlanState NormalDLScheduler::readPlanState() {
    PlanState s;
    s.maxMs = _provider->getFlowControlLimitMaxTimeMs();
    s.minMs = _provider->getFlowControlLimitMinTimeMs();
    s.length = _provider->getFileContentLength();
    s.nextFill = _provider->findNextFillBytePosition(s.length);
    s.nextFillTimeMs = _provider->getTimePositionMsByBytePosition(s.nextFill);
    s.play = _provider->getCurrentPlayTimePositionMs();
    s.filledMs = _provider->getCurrentReadPosition() < s.nextFill ? s.nextFillTimeMs - s.play : 0;
    return s;
}

// ---- planning pass ----

int64_t NormalDLScheduler::segmentSizeForRange(int64_t rangeLength) {
    int64_t count = taskCountForDivision();
    int64_t perTask = rangeLength / count + (rangeLength % count > 0 ? 1 : 0);
    int64_t size = std::max(perTask, mMinSegmentSize);
    int64_t configured = _provider->getConfigSegmentSize();
    if (configured > 0) size = std::min(size, configured);
    return size;
}

void NormalDLScheduler::adjustMainSchedulerSegmentsIfNeeded(DLEventType event) {
    initLargeInterleavedAVDLStrategyIfNeeded();
    if (_largeInterleavedStrategy) {
        _largeInterleavedStrategy->adjustSegmentsIfNeeded(event);
        return;
    }
    PlanState s = readPlanState();
    if (adjustPreciseFlowControl(s.maxMs, s.minMs, s.play, s.nextFill, s.filledMs)) return;

    int32_t oldCount = mCurrentDLStrategyMaxTaskCount;
    bool changed = adjustMaxTaskCountIfNeeded(event);

    if (s.length > 0 && s.nextFill >= s.length && s.maxMs < 0) {
        if (_provider->isMemoryMode()) {
            VLOGI("adjustSegmentsIfNeeded isMemoryMode");
        } else {
            createTasksInRestrict(0, isOnlyAllowSingleTask() ? s.length : kRestoreGapSegmentSize, s.length);
        }
        if (_provider->isBuffering()) ++mReturnByCacheControlCount;
        return;
    }

    int64_t rangeEnd = findRangeEndPosition(s.play, s.nextFill, s.nextFillTimeMs, s.length);
    if (rangeEnd != -1 && rangeEnd < s.nextFill) {
        int64_t target = _provider->getTargetDownloadSize();
        if (target > 0 && _provider->getDownloadMediaBytes() >= target) {
            VLOGI("adjustSegmentsIfNeeded handleTargetDownloadSizeCompleted");
            _handler->handleTargetDownloadSizeCompleted();
        }
        if (_provider->isBuffering()) ++mReturnByTargetSizeCount;
        return;
    }

    // The end may come from the media's sample table: up to INT64_MAX.
    int64_t rangeLength = dlSaturatingAdd(rangeEnd - s.nextFill, 1);
    int64_t segmentSize = segmentSizeForRange(rangeLength);
    if (changed) adjustTaskIfMaxTaskCountChanged(oldCount, segmentSize);

    DLHoleList holes;
    _provider->findFileHolesInRange(s.nextFill, rangeEnd, holes);
    rescheduleIfNeeded(event, s.filledMs, s.nextFill, rangeEnd, s.length, holes);

    int64_t holeBytes = 0;
    for (const auto& hole : holes) holeBytes = dlSaturatingAdd(holeBytes, hole->getByteLength());

    if (mCurrentDLStrategyMaxTaskCount > _provider->getRunningTaskCount(kTaskSchedulerMain)) {
        int64_t restrictEnd = findRestrictEnd(s.play, s.nextFill, rangeEnd, rangeLength - holeBytes);
        createTasksInRestrict(s.nextFill, segmentSize, restrictEnd);
    }
    if (mTaskErrorCount <= 3) {
        while (restartBadDLTaskIfNeeded()) {
        }
        while (mCurrentDLStrategyMaxTaskCount > _provider->getRunningTaskCount(kTaskSchedulerMain) &&
               segmentOtherTaskIfNeeded(rangeEnd, holeBytes)) {
        }
    }
}

int64_t NormalDLScheduler::findRangeEndPosition(int64_t play, int64_t nextFill, int64_t nextFillTimeMs,
                                                int64_t length) {
    int64_t target = _provider->getTargetDownloadSize();
    if (target > 0) {
        int64_t downloaded = _provider->getDownloadMediaBytes();
        int64_t end = nextFill - 1;
        if (target > downloaded) {
            end = dlSaturatingAdd(nextFill, target - downloaded) - 1;
            if (length > 0) end = std::min(end, length - 1);
        }
        if (end > 0) return end;
    }
    if (isOnlyAllowSingleTask()) return std::max<int64_t>(length, 0) - 1;
    if (length > 0 && _provider->getCurrentReadPosition() < 0 && _provider->isHlsParseFinished()) return length - 1;
    bool parsed = _provider->isStreamInfoParsed();
    if (parsed) {
        int64_t ahead = std::max(std::min(nextFillTimeMs - play, MAX_RANGE_TIME_MS), getCurrentNeedBufferTimeMs());
        int64_t position = _provider->getBytePositionByTimePositionMs(dlSaturatingAdd(nextFillTimeMs, ahead));
        if (position > 0) {
            if (position >= nextFill || (length > 0 && nextFill >= length)) return position;
            // Coarse index entries can map the end below the byte the reader
            // waits for; a range ending there plans no task and nothing else
            // wakes the reader, so reach ahead by bytes instead.
            int64_t end = dlSaturatingAdd(nextFill, int64_t{mCurrentDLStrategyMaxTaskCount} * mMinSegmentSize) - 1;
            return length > 0 ? std::min(end, length - 1) : end;
        }
    }
    int64_t reach = dlSaturatingAdd(nextFill, int64_t{mCurrentDLStrategyMaxTaskCount} * mMinSegmentSize);
    int64_t end = reach - 1;
    if (!parsed && reach <= kUnknownInfoRangeLimit) mUnknownInfoRangeEnd = end;
    return end;
}

int64_t NormalDLScheduler::findRestrictEnd(int64_t play, int64_t nextFill, int64_t rangeEnd, int64_t presentBytes) {
    if (_provider->getTargetDownloadSize() > 0 || isOnlyAllowSingleTask()) return rangeEnd;
    int64_t end = dlSaturatingAdd(rangeEnd, static_cast<int64_t>(static_cast<double>(presentBytes) * 0.3));
    int64_t maxMs = _provider->getFlowControlLimitMaxTimeMs();
    if (maxMs >= 0) {
        int64_t cap =
            maxMs > 0 ? _provider->getBytePositionByTimePositionMs(dlSaturatingAdd(play, maxMs)) : nextFill - 1;
        if (cap >= 1 && cap < end) {
            bool behindReader = cap <= _provider->getCurrentReadPosition() && _provider->isBuffering();
            if (!behindReader) {
                VLOGD("cacheControl");
                end = cap;
            }
        }
    }
    int64_t targetMs = _provider->getTargetCacheMs();
    if (targetMs >= 1) {
        int64_t position = _provider->getBytePositionByTimePositionMs(targetMs);
        if (position > 0) end = std::min(end, position);
    }
    return end;
}

void NormalDLScheduler::createTasksInRestrict(int64_t start, int64_t segmentSize, int64_t restrictEnd) {
    int32_t freeSlots = mCurrentDLStrategyMaxTaskCount - _provider->getRunningTaskCount(kTaskSchedulerMain);
    if (freeSlots <= 0) return;
    DLHoleList holes;
    _provider->findFileHolesInRange(start, dlSaturatingAdd(restrictEnd, segmentSize), holes);
    if (createDLTaskWhenNotSupportRangeRequestIfNeeded(holes)) return;
    if (restrictEnd == -1 && isOnlyAllowSingleTask()) {
        if (_provider->isDetectingSupportRangeButNotSupportConcurrent() && start == 0) {
            createDLTask(0, mMinSegmentSize, false);
        } else {
            createDLTask(start, -1, false);
        }
        return;
    }
    DLHoleList taskHoles;
    findTaskHolesInRange(holes, taskHoles, kTaskSchedulerNone);
    if (taskHoles.empty() || taskHoles.front()->first() > restrictEnd) return;
    DLSegmentList segments;
    createSegmentsByTaskHoles(freeSlots, segmentSize, taskHoles, segments);
    for (const auto& segment : segments) {
        if (segment->start > restrictEnd) break;
        VLOGD("createTasksInRestrict restrictEnd %lld start %lld end %lld length %lld",
              static_cast<long long>(restrictEnd), static_cast<long long>(segment->start),
              static_cast<long long>(segment->end), static_cast<long long>(segment->end - segment->start + 1));
        if (createDLTask(segment->start, segment->end, false) != 0) break;
    }
}

void NormalDLScheduler::rescheduleIfNeeded(DLEventType event, int64_t filledMs, int64_t start, int64_t rangeEnd,
                                           int64_t length, const DLHoleList& holes) {
    bool seekLike = event == DLEventStreamInfoParsed || event == DLEventSeek || event == DLEventUnexpectedSeek;
    if (rangeEnd == -1) return;
    if (!seekLike && filledMs > RESCHEDULE_FILLED_TIME_MS_THRESHOLD) return;
    if (length >= 1 && start >= length) {
        VLOGD("no need reschedule");
        return;
    }
    if (_provider->getSupportRangeDetectResult() == 0) return;

    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        int64_t limit = start - task->getContinueReadToleranceWhenReschedule();
        if (task->curReadPosition() >= limit) continue;
        if (checkNeedKeepTaskExceptNormalSeekWhenReschedule(task, event)) continue;
        VLOGI("adjustSegmentsIfNeeded rescheduleIfNeeded stopTask  readStartPosition %lld readEndPosition %lld",
              static_cast<long long>(task->readStartPosition()), static_cast<long long>(task->readEndPosition()));
        handleStopDLTask(task, true, kStopDLTaskReasonNormal);
    }

    DLHoleList uncovered;
    findTaskHolesInRange(holes, uncovered, kTaskSchedulerNone);
    auto need = static_cast<int64_t>(uncovered.size());
    int64_t farEnd = dlSaturatingAdd(dlSaturatingAdd(rangeEnd, rangeEnd), -start);
    DLTaskPtr lastStopped;
    while (true) {
        DLTaskPtr task = findMaxReadPositionTask();
        // A manager that keeps a stopped task listed must not spin this loop.
        if (!task || task == lastStopped) break;
        int64_t p = task->curReadPosition();
        bool beyond = p > dlSaturatingAdd(rangeEnd, 1) && p > mUnknownInfoRangeEnd;
        int64_t freeSlots = mCurrentDLStrategyMaxTaskCount - _provider->getRunningTaskCount(kTaskSchedulerMain);
        bool candidate =
            (beyond && p > farEnd) || (beyond && need > freeSlots) ||
            (!beyond && need > freeSlots && isOnlyAllowSingleTask() && task->getProcessingPosition() - 1 > start);
        if (!candidate || checkNeedKeepTaskExceptNormalSeekWhenReschedule(task, event)) break;
        VLOGI(
            "adjustSegmentsIfNeeded rescheduleIfNeeded exceed range notifyTaskStop  readStartPosition %lld "
            "readEndPosition %lld avaliableCount %d needCount %d",
            static_cast<long long>(task->readStartPosition()), static_cast<long long>(task->readEndPosition()),
            static_cast<int>(freeSlots), static_cast<int>(need));
        handleStopDLTask(task, true, kStopDLTaskReasonNormal);
        lastStopped = task;
    }
}

bool NormalDLScheduler::adjustPreciseFlowControl(int64_t maxMs, int64_t minMs, int64_t play, int64_t nextFill,
                                                 int64_t filledMs) {
    if (_largeInterleavedStrategy) return false;
    if (maxMs >= 0 && _provider->isEnabledPreciseFlowControl()) {
        int64_t buffered = std::max<int64_t>(filledMs, 0) + _provider->getBufferDurationUs() / 1000;
        bool result = false;
        if (_provider->isBuffering() || (buffered < maxMs && buffered < minMs)) {
            if (mPreciseFlowControlPaused != 0) {
                mPreciseFlowControlPaused = 0;
                _handler->handleResumeTasks(kTaskSchedulerMain);
            }
        } else if (buffered < maxMs) {
            result = true;
        } else {
            mPreciseFlowControlPaused = 1;
            _handler->handlePauseTasks(kTaskSchedulerMain, kDLTaskPauseReasonControl);
            result = true;
        }
        int64_t next = -1;
        if (mPreciseFlowControlPaused == 0) {
            next = _provider->getBytePositionByTimePositionMs(dlSaturatingAdd(play, maxMs)) - nextFill;
        }
        _handler->handleNextCheckPreciseFlowControlDownloadBytes(next);
        return result;
    }
    if (mPreciseFlowControlPaused != 0) {
        mPreciseFlowControlPaused = 0;
        _handler->handleResumeTasks(kTaskSchedulerMain);
        _handler->handleNextCheckPreciseFlowControlDownloadBytes(-1);
    }
    return false;
}

void NormalDLScheduler::adjustTaskIfMaxTaskCountChanged(int32_t oldCount, int64_t segmentSize) {
    if (mCurrentDLStrategyMaxTaskCount == 1) {
        VLOGI("adjustTaskIfMaxTaskCountChanged stopAllTasks");
        _handler->handleStopAllTasks();
        return;
    }
    if (oldCount != 1) return;
    DLTaskList tasks = _provider->exportRunningDLTasks(kTaskSchedulerMain);
    if (tasks.size() != 1) return;
    const DLTaskPtr& task = tasks.front();
    int64_t current = task->curReadPosition();
    double seconds = static_cast<double>(task->getCostTimeMsBeforeResponse()) / 1000.0 + 3.0;
    double aheadBytes = seconds * static_cast<double>(task->getRecentSpeedAfterConnect(3000, false));
    int64_t ahead = aheadBytes >= 9.2e18 ? kNormalInt64Max : static_cast<int64_t>(aheadBytes);
    int64_t minimum = _provider->isT3Happened() ? 2 * segmentSize : getBitRate() / 8 * 5;
    int64_t softEnd = dlSaturatingAdd(current, std::max(ahead, minimum));
    int64_t length = _provider->getFileContentLength();
    // With an unknown length there is nothing to cap by; -1 would reopen the end.
    if (length > 0) softEnd = std::min(length - 1, softEnd);
    VLOGI("adjustTaskIfMaxTaskCountChanged targetSoftEnd %lld %lld", static_cast<long long>(softEnd),
          static_cast<long long>(current));
    task->setSoftRangeEnd(softEnd);
}

void NormalDLScheduler::dealWithNotSupportRangeRequest() {
    if (!_provider->isAllowNoRangeRequest()) {
        _handler->handleStopAllTasks();
        _handler->handleNormalError(velora::status::kDLErrorNoRangeForbidden);
        VLOGE("NS_NO_RANGE_REQUEST_FORBID_ERROR");
        return;
    }
    if (mCurrentDLStrategyMaxTaskCount >= 2) {
        VLOGI("DLEventNotSupportRangeRquest multitask  handleStopAllTasks ");
        _handler->handleStopAllTasks();
    } else if (mCurrentDLStrategyMaxTaskCount == 1) {
        DLTaskList tasks = _provider->exportRunningDLTasks(kTaskSchedulerMain);
        bool wholeFileTask =
            tasks.size() == 1 && tasks.front()->readStartPosition() < 1 && tasks.front()->readEndPosition() < 1;
        if (tasks.size() >= 2 || (tasks.size() == 1 && !wholeFileTask)) {
            VLOGI("DLEventNotSupportRangeRquest signleitask  handleStopAllTasks");
            _handler->handleStopAllTasks();
        }
    }
    VLOGI("DLEventNotSupportRangeRquest force one task");
    mCurrentDLStrategyMaxTaskCount = 1;
    mForceOneTask = 1;
    _detector.notifyNotSupportRangeRequest();
}

void NormalDLScheduler::dealWithTaskNormalHeader(const DLTaskPtr& task) {
    if (!task) return;
    if (task->isFromSecondSegment()) {
        if (DLTaskPtr parent = findParentTask(task)) parent->setSecondSegmenting(false);
    }
    if (task->getSchedulerType() != kTaskSchedulerSub) return;
    int64_t end = task->readEndPosition();
    for (const auto& main : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        if (main->curReadPosition() < end && (main->readEndPosition() < 0 || main->readEndPosition() > end)) {
            main->setSoftRangeEnd(task->readStartPosition() - 1);
            break;
        }
    }
}

bool NormalDLScheduler::dealHttpLiveStreamIfNeeded(DLEventType /*event*/) {
    if (!_provider->isHttpLiveSingleStream()) return false;
    int64_t retry = _provider->getReadFrameRetryCount();
    if (_provider->getRunningTaskCount() == 0 && retry != mLastReadFrameRetryCount) {
        mLastReadFrameRetryCount = retry;
        createDLTask(0, -1, false);
    }
    if (mLastReadFrameRetryCount != 0 && retry == 0) mLastReadFrameRetryCount = 0;
    if (_provider->isBuffering()) {
        if (DLTaskPtr bad = findBadDLTask()) bad->forceError(velora::status::kDLTaskErrorBadTask);
    }
    return true;
}

void NormalDLScheduler::initLargeInterleavedAVDLStrategyIfNeeded() {
    bool allowed = _provider->isLargeInterleavedAVOptimizeEnabled() && !_provider->isMemoryMode() &&
                   _provider->getSupportRangeDetectResult() != 0 && !mLargeInterleavedAVInitFailed;
    if (!allowed) {
        _largeInterleavedStrategy.reset();
        return;
    }
    if (_largeInterleavedStrategy) return;
    if (_provider->getMovType() > 1 || _provider->getMaxVideoAudioPositionDelta() < 1 ||
        _provider->getUnexpectedSeekCount() < 3) {
        return;
    }
    _largeInterleavedStrategy = std::make_unique<LargeInterleavedAVDLStrategy>(*this, _provider, _handler);
    if (!_largeInterleavedStrategy->init()) {
        mLargeInterleavedAVInitFailed = true;
        _largeInterleavedStrategy.reset();
    }
}

// ---- working helpers ----

void NormalDLScheduler::findTaskHolesInRange(const DLHoleList& holes, DLHoleList& out, TaskSchedulerType type) {
    DLTaskList tasks =
        type == kTaskSchedulerNone ? _provider->exportRunningDLTasks() : _provider->exportRunningDLTasks(type);
    // Read each task once: the walk below visits them once per hole.
    struct Span {
        int64_t from;
        int64_t end;
    };
    std::vector<Span> spans;
    spans.reserve(tasks.size());
    for (const auto& task : tasks) spans.push_back({task->getProcessingPosition(), task->readEndPosition()});
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    size_t firstLive = 0;
    int64_t previousStart = std::numeric_limits<int64_t>::min();
    for (const auto& hole : holes) {
        // Holes usually come in order: tasks ended before this one ended
        // before every later hole too.
        if (hole->first() < previousStart) firstLive = 0;
        previousStart = hole->first();
        while (firstLive < spans.size() && spans[firstLive].end >= 0 && spans[firstLive].end < hole->first()) {
            ++firstLive;
        }
        int64_t cursor = hole->first();
        for (size_t i = firstLive; i < spans.size(); ++i) {
            const Span& span = spans[i];
            if (span.from > hole->last()) break;
            // An open end (-1) is no end: such a task covers everything after it.
            if (span.end >= 0 && span.end < hole->first()) continue;
            if (span.from > cursor) out.push_back(makeDLHole(cursor, span.from - 1));
            // Tasks nested in an earlier one must not move the cursor back.
            cursor = std::max(cursor, normalCoverageEnd(span.end));
            if (cursor == kNormalInt64Max) break;
        }
        if (cursor <= hole->last()) out.push_back(makeDLHole(cursor, hole->last()));
    }
}

void NormalDLScheduler::createSegmentsByTaskHoles(int32_t count, int64_t segmentSize, const DLHoleList& holes,
                                                  DLSegmentList& out) const {
    if (count < 1 || holes.empty()) return;
    int32_t made = 0;
    for (const auto& hole : holes) {
        int64_t length = hole->getByteLength();
        // A size below 1 would cut nothing: take the hole whole.
        int64_t size = segmentSize >= 1 ? segmentSize : length;
        auto pieces = static_cast<int64_t>(std::ceil(static_cast<double>(length) / static_cast<double>(size)));
        for (int64_t k = 0; k < pieces; ++k) {
            int64_t from = dlSaturatingAdd(hole->first(), k * size);
            if (from > hole->last()) break;
            int64_t to = std::min(hole->last(), dlSaturatingAdd(from, size - 1));
            VLOGD("segmentHole DLSegment start %lld end %lld length %lld holeStart %lld holeEnd %lld expectSize %lld",
                  static_cast<long long>(from), static_cast<long long>(to), static_cast<long long>(to - from + 1),
                  static_cast<long long>(hole->first()), static_cast<long long>(hole->last()),
                  static_cast<long long>(size));
            out.push_back(DLSegmentPtr(new DLSegment(from, to)));
            if (++made >= count) return;
        }
    }
}

int NormalDLScheduler::createDLTask(int64_t start, int64_t end, bool fromSecondSegment) {
    int result = _handler->handleCreateNormalDLTask(start, end, fromSecondSegment, kTaskSchedulerMain);
    VLOGD("NormalDLScheduler createDLTask rangeStart %lld rangeEnd %lld", static_cast<long long>(start),
          static_cast<long long>(end));
    return result;
}

bool NormalDLScheduler::createDLTaskWhenNotSupportRangeRequestIfNeeded(const DLHoleList& holes) {
    if (_provider->getSupportRangeDetectResult() != 0) return false;
    if (!holes.empty()) {
        VLOGI("NotSupportRangeRequest");
        createDLTask(-1, -1, false);
    }
    return true;
}

bool NormalDLScheduler::restartBadDLTaskIfNeeded() {
    if (!_provider->isConfigBadConnectionAutoKill()) return false;
    if (_provider->getDownloadMediaBytes() > 0 && _provider->getSupportRangeDetectResult() != 1) return false;
    DLTaskPtr bad = findBadDLTask();
    if (!bad) return false;
    int64_t current = bad->curReadPosition();
    int64_t end = bad->readEndPosition();
    VLOGW(
        "checkIsBadTask  endPosition %lld isConnectTimeout %d isReadTimeout %d getReadTimeMs %lld "
        "getAverageSpeedAfterConnect %lld",
        static_cast<long long>(end), bad->isConnectTimeout() ? 1 : 0, bad->isReadTimeout() ? 1 : 0,
        static_cast<long long>(bad->getReadTimeMs()),
        static_cast<long long>(bad->getRecentSpeedAfterConnect(3000, true)));
    handleStopDLTask(bad, false, kStopDLTaskReasonBadTask);
    createDLTask(current, end, false);
    return true;
}

bool NormalDLScheduler::segmentOtherTaskIfNeeded(int64_t rangeEnd, int64_t holeBytes) {
    int64_t minimum = std::max(3 * (holeBytes / taskCountForDivision()), 2 * mMinSegmentSize);
    DLTaskPtr chosen;
    int64_t chosenRemaining = 0;
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        int64_t remaining = std::min(task->readEndPosition(), rangeEnd) - task->curReadPosition();
        int64_t speed = task->getRecentSpeedAfterConnect(3000, false);
        if (remaining < 1 || speed <= 0 || remaining / speed < 5 || remaining <= minimum) continue;
        if (!chosen || remaining > chosenRemaining) {
            chosen = task;
            chosenRemaining = remaining;
        }
    }
    if (!chosen || chosen->isSecondSegmenting()) return false;
    int64_t end = chosen->readEndPosition();
    int64_t current = chosen->curReadPosition();
    VLOGD("segmentOtherTaskIfNeeded readStartPosition %lld:", static_cast<long long>(chosen->readStartPosition()));
    int64_t middle = current + (end - current) / 2;
    chosen->setSoftRangeEnd(middle);
    chosen->setSecondSegmenting(true);
    createDLTask(middle + 1, end, true);
    return true;
}

bool NormalDLScheduler::checkNeedKeepTaskExceptNormalSeekWhenReschedule(const DLTaskPtr& task, DLEventType event) {
    if (event == DLEventSeek) return false;
    int64_t keepUs = _provider->getMaxKeepTaskTimeUsWhenUnexpectedSeek();
    if (keepUs < 1) return false;
    if (!_provider->isStreamInfoParsed() || _provider->getUnexpectedSeekCount() < 2) return false;
    int64_t readMs = task->getReadTimeMs();
    if (readMs < 0) return false;
    int64_t waited = readMs > kNormalInt64Max / 1000 ? kNormalInt64Max : readMs * 1000;
    int64_t limit = std::min(keepUs, task->getPredictReconnectTimeUs());
    if (limit <= waited) {
        waited = task->getReadDurationUsAfterReuse();
        if (waited < 1 || limit <= waited) return false;
    }
    _handler->handleTriggerSchedule(limit - waited);
    return true;
}

DLTaskPtr NormalDLScheduler::findMaxReadPositionTask() {
    DLTaskPtr best;
    for (const auto& task : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        int64_t p = task->curReadPosition();
        if (p > 0 && (!best || p > best->curReadPosition())) best = task;
    }
    return best;
}

DLTaskPtr NormalDLScheduler::findParentTask(const DLTaskPtr& task) {
    for (const auto& candidate : _provider->exportRunningDLTasks(kTaskSchedulerMain)) {
        if (candidate == task) continue;
        int64_t soft = candidate->getSoftRangeEnd();
        if (soft <= 0 || soft + 1 != task->readStartPosition()) continue;
        int64_t origin = candidate->getOriginRangeEnd();
        if (origin == -1 || (task->getOriginRangeEnd() >= 0 && origin >= task->getOriginRangeEnd())) return candidate;
    }
    return nullptr;
}

// ---- task accounting ----

void NormalDLScheduler::dealWithTaskFinished(const DLTaskPtr& task) {
    DLScheduler::dealWithTaskFinished(task);
    mContinuousTaskErrorCount = 0;
}

void NormalDLScheduler::dealWithTaskError(const DLTaskPtr& task) {
    if (!task) return;
    int32_t error = task->getErrorCode();
    bool parentError = normalIsHttpStatusError(error) || error == velora::status::kDLTaskErrorFileReplaced ||
                       error == velora::status::kDLTaskErrorRangeIgnored;
    if (task->isFromSecondSegment() && parentError) {
        if (DLTaskPtr parent = findParentTask(task)) {
            VLOGD("secondSegment error errorCode:%d, readEndPosition:%lld", error,
                  static_cast<long long>(task->readEndPosition()));
            parent->setSoftRangeEnd(task->readEndPosition());
            parent->setSecondSegmenting(false);
            ++mTaskErrorCount;
            _handler->handleSecondSegmentError(error);
            DLScheduler::dealWithTaskError(task);
            return;
        }
        DLScheduler::dealWithTaskError(task);
    } else {
        DLScheduler::dealWithTaskError(task);
        if (error == velora::status::kDLTaskErrorIntercepted) {
            _handler->handleNormalError(velora::status::kDLTaskErrorIntercepted);
            return;
        }
    }
    if (task->readStartPosition() < 0 && task->curReadPosition() > 0) error = velora::status::kDLTaskErrorNoRangeFailed;
    if (_provider->isHttpLiveSingleStream()) {
        _handler->handleNormalError(error);
        return;
    }
    if (isNoNetworkError(error)) {
        VLOGI("isNoNetworkError %d", error);
        return;
    }
    if (error == velora::status::kDLTaskErrorCausedByControl) {
        VLOGI("flowcontrol caused error");
        return;
    }
    ++mContinuousTaskErrorCount;
    if (mContinuousTaskErrorCount < mMaxContinuousTaskErrorCount && !isFastError(error)) return;
    if (_handler->tryChangeUrlWhenErrorIfNeeded(error)) return;
    VLOGW("handleError");
    _handler->handleNormalError(error);
}

// ---- sub-scheduler face ----

bool NormalDLScheduler::handleCreateTask(int64_t start, int64_t end, TaskSchedulerType /*type*/) {
    return _handler->handleCreateNormalDLTask(start, end, false, kTaskSchedulerSub) == 0;
}

void NormalDLScheduler::handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) {
    _handler->handlePauseTasks(type, reason);
}

void NormalDLScheduler::handleResumeTasks(TaskSchedulerType type) { _handler->handleResumeTasks(type); }

void NormalDLScheduler::handleStopTasks(TaskSchedulerType type) { _handler->handleStopTasks(type); }

void NormalDLScheduler::handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                                        int64_t value) {
    _handler->handleSubSchedulerStatusChanged(type, status, value);
}

void NormalDLScheduler::handlePreviewDataDownloadCompleted(const DLPreviewInfoPtr& info) {
    _handler->handlePreviewDataDownloadCompleted(info);
}

std::shared_ptr<DLSegment> NormalDLScheduler::findPreviewTaskSegment(int64_t start, int64_t end) {
    DLHoleList holes;
    _provider->findFileHolesInRange(start, end, holes);
    if (holes.empty()) return nullptr;
    DLHoleList free;
    findTaskHolesInRange(holes, free, kTaskSchedulerSub);
    if (free.empty()) return nullptr;
    return std::make_shared<DLSegment>(free.front()->first(), free.front()->last());
}

int64_t NormalDLScheduler::getFilledTimeMs() {
    int64_t length = _provider->getFileContentLength();
    int64_t next = _provider->findNextFillBytePosition(length);
    if (_provider->getCurrentReadPosition() >= next) return 0;
    return _provider->getTimePositionMsByBytePosition(next) - _provider->getCurrentPlayTimePositionMs();
}

}  // namespace velora
