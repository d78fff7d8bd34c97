#pragma once

// The download manager's query face for its schedulers: resource, cache, play
// state and configuration. The manager implements it; schedulers call it only
// on the manager's task loop, so implementations need not be thread-safe
// against schedulers, only against their own workers.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

using DLTaskList = std::vector<DLTaskPtr>;
// Every stream's samples in file order, by stream index.
using DLStreamEntryMap = std::map<int32_t, std::shared_ptr<DLMediaDataEntryList>>;

class DLInfoProvider {
public:
    virtual ~DLInfoProvider() = default;

    virtual int64_t getBitRate() = 0;
    virtual int64_t getDurationMs() = 0;
    virtual std::string getUrl() = 0;
    virtual int64_t getCurrentPlayTimePositionMs() = 0;
    virtual int64_t getCurrentNeedBufferTimeMs() = 0;
    virtual int64_t getFlowControlLimitMaxTimeMs() = 0;
    virtual int64_t getFlowControlLimitMinTimeMs() = 0;
    virtual int32_t getRunningTaskCount() = 0;
    virtual int32_t getRunningTaskCount(TaskSchedulerType type) = 0;
    virtual bool isFileCacheCompleted() = 0;
    virtual bool isPaused() = 0;
    virtual bool isHttpLiveSingleStream() = 0;
    virtual int64_t getReadFrameRetryCount() = 0;
    virtual int64_t getTargetDownloadSize() = 0;
    virtual int64_t getDownloadMediaBytes() = 0;
    virtual int64_t getTargetCacheMs() = 0;
    virtual bool isSupportKeepAlive() = 0;
    virtual bool isT3Happened() = 0;
    virtual int32_t getConfigMaxTaskCount() = 0;
    virtual int32_t getDetectMaxSupportTaskCount() = 0;
    virtual bool isSchedulePausedByError() = 0;
    virtual int32_t getMaxContinuousTaskErrorCount(DLMediaType type, int32_t taskCount) = 0;
    virtual int32_t getSupportRangeDetectResult() = 0;
    virtual int64_t getFileContentLength() = 0;
    virtual bool isStreamInfoParsed() = 0;
    virtual int64_t getMultiTaskFileSizeThreshold() = 0;
    virtual int64_t getMultiTaskDurationMsThreshold() = 0;
    virtual bool isNeedStartMultiTaskAtTheBeginning() = 0;
    // Uncached byte ranges between start and end, both included.
    virtual void findFileHolesInRange(int64_t start, int64_t end, DLHoleList& out) = 0;
    virtual DLTaskList exportRunningDLTasks() = 0;
    virtual DLTaskList exportRunningDLTasks(TaskSchedulerType type) = 0;
    virtual int64_t getTimePositionMsByBytePosition(int64_t position) = 0;
    virtual int64_t getBytePositionByTimePositionMs(int64_t timeMs) = 0;
    virtual int64_t getMaxVideoAudioPositionDelta() = 0;
    virtual int64_t findNextFillBytePosition(int64_t limit) = 0;
    virtual int64_t findTsFilledBytePosition(int32_t segment) = 0;
    virtual int64_t getCurrentReadPosition() = 0;
    virtual bool isTsDataComplete(bool checkWriting, int32_t segment) = 0;
    virtual int32_t getCurrentOpeningTsNo() = 0;
    virtual bool isM3u8TsDownloaded(int32_t segment) = 0;
    virtual int32_t getTsNoByTimeMs(int64_t timeMs) = 0;
    virtual DLMediaType getMediaType() = 0;
    virtual bool isM3u8LiveStream() = 0;
    virtual void getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) = 0;
    virtual int64_t getM3u8TsStartMs(int32_t segment) = 0;
    virtual int64_t getM3u8TsEndMs(int32_t segment) = 0;
    virtual int32_t getM3u8TsDurationMs(int32_t segment) = 0;
    virtual int64_t getTsFileSize(int32_t segment) = 0;
    virtual int64_t getBufferDurationUs() = 0;
    virtual int32_t getM3u8TsCount() = 0;
    virtual bool isMemoryMode() = 0;
    virtual bool isDetectingSupportRangeButNotSupportConcurrent() = 0;
    virtual bool isHlsParseFinished() = 0;
    virtual bool isAllowNoRangeRequest() = 0;
    virtual std::string getTsUrlForRequest(int32_t segment) = 0;
    // A segment of the table whose URL is unknown: a live reload that skipped
    // part of the window leaves one per skipped number. Never fetched.
    virtual bool isM3u8TsPlaceholder(int32_t segment) = 0;
    virtual bool isConfigBadConnectionAutoKill() = 0;
    virtual bool isPreviewSchedulerEnabled() = 0;
    virtual bool isSpecificDataSchedulerEnabled() = 0;
    virtual int32_t getHlsParseDurationMs() = 0;
    virtual std::string getPreviewSchedulerParams() = 0;
    virtual std::string getSpecificDataDownloadSchedulerParams() = 0;
    virtual int32_t getReuseConnectCount() = 0;
    virtual int32_t getNormalConnectAvgTimeMs() = 0;
    virtual bool isBuffering() = 0;
    virtual std::string getSettingOption(const std::string& key) = 0;
    virtual bool isSchedulerFastError(int32_t error) = 0;
    virtual float getConfigHlsDlErrorTolerancePercentage() = 0;
    virtual std::set<int32_t> getM3u8SubSchedulerSpecificTsNos() = 0;
    virtual bool isConfigHlsCacheControlByOpeningTsNo() = 0;
    virtual int32_t getMovType() = 0;
    virtual bool isEnabledPreciseFlowControl() = 0;
    virtual int64_t getConfigSegmentSize() = 0;
    virtual bool isPausedSinceCacheFullInMobile() = 0;
    virtual int32_t getUnexpectedSeekCount() = 0;
    virtual bool isLargeInterleavedAVOptimizeEnabled() = 0;
    // Uncached parts of the given byte regions.
    virtual void findFileHoles(const DLHoleList& regions, DLHoleList& out) = 0;

    // Queries of the progressive scheduler's working half, its sample-table
    // strategy and its preview sub-scheduler.
    virtual int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() = 0;
    virtual std::shared_ptr<DLStreamEntryMap> getAllStreamSampleEntries() = 0;
    // The sample each stream reads now, by stream index; null when unknown.
    virtual std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> findMovStreamsReadingSampleEntry() = 0;
    // First sample from (index, position) on whose data is still missing.
    virtual DLMediaDataEntryPtr findStreamNeedFillSampleEntry(int32_t sampleIndex, int64_t position,
                                                              const DLMediaDataEntryList& entries) = 0;
    virtual int64_t getPruneDataTotalSize() = 0;
    virtual std::vector<DLPreviewInfoPtr> getPreviewInfos() = 0;
    // 0 missing (in part), 1 cached but still being written, 2 complete on disk.
    virtual int32_t getFileSegmentStatus(int64_t start, int64_t end) = 0;
    // The cached bytes [start, end]; fewer when not all are there.
    virtual std::vector<uint8_t> getFmp4PreviewInfoData(int64_t start, int64_t end) = 0;
};

}  // namespace velora
