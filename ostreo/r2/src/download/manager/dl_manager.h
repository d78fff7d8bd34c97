#pragma once

// The download controller of one media resource: owns the cache writer, the
// scheduler that picks what to fetch, the running range tasks, the HLS
// parsers and the flow controllers, serves reads from the cache and reports
// statistics. The wrapper makes exactly one per resource key and talks to it
// through IDLManager; schedulers, range tasks, the cache writer and the
// statistics collector reach it through the interfaces it implements.
// Always owned through a shared pointer: every task it posts to its own queue
// and every object it hands itself to keeps it alive through shared_from_this.
// Thread-safe: public operations may come from the wrapper's callers, the
// writer's loop, request threads and the collector's thread; all scheduling
// work runs on the manager's own task queue.
//
//   auto manager = std::make_shared<dl::DLManager>(key, cacheUtils, nullptr);
//   manager->setDownloadInfoProvider(wrapper);
//   manager->setListener(wrapper);
//   if (manager->start(url, options, false) != 0) { ... }
//   ...
//   manager->stop();
//
// The class is split over several sources by concern; each group below names
// the file that defines it.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/task/dl_simple_task.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/dl_task_pool.h"
#include "ostreo/r2/src/download/manager/dl_manager_types.h"
#include "ostreo/r2/src/download/manager/i_dl_manager.h"
#include "ostreo/r2/src/download/cache/memory_cache_interface.h"
#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_param_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_strategy_handler.h"
#include "ostreo/r2/src/download/scheduler/dl_task_listener.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

class CacheUtils;
class DLAssetWriter;

namespace r2 {
class IVeloraAction;
}

namespace net::qo {
class HttpParams;
class IConnectionPersist;
}  // namespace net::qo

namespace turbo {
class Clock;
class Looper;
}  // namespace turbo

namespace velora {
class DLHLSParser;
class DLHLSParserDataCache;
class DLHlsSession;
class DLManagerListener;
class DLScheduler;
class SuggestSwitchSameSourceManager;
class VeloraStat;
using DLHLSParserPtr = turbo::refcount_ptr<DLHLSParser>;
using DLHLSParserDataCachePtr = turbo::refcount_ptr<DLHLSParserDataCache>;
using DLHlsSessionPtr = std::shared_ptr<DLHlsSession>;
}  // namespace velora

namespace dl {

class DLManagerHlsHost;
class DLSettingReader;
enum class DLManagerStartStep : int32_t;

// The response head type of the manager's range tasks.
using net::qo::HttpParams;

// Error of a manager whose cache writer could not start: sent as info 2 and
// answered by reads made without a writer (an I/O error to the demuxer).
inline constexpr int32_t kDLManagerErrorNoWriter = -EIO;

// Where a manager gets its time, loop, writer and task environment. Empty
// members take the process's: steady clock, default loop, a writer with the
// resource's own cache operations, the tasks' default environment.
struct DLManagerEnv {
    std::shared_ptr<const turbo::Clock> clock;
    std::shared_ptr<turbo::Looper> looper;
    std::function<std::shared_ptr<DLAssetWriter>(const std::string& urlIndex, std::shared_ptr<CacheUtils> cacheUtils,
                                                 std::weak_ptr<DownloadUserInfoProvider> provider,
                                                 std::weak_ptr<DLAssetWriterListener> listener)>
        makeWriter;
    DLTaskEnv taskEnv;
};

class DLManager : public DLTaskListener,
                  public DLSimpleTaskListener,
                  public DLAssetWriterListener,
                  public velora::DLInfoProvider,
                  public velora::DLStrategyHandler,
                  public velora::DLParamProvider,
                  public velora::CollectStatisticsListener,
                  public MemoryCacheInterface,
                  public velora::IDLManager,
                  public std::enable_shared_from_this<DLManager> {
public:
    using Options = velora::IDLManager::Options;

    // Manager ids shown in logs; the wrapper map serialises creation.
    static uint32_t DLManagerID;
    // Tags of the manager's delayed tasks, taken once per process.
    static const int32_t TASK_TAG_DL_SCHEDULER;
    static const int32_t TASK_TAG_NOTIFY_PREVIEW;
    static const int32_t TASK_CHECK_CACHE_CONTROL;
    static const int32_t TASK_TAG_RESUME_DLTASK_IF_MOBILE_CACHE_NOT_FULL;
    static const int32_t TASK_TAG_DLEVENT_UNEXPECTED_SEEK;

    // Registers the manager's factory with the wrapper.
    static void registerFactory();

    // ---- Construction, start and stop (dl_manager.cpp) ----
    DLManager(const std::string& urlIndex, std::shared_ptr<CacheUtils> cacheUtils,
              std::shared_ptr<velora::RequestParamSet> requestParams, DLManagerEnv env = {});
    ~DLManager() override;
    DLManager(const DLManager&) = delete;
    DLManager& operator=(const DLManager&) = delete;

    void setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>& provider) override;
    void setListener(const std::shared_ptr<velora::DLManagerListener>& listener) override;
    int start(const std::string& url, const std::shared_ptr<Options>& options, bool suppressRunningInfo) override;
    int stop() override;
    bool isNotStarted() override;
    bool checkCompletedOrError() override;
    std::shared_ptr<DownloadUserInfoProvider> getDownloadInfoProvider();
    void onContainerFormat(const char* format) override;
    void initPreviewActionIfNeeded();
    void postSetWriter();
    void _stopAll();
    void _onStopInternal();
    // Value of the first "Cookie:" line of a header text; blanks after the
    // colon are skipped.
    static std::string cookieFromHeaders(const std::string& headers);
    // Test and statistics views.
    int state() const { return static_cast<int>(_state.load()); }
    bool isRunningFlag() const { return _isRunning.load() != 0; }
    std::shared_ptr<DLAssetWriter> writer();
    std::shared_ptr<velora::DLScheduler> scheduler();
    std::string urlIndex() const { return _urlIndex; }
    // The listener (the wrapper) until the stop; null before and after.
    std::shared_ptr<velora::DLManagerListener> listener();

