/*
 * Runs a cycle of playlist downloads on one task queue. scheduleDLTask starts a download, whose
 * messages are posted back to the queue and gather the body in a buffer; a finished body is
 * compared with the kept text, swapped in when it differs, and the next reload is timed. A
 * failure, a slow reload or a failed start leads back to scheduleDLTask too, while a long silence
 * or too many failures ends in stop. Two timers watch a reload: one counts from its start, the
 * other from the last sign of an answer.
 */
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"

#include <algorithm>
#include <utility>

#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Serves three times: as the shortest reload period, as the least pause after a finished reload,
// and as the retry delay when a task can't be started.
constexpr int64_t kLiveMinWaitUs = 500000;
constexpr int64_t kLiveDefaultPeriodUs = 2000000;
constexpr int64_t kLiveMaxPeriodUs = 10000000;
constexpr int64_t kLiveMinSlowTimeoutUs = 5000000;
constexpr int64_t kLiveMaxSlowTimeoutUs = 30000000;
constexpr int64_t kLiveMaxRetryWaitUs = 3000000;
constexpr int32_t kLiveNotUpdatedBackOffCount = 5;

}  // namespace

// Separate keys let one kind of pending step be removed without touching the others. Retries are
// posted with key 0 and are not removed by key.
const int32_t DLM3u8LivePlaylistUpdater::IDENTITY_CHECK_SLOW_TASK = turbo::TaskQueue::generateTaskId();
const int32_t DLM3u8LivePlaylistUpdater::IDENTITY_SCHEDULE_NEXT = turbo::TaskQueue::generateTaskId();
const int32_t DLM3u8LivePlaylistUpdater::IDENTITY_RELOAD_TIMEOUT = turbo::TaskQueue::generateTaskId();

DLM3u8LivePlaylistUpdater::DLM3u8LivePlaylistUpdater(std::string url, std::shared_ptr<DLParamProvider> provider,
                                                     std::shared_ptr<turbo::Looper> looper)
    : _url(std::move(url)), _provider(std::move(provider)), _taskQueue(std::move(looper)) {}

DLM3u8LivePlaylistUpdater::~DLM3u8LivePlaylistUpdater() { _taskQueue.detachFromLooper(TURBO_HERE); }

// Reads the clock of the loop that also fires the delays, so elapsed times and timers agree, on a
// fake clock too.
int64_t DLM3u8LivePlaylistUpdater::nowUs() const { return _taskQueue.looper()->nowUs(); }

void DLM3u8LivePlaylistUpdater::setDataCallback(DataCallback callback) { _dataCallback = std::move(callback); }

void DLM3u8LivePlaylistUpdater::start() {
    if (_running.load()) return;
    // stop detaches the queue, so this test is what keeps a stopped updater from starting again.
    if (_taskQueue.isDetached() || !_taskQueue.start()) {
        VLOGE("failed to start TaskQueue");
        return;
    }
    // Must be set before the post: scheduleDLTask returns at once when it finds the flag false,
    // and nothing would post it again.
    _running.store(true);
    _taskQueue.post(TURBO_HERE, [self = shared_from_this()] { self->scheduleDLTask(); });
    VLOGI("DLM3u8LivePlaylistUpdater started for: %s", _url.c_str());
}

void DLM3u8LivePlaylistUpdater::stop() {
    // One caller wins: the owner, or the updater itself after its errors.
    if (!_running.exchange(false)) return;
    VLOGD("will stop DLM3u8LivePlaylistUpdater");
    // Waits for a step running on another thread; none runs after it.
    _taskQueue.detachFromLooper(TURBO_HERE);
    // Comes after the detach, since the current task belongs to the queue's steps until none of
    // them can run.
    stopCurrentTask();
    {
        // The detach doesn't hold back the download task's own threads, which may still be asking
        // for the provider, so the lock is needed here.
        std::lock_guard lock(_providerMutex);
        _provider.reset();
    }
    _dataCallback = nullptr;
    VLOGI("DLM3u8LivePlaylistUpdater stopped for: %s", _url.c_str());
}

void DLM3u8LivePlaylistUpdater::stopCurrentTask() {
    if (!_currentTask) return;
    _currentTask->stop();
    _currentTask.reset();
}

std::shared_ptr<velora::DLParamProvider> DLM3u8LivePlaylistUpdater::currentProvider() const {
    std::lock_guard lock(_providerMutex);
    return _provider;
}

std::string DLM3u8LivePlaylistUpdater::getLatestPlaylistData() const {
    std::lock_guard lock(_playlistMutex);
    return _latestPlaylist;
}

