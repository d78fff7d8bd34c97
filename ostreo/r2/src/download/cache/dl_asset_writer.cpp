/*
 * Keeps the downloaded bytes of one cache key, and of the playlist segments under it, between the
 * download tasks and a blocking reader. Blocks arrive through handleDLTaskMessage and insertBuffer
 * into memory, a write pass on the task queue moves them to disk, and readBuffer takes them from
 * either place or waits to be woken. The writer falls back to memory when the lock, the free space
 * or a disk write fails. One mutex guards the read index, the entry lists and the waiting
 * position. start comes before blocks and reads; stop writes what is left.
 */
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"

extern "C" {
#include <libavutil/error.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/cache/dl_index.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/stat/stat_keys.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;
using velora::DLMediaType;
using velora::kDLMediaTypeFile;
using velora::kDLMediaTypeM3u8Live;
using velora::kDLMediaTypeM3u8Vod;

// These ids let a queued task be found again: scheduleSaveIndex asks whether a save is already
// pending, and rearmZeroSpeedWatchdog removes the pending report before posting a new one.
const int32_t DLAssetWriter::TASK_QUEUE_EVENT_ID_SAVE_INDEX = turbo::TaskQueue::generateTaskId();
const int32_t DLAssetWriter::TASK_QUEUE_EVENT_ID_NOTIFY_ZERO_DOWNLOAD_SPEED = turbo::TaskQueue::generateTaskId();

namespace {

// lockFileLocked waits this long after each attempt that finds the entry held by another process.
// Five attempts of 200 ms delay start by about one second at most before the writer turns to
// memory.
constexpr int64_t kWriterLockRetryWaitUs = 200000;
constexpr int kWriterLockAttempts = 5;
// The unit in which readBuffer counts its waiting: a timeout is divided by it to get the number of
// waits allowed. A timeout below 100000 would divide to 0 and end the read after its first wait.
constexpr int64_t kWriterReadWaitUs = 100000;
constexpr int64_t kWriterMovingReadWaitUs = 10000;
constexpr int64_t kWriterLiveReadTimeoutUs = 10000000;
// The segment number a playlist's own entry is marked with.
constexpr int32_t kWriterPlaylistTsId = -100;
// A speed is reported once at least a second of data has been gathered; two seconds without such a
// report let the zero speed task run. The delay has to stay longer than the window, or a steady
// download would be reported as stalled.
constexpr int64_t kWriterSpeedWindowUs = 1000000;
constexpr int64_t kWriterZeroSpeedDelayUs = 2000000;
constexpr int64_t kWriterSaveIndexDelayUs = 1000000;

// Leading decimal integer, 0 when the text does not start with one.
int64_t writerParseInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// With a looper in the environment the tasks run there; otherwise the writer gets a queue of its
// own. Nothing may be posted from here, because post needs a shared_ptr that already owns the
// writer.
DLAssetWriter::DLAssetWriter(const std::string& cacheKey, std::shared_ptr<CacheUtils> cacheUtils,
                             std::weak_ptr<DownloadUserInfoProvider> provider,
                             std::weak_ptr<DLAssetWriterListener> listener, const std::string& moveCachePath,
                             const std::string& fileName, std::unique_ptr<DLAssetWriterCacheOps> cacheOps,
                             Environment environment)
    : _cacheKey(cacheKey),
      _curReadIndex(cacheKey),
      _listener(std::move(listener)),
      _provider(std::move(provider)),
      _moveCachePath(moveCachePath),
      _fileName(fileName),
      _cacheUtils(std::move(cacheUtils)),
      _cacheOps(std::move(cacheOps)),
      _cleaner(std::move(environment.cleaner)) {
    if (environment.looper) {
        _taskQueue.emplace(environment.looper);
    } else {
        _taskQueue.emplace(turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_Writer", true, true));
    }
    // Time comes from the looper's clock where there is one, so the read timeouts and the speed
    // windows follow the same clock as the delayed tasks. The steady clock stands in when the
    // queue has no looper or the looper has no clock.
    _clock = _taskQueue->looper() ? _taskQueue->looper()->clock() : turbo::steadyClock();
    if (!_clock) _clock = turbo::steadyClock();
    // A target directory or file name marks this as a download, and the free space asked for drops
    // to 1 MB. setConfig replaces that number when start runs with a live provider.
    if (!_moveCachePath.empty() || !_fileName.empty()) {
        _downloadFlag = true;
        _config_cache_init_free = 1;
    }
    if (_cacheUtils) CacheUtils::makePrivateDirs(_cacheUtils->getFileDir());
    if (!_moveCachePath.empty()) r2::FileUtils::makeDir(_moveCachePath);
    _openedUrlIndexes.insert(_cacheKey);
    _createTimeUs = nowUs();
}

// cacheUtils is copied into both uses rather than moved: the order in which arguments are
// evaluated is not fixed, so a move in one could leave the other with a null pointer.
DLAssetWriter::DLAssetWriter(const std::string& cacheKey, std::shared_ptr<CacheUtils> cacheUtils,
                             std::weak_ptr<DownloadUserInfoProvider> provider,
                             std::weak_ptr<DLAssetWriterListener> listener, const std::string& moveCachePath,
                             const std::string& fileName, Environment environment)
    : DLAssetWriter(cacheKey, cacheUtils, std::move(provider), std::move(listener), moveCachePath, fileName,
                    makeDLAssetWriterCacheOps(cacheKey, cacheUtils, moveCachePath, fileName), std::move(environment)) {}

// The detached flag is set first because scheduleSaveIndex and rearmZeroSpeedWatchdog test it
// before they use the queue, which is gone after the reset.
DLAssetWriter::~DLAssetWriter() {
    // No task may touch the writer from here on.
    _queueDetached = true;
    // The queue is dropped before the cache data is cleaned, since its tasks work on that data.
    _taskQueue.reset();
    _cacheOps->cleanData();
    VLOGD("~DLAssetWriter this:%p", static_cast<void*>(this));
}

// Binds the hooks to the process-wide cleaner. The writer tests each hook before calling it, so an
// environment may leave any of them empty and that step is skipped.
DLAssetWriterCleanerHooks processCleanerHooks() {
    DLAssetWriterCleanerHooks hooks;
    hooks.notifyCacheUsingWithBlock = [](const std::string& key) {
        DLDiskCacheCleaner::getInstance().notifyCacheUsingWithBlock(key);
    };
    hooks.notifyCacheReleased = [](const std::string& key) {
        DLDiskCacheCleaner::getInstance().notifyCacheReleased(key);
    };
    // Just the free space target comes from the caller; the protection and size limits are the
    // same for every writer that uses these hooks.
    hooks.cleanSync = [](int32_t minFreeMb) {
        CleanParam param;
        param.minFreeMb = minFreeMb;
        param.protectNum = 2;
        param.fullDeleteTime = 86400000000LL;
        param.defaultProtectTime = 300000000LL;
        param.watchLaterProtectTime = 1296000000000LL;
        param.cleanOutOfControl = true;
        param.maxReservedOccupied = 209715200LL;
        param.maxCacheOccupiedBytes = 3221225472LL;
        DLDiskCacheCleaner::getInstance().cleanSync(param);
    };
    hooks.getCacheOccupySize = [](int64_t(&sizes)[4]) {
        DLDiskCacheCleaner::getInstance().getCacheOccupySize(sizes[0], sizes[1], sizes[2], sizes[3]);
    };
    hooks.getAndClearCleanedOutOfControlFileStatStr = [] {
        return DLDiskCacheCleaner::getInstance().getAndClearCleanedOutOfControlFileStatStr();
    };
    return hooks;
}

// The task holds a strong reference, so the writer outlives every task posted this way. A writer
// that no shared_ptr owns, as in its constructor or destructor, gets std::bad_weak_ptr. The result
// tells whether the queue took the task, not whether it ran.
bool DLAssetWriter::post(std::function<void(DLAssetWriter&)> task) {
    std::weak_ptr<DLAssetWriter> weak = weak_from_this();
    auto self = weak.lock();
    if (!self) throw std::bad_weak_ptr();
    return _taskQueue->post(TURBO_HERE, [self, task = std::move(task)] { task(*self); });
}

void DLAssetWriter::setStatisticsCollector(const std::set<velora::StatisticsCollector*>& collectors) {
    for (auto* collector : collectors) addStatisticsCollector(collector);
}

// The collector is given a weak reference and so does not keep the writer alive. shared_from_this
// needs an owning shared_ptr, which means this cannot be called while the writer is being
// constructed.
void DLAssetWriter::addStatisticsCollector(velora::StatisticsCollector* collector) {
    if (collector == nullptr) return;
    collector->addCollectStatListener(std::weak_ptr<velora::CollectStatisticsListener>(shared_from_this()));
}

// Runs at the head of start, before the mutex is taken. Without a provider it returns at once and
// the earlier values stay in force.
void DLAssetWriter::setConfig() {
    auto provider = _provider.lock();
    if (!provider) return;
    // A missing, zero or negative option gives 300 MB. A download agent overrides even a
    // configured value with 1 MB, so such a writer is hardly ever sent to memory mode for lack of
    // space.
    int64_t initFree = writerParseInt(provider->getSettingOption("vl_cache_init_free"));
    _config_cache_init_free = static_cast<int32_t>(initFree > 0 ? initFree : 300);
    if (_cacheUtils && (_cacheUtils->getAgent() & CacheUtils::kAgentDownload) != 0) _config_cache_init_free = 1;

    // The default of 50000000 microseconds is 50 seconds. The configured value is kept apart from
    // the active one because setMediaType shortens the active one for live playlists and restores
    // it for other types.
    int64_t readTime = writerParseInt(provider->getSettingOption("vl_cache_rw_time"));
    _configCacheReadTimeoutUs = readTime > 0 ? readTime : 50000000;
    _cacheReadTimeoutUs = _configCacheReadTimeoutUs;

    // The first option holding a value of at least 1 wins, from the instance setting to the global
    // ones. A zero counts as not set: with 0 for the instance and 8000000 for the global option,
    // 8000000 is used.
    for (const char* key : {"rw.instance.cache_max_mem", "rw.global.cache_max_mem", "vl_cache_max_mem"}) {
        int64_t bytes = writerParseInt(provider->getSettingOption(key));
        if (bytes >= 1) {
            _cacheOps->setMaxMemorySize(bytes);
            break;
        }
    }
    // Here an empty text, not a zero, means not set. An instance value of "0" therefore forbids
    // the memory cache even when the global option allows it.
    std::string allow = provider->getSettingOption("rw.instance.allow_memory_cache");
    if (allow.empty()) allow = provider->getSettingOption("rw.global.allow_memory_cache");
    if (!allow.empty()) _cacheOps->setAllowMemoryCache(writerParseInt(allow) != 0);

    std::string memMode = provider->getSettingOption("rw.instance.mem_mode");
    if (memMode.empty()) memMode = provider->getSettingOption("rw.global.mem_mode");
    // Not reported from here: lockFileLocked, which start calls next, finds memory mode already
    // on, takes no lock and tells the listener itself.
    if (writerParseInt(memMode) == 1) enterMemoryMode(velora::status::kNoFsReasonRequested, false);

    _businessTaskStartSize = writerParseInt(provider->getSettingOption("rw.instance.business_task_start_cur_size"));
    std::string threshold = provider->getSettingOption("rw.global.judge_task_start_size_threshold");
    if (!threshold.empty()) _judgeTaskStartSizeThreshold = writerParseInt(threshold);
    _enablePerformanceOptimize = provider->isEnablePerformanceOptimize();
    _statCacheOccupy =
        provider->getSettingOption("vl_stat_cache_occupy", "rw.global.stat_cache_occupy", "", "1") == "1";
}

// The reason is stored before the flag, because _onWrite and readBuffer test the flag first and
// then read the reason. Set the other way round, another thread could pair the new mode with an
// old reason.
void DLAssetWriter::enterMemoryMode(int64_t reason, bool notify) {
    _no_fs_reason = reason;
    _isMemoryMode = true;
    _cacheOps->setMemoryMode(true);
    if (notify) notifyMemoryMode(reason);
}

// Settles where the data goes before anything is loaded: configuration, then the entry's lock,
// then the free space check, then the index. Returns 0, or -1 when the queue does not start or
// verifyLoadIndexResult refuses what was loaded.
int32_t DLAssetWriter::start() {
    setConfig();
    VLOGD("this:%p", static_cast<void*>(this));
    std::unique_lock lock(_mutex);
    if (_queueDetached || !_taskQueue->start()) return -1;
    _running = true;
    auto provider = _provider.lock();
    lockFileLocked(lock);
    // The cleaner is told that the key is in use before initCacheSpace posts a task that may clean
    // the cache, so the notice goes out ahead of any cleaning this writer asks for. stop sends the
    // matching release.
    if (_cleaner.notifyCacheUsingWithBlock) _cleaner.notifyCacheUsingWithBlock(_cacheKey);
    initCacheSpace();

    // loadIndex gets a local copy through a pointer and may change it; the result is stored back
    // so that entries loaded later start from the same flag.
    bool flag = _downloadFlag;

    int r = _cacheOps->loadIndex(_curReadIndex, &flag, false);

    _downloadFlag = flag;
    DLIndex* index = _cacheOps->getCurrentDLIndex(_curReadIndex);
    _initCachedSize = _cacheOps->writedFileSize(_curReadIndex);
    if (!verifyLoadIndexResult(r, _initCachedSize)) return -1;
    if (index != nullptr && index->getTsId() == kWriterPlaylistTsId && index->getFileSize() >= 1 &&
        !_cacheOps->isSaveComplete(_curReadIndex)) {
        // A playlist's cache holds its rewritten text, which no range of the
        // server's can complete: what is left of it is dropped and the
        // playlist fetched again.
        VLOGW("incomplete cached playlist dropped: %s", _curReadIndex.c_str());
        _cacheOps->resetIndex(_curReadIndex);
        // The index pointer and the cached size are read again, since both were taken before the
        // reset and describe the dropped text.
        index = _cacheOps->getCurrentDLIndex(_curReadIndex);
        _initCachedSize = _cacheOps->writedFileSize(_curReadIndex);
    }
    if (index != nullptr) {
        if (provider && provider->isFromPreload()) {
            index->setSaved(false);
            index->setFromPreload(1);
        }
        _fromPreload = index->getFromPreload();
        auto listener = _listener.lock();
        if (listener && index->getFileSize() >= 1) {
            std::string path = index->downloadpath();
            std::string name = index->filename();
            // The mutex is not recursive. It is released for the parse so that the listener can
            // call methods of this writer that take it.
            lock.unlock();
            DLMediaType type = listener->parserM3u8File(path, name);
            setMediaType(type);
            lock.lock();
        }
    }
    if (!_moveCachePath.empty()) {
        VLOGW("initial _moveCachePath not null, so call move function");
        lock.unlock();
        moveFileToDownloadPath(_moveCachePath, _fileName);
        lock.lock();
    }
    // Recorded for the statistics; notifySizeChangedIfNeeded replaces it later with the total it
    // works out.
    _fileSizeStat = _cacheOps->getFileSize(_cacheKey);
    return 0;
}

bool DLAssetWriter::isLocked() const {
    std::lock_guard guard(_mutex);
    return _isLocked;
}

// Takes the entry's lock, or switches to memory mode with a reason. The caller holds _mutex
// through the passed lock, and the wait inside releases it, so other methods can run in between. A
// writer already in memory mode takes no lock and just reports it.
bool DLAssetWriter::lockFileLocked(std::unique_lock<std::mutex>& lock) {
    if (!_isMemoryMode) {
        int64_t reason = 0;
        for (int attempt = 1; attempt <= kWriterLockAttempts; ++attempt) {
            int fd = -1;
            int res = _cacheUtils ? _cacheUtils->lockCacheWithIdx(_cacheKey, &fd) : CacheUtils::kLockOpenFailed;
            auto listener = _listener.lock();
            // The listener may have stopped while the lock was being taken. A lock just won is
            // then given back at once, since _isLocked stays false and _onStop would not release
            // it.
            if (listener && !listener->isRunning()) {
                if (res == CacheUtils::kLockOk) {
                    _isMemoryMode = false;
                    _no_fs_reason = velora::status::kNoFsReasonDiskMode;
                    _cacheOps->setMemoryMode(false);
                    _cacheUtils->unlockCacheWithIdx(_cacheKey, fd);
                }
                return false;
            }
            if (res == CacheUtils::kLockOk || res == CacheUtils::kLockHeldByThisProcess) {
                // -7 shares the entry with another writer of this process: no
                // descriptor here, so stop leaves that writer's lock file alone.
                _lockFd = fd;
                _isLocked = true;
                _isMemoryMode = false;
                _cacheOps->setMemoryMode(false);
                _no_fs_reason = velora::status::kNoFsReasonDiskMode;
                return true;
            }
            if (res == CacheUtils::kLockHeldByOtherProcess) {
                // A signal ends the retries early: stop wakes this condition too, and there is no
                // point in trying on for a writer that is going away. Without one, the fifth wait
                // ends the loop with the lock held reason.
                bool woken = _condition.wait_for(lock, std::chrono::microseconds(kWriterLockRetryWaitUs)) ==
                             std::cv_status::no_timeout;
                if (!woken && attempt < kWriterLockAttempts) continue;
                reason = velora::status::kNoFsReasonLockHeld;
                break;
            }
            // Other failures are not retried. Each gets its own reason, which the listener and the
            // statistics report.
            reason = res == CacheUtils::kLockOpenFailed      ? velora::status::kNoFsReasonLockOpenFailed
                     : res == CacheUtils::kLockHeldEmptyFile ? velora::status::kNoFsReasonLockFileEmpty
                     : res == CacheUtils::kLockHeldNoPid     ? velora::status::kNoFsReasonLockNoPid
                                                             : velora::status::kNoFsReasonLockOther;
            break;
        }
        if (reason != 0) enterMemoryMode(reason, false);
    }
    if (_isMemoryMode) {
        VLOGI("entry _isMemoryMode, _no_fs_reason %lld", static_cast<long long>(_no_fs_reason.load()));
        notifyMemoryMode(_no_fs_reason);
    }
    return _isLocked;
}

void DLAssetWriter::initCacheSpace() {
    post([](DLAssetWriter& writer) { writer.onInitCacheSpace(); });
}

// Runs on the queue, so the free space query and any cleaning do not hold up start.
void DLAssetWriter::onInitCacheSpace() {
    if (!_cacheUtils) return;
    std::string dir = _cacheUtils->getFileDir();
    if (!r2::FileUtils::isDirectory(dir.c_str())) CacheUtils::makePrivateDirs(dir);
    int32_t freeMb = CacheUtils::get_free_space_mb(dir);
    // The value from before the cleaning is the one kept for the statistics; the decision below
    // uses the fresh one.
    _initStorageFreeSizeMB = freeMb;
    if (_statCacheOccupy && _cleaner.getCacheOccupySize) {
        int64_t sizes[4] = {0, 0, 0, 0};
        _cleaner.getCacheOccupySize(sizes);
        for (int i = 0; i < 4; ++i) _cacheOccupyMB[i] = sizes[i] / 1048576;
    }
    // With 120 MB free and 300 wanted, the cleaner is asked for 300 and the space is measured
    // again. If it then reads 250, the writer goes to memory mode; if it reads 310, it stays on
    // disk.
    if (freeMb < _config_cache_init_free) {
        if (_cleaner.cleanSync) _cleaner.cleanSync(_config_cache_init_free);
        freeMb = CacheUtils::get_free_space_mb(dir);
    }
    if (!_isMemoryMode && freeMb < _config_cache_init_free) {
        VLOGW("_initStorageFreeSizeMB(%d) < _config_cache_init_free(%d), ENTER MEMORY MODE", freeMb,
              _config_cache_init_free.load());
        enterMemoryMode(velora::status::kNoFsReasonLowFreeSpace, true);
    }
}

// Compares what the index load found with the size the business task expects at its start, and
// returns false when start must fail. Without an expected size, a target directory and a file name
// there is nothing to compare, and any load passes.
bool DLAssetWriter::verifyLoadIndexResult(int r, int64_t s) {
    if (_businessTaskStartSize < 1 || _moveCachePath.empty() || _fileName.empty()) return true;
    VLOGD("_businessTaskStartSize:%lld, initCacheSize:%lld", static_cast<long long>(_businessTaskStartSize),
          static_cast<long long>(s));
    const int64_t t = _judgeTaskStartSizeThreshold;
    const bool overThreshold = _businessTaskStartSize > t;
    int32_t code = 0;
    bool fails = false;
    switch (r) {
        case 0:
            if (s < 1) {
                code = velora::status::kLoadCheckNothingCached;
                // With 5000 expected, a threshold of 1000 and 4200 cached, the gap of 800 is
                // accepted with code 0. With 3000 cached the gap of 2000 records a shortfall,
                // which is reported in the statistics but does not stop the start.
                fails = overThreshold;
            } else if (_businessTaskStartSize - s <= t) {
                code = 0;
            } else {
                code = velora::status::kLoadCheckShortfall;
            }
            break;
        case 1:
            code = velora::status::kLoadCheckIndexRead1;
            fails = overThreshold;
            break;
        case 2:
            code = velora::status::kLoadCheckIndexRead2;
            fails = overThreshold;
            break;
        case -2:
            code = velora::status::kLoadCheckDataFileMissing;
            fails = overThreshold;
            break;
        case -3:
            code = velora::status::kLoadCheckDataFileEmpty;
            fails = overThreshold;
            break;
        case 3:
        case 4:
        case 5:
        case 6:
            // The four codes must stay consecutive in their enum, because they are reached by
            // offset: a result of 5 gives the first code plus 2.
            code = velora::status::kLoadCheckIndexRead3 + (r - 3);
            fails = overThreshold;
            break;
        default:
            VLOGW("loadIndexResult:%d", r);
            break;
    }
    _loadIndexErrorCode = code;
    VLOGE("loadIndexErrorCode:%d", code);
    if (!fails) return true;
    // The code is also stored on the main entry, where readBuffer finds it and returns it as a
    // negative result.
    _cacheOps->setErrorCode(_cacheKey, code);
    if (auto listener = _listener.lock()) listener->onInfo(DLInfoMsgError, code, 0, "");
    return false;
}

// Takes the messages of the download tasks: a head gives the size and type, data is passed to
// insertBuffer, and a finished state fixes the final size. Other types and other states are
// ignored.
void DLAssetWriter::handleDLTaskMessage(DLTaskMessage& message, bool overwriteSize) {
    const std::string& urlIndex = message._urlIndex;
    switch (message._type) {
        case kDLTaskMessageHead: {
            int64_t before = _cacheOps->getFileSize(urlIndex);
            VLOGD("kDLTaskMessageHead index:%s, msg->_position:%lld,beforeSize:%lld", urlIndex.c_str(),
                  static_cast<long long>(message._position), static_cast<long long>(before));
            // A head can raise the known size but not lower it. While the main playlist is being
            // parsed the size is left alone, because the entry will hold rewritten text whose
            // length differs from the server's.
            if (message._position > before) {
                auto listener = _listener.lock();
                if (urlIndex == _cacheKey && listener && listener->isHlsParsing()) {
                    VLOGD("HlsParsing don't setFileSize");
                } else {
                    _cacheOps->setFileSize(urlIndex, message._position);
                }
            }
            if (message._httpParams) {
                std::string type = message._httpParams->GetHeaderValue("Content-Type");
                if (!type.empty()) _cacheOps->setMIMEType(urlIndex, type);
            }
            break;
        }
        case kDLTaskMessageData: {
            if (message._length == 0) break;
            int64_t now = nowUs();
            // Handed over before the call: a refused block is freed there.
            uint8_t* data = std::exchange(message._data, nullptr);
            // A refused block takes no part in the speed figures. The first accepted block merely
            // opens the window, as there is no earlier time to measure its bytes against.
            if (!insertBuffer(message._position, message._length, data, urlIndex, now)) break;
            // The speed window is the manager loop's own state.
            if (_speedWindowStartUs == 0) {
                _speedWindowStartUs = now;
                break;
            }
            _speedWindowBytes += message._length;
            int64_t elapsed = now - _speedWindowStartUs;
            if (elapsed < kWriterSpeedWindowUs) {
                notifySizeChangedIfNeeded(urlIndex, false);
                break;
            }
            // 1500000 bytes in a window of 1200000 microseconds give 1250000 bytes per second. The
            // window may run longer than a second, so the bytes are divided by the time that
            // really passed.
            int64_t speed = _speedWindowBytes * 1000000 / elapsed;
            _maxSpeed = std::max(_maxSpeed.load(), speed);
            int64_t first = _firstDataTimeUs, last = _lastDataTimeUs;
            // The average spans from the first to the last block received. It stays 0 while both
            // times are equal, which also keeps the division from meeting a zero.
            int64_t average = (first != 0 && last > first) ? _totalReceived * 1000000 / (last - first) : 0;
            _speedWindowBytes = 0;
            _speedWindowStartUs = now;
            if (auto listener = _listener.lock()) listener->onInfo(DLInfoMsgSpeed, speed, average, "");
            rearmZeroSpeedWatchdog();
            notifySizeChangedIfNeeded(urlIndex, true);
            break;
        }
        case kDLTaskMessageState: {
            if (message._state != kDLTaskStateFinished) break;
            // A finished task's position is taken as the full size when none is known or the
            // caller asks to overwrite. The last write pass may have run before the size was known
            // and found the entry incomplete, so completion is checked again on the queue.
            if (overwriteSize || _cacheOps->getFileSize(urlIndex) <= 0) {
                _cacheOps->setFileSize(urlIndex, message._position);
                if (!velora::DLUtils::isM3U8MediaType(_mediaType)) {
                    post([](DLAssetWriter& writer) { writer._checkIfNormalDownloadCompleted(); });
                }
            }
            std::lock_guard guard(_mutex);
            // A reader waiting at the end of the data gets no further block. It is woken here so
            // that it sees the final size and returns instead of sitting out its wait.
            if (urlIndex == _curReadIndex && _waitingReadPosition != -1) wakeReaderLocked();
            break;
        }
        default:
            break;
    }
}

// Called whenever a speed window closes. Removing the pending report and posting it anew keeps
// pushing it back, so it runs once windows stop closing for two seconds.
void DLAssetWriter::rearmZeroSpeedWatchdog() {
    if (_queueDetached) return;
    _taskQueue->removePendingTasks(TASK_QUEUE_EVENT_ID_NOTIFY_ZERO_DOWNLOAD_SPEED);
    // Holds only the address: the queue goes first when the writer goes.
    DLAssetWriter* self = this;
    _taskQueue->postRepeatedInternal(TURBO_HERE, TASK_QUEUE_EVENT_ID_NOTIFY_ZERO_DOWNLOAD_SPEED,
                                     kWriterZeroSpeedDelayUs, 0, [self] { self->notifyZeroDownloadSpeed(); });
}

void DLAssetWriter::notifyZeroDownloadSpeed() {
    TURBO_ASSERT_ON_LOOP(*_taskQueue);
    auto listener = _listener.lock();
    if (!listener) return;
    int64_t now = nowUs(), first = _firstDataTimeUs;
    // The average runs up to the present rather than to the last block, so it keeps falling while
    // nothing arrives.
    int64_t average = (first != 0 && now > first) ? _totalReceived * 1000000 / (now - first) : 0;
    listener->onInfo(DLInfoMsgSpeed, 0, average, "");
}

// Owns data from the moment of the call: a block refused here is freed, and an accepted one passes
// to the cache operations. Returns whether they took it.
bool DLAssetWriter::insertBuffer(int64_t pos, int64_t len, uint8_t* data, const std::string& urlIndex, int64_t now) {
    // Not only range tasks, whose blocks are checked, deliver here: a block
    // outside [0, INT64_MAX] would wrap the end computed below.
    const bool outside = pos < 0 || len < 0 || pos > std::numeric_limits<int64_t>::max() - len;
    if (!_running || outside) {
        if (outside) VLOGW("drop block pos %lld len %lld", static_cast<long long>(pos), static_cast<long long>(len));
        std::free(data);
        return false;
    }
    _totalReceived += len;
    int64_t expected = 0;
    _firstDataTimeUs.compare_exchange_strong(expected, now);
    _lastDataTimeUs = now;
    bool taken = _cacheOps->insertBuffer(urlIndex, pos, len, data);
    bool hls = false;
    {
        std::lock_guard guard(_mutex);
        // Counted under the mutex, because readBuffer compares the count under the same mutex just
        // before it waits. A block that lands between its look and its wait is noticed that way.
        if (taken) _insertGeneration.fetch_add(1);
        // Wakes the reader just for a block that covers its position. A reader waiting at 1500 is
        // woken by 600 bytes at 1000, which reach 1599, but not by a block at 1600. With no reader
        // waiting the position is -1, which no accepted block covers.
        if (taken && urlIndex == _curReadIndex && pos <= _waitingReadPosition && _waitingReadPosition < pos + len) {
            wakeReaderLocked();
        }
        if (!_isMemoryMode) postWritePassLocked();
        hls = !_hlsUrlIndexes.empty();
    }
    // Runs after the guard has been released, since the pruning takes the same mutex itself.
    if (hls) pruneCacheInMemoryForHlsIfNeeded();
    return taken;
}

// Lets at most one write pass wait in the queue, however many blocks arrive. When the post fails
// the counter goes back to 0; left at 1, it would keep every later block from asking for a pass.
void DLAssetWriter::postWritePassLocked() {
    int32_t expected = 0;
    if (!_writerMsgCnt.compare_exchange_strong(expected, 1)) return;
    if (!post([](DLAssetWriter& writer) { writer._onWrite(); })) _writerMsgCnt = 0;
}

// One pass on the queue: writes the entries that hold data in memory, reports each as partial or
// complete, and, when everything is saved, marks the whole download and announces it.
void DLAssetWriter::_onWrite() {
    // Lowered before the pending list is read. If it were lowered at the end, a block arriving
    // during the pass would find a pass still counted, post none, and could stay in memory.
    _writerMsgCnt -= 1;
    // Memory mode entered after a failure ends disk writing. Memory mode that was asked for lets a
    // pass already queued go on.
    if (!_running || (_isMemoryMode && _no_fs_reason != velora::status::kNoFsReasonRequested)) return;
    int64_t start = nowUs();
    std::vector<std::string> pending;
    {
        std::lock_guard guard(_mutex);
        pending = _cacheOps->getMemDataNotEmptyList(_openedUrlIndexes);
    }
    if (pending.empty()) return;
    auto listener = _listener.lock();
    int64_t passBytes = 0;
    for (const auto& urlIndex : pending) {
        int64_t r = writeEntry(urlIndex);
        if (r < 0) {
            _writeFailCount += 1;
            // A failed open, a failed directory or a short write can mean that the file was
            // removed from outside. The reader is then woken so that it does not sit out its wait.
            if (!_isMoving &&
                (r == velora::status::kWriteOpenFailed || r == velora::status::kWriteMakeDirFailed ||
                 r == velora::status::kWriteShort) &&
                checkCacheFileDeleted(urlIndex)) {
                VLOGI("cache file deleted:%s", urlIndex.c_str());
                {
                    std::lock_guard guard(_mutex);
                    wakeReaderLocked();
                }
                r = kDLReadCacheFileDeleted;
            }
            // The negative result is turned into the reason for memory mode. Returning here leaves
            // the remaining entries of the pass unwritten and skips the completion check and the
            // index save.
            enterMemoryMode(-r, true);
            return;
        }
        if (!_cacheOps->isSaveComplete(urlIndex)) {
            if (listener) listener->onInfo(DLInfoMsgEntryPartial, 0, 0, urlIndex);
        } else {
            if (urlIndex == _cacheKey && _mediaType != kDLMediaTypeFile) {
                _cacheOps->cleanExceedFileSizeDataIfNeeded(urlIndex);
            }
            _cacheOps->updateDownloadMark(urlIndex, true, false);
            if (listener) listener->onInfo(DLInfoMsgEntryComplete, _cacheOps->getFileSize(urlIndex), 0, urlIndex);
        }
        passBytes += r;
    }
    if (_isAllSaveCompleted()) {
        VLOGD("isAllSaveCompleted");
        _cacheOps->updateDownloadMark(_cacheKey, true, true);
        _completionNotified = true;
        _checkDownloadPathAndNotifyCompleted();
    }
    _writtenBytes += passBytes;
    // Time spent in passes is summed apart from the download time, so the write speed in the
    // statistics shows the disk and not the network.
    _writeTimeUs += nowUs() - start;
    if (passBytes > 0 && listener) listener->onCacheMayDowngrade();
    scheduleSaveIndex();
}

// Saves are gathered: the first pass schedules one a second ahead, and passes within that second
// add none. The task holds a strong reference, so the writer lives until the save has run.
void DLAssetWriter::scheduleSaveIndex() {
    if (_queueDetached) return;
    if (_taskQueue->hasTask(TASK_QUEUE_EVENT_ID_SAVE_INDEX)) return;
    std::weak_ptr<DLAssetWriter> weak = weak_from_this();
    auto self = weak.lock();
    if (!self) return;
    _taskQueue->postRepeatedInternal(TURBO_HERE, TASK_QUEUE_EVENT_ID_SAVE_INDEX, kWriterSaveIndexDelayUs, 0,
                                     [self] { self->_cacheOps->saveIndex(self->_cacheKey); });
}

// Reports progress to the listener. Unless forced, it speaks once, at the first bytes known to be
// cached; after that the updates come with the closing speed windows. In memory mode nothing is
// reported.
void DLAssetWriter::notifySizeChangedIfNeeded(const std::string& urlIndex, bool forced) {
    if (_isMemoryMode) return;
    auto listener = _listener.lock();
    if (!listener) return;
    int64_t downloaded = _cacheOps->getDownloadFileSize(_cacheKey);
    if (!forced && (_sizeNotified || downloaded < 1)) return;
    int64_t total = getTotalSize(urlIndex, downloaded);
    _fileSizeStat = total;
    // The total can be smaller than what was downloaded, and the progress shown is then capped at
    // it: 1200 downloaded of 1000 is shown as 1000 of 1000. An unknown total is passed on as 0.
    int64_t shown = (total >= 1 && total < downloaded) ? total : downloaded;
    listener->onInfo(DLInfoMsgSize, std::max<int64_t>(shown, 0), total < 1 ? 0 : total, "");
    if (shown > 0) _sizeNotified = true;
    int64_t start = 0, end = -1;
    _cacheOps->findFirstHole(_cacheKey, start, end);
    // Where the first hole starts equals the number of bytes cached without a gap from the
    // beginning. A hole at 500000 reports a prefix of 500000; a hole at 0 reports nothing.
    if (start >= 1) listener->onInfo(DLInfoMsgCachedPrefix, start, 0, "");
}

// For an on-demand playlist the total is an estimate. Ten segments, four of them with known sizes
// adding up to 4000000, average 1000000; with a playlist of 2000 bytes the total is 10002000. It
// is never less than what was downloaded. Other types return the main entry's own size.
int64_t DLAssetWriter::getTotalSize(const std::string& urlIndex, int64_t downloaded) {
    int64_t main = _cacheOps->getFileSize(_cacheKey);
    if (_mediaType != kDLMediaTypeM3u8Vod) return main;
    int64_t sum = 0, known = 0, segments = 0;
    {
        std::lock_guard guard(_mutex);
        segments = static_cast<int64_t>(_hlsUrlIndexes.size());
        for (const auto& entry : _hlsUrlIndexes) {
            int64_t size = _cacheOps->getFileSize(entry);
            if (size > 0) {
                sum += size;
                ++known;
            }
        }
    }
    int64_t average = known > 0 ? sum / known : _cacheOps->getFileSize(urlIndex);
    return std::max(downloaded, average * segments + main);
}

// A requested memory mode is announced as a plain mode change, any other reason as an error
// carrying that reason.
void DLAssetWriter::notifyMemoryMode(int64_t reason) {
    _no_fs_reason = reason;
    auto listener = _listener.lock();
    if (!listener) return;
    if (reason != velora::status::kNoFsReasonRequested) {
        listener->onInfo(DLInfoMsgError, reason, 0, "");
    } else {
        listener->onInfo(DLInfoMsgMemoryMode, 0, 0, "");
    }
}

// Switches a running writer to memory mode, either forced or because the option now says 1. The
// instance option hides the global one unless it is empty.
void DLAssetWriter::updateMemoryMode(bool force) {
    if (_isMemoryMode) return;
    if (!force) {
        auto provider = _provider.lock();
        if (!provider) return;
        std::string value = provider->getSettingOption("rw.instance.mem_mode");
        if (value.empty()) value = provider->getSettingOption("rw.global.mem_mode");
        if (writerParseInt(value) != 1) return;
    }
    enterMemoryMode(velora::status::kNoFsReasonRequested, true);
}

// Clears the mode in the writer and in the cache operations together, so that insertBuffer posts
// write passes again. The listener is not told.
void DLAssetWriter::updateDiskMode() {
    if (!_isMemoryMode) return;
    _no_fs_reason = velora::status::kNoFsReasonDiskMode;
    _isMemoryMode = false;
    _cacheOps->setMemoryMode(false);
}

// Tells whether a task may load size more bytes into memory.
bool DLAssetWriter::queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) {
    // The factor is applied twice, so the quick path ends at 81 percent of the maximum. With a
    // maximum of 10000000, the budget is 9000000 and the quick limit 8100000: 7000000 pending plus
    // 1000000 asked passes at once, while 1200000 asked goes on to the closer check.
    const int64_t budget = static_cast<int64_t>(_cacheOps->getMaxMemorySize() * 0.9);
    if (budget * 0.9 >= static_cast<double>(_cacheOps->getPendingTotal() + size)) return true;
    std::unique_lock lock(_mutex);
    if (_hlsUrlIndexes.empty()) {
        // The cache operations lock for themselves; holding this lock as well
        // would only make readers and the block inserts wait on it.
        lock.unlock();
        return _cacheOps->queryMemoryForLoadDataLocked(urlIndex, type, pos, size, -1);
    }
    std::vector<std::string> entries;
    for (const auto& entry : _hlsUrlIndexes) {
        if (_openedUrlIndexes.contains(entry)) entries.push_back(entry);
    }
    std::string readIndex = _curReadIndex;
    lock.unlock();
    return _cacheOps->queryMemoryForLoadData(urlIndex, type, pos, size, entries, readIndex);
}

// Copies the opened segments under the mutex and prunes without it, so the cache operations and
// the listener do not run under the lock. The current read index goes along, and the listener is
// given the number of each entry pruned.
void DLAssetWriter::pruneCacheInMemoryForHlsIfNeeded() {
    std::vector<std::string> entries;
    std::string readIndex;
    {
        std::lock_guard guard(_mutex);
        readIndex = _curReadIndex;
        for (const auto& entry : _hlsUrlIndexes) {
            if (_openedUrlIndexes.contains(entry)) entries.push_back(entry);
        }
    }
    if (entries.empty()) return;
    std::vector<int32_t> numbers = _cacheOps->pruneHlsMemory(entries, readIndex);
    if (auto listener = _listener.lock()) {
        for (int32_t n : numbers) listener->onCacheNoErased(n);
    }
}

// Sets the read timeout to match the type and tells the listener the format. Live playlists wait
// 10 seconds, other types the configured time.
void DLAssetWriter::setMediaType(DLMediaType type) {
    VLOGD("_mediaType %d, set %d", _mediaType.load(), static_cast<int>(type));
    _mediaType = type;
    auto listener = _listener.lock();
    if (!listener) return;
    if (type == kDLMediaTypeM3u8Live) {
        _cacheReadTimeoutUs = kWriterLiveReadTimeoutUs;
        listener->onInfo(DLInfoMsgFormat, 0, 0, "hls");
        // The mark is what start looks for on a later run: an entry carrying it that was not saved
        // whole is dropped there and fetched again.
        _cacheOps->setTsId(_cacheKey, kWriterPlaylistTsId);
        listener->onInfo(DLInfoMsgError, -1, 0, "");
        return;
    }
    _cacheReadTimeoutUs = _configCacheReadTimeoutUs;
    if (type == kDLMediaTypeFile) {
        listener->onInfo(DLInfoMsgFormat, 0, 0, "mp4");
    } else if (type == kDLMediaTypeM3u8Vod) {
        listener->onInfo(DLInfoMsgFormat, 0, 0, "m3u8");
        _cacheOps->setTsId(_cacheKey, kWriterPlaylistTsId);
    }
}

void DLAssetWriter::setFormat(const std::string& format) {
    if (!_running) return;
    {
        std::lock_guard guard(_mutex);
        _format = format;
    }
    _cacheOps->setFormat(format);
    if (auto listener = _listener.lock()) listener->onInfo(DLInfoMsgFormat, 0, 0, format);
}

// The order matters. Clearing _running first turns away new blocks and lets the woken reader
// leave; then the queue is drained and the rest written; only after that does _onStop release the
// lock and settle the indexes.
void DLAssetWriter::stop() {
    VLOGD("this:%p", static_cast<void*>(this));
    _running = false;
    {
        std::lock_guard guard(_mutex);
        wakeReaderLocked();
    }
    if (_cacheUtils) _endStorageFreeSizeMB = CacheUtils::get_free_space_mb(_cacheUtils->getFileDir());
    // The write pass still pending goes with the queue; the bytes it would
    // have written are written once no task of this writer runs any more,
    // before the indexes are saved, so what was received stays cached.
    _taskQueue->detachFromLooperWithFinalizer(TURBO_HERE, [this] { _writeLeftOnStop(); });
    _queueDetached = true;
    _onStop();
    if (_cleaner.notifyCacheReleased) _cleaner.notifyCacheReleased(_cacheKey);
}

// Writes one entry and credits the bytes to it and to the main entry, which thereby carries the
// sum over its segments. 1000 bytes of a segment add 1000 to both; 1000 bytes of the main entry
// are added once.
int64_t DLAssetWriter::writeEntry(const std::string& urlIndex) {
    return _cacheOps->writeAndMerge(urlIndex, [this](const std::string& written, int64_t bytes) {
        _cacheOps->increaseWritedFileSize(written, bytes);
        if (written != _cacheKey) _cacheOps->increaseWritedFileSize(_cacheKey, bytes);
    });
}

// The counterpart of _onWrite for the end: it does not test _running, which stop has already
// cleared, and sends no entry or completion messages. The first failed write ends it and drops the
// rest.
void DLAssetWriter::_writeLeftOnStop() {
    if (_isMemoryMode && _no_fs_reason != velora::status::kNoFsReasonRequested) return;
    std::vector<std::string> pending;
    {
        std::lock_guard guard(_mutex);
        pending = _cacheOps->getMemDataNotEmptyList(_openedUrlIndexes);
    }
    for (const auto& urlIndex : pending) {
        int64_t r = writeEntry(urlIndex);
        if (r < 0) {
            _writeFailCount += 1;
            return;
        }
        _writtenBytes += r;
        if (_cacheOps->isSaveComplete(urlIndex)) _cacheOps->updateDownloadMark(urlIndex, true, false);
    }
}

// Last step of stop, after the queue has gone. An entry shared with another writer of this process
// has a descriptor of -1, which is passed on as it is.
void DLAssetWriter::_onStop() {
    std::lock_guard guard(_mutex);
    VLOGD("this:%p, _lockFd:%d, _writerMsgCnt:%d ", static_cast<void*>(this), _lockFd, _writerMsgCnt.load());
    if (_isLocked) {
        _cacheUtils->unlockCacheWithIdx(_cacheKey, _lockFd);
        _lockFd = -1;
        _isLocked = false;
    }
    // Empty entries are removed first so that they are not saved. A live playlist, or a writer
    // told to discard, then removes its files and indexes instead of saving them.
    _cacheOps->removeEmptyFileIndexes();
    if (_mediaType == kDLMediaTypeM3u8Live || _discardOnStop) {
        _cacheOps->removeFileAndIndexes();
    } else {
        _cacheOps->saveIndexes();
    }
}

// Adds the figures that have something to say: counters at zero and sizes still at -1 are left
// out, while the initial cached size and the preload mark are always written.
void DLAssetWriter::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    auto set = [stat](std::string_view key, long long value) { stat->setStat(key, value, true); };
    if (_cacheHit != 0) set(velora::VeloraStat::STAT_KEY_CACHE_HIT, _cacheHit);
    if (_cacheMiss != 0) set(velora::VeloraStat::STAT_KEY_CACHE_MISS, _cacheMiss);
    if (_isMemoryMode) set(velora::VeloraStat::STAT_KEY_CACHE_NO_FS, _no_fs_reason);
    if (_writeFailCount != 0) set(velora::VeloraStat::STAT_KEY_CACHE_WFS_FAIL, _writeFailCount);
    // Speeds are given in units of 1024 bytes per second: 3145728 bytes over 2000000 microseconds
    // make 1572864 per second, stored as 1536.
    if (_maxSpeed > 0) set(velora::VeloraStat::STAT_KEY_MAX_NET, _maxSpeed / 1024);
    int64_t first = _firstDataTimeUs, last = _lastDataTimeUs;
    if (first > 0 && last > first)
        set(velora::VeloraStat::STAT_KEY_AVE_NET, _totalReceived * 1000000 / (last - first) / 1024);
    if (_writeTimeUs > 0) set(velora::VeloraStat::STAT_KEY_AVE_WIR, _writtenBytes * 1000000 / _writeTimeUs / 1024);
    // Measured from the creation of the writer, so the time spent before the first block lowers
    // this figure, unlike the average above.
    if (last > _createTimeUs)
        set(velora::VeloraStat::STAT_KEY_AVE_ACTUAL_NET, _totalReceived * 1000000 / (last - _createTimeUs) / 1024);
    if (_fileSizeStat != -1) set(velora::VeloraStat::STAT_KEY_FILE_SIZE, _fileSizeStat);
    if (_initStorageFreeSizeMB != -1)
        set(velora::VeloraStat::STAT_KEY_DOWNLOAD_START_STORAGE_FREEMB, _initStorageFreeSizeMB);
    if (_endStorageFreeSizeMB != -1)
        set(velora::VeloraStat::STAT_KEY_DOWNLOAD_END_STORAGE_FREEMB, _endStorageFreeSizeMB);
    set(velora::VeloraStat::STAT_KEY_INIT_CACHED_BYTES, _initCachedSize);
    set(velora::VeloraStat::STAT_KEY_FROM_PRELOAD, _fromPreload);
    if (_maxVideoAudioPositionDelta > 0)
        set(velora::VeloraStat::STAT_KEY_VIDEO_AUDIO_MAX_POSITION_DELTA, _maxVideoAudioPositionDelta);
    if (_loadIndexErrorCode != 0) set(velora::VeloraStat::STAT_KEY_LOAD_INDEX_ERROR, _loadIndexErrorCode);
    if (int32_t e = _cacheOps->getSendFileError(); e != 0) set(velora::VeloraStat::STAT_KEY_SEND_FILE_ERROR, e);
    if (int64_t b = _cacheOps->getPwriteTotalBytes(); b > 0) {
        stat->setStat(velora::VeloraStat::STAT_KEY_PWRITE_TOTAL_BYTES, static_cast<double>(b) / 1048576.0, true, 2);
    }
    if (int64_t b = _cacheOps->getPwriteBytes(); b > 0) {
        stat->setStat(velora::VeloraStat::STAT_KEY_PWRITE_BYTES, static_cast<double>(b) / 1048576.0, true, 2);
    }
    if (_cacheOps->getUseReserveCache()) stat->setStat(velora::VeloraStat::STAT_KEY_USE_RESERVE_CACHE, "1", true);
    if (int64_t b = _cacheOps->getPruneDataTotalSize(); b > 0) set(velora::VeloraStat::STAT_KEY_PRUNE_DATA_SIZE, b);
    if (int32_t e = _cacheOps->getLastWriteErrorCode(); e != 0) set(velora::VeloraStat::STAT_KEY_WRITE_ERROR_CODE, e);
    const std::string_view occupyKeys[4] = {velora::VeloraStat::STAT_KEY_ALL_CACHE_SIZE,
                                            velora::VeloraStat::STAT_KEY_CACHE_SIZE_USER_FILE,
                                            velora::VeloraStat::STAT_KEY_CACHE_SIZE_EXCLUDE_USER_FILE,
                                            velora::VeloraStat::STAT_KEY_CACHE_SIZE_OUT_OF_CONTROL};
    for (int i = 0; i < 4; ++i) {
        if (_cacheOccupyMB[i] > 0) set(occupyKeys[i], _cacheOccupyMB[i]);
    }
    if (_cleaner.getAndClearCleanedOutOfControlFileStatStr) {
        // Reading this text also clears it in the cleaner, so it goes to whichever writer collects
        // first and is not counted twice.
        std::string cleaned = _cleaner.getAndClearCleanedOutOfControlFileStatStr();
        if (!cleaned.empty()) stat->setStat(velora::VeloraStat::STAT_KEY_CLEANED_OUT_OF_CONTROL_FILES, cleaned, true);
    }
}

void DLAssetWriter::onStatEnd(velora::StatisticsCollector*) {}

int32_t DLAssetWriter::giveUpRead() {
    // The cross-process lock stays with the writer until stop: it goes on
    // writing the entry, and a lock given up here would let another process
    // write the same files.
    return AVERROR_EXIT;
}

// Blocks until bytes arrive. Returns the number copied, 0 at the end of the data or after stop,
// and a negative code for an error, a timeout or an interruption. Bytes already copied are
// returned before any waiting, so a read may come back shorter than size.
int32_t DLAssetWriter::readBuffer(const std::string& urlIndex, int64_t pos, uint8_t* buffer, int32_t size) {
    _cacheOps->setReadPosition(urlIndex, pos, ReadPositionChangeReason::ReadAdvance);
    // Each hint wakes the tasks waiting for room, which ask again; the read
    // before this one ended with the same hint when it ended here.
    const size_t indexHash = std::hash<std::string>{}(urlIndex);
    if (_hintedReadPos.load() != pos || _hintedReadIndex.load() != indexHash) {
        if (auto listener = _listener.lock()) listener->onCacheMayDowngrade();
    }
    if (size < 1) return 0;
    int32_t read = 0, result = 0, waits = 0, remaining = size;
    for (;;) {
        if (!_running) return read > 0 ? read : result;
        if (_isMemoryMode && _no_fs_reason == velora::status::kNoFsReasonCacheFileDeleted &&
            checkCacheFileDeleted(urlIndex)) {
            VLOGW("cache file deleted:%s", urlIndex.c_str());
            return read > 0 ? read : kDLReadCacheFileDeleted;
        }
        // Taken before the cache is searched. If it has changed by the time the mutex is held, a
        // block came in meanwhile without a wake, and the search is repeated instead of waiting.
        const uint64_t seenInserts = _insertGeneration.load();
        int32_t before = remaining;
        // A playlist is served once it is whole: a part of it reads as a
        // shorter playlist, an on-demand one as a live one, and a playlist
        // that cannot be had whole must fail its reader.
        int32_t n = 0;
        if (urlIndex != _cacheKey || !playlistBeingParsed())
            n = _cacheOps->requestBuffer(urlIndex, pos, &remaining, buffer);
        // requestBuffer lowers remaining when it has copied from memory. A positive count with
        // remaining unchanged means that the bytes lie in the file and still have to be read.
        if (n >= 1 && remaining == before) {
            int32_t m = _cacheOps->readFile(urlIndex, buffer, n, pos);
            if (m != n) {
                // While _onMove or the completion check moves the file, a failed read says nothing
                // about the data. The read is tried again after 10 ms.
                if (_isMoving) {
                    VLOGW("read error when moving");
                    std::unique_lock lock(_mutex);
                    _condition.wait_for(lock, std::chrono::microseconds(kWriterMovingReadWaitUs));
                    continue;
                }
                // If the file is gone, memory mode is entered and the loop goes round, where the
                // check at its top returns the deleted code. If the file is still there, the index
                // no longer matches it and is reset.
                if (m == -2 && checkCacheFileDeleted(urlIndex)) {
                    VLOGW("cache file deleted:%s", urlIndex.c_str());
                    enterMemoryMode(velora::status::kNoFsReasonCacheFileDeleted, true);
                    continue;
                }
                if (m == -2) {
                    VLOGW("%p resetIndex", static_cast<void*>(this));
                    _cacheOps->resetIndex(urlIndex);
                    return read > 0 ? read : -1;
                }
                // A short read: only the bytes that came are handed on.
                if (m > 0) {
                    _cacheHit += 1;
                    _cacheOps->setReadPosition(urlIndex, pos + m, ReadPositionChangeReason::ReadAdvance);
                    return read + m;
                }
                return read > 0 ? read : -1;
            }
            remaining -= n;
        }
        // Both sources meet here. For a read of 1000 at position 0, 600 bytes from memory move the
        // position to 600, and the next round takes the other 400, perhaps from the file.
        if (n >= 1) {
            _cacheHit += 1;
            pos += n;
            _cacheOps->setReadPosition(urlIndex, pos, ReadPositionChangeReason::ReadAdvance);
            if (auto listener = _listener.lock()) listener->onCacheMayDowngrade();
            // Remembers where this read ended, so that a following read from the same place does
            // not send the same hint again.
            _hintedReadIndex.store(indexHash);
            _hintedReadPos.store(pos);
            buffer += n;
            read += n;
            if (remaining < 1) return read;
            continue;
        }
        if (read > 0) return read;
        _cacheMiss += 1;
        std::unique_lock lock(_mutex);
        int32_t error = _cacheOps->getErrorCode(urlIndex);
        // Codes may be stored with either sign; the reader always gets a negative one, which
        // cannot be taken for a byte count.
        if (error != 0) return -std::abs(error);
        int64_t fileSize = _cacheOps->getFileSize(urlIndex);
        if (fileSize > 0 && pos >= fileSize) return 0;
        // A size of exactly 0 is an empty resource and ends the read. A negative size is not an
        // end, and the reader goes on to wait.
        if (fileSize == 0) {
            VLOGW("urlIndex: %s, empty fileSize", urlIndex.c_str());
            return 0;
        }
        // An insert between the look above and this lock sent no signal.
        if (_insertGeneration.load() != seenInserts) continue;
        // Publishes the position, so that insertBuffer knows which block is worth a wake. It is
        // set under the mutex that insertBuffer takes to compare it.
        _waitingReadPosition = pos;
        waits += 1;
        if (_enablePerformanceOptimize && checkInterrupt()) return giveUpRead();
        // The count tells a real wake from a spurious one: the loop waits on until the count
        // changes or the time is up.
        const uint64_t wakeups = _readWakeups;
        const int64_t dueUs = turbo::saturatingAddUs(_clock->nowUs(), kWriterReadWaitUs);
        while (_readWakeups == wakeups && _clock->nowUs() < dueUs) _clock->waitUntil(_condition, lock, dueUs);
        _waitingReadPosition = -1;
        auto listener = _listener.lock();
        // A paused download cannot deliver, so the time spent paused does not count towards the
        // timeout.
        if (listener && listener->isDataDownloadPaused()) waits = 0;
        int64_t timeoutUs = _cacheReadTimeoutUs.load();
        if (const int64_t limit = _readTimeoutLimitUs.load(); limit > 0) timeoutUs = std::min(timeoutUs, limit);
        // With 50000000 microseconds the read gives up after 500 waits; a limit of 3000000 cuts
        // that to 30. A wait ended early by a wake counts as a whole one.
        if (waits >= timeoutUs / kWriterReadWaitUs) {
            VLOGW("_cacheReadTimeoutUs:%lld, readBufferWaitCount:%d, _errorCode:%d", static_cast<long long>(timeoutUs),
                  waits, 0);
            return kDLReadTimeout;
        }
        if (checkInterrupt()) return giveUpRead();
    }
}

// Reads what is cached without waiting and without moving the read position. Returns the bytes
// copied, the entry's error as a negative code, or 0 when there is no error and nothing is there
// yet. A file read that brings nothing gives AVERROR_EOF.
int32_t DLAssetWriter::readDownloadedBytes(const std::string& urlIndex, int64_t pos, uint8_t* buffer, int32_t size) {
    if (size < 1) return 0;
    int32_t read = 0, remaining = size;
    for (;;) {
        if (!_running) return read > 0 ? read : 0;
        if (_isMemoryMode && _no_fs_reason == velora::status::kNoFsReasonCacheFileDeleted &&
            checkCacheFileDeleted(urlIndex)) {
            VLOGW("cache file deleted:%s", urlIndex.c_str());
            return read > 0 ? read : kDLReadCacheFileDeleted;
        }
        int32_t before = remaining;
        int32_t n = _cacheOps->requestBuffer(urlIndex, pos, &remaining, buffer);
        if (n < 1) {
            if (read > 0) return read;
            std::lock_guard guard(_mutex);
            return -std::abs(_cacheOps->getErrorCode(urlIndex));
        }
        if (remaining == before) {
            const int32_t m = _cacheOps->readFile(urlIndex, buffer, n, pos);
            if (m != n) {
                // Bytes already copied, or the part of this block that came,
                // are handed on; nothing at all is the end of the data.
                if (m > 0) return read + m;
                return read > 0 ? read : AVERROR_EOF;
            }
            remaining -= n;
        }
        pos += n;
        buffer += n;
        read += n;
        if (remaining < 1) return read;
    }
}

bool DLAssetWriter::playlistBeingParsed() {
    auto listener = _listener.lock();
    return listener && listener->isHlsParsing();
}

// The caller must hold _mutex, under which readBuffer compares the count. Both steps are needed:
// the reader ignores a signal without a new count, and a count without a signal is seen only when
// its wait runs out.
void DLAssetWriter::wakeReaderLocked() {
    ++_readWakeups;
    _condition.notify_one();
}

void DLAssetWriter::notifyUserSeek() {
    std::lock_guard guard(_mutex);
    wakeReaderLocked();
}

// The remembered hint position is set to -1 so that the next read hints again, even if it lands
// where the previous one ended.
void DLAssetWriter::onReadPostionChanged(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason) {
    _hintedReadPos.store(-1);
    _cacheOps->setReadPosition(urlIndex, pos, reason);
    if (auto listener = _listener.lock()) listener->onCacheMayDowngrade();
}

// True when the reader should give up: the listener or the provider is gone, the listener has
// stopped, or a seek or read interruption is set. readBuffer and innerHlsOpen call it with _mutex
// held, so the listener and provider queries must not call back into methods that take it.
bool DLAssetWriter::checkInterrupt() {
    auto listener = _listener.lock();
    if (!listener) {
        VLOGD("DLAssetWriterListener is null exit");
        return true;
    }
    if (!listener->isRunning()) {
        VLOGD("is interrupted, exit");
        return true;
    }
    auto provider = _provider.lock();
    if (!provider) {
        VLOGD("downloadInfoProvider is null exit");
        return true;
    }
    if (provider->isInterruptedBySeek()) {
        VLOGD("is interrupted for seek exit");
        return true;
    }
    if (provider->isReadInterrupted()) {
        VLOGD("is interrupted for readInterrupt, exit");
        return true;
    }
    return false;
}

// An entry with nothing written to disk has no file to lose and is never called deleted. An empty
// path, or any failure of stat, counts as a missing file.
bool DLAssetWriter::checkCacheFileDeleted(const std::string& urlIndex) {
    if (_cacheOps->writedFileSize(urlIndex) < 1) return false;
    std::string path = _cacheOps->getFileFullPath(urlIndex);
    struct stat info {};
    bool exists = !path.empty() && ::stat(path.c_str(), &info) == 0;
    VLOGD("index:%s, path:%s, exists:%d", _cacheKey.c_str(), path.c_str(), exists ? 1 : 0);
    return !exists;
}

// Makes a segment, key or init section the current read index, loads what is cached of it and puts
// the read position at 0. After stop it returns AVERROR_EXIT when the performance option is on,
// and 0 otherwise.
int32_t DLAssetWriter::innerHlsOpen(const std::string& urlIndex, int32_t number, bool isTs) {
    {
        std::lock_guard guard(_mutex);
        if (_enablePerformanceOptimize) {
            if (!_running || checkInterrupt()) return AVERROR_EXIT;
        } else if (!_running) {
            return 0;
        }
        // A live segment read before goes; the playlist's own text stays, a
        // refresh without news serves it again.
        if (_mediaType == kDLMediaTypeM3u8Live && _curReadIndex != _cacheKey) {
            _cacheOps->removeFilesByIndexLocked(_curReadIndex);
        }
        _curReadIndex = urlIndex;
        VLOGD("_curReadIndex:%s, ts_no:%d, _mediaType:%d", urlIndex.c_str(), number, _mediaType.load());
        _openedUrlIndexes.insert(urlIndex);
    }
    bool flag = _downloadFlag;
    _cacheOps->loadIndex(urlIndex, &flag, isTs);
    _downloadFlag = flag;
    _cacheOps->setTsId(urlIndex, number);
    _hintedReadPos.store(-1);
    _cacheOps->setReadPosition(urlIndex, 0, ReadPositionChangeReason::ReadAdvance);
    if (auto listener = _listener.lock()) listener->onCacheMayDowngrade();
    return 0;
}

int32_t DLAssetWriter::hlsOpenTs(const std::string& urlIndex, int32_t tsNo) {
    return innerHlsOpen(urlIndex, tsNo, true);
}
int32_t DLAssetWriter::hlsOpenKey(const std::string& urlIndex, int32_t number) {
    return innerHlsOpen(urlIndex, number, false);
}
int32_t DLAssetWriter::hlsOpenInitSection(const std::string& urlIndex, int32_t number) {
    return innerHlsOpen(urlIndex, number, false);
}

// Registers an entry without turning the reader to it: _curReadIndex stays, while the entry joins
// the opened ones, so write passes include it.
int32_t DLAssetWriter::onNewURL(const std::string& urlIndex, int32_t tsNo, bool isTs) {
    std::lock_guard guard(_mutex);
    if (!_running) return 0;
    bool flag = _downloadFlag;
    _cacheOps->loadIndex(urlIndex, &flag, isTs);
    _downloadFlag = flag;
    _cacheOps->setTsId(urlIndex, tsNo);
    _openedUrlIndexes.insert(urlIndex);
    return 0;
}

// Replaces the whole list. The place in the list is the segment number that isDataComplete takes,
// so the order of the addresses must be that of the playlist.
void DLAssetWriter::setHlsURLs(const std::vector<std::string>& urls) {
    std::lock_guard guard(_mutex);
    if (!_running) return;
    _hlsUrlIndexes.clear();
    const std::string prefix = CacheUtils::getTsUrlHashPrefix(_cacheKey);
    for (size_t i = 0; i < urls.size(); ++i) {
        _hlsUrlIndexes.push_back(CacheUtils::getTsUrlHashWithPrefix(prefix, urls[i], static_cast<int>(i)));
    }
}

// Starts an entry over and makes it the current one at position 0. Cookie and origin address are
// read before the reset and put back after it, so that the entry can be fetched again with them.
int32_t DLAssetWriter::resetUrlIndex(const std::string& urlIndex) {
    {
        std::lock_guard guard(_mutex);
        if (!_running) return 0;
        _fileSizeStat = 0;
        std::string cookie = _cacheOps->getHttpCookie(urlIndex);
        std::string origin = _cacheOps->getOriginUrl(urlIndex);
        _cacheOps->resetIndex(urlIndex);
        if (!cookie.empty()) _cacheOps->setHttpCookie(urlIndex, cookie);
        if (!origin.empty()) _cacheOps->setOriginUrl(urlIndex, origin);
        _curReadIndex = urlIndex;
        _hintedReadPos.store(-1);
        _cacheOps->setReadPosition(urlIndex, 0, ReadPositionChangeReason::ReadAdvance);
    }
    // Outside the lock: the listener asks the memory cache, which takes it.
    if (auto listener = _listener.lock()) listener->onCacheMayDowngrade();
    return 0;
}

// When a segment loses its data the whole download is no longer complete, so the main entry's mark
// is withdrawn as well. Clearing _completionNotified lets completion be announced again.
int32_t DLAssetWriter::resetIndexData(const std::string& urlIndex) {
    VLOGI("resetIndexData");
    if (urlIndex != _cacheKey) _cacheOps->updateDownloadMark(_cacheKey, false, false);
    int32_t r = _cacheOps->resetIndexData(urlIndex);
    _completionNotified = false;
    return r;
}

// Counts a change of version for an entry. entryVersion returns 0 for an entry never noted, so a
// caller can keep the number and compare it later to learn whether a change came in between.
void DLAssetWriter::noteOtherVersion(const std::string& urlIndex) {
    std::lock_guard guard(_mutex);
    ++_entryVersions[urlIndex];
}

uint64_t DLAssetWriter::entryVersion(const std::string& urlIndex) const {
    std::lock_guard guard(_mutex);
    const auto it = _entryVersions.find(urlIndex);
    return it != _entryVersions.end() ? it->second : 0;
}

// A negative number stands for the main entry; a number past the end of the list is not complete.
// For a segment, checkReading holds only if it is the one being read now, while for the main entry
// it is passed on as given.
bool DLAssetWriter::isDataComplete(int32_t tsNo, bool checkReading) {
    std::string urlIndex;
    bool reading = checkReading;
    {
        std::lock_guard guard(_mutex);
        if (tsNo >= static_cast<int32_t>(_hlsUrlIndexes.size())) return false;
        if (tsNo < 0) {
            urlIndex = _cacheKey;
        } else {
            urlIndex = _hlsUrlIndexes[static_cast<size_t>(tsNo)];
            if (checkReading) reading = urlIndex == _curReadIndex;
        }
    }
    return _cacheOps->isDataComplete(urlIndex, reading);
}

bool DLAssetWriter::isDataComplete(const std::string& urlIndex) { return _cacheOps->isDataComplete(urlIndex, false); }

// Covers plain files only, as playlists finish through _onM3u8DownloadCompleted. The flag keeps a
// completion already announced by a write pass from being announced again.
void DLAssetWriter::_checkIfNormalDownloadCompleted() {
    if (_completionNotified || velora::DLUtils::isM3U8MediaType(_mediaType) || !_cacheOps->isSaveComplete(_cacheKey))
        return;
    VLOGD("normal download completed, index:%s", _cacheKey.c_str());
    _completionNotified = true;
    _checkDownloadPathAndNotifyCompleted();
}

void DLAssetWriter::checkDownloadPathAndNotifyCompleted() {
    post([](DLAssetWriter& writer) { writer._checkDownloadPathAndNotifyCompleted(); });
}

// Puts the finished file in its target place, writes the local playlist where one is needed, and
// then tells the listener. On a failure it sends the error alone and no completion message.
void DLAssetWriter::_checkDownloadPathAndNotifyCompleted() {
    int32_t code = 0;
    if (!_moveCachePath.empty() && !_fileName.empty()) {
        VLOGD("check download path %s, file %s", _moveCachePath.c_str(), _fileName.c_str());
        // The flag makes readBuffer retry a failed file read while the file changes place, instead
        // of treating it as lost.
        _isMoving = true;
        int r = _cacheOps->fixDownloadPathIncorrectIfNeeded(_cacheKey, _moveCachePath, _fileName);
        _isMoving = false;
        if (r == 1) {
            if (auto listener = _listener.lock()) listener->onInfo(DLInfoMsgMoved, 0, 0, "");
        } else if (r == 2) {
            code = velora::status::kDLWriterMoveFailed;
            VLOGE("NS_MOVE_FILE_TO_DOWNLOAD_FAILED");
        }
    }
    const bool playlist = velora::DLUtils::isM3U8MediaType(_mediaType);
    if (playlist && !_cacheOps->generateM3u8LocalizationFileIfNeeded(_cacheKey, _moveCachePath, _fileName)) {
        code = velora::status::kDLWriterLocalPlaylistFailed;
        VLOGE("NS_GENERATE_M3U8_FILE_FAILED");
    }
    auto listener = _listener.lock();
    if (!listener) return;
    if (code != 0) {
        listener->onInfo(DLInfoMsgError, code, 0, "");
        return;
    }
    int64_t downloaded = _cacheOps->getDownloadFileSize(_cacheKey);
    // For a playlist the main entry's size covers just its own text, so the bytes downloaded serve
    // as the total and progress ends at its full value.
    int64_t total = playlist ? downloaded : _cacheOps->getFileSize(_cacheKey);
    bool regarded = false;
    {
        std::lock_guard guard(_mutex);
        regarded = !_regardCompletedUrlIndexes.empty();
    }
    listener->onInfo(DLInfoMsgSize, downloaded, total, "");
    listener->onInfo(DLInfoMsgCompleted, 1, regarded ? 1 : 0, "");
}

void DLAssetWriter::notifyM3u8DownloadCompleted() {
    if (!_running || _m3u8DownloadCompleted) return;
    post([](DLAssetWriter& writer) { writer._onM3u8DownloadCompleted(); });
}

// Completes a playlist although some segments failed: those numbers are recorded, and
// _isAllSaveCompleted then does not ask for them to be saved. The completion message carries a 1
// when such segments exist.
void DLAssetWriter::notifyM3u8DownloadRegardAsCompletedWhenError(const std::set<int32_t>& tsNos) {
    if (!_running || _m3u8DownloadCompleted) return;
    {
        std::lock_guard guard(_mutex);
        _regardCompletedUrlIndexes.clear();
        const std::string prefix = CacheUtils::getTsUrlHashPrefix(_cacheKey);
        for (int32_t n : tsNos) _regardCompletedUrlIndexes.insert(CacheUtils::getTsUrlHashWithPrefix(prefix, "", n));
    }
    post([](DLAssetWriter& writer) { writer._onM3u8DownloadCompleted(); });
}

// The exchange lets one call through. If some segments are not on disk yet it just leaves the flag
// set, and the write pass that saves the last of them announces completion.
void DLAssetWriter::_onM3u8DownloadCompleted() {
    if (_m3u8DownloadCompleted.exchange(true)) return;
    if (!_isAllSaveCompleted()) return;
    VLOGD("m3u8 download completed, index:%s", _cacheKey.c_str());
    _cacheOps->updateDownloadMark(_cacheKey, true, true);
    _completionNotified = true;
    _checkDownloadPathAndNotifyCompleted();
}

// A playlist needs more than its own text: the download must have been declared complete, and each
// listed segment must be saved or regarded as completed. The lists are copied so that the checks
// run without the mutex.
bool DLAssetWriter::_isAllSaveCompleted() {
    if (!_cacheOps->isSaveComplete(_cacheKey)) return false;
    if (!velora::DLUtils::isM3U8MediaType(_mediaType)) return true;
    if (!_m3u8DownloadCompleted) return false;
    std::vector<std::string> entries;
    std::set<std::string> regarded;
    {
        std::lock_guard guard(_mutex);
        entries = _hlsUrlIndexes;
        regarded = _regardCompletedUrlIndexes;
    }
    for (const auto& entry : entries) {
        if (!regarded.contains(entry) && !_cacheOps->isSaveComplete(entry)) return false;
    }
    return true;
}

// The move is queued and so runs in turn with the write passes. A later failure reaches the caller
// through the listener.
void DLAssetWriter::moveFileToDownloadPath(const std::string& dir, const std::string& fileName) {
    post([dir, fileName](DLAssetWriter& writer) { writer._onMove(dir, fileName); });
    _config_cache_init_free = 1;
}

// Tries a rename first. If that fails, a copy follows only for an entry that already carries its
// download mark. Live playlists are refused, since their segments are dropped as they are read.
void DLAssetWriter::_onMove(const std::string& dir, const std::string& fileName) {
    VLOGD("index %s, path %s, filename %s", _cacheKey.c_str(), dir.c_str(), fileName.c_str());
    if (!_running) {
        VLOGD("not running index:%s, path:%s, filename:%s", _cacheKey.c_str(), dir.c_str(), fileName.c_str());
        return;
    }
    if (dir.empty()) {
        VLOGW("dstPath empty");
        return;
    }
    auto listener = _listener.lock();
    if (_mediaType == kDLMediaTypeM3u8Live) {
        VLOGW("live not support");
        if (listener) listener->onInfo(DLInfoMsgMoveRefused, 0, 0, "");
        return;
    }
    _moveCachePath = dir;
    _fileName = fileName;
    _isMoving = true;
    bool ok = _cacheOps->moveToDownload(_cacheKey, dir, fileName, DLAssetWriterCacheOps::kMoveByRename);
    _isMoving = false;
    if (ok) {
        if (listener) listener->onInfo(DLInfoMsgMoved, 0, 0, "");
        return;
    }
    if (!_cacheOps->checkDownloadMark(_cacheKey)) return;
    _isMoving = true;
    _cacheOps->moveToDownload(_cacheKey, dir, fileName, DLAssetWriterCacheOps::kMoveByCopy);
    _isMoving = false;
    if (listener) listener->onInfo(DLInfoMsgMovedSecondMethod, 0, 0, "");
}

int64_t DLAssetWriter::getDataSourceSize(const std::string& urlIndex, int64_t& total, int64_t& downloaded,
                                         int64_t& headerSize) {
    downloaded = _cacheOps->getDownloadFileSize(_cacheKey);
    total = getTotalSize(urlIndex, downloaded);
    headerSize = _cacheOps->getHeaderWroteSize(_cacheKey);
    return headerSize;
}

// An entry not found in memory can be loaded from its saved index and asked again. The flag is a
// local copy that is not stored back, so a query leaves _downloadFlag as it was. Returns 0 after
// stop.
int64_t DLAssetWriter::getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool merge,
                                      bool loadWhenMissing) {
    if (!_running) return 0;
    bool found = false;
    int64_t r = _cacheOps->getCacheRanges(urlIndex, ranges, merge, &found);
    if (loadWhenMissing && !found) {
        bool flag = _downloadFlag;
        _cacheOps->loadIndex(urlIndex, &flag, CacheUtils::isTsUrlIndex(urlIndex));
        r = _cacheOps->getCacheRanges(urlIndex, ranges, merge, &found);
    }
    return r;
}