    // ---- Configuration (dl_manager.cpp) ----
    // Reads the settings, one group of fields per reader.
    void setConfig();
    std::string findOption(const std::string& key);
    std::shared_ptr<Options> options();

    // ---- Request headers, cookies and task creation (dl_manager.cpp) ----
    std::string getHeader(bool keepReferer);
    void addCustomRequestHeadersIfNeeded(int32_t tsNo, std::string& header);
    std::string getHttpMethod(const std::string& url);
    std::string getPostBody(const std::string& url);
    void updateCookie(const std::string& urlIndex, const std::string& cookie);
    // host: the host that answered; cookies are kept per host.
    void parseCookies(const std::string& urlIndex, const std::string& host, const net::qo::HttpParams& response);
    std::shared_ptr<DLTask> doCreateDLTask(const std::string& urlIndex, const std::string& url, int64_t rangeStart,
                                           int64_t rangeEnd, int32_t tsNo, bool inflateBody,
                                           std::shared_ptr<velora::RequestParamSet> params);
    std::shared_ptr<DLTask> createDLTask(const std::string& urlIndex, const std::string& url, int64_t rangeStart,
                                         int64_t rangeEnd, int32_t tsNo, bool fromSecondSegment,
                                         std::shared_ptr<velora::RequestParamSet> params);
    void addToDLTaskVector(const std::shared_ptr<DLTask>& task);
    static bool compareTask(const std::shared_ptr<DLTask>& a, const std::shared_ptr<DLTask>& b);
    void stopAllTasks();
    // The header text a task for url sends: the parameters' or the manager's
    // header, custom lines, and the jar's cookies for url's host.
    std::string composeRequestHeader(const std::string& url, int32_t tsNo,
                                     const std::shared_ptr<velora::RequestParamSet>& params);

    // ---- Scheduler choice and scheduling timer (dl_manager.cpp) ----
    void switchDLSchedulerIfNeeded();
    void notifyDLSchedulerWillSwitchToM3u8DLScheduler();
    void startDLSchedulerTimer();
    void notifyPlayRangeUpdate(bool force);
    // Hands a manager event to the scheduler, on the task queue.
    void _onDLEvent(int32_t type, const std::shared_ptr<DLTask>& task, int64_t arg);

    // ---- Statistics (dl_manager.cpp) ----
    void addStatisticsCollector(velora::StatisticsCollector* collector) override;
    void onCollectStat(velora::VeloraStat* stat) override;
    void onStatEnd(velora::StatisticsCollector* collector) override;
    void getStatData(velora::VeloraStat* stat) override;
    void appendUserType(const std::string& type) override;
    // A URL as statistics may carry it: without query string or fragment.
    static std::string urlForReport(const std::string& url);

