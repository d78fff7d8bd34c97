// DLManager: the messages of its range tasks as they arrive and are handed
// to the message steps (through DLManagerMessageHost), the other answers it
// gives as their listener, the relay of info messages to the wrapper, and
// the range-support checks of a response head.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/net/ns_proxy_info.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/download/task/token_bucket_flow_controller.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

// The message steps' view of their manager. Owned by the manager; the steps
// run on its task queue, inside a task that holds the manager.
class DLManagerMessageHost final : public DLTaskMessageHost {
public:
    explicit DLManagerMessageHost(DLManager& manager) : _m(manager) {}

    const std::string& urlIndex() const override { return _m._urlIndex; }
    // Copies the settings into a new object on each call, so a changed field shows from the next
    // call on and not in a config already handed out.
    DLTaskMessageConfig messageConfig() const override {
        DLTaskMessageConfig config;
        config.reportHeaders = _m._configReportIpHeader;
        config.freeFlowOn = _m.isFreeFlowOn();
        config.verifyContentType = _m._needVerifyHttpContentType;
        config.detectCustomResponseHeader = _m._needDetectCustomResponseHeader;
        config.dumpRawData = _m._enableDumpRawData;
        config.dumpRawDataMaxFiles = _m._dumpRawDataMaxFiles;
        return config;
    }
    int64_t nowUs() const override { return _m._clock->nowUs(); }
    bool isRunning() const override { return _m._isRunning.load() != 0; }
    // These are the manager's own mutexes, so steps and manager exclude each other. std::mutex is
    // not recursive: mainUrl, redirectUrl and setRedirectUrl lock _stateLock themselves and must
    // not be called by a step that already holds it.
    std::mutex& stopLock() override { return _m._stopLock; }
    std::mutex& stateLock() override { return _m._stateLock; }

    std::shared_ptr<DLAssetWriter> writer() override { return _m.writer(); }
    std::shared_ptr<DownloadUserInfoProvider> provider() override { return _m.getDownloadInfoProvider(); }
    velora::DLHlsSessionPtr hlsSession() override { return _m.hlsSession(); }
    // Returns a copy made under the lock, so the caller can go on using the text while another
    // thread replaces _url.
    std::string mainUrl() override {
        std::lock_guard guard(_m._stateLock);
        return _m._url;
    }
    std::string redirectUrl() override {
        std::lock_guard guard(_m._stateLock);
        return _m._redirUrl;
    }
    void setRedirectUrl(const std::string& url) override {
        std::lock_guard guard(_m._stateLock);
        _m._redirUrl = url;
    }

    void sendInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) override {
        _m._onInfo(type, value1, value2, text);
    }
    void postEvent(int32_t type, const std::shared_ptr<DLTask>& task) override { _m.postMessageEvent(type, task); }
    // The queued task holds a strong pointer, which keeps the manager alive until the work has
    // run, since the work may refer to it. Once the manager is being destroyed lock() gives null
    // and the work is dropped.
    void post(std::function<void()> work) override {
        auto self = _m.weak_from_this().lock();
        if (!self) return;
        _m._taskQueue.post(TURBO_HERE, [self, work = std::move(work)] { work(); });
    }
    void notifyPlayRangeUpdate(bool force) override { _m.notifyPlayRangeUpdate(force); }

    void parseCookies(const std::string& urlIndex, const std::string& host,
                      const net::qo::HttpParams& response) override {
        _m.parseCookies(urlIndex, host, response);
    }
    void processConnectionPersist() override { _m.processConnectionPersist(); }
    void updateContentLength() override { _m.updateContentLength(); }

    int32_t supportRangeDetectResult() const override { return _m._supportRangeRequestDetectResult.load(); }
    void checkSupportRangeRequestIfNeeded(const std::shared_ptr<DLTask>& task,
                                          const net::qo::HttpParams* params) override {
        _m.checkSupportRangeRequestIfNeeded(task, params);
    }
    int32_t tsSupportRangeRequestResult(const std::shared_ptr<DLTask>& task,
                                        const net::qo::HttpParams* params) override {
        return _m.getTsSupportRangeRequestResult(task, params);
    }

    int parserHls(const turbo::refcount_ptr<DLTaskMessage>& message) override { return _m.parserHls(message); }
    void adjustDataPosition(const std::shared_ptr<DLTask>& task,
                            const turbo::refcount_ptr<DLTaskMessage>& message) override {
        _m.adjustDataPosition(task, message);
    }
    bool isRequestFileEndTask(const std::shared_ptr<DLTask>& task) override { return _m.isRequestFileEndTask(task); }
    void openPlaylist(const std::string& url) override { _m.innerHlsOpenPlaylist(url); }
    bool isHttpLiveSingleStream() override { return _m.isHttpLiveSingleStream(); }
    bool isM3u8LiveStream() override { return _m.isM3u8LiveStream(); }
    void switchSchedulerIfNeeded() override { _m.switchDLSchedulerIfNeeded(); }

    // Joins the two sets of steps: the message steps know only this host, and the switch steps are
    // reached through it.
    void handleSwitchSourceIfNeeded() override { _m._in->switchSteps.handleSwitchSourceIfNeeded(); }
    void checkConnectTimeForSwitch(int32_t taskId, int32_t redirectCount) override {
        _m.checkIfTaskConnectTimeExceedSwitchSameSourceConfig(taskId, redirectCount);
    }
    // The pointer is copied under the lock and used after its release. The copy keeps the object
    // alive if it is replaced meanwhile, and the suggestion may call back into the manager without
    // meeting a held _stateLock.
    void suggestSwitchOnTaskError(int32_t code) override {
        std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
        {
            std::lock_guard guard(_m._stateLock);
            suggest = _m._suggestSwitchSameSourceManager;
        }
        if (suggest)
            suggest->suggestSwitchSourceIfNeeded(velora::SuggestSwitchSameSourceManager::kReasonTaskError, code);
    }
    void resumeSchedulerPausedByError() override { _m.resumeSchedulerPausedByError(); }

