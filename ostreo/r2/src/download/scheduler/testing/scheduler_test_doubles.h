/*
 * Holds the manager's state in public fields that a test sets directly, and serves both the
 * queries and the requests of a scheduler from it. A create request appends a task to the running
 * list and a stop request removes it, so the next query already reflects the change. No data flows
 * by itself: a test moves a task's positions, sets its speeds or errors and calls addCached to
 * make bytes appear. Hole searches, fill positions and preview data are all derived from that one
 * map of cached ranges, which relies on its ranges being kept merged. Requests also go into record
 * lists and counters, some of which clearRecords resets between phases of a test.
 */
#pragma once

// Scripted stand-ins for the download manager as the schedulers see it: a
// task with settable figures, and a manager that answers queries from plain
// fields and a byte-range model of the cache and records every request.
// Test code only; single-threaded like the manager's task loop.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_strategy_handler.h"

namespace velora::schedtest {

// The fields behind the getters are public and independent of each other. Moving processing does
// not change current or remaining, for instance, so a test must set every figure its scheduler
// reads.
class FakeTask : public DLTaskView {
public:
    // A negative start is kept in rangeStart, while both positions begin at 0 so that arithmetic
    // on them starts from a real byte. A negative end means the range is open.
    FakeTask(int64_t start, int64_t end, TaskSchedulerType type = kTaskSchedulerMain)
        : rangeStart(start),
          originEnd(end),
          processing(start < 0 ? 0 : start),
          current(start < 0 ? 0 : start),
          schedulerType(type) {}

    int64_t getProcessingPosition() const override { return processing; }
    int64_t readStartPosition() const override { return rangeStart; }
    int64_t curReadPosition() const override { return current; }
    int64_t readEndPosition() const override {
        // The soft end can shorten the range but not extend it. With an origin end of 999, a soft
        // end of 499 gives 499 and one of 1500 gives 999; with an open origin end, any soft end
        // from 0 up is taken.
        if (softEnd >= 0 && (originEnd < 0 || softEnd < originEnd)) return softEnd;
        return originEnd;
    }
    int64_t getOriginRangeEnd() const override { return originEnd; }
    int64_t getSoftRangeEnd() const override { return softEnd; }
    void setSoftRangeEnd(int64_t end) override { softEnd = end; }
    bool isFromSecondSegment() const override { return fromSecondSegment; }
    bool isSecondSegmenting() const override { return secondSegmenting; }
    void setSecondSegmenting(bool v) override { secondSegmenting = v; }
    TaskSchedulerType getSchedulerType() const override { return schedulerType; }
    int32_t getErrorCode() const override { return error; }
    // Stored apart from error, so getErrorCode keeps its old answer. A test checks forcedError to
    // see the request and sets error itself to play the failure.
    void forceError(int32_t e) override { forcedError = e; }
    bool isConnected() const override { return connected; }
    bool isConnecting() const override { return connecting; }
    bool isInSpeedControl() const override { return inSpeedControl; }
    int32_t getConnectionReusedState() const override { return reusedState; }
    int64_t getCostTimeMsBeforeResponse() const override { return connectMs; }
    int64_t getContinuousReadTimeMs() const override { return continuousReadMs; }
    int64_t getReadTimeMs() const override { return readMs; }
    // A speed scripted for exactly this window wins; other windows fall back to the general speed.
    // The flag argument is ignored.
    int64_t getRecentSpeedAfterConnect(int64_t windowMs, bool) const override {
        auto it = speedByWindow.find(windowMs);
        return it != speedByWindow.end() ? it->second : speed;
    }
    int64_t getRemainingNetworkBytes() const override { return remaining; }
    int32_t reusableAfterFinish() const override { return reusable; }
    int64_t getPredictReconnectTimeUs() const override { return predictReconnectUs; }
    int64_t getReadDurationUsAfterReuse() const override { return readUsAfterReuse; }
    int64_t getContinueReadToleranceWhenReschedule() const override { return tolerance; }
    bool isConnectTimeout() const override { return false; }
    bool isReadTimeout() const override { return false; }
    int32_t getTsNo() const override { return tsNo; }
    std::string getUrlIndex() const override { return urlIndex; }
    std::string getOriginUrl() const override { return originUrl; }
    // Takes effect at once in the manager's per-type counts, exports, pauses and stops, since they
    // all compare this field.
    void setTaskScheduler(TaskSchedulerType type) override { schedulerType = type; }
    void pause(bool p, DLTaskPauseReason) override { paused = p; }