void DLM3u8LivePlaylistUpdater::onCollectStat(velora::VeloraStat* stat) {
    // Code 0 means no error since the last finished reload; nothing is reported then, not even the
    // slow count.
    const int32_t code = _lastErrorCode.load();
    if (stat == nullptr || code == 0) return;
    stat->setStat(velora::VeloraStat::STAT_KEY_LIVE_PLAYLIST_UPDATER_ERROR, code, true);
    stat->setStat(velora::VeloraStat::STAT_KEY_LIVE_PLAYLIST_UPDATER_RETRY_COUNT, _slowCount.load(), true);
}

void DLM3u8LivePlaylistUpdater::onStatEnd(velora::StatisticsCollector*) {}

void DLM3u8LivePlaylistUpdater::scheduleDLTask() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (!_running.load()) return;
    // Ends the reload being replaced; messages it has already posted are dropped later, as their
    // task no longer matches the current one.
    stopCurrentTask();
    _taskStartTimeUs = nowUs();
    const std::shared_ptr<DLParamProvider> provider = currentProvider();
    std::shared_ptr<DLTask> task = provider ? provider->createHlsPlaylistDLTask(_url) : nullptr;
    // Set before the start so that the first messages already have a listener.
    if (task) task->setListener(shared_from_this());
    if (!task || task->start() != 0) {
        VLOGE("failed to start DLTask for url: %s", _url.c_str());
        if (task) task->stop();
        // A task that can't be created or started is tried again after 0.5 s. This doesn't raise
        // the error count, so it never stops the updater by itself.
        _taskQueue.postRepeatedInternal(TURBO_HERE, 0, kLiveMinWaitUs, 0,
                                        [self = shared_from_this()] { self->scheduleDLTask(); });
        return;
    }
    _currentTask = std::move(task);
    _downloadBuffer.clear();
    // Only the first reload and one following a success restart the silence clock. Replacements
    // and retries keep the old time, or each of them would grant a silent server a fresh time-out.
    if (_restartSilenceClock) _lastProgressUs = _taskStartTimeUs;
    _restartSilenceClock = false;
    if (_networkTimeoutUs > 0) {
        _taskQueue.removePendingTasks(IDENTITY_RELOAD_TIMEOUT);
        // Arms only what is left of the time-out. With 15 s set and no byte received, a
        // replacement at 5 s gets 10 s, and the next one at 11 s gets 4 s. If the time is already
        // used up, the check is due at once.
        const int64_t left = std::max<int64_t>(_networkTimeoutUs - (_taskStartTimeUs - _lastProgressUs), 0);
        _taskQueue.postRepeatedInternal(TURBO_HERE, IDENTITY_RELOAD_TIMEOUT, left, 0,
                                        [self = shared_from_this()] { self->checkReloadTimeout(); });
    }
    // Builds on the previous limit, so it grows faster than the slow count: 5 s at first, then 6,
    // 8, 11 and 15 s after one to four slow reloads in a row, up to 30 s. A success lowers the
    // count but not the limit reached.
    _slowTimeoutUs = std::min(std::max(_slowTimeoutUs, kLiveMinSlowTimeoutUs) + _slowCount.load() * int64_t{1000000},
                              kLiveMaxSlowTimeoutUs);
    _taskQueue.postRepeatedInternal(TURBO_HERE, IDENTITY_CHECK_SLOW_TASK, _slowTimeoutUs, 0,
                                    [self = shared_from_this()] { self->checkSlowTask(); });
}

void DLM3u8LivePlaylistUpdater::postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                                  const turbo::refcount_ptr<DLTaskMessage>& message) {
    // The message arrives on the caller's thread and is handled on the queue, so the buffer and
    // counters need no lock. The capture keeps the updater, task and message alive until then.
    _taskQueue.post(TURBO_HERE, [self = shared_from_this(), task, message] { self->onDLTaskMessage(task, message); });
}

