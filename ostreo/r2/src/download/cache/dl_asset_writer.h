#pragma once

// Cache writer of one media resource: takes the range tasks' blocks into the
// cache operations, writes them on the shared "velora_Writer" loop, holds the
// entry's cross-process lock, serves blocking reads and reports speed, size,
// errors and completion. Owned by the download manager (shared pointer);
// control and data calls come from its loop, reads and opens from the
// reading thread, memory queries from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_cache_ops.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/cache/memory_cache_interface.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

class CacheUtils;
struct DLTaskMessage;

// The disk cleaner's services a cache writer uses; each may be empty.
struct DLAssetWriterCleanerHooks {
    std::function<void(const std::string&)> notifyCacheUsingWithBlock;
    std::function<void(const std::string&)> notifyCacheReleased;
    // Synchronous clean down to at least minFreeMb free.
    std::function<void(int32_t minFreeMb)> cleanSync;
    // all, user files, all but user files, out of the cleaner's control.
    std::function<void(int64_t (&)[4])> getCacheOccupySize;
    std::function<std::string()> getAndClearCleanedOutOfControlFileStatStr;
};
// The process's disk cleaner behind the hooks.
DLAssetWriterCleanerHooks processCleanerHooks();

// Where a writer's tasks run (null: the shared "velora_Writer") and which
// cleaner it asks (by default the process's).
struct DLAssetWriterEnvironment {
    std::shared_ptr<turbo::Looper> looper;
    DLAssetWriterCleanerHooks cleaner = processCleanerHooks();
};

