// DLManager: the queries and requests of the schedulers.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/dl_utils.h"
#include "ostreo/r2/src/download/net/dns/connection_persist_manager.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

// ---- Copies of the replaceable parts, taken under their locks ----

std::shared_ptr<DownloadUserInfoProvider> DLManager::servicesProvider() {
    // The shared_ptr is copied under the lock and the lock is released on return, so callers use
    // the provider unlocked. Their copy keeps that provider alive even if the member is replaced
    // meanwhile. A caller that needs several consistent answers should take one copy and ask it
    // for all of them.
    std::lock_guard guard(_providerLock);
    return _downloadInfoProvider;
}

std::shared_ptr<DLAssetWriter> DLManager::servicesWriter() {
    // _stateLock also guards _url, _backRecord and _connectionPersist in this class. It is held
    // only for the copy, so writer calls, which may touch the cache, run outside it.
    std::lock_guard guard(_stateLock);
    return _writer;
}

velora::DLHLSParserPtr DLManager::servicesHlsParser() { return hlsParser(); }

velora::DLHLSParserDataCachePtr DLManager::servicesHlsDataCache() { return hlsSession()->getParserDataCache(); }

std::shared_ptr<velora::DLScheduler> DLManager::servicesScheduler() {
    std::lock_guard guard(_schedulerLock);
    return _DLScheduler;
}

// Gives a snapshot that can be walked without _dlTasksLock. A task in it stays alive, but it may
// already have been taken out of _dlTasks by handleStopDLTask or handleStopTasks.
std::vector<std::shared_ptr<DLTask>> DLManager::copyRunningTasks() {
    std::lock_guard guard(_dlTasksLock);
    return _dlTasks;
}

// ---- Queries ----

int64_t DLManager::getBitRate() {
    auto provider = servicesProvider();
    // As in many of the queries below, -1 means there is no provider to ask, which keeps "unknown"
    // apart from a real 0.
    return provider ? provider->getBitRate() : -1;
}

int64_t DLManager::getDurationMs() {
    auto provider = servicesProvider();
    return provider ? provider->getDurationMs() : -1;
}

// Returned by value under the lock, so the caller's string can't change when the member does.
std::string DLManager::getUrl() {
    std::lock_guard guard(_stateLock);
    return _url;
}

std::string DLManager::getMainUrlIndex() { return _urlIndex; }

int64_t DLManager::getCurrentPlayTimePositionMs() {
    auto provider = servicesProvider();
    return provider ? provider->getCurrentPlayTimePositionMs() : -1;
}

int64_t DLManager::getCurrentNeedBufferTimeMs() {
    auto provider = servicesProvider();
    // Without a provider the wanted buffer is 0, not the -1 used for unknown positions, because
    // the result is an amount and not a place.
    if (!provider) return 0;
    // Single precision on purpose: the schedulers' thresholds were tuned on it.
    const float wanted = static_cast<float>(provider->getCurrentMaxBufferTimeMs()) * _bufferTimeFactor;
    // The cast drops the fraction: 15000 ms with a factor of 0.5 gives 7500, and a product of
    // 1000.9 gives 1000.
    return static_cast<int64_t>(wanted);
}

int32_t DLManager::getRunningTaskCount() {
    std::lock_guard guard(_dlTasksLock);
    return static_cast<int32_t>(_dlTasks.size());
}

// Counts under the same lock that guards insertion and removal, so the number is exact only at
// that moment; a task may start or stop right after the return.
int32_t DLManager::getRunningTaskCount(velora::TaskSchedulerType type) {
    std::lock_guard guard(_dlTasksLock);
    return static_cast<int32_t>(std::count_if(_dlTasks.begin(), _dlTasks.end(),
                                              [type](const auto& task) { return task->getTaskScheduler() == type; }));
}

bool DLManager::isFileCacheCompleted() { return _fileCacheCompleted.load(); }

bool DLManager::isHttpLiveSingleStream() {
    if (hlsMediaType() != velora::kDLMediaTypeFile) return false;
    // The duration must be exactly 0. The -1 that getDurationMs gives without a provider does not
    // pass, so a stream is not taken for live before there is anything to ask. A known length,
    // even 0, also rules it out.
    if (getDurationMs() != 0 || getFileContentLength() >= 0) return false;
    const DLTransferKind kind = _in->messages.transferKind.load();
    // Both kinds describe a body whose total size is not announced in advance, which agrees with
    // the negative length required above.
    return kind == DLTransferKind::kChunked || kind == DLTransferKind::kUntilClose;
}

int64_t DLManager::getReadFrameRetryCount() {
    auto provider = servicesProvider();
    return provider ? provider->getReadFrameRetryCount() : 0;
}