void DLM3u8LivePlaylistUpdater::onDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                                const turbo::refcount_ptr<DLTaskMessage>& message) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (!_running.load() || !message) return;
    // A replaced reload's late blocks would corrupt the current body.
    if (!task || task != _currentTask) return;
    // Any head counts as progress, whatever its response code, because it shows that the server
    // still answers.
    if (message->_type == kDLTaskMessageHead || message->_type == kDLTaskMessageData) _lastProgressUs = nowUs();
    switch (message->_type) {
        case kDLTaskMessageHead: {
            const int32_t code = message->_httpParams ? message->_httpParams->GetResponseCode() : -1;
            VLOGD("resp code=%d", code);
            if (code != 200 && code != 206) {
                _lastErrorCode.store(code);
                return;
            }
            _downloadBuffer.clear();
            return;
        }
        case kDLTaskMessageData: {
            if (message->_data == nullptr || message->_length <= 0) return;
            // Tested before appending, so the buffer never exceeds 4 MiB; a body of exactly that
            // size is still taken.
            if (static_cast<int64_t>(_downloadBuffer.size()) + message->_length > kMaxPlaylistBytes) {
                VLOGW("playlist from url: %s larger than %lld bytes, reload failed", _url.c_str(),
                      static_cast<long long>(kMaxPlaylistBytes));
                // Clearing the current task first makes the remaining blocks of this body fail the
                // task check above, so the failure is handled once.
                stopCurrentTask();
                _downloadBuffer.clear();
                handleDownloadFailed(kDLErrorPlaylistTooLarge);
                return;
            }
            _downloadBuffer.append(reinterpret_cast<const char*>(message->_data),
                                   static_cast<size_t>(message->_length));
            if (_dataCallback && _currentTask->isProxyUsed()) {
                // Prefers the count of bytes that crossed the network and falls back to the
                // block's length when that count is 0.
                const int64_t bytes = message->_networkBytes != 0 ? message->_networkBytes : message->_length;
                _dataCallback(static_cast<uint64_t>(bytes));
            }
            return;
        }
        case kDLTaskMessageState:
            if (message->_state == kDLTaskStateFinished) {
                VLOGD("kDLTaskMessageState: kDLTaskStateFinished, buffer_length=%zu", _downloadBuffer.size());
                handleDownloadSucceeded();
                // Must follow handleDownloadSucceeded, which updates the unchanged-text count that
                // the pacing reads.
                scheduleNext();
                _lastErrorCode.store(0);
            } else if (message->_state == kDLTaskStateError) {
                VLOGD("kDLTaskMessageState: kDLTaskStateError, numError=%d, position=%lld, buffer_length=%zu",
                      _errorCount, static_cast<long long>(message->_position), _downloadBuffer.size());
                // In an error message the position field carries the error code.
                handleDownloadFailed(static_cast<int32_t>(message->_position));
            }
            return;
        default:
            VLOGD("postDLTaskMessage type=%d, state=%d", message->_type, message->_state);
            return;
    }
}

void DLM3u8LivePlaylistUpdater::handleDownloadSucceeded() {
    _taskQueue.removePendingTasks(IDENTITY_CHECK_SLOW_TASK);
    _taskQueue.removePendingTasks(IDENTITY_RELOAD_TIMEOUT);
    _errorCount = 0;
    // Each finished or failed reload takes back one slow mark, never going below 0.
    _slowCount.store(std::max(_slowCount.load() - 1, 0));
    // Held over the comparison and the swap, because getLatestPlaylistData copies the text from
    // the owner's thread.
    std::lock_guard lock(_playlistMutex);
    // An empty body neither replaces the kept text nor changes the unchanged count.
    if (_downloadBuffer.empty()) {
        VLOGW("empty playlist from url: %s", _url.c_str());
    } else if (_downloadBuffer == _latestPlaylist) {
        _notUpdatedCount += 1;
        VLOGD("playlist not updated, num_not_updated_count=%d, url=%s", _notUpdatedCount, _url.c_str());
    } else {
        _notUpdatedCount = 0;
        // The old text is left in the download buffer, which scheduleDLTask clears before the next
        // body.
        _downloadBuffer.swap(_latestPlaylist);
        VLOGD("updated playlist, size=%zu, time=%lldus,  url=%s", _latestPlaylist.size(),
              static_cast<long long>(nowUs() - _taskStartTimeUs), _url.c_str());
    }
}

void DLM3u8LivePlaylistUpdater::scheduleNext() {
    _restartSilenceClock = true;
    const int64_t duration = _playlistDurationUs.load();
    // A third of the duration, kept between 0.5 and 10 s: 12 s of playlist gives 4 s. An unset
    // duration, or one too small to divide by three, gives 2 s.
    const int64_t period =
        duration < 3 ? kLiveDefaultPeriodUs : std::min(std::max(duration / 3, kLiveMinWaitUs), kLiveMaxPeriodUs);
    // The period runs from start to start, so the time spent loading is taken off: with a 4 s
    // period, a reload that took 1 s is followed by a 3 s wait.
    int64_t delay = std::max(period - (nowUs() - _taskStartTimeUs), kLiveMinWaitUs);
    // From the fifth unchanged text in a row, one second is added per repeat: 5 s, then 6 s and so
    // on without a cap, until a changed text resets the count.
    if (_notUpdatedCount >= kLiveNotUpdatedBackOffCount) delay += _notUpdatedCount * int64_t{1000000};
    _taskQueue.removePendingTasks(IDENTITY_SCHEDULE_NEXT);
    _taskQueue.postRepeatedInternal(TURBO_HERE, IDENTITY_SCHEDULE_NEXT, delay, 0,
                                    [self = shared_from_this()] { self->scheduleDLTask(); });
    VLOGD("will wait for %lldus to reload playlist %s", static_cast<long long>(delay), _url.c_str());
}

