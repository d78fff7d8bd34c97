// DLManager: the read path (served from the cache writer), seek notices,
// playable ranges, the cellular cache-ahead allowance, the cache writer's
// callbacks, and the file-identity queries of the download users.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/dl_utils.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// FFmpeg's exit request (the negated tag "EXIT").
constexpr int kReadExitRequest = -1414092869;

// Last opened HLS item kinds.
constexpr int32_t kOpenedHlsKey = 3;

// An unknown network does not count as cellular, so the cache-ahead allowance is not enforced when
// the type cannot be told.
bool readIsCellular(int32_t network) { return network != velora::NetworkUtil::kTypeUnknown && network != 1; }

}  // namespace

int DLManager::read(const std::string& urlIndex, int64_t position, uint8_t* buffer, int size) {
    // A stopped manager answers without touching the writer. With performance optimization on, the
    // reader gets the exit request; otherwise it gets 0.
    if (_isRunning.load() == 0) return _enablePerformanceOptimize ? kReadExitRequest : 0;
    if (_in->hls.lastOpenedItemKind.load() == kOpenedHlsKey) {
        std::vector<uint8_t> key;
        {
            std::lock_guard guard(_stateLock);
            // Copied under the lock so that the size test and the copy below see the same key.
            key = _in->hls.encryptKey;
        }
        // A configured key replaces the downloaded one.
        if (!key.empty() && static_cast<int64_t>(key.size()) <= size) {
            // The whole key is delivered in one read, whatever the position: a 16-byte key and a
            // 32-byte buffer return 16. A key larger than the buffer is not used, and the read
            // goes on through the writer.
            std::memcpy(buffer, key.data(), key.size());
            return static_cast<int>(key.size());
        }
    }
    // Both calls come before readBuffer, which can wait for data: an old error or a paused task
    // might otherwise keep the bytes it waits for from being fetched.
    resetErrorWhenRead(urlIndex, position);
    resumeTaskIfMobileCacheNotFull(position);
    auto w = writer();
    // No writer means nothing will ever arrive: an error, not end of data.
    if (!w) return kDLManagerErrorNoWriter;
    int n = w->readBuffer(urlIndex, position, buffer, size);
    // The rescue discards the stale index data and restarts scheduling, then the read is tried
    // once more. A second failure goes back to the caller, so this cannot loop.
    if (n == kDLReadCacheFileDeleted) {
        rescheduleWhenCacheFileDeleted(urlIndex, position);
        n = w->readBuffer(urlIndex, position, buffer, size);
    }
    // A read woken by stop gets what a read on a stopped manager gets.
    if (n == 0 && _isRunning.load() == 0) return _enablePerformanceOptimize ? kReadExitRequest : 0;
    // Consuming n bytes shrinks the lead of the download over the reader, so the allowance is
    // measured again from the new position.
    if (n > 0) resumeTaskIfMobileCacheNotFull(position + n);
    return n;
}

// Without a writer the version is 0.
uint64_t DLManager::getEntryVersion(const std::string& urlIndex) {
    auto w = writer();
    return w ? w->entryVersion(urlIndex) : 0;
}

// Gives a failed resource another chance when the reader really needs the missing data. It clears
// the writer's error, restarts a scheduler that was paused by the error and raises an open event,
// so that scheduling looks at the resource again.
void DLManager::resetErrorWhenRead(const std::string& url, int64_t position) {
    auto w = writer();
    if (!w || w->getErrorCode(url) == 0) return;
    if (isHttpLiveSingleStream() && getReadFrameRetryCount() != 0) {
        // A single live stream being retried continues from the current read position, clamped to
        // 0 when that is negative. queryMemoryForLoadData later adds this offset to positions in
        // the main index.
        _liveStreamRestartPosition.store(std::max<int64_t>(0, getCurrentReadPosition()));
    } else {
        int64_t start = position;
        int64_t end = -1;
        // Only a read exactly at the first missing byte retries the failed range.
        if (!w->findFirstHole(url, start, end) || start != position) return;
    }
    auto self = weak_from_this().lock();
    // Nothing can be posted without a shared owner, so the error is left in place rather than
    // cleared with no retry behind it.
    if (!self) return;
    if (_schedulePausedByError.load()) {
        // Posted ahead of the open event below, so the scheduler timer is running again when that
        // event is handled.
        _taskQueue.post(TURBO_HERE, [self] { self->resumeSchedulerPausedByError(); });
    }
    // Cleared on the calling thread, so the old code is gone before read() goes on to readBuffer.
    w->resetErrorCode(url);
    const int32_t opening = getCurrentOpeningTsNo();
    _taskQueue.post(TURBO_HERE, [self, opening] { self->_onDLEvent(velora::DLEventHlsOpen, nullptr, opening); });
}

