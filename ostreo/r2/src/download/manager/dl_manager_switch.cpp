// DLManager: moving a running download to another URL of the same media
// (the request and its check task; the comparison and the switch are the
// switch steps', seen through DLManagerSwitchHost) and the one-shot URL
// fallbacks a scheduler asks for after a task error.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Half a second between a failed check task and the next attempt, so that a server in trouble
// isn't asked again at once.
constexpr int64_t kSwitchRetryDelayUs = 500000;
// Bytes the check task of a plain file fetches at the reader's place.
constexpr int64_t kSwitchProbeBytes = 100;

// Writes the headers as a request header block, one "name: value" line per entry, each closed by
// CR LF, the last one included. switchHeaderNames splits the same form again.
std::string switchHeaderText(const DLManager::Options& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text;
}

// Header names only: values may carry tokens.
std::string switchHeaderNames(const std::string& text) {
    std::string names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without a line break ends at the end of the text; `start` then moves past
        // the size and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        if (!line.empty()) {
            if (!names.empty()) names += ",";
            // A line without a colon is logged as "?", because its whole text could be a value.
            names += colon == std::string::npos ? std::string("?") : line.substr(0, colon);
        }
        start = end + 2;
    }
    return names;
}

}  // namespace

// The switch steps' view of their manager. Owned by the manager; the steps
// run on its task queue, inside a task that holds the manager.
class DLManagerSwitchHost final : public DLSourceSwitchHost {
public:
    explicit DLManagerSwitchHost(DLManager& manager) : _m(manager) {}

    const std::string& urlIndex() const override { return _m._urlIndex; }
    // The steps lock the manager's own mutex through this reference. It is not recursive, so a
    // caller holding it must not call changeSwitchState, createCheckTask or
    // recreateCheckTaskAfterError, which can take the same lock and would block forever.
    std::mutex& stateLock() override { return _m._stateLock; }
    std::mutex& stopLock() override { return _m._stopLock; }

    std::shared_ptr<DLAssetWriter> writer() override { return _m.writer(); }
    std::shared_ptr<DownloadUserInfoProvider> provider() override { return _m.getDownloadInfoProvider(); }
    velora::DLHlsSessionPtr hlsSession() override { return _m.hlsSession(); }
    std::string mainRequestUrl() override { return _m.getMainRequestUrl(); }
    int32_t runningTaskCount() override { return _m.getRunningTaskCount(); }
    void forceErrorOnRunningTasks() override {
        // The lock keeps the list from changing during the walk, so a caller must not already hold
        // it.
        std::lock_guard guard(_m._dlTasksLock);
        for (const auto& task : _m._dlTasks) task->forceError(velora::status::kDLTaskErrorSwitchUrl);
    }

    bool changeSwitchState(int32_t state) override { return _m.changeSwitchState(state); }
    bool createCheckTask(const std::string& url, const std::string& headerText) override {
        return _m.createCheckSwitchUrlTask(url, headerText);
    }
    bool recreateCheckTaskAfterError(int32_t code) override {
        return _m.recreateSwitchUrlTaskWhenTaskErrorIfNeeded(code);
    }

    void parseCookies(const std::string& urlIndex, const std::string& host,
                      const net::qo::HttpParams& response) override {
        _m.parseCookies(urlIndex, host, response);
    }
    void notifyInterceptRequest(const std::shared_ptr<DLTask>& task, const std::string& text) override {
        _m.notifyInterceptRequest(task, text);
    }
    void updateContentLength() override { _m.updateContentLength(); }

    void switchSchedulerIfNeeded() override { _m.switchDLSchedulerIfNeeded(); }
    bool isSchedulePausedByError() override { return _m.isSchedulePausedByError(); }
    void resumeSchedulerPausedByError() override { _m.resumeSchedulerPausedByError(); }
    void startSchedulerTimer() override { _m.startDLSchedulerTimer(); }

    // Returns false when the manager is already being destroyed, and the work is then dropped.
    // Otherwise the queued task owns a reference, so the manager outlives the work.
    bool post(std::function<void()> work) override {
        auto self = _m.weak_from_this().lock();
        if (!self) return false;
        _m._taskQueue.post(TURBO_HERE, [self, work = std::move(work)] { work(); });
        return true;
    }
    // Runs the handler at once in the calling task, where post() would put it behind work that is
    // already queued.
    void runEvent(int32_t type) override { _m._onDLEvent(type, nullptr, -1); }
    void sendInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) override {
        _m._onInfo(type, value1, value2, text);
    }

private:
    DLManager& _m;
};