int64_t DLManager::getTargetDownloadSize() {
    auto provider = servicesProvider();
    return provider ? provider->getTargetDownloadSize() : -1;
}

int64_t DLManager::getDownloadMediaBytes() { return _in->messages.downloadMediaBytes.load(); }

int64_t DLManager::getTargetCacheMs() {
    auto provider = servicesProvider();
    return provider ? provider->getTargetCacheMs() : -1;
}

// Any nonzero flag counts as support; only 0 means no.
bool DLManager::isSupportKeepAlive() { return _in->messages.keepAliveFlag.load() != 0; }

bool DLManager::isT3Happened() {
    auto provider = servicesProvider();
    return provider && provider->isT3Happened();
}

int32_t DLManager::getConfigMaxTaskCount() { return _in->flow.configMaxTaskCount.load(); }

int32_t DLManager::getDetectMaxSupportTaskCount() { return _detectMaxSupportTaskCount.load(); }

bool DLManager::isSchedulePausedByError() { return _schedulePausedByError.load(); }

int32_t DLManager::getMaxContinuousTaskErrorCount(velora::DLMediaType type, int32_t taskCount) {
    auto provider = servicesProvider();
    return provider ? provider->getMaxContinuousTaskErrorCount(type, taskCount) : -1;
}

int32_t DLManager::getSupportRangeDetectResult() { return _supportRangeRequestDetectResult.load(); }

int64_t DLManager::getFileContentLength() {
    // Until the playlist is parsed, the size comes from the parser's data cache; afterwards it
    // comes from the writer, under _urlIndex. findFileHolesInRange and findNextFillBytePosition
    // switch on the same condition, so sizes and holes describe the same store. Change all three
    // together.
    if (!hlsParseFinished()) {
        auto cache = servicesHlsDataCache();
        return cache ? cache->insertedSize() : -1;
    }
    auto writer = servicesWriter();
    return writer ? writer->getFileSize(_urlIndex) : -1;
}

bool DLManager::isStreamInfoParsed() {
    auto provider = servicesProvider();
    return provider && provider->isStreamInfoParsed();
}

int64_t DLManager::getMultiTaskFileSizeThreshold() { return _multiTaskFileSizeThreshold; }

int64_t DLManager::getMultiTaskDurationMsThreshold() { return _multiTaskDurationMsThreshold; }

bool DLManager::isNeedStartMultiTaskAtTheBeginning() { return _startMultiSegmentAtTheBeginning.load(); }

// Without a cache or writer, out is left as the caller passed it. An empty list therefore does not
// prove that the range is filled.
void DLManager::findFileHolesInRange(int64_t start, int64_t end, velora::DLHoleList& out) {
    if (!hlsParseFinished()) {
        if (auto cache = servicesHlsDataCache()) cache->findTargetHoles(start, end, out);
        return;
    }
    if (auto writer = servicesWriter()) writer->findTargetHoles(_urlIndex, start, end, out);
}

// Copies the tasks into a list of the schedulers' own task type. The list shares ownership, so a
// scheduler can hand an entry back to handleStopDLTask even after the task has left _dlTasks.
velora::DLTaskList DLManager::exportRunningDLTasks() {
    std::lock_guard guard(_dlTasksLock);
    return velora::DLTaskList(_dlTasks.begin(), _dlTasks.end());
}

velora::DLTaskList DLManager::exportRunningDLTasks(velora::TaskSchedulerType type) {
    std::lock_guard guard(_dlTasksLock);
    velora::DLTaskList out;
    for (const auto& task : _dlTasks) {
        if (task->getTaskScheduler() == type) out.push_back(task);
    }
    return out;
}

int64_t DLManager::getTimePositionMsByBytePosition(int64_t position) {
    auto provider = servicesProvider();
    return provider ? provider->getTimePositionMsByBytePosition(position, false, -1) : 0;
}

int64_t DLManager::getBytePositionByTimePositionMs(int64_t timeMs) {
    auto provider = servicesProvider();
    // The file length is passed along for the conversion and can be -1 when it is not known yet.
    return provider ? provider->getBytePositionByTimePositionMs(timeMs, getFileContentLength()) : 0;
}

int64_t DLManager::getMaxVideoAudioPositionDelta() {
    auto provider = servicesProvider();
    return provider ? provider->getMaxVideoAudioPositionDelta() : -1;
}

int64_t DLManager::findNextFillBytePosition(int64_t /*limit*/) {
    // The search begins at the read position, and a negative "unknown" becomes 0, the start of the
    // file. The caller's limit is not used.
    int64_t start = std::max<int64_t>(getCurrentReadPosition(), 0);
    int64_t end = -1;  // both caches answer the hole's first and last byte
    if (!hlsParseFinished()) {
        auto cache = servicesHlsDataCache();
        if (!cache) return 0;
        // start is both input and output: it goes in as the place to search from and comes back as
        // the start of the hole. With the reader at 1000 and bytes cached up to 4999, the answer
        // is 5000. If the call leaves start alone, the read position itself is returned.
        cache->findFirstHole(start, end);
        return start;
    }
    auto writer = servicesWriter();
    if (!writer) return 0;
    writer->findFirstHole(_urlIndex, start, end);
    return start;
}