    int64_t rangeStart;
    int64_t originEnd;
    int64_t processing;
    int64_t current;
    int64_t softEnd = -1;
    TaskSchedulerType schedulerType;
    bool fromSecondSegment = false;
    bool secondSegmenting = false;
    int32_t error = 0;
    int32_t forcedError = 0;
    bool connected = true;
    bool connecting = false;
    bool inSpeedControl = false;
    int32_t reusedState = 0;
    int64_t connectMs = 0;
    int64_t continuousReadMs = 0;
    int64_t readMs = 0;
    int64_t speed = 0;
    std::map<int64_t, int64_t> speedByWindow;
    int64_t remaining = 0;
    int32_t reusable = 0;
    int64_t predictReconnectUs = 0;
    int64_t readUsAfterReuse = 0;
    int64_t tolerance = 0;
    bool paused = false;
    int32_t tsNo = -1;
    std::string urlIndex;
    std::string originUrl;
};
using FakeTaskPtr = std::shared_ptr<FakeTask>;

// Holds the arguments as they were asked for, including those of requests that were refused.
struct CreateCall {
    int64_t start;
    int64_t end;
    bool fromSecondSegment;
    TaskSchedulerType type;
};

// The shared pointer keeps the stopped task alive after it has left the running list, so its final
// figures can still be inspected.
struct StopCall {
    DLTaskPtr task;
    bool reuse;
    StopDLTaskReason reason;
};

// Both faces of the manager. Created tasks join the running list at once and
// stopped ones leave it, as the manager's task list does.
class FakeManager : public DLInfoProvider, public DLStrategyHandler {
public:
    // ---- cache model: cached byte ranges, end included ----
    void addCached(int64_t first, int64_t last) {
        // An empty range is dropped. Otherwise it is merged with every range it overlaps or
        // touches, so stored ranges stay disjoint with at least one missing byte between them.
        // With 0-99 and 200-299 cached, adding 100-199 leaves the single range 0-299.
        if (first > last) return;
        // This finds the first range starting after first, so the range before it is the only one
        // that can start at or before first and still reach it.
        auto it = cached.upper_bound(first);
        if (it != cached.begin()) {
            auto prev = std::prev(it);
            // The +1 also joins a range that ends on the byte just before the new one.
            if (prev->second + 1 >= first) {
                first = prev->first;
                last = std::max(last, prev->second);
                // Erasing returns the following range, which is where the forward merge must go
                // on.
                it = cached.erase(prev);
            }
        }
        // The limit is compared again after each merge because last may have grown and now touch
        // yet another range.
        while (it != cached.end() && it->first <= last + 1) {
            last = std::max(last, it->second);
            it = cached.erase(it);
        }
        cached[first] = last;
    }
    bool isCached(int64_t p) const { return cachedEnd(p) >= p; }
    // Last cached byte of the run holding p; below p when p is missing.
    int64_t cachedEnd(int64_t p) const {
        // With 0-99 cached, position 50 gives 99 and position 150 gives 149. The result p - 1 for
        // a missing byte is what lets isCached and isRangeCached work by a plain comparison.
        auto it = cached.upper_bound(p);
        if (it == cached.begin()) return p - 1;
        return std::max(std::prev(it)->second, p - 1);
    }
    // One lookup is enough because adjacent ranges are merged: a fully cached span lies within one
    // stored range. An empty span counts as cached.
    bool isRangeCached(int64_t first, int64_t last) const { return first > last || cachedEnd(first) >= last; }
    void holesIn(int64_t start, int64_t end, DLHoleList& out) const {
        // An open end becomes the last byte of the content, or one below the largest value when
        // the length is unknown, which leaves room to add one to it.
        if (end < 0) end = contentLength > 0 ? contentLength - 1 : std::numeric_limits<int64_t>::max() - 1;
        // Cuts off an end beyond the content. A start beyond it then leaves the cursor past the
        // end, and no hole is added.
        if (contentLength > 0) end = std::min(end, contentLength - 1);
        if (start < 0) start = 0;
        int64_t cursor = start;
        auto it = cached.upper_bound(start);
        // Steps back because the range that begins at or before start may cover it.
        if (it != cached.begin()) --it;
        for (; it != cached.end() && cursor <= end; ++it) {
            // That earlier range may also end before the cursor, in which case it has no bearing
            // on the search.
            if (it->second < cursor) continue;
            if (it->first > end) break;
            // The cursor is the first byte not yet accounted for. With 100-199 cached, a search of
            // 50-299 adds 50-99 here, moves the cursor to 200, and adds 200-299 after the loop.
            if (it->first > cursor) out.push_back(makeDLHole(cursor, it->first - 1));
            cursor = std::max(cursor, it->second + 1);
        }
        if (cursor <= end) out.push_back(makeDLHole(cursor, end));
    }