void DLM3u8LivePlaylistUpdater::handleDownloadFailed(int32_t code) {
    _taskQueue.removePendingTasks(IDENTITY_CHECK_SLOW_TASK);
    _taskQueue.removePendingTasks(IDENTITY_RELOAD_TIMEOUT);
    _slowCount.store(std::max(_slowCount.load() - 1, 0));
    _lastErrorCode.store(code);
    // A no-network error never stops the updater, though it raises the count below like any other
    // failure.
    if (!velora::NetworkUtil::isNoNetworkError(code) && _errorCount >= kMaxErrorCount) {
        // Set before stop, so that a thread which sees isRunning turn false can already read the
        // reason.
        _stoppedByErrors.store(true);
        stop();
        return;
    }
    // Uses the count before it is raised: the first retry is immediate, the next ones wait 0.5 s,
    // 1 s and so on, and from the seventh failure the wait stays at 3 s.
    const int64_t delay = std::min(_errorCount * int64_t{500000}, kLiveMaxRetryWaitUs);
    _taskQueue.postRepeatedInternal(TURBO_HERE, 0, delay, 0, [self = shared_from_this()] { self->scheduleDLTask(); });
    _errorCount += 1;
}

void DLM3u8LivePlaylistUpdater::checkSlowTask() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (!_running.load()) return;
    const int64_t waited = nowUs() - _taskStartTimeUs;
    // Ignores a check that comes too early for the reload now running, whose start time may be
    // newer.
    if (waited < _slowTimeoutUs) return;
    VLOGD("it's too slow loading playlist file: %s, after waiting %lldus, will schedule new DLTask", _url.c_str(),
          static_cast<long long>(waited));
    // Raised before rescheduling, because the new reload's limit is worked out from it. The error
    // count is left alone: slowness is not a failure.
    _slowCount.fetch_add(1);
    scheduleDLTask();
}

// The slowness check replaces a silent reload and waits longer each time, so
// a server that stops answering would be waited on without end: past the
// network time-out without a byte, the updater stops as a failed one.
void DLM3u8LivePlaylistUpdater::checkReloadTimeout() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (!_running.load() || !_currentTask) return;
    const int64_t silentUs = nowUs() - _lastProgressUs;
    if (silentUs < _networkTimeoutUs) {
        // Progress since arming moves the deadline. With a 15 s time-out and the last block at 12
        // s, the check at 15 s finds 3 s of silence and comes back 12 s later, at 27 s.
        _taskQueue.postRepeatedInternal(TURBO_HERE, IDENTITY_RELOAD_TIMEOUT, _networkTimeoutUs - silentUs, 0,
                                        [self = shared_from_this()] { self->checkReloadTimeout(); });
        return;
    }
    VLOGW("no answer to the reload of %s for %lldus, giving up", _url.c_str(), static_cast<long long>(silentUs));
    _lastErrorCode.store(kReloadTimedOut);
    _stoppedByErrors.store(true);
    stop();
}

void DLM3u8LivePlaylistUpdater::requestProxyInfo(net::qo::ns_proxy_info* info) {
    // Called on the task's threads; the provider may be gone after stop.
    if (auto provider = currentProvider()) provider->requestProxyInfo(info);
}

void DLM3u8LivePlaylistUpdater::onRedirUrl(const std::string&, const std::string&) {}

// Declines the pre-start step, so the handler below has nothing to do.
bool DLM3u8LivePlaylistUpdater::shouldHandleDLTaskPreStart() { return false; }

void DLM3u8LivePlaylistUpdater::onDLTaskPreStart(const std::map<std::string, std::string>&,
                                                 std::map<std::string, std::string>&) {}

int64_t DLM3u8LivePlaylistUpdater::getQueuedDataSize() const { return 0; }

int DLM3u8LivePlaylistUpdater::requestCachedFD(const std::string&) { return 0; }

}  // namespace dl