// Hands out the interface type, since the host class itself is known only inside this source file.
std::unique_ptr<DLSourceSwitchHost> makeDLManagerSwitchHost(DLManager& manager) {
    return std::make_unique<DLManagerSwitchHost>(manager);
}

// Accepts or refuses a switch; the int is used as a bool. An accepted request takes one of three
// ways: `immediate` breaks the running tasks so that they continue on the new URL, a running
// download gets a check task through the queue, and otherwise the request is just recorded. A true
// result means the request was taken, not that the switch succeeded.
int DLManager::switchSameSource(const std::string& url, const Options& headers, const Options&, bool immediate,
                                bool force, bool fromStart) {
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    std::string currentUrl;
    std::string pendingUrl;
    {
        // The values are copied under the lock and used after it, so neither the notification nor
        // the logging runs with the state locked.
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
        currentUrl = _url;
        pendingUrl = _in->switching.url;
    }
    // Comes before the checks below, so the suggestion manager hears of a request that is then
    // refused as well.
    if (suggest) suggest->notifyStartSwitchSameSource();
    VLOGD("%p url:%s, switchUrl:%s, _switchUrl:%s", static_cast<void*>(this),
          URLUtils::getRedactedURL(currentUrl).c_str(), URLUtils::getRedactedURL(url).c_str(),
          URLUtils::getRedactedURL(pendingUrl).c_str());
    // Once a switch is pending, its target is what counts. With A running and B pending, another
    // request for B is a repeat, while one for A is a new switch.
    const bool sameUrl = pendingUrl.empty() ? url == currentUrl : url == pendingUrl;
    if (sameUrl && !force) return false;
    if (!changeSwitchState(kDLSwitchStateIdle)) return false;
    const std::string text = switchHeaderText(headers);
    if (immediate) {
        {
            std::lock_guard guard(_stateLock);
            _in->switching.retryCount = 0;
            _in->switching.url = url;
            _in->switching.requestHeader = text;
        }
        // URL, headers and this flag are in place before the tasks are made to fail, so that
        // whoever handles their error finds the new address. The state lock is released before the
        // list lock is taken.
        _in->switching.requested.store(true);
        std::lock_guard guard(_dlTasksLock);
        for (const auto& task : _dlTasks) task->forceError(velora::status::kDLTaskErrorSwitchUrl);
        return true;
    }
    auto self = weak_from_this().lock();
    // The steps of a running download belong on its queue, so the request is handed over there;
    // the captured reference keeps the manager alive until then.
    if (_isRunning.load() != 0 && !fromStart && self) {
        _taskQueue.post(TURBO_HERE, [self, url, text] { self->_switchSameSource(url, text); });
        return true;
    }
    {
        std::lock_guard guard(_stateLock);
        _in->switching.retryCount = 0;
        _in->switching.url = url;
        _in->switching.requestHeader = text;
    }
    _in->switching.requested.store(true);
    // Here the request is only stored and marked; no check task is created on this path.
    changeSwitchState(kDLSwitchStateRequested);
    return true;
}

// The queued half of switchSameSource. Time has passed since the request was accepted, so it looks
// again whether another switch is under way before it replaces the stored target.
void DLManager::_switchSameSource(const std::string& url, const std::string& headerText) {
    bool pending = false;
    {
        std::lock_guard guard(_stateLock);
        pending = !_in->switching.url.empty();
    }
    if (pending && !changeSwitchState(kDLSwitchStateIdle)) {
        VLOGW("current is switching, don't handle");
        return;
    }
    // What an earlier switch fetched and parsed must not be compared again.
    _in->switchSteps.clearTaskInfo();
    VLOGD("switch header names:%s", switchHeaderNames(headerText).c_str());
    _in->switching.requested.store(true);
    {
        std::lock_guard guard(_stateLock);
        _in->switching.retryCount = 0;
        _in->switching.url = url;
        _in->switching.requestHeader = headerText;
    }
    changeSwitchState(kDLSwitchStateRequested);
    createCheckSwitchUrlTask(url, headerText);
}