void DLManager::resumeSchedulerPausedByError() {
    // Several reads may post this before the first one runs; the exchange lets just one of them
    // start the timer.
    if (!_schedulePausedByError.exchange(false)) return;
    VLOGD("resume scheduler paused by error");
    startDLSchedulerTimer();
}

// ---- Cellular cache-ahead allowance ----

void DLManager::pauseTaskIfNeeded(const std::shared_ptr<DLTask>& task) {
    // The allowance applies to plain files; tasks of other media types are never paused here.
    if (hlsMediaType() != velora::kDLMediaTypeFile || !task) return;
    auto provider = getDownloadInfoProvider();
    if (!provider) return;
    const int64_t reader = provider->getCurrentReadPosition();
    if (reader < 0) return;
    const int64_t s = task->readStartPosition();
    const int64_t e = task->readEndPosition();
    const int64_t c = task->curReadPosition();
    // A negative end marks an open-ended task, which contains the reader as soon as it starts at
    // or before it. An end of 0 matches neither case.
    const bool readerInside = (e >= 1 && s <= reader && reader <= e) || (e < 0 && reader >= s);
    // With an allowance of 1000, a task from 0 to 9999 and the reader at 2000, the task runs on at
    // 2900 (lead 900) and is paused at 3000. A task that does not contain the reader is paused
    // once it has made progress; one still at its start is spared.
    if ((readerInside && c - reader < _cellularCacheSize) || c <= s) return;
    task->pause(true, velora::kDLTaskPauseReasonNone);
    VLOGD("_isNeedMobileFlowControl inner pauseTaskIfNeeded");
    // Reads look at this flag before posting a resume task; while it is down they do no
    // flow-control work at all.
    _in->flow.pausedSinceCacheFullInMobile.store(true);
}

void DLManager::resumeTaskIfMobileCacheNotFull(int64_t position) {
    // Called up to twice per read, so the usual case costs one atomic load.
    if (!_in->flow.pausedSinceCacheFullInMobile.load()) return;
    auto self = weak_from_this().lock();
    if (!self || _taskQueue.isDetached()) return;
    // At most one pending: a newer read position replaces the older one.
    _taskQueue.removePendingTasks(TASK_TAG_RESUME_DLTASK_IF_MOBILE_CACHE_NOT_FULL);
    // The task list, the network type and the locks are handled on the queue, so the reader's
    // thread does not wait for them here.
    _taskQueue.postInternal(TURBO_HERE, TASK_TAG_RESUME_DLTASK_IF_MOBILE_CACHE_NOT_FULL, false, nullptr,
                            [self, position] { self->_resumeTaskIfMobileCacheNotFull(position); });
}