    // ---- DLInfoProvider ----
    int64_t getBitRate() override { return bitRate; }
    int64_t getDurationMs() override { return durationMs; }
    std::string getUrl() override { return url; }
    int64_t getCurrentPlayTimePositionMs() override { return playMs; }
    int64_t getCurrentNeedBufferTimeMs() override { return needBufferMs; }
    int64_t getFlowControlLimitMaxTimeMs() override { return flowMaxMs; }
    int64_t getFlowControlLimitMinTimeMs() override { return flowMinMs; }
    // Paused tasks still count as running, since pausing only sets a flag on the task.
    int32_t getRunningTaskCount() override { return static_cast<int32_t>(tasks.size()); }
    int32_t getRunningTaskCount(TaskSchedulerType type) override {
        return static_cast<int32_t>(
            std::count_if(tasks.begin(), tasks.end(), [&](const FakeTaskPtr& t) { return t->schedulerType == type; }));
    }
    bool isFileCacheCompleted() override { return fileCacheCompleted; }
    bool isPaused() override { return paused; }
    bool isHttpLiveSingleStream() override { return liveSingleStream; }
    int64_t getReadFrameRetryCount() override { return readFrameRetryCount; }
    int64_t getTargetDownloadSize() override { return targetDownloadSize; }
    int64_t getDownloadMediaBytes() override { return downloadMediaBytes; }
    int64_t getTargetCacheMs() override { return targetCacheMs; }
    bool isSupportKeepAlive() override { return keepAlive; }
    bool isT3Happened() override { return t3Happened; }
    int32_t getConfigMaxTaskCount() override { return configMaxTaskCount; }
    int32_t getDetectMaxSupportTaskCount() override { return detectMaxTaskCount; }
    bool isSchedulePausedByError() override { return schedulePausedByError; }
    int32_t getMaxContinuousTaskErrorCount(DLMediaType, int32_t) override { return maxContinuousErrors; }
    int32_t getSupportRangeDetectResult() override { return rangeDetectResult; }
    int64_t getFileContentLength() override { return contentLength; }
    bool isStreamInfoParsed() override { return streamInfoParsed; }
    int64_t getMultiTaskFileSizeThreshold() override { return multiTaskSizeThreshold; }
    int64_t getMultiTaskDurationMsThreshold() override { return multiTaskDurationThreshold; }
    bool isNeedStartMultiTaskAtTheBeginning() override { return multiTaskAtBeginning; }
    void findFileHolesInRange(int64_t start, int64_t end, DLHoleList& out) override {
        // Counts calls to this query only; findFileHoles searches the same cache without adding to
        // it.
        ++holeQueries;
        holesIn(start, end, out);
    }
    // Returns a copy of the list, so a scheduler can stop tasks while walking it. The tasks
    // themselves are shared.
    DLTaskList exportRunningDLTasks() override { return DLTaskList(tasks.begin(), tasks.end()); }
    DLTaskList exportRunningDLTasks(TaskSchedulerType type) override {
        DLTaskList out;
        for (const auto& t : tasks) {
            if (t->schedulerType == type) out.push_back(t);
        }
        return out;
    }
    // Rounds down: at 100 bytes per ms, byte 12345 is at 123 ms, and mapping that back gives
    // 12300. A rate of 0 or less gives 0.
    int64_t getTimePositionMsByBytePosition(int64_t p) override { return bytesPerMs > 0 ? p / bytesPerMs : 0; }
    int64_t getBytePositionByTimePositionMs(int64_t t) override {
        // Checked first, so this fixed answer overrides the rate and the index for every time
        // asked.
        if (bytePositionOfAnyTime >= 0) return bytePositionOfAnyTime;
        if (bytesPerMs <= 0) return 0;
        // Index entries lie indexIntervalMs apart: a time maps to the entry at or before it.
        if (indexIntervalMs > 0) t -= t % indexIntervalMs;
        // With an index interval of 1000 and 100 bytes per ms, 2500 ms is first cut to 2000 and
        // gives byte 200000.
        return t * bytesPerMs;
    }
    int64_t getMaxVideoAudioPositionDelta() override { return maxAVDelta; }
    int64_t findNextFillBytePosition(int64_t limit) override {
        if (readPosition < 0) return 0;
        // A limit below 1 means no limit. At or past the limit the read position is returned even
        // if that byte is cached.
        if (limit >= 1 && readPosition >= limit) return readPosition;
        int64_t p = readPosition;
        auto it = cached.upper_bound(p);
        // Skips the cached run that holds the read position. With 0-4999 cached and reading at
        // 1000 the answer is 5000, even for a limit of 3000, because the result is not cut to the
        // limit.
        if (it != cached.begin() && std::prev(it)->second >= p) p = std::prev(it)->second + 1;
        return p;
    }
    // This fake has no playlist, so the segment queries give fixed empty answers. The playlist
    // fake overrides them with its table.
    int64_t findTsFilledBytePosition(int32_t) override { return 0; }
    int64_t getCurrentReadPosition() override { return readPosition; }
    bool isTsDataComplete(bool, int32_t) override { return false; }
    int32_t getCurrentOpeningTsNo() override { return -1; }
    bool isM3u8TsDownloaded(int32_t) override { return false; }
    int32_t getTsNoByTimeMs(int64_t) override { return -1; }
    DLMediaType getMediaType() override { return kDLMediaTypeFile; }
    bool isM3u8LiveStream() override { return false; }
    void getTsNoSetWithInterval(int64_t, std::set<int32_t>&) override {}
    int64_t getM3u8TsStartMs(int32_t) override { return 0; }
    int64_t getM3u8TsEndMs(int32_t) override { return 0; }
    int32_t getM3u8TsDurationMs(int32_t) override { return 0; }
    int64_t getTsFileSize(int32_t) override { return 0; }
    int64_t getBufferDurationUs() override { return bufferDurationUs; }
    int32_t getM3u8TsCount() override { return -1; }
    bool isMemoryMode() override { return memoryMode; }
    bool isDetectingSupportRangeButNotSupportConcurrent() override { return detectingRangeNoConcurrency; }
    bool isHlsParseFinished() override { return hlsParseFinished; }
    bool isAllowNoRangeRequest() override { return allowNoRangeRequest; }
    std::string getTsUrlForRequest(int32_t) override { return {}; }
    bool isM3u8TsPlaceholder(int32_t) override { return false; }
    bool isConfigBadConnectionAutoKill() override { return badConnectionAutoKill; }
    bool isPreviewSchedulerEnabled() override { return previewEnabled; }
    bool isSpecificDataSchedulerEnabled() override { return false; }
    int32_t getHlsParseDurationMs() override { return -1; }
    std::string getPreviewSchedulerParams() override { return previewParams; }
    std::string getSpecificDataDownloadSchedulerParams() override { return {}; }
    int32_t getReuseConnectCount() override { return reuseConnectCount; }
    int32_t getNormalConnectAvgTimeMs() override { return avgConnectMs; }
    bool isBuffering() override { return buffering; }
    std::string getSettingOption(const std::string& key) override {
        // An option that was not set reads as an empty string.
        auto it = options.find(key);
        return it != options.end() ? it->second : std::string();
    }
    bool isSchedulerFastError(int32_t e) override { return fastErrors.count(e) > 0; }
    float getConfigHlsDlErrorTolerancePercentage() override { return 0.0f; }
    std::set<int32_t> getM3u8SubSchedulerSpecificTsNos() override { return {}; }
    bool isConfigHlsCacheControlByOpeningTsNo() override { return false; }
    int32_t getMovType() override { return movType; }
    bool isEnabledPreciseFlowControl() override { return preciseFlowControl; }
    int64_t getConfigSegmentSize() override { return configSegmentSize; }
    bool isPausedSinceCacheFullInMobile() override { return pausedCacheFullMobile; }
    int32_t getUnexpectedSeekCount() override { return unexpectedSeekCount; }
    bool isLargeInterleavedAVOptimizeEnabled() override { return largeInterleavedEnabled; }
    void findFileHoles(const DLHoleList& regions, DLHoleList& out) override {
        // Holes are appended region by region, so overlapping regions report the same hole more
        // than once.
        for (const auto& r : regions) holesIn(r->first(), r->last(), out);
    }
    int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() override { return maxKeepTaskUs; }
    std::shared_ptr<DLStreamEntryMap> getAllStreamSampleEntries() override { return streamEntries; }
    std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> findMovStreamsReadingSampleEntry() override {
        return readingEntries;
    }
    DLMediaDataEntryPtr findStreamNeedFillSampleEntry(int32_t index, int64_t,
                                                      const DLMediaDataEntryList& entries) override {
        // The scan begins at index, or at 0 when it is negative, and returns the first entry with
        // any byte missing. Entries of size 0 count as cached and are passed over; the middle
        // argument is ignored. A null result means nothing is left to fill.
        ++needFillQueries;
        for (size_t i = static_cast<size_t>(std::max(index, 0)); i < entries.size(); ++i) {
            const auto& e = entries[i];
            if (!isRangeCached(e->pos, e->pos + e->size - 1)) return e;
        }
        return nullptr;
    }
    int64_t getPruneDataTotalSize() override { return pruneDataTotalSize; }
    std::vector<DLPreviewInfoPtr> getPreviewInfos() override { return previewInfos; }
    int32_t getFileSegmentStatus(int64_t start, int64_t end) override {
        // One missing byte in the span is enough for the answer 0.
        return isRangeCached(start, end) ? segmentWrittenStatus : 0;
    }
    std::vector<uint8_t> getFmp4PreviewInfoData(int64_t start, int64_t end) override {
        std::vector<uint8_t> out;
        // Stops at the first missing byte, so the data may be shorter than asked, and is empty
        // when start itself is missing.
        int64_t last = std::min(end, cachedEnd(start));
        // Each byte is the low eight bits of its offset, so 300 gives 44. A test can thus tell
        // from the content which position it was read from.
        for (int64_t p = start; p <= last; ++p) out.push_back(static_cast<uint8_t>(p));
        return out;
    }