// Starts the task that fetches a sample from the new URL for comparison. False means that no check
// is running.
bool DLManager::createCheckSwitchUrlTask(const std::string& url, const std::string& headerText) {
    VLOGD("enter, _switchUrl:%s", URLUtils::getRedactedURL(url).c_str());
    if (_isRunning.load() == 0) {
        VLOGW("current not running!");
        return false;
    }
    if (url.empty()) {
        VLOGW("no alternative url!");
        return false;
    }
    auto provider = getDownloadInfoProvider();
    if (!provider) {
        VLOGW("no downloadUserInfoProvider");
        return false;
    }
    std::string mainUrl;
    {
        std::lock_guard guard(_stateLock);
        mainUrl = _url;
    }
    const int32_t mediaType = hlsMediaType();
    int64_t start = 0;
    int64_t end = -1;
    // An unknown media type counts as a plain file only if neither URL looks like a playlist; a
    // playlist has to be fetched whole, from 0 with an open end.
    const bool plainFile =
        mediaType == velora::kDLMediaTypeFile ||
        (mediaType == velora::kDLMediaTypeUnknown && !URLUtils::isM3u8Url(mainUrl) && !URLUtils::isM3u8Url(url));
    if (plainFile) {
        const int64_t read = provider->getCurrentReadPosition();
        start = std::max<int64_t>(0, read);
        // A reader at 5000 gives the range 5000 to 5100. At 0, or at -1 for an unknown position,
        // it is 0 to 100.
        end = read > 0 ? read + kSwitchProbeBytes : kSwitchProbeBytes;
    }
    auto params = std::make_shared<velora::RequestParamSet>();
    params->keepReferer = true;
    params->ignoreRedirectUrl = false;
    params->headers = headerText;
    auto task = doCreateDLTask(_urlIndex, url, start, end, -1, false, params);
    if (task) {
        // Marked before start so that its first messages already count as the switch task's.
        std::lock_guard guard(_stateLock);
        _in->switching.setTask(task);
    }
    // The listener has to be set before start as well, or the first messages would reach nobody.
    if (task) task->setListener(shared_from_this());
    if (task && task->start() == 0) {
        changeSwitchState(kDLSwitchStateChecking);
        return true;
    }
    // Reached both when no task was created and when it didn't start. The mark is removed first,
    // so the failure is handled without a dead switch task on record.
    _in->switching.dropTask(_stateLock);
    _in->switchSteps.fail(8, 0);
    return false;
}

// Decides whether a playlist may move to another URL on its own. The origin URL has to exist and
// differ from this one, this one must not be the stored switch target, and nothing of the media
// may be marked as downloaded yet.
bool DLManager::shouldAutoSwitchM3U8Url(const std::string& url, const std::string& originUrl,
                                        const std::string& storedSwitchUrl) {
    if (!velora::DLUtils::isM3U8MediaType(hlsMediaType())) return false;
    if (originUrl.empty() || originUrl == url) return false;
    if (!storedSwitchUrl.empty() && storedSwitchUrl == url) return false;
    auto w = writer();
    if (w && w->getDownloadMark(_urlIndex) != 0) return false;
    auto provider = getDownloadInfoProvider();
    if (!provider) return false;
    // The last argument is the default, so the automatic switch is on unless a setting turns it
    // off.
    return provider->getSettingOption("vl_hls_auto_switch_url", "rw.instance.hls_auto_switch_url",
                                      "rw.global.hls_auto_switch_url", "1") == "1";
}

bool DLManager::changeSwitchState(int32_t state) {
    VLOGD("entry, currState:%d, newState:%d", _in->switching.state.load(), state);
    // Asking for the current state succeeds without a notification, so callers can request idle
    // without looking first.
    if (state == _in->switching.state.load()) return true;
    // moveTo decides whether the transition is allowed; a refusal changes nothing and tells
    // nobody.
    if (!_in->switching.moveTo(state)) return false;
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
    }
    // Called after the lock is released, so the receiver may come back into the manager.
    if (suggest) suggest->notifySwitchSameSourceState(state);
    return true;
}

bool DLManager::recreateSwitchUrlTaskWhenTaskErrorIfNeeded(int32_t code) {
    if (!_in->switching.autoSwitchedM3u8Url.load()) return false;
    // Errors for lack of a network don't use up attempts; waiting for the connection would
    // otherwise exhaust them although the URL may be fine.
    if (!velora::NetworkUtil::isNoNetworkError(code)) {
        int32_t retries = 0;
        {
            std::lock_guard guard(_stateLock);
            retries = ++_in->switching.retryCount;
        }
        // With a limit of 3 the first two counted errors are retried and the third gives up.
        // Without a provider the limit is -1, so the first one gives up already.
        if (retries >= getMaxContinuousTaskErrorCount(velora::kDLMediaTypeUnknown, _maxTaskCount.load())) {
            return false;
        }
    }
    _in->switchSteps.clearTaskInfo();
    VLOGD("errorCode:%d", code);
    std::string url;
    std::string header;
    {
        std::lock_guard guard(_stateLock);
        url = _in->switching.url;
        header = _in->switching.requestHeader;
    }
    auto self = weak_from_this().lock();
    if (!self) return false;
    _taskQueue.postRepeatedInternal(TURBO_HERE, 0, kSwitchRetryDelayUs, 0,
                                    [self, url, header] { self->createCheckSwitchUrlTask(url, header); });
    return true;
}