private:
    // A plain reference, because Internals owns this host: a shared_ptr back to the manager would
    // form a cycle that keeps both alive.
    DLManager& _m;
};

std::unique_ptr<DLTaskMessageHost> makeDLManagerMessageHost(DLManager& manager) {
    return std::make_unique<DLManagerMessageHost>(manager);
}

// Events of the message path run after the message that raised them: the
// scheduler may call back into the manager, under none of its locks.
void DLManager::postMessageEvent(int32_t type, const std::shared_ptr<DLTask>& task) {
    // The task is captured by value and so lives until its event has run. It may be null, as with
    // the precise flow control event.
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self, type, task] { self->_onDLEvent(type, task, -1); });
}

// Null is no switch task. For the others the answer is that of the moment: the same task can be
// judged differently once the switching state has moved on.
bool DLManager::isSwitchTask(const std::shared_ptr<DLTask>& task) const {
    return task && _in->switching.isCheckTask(task.get());
}

// ---- DLTaskListener (request threads) ----

void DLManager::postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                  const turbo::refcount_ptr<DLTaskMessage>& message) {
    // Stopped tasks are turned away before any counting, so a message refused here leaves no bytes
    // to take off again.
    if (!task || task->isStopped() || !message) return;
    if (message->_type == kDLTaskMessageData && message->_length > 0 && !isSwitchTask(task)) {
        // Counted on the posting thread, so getQueuedDataSize sees the bytes while they still wait
        // in the queue. _processDLTaskMessage takes the same length off under the same conditions
        // (data, length above 0, no switch task); change one side alone and the count drifts.
        _in->messages.queuedDataSize.fetch_add(message->_length);
    }
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self, task, message] { self->_processDLTaskMessage(task, message); });
}

void DLManager::postDLTaskMessages(const std::shared_ptr<DLTask>& task,
                                   const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages) {
    if (!task || task->isStopped() || messages.empty()) return;
    if (!isSwitchTask(task)) {
        for (const auto& message : messages) {
            if (message && message->_type == kDLTaskMessageData && message->_length > 0) {
                _in->messages.queuedDataSize.fetch_add(message->_length);
            }
        }
    }
    auto self = weak_from_this().lock();
    if (!self) return;
    // The whole burst is one queued task, so its messages run back to back in the order of the
    // vector. The capture copies the vector, and null entries are skipped here just as they are in
    // the count above.
    _taskQueue.post(TURBO_HERE, [self, task, messages] {
        for (const auto& message : messages) {
            if (message) self->_processDLTaskMessage(task, message);
        }
    });
}