int64_t DLManager::findTsFilledBytePosition(int32_t segment) {
    auto writer = servicesWriter();
    if (!writer) return -1;
    int64_t start = 0;
    int64_t length = -1;
    writer->findFirstHole(CacheUtils::getTsUrlHash(_urlIndex, "", segment), start, length);
    // A first hole at byte 700 means that bytes 0 to 699 are there, so 700 is returned. A hole at
    // 0 means nothing is cached from the start, and that is reported as -1, the same as having no
    // writer.
    return start >= 1 ? start : -1;
}

int64_t DLManager::getCurrentReadPosition() {
    auto provider = servicesProvider();
    return provider ? provider->getCurrentReadPosition() : -1;
}

bool DLManager::isTsDataComplete(bool checkWriting, int32_t segment) {
    auto writer = servicesWriter();
    // Without a writer the segment counts as incomplete, so a caller may ask for it again but will
    // not skip it.
    return writer && writer->isDataComplete(segment, checkWriting);
}

bool DLManager::isKeyDataComplete(int32_t keyIndex) {
    auto writer = servicesWriter();
    return writer && writer->isDataComplete(CacheUtils::getM3u8KeyUrlHash(_urlIndex, keyIndex));
}

int32_t DLManager::getCurrentOpeningTsNo() {
    auto provider = servicesProvider();
    return provider ? provider->getCurrentOpeningTsNo() : -1;
}

bool DLManager::isM3u8TsDownloaded(int32_t segment) {
    auto parser = servicesHlsParser();
    if (!parser) return false;
    const std::string url = parser->getSegmentUrlForIndex(segment);
    if (url.empty()) return false;
    // rfind with position 0 is a prefix test, so "file:" further inside a URL does not match.
    // Local segments need no download and are reported as done before the writer is asked.
    if (url.rfind("file:", 0) == 0 || CacheUtils::isTsDownloadedCompatibleUrl(url)) return true;
    auto writer = servicesWriter();
    if (!writer) return false;
    const std::string name = CacheUtils::getTsUrlHash(_urlIndex, url, segment);
    // The check starts at the segment's offset inside its resource, with a negative offset read as
    // 0. Bytes before that offset do not affect the answer.
    int64_t start = std::max<int64_t>(parser->getSegmentOffset(segment), 0);
    int64_t last = -1;
    // The name is announced to the writer before it is queried, as createM3u8TsDLTask also does
    // before it looks for holes.
    writer->onNewURL(name, segment, true);
    // The writer answers whether a hole is left and its last byte, not its
    // length; a file of known size without a hole ends at or after byte 0,
    // and a stopped writer answers nothing.
    return !writer->findFirstHole(name, start, last) && last >= 0;
}

int32_t DLManager::getM3u8TsKeyDownloadStatus(int32_t segment) {
    const std::string keyUrl = getM3u8KeyUrlForIndex(segment);
    // Three answers are possible: 4 when the segment has no key URL, 2 when its key is completely
    // cached, and 0 when the key still has to come.
    if (keyUrl.empty()) return 4;
    // Segments can share a key, so the cached data is looked up under the index recorded for the
    // key URL and not simply under the segment number.
    const int32_t keyIndex = _in->hls.keyIndexFor(keyUrl, segment);
    return isKeyDataComplete(keyIndex) ? 2 : 0;
}

std::string DLManager::getM3u8KeyUrlForIndex(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? parser->getSegmentKeyUrlForIndex(segment) : std::string();
}

std::string DLManager::getM3u8KeyUrlForRequest(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? parser->getSegmentKeyUrlForRequest(segment) : std::string();
}

int32_t DLManager::getTsNoByTimeMs(int64_t timeMs) {
    auto parser = servicesHlsParser();
    return parser ? parser->getSegmentTsNo(timeMs) : -1;
}

velora::DLMediaType DLManager::getMediaType() { return static_cast<velora::DLMediaType>(hlsMediaType()); }

// The live type alone is not enough: the answer stays false until the playlist has been parsed.
bool DLManager::isM3u8LiveStream() { return hlsMediaType() == velora::kDLMediaTypeM3u8Live && hlsParseFinished(); }

void DLManager::getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) {
    if (auto parser = servicesHlsParser()) parser->getTsNoSetWithInterval(intervalMs, out);
}