    // ---- Task messages (dl_manager_messages.cpp) ----
    void postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                           const turbo::refcount_ptr<DLTaskMessage>& message) override;
    // One queue task for the whole burst: one wake-up instead of one per block.
    void postDLTaskMessages(const std::shared_ptr<DLTask>& task,
                            const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages) override;
    void requestProxyInfo(net::qo::ns_proxy_info* info) override;
    void onRedirUrl(const std::string& from, const std::string& to) override;
    bool shouldHandleDLTaskPreStart() override;
    void onDLTaskPreStart(const std::map<std::string, std::string>& request,
                          std::map<std::string, std::string>& extra) override;
    int64_t getQueuedDataSize() const override;
    void onDataHeld(int64_t bytes) override;
    int requestCachedFD(const std::string& url) override;
    bool shouldCallbackDataAsSoonAsPossible(int32_t segment, int64_t position) override;
    int64_t getDefaultContinueReadThreshold() override;
    int64_t getAverageTaskSpeed(int64_t windowUs) override;
    void _processDLTaskMessage(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void notifyInterceptRequest(const std::shared_ptr<DLTask>& task, const std::string& text);
    void _onInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text);
    // One-shot tasks (keys, init sections; dl_manager_messages.cpp).
    void onSuccess(const std::shared_ptr<DLSimpleTask>& task, const std::string& body) override;
    void onFail(const std::shared_ptr<DLSimpleTask>& task) override;
    std::shared_ptr<DLTask> createHlsPlaylistDLTask(const std::string& url) override;
    // The check task of a same-source switch; any thread.
    bool isSwitchTask(const std::shared_ptr<DLTask>& task) const;
    // Posts a manager event of the message path to the task queue.
    void postMessageEvent(int32_t type, const std::shared_ptr<DLTask>& task);

    // ---- Range support of a response head (dl_manager_messages.cpp) ----
    void checkSupportRangeRequestIfNeeded(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params);
    void notifySupportRangeRequestResultIfNeeded();
    void updateContentLength();

    // ---- Read path, seeking and cache events (dl_manager_read.cpp) ----
    // Without a writer a read answers kDLManagerErrorNoWriter, never 0.
    int read(const std::string& urlIndex, int64_t position, uint8_t* buffer, int size) override;
    uint64_t getEntryVersion(const std::string& urlIndex) override;
    int notifySeeked(ReadPositionChangeReason reason) override;
    void notifyUserSeek() override;
    void notifyStreamInfoParsed() override;
    void resumeSchedulerPausedByError();
    void _onRange2Position(bool force);
    int updateCachedSegments(const std::map<int64_t, int64_t>& ranges);
    void pauseTaskIfNeeded(const std::shared_ptr<DLTask>& task);
    void resumeTaskIfMobileCacheNotFull(int64_t position);
    void rescheduleWhenCacheFileDeleted(const std::string& url, int64_t position);
    void onCacheMayDowngrade() override;
    void onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) override;
    velora::DLMediaType parserM3u8File(const std::string& downloadPath, const std::string& fileName) override;
    void onCacheNoErased(int32_t segmentNumber) override;
    bool isRunning() override;
    bool isHlsParsing() override;
    bool queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) override;
    int64_t queuedDataSizeForLoad() const override { return getQueuedDataSize(); }
    int64_t getFileSize(const std::string& urlIndex) override;
    std::string getFileFullPath() override;
    std::string getDownloadDir() override;
    std::string getMainFileName() override;
    int getAvailableRangesWithFileIdentity(const std::string& name, std::map<int64_t, int64_t>& ranges) override;
    int64_t getFileSizeWithFileIdentity(const std::string& name) override;
    std::string getMIMETypeWithFileIdentity(const std::string& name) override;
    bool isDownloadFileCompleted(const std::string& name) override;
    int64_t getInitFileCachedBytes() override;
    void getDataSourceSize(const std::string& name, int64_t& a, int64_t& b, int64_t& c) override;
    int64_t getParsedFileSize() override;
    int64_t getCachedBytes() override;
    int readDownloadedBytes(const std::string& name, int64_t position, uint8_t* buffer, int size) override;
    void setCleanReserveRegion(const std::string& region) override;
    void setLastPlayTimeUs(int64_t us) override;
    void setCleanTimeScale(float scale) override;
    void resetErrorWhenRead(const std::string& url, int64_t position);
    void _resumeTaskIfMobileCacheNotFull(int64_t position);
    void onDownloadCompleted();
    // The main entry starts over (a variant took it over): not complete, the
    // scheduler timer runs; a completion told before is stale.
    void restartMainDownload();
    // Fills start ms -> end ms; returns the playable total in ms.
    int updateCachedSegments(std::map<int32_t, int32_t>& ranges);

    // ---- Same-source switching and URL fallback (dl_manager_switch.cpp) ----
    int switchSameSource(const std::string& url, const Options& headers, const Options& options, bool immediate,
                         bool force, bool fromStart) override;
    void _switchSameSource(const std::string& url, const std::string& headerText);
    bool createCheckSwitchUrlTask(const std::string& url, const std::string& headerText);
    bool shouldAutoSwitchM3U8Url(const std::string& url, const std::string& originUrl,
                                 const std::string& storedSwitchUrl);
    bool changeSwitchState(int32_t state);
    bool recreateSwitchUrlTaskWhenTaskErrorIfNeeded(int32_t code);
    void checkIfTaskConnectTimeExceedSwitchSameSourceConfig(int32_t taskId, int32_t redirectCount);
    void switchUrlWhenTsErrorIfNeeded(int32_t code);
    bool tryChangeUrlWhenErrorIfNeeded(int32_t error) override;
    bool tryChangeRedirectUrl();
    bool tryChangeToHttpsUrl();

    // ---- HLS side: playlist opening, keys, init sections (dl_manager_hls.cpp) ----
    int hlsOpenPlaylist(const std::string& url, AVDictionary** options) override;
    int hlsOpenTs(const std::string& urlIndex, const int32_t& tsNo) override;
    int hlsOpenKey(const std::string& urlIndex, const int32_t& sequenceNo) override;
    int hlsOpenInitSection(const std::string& urlIndex, int32_t sequenceNo, int32_t initSectionNo) override;
    int32_t getM3u8InitSectionNo(int32_t sequenceNo) override;
    int32_t getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from) override;
    int32_t getM3u8InitSectionSegmentNo(const std::string& url) override;
    void innerHlsOpenPlaylist(const std::string& url);
    int32_t getM3U8SegmentNo(const char* url, int64_t byteOffset) override;
    int32_t getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo) override;
    int32_t findNextNeedDownloadTs() override;
    // The URL that the main resource's tasks request (switch, redirect,
    // HTTPS fallback or the plain URL).
    std::string getMainRequestUrl();
    // Parsing the main resource while it downloads, and the position
    // fix-ups of the message path (dl_manager_hls_feed.cpp).
    int parserHls(const turbo::refcount_ptr<DLTaskMessage>& message);
    int parserHlsByContinuousData(const turbo::refcount_ptr<DLTaskMessage>& message, bool isEnd);
    void consumeRemainDataInHlsParserDataCache();
    void adjustDataPosition(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    bool isRequestFileEndTask(const std::shared_ptr<DLTask>& task);
    void reparseHlsIndex();
    // The HLS session (never null) and the parse state it holds.
    velora::DLHlsSessionPtr hlsSession() const;
    velora::DLHLSParserPtr hlsParser() const;
    int32_t hlsMediaType() const;
    void setHlsMediaType(int32_t type);
    bool hlsParseFinished() const;
    void setHlsParseFinished(bool finished);
    int64_t hlsParsedSize() const;
    // Makes the session of this start with the settings just read.
    void resetHlsSession();

    // ---- Services to schedulers: queries (dl_manager_services.cpp) ----
    int64_t getBitRate() override;
    int64_t getDurationMs() override;
    std::string getUrl() override;
    std::string getMainUrlIndex();
    int64_t getCurrentPlayTimePositionMs() override;
    int64_t getCurrentNeedBufferTimeMs() override;
    int32_t getRunningTaskCount() override;
    int32_t getRunningTaskCount(velora::TaskSchedulerType type) override;
    bool isFileCacheCompleted() override;
    bool isHttpLiveSingleStream() override;
    int64_t getReadFrameRetryCount() override;
    int64_t getTargetDownloadSize() override;
    int64_t getDownloadMediaBytes() override;
    int64_t getTargetCacheMs() override;
    bool isSupportKeepAlive() override;
    bool isT3Happened() override;
    int32_t getConfigMaxTaskCount() override;
    int32_t getDetectMaxSupportTaskCount() override;
    bool isSchedulePausedByError() override;
    int32_t getMaxContinuousTaskErrorCount(velora::DLMediaType type, int32_t taskCount) override;
    int32_t getSupportRangeDetectResult() override;
    int64_t getFileContentLength() override;
    bool isStreamInfoParsed() override;
    int64_t getMultiTaskFileSizeThreshold() override;
    int64_t getMultiTaskDurationMsThreshold() override;
    bool isNeedStartMultiTaskAtTheBeginning() override;
    void findFileHolesInRange(int64_t start, int64_t end, velora::DLHoleList& out) override;
    velora::DLTaskList exportRunningDLTasks() override;
    velora::DLTaskList exportRunningDLTasks(velora::TaskSchedulerType type) override;
    int64_t getTimePositionMsByBytePosition(int64_t position) override;
    int64_t getBytePositionByTimePositionMs(int64_t timeMs) override;
    int64_t getMaxVideoAudioPositionDelta() override;
    int64_t findNextFillBytePosition(int64_t limit) override;
    int64_t findTsFilledBytePosition(int32_t segment) override;
    int64_t getCurrentReadPosition() override;
    bool isTsDataComplete(bool checkWriting, int32_t segment) override;
    int32_t getCurrentOpeningTsNo() override;
    bool isM3u8TsDownloaded(int32_t segment) override;
    int32_t getTsNoByTimeMs(int64_t timeMs) override;
    velora::DLMediaType getMediaType() override;
    bool isM3u8LiveStream() override;
    void getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) override;
    int64_t getM3u8TsStartMs(int32_t segment) override;
    int64_t getM3u8TsEndMs(int32_t segment) override;
    int32_t getM3u8TsDurationMs(int32_t segment) override;
    int64_t getTsFileSize(int32_t segment) override;
    int64_t getBufferDurationUs() override;
    int32_t getM3u8TsCount() override;
    bool isMemoryMode() override;
    bool isDetectingSupportRangeButNotSupportConcurrent() override;
    bool isHlsParseFinished() override;
    bool isAllowNoRangeRequest() override;
    std::string getTsUrlForRequest(int32_t segment) override;
    bool isM3u8TsPlaceholder(int32_t segment) override;
    bool isConfigBadConnectionAutoKill() override;
    int32_t getHlsParseDurationMs() override;
    std::string getSpecificDataDownloadSchedulerParams() override;
    int32_t getReuseConnectCount() override;
    int32_t getNormalConnectAvgTimeMs() override;
    bool isBuffering() override;
    std::string getSettingOption(const std::string& key) override;
    bool isSchedulerFastError(int32_t error) override;
    float getConfigHlsDlErrorTolerancePercentage() override;
    bool isConfigHlsCacheControlByOpeningTsNo() override;
    int32_t getMovType() override;
    int64_t getConfigSegmentSize() override;
    int32_t getUnexpectedSeekCount() override;
    bool isLargeInterleavedAVOptimizeEnabled() override;
    void findFileHoles(const velora::DLHoleList& regions, velora::DLHoleList& out) override;
    int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() override;
    std::shared_ptr<velora::DLStreamEntryMap> getAllStreamSampleEntries() override;
    std::shared_ptr<std::map<int32_t, velora::DLMediaDataEntryPtr>> findMovStreamsReadingSampleEntry() override;
    velora::DLMediaDataEntryPtr findStreamNeedFillSampleEntry(int32_t sampleIndex, int64_t position,
                                                              const velora::DLMediaDataEntryList& entries) override;
    int64_t getPruneDataTotalSize() override;
    int32_t getFileSegmentStatus(int64_t start, int64_t end) override;
    int64_t getRecentDownloadAvgSpeed(int64_t windowMs) override;
    int onSetStartMultiSegmentAtTheBeginning(const std::string& text) override;
    void setSegmentSize(int64_t size) override;
    void setBackRecord(const std::string& record) override;
    bool isNotifiedSupportRangeRequestResult() override;
    bool isKeyDataComplete(int32_t keyIndex);
    // 4 the segment needs no key, 2 its key is cached, 0 it is not.
    int32_t getM3u8TsKeyDownloadStatus(int32_t segment);
    std::string getM3u8KeyUrlForIndex(int32_t segment);
    std::string getM3u8KeyUrlForRequest(int32_t segment);
    // Copies taken under their locks; empty when absent.
    std::shared_ptr<DownloadUserInfoProvider> servicesProvider();
    std::shared_ptr<DLAssetWriter> servicesWriter();
    velora::DLHLSParserPtr servicesHlsParser();
    velora::DLHLSParserDataCachePtr servicesHlsDataCache();
    std::shared_ptr<velora::DLScheduler> servicesScheduler();
    std::vector<std::shared_ptr<DLTask>> copyRunningTasks();

    // ---- Services to schedulers: requests (dl_manager_services.cpp) ----
    int handleCreateNormalDLTask(int64_t start, int64_t end, bool fromSecondSegment,
                                 velora::TaskSchedulerType type) override;
    void handleStopAllTasks() override;
    void handleStopDLTask(const velora::DLTaskPtr& task, bool reuse, velora::StopDLTaskReason reason) override;
    void handleNormalError(int32_t error) override;
    void handleTriggerSchedule(int64_t delayUs) override;
    void handleMaxTaskCountChanged(int32_t count) override;
    int handleCreateM3u8TsDLTask(int32_t segment, velora::TaskSchedulerType type,
                                 const std::shared_ptr<velora::RequestParamSet>& params) override;
    void handleM3U8TsDownloadError(const std::string& urlIndex, int32_t segment, int32_t error,
                                   const std::string& originalUrl) override;
    void handleAllM3u8TsDownloadStatus(velora::M3U8DownloadStatus status, const std::set<int32_t>& givenUp,
                                       int32_t lastError) override;
    void handleConcurrenceError() override;
    void handleTargetDownloadSizeCompleted() override;
    void handleDownloadedTsNosUpdate() override;
    void handleDownloadM3u8KeyIfNeeded(int32_t segment) override;
    void handleDownloadM3u8InitSectionIfNeeded(int32_t segment) override;
    void handleSecondSegmentError(int32_t error) override;
    void handleStopTasks(velora::TaskSchedulerType type) override;
    std::shared_ptr<DLTask> createM3u8TsDLTask(int32_t segment, const std::shared_ptr<velora::RequestParamSet>& params);
    void pauseScheduleWhenError();
    void processConnectionPersist();
    // The playlist side's one-shot fetches of a key (by key index) and of an
    // init section (segment, init-section number); set where that side is
    // made, empty until then.
    void setM3u8ItemFetchers(std::function<void(int32_t)> key, std::function<void(int32_t, int32_t)> initSection);

    // ---- Pause, resume and flow control (dl_manager_flow.cpp) ----
    int pause(velora::DLManagerPauseReason reason) override;
    int resume() override;
    bool isPaused() override;
    bool pauseDLTasks(velora::TaskSchedulerType type, velora::DLTaskPauseReason reason);
    void resumeDLTasksIfNeeded(velora::TaskSchedulerType type);
    bool resumeDLTasks(velora::TaskSchedulerType type);
    bool isDataDownloadPaused() override;
    bool isDLBufferLimitPaused() override;
    bool isPausedSinceCacheFullInMobile() override;
    void setFlowControlLimit(bool precise, int64_t wifiMax, int64_t wifiMin, bool needMobile, int64_t mobileMax,
                             int64_t mobileMin) override;
    int64_t getFlowControlLimitMaxTimeMs() override;
    int64_t getFlowControlLimitMinTimeMs() override;
    bool isEnabledPreciseFlowControl() override;
    void handleNextCheckPreciseFlowControlDownloadBytes(int64_t bytes) override;
    void handleResumeTaskIfPausedByCacheFullInMobile() override;
    void handleResumeTaskIfPausedByDLBufferLimit() override;
    int onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) override;
    void onCheckDLBufferLimitPause(const std::shared_ptr<DLTask>& task);
    bool isBufferLimitOpen();
    void setMaxTaskCount(int32_t count) override;
    void handleSwitchToLargeInterleavedAVDLStrategy(int32_t streamCount) override;
    void handlePauseTasks(velora::TaskSchedulerType type, velora::DLTaskPauseReason reason) override;
    void handleResumeTasks(velora::TaskSchedulerType type) override;
    void setNeedPausedScheduleWhenError(bool flag) override;
    // Task pause reasons the manager itself gives.
    static constexpr velora::DLTaskPauseReason kDLTaskPauseReasonMobileCacheFull = velora::kDLTaskPauseReasonNone;
    static constexpr velora::DLTaskPauseReason kDLTaskPauseReasonBufferLimit = velora::kDLTaskPauseReasonControl;
    static constexpr auto kDLTaskPauseReasonManagerPaused = static_cast<velora::DLTaskPauseReason>(3);
    // The Wi-Fi or the mobile limit for the current network, -1 for none.
    int64_t flowControlLimitFor(int64_t wifiLimit, int64_t mobileLimit);

    // ---- Range-support and concurrency detection (dl_manager_detect.cpp) ----
    int32_t getTaskSupportRangeRequestResult(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params);
    int32_t getTsSupportRangeRequestResult(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params);
    void updateSupportRangeRequestFlagIfNeeded(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params);
    void detectMaxSupportTaskCount(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams* params);
    void checkSupportRangeRequestWhenSingleTaskMode(const net::qo::HttpParams* params);
    void checkSupportRangeRequestWhenMultiTaskMode(const std::shared_ptr<DLTask>& task);
    void goToNextDetectStep();
    // Whether a running task other than this one was created in that step.
    bool hasOtherRunningTaskOfStep(const std::shared_ptr<DLTask>& task, DLDetectStep step);
    // Step the task was created in; the single-task probe when it was made
    // outside a probe.
    DLDetectStep taskDetectStep(const std::shared_ptr<DLTask>& task);

    // ---- Preview and specific-data downloads (dl_manager_preview.cpp) ----
    void enablePreview(int32_t userId, const std::string& params) override;
    void onPreviewSchedulerEnabled(int32_t userId);
    bool isPreviewSchedulerEnabled() override;
    std::string getPreviewSchedulerParams() override;
    void handleTsDownloadedEver(int32_t segment) override;
    void handlePreviewTsDownloadedEver(int32_t segment);
    void handlePreviewTsWriteCompleted(int32_t segment);
    void notifyPreviewTsDownloaded(const std::set<int32_t>& segments, int32_t userId);
    void handlePreviewDataDownloadCompleted(const velora::DLPreviewInfoPtr& info) override;
    void handleWaitNotifyPreviewDatas();
    void notifyPreviewDataDownloadedIfCompletedWhenStart();
    bool notifyPreviewDataDownloaded(const std::string& json);
    std::vector<velora::DLPreviewInfoPtr> getPreviewInfos() override;
    std::vector<uint8_t> getFmp4PreviewInfoData(int64_t start, int64_t end) override;
    void handleSubSchedulerStatusChanged(velora::SubDownloadStrategyType type, velora::SubSchedulerStatus status,
                                         int64_t value) override;
    void downloadSpecificData(const std::string& params) override;
    bool isSpecificDataSchedulerEnabled() override;
    std::set<int32_t> getM3u8SubSchedulerSpecificTsNos() override;
    void checkM3U8SpecificTsWriteCompleted(int32_t segment);
    void checkAllM3U8SpecificTsWriteCompleted();
    std::shared_ptr<r2::IVeloraAction> previewAction();
    // Hex of the segment's cached key; empty without a key.
    std::string getTsKeyContent(int32_t segment);

    // ---- Watch later and main-user changes (dl_manager_watch_later.cpp) ----
    int markWatchLater(bool mark) override;
    std::string getWatchLaterInfo(const std::string& key) override;
    void notifyMainUserChanged() override;