void DLManager::requestProxyInfo(net::qo::ns_proxy_info* info) {
    if (info == nullptr) return;
    auto provider = getDownloadInfoProvider();
    if (!provider) return;
    // Both start at 0, so a provider that sets neither leaves type and port at 0. Without a
    // provider the function has already returned and info keeps what the caller put in.
    int32_t type = 0;
    int32_t port = 0;
    provider->getProxyInfo(info->url, &type, info->host, &port, info->extraHeaders);
    info->type = type;
    info->port = port;
}

// Keeps the latest hop only: a second redirect overwrites the pair. Both strings change under one
// lock, so a reader holding it cannot see the source of one hop with the target of another.
// _redirUrl is not touched here.
void DLManager::onRedirUrl(const std::string& from, const std::string& to) {
    std::lock_guard guard(_stateLock);
    _in->messages.lastRedirectFrom = from;
    _in->messages.lastRedirectTo = to;
}

// The answer holds only for this moment; onDLTaskPreStart checks the pointer again, as the action
// may have been removed in between.
bool DLManager::shouldHandleDLTaskPreStart() {
    std::lock_guard guard(_stateLock);
    return _updateHeaderAction != nullptr;
}

void DLManager::onDLTaskPreStart(const std::map<std::string, std::string>& request,
                                 std::map<std::string, std::string>& extra) {
    std::shared_ptr<r2::IVeloraAction> action;
    {
        std::lock_guard guard(_stateLock);
        action = _updateHeaderAction;
    }
    // Runs on the copied pointer outside _stateLock, so the action may call back into the manager,
    // and replacing it meanwhile does not destroy it in mid-call.
    if (action) action->execute(const_cast<std::map<std::string, std::string>*>(&request), &extra);
}

// Bytes posted but not yet handled, plus bytes reported as held. The two atomics are read one
// after the other, so the sum is only approximate while either is changing.
int64_t DLManager::getQueuedDataSize() const {
    return _in->messages.queuedDataSize.load() + _in->messages.heldDataSize.load();
}

void DLManager::onDataHeld(int64_t bytes) { _in->messages.heldDataSize.fetch_add(bytes); }

// Only the exact main URL can have a descriptor; a redirect target or a segment gets 0. An empty
// or non-numeric option gives 0 as well, through atoi, so callers see a single value for "none".
int DLManager::requestCachedFD(const std::string& url) {
    std::string mainUrl;
    {
        std::lock_guard guard(_stateLock);
        mainUrl = _url;
    }
    if (url != mainUrl) return 0;
    auto provider = getDownloadInfoProvider();
    if (!provider) return 0;
    return std::atoi(provider->getSettingOption("rw.instance.main_url_cached_fd").c_str());
}

// Tells whether data is needed soon by the reader. Nothing is urgent when the manager is not
// running or the provider only downloads; in memory mode everything is. Otherwise playlists are
// judged by segment number and other media by byte position.
bool DLManager::shouldCallbackDataAsSoonAsPossible(int32_t segment, int64_t position) {
    if (_isRunning.load() == 0) return false;
    auto provider = getDownloadInfoProvider();
    if (!provider || provider->isOnlyDownload()) return false;
    if (isMemoryMode()) return true;
    if (velora::DLUtils::isM3U8MediaType(hlsMediaType())) {
        int32_t count = _in->messages.urgentTsCount.load();
        // A negative count means it has not been worked out yet. Without a parser the average
        // duration goes in as 0.
        if (count < 0) {
            velora::DLHLSParserPtr parser;
            {
                std::lock_guard guard(_stateLock);
                parser = hlsParser();
            }
            count = _in->messages.cacheUrgentTsCount(_configUrgentDataDurationMs,
                                                     parser ? parser->getAverageTsDurationMs() : 0);
        }
        const int32_t opening = provider->getCurrentOpeningTsNo();
        if (opening > segment) return false;
        // With segment 5 opening and a count of 2, segments 5, 6 and 7 are urgent; 4 already lies
        // behind the reader and 8 can wait.
        return segment <= opening + count;
    }
    const int64_t read = provider->getCurrentReadPosition();
    int64_t span = _in->messages.urgentDataSpan.load();
    // The bit rate is asked for only once the stream info is parsed. Before that the span stays
    // negative and the fallback below serves this call alone; it is not stored, so a later call
    // can still work out the real span.
    if (span < 0 && provider->isStreamInfoParsed()) {
        span = _in->messages.cacheUrgentDataSpan(_configUrgentDataDurationMs, provider->getBitRate());
    }
    if (span < 1) span = 1048576;
    // The window is half open: reading at 1000 with the fallback span covers positions 1000 to
    // 1049575. The saturating sum keeps a read position near the top of the range from wrapping to
    // a negative end.
    return read <= position && position < velora::dlSaturatingAdd(read, span);
}