int64_t DLManager::getM3u8TsStartMs(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? static_cast<int64_t>(parser->getSegmentStartPos(segment)) : -1;
}

int64_t DLManager::getM3u8TsEndMs(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? static_cast<int64_t>(parser->getSegmentEndPos(segment)) : -1;
}

int32_t DLManager::getM3u8TsDurationMs(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? parser->getSegmentDuration(segment) : -1;
}

// The size is looked up by the segment's own hashed name, while getFileContentLength asks for the
// main resource.
int64_t DLManager::getTsFileSize(int32_t segment) {
    auto writer = servicesWriter();
    return writer ? writer->getFileSize(CacheUtils::getTsUrlHash(_urlIndex, "", segment)) : -1;
}

int64_t DLManager::getBufferDurationUs() {
    auto provider = servicesProvider();
    return provider ? provider->getBufferDurationUs() : -1;
}

int32_t DLManager::getM3u8TsCount() {
    auto parser = servicesHlsParser();
    return parser ? parser->segmentCount() : -1;
}

bool DLManager::isMemoryMode() {
    auto writer = servicesWriter();
    return writer && writer->isMemoryMode();
}

bool DLManager::isHlsParseFinished() { return hlsParseFinished(); }

std::string DLManager::getTsUrlForRequest(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser ? parser->getSegmentUrlForRequest(segment) : std::string();
}

bool DLManager::isM3u8TsPlaceholder(int32_t segment) {
    auto parser = servicesHlsParser();
    return parser && parser->isSegmentPlaceholder(segment);
}

bool DLManager::isConfigBadConnectionAutoKill() { return _configBadConnectionAutoKill; }

int32_t DLManager::getHlsParseDurationMs() {
    auto parser = servicesHlsParser();
    return parser ? parser->getTotalDurationMs() : -1;
}

std::string DLManager::getSpecificDataDownloadSchedulerParams() { return _specificDataSchedulerParams; }

int32_t DLManager::getReuseConnectCount() { return static_cast<int32_t>(_in->figures.reusedConnectCount.load()); }

int32_t DLManager::getNormalConnectAvgTimeMs() {
    const int64_t count = _in->figures.newConnectCount.load();
    // Covers the time before the first new connection and keeps the division below from dividing
    // by zero. The division drops the remainder: a sum of 450 over 4 connects gives 112.
    if (count <= 0) return -1;
    return static_cast<int32_t>(_in->figures.connectTimeSum.load() / count);
}

bool DLManager::isBuffering() {
    auto provider = servicesProvider();
    return provider && provider->isBuffering();
}

std::string DLManager::getSettingOption(const std::string& key) {
    auto provider = servicesProvider();
    return provider ? provider->getSettingOption(key) : std::string();
}

bool DLManager::isSchedulerFastError(int32_t error) {
    // An empty list switches fast errors off, before the provider is even asked.
    if (_dlFastErrorCodes.empty()) return false;
    auto provider = servicesProvider();
    // An error is fast only while playback is on and the stream information has not been parsed.
    // Once parsing has succeeded, even the "*" setting no longer applies.
    if (!provider || !provider->isPlaying() || provider->isStreamInfoParsed()) return false;
    if (_dlFastErrorCodes == "*") return true;
    std::vector<std::string> codes;
    velora::StringUtils::splitString(_dlFastErrorCodes, codes, "|");
    // Whole entries are compared as text, sign included. With the list "403|-5", the errors 403
    // and -5 match, while -403, 5 and 40 do not.
    const std::string text = std::to_string(error);
    return std::find(codes.begin(), codes.end(), text) != codes.end();
}

float DLManager::getConfigHlsDlErrorTolerancePercentage() { return _hlsDlErrorTolerancePercentage; }

bool DLManager::isConfigHlsCacheControlByOpeningTsNo() { return _hlsCacheControlByOpeningTsNo; }

int32_t DLManager::getMovType() {
    auto provider = servicesProvider();
    return provider ? provider->getMovType() : -1;
}

int64_t DLManager::getConfigSegmentSize() { return _segmentSize.load(); }

int32_t DLManager::getUnexpectedSeekCount() {
    auto provider = servicesProvider();
    return provider ? provider->getUnexpectedSeekCount() : 0;
}

bool DLManager::isLargeInterleavedAVOptimizeEnabled() { return _largeInterleavedAVOptimizeEnabled; }

void DLManager::findFileHoles(const velora::DLHoleList& regions, velora::DLHoleList& out) {
    // Works on the main resource only and, unlike findFileHolesInRange, does not turn to the
    // parser's data cache.
    if (auto writer = servicesWriter()) writer->findFileHoles(_urlIndex, regions, out);
}