// After stop this returns false and leaves start and end untouched. The two list queries below
// likewise leave their output lists as they were passed in.
bool DLAssetWriter::findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& end) {
    std::lock_guard guard(_mutex);
    return _running && _cacheOps->findFirstHole(urlIndex, start, end);
}

void DLAssetWriter::findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, DLHoleList& holes) {
    std::lock_guard guard(_mutex);
    if (_running) _cacheOps->findTargetHoles(urlIndex, from, to, holes);
}

void DLAssetWriter::findFileHoles(const std::string& urlIndex, const DLHoleList& wanted, DLHoleList& missing) {
    std::lock_guard guard(_mutex);
    if (_running) _cacheOps->findFileHoles(urlIndex, wanted, missing);
}

std::shared_ptr<DLMediaDataEntry> DLAssetWriter::findStreamNeedFillPos(
    const std::string& urlIndex, int32_t stream, int64_t pos, const std::shared_ptr<DLMediaDataEntryList>& entries) {
    std::lock_guard guard(_mutex);
    return _running ? _cacheOps->findStreamNeedFillPos(urlIndex, stream, pos, entries) : nullptr;
}

int32_t DLAssetWriter::getFileSegmentStatus(const std::string& urlIndex, int64_t start, int64_t end) {
    std::lock_guard guard(_mutex);
    return _running ? _cacheOps->getFileSegmentStatus(urlIndex, start, end) : 0;
}