int64_t DLManager::getDefaultContinueReadThreshold() {
    const int64_t cached = _in->messages.defaultContinueReadThreshold.load();
    // Only a positive value counts as cached. A provider that answers 0 or less is asked again on
    // the next call; after a positive answer this method returns the stored value without asking.
    if (cached > 0) return cached;
    auto provider = getDownloadInfoProvider();
    if (!provider) return 0;
    const int64_t value = provider->getDefaultContinueReadToleranceWhenReschedule();
    _in->messages.defaultContinueReadThreshold.store(value);
    return value;
}

// Average bytes per second for each allowed task, or -1 when it cannot be given. windowUs is a
// minimum age and not a sliding window: the average covers the whole time since the first data,
// and a negative windowUs drops the age check.
int64_t DLManager::getAverageTaskSpeed(int64_t windowUs) {
    const int64_t firstUs = _in->figures.firstReceiveDataTimeUs.load();
    if (firstUs <= 0) return -1;
    const int64_t elapsed = _clock->nowUs() - firstUs;
    if (elapsed <= 0 || (windowUs >= 0 && elapsed <= windowUs)) return -1;
    const int32_t tasks = _maxTaskCount.load();
    if (tasks < 1) return -1;
    // 10,000,000 bytes with 4 tasks over 2,000,000 us give 2,500,000 * 1000000 / 2,000,000 =
    // 1,250,000. Multiplying before dividing by the time matters, as integer division would
    // otherwise cut off the fraction.
    return (_in->messages.downloadNetworkBytes.load() / tasks) * 1000000 / elapsed;
}

// ---- Message handling (task queue) ----

void DLManager::_processDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                      const turbo::refcount_ptr<DLTaskMessage>& message) {
    // Asked once, so that the accounting and the choice of steps below agree for this message.
    const bool fromSwitchTask = isSwitchTask(task);
    if (message->_type == kDLTaskMessageData && message->_length > 0) {
        // Bytes of a switch check count towards the speed too, but not towards the queued size or
        // the token bucket.
        _in->flow.speed.FeedBytesCount(message->_length);
        if (!fromSwitchTask) {
            // Comes before the stopped check below: a task may stop while its message waits, and
            // the bytes counted at posting have to leave the total although the message is then
            // dropped.
            _in->messages.queuedDataSize.fetch_sub(message->_length);
            std::shared_ptr<TokenBucketFlowController> bucket;
            {
                std::lock_guard guard(_in->flow.controllerLock);
                bucket = _in->flow.tokenBucketController;
            }
            if (bucket) bucket->consumeTokens(message->_length);
        }
    }
    if (!task || task->isStopped()) return;
    if (fromSwitchTask) {
        _in->switchSteps.handleMessage(task, message);
    } else {
        _in->messageSteps.handle(task, message);
    }

    // Without precise control a message can lead to a pause, but only when all conditions meet: a
    // known network type other than 1, mobile flow control wanted, no pause noted yet, and a
    // scheduler that allows a single task.
    if (!_in->flow.preciseFlowControl.load()) {
        const int32_t network = velora::NetworkUtil::getNetworkType();
        if (network != velora::NetworkUtil::kTypeUnknown && network != 1 &&
            !_in->flow.pausedSinceCacheFullInMobile.load() && _in->flow.isNeedMobileFlowControl.load()) {
            auto current = scheduler();
            if (current && current->isOnlyAllowSingleTask()) pauseTaskIfNeeded(task);
        }
        return;
    }
    const int64_t amount = _in->flow.preciseCheckAmount.load();
    const int64_t mark = _in->flow.preciseCheckMark.load();
    const int64_t downloaded = _in->messages.downloadMediaBytes.load();
    // With a mark of 5000 and an amount of 1000 the event is due once 6000 media bytes are in. It
    // is posted again with each further message until the mark moves. An amount of 0 or a negative
    // mark turns the check off.
    if (amount > 0 && mark >= 0 && downloaded - mark >= amount) {
        VLOGD("adjustControl after download:%lld", static_cast<long long>(downloaded - mark));
        postMessageEvent(velora::DLEventPreciseFlowControl, nullptr);
    }
}