int64_t DLManager::getMaxKeepTaskTimeUsWhenUnexpectedSeek() { return _maxKeepTaskTimeUsWhenUnexpectedSeek; }

std::shared_ptr<velora::DLStreamEntryMap> DLManager::getAllStreamSampleEntries() {
    auto provider = servicesProvider();
    return provider ? provider->getAllStreamSampleEntries() : nullptr;
}

std::shared_ptr<std::map<int32_t, velora::DLMediaDataEntryPtr>> DLManager::findMovStreamsReadingSampleEntry() {
    auto provider = servicesProvider();
    return provider ? provider->findMovStreamsReadingSampleEntry() : nullptr;
}

velora::DLMediaDataEntryPtr DLManager::findStreamNeedFillSampleEntry(int32_t sampleIndex, int64_t position,
                                                                     const velora::DLMediaDataEntryList& entries) {
    auto writer = servicesWriter();
    if (!writer) return nullptr;
    // The entries are copied into a list of their own that the writer can share, so later changes
    // to the caller's list do not reach it.
    return writer->findStreamNeedFillPos(_urlIndex, sampleIndex, position,
                                         std::make_shared<velora::DLMediaDataEntryList>(entries));
}

int64_t DLManager::getPruneDataTotalSize() {
    auto writer = servicesWriter();
    return writer ? writer->getPruneDataTotalSize() : 0;
}

int32_t DLManager::getFileSegmentStatus(int64_t start, int64_t end) {
    auto writer = servicesWriter();
    return writer ? writer->getFileSegmentStatus(_urlIndex, start, end) : 0;
}

int64_t DLManager::getRecentDownloadAvgSpeed(int64_t windowMs) {
    return _in->flow.speed.CalculateRecentSpeed(windowMs);
}

int DLManager::onSetStartMultiSegmentAtTheBeginning(const std::string& text) {
    // Only text that atoi reads as 1 turns this on: "1" does, while "2", "true" and an empty text
    // turn it off. The return value is 0 in either case.
    _startMultiSegmentAtTheBeginning = std::atoi(text.c_str()) == 1;
    return 0;
}

void DLManager::setSegmentSize(int64_t size) { _segmentSize = size; }

void DLManager::setBackRecord(const std::string& record) {
    std::lock_guard guard(_stateLock);
    _backRecord = record;
}

bool DLManager::isNotifiedSupportRangeRequestResult() { return _in->messages.rangeResultNotified.load(); }

// ---- Requests ----

int DLManager::handleCreateNormalDLTask(int64_t start, int64_t end, bool fromSecondSegment,
                                        velora::TaskSchedulerType type) {
    const std::string url = getMainRequestUrl();
    // A pooled task may be reused for the range. It then skips createDLTask and the connect-time
    // check below, and is counted in _reuseTaskCount.
    if (auto task = _taskPool.obtain(url, start, end)) {
        const int64_t taskEnd = task->readEndPosition();
        // The reused task may run further than asked, so its end is brought in when it is open
        // (negative) or lies later. A task ending at 999 asked for 499 gets a soft end of 499; one
        // ending at 299 keeps its own end. A requested end below 1 sets no limit.
        if (end >= 1 && (taskEnd < 0 || end < taskEnd)) task->setSoftRangeEnd(end);
        // The task is resumed and given its new scheduler before it enters _dlTasks, so counts and
        // stops by scheduler type see it under the right owner from the start.
        task->pause(false, velora::kDLTaskPauseReasonNone);
        task->setTaskScheduler(type);
        addToDLTaskVector(task);
        ++_reuseTaskCount;
        VLOGD("obtaintask:%p rangeStart:%lld, rangeEnd:%lld, taskstart:%lld, taskend:%lld", task.get(),
              static_cast<long long>(start), static_cast<long long>(end),
              static_cast<long long>(task->readStartPosition()), static_cast<long long>(task->readEndPosition()));
        return 0;
    }
    // The -1 stands in the place where createM3u8TsDLTask passes its segment number: this task
    // belongs to the main resource.
    auto task = createDLTask(_urlIndex, url, start, end, -1, fromSecondSegment, nullptr);
    if (!task) return -1;
    task->setTaskScheduler(type);
    addToDLTaskVector(task);
    checkIfTaskConnectTimeExceedSwitchSameSourceConfig(task->getTaskId(), task->getRedirectCount());
    return 0;
}

void DLManager::handleStopAllTasks() { stopAllTasks(); }