// Removes just the file; the index is kept. The result is 0 once a path is known, even if the file
// was already gone, and -1 when there is no path.
int32_t DLAssetWriter::deleteFile(const std::string& urlIndex) {
    std::string path;
    {
        std::lock_guard guard(_mutex);
        path = _cacheOps->getFileFullPath(urlIndex);
    }
    if (path.empty()) return -1;
    VLOGD("fullPath:%s", path.c_str());
    ::unlink(path.c_str());
    return 0;
}

// Clears the index before removing the file, both under the mutex, so that methods that take it do
// not see an index for bytes that are gone. If the index cannot be cleaned, the file stays.
int32_t DLAssetWriter::cleanDataAndDeleteFile(const std::string& urlIndex) {
    std::lock_guard guard(_mutex);
    if (!_cacheOps->cleanIndexData(urlIndex)) return -1;
    const std::string path = _cacheOps->getFileFullPath(urlIndex);
    if (!path.empty()) {
        VLOGD("fullPath %s", path.c_str());
        ::unlink(path.c_str());
    }
    return 0;
}

// Playlists are refused, because their data is spread over many entries. A result of 0 says that
// the task was queued; the marking happens later in _onWatchLater.
int32_t DLAssetWriter::setFileToWatchLater(const std::string& dir, const std::string& name, bool mark) {
    if (velora::DLUtils::isM3U8MediaType(_mediaType)) {
        VLOGW("live or m3u8 not support");
        return -1;
    }
    const bool posted = post([dir, name, mark](DLAssetWriter& writer) { writer._onWatchLater(dir, name, mark); });
    return posted ? 0 : -1;
}