    // ---- DLStrategyHandler ----
    int handleCreateNormalDLTask(int64_t start, int64_t end, bool second, TaskSchedulerType type) override {
        // Recorded before the refusal, so a test can count attempts that produced no task.
        creates.push_back({start, end, second, type});
        if (refuseCreate) return -1;
        auto task = std::make_shared<FakeTask>(start, end, type);
        task->fromSecondSegment = second;
        tasks.push_back(task);
        return 0;
    }
    void handleStopAllTasks() override {
        // Only the counter shows this; the tasks removed here do not appear in stops.
        ++stopAllCount;
        tasks.clear();
    }
    void handleStopDLTask(const DLTaskPtr& task, bool reuse, StopDLTaskReason reason) override {
        stops.push_back({task, reuse, reason});
        // Matches by identity, not by range. A task that is no longer in the list is still
        // recorded and removes nothing.
        std::erase_if(tasks, [&](const FakeTaskPtr& t) { return t == task; });
    }
    void handleNormalError(int32_t e) override { errors.push_back(e); }
    // Only the delay is noted. Nothing is run later, so a test has to call the scheduler itself.
    void handleTriggerSchedule(int64_t delay) override { triggers.push_back(delay); }
    void handleMaxTaskCountChanged(int32_t count) override { maxTaskCountChanges.push_back(count); }
    int handleCreateM3u8TsDLTask(int32_t, TaskSchedulerType, const std::shared_ptr<RequestParamSet>&) override {
        return -1;
    }
    void handleM3U8TsDownloadError(const std::string&, int32_t, int32_t, const std::string&) override {}
    void handleAllM3u8TsDownloadStatus(M3U8DownloadStatus, const std::set<int32_t>&, int32_t) override {}
    void handleConcurrenceError() override {}
    void handleTargetDownloadSizeCompleted() override { ++targetSizeCompleted; }
    void handleDownloadedTsNosUpdate() override {}
    void handleTsDownloadedEver(int32_t) override {}
    void handleDownloadM3u8KeyIfNeeded(int32_t) override {}
    void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) override {
        pauses.push_back({type, reason});
        // Acts on tasks present now. One created afterwards starts unpaused, and the manager's own
        // paused flag is not touched.
        for (auto& t : tasks) {
            if (t->schedulerType == type) t->paused = true;
        }
    }
    void handleResumeTasks(TaskSchedulerType type) override {
        resumes.push_back(type);
        for (auto& t : tasks) {
            if (t->schedulerType == type) t->paused = false;
        }
    }
    void handleSubSchedulerStatusChanged(SubDownloadStrategyType, SubSchedulerStatus status, int64_t value) override {
        // The type is dropped here; the playlist fake keeps it.
        subStatuses.push_back({status, value});
    }
    void handleDownloadM3u8InitSectionIfNeeded(int32_t) override {}
    void handleNextCheckPreciseFlowControlDownloadBytes(int64_t bytes) override { nextChecks.push_back(bytes); }
    void handleResumeTaskIfPausedByCacheFullInMobile() override { ++resumeCacheFullMobile; }
    void handleResumeTaskIfPausedByDLBufferLimit() override { ++resumeBufferLimit; }
    void handleSecondSegmentError(int32_t e) override { secondSegmentErrors.push_back(e); }
    bool tryChangeUrlWhenErrorIfNeeded(int32_t e) override {
        // The question is recorded whatever the answer, which is scripted by changeUrlOnError.
        urlChangeAsked.push_back(e);
        return changeUrlOnError;
    }
    void handleSwitchToLargeInterleavedAVDLStrategy(int32_t streams) override { switchedToInterleaved = streams; }
    void handleStopTasks(TaskSchedulerType type) override {
        // Only the type is recorded, so these stops have to be checked through stopTypes and not
        // stops.
        stopTypes.push_back(type);
        std::erase_if(tasks, [&](const FakeTaskPtr& t) { return t->schedulerType == type; });
    }
    void handlePreviewDataDownloadCompleted(const DLPreviewInfoPtr& info) override { reported.push_back(info); }

