/*
 * Downloads one small resource into memory and reports the body or a failure to a weakly held
 * listener. start() makes a DLTask that reports to this object; its messages are posted to
 * _taskQueue, where processDLTaskMessage() builds up _response. An error state leads through
 * handleFail() to retry(), which replaces the DLTask, and a finished state leads to
 * notifyFinished(). _taskMutex guards _task and _stopped, _listenerMutex guards the listener, and
 * the body and retry count stay on the queue without a lock. Once _done is set, further messages
 * are dropped.
 */
#include "ostreo/r2/src/download/task/dl_simple_task.h"

#include <algorithm>
#include <utility>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

std::shared_ptr<turbo::Looper> simpleTaskLooper(const DLTaskEnv& env) {
    return env.looper ? env.looper : turbo::Looper::defaultLooper();
}

}  // namespace

// Members are initialised in declaration order, so the size limit and the queue read _urlIndex and
// _env, not the parameters already moved from. A maxRetryCount of 0 or less still gives one retry.
DLSimpleTask::DLSimpleTask(std::string urlIndex, std::string url, std::string headers, int32_t maxRetryCount,
                           int64_t rangeStart, int64_t rangeEnd, DLTaskEnv env)
    : _urlIndex(std::move(urlIndex)),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _maxRetryCount(maxRetryCount),
      _rangeStart(rangeStart),
      _rangeEnd(rangeEnd),
      _maxBodyBytes(CacheUtils::isM3u8KeyUrlHash(_urlIndex) ? kMaxKeyBytes : kMaxPieceBytes),
      _retryLimit(std::max(1, maxRetryCount)),
      _env(std::move(env)),
      _taskQueue(simpleTaskLooper(_env)) {}

DLSimpleTask::~DLSimpleTask() { _taskQueue.detachFromLooper(TURBO_HERE); }

void DLSimpleTask::setListener(std::weak_ptr<DLSimpleTaskListener> listener) {
    std::lock_guard lock(_listenerMutex);
    _listener = std::move(listener);
}

int DLSimpleTask::start() {
    std::lock_guard lock(_taskMutex);
    _stopped = false;
    return startLocked();
}

int DLSimpleTask::startLocked() {
    VLOGD("start %s", _url.c_str());
    // Checked before the range task is made: a task that never starts would
    // hold this object for good.
    if (_taskQueue.isDetached() || !_taskQueue.start()) {
        VLOGE("failed to start TaskQueue for url:%s", _url.c_str());
        return 1;
    }
    _task = std::make_shared<DLTask>(DLTaskOptions{.index = _urlIndex,
                                                   .url = _url,
                                                   .headers = _headers,
                                                   .maxRetryCount = _maxRetryCount,
                                                   .rangeStart = _rangeStart,
                                                   .rangeEnd = _rangeEnd},
                                     _env);
    // Set before start(), so the first message already has a receiver. shared_from_this() needs
    // this object to be owned by a shared_ptr.
    _task->setListener(shared_from_this());
    return _task->start();
}

int DLSimpleTask::stop() {
    // The lock settles the order with retry(): either retry() sees _stopped and gives up, or its
    // new DLTask is already in _task and is stopped here.
    std::lock_guard lock(_taskMutex);
    _stopped = true;
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(true);
    if (_task) _task->stop();
    return 0;
}

// Takes _taskMutex itself, so a caller must not hold it: std::mutex is not recursive.
bool DLSimpleTask::isCurrentTask(const DLTask* task) const {
    std::lock_guard lock(_taskMutex);
    return task != nullptr && task == _task.get();
}

void DLSimpleTask::postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                     const turbo::refcount_ptr<DLTaskMessage>& message) {
    // The closure keeps this object alive until it runs, and carries the sending task so that a
    // replaced one can be told apart.
    _taskQueue.post(TURBO_HERE,
                    [self = shared_from_this(), task, message] { self->processDLTaskMessage(task, message); });
}