void DLManager::_resumeTaskIfMobileCacheNotFull(int64_t position) {
    // Held for the whole pass and taken before _dlTasksLock; keep that order.
    std::lock_guard stop(_stopLock);
    std::vector<std::shared_ptr<DLTask>> tasks;
    {
        std::lock_guard guard(_dlTasksLock);
        // Copied so that the tasks are paused and resumed without holding _dlTasksLock.
        tasks = _dlTasks;
    }
    const int32_t network = velora::NetworkUtil::getNetworkType();
    // Off cellular, or with flow control switched off, the allowance no longer applies and every
    // task is released regardless of its position. The exchange makes this happen once per pause.
    if (!readIsCellular(network) || !_in->flow.isNeedMobileFlowControl.load()) {
        if (_in->flow.pausedSinceCacheFullInMobile.exchange(false)) {
            for (const auto& task : tasks) task->pause(false, velora::kDLTaskPauseReasonNone);
        }
        return;
    }
    if (position < 0 || hlsMediaType() != velora::kDLMediaTypeFile) return;
    for (const auto& task : tasks) {
        const int64_t s = task->readStartPosition();
        const int64_t e = task->readEndPosition();
        // The task must cover the position: a range ending at 499 does not hold position 500,
        // while an open end (-1) holds everything from its start.
        const bool holds = !(e >= 0 && (e < position || e < 1)) && s <= position;
        // The same lead as in pauseTaskIfNeeded. With an allowance of 1000 and a task stopped at
        // 3000, a reader at 2000 leaves it paused and a reader at 2001 releases it.
        if (holds && task->curReadPosition() - position < _cellularCacheSize) {
            task->pause(false, velora::kDLTaskPauseReasonNone);
            VLOGD("_isNeedMobileFlowControl _resumeTask _currentNetworkType %d _in->flow.isNeedMobileFlowControl %d",
                  network == velora::NetworkUtil::kTypeUnknown ? 1 : network,
                  _in->flow.isNeedMobileFlowControl.load() ? 1 : 0);
        }
    }
    // The flag stays up while any task is still paused, so later reads keep trying. With no tasks
    // left the test is true and the flag drops.
    if (std::none_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->isPaused(); })) {
        _in->flow.pausedSinceCacheFullInMobile.store(false);
    }
}

// ---- Deleted cache file rescue (reader's thread) ----

void DLManager::rescheduleWhenCacheFileDeleted(const std::string& url, int64_t position) {
    // Rebuilds the download state after the writer reported a deleted file. The order matters:
    // stop the timer and the tasks, empty the queue, reset the index data, and then post new work
    // and start the timer again.
    _cacheFileDeletedCount.fetch_add(1);
    // Log lines carry the redacted form instead of the full URL.
    const std::string shown = URLUtils::getRedactedURL(url);
    VLOGD("reschedule when file deleted start index:%s, pos:%lld", shown.c_str(), static_cast<long long>(position));
    // The timer is halted before the tasks are stopped, so that a pending scheduling run does not
    // start new ones in between.
    _schedulerTimerStarted.store(false);
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason.store(DLSchedulerTimerStopReason::kCacheFileDeleted);
    stopAllTasks();
    // Drops work queued for the state that is being thrown away. It must come before the posts
    // below, or it would remove them as well.
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(true);
    // With its file gone the download is no longer complete, and the playable-range report reads
    // this flag.
    _fileCacheCompleted.store(false);
    if (auto w = writer()) w->resetIndexData(url);
    const int32_t mediaType = hlsMediaType();
    auto self = weak_from_this().lock();
    if (self && (mediaType == velora::kDLMediaTypeM3u8Vod || mediaType == velora::kDLMediaTypeM3u8Other)) {
        // A lost playlist has to be parsed again, whereas a lost segment is just reported as
        // erased under its number. A lost key posts nothing of its own.
        if (url == _urlIndex) {
            VLOGD("reschedule main index");
            _taskQueue.post(TURBO_HERE, [self] { self->reparseHlsIndex(); });
        } else if (CacheUtils::isM3u8KeyUrlHash(url)) {
            VLOGD("reschedule key");
        } else {
            VLOGD("reschedule ts");
            const int32_t tsNo = CacheUtils::getTsNoFromTsUrlHash(url);
            _taskQueue.post(TURBO_HERE, [self, tsNo] { self->_onDLEvent(velora::DLEventTsErased, nullptr, tsNo); });
        }
    }
    // Forced, because ranges reported earlier may include the data that has just been lost.
    notifyPlayRangeUpdate(true);
    startDLSchedulerTimer();
    VLOGD("reschedule when file deleted end index:%s, pos:%lld", shown.c_str(), static_cast<long long>(position));
}

// ---- Playable ranges ----