void DLAssetWriter::_onWatchLater(const std::string& dir, const std::string& name, bool mark) {
    VLOGD("index %s, path %s, filename %s mark = %d", _cacheKey.c_str(), dir.c_str(), name.c_str(), mark ? 1 : 0);
    std::lock_guard guard(_mutex);
    if (!_running) return;
    if (dir.empty()) {
        VLOGW("dstPath empty");
        return;
    }
    // The folder is passed on with a closing slash, added when missing: "/a/b" becomes "/a/b/" and
    // "/a/b/" stays as it is.
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    r2::FileUtils::makeDirs(folder);
    _cacheOps->markWatchLater(_cacheKey, folder, name, mark);
}

std::string DLAssetWriter::getWatchLaterInfo() {
    std::lock_guard guard(_mutex);
    if (!_running) return CacheUtils::getWatchLaterJson(3, 0, 0, nullptr);
    // Directory and name are joined as they stand, with no separator added.
    const std::string path = _cacheOps->getDownloadPath(_cacheKey) + _cacheOps->getDownloadFileName(_cacheKey);
    return CacheUtils::getWatchLaterJson(0, _cacheOps->getFileSize(_cacheKey),
                                         _cacheOps->getDownloadFileSize(_cacheKey), &path);
}

// Keeps data behind the read position for streams whose audio and video lie apart in the file. A
// delta below 1 changes nothing; a larger one is also reported in the statistics.
void DLAssetWriter::reserveVideoAudioPositionDeltaDataBeforeReadPosition() {
    auto provider = _provider.lock();
    if (!provider) return;
    int64_t delta = provider->getMaxVideoAudioPositionDelta();
    if (delta < 1) return;
    VLOGI("maxVideoAudioPositionDelta:%lld", static_cast<long long>(delta));
    _maxVideoAudioPositionDelta = delta;
    _cacheOps->reserveVideoAudioPositionDeltaDataBeforeReadPosition(_cacheKey, delta);
}