void DLManager::handleStopDLTask(const velora::DLTaskPtr& view, bool reuse, velora::StopDLTaskReason reason) {
    // The schedulers hold tasks by a base type. One that is null or not a DLTask is ignored, and
    // no counter changes.
    auto task = std::dynamic_pointer_cast<DLTask>(view);
    if (!task) return;
    bool recycled = false;
    if (reuse) {
        auto provider = servicesProvider();
        // Only a task without an error and with bytes still to come from the network goes back to
        // the pool, where handleCreateNormalDLTask can obtain it. A finished or failed one is
        // stopped below.
        if (provider && provider->isAllowReuseDLTask() && task->getErrorCode() == 0 &&
            task->getRemainingNetworkBytes() > 0) {
            _taskPool.recycle(task);
            recycled = true;
            VLOGD("recycleTask:%p readStartPosition:%lld, readEndPosition:%lld curReadPosition:%lld", task.get(),
                  static_cast<long long>(task->readStartPosition()), static_cast<long long>(task->readEndPosition()),
                  static_cast<long long>(task->curReadPosition()));
        }
    }
    // Removal from _dlTasks decides who stops the task. If two callers stop the same one, only the
    // first finds it, so stop and the interrupt count happen once.
    bool found = false;
    {
        std::lock_guard guard(_dlTasksLock);
        auto it = std::find(_dlTasks.begin(), _dlTasks.end(), task);
        if (it != _dlTasks.end()) {
            _dlTasks.erase(it);
            found = true;
        }
    }
    // Stopped outside the lock: a task's stop may wait for its request thread.
    if (found && !recycled) {
        // Read before stop: a task that still had bytes to fetch counts as interrupted, and one
        // that had finished does not.
        if (task->getRemainingNetworkBytes() > 0) ++_taskInterruptCount;
        task->stop();
    }
    // Counted whether or not the task was still in the list or went to the pool.
    if (reason == velora::kStopDLTaskReasonBadTask) ++_restartBadTaskCount;
}

void DLManager::pauseScheduleWhenError() {
    VLOGD("pause schedule after error");
    // The flag is what isSchedulePausedByError reports. Setting it comes before the timer state is
    // cleared and the queued work dropped, so whoever asks in between already sees the pause.
    _schedulePausedByError = true;
    _schedulerTimerStarted.exchange(false);
    // Drops the scheduler runs that were already queued, which would otherwise still fire after
    // the pause. A detached queue is left alone.
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason = DLSchedulerTimerStopReason::kPausedByError;
}

void DLManager::handleNormalError(int32_t error) {
    const DLDetectStep step = _detectStep.load();
    // In the detection steps between the single-task probe and the end, a failure can be the
    // outcome being tested for. It is kept from the listeners, and the schedule is not paused.
    if (step != DLDetectStep::kSingleTaskProbe && step != DLDetectStep::kDone) {
        VLOGD("isDetectingSupportRangeRequest do not throw error");
        return;
    }
    pauseScheduleWhenError();
    // Listeners get the code as a negative number whichever sign came in: 404 and -404 both become
    // -404. Widening to 64 bits first matters because the absolute value of -2147483648 does not
    // fit in 32 bits.
    const int64_t code = -std::abs(static_cast<int64_t>(error));
    _onInfo(DLInfoMsgItemFailed, -1, code, getUrl());
    const int32_t running = getRunningTaskCount();
    // The failed item is always reported, but the final error goes out only when no task is left
    // in _dlTasks. While others run they may still deliver data, so the writer gets no error code
    // either. The failing task has to be out of the list by then to be left out of the count.
    if (running < 1) {
        if (auto writer = servicesWriter()) writer->setErrorCode(_urlIndex, error);
        _onInfo(DLInfoMsgError, code, 0, "");
    } else {
        VLOGD("isOnlyUsedByDownload runningTaskCount %d", running);
    }
}

void DLManager::handleTriggerSchedule(int64_t delayUs) {
    // The posted closure owns a reference, so the manager lives at least until the closure is
    // released. shared_from_this needs the manager to be held by a shared_ptr already.
    auto self = shared_from_this();
    _taskQueue.postRepeatedInternal(TURBO_HERE, 0, delayUs, 0,
                                    [self] { self->_onDLEvent(velora::DLEventTriggerSchedule, nullptr, -1); });
}

void DLManager::handleMaxTaskCountChanged(int32_t count) {
    // Stored first, because the detection step and processConnectionPersist below may read it.
    _maxTaskCount = count;
    // Room for a second task lets detection leave the single-task probe. In any other step a
    // larger count changes only the stored limit.
    if (count >= 2 && _detectStep.load() == DLDetectStep::kSingleTaskProbe) {
        goToNextDetectStep();
    } else if (count < 2 && _in->flow.configMaxTaskCount.load() == 1 &&
               _detectStep.load() != DLDetectStep::kSingleTaskProbe && _detectStep.load() != DLDetectStep::kDone) {
        // The concurrency probe ended in a concurrence error: start over with
        // one task.
        _detectStep = DLDetectStep::kSingleTaskProbe;
        // The launch flag, the detected limit and the probe's counters all go back together with
        // the step. Any of them left over would carry results of the abandoned round into the new
        // one.
        _detectStepLaunched = false;
        _detectMaxSupportTaskCount = 2147483647;
        _step1Answers = 0;
        _step1Errors = 0;
    }
    // The callback may wait until the first data arrives, so it holds only a weak reference and
    // does nothing if the manager has gone by then. It reads the task limit when it runs, not the
    // count passed here.
    std::weak_ptr<DLManager> weak = weak_from_this();
    _in->messages.firstRecv.runIfAfterFirstDataReceived([weak] {
        if (auto self = weak.lock()) self->processConnectionPersist();
    });
}