void DLManager::_onRange2Position(bool force) {
    if (_isRunning.load() == 0) {
        VLOGW("_isRunning %d return", _isRunning.load());
        return;
    }
    // Shared ownership, so the listener can hold on to the map after this call returns.
    auto ranges = std::make_shared<velora::DLManagerListener::PlayableRanges>();
    int total = 0;
    {
        // Covers the calculation alone; the listener is called later with no lock held, so it may
        // call back into the manager.
        std::lock_guard stop(_stopLock);
        total = updateCachedSegments(*ranges);
    }
    std::shared_ptr<velora::DLManagerListener> listener;
    {
        std::lock_guard guard(_stateLock);
        listener = _listener;
    }
    // The running flag is tested again because a stop can arrive while the ranges are being
    // computed. An empty map is not reported, which also covers the -1 result.
    if (ranges->empty() || _isRunning.load() == 0 || !listener) return;
    listener->onPlayableRanges(ranges, total, _fileCacheCompleted.load(), force);
}

// Fills the map with start and end times in milliseconds and returns their summed length. It
// returns 0 when a source it needs is absent, and -1 when the provider has no playable range to
// give.
int DLManager::updateCachedSegments(std::map<int32_t, int32_t>& ranges) {
    auto w = writer();
    // A fully stored resource is one range from 0 to its duration. While the duration is unknown,
    // the code falls through to the per-type calculation.
    if (w && w->getDownloadMark(_urlIndex) != 0) {
        const int64_t duration = getDurationMs();
        if (duration >= 1) {
            ranges.emplace(0, static_cast<int32_t>(duration));
            return static_cast<int>(duration);
        }
    }
    const int32_t mediaType = hlsMediaType();
    if (mediaType == velora::kDLMediaTypeM3u8Vod) {
        auto current = scheduler();
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            parser = hlsParser();
        }
        if (!current || !parser) return 0;
        const std::set<int32_t> done = current->getDownloadedM3u8TsNos();
        int total = 0;
        for (auto it = done.begin(); it != done.end();) {
            // Stopping in the middle gives up early with the ranges gathered so far; the caller
            // discards them after its own running test.
            if (_isRunning.load() == 0) return total;
            const int32_t first = *it;
            int32_t last = first;
            // Joins consecutive numbers into one range. Segments 3, 4, 5 and 8 of 10 s each,
            // starting at 0, give 30000 to 60000 and 80000 to 90000, and a total of 40000.
            for (++it; it != done.end() && *it - last < 2; ++it) last = *it;
            const int32_t start = parser->getSegmentStartPos(first);
            const int32_t end = parser->getSegmentStartPos(last) + parser->getSegmentDuration(last);
            ranges.emplace(start, end);
            total += end - start;
        }
        return total;
    }
    if (mediaType == velora::kDLMediaTypeFile) {
        std::map<int64_t, int64_t> bytes;
        const int64_t indexSize = w ? w->getCacheRanges(_urlIndex, bytes, false, false) : -1;
        auto provider = getDownloadInfoProvider();
        if (!provider) return 0;
        int total = 0;
        if (!_largeInterleavedSwitched.load()) {
            // Turns cached byte ranges into times with the provider's help. The third argument of
            // the lookup distinguishes the start of a range from its end.
            for (const auto& [s, e] : bytes) {
                const int64_t ts = provider->getTimePositionMsByBytePosition(s, false, indexSize);
                const int64_t te = provider->getTimePositionMsByBytePosition(e, true, indexSize);
                // An answer of -1 ends the conversion: the ranges ascend by byte position, so
                // those behind it are left out too. Other negative or empty results below skip
                // just the one range.
                if (ts == -1 || te == -1) break;
                if (ts < 0 || te < 0 || te <= ts) continue;
                ranges.emplace(static_cast<int32_t>(ts), static_cast<int32_t>(te));
                total += static_cast<int>(te - ts);
            }
            return total;
        }
        // After the switch for large interleaving, byte ranges are not converted; the provider
        // supplies the time ranges itself.
        DownloadUserInfoProvider::PlayableRange playable;
        auto answer = provider->getPlayableRange(playable);
        if (!answer) return -1;
        for (const auto& [s, e] : *answer) {
            ranges.emplace(static_cast<int32_t>(s), static_cast<int32_t>(e));
            total += static_cast<int>(e - s);
        }
        return total;
    }
    return 0;
}

// ---- Seeks and stream information (reader's thread) ----