void DLSimpleTask::processDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                        const turbo::refcount_ptr<DLTaskMessage>& message) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // A replaced attempt's late messages must not mix into this one's body.
    if (_done || !message || !isCurrentTask(task.get())) return;
    switch (message->_type) {
        case kDLTaskMessageData:
            if (message->_length > 0 && message->_data != nullptr) {
                VLOGD("_onDownloadMessage type %d, size %zu ", message->_type, static_cast<size_t>(message->_length));
                // Tested before the append, so _response stays within the limit: a key body of
                // 65,530 bytes plus a block of 10 makes 65,540, above 65,536, and fails.
                const int64_t size = static_cast<int64_t>(_response.size()) + message->_length;
                if (size > _maxBodyBytes) {
                    failTooLarge(size);
                    return;
                }
                _response.append(reinterpret_cast<const char*>(message->_data), static_cast<size_t>(message->_length));
            }
            break;
        case kDLTaskMessageHead: {
            if (!message->_httpParams) break;
            const net::qo::HttpParams& params = *message->_httpParams;
            const int32_t code = params.GetResponseCode();
            // Another code leaves the body and the expected length alone; the outcome then rests
            // on a later state message.
            if (code != 200 && code != 206) {
                VLOGW("unknown rest_code %d", code);
                break;
            }
            // A retry depends on this to shed the failed attempt's bytes, since retry() does not
            // clear them.
            _response.clear();
            // The range asked for outranks the server's figures: 100 to 199 gives 100 bytes. With
            // -1 and -1 the larger announced length is used, and 0 or less turns off the check in
            // notifyFinished().
            if (_rangeStart >= 0 && _rangeEnd > _rangeStart) {
                _expectedLength = _rangeEnd - _rangeStart + 1;
            } else {
                _expectedLength = std::max(params.GetLengthFromContentRange(), params.GetContentLen());
            }
            VLOGD("_onDownloadMessage type %d, len %zu mContentLen:%lld", message->_type, _response.size(),
                  static_cast<long long>(_expectedLength));
            if (_expectedLength > _maxBodyBytes) failTooLarge(_expectedLength);
            break;
        }
        case kDLTaskMessageState:
            if (message->_state == kDLTaskStateError) {
                VLOGD("kDLTaskMessageState: kDLTaskStateError %lld", static_cast<long long>(message->_position));
                // An error state carries its request's error code.
                _requestErrorCode.store(static_cast<int32_t>(message->_position));
                // Queued and not called directly, so a stop() in between can still drop it.
                _taskQueue.post(TURBO_HERE, [self = shared_from_this()] { self->handleFail(); });
            } else if (message->_state == kDLTaskStateFinished) {
                VLOGD("kDLTaskMessageState: kDLTaskStateFinished %d", static_cast<int>(_response.size()));
                _taskQueue.post(TURBO_HERE, [self = shared_from_this()] { self->notifyFinished(); });
            }
            break;
        default:
            VLOGD("_onDownloadMessage type %d, state %d", message->_type, message->_state);
            break;
    }
}

// Ends the fetch without a retry. _taskMutex is released before notifyFail(), so the listener may
// call stop() from onFail(). _requestErrorCode keeps its value.
void DLSimpleTask::failTooLarge(int64_t size) {
    VLOGW("body of %s too large: %lld bytes, at most %lld", _urlIndex.c_str(), static_cast<long long>(size),
          static_cast<long long>(_maxBodyBytes));
    {
        std::lock_guard lock(_taskMutex);
        if (_task) _task->stop();
    }
    _response.clear();
    _done = true;
    notifyFail();
}

void DLSimpleTask::notifyFinished() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (_done) return;
    std::shared_ptr<DLSimpleTaskListener> listener;
    {
        std::lock_guard lock(_listenerMutex);
        listener = _listener.lock();
    }
    if (!listener) return;
    _done = true;
    // With 100 bytes expected, a body of 99 or 101 goes to onFail() and is not retried.
    if (_expectedLength > 0 && _expectedLength != static_cast<int64_t>(_response.size())) {
        listener->onFail(shared_from_this());
    } else {
        listener->onSuccess(shared_from_this(), _response);
    }
}

void DLSimpleTask::handleFail() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (_done) return;
    // A limit of 3 allows four attempts: failures one to three queue a retry, the fourth is
    // reported.
    if (_retriesDone >= _retryLimit) {
        _done = true;
        notifyFail();
        return;
    }
    _retriesDone += 1;
    _taskQueue.postRepeatedInternal(TURBO_HERE, 0, kRetryDelayUs, 0, [self = shared_from_this()] { self->retry(); });
}

// Holds a strong reference during the call and calls outside the lock, so the listener may use
// setListener(). Callers set _done first.
void DLSimpleTask::notifyFail() {
    std::shared_ptr<DLSimpleTaskListener> listener;
    {
        std::lock_guard lock(_listenerMutex);
        listener = _listener.lock();
    }
    if (listener) listener->onFail(shared_from_this());
}

void DLSimpleTask::retry() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    std::lock_guard lock(_taskMutex);
    if (_stopped) return;
    // Drops what the failed attempt still has queued, then stops it before startLocked() replaces
    // _task.
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(true);
    if (_task) _task->stop();
    const int ret = startLocked();
    if (ret != 0) VLOGW("retry of %s did not start: %d", _url.c_str(), ret);
}

// This and the overrides below take no part in proxy, redirect or pre-start handling, and report 0
// for queued size and descriptor.
void DLSimpleTask::requestProxyInfo(net::qo::ns_proxy_info*) {}

void DLSimpleTask::onRedirUrl(const std::string&, const std::string&) {}

bool DLSimpleTask::shouldHandleDLTaskPreStart() { return false; }

void DLSimpleTask::onDLTaskPreStart(const std::map<std::string, std::string>&, std::map<std::string, std::string>&) {}

int64_t DLSimpleTask::getQueuedDataSize() const { return 0; }

int DLSimpleTask::requestCachedFD(const std::string&) { return 0; }

}  // namespace dl