// This and the accessors that follow pass through to the cache operations while the writer runs.
// After stop the getters return an empty or default value and the setters do nothing.
std::string DLAssetWriter::getFileFullPath() { return _running ? _cacheOps->getFileFullPath(_cacheKey) : ""; }
std::string DLAssetWriter::getFileDir(const std::string& urlIndex) {
    return _running ? _cacheOps->getDownloadPath(urlIndex) : "";
}
std::string DLAssetWriter::getFileName(const std::string& urlIndex) {
    return _running ? _cacheOps->getDownloadFileName(urlIndex) : "";
}
std::string DLAssetWriter::getMIMEType(const std::string& urlIndex) {
    return _running ? _cacheOps->getMIMEType(urlIndex) : "";
}
void DLAssetWriter::setCleanReserveRegion(const std::string& urlIndex, const std::string& region) {
    if (_running) _cacheOps->setCleanReserveRegion(urlIndex, region);
}
void DLAssetWriter::setLastPlayTimeUs(const std::string& urlIndex, int64_t us) {
    if (_running) _cacheOps->setLastPlayTimeUs(urlIndex, us);
}
void DLAssetWriter::setCleanTimeScale(const std::string& urlIndex, float scale) {
    if (_running) _cacheOps->setCleanTimeScale(urlIndex, scale);
}
std::string DLAssetWriter::getDestUrl(const std::string& urlIndex) {
    return _running ? _cacheOps->getDestUrl(urlIndex) : "";
}
void DLAssetWriter::setDestUrl(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setDestUrl(urlIndex, value);
}
std::string DLAssetWriter::getHttpCookie(const std::string& urlIndex) {
    return _running ? _cacheOps->getHttpCookie(urlIndex) : "";
}
void DLAssetWriter::setHttpCookie(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setHttpCookie(urlIndex, value);
}
DLEntryValidators DLAssetWriter::getValidators(const std::string& urlIndex) {
    return _running ? _cacheOps->getValidators(urlIndex) : DLEntryValidators{};
}
void DLAssetWriter::setValidators(const std::string& urlIndex, const DLEntryValidators& validators) {
    if (_running) _cacheOps->setValidators(urlIndex, validators);
}
// Returns -1 after stop, unlike the text getters, which return an empty string.
int32_t DLAssetWriter::getSupportRangeRequest(const std::string& urlIndex) {
    return _running ? _cacheOps->getSupportRangeRequest(urlIndex) : -1;
}
void DLAssetWriter::setSupportRangeRequest(const std::string& urlIndex, int32_t value) {
    if (_running) _cacheOps->setSupportRangeRequest(urlIndex, value);
}
int32_t DLAssetWriter::getTsSupportRangeRequest(const std::string& urlIndex) {
    return _running ? _cacheOps->getTsSupportRangeRequest(urlIndex) : -1;
}
void DLAssetWriter::setTsSupportRangeRequest(const std::string& urlIndex, int32_t value) {
    if (_running) _cacheOps->setTsSupportRangeRequest(urlIndex, value);
}
std::string DLAssetWriter::getBandWidth(const std::string& urlIndex) {
    return _running ? _cacheOps->getBandWidth(urlIndex) : "";
}
void DLAssetWriter::setBandWidth(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setBandWidth(urlIndex, value);
}
std::string DLAssetWriter::getResolutionInfo(const std::string& urlIndex) {
    return _running ? _cacheOps->getResolutionInfo(urlIndex) : "";
}
void DLAssetWriter::setResolutionInfo(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setResolutionInfo(urlIndex, value);
}
std::string DLAssetWriter::getOriginUrl(const std::string& urlIndex) {
    return _running ? _cacheOps->getOriginUrl(urlIndex) : "";
}
void DLAssetWriter::setOriginUrl(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setOriginUrl(urlIndex, value);
}
std::string DLAssetWriter::getSwitchUrl(const std::string& urlIndex) {
    return _running ? _cacheOps->getSwitchUrl(urlIndex) : "";
}
void DLAssetWriter::setSwitchUrl(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setSwitchUrl(urlIndex, value);
}
std::string DLAssetWriter::getSwitchUrlHeader(const std::string& urlIndex) {
    return _running ? _cacheOps->getSwitchUrlHeader(urlIndex) : "";
}
void DLAssetWriter::setSwitchUrlHeader(const std::string& urlIndex, const std::string& value) {
    if (_running) _cacheOps->setSwitchUrlHeader(urlIndex, value);
}

// Not tied to _running, so an error that arrives after stop is still recorded. It does not wake a
// waiting reader, who finds the code when its current wait ends.
void DLAssetWriter::setErrorCode(const std::string& urlIndex, int32_t code) {
    _cacheOps->setErrorCode(urlIndex, code);
    VLOGD("indexHash:%s, errorCode %d", urlIndex.c_str(), code);
}