class DLAssetWriter final : public MemoryCacheInterface,
                            public std::enable_shared_from_this<DLAssetWriter>,
                            public velora::CollectStatisticsListener {
public:
    using CleanerHooks = DLAssetWriterCleanerHooks;
    using Environment = DLAssetWriterEnvironment;

    static const int32_t TASK_QUEUE_EVENT_ID_SAVE_INDEX;
    static const int32_t TASK_QUEUE_EVENT_ID_NOTIFY_ZERO_DOWNLOAD_SPEED;

    DLAssetWriter(const std::string& cacheKey, std::shared_ptr<CacheUtils> cacheUtils,
                  std::weak_ptr<DownloadUserInfoProvider> provider, std::weak_ptr<DLAssetWriterListener> listener,
                  const std::string& moveCachePath, const std::string& fileName,
                  std::unique_ptr<DLAssetWriterCacheOps> cacheOps, Environment environment = {});
    // With the resource's own DLCacheOps.
    DLAssetWriter(const std::string& cacheKey, std::shared_ptr<CacheUtils> cacheUtils,
                  std::weak_ptr<DownloadUserInfoProvider> provider, std::weak_ptr<DLAssetWriterListener> listener,
                  const std::string& moveCachePath, const std::string& fileName, Environment environment = {});
    ~DLAssetWriter() override;
    DLAssetWriter(const DLAssetWriter&) = delete;
    DLAssetWriter& operator=(const DLAssetWriter&) = delete;

    // Life cycle.
    void setStatisticsCollector(const std::set<velora::StatisticsCollector*>& collectors);
    void addStatisticsCollector(velora::StatisticsCollector* collector);
    int32_t start();
    void setConfig();
    void stop();

    // Data path.
    void handleDLTaskMessage(DLTaskMessage& message, bool overwriteSize);
    // Takes `data` (malloc'd) in every case. False when the writer is not
    // running, the block reaches below 0 or past INT64_MAX, or the cache
    // operations did not take it.
    bool insertBuffer(int64_t pos, int64_t len, uint8_t* data, const std::string& urlIndex, int64_t nowUs);

    // Memory.
    bool queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) override;
    void updateMemoryMode(bool force);
    void updateDiskMode();
    void pruneCacheInMemoryForHlsIfNeeded();

    void setMediaType(velora::DLMediaType type);
    void setFormat(const std::string& format);

    // Statistics.
    void onCollectStat(velora::VeloraStat* stat) override;
    void onStatEnd(velora::StatisticsCollector* collector) override;
    int64_t initCachedSize() const { return _initCachedSize; }

    // Reads.
    int32_t readBuffer(const std::string& urlIndex, int64_t pos, uint8_t* buffer, int32_t size);
    int32_t readDownloadedBytes(const std::string& urlIndex, int64_t pos, uint8_t* buffer, int32_t size);
    void notifyUserSeek();
    void onReadPostionChanged(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason);
    bool checkInterrupt();
    bool playlistBeingParsed();
    bool checkCacheFileDeleted(const std::string& urlIndex);

    // Playlist entries.
    int32_t hlsOpenTs(const std::string& urlIndex, int32_t tsNo);
    int32_t hlsOpenKey(const std::string& urlIndex, int32_t number);
    int32_t hlsOpenInitSection(const std::string& urlIndex, int32_t number);
    int32_t onNewURL(const std::string& urlIndex, int32_t tsNo, bool isTs);
    void setHlsURLs(const std::vector<std::string>& urls);
    int32_t resetUrlIndex(const std::string& urlIndex);
    int32_t resetIndexData(const std::string& urlIndex);
    // Counts the times an entry's bytes were dropped for another version of
    // the server's (bump before the drop): a reader inside the entry tells
    // by it that the bytes from then on are not the rest of what it read.
    void noteOtherVersion(const std::string& urlIndex);
    uint64_t entryVersion(const std::string& urlIndex) const;
    bool isDataComplete(int32_t tsNo, bool checkReading);
    bool isDataComplete(const std::string& urlIndex);

    // Completion and moves.
    void checkDownloadPathAndNotifyCompleted();
    void notifyM3u8DownloadCompleted();
    void notifyM3u8DownloadRegardAsCompletedWhenError(const std::set<int32_t>& tsNos);
    void moveFileToDownloadPath(const std::string& dir, const std::string& fileName);
    // Returns the header size.
    int64_t getDataSourceSize(const std::string& urlIndex, int64_t& total, int64_t& downloaded, int64_t& headerSize);
    int64_t getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool merge,
                           bool loadWhenMissing);

    // Hole queries, while running.
    bool findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& end);
    void findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, velora::DLHoleList& holes);
    void findFileHoles(const std::string& urlIndex, const velora::DLHoleList& wanted, velora::DLHoleList& missing);
    std::shared_ptr<velora::DLMediaDataEntry> findStreamNeedFillPos(
        const std::string& urlIndex, int32_t stream, int64_t pos,
        const std::shared_ptr<velora::DLMediaDataEntryList>& entries);
    int32_t getFileSegmentStatus(const std::string& urlIndex, int64_t start, int64_t end);
    int32_t deleteFile(const std::string& urlIndex);
    // Drops the entry's bytes and removes its data file; -1 without an index.
    int32_t cleanDataAndDeleteFile(const std::string& urlIndex);
    void notifyProbeM3u8MediaType() { _cacheOps->notifyProbeM3u8MediaType(_cacheKey); }
    void reserveVideoAudioPositionDeltaDataBeforeReadPosition();
    int64_t getPruneDataTotalSize() { return _cacheOps->getPruneDataTotalSize(); }

    // Watch-later marks. The move runs on the writer loop: 0 handed over, -1
    // refused (playlists). The query answers the watch-later JSON.
    int32_t setFileToWatchLater(const std::string& dir, const std::string& name, bool mark);
    std::string getWatchLaterInfo();

    // Forwarding while running (else the empty value, and setters do nothing).
    std::string getFileFullPath();
    std::string getFileDir(const std::string& urlIndex);
    std::string getFileName(const std::string& urlIndex);
    std::string getDestUrl(const std::string& urlIndex);
    void setDestUrl(const std::string& urlIndex, const std::string& value);
    std::string getHttpCookie(const std::string& urlIndex);
    void setHttpCookie(const std::string& urlIndex, const std::string& value);
    DLEntryValidators getValidators(const std::string& urlIndex);
    void setValidators(const std::string& urlIndex, const DLEntryValidators& validators);
    int32_t getSupportRangeRequest(const std::string& urlIndex);
    void setSupportRangeRequest(const std::string& urlIndex, int32_t value);
    int32_t getTsSupportRangeRequest(const std::string& urlIndex);
    void setTsSupportRangeRequest(const std::string& urlIndex, int32_t value);
    std::string getBandWidth(const std::string& urlIndex);
    void setBandWidth(const std::string& urlIndex, const std::string& value);
    std::string getResolutionInfo(const std::string& urlIndex);
    void setResolutionInfo(const std::string& urlIndex, const std::string& value);
    std::string getOriginUrl(const std::string& urlIndex);
    void setOriginUrl(const std::string& urlIndex, const std::string& value);
    std::string getSwitchUrl(const std::string& urlIndex);
    void setSwitchUrl(const std::string& urlIndex, const std::string& value);
    std::string getSwitchUrlHeader(const std::string& urlIndex);
    void setSwitchUrlHeader(const std::string& urlIndex, const std::string& value);
    std::string getMIMEType(const std::string& urlIndex);
    void setCleanReserveRegion(const std::string& urlIndex, const std::string& region);
    void setLastPlayTimeUs(const std::string& urlIndex, int64_t us);
    void setCleanTimeScale(const std::string& urlIndex, float scale);

    // Forwarding at any time.
    void setFileSize(const std::string& urlIndex, int64_t size) { _cacheOps->setFileSize(urlIndex, size); }
    int64_t getFileSize(const std::string& urlIndex) { return _cacheOps->getFileSize(urlIndex); }
    void resetFileSize(const std::string& urlIndex) { _cacheOps->setFileSize(urlIndex, -1); }
    int64_t getDownloadFileSize(const std::string& urlIndex) { return _cacheOps->getDownloadFileSize(urlIndex); }
    int64_t getDataSize(const std::string& urlIndex) { return _cacheOps->getDataSize(urlIndex); }
    int64_t getDownloadMark(const std::string& urlIndex) { return _cacheOps->getDownloadMark(urlIndex) ? 1 : 0; }
    bool isSaveComplete(const std::string& urlIndex) { return _cacheOps->isSaveComplete(urlIndex); }
    std::string getFileIndexWithFileIdentity(const std::string& identity) {
        return _cacheOps->getFileIndexWithFileIdentity(identity);
    }
    bool getRecordUserFileFlag() { return _cacheOps->getRecordUserFileFlag(); }
    void setErrorCode(const std::string& urlIndex, int32_t code);
    int32_t getErrorCode(const std::string& urlIndex) { return _cacheOps->getErrorCode(urlIndex); }
    void resetErrorCode(const std::string& urlIndex) { setErrorCode(urlIndex, 0); }
    // The server replaced the file: what is cached is another version's, and
    // goes when the writer stops, so the next open fetches the file anew.
    void discardCacheOnStop() { _discardOnStop = true; }

    // State for the manager and tests.
    bool isMemoryMode() const { return _isMemoryMode.load(); }
    int64_t noFsReason() const { return _no_fs_reason.load(); }
    bool isRunning() const { return _running.load(); }
    bool isLocked() const;
    int32_t loadIndexErrorCode() const { return _loadIndexErrorCode; }
    int64_t cacheReadTimeoutUs() const { return _cacheReadTimeoutUs.load(); }
    // A read waits at most `us` for bytes that do not come, whatever the
    // configured or live time-out (the open's own time-out).
    void limitReadTimeoutUs(int64_t us) { _readTimeoutLimitUs = us; }
    int32_t configCacheInitFree() const { return _config_cache_init_free.load(); }