int DLManager::handleCreateM3u8TsDLTask(int32_t segment, velora::TaskSchedulerType type,
                                        const std::shared_ptr<velora::RequestParamSet>& params) {
    auto task = createM3u8TsDLTask(segment, params);
    // No task means that the segment has no URL or that creation failed; nothing has been added to
    // _dlTasks at that point.
    if (!task) return -1;
    task->setTaskScheduler(type);
    addToDLTaskVector(task);
    return 0;
}

std::shared_ptr<DLTask> DLManager::createM3u8TsDLTask(int32_t segment,
                                                      const std::shared_ptr<velora::RequestParamSet>& params) {
    auto parser = servicesHlsParser();
    const std::string url = parser ? parser->getSegmentUrlForIndex(segment) : std::string();
    // A missing parser also gives an empty URL, so this return covers both cases, and the parser
    // can be used without another check below.
    if (url.empty()) {
        VLOGW("URL is empty, tsNo:%d", segment);
        return nullptr;
    }
    const std::string name = CacheUtils::getTsUrlHash(_urlIndex, url, segment);
    auto writer = servicesWriter();
    if (writer) writer->onNewURL(name, segment, true);
    const std::string requestUrl = parser->getSegmentUrlForRequest(segment);
    const int64_t offset = parser->getSegmentOffset(segment);
    const int64_t end = parser->getSegmentRequestEnd(segment);
    // -1 asks for the whole resource without a start. Offset 0 with no end gives -1, offset 0 with
    // end 499 keeps 0, and offset 500 with no end keeps 500, since a segment inside a larger
    // resource needs its range.
    int64_t start = (offset < 1 && end < 0) ? -1 : offset;
    if (writer) {
        // -1 means that range support is not known in this session, so the answer stored with the
        // cache is taken over.
        if (_in->messages.tsSupportRangeRequest.load() == -1)
            _in->messages.tsSupportRangeRequest = writer->getTsSupportRangeRequest(name);
        // Anything but 0 passes, so an unknown answer still tries to resume. Only whole-resource
        // segments qualify; one with its own byte range keeps the start worked out above. With
        // bytes 0 to 299 cached, the request starts at 300.
        if (_in->messages.tsSupportRangeRequest.load() != 0 && start < 0 && end == -1) {
            // A server that honours ranges lets the segment resume where its
            // cached bytes end.
            int64_t holeStart = 0;
            int64_t holeLength = -1;
            writer->findFirstHole(name, holeStart, holeLength);
            if (holeStart >= 0) start = holeStart;
        }
    }
    return createDLTask(name, requestUrl, start, end, segment, false, params);
}

void DLManager::handleM3U8TsDownloadError(const std::string& urlIndex, int32_t segment, int32_t error,
                                          const std::string& originalUrl) {
    // The item is reported first and the error stored with the writer next; a switch of URL comes
    // last, so both steps before it still concern the address that failed. The schedule is not
    // paused here.
    _onInfo(DLInfoMsgItemFailed, segment, -std::abs(static_cast<int64_t>(error)), originalUrl);
    if (auto writer = servicesWriter()) writer->setErrorCode(urlIndex, error);
    switchUrlWhenTsErrorIfNeeded(error);
}

void DLManager::handleAllM3u8TsDownloadStatus(velora::M3U8DownloadStatus status, const std::set<int32_t>& givenUp,
                                              int32_t lastError) {
    auto writer = servicesWriter();
    // Only the two complete outcomes reach the writer; the tolerant one also hands over the
    // segments that were given up. Any other status pauses the schedule and reports lastError as
    // final, in negative form.
    if (status == velora::kM3U8DownloadAllComplete) {
        if (writer) writer->notifyM3u8DownloadCompleted();
    } else if (status == velora::kM3U8DownloadCompleteWithinTolerance) {
        if (writer) writer->notifyM3u8DownloadRegardAsCompletedWhenError(givenUp);
    } else {
        pauseScheduleWhenError();
        _onInfo(DLInfoMsgError, -std::abs(static_cast<int64_t>(lastError)), 0, "");
    }
}