// Arms a check for one connection attempt. The id is kept instead of the task, so the wait doesn't
// prolong the life of a task that ends earlier.
void DLManager::checkIfTaskConnectTimeExceedSwitchSameSourceConfig(int32_t taskId, int32_t redirectCount) {
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
    }
    if (!suggest) return;
    const int64_t limitUs = suggest->getSuggestSwitchSourceConnectTimeUs();
    auto self = weak_from_this().lock();
    // A limit of 0 or less turns the check off.
    if (limitUs <= 0 || !self || _taskQueue.isDetached()) return;
    _taskQueue.postRepeatedInternal(TURBO_HERE, 0, limitUs, 0, [self, suggest, taskId, redirectCount] {
        std::shared_ptr<DLTask> found;
        {
            std::lock_guard guard(self->_dlTasksLock);
            for (const auto& task : self->_dlTasks) {
                if (task->getTaskId() == taskId) {
                    found = task;
                    break;
                }
            }
        }
        // A changed redirect count means that the task is now connecting to another address, and
        // the elapsed time says nothing about that one.
        if (found && found->isConnecting() && found->getRedirectCount() == redirectCount) {
            suggest->suggestSwitchSourceIfNeeded(velora::SuggestSwitchSameSourceManager::kReasonSlowConnection,
                                                 found->getConnectingTimeUs());
        }
    });
}

// Gives an automatic playlist switch that failed one more chance when a segment fails with a code
// from 400 to 599. Negative codes and 600 don't qualify.
void DLManager::switchUrlWhenTsErrorIfNeeded(int32_t code) {
    if (!_in->switching.autoSwitchedM3u8Url.load() || _in->switching.state.load() != kDLSwitchStateFailed ||
        code < 400 || code >= 600 || _in->switching.segmentErrorSwitchDone) {
        return;
    }
    // Set before the switch is requested, so further segment errors don't start it again.
    _in->switching.segmentErrorSwitchDone = true;
    std::string url;
    {
        std::lock_guard guard(_stateLock);
        url = _in->switching.url;
    }
    VLOGD("switch again after segment error %d", code);
    // The URL is the one already stored as pending, which would be refused as a repeat; `force`
    // gets it past that test. As `immediate` is false, it goes through a new check.
    switchSameSource(url, {}, {}, false, true, false);
}

// Tries the redirect fallback first and HTTPS only if that has nothing to offer, so one error
// triggers at most one change. Once the provider reports a user retry, neither is tried; without a
// provider both still are.
bool DLManager::tryChangeUrlWhenErrorIfNeeded(int32_t) {
    auto provider = getDownloadInfoProvider();
    if (provider && provider->getDownloadUserRetryCount() != 0) return false;
    if (tryChangeRedirectUrl()) return true;
    return tryChangeToHttpsUrl();
}

bool DLManager::tryChangeRedirectUrl() {
    {
        std::lock_guard guard(_stateLock);
        // A missing redirect URL leaves the flag untouched, so the attempt is still available once
        // one has been recorded.
        if (_in->switching.redirectFallbackTried || _recordedRedirectUrl.empty()) return false;
        _in->switching.redirectFallbackTried = true;
        // Switches to whichever address was not preferred: the recorded redirect normally, or no
        // redirect if the configuration already prefers it.
        _redirUrl = _configIsPreferRedirectUrl.load() ? std::string() : _recordedRedirectUrl;
    }
    // Outside the lock, since scheduling may need the state itself.
    handleTriggerSchedule(0);
    return true;
}

bool DLManager::tryChangeToHttpsUrl() {
    if (!_enableTryHttpsUrl) return false;
    {
        std::lock_guard guard(_stateLock);
        if (_in->switching.httpsFallbackUsed.load()) {
            // Offered once: the next error goes back to the plain URL.
            _in->switching.httpsUrl.clear();
            return false;
        }
        // A URL that isn't plain HTTP returns before the flag is set and so doesn't use up the
        // single attempt.
        if (!URLUtils::isHttpUrl(_url)) return false;
        // The conversion works on a copy; `_url` stays as it is, so that the plain address is
        // there to go back to.
        std::string url = _url;
        _in->switching.httpsUrl = URLUtils::convertHttpUrlToHttpsUrl(url);
        _in->switching.httpsFallbackUsed.store(true);
    }
    handleTriggerSchedule(0);
    return true;
}

}  // namespace dl