void DLManager::notifyInterceptRequest(const std::shared_ptr<DLTask>& task, const std::string& text) {
    // Sent at once, while the error event only joins the queue, so the listener has the reason
    // before the scheduler reacts to the error.
    _onInfo(DLInfoMsgIntercepted, 0, 0, text);
    postMessageEvent(velora::DLEventTaskError, task);
}

// Both locks are released before the listener is called, so it may call back into the manager; for
// the same reason a scheduler may send an info from inside an event.
void DLManager::_onInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) {
    {
        std::lock_guard guard(_stopLock);
        if (_isRunning.load() == 0) return;
    }
    std::shared_ptr<velora::DLManagerListener> listener;
    {
        std::lock_guard guard(_stateLock);
        listener = _listener;
    }
    if (listener) listener->onInfo(type, value1, value2, text);
}

// ---- Range support of a response head ----

void DLManager::checkSupportRangeRequestIfNeeded(const std::shared_ptr<DLTask>& task,
                                                 const net::qo::HttpParams* params) {
    // -1 stands for not yet known. Comparing with the value from before the detection limits the
    // event and the writer update below to the head that settles the question.
    const int32_t before = _supportRangeRequestDetectResult.load();
    detectMaxSupportTaskCount(task, params);
    updateSupportRangeRequestFlagIfNeeded(task, params);
    {
        // This task's part in the detection is over.
        std::lock_guard guard(_dlTasksLock);
        if (auto it = _taskDetectSteps.find(task->getTaskId()); it != _taskDetectSteps.end())
            it->second = DLDetectStep::kDone;
    }
    const int32_t result = _supportRangeRequestDetectResult.load();
    if (before == -1 && result != -1) {
        // Called directly and not posted, so the event is dealt with before the writer and the
        // listener learn the result. _dlTasksLock is already released here.
        if (result == 0) _onDLEvent(velora::DLEventNotSupportRangeRquest, nullptr, -1);
        if (auto w = writer()) w->setSupportRangeRequest(_urlIndex, result);
    }
    notifySupportRangeRequestResultIfNeeded();
}

void DLManager::notifySupportRangeRequestResultIfNeeded() {
    if (_in->messages.rangeResultNotified.load()) return;
    const int32_t mediaType = hlsMediaType();
    // A playlist is reported as supporting ranges whatever was detected: a 0 becomes 1, in the
    // shared result and not just in the notice.
    if (velora::DLUtils::isM3U8MediaType(mediaType)) _supportRangeRequestDetectResult.store(1);
    const int32_t result = _supportRangeRequestDetectResult.load();
    // Returns without marking the notice as sent, so a later call can still send it once both the
    // result and the media type are known.
    if (result == -1 || mediaType == velora::kDLMediaTypeUnknown) return;
    // The load at the top is only a shortcut; this exchange decides, so of two threads arriving
    // together just one sends the notice.
    if (_in->messages.rangeResultNotified.exchange(true)) return;
    VLOGD("_supportRangeRequestDetectResult %d", result);
    _onInfo(DLInfoMsgRangeSupport, result, 0, "");
}

// Reports the size once; 0 in reportedContentLength means it has not been reported. Until the
// writer knows a size of at least 1, each call leaves that mark alone and a later head can try
// again.
void DLManager::updateContentLength() {
    if (_in->messages.reportedContentLength.load() != 0) return;
    auto w = writer();
    if (!w) return;
    const int64_t size = w->getFileSize(_urlIndex);
    if (size < 1) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    // Stored before the task is posted, so a second head handled in between does not report again,
    // and after the self check, so the mark is not set when no notice can follow.
    _in->messages.reportedContentLength.store(size);
    _taskQueue.post(TURBO_HERE, [self, size] { self->_onInfo(DLInfoMsgContentLength, size, 0, ""); });
    VLOGD("updateContentLength %lld", static_cast<long long>(size));
}

// ---- One-shot tasks and the playlist task: written with the HLS side ----

void DLManager::onSuccess(const std::shared_ptr<DLSimpleTask>&, const std::string&) {}
void DLManager::onFail(const std::shared_ptr<DLSimpleTask>&) {}
std::shared_ptr<DLTask> DLManager::createHlsPlaylistDLTask(const std::string& url) {
    return hlsSession()->createHlsPlaylistDLTask(url);
}

}  // namespace dl