void DLManager::handleConcurrenceError() {
    _onInfo(DLInfoMsgConcurrencyFailed, 0, 0, "");
    // Listeners hear of the failure before the limit drops to one task, so the event precedes
    // whatever the new limit sets off.
    setMaxTaskCount(1);
}

void DLManager::handleTargetDownloadSizeCompleted() { _onInfo(DLInfoMsgTargetSizeReached, 100, 0, ""); }

void DLManager::handleDownloadedTsNosUpdate() {
    auto provider = servicesProvider();
    // Without a provider the update is reported as not coming from a preload.
    notifyPlayRangeUpdate(provider && provider->isFromPreload());
}

void DLManager::handleSecondSegmentError(int32_t position) { _secondSegmentErrorCount = position; }

void DLManager::handleDownloadM3u8KeyIfNeeded(int32_t segment) {
    std::string keyUrl;
    int32_t keyIndex = segment;
    // The fetcher is copied before keyLock is taken and called after it is released, so the lock
    // is not held during the fetch.
    const std::function<void(int32_t)> fetch = _in->hls.keyFetcher();
    {
        std::lock_guard guard(_in->hls.keyLock);
        // Segment 0's key is entered first even if a later segment is asked for first. If segments
        // 0 to 4 use key A and 5 to 9 use key B, a request for segment 3 resolves to index 0. One
        // for 7 finds no entry for B and uses 7, which segment 8 then shares.
        if (_in->hls.keyIndexByUrl.empty()) {
            const std::string first = getM3u8KeyUrlForIndex(0);
            if (!first.empty()) _in->hls.keyIndexByUrl.emplace(first, 0);
        }
        keyUrl = getM3u8KeyUrlForIndex(segment);
        // A segment without a key URL is not encrypted with a fetched key, so there is nothing to
        // do.
        if (keyUrl.empty()) return;
        auto it = _in->hls.keyIndexByUrl.find(keyUrl);
        if (it != _in->hls.keyIndexByUrl.end()) keyIndex = it->second;
    }
    if (isKeyDataComplete(keyIndex)) return;
    // A key that many segments share is fetched once, under the index of the
    // first segment that named it.
    if (fetch) fetch(keyIndex);
    _in->hls.rememberKey(keyUrl, keyIndex);
}

void DLManager::handleDownloadM3u8InitSectionIfNeeded(int32_t segment) {
    auto parser = servicesHlsParser();
    const int32_t initNo = parser ? parser->getSegmentInitSectionNo(segment) : -1;
    // A negative number means that the segment has no init section, or that there is no parser to
    // ask.
    if (initNo < 0) return;
    auto writer = servicesWriter();
    // Skips the fetch when the section is already cached. Without a writer that can't be known, so
    // the fetch goes ahead.
    if (writer && writer->isDataComplete(CacheUtils::getM3u8InitSectionUrlHash(_urlIndex, initNo))) return;
    if (const auto fetch = _in->hls.initSectionFetcher()) fetch(segment, initNo);
}

void DLManager::handleStopTasks(velora::TaskSchedulerType type) {
    // The tasks are moved out of _dlTasks under the lock and stopped after it is released, for the
    // same reason as in handleStopDLTask. This list keeps them alive in between.
    std::vector<std::shared_ptr<DLTask>> stopped;
    {
        std::lock_guard guard(_dlTasksLock);
        for (auto it = _dlTasks.begin(); it != _dlTasks.end();) {
            if ((*it)->getTaskScheduler() == type) {
                stopped.push_back(*it);
                it = _dlTasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& task : stopped) {
        VLOGD("scheduler:%d", static_cast<int>(type));
        task->stop();
    }
}

void DLManager::setM3u8ItemFetchers(std::function<void(int32_t)> key,
                                    std::function<void(int32_t, int32_t)> initSection) {
    _in->hls.setFetchers(std::move(key), std::move(initSection));
}

void DLManager::processConnectionPersist() {
    auto provider = servicesProvider();
    if (!provider || !provider->isConnectionPersistEnabled()) return;
    // Looked up before _stateLock is taken, so neither the URL nor the connection lookup runs
    // under it.
    auto persist = net::qo::ConnectionPersistManager::Instance()->getIdleConnectionPersistFromUrl(getMainRequestUrl());
    const int32_t n = _maxTaskCount.load();
    {
        std::lock_guard guard(_stateLock);
        // Stored even when null, so the object kept for an earlier URL is not held on to.
        _connectionPersist = persist;
    }
    // Asks for half as many connections again as tasks, rounded down: 4 tasks give 6, 3 give 4 and
    // 1 gives 1. The local copy is used, so the request runs without the lock.
    if (persist) persist->requestConnectionPersist(n + n / 2);
}

}  // namespace dl