private:
    // ---- Start steps, in order (dl_manager.cpp) ----
    // What one start carries from step to step.
    void readRequestConfig(const DLSettingReader& in);
    void readMultiSegmentConfig(const DLSettingReader& in);
    void readSchedulerConfig(const DLSettingReader& in);
    void readByteBufferConfig(const DLSettingReader& in);
    void readHlsConfig(const DLSettingReader& in);
    void readReportConfig(const DLSettingReader& in);
    void readProviderSwitches(DownloadUserInfoProvider& provider);

    struct StartRun;
    DLManagerStartStep startAttachQueue(StartRun& run);
    DLManagerStartStep startConfigure(StartRun& run);
    // Fails, undoing the start, when the writer does not start.
    DLManagerStartStep startOpenWriter(StartRun& run);
    // Range support, origin, redirect and switch URLs the cache recorded.
    DLManagerStartStep startRestoreSources(StartRun& run);
    DLManagerStartStep startRestoreCookie(StartRun& run);
    // A pending switch check, the scheduler, or completion from the cache.
    DLManagerStartStep startLaunch(StartRun& run);

    // ---- Construction, start and stop ----
    // The manager owns what it holds here. Written by the constructor or by the thread
    // that calls start and stop (the wrapper's) unless a line says otherwise; atomics are
    // read on every thread, the other members only under the lock their line names.
    // Time of speeds, notices and task stamps; set at construction, read on every thread.
    std::shared_ptr<const turbo::Clock> _clock;
    // Factories and loop given by the owner (writer and task makers, looper); read-only after construction.
    DLManagerEnv _env;
    // The instance's header-update action, looked up once by the start thread; read by the message steps on the queue.
    std::shared_ptr<r2::IVeloraAction> _updateHeaderAction;
    // Cache key of the resource; fixed at construction.
    const std::string _urlIndex;
    // Process-wide serial of this manager, for logs.
    const uint32_t _id;
    // State only the manager's own sources see (dl_manager_internal.h).
    struct Internals;
    const std::unique_ptr<Internals> _in;
    // Held by stop and by the callbacks that must not overlap it (writer info, reads, task messages).
    std::mutex _stopLock;
    // Guards _dlTasks and _taskDetectSteps.
    mutable std::mutex _dlTasksLock;
    // Guards _downloadInfoProvider.
    mutable std::mutex _providerLock;
    // Guards _DLScheduler.
    mutable std::mutex _schedulerLock;
    // Guards the replaceable pointers and texts that other threads read:
    // _options, _writer, _listener, the parsers, _url, _redirUrl, the switch
    // texts and tasks, the HLS media key and the texts the statistics report.
    mutable std::mutex _stateLock;
    // Agent bits of the statistics; the preload bit is set at start when the cache already held bytes.
    std::atomic<int32_t> _preloadAgent{0};
    // Cache folders and locks shared with the writer and the wrapper; set at construction.
    std::shared_ptr<CacheUtils> _cacheUtils;
    // The start options (copied and extended by option updates); under _stateLock.
    std::shared_ptr<Options> _options;
    // Life state: not started, running, paused, stopped; written by start, stop and the flow pause.
    std::atomic<DLManagerState> _state{DLManagerState::kNotStarted};
    // Read and changed only under _dlTasksLock, on every thread: stop and
    // the reader's rescue of a deleted cache file clear it off the task
    // queue. Copy it under the lock before calling into the tasks at length.
    // The running range tasks; the manager owns them.
    std::vector<std::shared_ptr<DLTask>> _dlTasks;
    // The cache writer this manager owns from start to stop; under _stateLock.
    std::shared_ptr<DLAssetWriter> _writer;
    // The URL the start asked for; under _stateLock.
    std::string _url;
    // The redirect or switch target that tasks request instead of _url, empty for none; under _stateLock.
    std::string _redirUrl;
    // The wrapper's view of the player (settings, play position); under _providerLock, dropped at stop.
    std::shared_ptr<DownloadUserInfoProvider> _downloadInfoProvider;
    // 1 while started and not stopped; read on every thread.
    std::atomic<int32_t> _isRunning{0};
    // When the playable ranges were last sent, to space the notices.
    std::atomic<int64_t> _lastPlayRangeNotifyMs{0};
    // Option: start from the redirect target the cache recorded.
    std::atomic<bool> _configIsPreferRedirectUrl{false};
    // That start did use the recorded redirect target (statistics).
    std::atomic<bool> _preferRedirectUsed{false};
    // The wrapper that receives info and ranges; under _stateLock, dropped at stop.
    std::shared_ptr<velora::DLManagerListener> _listener;
    // The writer's last error message (0 after any other info) or the start's failure.
    std::atomic<int32_t> _errorCode{0};
    // Request parameters of tasks created without their own; set at construction and by the start's configuration.
    std::shared_ptr<velora::RequestParamSet> _defaultRequestParamSet;
    // The cache held the whole resource when the start looked.
    std::atomic<bool> _completedOnStart{false};
    // The action that receives preview segment notices, kept from the first one given; under _stateLock.
    std::shared_ptr<r2::IVeloraAction> _previewAction;
    // Shared same-source switch advisor of this resource, given at start or by the watch-later
    // restore; under _stateLock.
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> _suggestSwitchSameSourceManager;
    // The player instance's id from the settings, read by the start thread.
    std::string _instanceId;
    // No task has been created yet for a resource of unknown size (custom first-request headers).
    std::atomic<bool> _firstRequestPending{false};
    // Scheduling stopped by a reported error until the next read resets it.
    std::atomic<bool> _schedulePausedByError{false};
    // The redirect target the cache recorded, tried once when tasks keep failing; under _stateLock.
    std::string _recordedRedirectUrl;

    // ---- Configuration ----
    // Options and provider answers read by the start thread in the configure step, before
    // any task exists; read-only afterwards on the queue and the reader's thread unless a
    // line says otherwise.
    // Cache read time-out in microseconds.
    int32_t _cacheTimeout = 20000000;
    // Delay before a task retries after a 202 answer.
    int64_t _delayRetryFor202TimeMs = 3000;
    // Report the server address headers of answers.
    bool _configReportIpHeader = false;
    // Retry count of each request.
    int32_t _cacheRetry = 0;
    // Schedulers may end tasks they find bad.
    bool _configBadConnectionAutoKill = true;
    // Bytes ahead of the reader kept when tasks are trimmed on a cellular link.
    int64_t _cellularCacheSize = 1048576;
    // Upload the network statistics.
    bool _configUploadQonetStat = false;
    // Buffering time that makes the network statistics upload (at least 1000 ms).
    int64_t _configUploadQonetStatBufExitMs = 3000;
    // Proxy URL of every request, empty for none.
    std::string _httpProxy;
    // Set at start, before any task exists.
    // "1" when the free-flow service is on.
    std::string _freeFlowEnable;
    bool isFreeFlowOn() const { return _freeFlowEnable == "1"; }
    // 0 turns the playable-range notices off.
    std::atomic<int32_t> _configEnableRange{1};
    // Smallest file that schedulers split over several tasks.
    int64_t _multiTaskFileSizeThreshold = 2097152;
    // Shortest media that schedulers split over several tasks.
    int64_t _multiTaskDurationMsThreshold = 60000;
    // Split into segments from the start; also changed by the option command on the queue.
    std::atomic<bool> _startMultiSegmentAtTheBeginning{false};
    // Fetch HLS segments while the playlist is still parsed.
    bool _enableDownloadTsDuringHlsParse = false;
    // The preview sub-scheduler is wanted; also changed by enablePreview.
    std::atomic<bool> _enablePreviewScheduler{false};
    // Parameters of the preview sub-scheduler; also changed by enablePreview.
    std::string _previewSchedulerParams;
    // Task errors reported at once, "|"-separated or "*" for all.
    std::string _dlFastErrorCodes;
    // No sub-scheduler may run beside the main one.
    bool _forbidSubScheduler = false;
    // Share of failed HLS segments tolerated.
    float _hlsDlErrorTolerancePercentage = 0;
    // Tasks gather small chunks in a byte buffer.
    bool _configEnableByteBuffer = false;
    // Largest byte buffer of a task.
    int32_t _configByteBufferMaxSize = 131072;
    // Longest time a chunk waits in the byte buffer.
    int32_t _configByteBufferMaxDelayTimeMs = 300;
    // Media ahead of the reader whose segments count as urgent.
    int32_t _configUrgentDataDurationMs = 30000;
    // No flow control while several tasks run.
    bool _ignoreFlowControlWhenMultiSegment = true;
    // Choose the highest HLS variant.
    bool _configHlsHighestResolution = false;
    // Parameters of the specific-data sub-scheduler.
    std::string _specificDataSchedulerParams;
    // HLS cache limits count from the segment being opened.
    bool _hlsCacheControlByOpeningTsNo = false;
    // Reads of a stopped manager return the exit result at once.
    bool _enablePerformanceOptimize = true;
    // Reject answers whose content type is empty or textual.
    bool _needVerifyHttpContentType = false;
    // A failing http URL may be tried again over https.
    bool _enableTryHttpsUrl = false;
    // Segment tasks may inflate gzip bodies themselves.
    bool _enableTsGZip = false;
    // How long a task survives an unexpected seek, -1 for the default.
    int64_t _maxKeepTaskTimeUsWhenUnexpectedSeek = -1;
    // Dump the raw bodies to files (debugging).
    bool _enableDumpRawData = false;
    // Most dump files kept.
    int32_t _dumpRawDataMaxFiles = 10;
    // The provider adds its own headers to requests.
    bool _needAddCustomRequestHeader = false;
    // The provider looks at answers' own headers.
    bool _needDetectCustomResponseHeader = false;
    // The large-interleaving strategy may be switched to.
    bool _largeInterleavedAVOptimizeEnabled = false;
    // HTTP method of requests for _url, empty for GET.
    std::string _urlHttpMethod;
    // Body of requests for _url.
    std::string _urlPostBody;

    // ---- Request headers, cookies and task creation ----
    // Tasks are created on the queue.
    // Tasks created since start (statistics).
    std::atomic<int32_t> _createdTaskCount{0};
    // When the first task started (statistics).
    std::atomic<int64_t> _firstStartDownloadTimeUs{0};
    // Detection step each task was created in, by task id (under _dlTasksLock).
    std::map<int32_t, DLDetectStep> _taskDetectSteps;

    // ---- Scheduler choice and scheduling timer ----
    // The main scheduler, replaced on the queue when the media type calls for another; under _schedulerLock.
    std::shared_ptr<velora::DLScheduler> _DLScheduler;
    // How many tasks the scheduler may run at once.
    std::atomic<int32_t> _maxTaskCount{1};
    // The scheduling timer is posted on the queue.
    std::atomic<bool> _schedulerTimerStarted{false};
    // Why the timer last stopped (statistics).
    std::atomic<DLSchedulerTimerStopReason> _schedulerTimerStopReason{DLSchedulerTimerStopReason::kNeverStopped};

    // ---- Read path ----
    // Written by the reader's thread and by the writer's info callbacks.
    // The cache holds the whole resource; set from the writer's completion.
    std::atomic<bool> _fileCacheCompleted{false};
    // Counts restarts of the main download: a completion names the one it
    // was told for.
    std::atomic<uint64_t> _mainDownloadGeneration{0};
    // Times the reader found the cache file deleted (statistics).
    std::atomic<int32_t> _cacheFileDeletedCount{0};
    // Offset added to a restarted single live stream's data.
    std::atomic<int64_t> _liveStreamRestartPosition{0};
    // Tests reach the manager's state through this peer.
    friend class DLManagerPathsTestPeer;

    // ---- HLS side and the message steps' view ----
    friend class DLManagerHlsHost;
    friend class DLManagerMessageHost;
    friend class DLManagerSwitchHost;
    friend class DLManagerStatHost;

    // ---- Services to schedulers ----
    // The schedulers call these services on the queue; the counters feed the statistics.
    // Scale of the provider's buffer time into the schedulers' need; constant.
    float _bufferTimeFactor = 1.2f;
    // Segment size the scheduler chose, -1 for none.
    std::atomic<int64_t> _segmentSize{-1};
    // Tasks taken from the pool instead of made (statistics).
    std::atomic<int32_t> _reuseTaskCount{0};
    // Tasks stopped with network bytes still owed (statistics).
    std::atomic<int32_t> _taskInterruptCount{0};
    // Tasks stopped as bad (statistics).
    std::atomic<int32_t> _restartBadTaskCount{0};
    // Errors of second-segment tasks (statistics).
    std::atomic<int64_t> _secondSegmentErrorCount{0};
    // The scheduler switched to the large-interleaving strategy.
    std::atomic<bool> _largeInterleavedSwitched{false};
    // The scheduler's record of its decisions; set on the queue, nothing reads it yet.
    std::string _backRecord;
    // An idle persistent connection of the main URL, asked to open connections for the tasks;
    // under _stateLock, set on the queue.
    std::shared_ptr<net::qo::IConnectionPersist> _connectionPersist;
    // Tests of the scheduler services reach the manager's state through it.
    friend class DLManagerServicesTestPeer;

    // ---- Range-support detection ----
    // Driven by task answers on the queue; reset at stop.
    // Whether the server honours ranges: -1 unknown, 0 no, 1 yes.
    std::atomic<int32_t> _supportRangeRequestDetectResult{-1};
    // Step of the range-support detection.
    std::atomic<DLDetectStep> _detectStep{DLDetectStep::kSingleTaskProbe};
    // The current detection step's tasks are out.
    std::atomic<bool> _detectStepLaunched{false};
    // Most parallel tasks the server bore in the detection.
    std::atomic<int32_t> _detectMaxSupportTaskCount{2147483647};
    // Answers of the parallel probe; on the queue.
    int32_t _step1Answers = 0;
    // HTTP errors among them; on the queue.
    int32_t _step1Errors = 0;
    // Errors of the single-task probe; on the queue.
    int64_t _singleTaskErrorCount = 0;
    // Trace of the detection for the statistics; on the queue.
    std::string _detectRecord;
    // Cleared at start and stop; nothing reads it.
    bool _supportRangeCheckState = false;

    // ---- Preview and specific data ----
    // Segment notices for the preview and specific-data sub-schedulers, sent on the queue.
    // Preview segments already notified; on the queue.
    std::set<int32_t> _writtenPreviewTsNos;
    // Preview segments written and not yet notified; on the queue.
    std::set<int32_t> _pendingPreviewTsNos;
    // Preview samples gathered for the next notice; on the queue.
    std::vector<velora::DLPreviewInfoPtr> _pendingPreviewInfos;
    // State of the preview sub-scheduler (statistics).
    std::atomic<int32_t> _previewStatus{0};
    // Preview interval the sub-scheduler reported.
    std::atomic<int64_t> _previewIntervalMs{-1};
    // A cache complete at start was notified to the preview once; on the queue.
    bool _previewNotifiedOnStart = false;
    // Segments the specific-data parameters name.
    std::set<int32_t> _specificTsNos;
    // The wrapper's threads ask for the set while the queue fills it.
    std::mutex _specificTsNosLock;

    // Tests read and set private state through it.
    friend class DLManagerTestPeer;

    // ---- Pool and queue: last, so that queued tasks die before what they use ----
    // Finished tasks kept for reuse by a later range; owned here.
    DLTaskPool _taskPool;
    // Runs the scheduling, the task messages and the timers of this manager.
    turbo::TaskQueue _taskQueue;
};

}  // namespace dl