int DLManager::notifySeeked(ReadPositionChangeReason reason) {
    auto self = weak_from_this().lock();
    // When the detection result is 0, no seek event is raised: a seek during the first packets
    // merely refreshes the playable ranges.
    if (_supportRangeRequestDetectResult.load() != 0) {
        if (reason == ReadPositionChangeReason::SeekWhileReadingFirstPackets) {
            if (self) _taskQueue.post(TURBO_HERE, [self] { self->_onDLEvent(velora::DLEventSeek, nullptr, -1); });
            notifyPlayRangeUpdate(true);
        } else if (self && !_taskQueue.hasPendingTask(TASK_TAG_DLEVENT_UNEXPECTED_SEEK)) {
            // One unexpected-seek event waits at a time. Further ones are dropped while it is
            // pending, whereas the seeks of the first packets are each posted.
            _taskQueue.postInternal(TURBO_HERE, TASK_TAG_DLEVENT_UNEXPECTED_SEEK, false, nullptr,
                                    [self] { self->_onDLEvent(velora::DLEventUnexpectedSeek, nullptr, -1); });
        }
    } else if (reason == ReadPositionChangeReason::SeekWhileReadingFirstPackets) {
        notifyPlayRangeUpdate(true);
    }
    auto w = writer();
    auto provider = getDownloadInfoProvider();
    if (w && provider) {
        // The writer is told in each of the cases above, with the URL index and position the
        // provider reports at this moment.
        w->onReadPostionChanged(provider->getCurrentReadUrlIndex(), provider->getCurrentReadPosition(), reason);
    }
    return 0;
}

void DLManager::notifyUserSeek() {
    if (auto w = writer()) w->notifyUserSeek();
}

void DLManager::notifyStreamInfoParsed() {
    auto self = weak_from_this().lock();
    if (!self) return;
    // Posted before the resolution task below, so the event is handled first.
    _taskQueue.post(TURBO_HERE, [self] { self->_onDLEvent(velora::DLEventStreamInfoParsed, nullptr, -1); });
    notifyPlayRangeUpdate(true);
    if (!writer()) return;
    _taskQueue.post(TURBO_HERE, [self] {
        // Fetched again on the queue, because the writer seen when posting may be gone by the time
        // the task runs.
        auto w = self->writer();
        if (!w) return;
        w->reserveVideoAudioPositionDeltaDataBeforeReadPosition();
        // Stored information wins. It is generated from the playlist's resolution items just when
        // the writer has none, and then saved so that the next start finds it.
        std::string info = w->getResolutionInfo(self->_urlIndex);
        if (info.empty()) {
            const std::vector<velora::ResolutionItem> items = self->hlsSession()->getResolutionItems();
            std::string variant;
            {
                std::lock_guard guard(self->_stateLock);
                // Copied under the lock, which is released before the JSON is built.
                variant = self->_redirUrl;
            }
            if (!items.empty()) {
                info = velora::DLUtils::generateResolutionInfoJson(items, variant);
                w->setResolutionInfo(self->_urlIndex, info);
            }
        }
        if (!info.empty()) self->_onInfo(DLInfoMsgResolutionInfo, 0, 0, info);
        // Second chance for the completed-at-start announcement, for when the provider had no
        // samples yet at the time preview was enabled. If it was already made, the call returns at
        // once.
        self->notifyPreviewDataDownloadedIfCompletedWhenStart();
    });
}

// ---- Cache writer callbacks (writer's thread) ----

void DLManager::onCacheMayDowngrade() {
    // The controller is copied under its lock and notified outside it, so woken receivers do not
    // find the lock held by this thread.
    std::shared_ptr<MemoryCacheFlowController> controller;
    {
        std::lock_guard guard(_in->flow.controllerLock);
        controller = _in->flow.memoryCacheController;
    }
    if (controller) controller->notifyAllWaitingReceiver();
}