private:
    bool lockFileLocked(std::unique_lock<std::mutex>& lock);
    void initCacheSpace();
    void onInitCacheSpace();
    bool verifyLoadIndexResult(int r, int64_t initCachedSize);
    void notifyMemoryMode(int64_t reason);
    void enterMemoryMode(int64_t reason, bool notify);
    void notifySizeChangedIfNeeded(const std::string& urlIndex, bool forced);
    int64_t getTotalSize(const std::string& urlIndex, int64_t downloaded);
    void rearmZeroSpeedWatchdog();
    void notifyZeroDownloadSpeed();
    void postWritePassLocked();
    // Wakes a waiting read; _mutex held.
    void wakeReaderLocked();
    void _onWrite();
    void scheduleSaveIndex();
    void _onStop();
    // Writes the memory data a dropped write pass would have written.
    void _writeLeftOnStop();
    // Writes the entry's memory data to its file, counting the bytes written.
    int64_t writeEntry(const std::string& urlIndex);
    int32_t giveUpRead();
    int32_t innerHlsOpen(const std::string& urlIndex, int32_t number, bool isTs);
    void _checkIfNormalDownloadCompleted();
    void _checkDownloadPathAndNotifyCompleted();
    void _onM3u8DownloadCompleted();
    bool _isAllSaveCompleted();
    void _onMove(const std::string& dir, const std::string& fileName);
    void _onWatchLater(const std::string& dir, const std::string& name, bool mark);
    bool post(std::function<void(DLAssetWriter&)> task);
    int64_t nowUs() const { return _clock->nowUs(); }

    int32_t _lockFd = -1;
    std::atomic<bool> _completionNotified{false};
    const std::string _cacheKey;
    std::atomic<int64_t> _initCachedSize{0};
    std::atomic<int32_t> _fromPreload{0};
    std::atomic<bool> _isMemoryMode{false};
    bool _isLocked = false;
    std::atomic<bool> _running{false};
    std::atomic<bool> _discardOnStop{false};
    std::string _curReadIndex;
    int64_t _waitingReadPosition = -1;
    // Counts taken inserts, so a reader that looked before an insert and
    // waits after it looks again instead of sleeping through the signal.
    std::atomic<uint64_t> _insertGeneration{0};
    // Where a read last told the listener that the cache may have room (its
    // entry's hash and position): a sequential read starting there has
    // nothing new to tell.
    std::atomic<size_t> _hintedReadIndex{0};
    std::atomic<int64_t> _hintedReadPos{-1};
    // Counts signals to a waiting read (guarded by _mutex): the read's wait
    // runs on the writer's clock and ends on a signal or at its due time.
    uint64_t _readWakeups = 0;
    std::atomic<int32_t> _mediaType{0};
    std::weak_ptr<DLAssetWriterListener> _listener;
    std::atomic<int32_t> _writerMsgCnt{0};
    std::weak_ptr<DownloadUserInfoProvider> _provider;
    std::atomic<int64_t> _writtenBytes{0};
    std::atomic<int64_t> _writeTimeUs{0};
    int64_t _speedWindowBytes = 0;
    int64_t _speedWindowStartUs = 0;
    int64_t _createTimeUs = 0;
    std::atomic<int64_t> _totalReceived{0};
    std::atomic<int64_t> _firstDataTimeUs{0};
    std::atomic<int64_t> _maxSpeed{0};
    std::atomic<int64_t> _lastDataTimeUs{0};
    std::atomic<int64_t> _cacheMiss{0};
    std::atomic<int64_t> _cacheHit{0};
    std::atomic<int64_t> _no_fs_reason{velora::status::kNoFsReasonDiskMode};
    std::atomic<int64_t> _writeFailCount{0};
    std::atomic<int64_t> _fileSizeStat{-1};
    std::atomic<int32_t> _config_cache_init_free{300};
    int64_t _configCacheReadTimeoutUs = 50000000;
    std::atomic<int64_t> _cacheReadTimeoutUs{50000000};
    std::atomic<int64_t> _readTimeoutLimitUs{-1};
    std::string _moveCachePath;
    std::string _fileName;
    std::atomic<bool> _downloadFlag{false};
    std::shared_ptr<CacheUtils> _cacheUtils;
    std::atomic<int32_t> _initStorageFreeSizeMB{-1};
    std::atomic<int32_t> _endStorageFreeSizeMB{-1};
    std::atomic<int64_t> _cacheOccupyMB[4] = {-1, -1, -1, -1};
    std::set<std::string> _openedUrlIndexes;
    std::unique_ptr<DLAssetWriterCacheOps> _cacheOps;
    std::atomic<bool> _sizeNotified{false};
    std::atomic<bool> _m3u8DownloadCompleted{false};
    int64_t _businessTaskStartSize = 0;
    int64_t _judgeTaskStartSizeThreshold = 10485760;
    std::atomic<int32_t> _loadIndexErrorCode{0};
    std::atomic<int64_t> _maxVideoAudioPositionDelta{-1};
    std::atomic<bool> _isMoving{false};
    std::set<std::string> _regardCompletedUrlIndexes;
    std::atomic<bool> _enablePerformanceOptimize{true};
    bool _statCacheOccupy = true;
    std::vector<std::string> _hlsUrlIndexes;
    std::string _format;                             // under _mutex: every player of the resource names it
    std::map<std::string, uint64_t> _entryVersions;  // under _mutex

    CleanerHooks _cleaner;
    std::shared_ptr<const turbo::Clock> _clock;
    // The writer lock: guards _curReadIndex, _waitingReadPosition, the URL
    // index sets and lists, the cross-process lock fields, the format, the entry
    // versions and the condition;
    // taken before the cache operations' own lock.
    mutable std::mutex _mutex;
    std::condition_variable _condition;
    std::atomic<bool> _queueDetached{false};
    // Last member: destroyed first, so no task of the writer runs afterwards.
    std::optional<turbo::TaskQueue> _taskQueue;
};