    // Puts a task in the running list without a create record and regardless of refuseCreate,
    // which suits setting up a scene before the scheduler acts.
    FakeTaskPtr addTask(int64_t start, int64_t end, TaskSchedulerType type = kTaskSchedulerMain) {
        auto task = std::make_shared<FakeTask>(start, end, type);
        tasks.push_back(task);
        return task;
    }
    // Cache, tasks and settings are untouched. Records not named here, such as triggers and
    // maxTaskCountChanges, go on accumulating.
    void clearRecords() {
        creates.clear();
        stops.clear();
        errors.clear();
        pauses.clear();
        resumes.clear();
        nextChecks.clear();
        stopAllCount = 0;
    }

    // ---- state ----
    std::map<int64_t, int64_t> cached;
    std::vector<FakeTaskPtr> tasks;
    int64_t bitRate = 800000;
    int64_t durationMs = 600000;
    std::string url = "http://media.test/film.mp4";
    int64_t playMs = 0;
    int64_t needBufferMs = 0;
    int64_t flowMaxMs = -1;
    int64_t flowMinMs = -1;
    bool fileCacheCompleted = false;
    bool paused = false;
    bool liveSingleStream = false;
    int64_t readFrameRetryCount = 0;
    int64_t targetDownloadSize = 0;
    int64_t downloadMediaBytes = 0;
    int64_t targetCacheMs = 0;
    bool keepAlive = true;
    bool t3Happened = false;
    int32_t configMaxTaskCount = 5;
    int32_t detectMaxTaskCount = 5;
    bool schedulePausedByError = false;
    int32_t maxContinuousErrors = 3;
    int32_t rangeDetectResult = 1;
    // Zero or less stands for an unknown length, and hole searches are then not cut at the end of
    // the content.
    int64_t contentLength = 100000000;
    bool streamInfoParsed = true;
    int64_t multiTaskSizeThreshold = 0;
    int64_t multiTaskDurationThreshold = 0;
    bool multiTaskAtBeginning = false;
    // Position and time are converted by this rate alone, without clamping to durationMs or
    // contentLength. With the defaults, the duration of 600000 ms maps to byte 60000000, well
    // inside the content.
    int64_t bytesPerMs = 100;  // 100 KB/s of media
    int64_t indexIntervalMs = 0;
    int64_t bytePositionOfAnyTime = -1;  // >= 0: a damaged sample table's answer
    int64_t maxAVDelta = 0;
    int64_t readPosition = 0;
    int64_t bufferDurationUs = 0;
    bool memoryMode = false;
    bool detectingRangeNoConcurrency = false;
    bool hlsParseFinished = false;
    bool allowNoRangeRequest = true;
    bool badConnectionAutoKill = false;
    bool previewEnabled = false;
    std::string previewParams;
    int32_t reuseConnectCount = 1;
    int32_t avgConnectMs = 1000;
    bool buffering = false;
    std::map<std::string, std::string> options;
    std::set<int32_t> fastErrors;
    int32_t movType = 0;
    bool preciseFlowControl = false;
    int64_t configSegmentSize = 0;
    bool pausedCacheFullMobile = false;
    int32_t unexpectedSeekCount = 0;
    bool largeInterleavedEnabled = false;
    int64_t maxKeepTaskUs = 0;
    // Null until a test supplies it, as is readingEntries, and the getters hand out that null
    // unchanged.
    std::shared_ptr<DLStreamEntryMap> streamEntries;
    std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> readingEntries;
    int64_t pruneDataTotalSize = 0;
    std::vector<DLPreviewInfoPtr> previewInfos;
    // The answer of getFileSegmentStatus for a fully cached span.
    int32_t segmentWrittenStatus = 2;
    bool refuseCreate = false;
    bool changeUrlOnError = false;

    // ---- records ----
    std::vector<CreateCall> creates;
    std::vector<StopCall> stops;
    std::vector<int32_t> errors;
    std::vector<int64_t> triggers;
    std::vector<int32_t> maxTaskCountChanges;
    std::vector<std::pair<TaskSchedulerType, DLTaskPauseReason>> pauses;
    std::vector<TaskSchedulerType> resumes;
    std::vector<std::pair<SubSchedulerStatus, int64_t>> subStatuses;
    std::vector<int64_t> nextChecks;
    std::vector<int32_t> secondSegmentErrors;
    std::vector<int32_t> urlChangeAsked;
    std::vector<TaskSchedulerType> stopTypes;
    std::vector<DLPreviewInfoPtr> reported;
    int32_t stopAllCount = 0;
    int32_t targetSizeCompleted = 0;
    int32_t resumeCacheFullMobile = 0;
    int32_t resumeBufferLimit = 0;
    // Stays -1 until a switch is requested, then holds the stream count passed with the latest
    // request.
    int32_t switchedToInterleaved = -1;
    int64_t holeQueries = 0;
    int64_t needFillQueries = 0;
};

}  // namespace velora::schedtest