void DLManager::onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) {
    // Each message first clears the error, and an error message then stores its own code. The last
    // error therefore lasts until the writer's next message of any type.
    _errorCode.store(0);
    auto self = weak_from_this().lock();
    switch (type) {
        case DLInfoMsgError: {
            VLOGD("msg error errorCode:%lld", static_cast<long long>(a));
            _errorCode.store(static_cast<int32_t>(a));
            // An index that cannot be loaded fails the writer's start, and the
            // manager's start reports that failure itself: one error, not two.
            auto w = writer();
            // Returns before the listener is reached; the code is already kept in _errorCode.
            if (w && a != 0 && a == w->loadIndexErrorCode()) return;
            break;
        }
        case DLInfoMsgCompleted: {
            // Read before the flag is set, so that a restart in between makes
            // this completion stale rather than the restart's.
            const uint64_t generation = _mainDownloadGeneration.load();
            _fileCacheCompleted.store(true);
            if (self) {
                _taskQueue.post(TURBO_HERE, [self, generation] {
                    // If the generation was 4 when the message arrived and restartMainDownload has
                    // since made it 5, the completion belongs to the earlier run, and the flag set
                    // above is taken back.
                    if (generation == self->_mainDownloadGeneration.load()) {
                        self->onDownloadCompleted();
                    } else {
                        self->_fileCacheCompleted.store(false);
                    }
                });
            }
            notifyPlayRangeUpdate(true);
            break;
        }
        case DLInfoMsgMoved:
            if (_enablePreviewScheduler.load() && hlsMediaType() == velora::kDLMediaTypeM3u8Vod) {
                // The empty set makes an announcement without segments. Its directory goes unused
                // too, as paths are written per segment.
                notifyPreviewTsDownloaded({}, -1);
            }
            break;
        case DLInfoMsgMemoryMode:
            VLOGD("DLInfoMsgMemoryMode");
            if (self) _taskQueue.post(TURBO_HERE, [self] { self->setMaxTaskCount(1); });
            break;
        case DLInfoMsgEntryComplete: {
            const int32_t tsNo = CacheUtils::getTsNoFromTsUrlHash(text);
            // A negative number means that the finished entry is not a segment; it skips the
            // segment handling but still reaches the provider below.
            if (tsNo >= 0 && self) {
                _taskQueue.post(TURBO_HERE, [self, tsNo] {
                    // Both run on the task queue, where the preview sets are kept and
                    // announcements are made.
                    self->handlePreviewTsWriteCompleted(tsNo);
                    self->checkM3U8SpecificTsWriteCompleted(tsNo);
                });
            }
            // Entry messages go to the provider on the writer's thread and return, so the
            // manager's listener does not receive them.
            if (auto provider = getDownloadInfoProvider()) provider->onFileDownloadComplete(text, a);
            return;
        }
        case DLInfoMsgEntryPartial:
            if (auto provider = getDownloadInfoProvider()) provider->onFileDownloadProgressUpdate(text);
            return;
        default:
            break;
    }
    std::shared_ptr<velora::DLManagerListener> listener;
    {
        std::lock_guard guard(_stateLock);
        listener = _listener;
    }
    // Messages that left the switch by break are forwarded from the queue, which keeps the
    // writer's thread out of the listener. The text is copied into the task.
    if (listener && self) {
        _taskQueue.post(TURBO_HERE, [self, type, a, b, text] { self->_onInfo(type, a, b, text); });
    }
}

void DLManager::restartMainDownload() {
    // Raised before the flag is cleared, so that a completion still waiting in the queue is
    // recognised as belonging to the earlier run.
    _mainDownloadGeneration.fetch_add(1);
    _fileCacheCompleted.store(false);
    startDLSchedulerTimer();
}

// Ends scheduling for a finished download: it marks the cache complete, removes the pending
// scheduler run and records why the timer stopped. Preview counts as completed too, as nothing is
// left to fetch.
void DLManager::onDownloadCompleted() {
    VLOGD("download completed, stop the scheduling timer");
    _fileCacheCompleted.store(true);
    _schedulerTimerStarted.store(false);
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason.store(DLSchedulerTimerStopReason::kDownloadCompleted);
    _previewStatus.store(velora::kSubSchedulerStatusCompleted);
}

velora::DLMediaType DLManager::parserM3u8File(const std::string& downloadPath, const std::string& fileName) {
    return static_cast<velora::DLMediaType>(hlsSession()->parserM3u8File(downloadPath, fileName));
}

void DLManager::onCacheNoErased(int32_t segmentNumber) {
    auto self = weak_from_this().lock();
    if (!self) return;
    // Moves the notice from the writer's thread to the queue, where events are handled. Without a
    // shared owner it is dropped.
    _taskQueue.post(TURBO_HERE,
                    [self, segmentNumber] { self->_onDLEvent(velora::DLEventTsErased, nullptr, segmentNumber); });
}

bool DLManager::isRunning() { return _isRunning.load() != 0; }

bool DLManager::isHlsParsing() { return hlsSession()->isHlsParsing(); }

bool DLManager::queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) {
    auto w = writer();
    if (!w) return false;
    // Positions in the main index are relative to the last live restart: with a restart at 1000,
    // position 200 is asked for as 1200. Other URL indexes are passed on unchanged.
    if (urlIndex == _urlIndex) pos += _liveStreamRestartPosition.load();
    return w->queryMemoryForLoadData(urlIndex, type, pos, size);
}

// ---- File-identity queries (reader's thread) ----

// Users ask with the URL index they read (the resource's key), not with a
// file identity: mapping it as one names a file that never exists.
int64_t DLManager::getFileSize(const std::string& urlIndex) {
    auto w = writer();
    // -1 stands for "no writer", so it differs from an empty file.
    return w ? w->getFileSize(urlIndex) : -1;
}

std::string DLManager::getFileFullPath() {
    auto w = writer();
    return w ? w->getFileFullPath() : std::string();
}

std::string DLManager::getDownloadDir() {
    auto w = writer();
    return w ? w->getFileDir(_urlIndex) : std::string();
}

std::string DLManager::getMainFileName() {
    auto w = writer();
    return w ? w->getFileName(_urlIndex) : std::string();
}

int DLManager::getAvailableRangesWithFileIdentity(const std::string& name, std::map<int64_t, int64_t>& ranges) {
    auto w = writer();
    if (!w) return -1;
    // The name is a file identity here and must be mapped to the writer's index first, as in the
    // other WithFileIdentity queries.
    return static_cast<int>(w->getCacheRanges(w->getFileIndexWithFileIdentity(name), ranges, true, true));
}

int64_t DLManager::getFileSizeWithFileIdentity(const std::string& name) {
    auto w = writer();
    return w ? w->getFileSize(w->getFileIndexWithFileIdentity(name)) : -1;
}

std::string DLManager::getMIMETypeWithFileIdentity(const std::string& name) {
    auto w = writer();
    return w ? w->getMIMEType(w->getFileIndexWithFileIdentity(name)) : std::string();
}

bool DLManager::isDownloadFileCompleted(const std::string& name) {
    auto w = writer();
    // Without a writer the answer is "not completed", so a caller cannot take an unknown file for
    // a finished one.
    return w ? w->isSaveComplete(w->getFileIndexWithFileIdentity(name)) : false;
}

int64_t DLManager::getInitFileCachedBytes() {
    auto w = writer();
    // Reports -1 without a writer, unlike getCachedBytes, which reports 0 in that case.
    return w ? w->initCachedSize() : -1;
}

void DLManager::getDataSourceSize(const std::string& name, int64_t& a, int64_t& b, int64_t& c) {
    // Without a writer the three outputs keep the caller's values, so they should be initialized
    // before the call.
    if (auto w = writer()) w->getDataSourceSize(name, a, b, c);
}

int64_t DLManager::getParsedFileSize() { return hlsParsedSize(); }

int64_t DLManager::getCachedBytes() {
    auto w = writer();
    return w ? w->getDataSize(_urlIndex) : 0;
}

int DLManager::readDownloadedBytes(const std::string& name, int64_t position, uint8_t* buffer, int size) {
    auto w = writer();
    // -1 means that there is no writer; otherwise the writer's own result is passed through.
    return w ? w->readDownloadedBytes(name, position, buffer, size) : -1;
}

void DLManager::setCleanReserveRegion(const std::string& region) {
    // Like the two setters below, this goes straight to the current writer for the main index. A
    // value set while there is no writer is not remembered.
    if (auto w = writer()) w->setCleanReserveRegion(_urlIndex, region);
}

void DLManager::setLastPlayTimeUs(int64_t us) {
    if (auto w = writer()) w->setLastPlayTimeUs(_urlIndex, us);
}

void DLManager::setCleanTimeScale(float scale) {
    if (auto w = writer()) w->setCleanTimeScale(_urlIndex, scale);
}

}  // namespace dl
