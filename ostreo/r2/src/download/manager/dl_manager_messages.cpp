// DLManager: the messages of its range tasks (head, data, states, metrics),
// the other answers it gives as their listener, the relay of info messages
// to the wrapper, and the checks a response head must pass.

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
#include "ostreo/r2/src/download/token_bucket_flow_controller.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Error a live single stream ends with when its body ends (it never should).
constexpr int32_t kLiveFlvStreamEndedError = -1162235717;

bool msgStartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// A response that cannot carry media: no content type, or a textual one.
bool msgIsInvalidMediaContentType(const std::string& type) { return type.empty() || msgStartsWithNoCase(type, "text"); }

// Every header as "name:value\n", sorted by name (repeated names kept).
std::string msgHeaderText(const net::qo::HttpParams& params) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : params.GetHeaders()) headers.emplace_back(name, value);
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
    return text;
}

// The text a state message carries (a redirect target, an intercepted URL).
std::string msgPayloadText(const DLTaskMessage& message) {
    if (message._data == nullptr || message._length <= 0) return {};
    return std::string(reinterpret_cast<const char*>(message._data), static_cast<size_t>(message._length));
}

bool msgIsRedirectCode(int32_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// Events of the message path run after the message that raised them: the
// scheduler may call back into the manager, under none of its locks.
void DLManager::postMessageEvent(int32_t type, const std::shared_ptr<DLTask>& task) {
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self, type, task] { self->_onDLEvent(type, task, -1); });
}

bool DLManager::isSwitchTask(const std::shared_ptr<DLTask>& task) const {
    return task && _in->switching.isCheckTask(task.get());
}

// ---- DLTaskListener (request threads) ----

void DLManager::postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                  const turbo::refcount_ptr<DLTaskMessage>& message) {
    if (!task || task->isStopped() || !message) return;
    if (message->_type == kDLTaskMessageData && message->_length > 0 && !isSwitchTask(task)) {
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
    int32_t type = 0;
    int32_t port = 0;
    provider->getProxyInfo(info->url, &type, info->host, &port, info->extraHeaders);
    info->type = type;
    info->port = port;
}

void DLManager::onRedirUrl(const std::string& from, const std::string& to) {
    std::lock_guard guard(_stateLock);
    _in->messages.lastRedirectFrom = from;
    _in->messages.lastRedirectTo = to;
}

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
    if (action) action->execute(const_cast<std::map<std::string, std::string>*>(&request), &extra);
}

int64_t DLManager::getQueuedDataSize() const { return _in->messages.queuedDataSize.load(); }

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

bool DLManager::shouldCallbackDataAsSoonAsPossible(int32_t segment, int64_t position) {
    if (_isRunning.load() == 0) return false;
    auto provider = getDownloadInfoProvider();
    if (!provider || provider->isOnlyDownload()) return false;
    if (isMemoryMode()) return true;
    if (velora::DLUtils::isM3U8MediaType(hlsMediaType())) {
        int32_t count = _in->messages.urgentTsCount.load();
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
        return segment <= opening + count;
    }
    const int64_t read = provider->getCurrentReadPosition();
    int64_t span = _in->messages.urgentDataSpan.load();
    if (span < 0 && provider->isStreamInfoParsed()) {
        span = _in->messages.cacheUrgentDataSpan(_configUrgentDataDurationMs, provider->getBitRate());
    }
    if (span < 1) span = 1048576;
    return read <= position && position < velora::dlSaturatingAdd(read, span);
}

int64_t DLManager::getDefaultContinueReadThreshold() {
    const int64_t cached = _in->messages.defaultContinueReadThreshold.load();
    if (cached > 0) return cached;
    auto provider = getDownloadInfoProvider();
    if (!provider) return 0;
    const int64_t value = provider->getDefaultContinueReadToleranceWhenReschedule();
    _in->messages.defaultContinueReadThreshold.store(value);
    return value;
}

int64_t DLManager::getAverageTaskSpeed(int64_t windowUs) {
    const int64_t firstUs = _in->figures.firstReceiveDataTimeUs.load();
    if (firstUs <= 0) return -1;
    const int64_t elapsed = _clock->nowUs() - firstUs;
    if (elapsed <= 0 || (windowUs >= 0 && elapsed <= windowUs)) return -1;
    const int32_t tasks = _maxTaskCount.load();
    if (tasks < 1) return -1;
    return (_in->messages.downloadNetworkBytes.load() / tasks) * 1000000 / elapsed;
}

// ---- Message handling (task queue) ----

void DLManager::_processDLTaskMessage(const std::shared_ptr<DLTask>& task,
                                      const turbo::refcount_ptr<DLTaskMessage>& message) {
    const bool fromSwitchTask = isSwitchTask(task);
    if (message->_type == kDLTaskMessageData && message->_length > 0) {
        _in->flow.speed.FeedBytesCount(message->_length);
        if (!fromSwitchTask) {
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
        internalHandleSwitchDownloadMessage(task, message);
    } else {
        internalHandleDownloadMessage(task, message);
    }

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
    if (amount > 0 && mark >= 0 && downloaded - mark >= amount) {
        VLOGD("adjustControl after download:%lld", static_cast<long long>(downloaded - mark));
        postMessageEvent(velora::DLEventPreciseFlowControl, nullptr);
    }
}

// One step per message type; the state messages take one step per state.
void DLManager::internalHandleDownloadMessage(const std::shared_ptr<DLTask>& task,
                                              const turbo::refcount_ptr<DLTaskMessage>& message) {
    switch (message->_type) {
        case kDLTaskMessageDNSTime:
            _in->figures.addDnsTime(message->_position);
            return;
        case kDLTaskMessageHead:
            onTaskHead(task, message);
            return;
        case kDLTaskMessageData:
            onTaskData(task, message);
            return;
        case kDLTaskMessageState:
            onTaskState(task, message);
            return;
        default:
            return;
    }
}

void DLManager::onTaskHead(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message) {
    if (!message->_httpParams) return;
    const net::qo::HttpParams& params = *message->_httpParams;
    if (task->hadRetryFor202()) _in->figures.http202RetryCount.fetch_add(1);
    {
        std::lock_guard guard(_stateLock);
        _in->messages.serverIp = task->getMetric10Text();
    }
    if (!checkTaskHeader(task, message->_urlIndex, params)) return;
    const int32_t code = params.GetResponseCode();
    if (_configReportIpHeader || isFreeFlowOn()) {
        std::string serverIp;
        {
            std::lock_guard guard(_stateLock);
            serverIp = _in->messages.serverIp;
        }
        if (!serverIp.empty()) _onInfo(DLInfoMsgServerAddress, 0, 0, serverIp);
        _onInfo(DLInfoMsgResponseHeaders, 0, 0, msgHeaderText(params));
    }
    // A head that does not tell keeps the kind an earlier one told.
    _in->messages.noteTransferKind(params);

    if (msgIsRedirectCode(code)) {
        // The task follows the redirect itself.
    } else if (code == 200 || code == 206) {
        onTaskHeadAccepted(task, message, params);
    } else {
        VLOGW("unknown rest_code %d", code);
    }
    _in->messages.firstRecv.setUrlAtHeaderReceived(task->getUrl());
}

void DLManager::onTaskHeadAccepted(const std::shared_ptr<DLTask>& task,
                                   const turbo::refcount_ptr<DLTaskMessage>& message,
                                   const net::qo::HttpParams& params) {
    parseCookies(message->_urlIndex, URLUtils::getDomainFromURL(task->getUrl()), params);
    _in->messages.keepAliveFlag.store(params.isSupportKeepAlive() ? 1 : 0);
    const int64_t total = std::max(params.GetContentLen(), params.GetLengthFromContentRange());
    const bool lengthUnknown = task->isCompressed() || _in->messages.transferKind.load() == DLTransferKind::kChunked;
    const int64_t expected = lengthUnknown ? -1 : total;
    message->_position = expected;
    recordCdnCacheHeaderIfExist(task, params);
    dealWithCustomResponseHeaderIfNeeded(params);
    const int32_t segment = task->getSegmentNumber();
    if (segment >= 0) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            parser = hlsParser();
        }
        const int64_t segmentSize = parser ? parser->getSegmentSize(segment) : -1;
        if (segmentSize > 0) message->_position = segmentSize;
    }
    if (!hlsParseFinished() && message->_urlIndex == _urlIndex) {
        _in->messages.mainContentLength.store(total);
        hlsSession()->setPlaylistContentLength(total);
        if (auto cache = hlsSession()->getParserDataCache()) cache->setExpectedSize(expected);
    }
    if (segment < 0) {
        checkSupportRangeRequestIfNeeded(task, &params);
    } else {
        checkTsSupportRangeRequest(task, params);
    }
    if (auto w = writer()) w->handleDLTaskMessage(*message, false);
    updateContentLength();
}

void DLManager::onTaskData(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message) {
    auto self = shared_from_this();
    _in->messages.firstRecv.runIfFirstDataReceived([self] { self->processConnectionPersist(); });
    auto w = writer();
    if (!w || message->_length <= 0 || message->_data == nullptr) return;
    _in->figures.markFirstReceive(_clock->nowUs());
    const int64_t position = message->_position;
    const int64_t length = message->_length;
    if (auto provider = getDownloadInfoProvider(); provider && provider->onCheckDLBufferLimitPause(position + length)) {
        task->pause(true, velora::kDLTaskPauseReasonControl);
        _in->flow.bufferLimitPaused.store(true);
    }
    task->setProcessingPosition(position);
    const int64_t networkBytes = message->_networkBytes > 0 ? message->_networkBytes : length;
    _in->messages.downloadMediaBytes.fetch_add(static_cast<int32_t>(length));
    _in->messages.downloadNetworkBytes.fetch_add(static_cast<int32_t>(networkBytes));
    adjustDataPosition(task, message);
    if (_enableDumpRawData) dumpNetworkData(message);
    if (isFreeFlowOn() && task->isProxyUsed()) {
        const int64_t total = _in->messages.freeFlowBytes.fetch_add(networkBytes) + networkBytes;
        _onInfo(DLInfoMsgFreeFlowBytes, total, 0, "");
    }
    notifyDataReceived(networkBytes, length);

    if (message->_urlIndex != _urlIndex) {
        w->handleDLTaskMessage(*message, false);
    } else if (!hlsParseFinished()) {
        auto provider = getDownloadInfoProvider();
        if (provider && provider->getMediaByteOffset() > 0) {
            setHlsParseFinished(true);
            setHlsMediaType(velora::kDLMediaTypeFile);
            w->handleDLTaskMessage(*message, false);
        } else {
            parserHls(message);
        }
    } else if (hlsSession()->shouldDropRawMainData()) {
        // The cache file holds the rewritten playlist, whose positions
        // differ from the raw ones: raw bytes that arrive after the parse
        // would corrupt it.
        VLOGD("drop raw playlist bytes after parse, pos:%lld len:%lld", static_cast<long long>(position),
              static_cast<long long>(length));
    } else {
        w->handleDLTaskMessage(*message, false);
    }
    task->setLastProcessedByte(position + length - 1);
}

void DLManager::onTaskState(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message) {
    const int64_t value = message->_position;
    switch (message->_state) {
        case kDLTaskStateConnected:
            _in->figures.addConnect(value, _clock->nowUs());
            return;
        case kDLTaskStateFinished:
            onTaskFinished(task, message);
            return;
        case kDLTaskStateError:
            onTaskError(task);
            return;
        case kDLTaskStateRedirect:
            onTaskRedirect(task, message);
            return;
        case kDLTaskStateSent:
            _in->figures.sendTimeSum.fetch_add(value);
            return;
        case kDLTaskStateReceived:
            _in->figures.addFirstByteTime(value, _clock->nowUs());
            return;
        case kDLTaskStateIntercept:
            VLOGD("kDLTaskMessageState: kDLTaskStateInterceptRequest");
            notifyInterceptRequest(task, msgPayloadText(*message));
            return;
        default:
            return;
    }
}

void DLManager::onTaskFinished(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message) {
    std::string url;
    {
        std::lock_guard guard(_stateLock);
        url = _url;
    }
    if (isHttpLiveSingleStream() && url.find(".flv") != std::string::npos) {
        task->forceError(kLiveFlvStreamEndedError);
        notifyTaskError(task);
        return;
    }
    _in->figures.receivedTimeSum.fetch_add(task->getTotalReceivedTimeMsWhenFinished());
    // A task that ends before the playlist's last announced byte (an answer
    // cut short, a range of it) ends no parse: the rest is fetched first, or
    // a cut on-demand playlist would be taken for a live one.
    const bool mainWhileParsing =
        message->_urlIndex == _urlIndex && !hlsParseFinished() && hlsMediaType() != velora::kDLMediaTypeFile;
    auto dataCache = hlsSession()->getParserDataCache();
    if (mainWhileParsing && dataCache && !dataCache->holdsAllExpected()) {
        VLOGD("playlist incomplete, read:%lld of %lld", static_cast<long long>(dataCache->mReadPosition),
              static_cast<long long>(dataCache->expectedSize()));
        _onDownloadMessage(task, kDLTaskStateFinished);
        return;
    }
    if (message->_urlIndex == _urlIndex && hlsMediaType() != velora::kDLMediaTypeFile) {
        hlsSession()->finishHlsParseAtEnd();
        message->releaseData();
        message->_type = kDLTaskMessageState;
        message->_state = kDLTaskStateFinished;
        message->_length = 0;
        if (hlsParsedSize() > 0) message->_position = hlsParsedSize();
        handleSwitchSourceIfNeed();
        if (auto w = writer()) w->setMediaType(static_cast<velora::DLMediaType>(hlsMediaType()));
        VLOGD("_hlsParsedSize %lld, _hlsParseFinished %d _mediaType %d", static_cast<long long>(hlsParsedSize()),
              hlsParseFinished() ? 1 : 0, hlsMediaType());
        switchDLSchedulerIfNeeded();
    }
    adjustDataPosition(task, message);
    if (auto w = writer()) {
        w->handleDLTaskMessage(*message, isRequestFileEndTask(task));
        if (isM3u8LiveStream()) w->updateMemoryMode(true);
    }
    _onDownloadMessage(task, kDLTaskStateFinished);
    auto provider = getDownloadInfoProvider();
    if (provider && provider->shouldOpenPlaylistOnPlaylistReady()) {
        auto self = shared_from_this();
        _taskQueue.post(TURBO_HERE, [self] { self->openPlaylistWhenReady(); });
    }
}

void DLManager::openPlaylistWhenReady() {
    if (hlsMediaType() != velora::kDLMediaTypeM3u8Other) return;
    velora::DLHLSParserPtr parser;
    std::string url;
    std::string redir;
    {
        std::lock_guard guard(_stateLock);
        parser = hlsParser();
        url = _url;
        redir = _redirUrl;
    }
    const std::string playlist = parser ? parser->getCurPlaylistUrl() : std::string();
    if (playlist.empty()) return;
    VLOGD("will open playlist: %d, %s, %s", hlsMediaType(), URLUtils::getRedactedURL(url).c_str(),
          URLUtils::getRedactedURL(redir).c_str());
    innerHlsOpenPlaylist(playlist);
}

void DLManager::onTaskError(const std::shared_ptr<DLTask>& task) {
    VLOGD("kDLTaskMessageState: kDLTaskStateError:%d", task->getErrorCode());
    notifyTaskError(task);
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
    }
    if (suggest) {
        suggest->suggestSwitchSourceIfNeeded(velora::SuggestSwitchSameSourceManager::kReasonTaskError,
                                             task->getErrorCode());
    }
}

void DLManager::onTaskRedirect(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message) {
    _in->figures.markFirstRedirect(_clock->nowUs());
    const std::string target = msgPayloadText(*message);
    {
        std::lock_guard guard(_stateLock);
        _redirUrl = target;
    }
    if (message->_urlIndex == _urlIndex) {
        if (auto w = writer()) w->setDestUrl(_urlIndex, target);
    }
    if (task->getSegmentNumber() < 0) {
        checkIfTaskConnectTimeExceedSwitchSameSourceConfig(task->getTaskId(), task->getRedirectCount());
    }
}

void DLManager::_onDownloadMessage(const std::shared_ptr<DLTask>& task, int32_t state) {
    if (_isRunning.load() == 0) return;
    std::lock_guard guard(_stopLock);
    if (_isRunning.load() == 0 || state != kDLTaskStateFinished) return;
    resumeSchedulerPausedByError();
    _in->messages.finishedTaskCount.fetch_add(1);
    postMessageEvent(velora::DLEventTaskFinish, task);
}

void DLManager::notifyTaskError(const std::shared_ptr<DLTask>& task) {
    if (task->hadRetryFor202()) {
        _in->figures.http202ErrorCount.fetch_add(1);
        _in->figures.http202RetryCount.fetch_add(1);
    }
    const int32_t code = task->getErrorCode();
    _in->messages.segmentErrorCode.store(code);
    {
        std::lock_guard guard(_stateLock);
        _in->messages.segmentErrorText = task->getErrorString();
    }
    const bool noNetwork = velora::NetworkUtil::isNoNetworkError(code);
    if (task->getSegmentNumber() < 0) {
        if (!noNetwork) checkSupportRangeRequestIfNeeded(task, nullptr);
    } else if (_in->messages.tsSupportRangeRequest.load() != 0 &&
               task->curReadPosition() <= std::max<int64_t>(task->readStartPosition(), 0)) {
        // A segment whose body had begun to come was answered as asked:
        // its failure says nothing of ranges, and its retry resumes from
        // the byte reached instead of fetching it all again.
        const int32_t result = noNetwork ? -1 : 0;
        if (_in->messages.tsSupportRangeRequest.exchange(result) != result) {
            if (auto w = writer()) w->setTsSupportRangeRequest(_urlIndex, result);
        }
    }
    postMessageEvent(velora::DLEventTaskError, task);
}

void DLManager::notifyInterceptRequest(const std::shared_ptr<DLTask>& task, const std::string& text) {
    _onInfo(DLInfoMsgIntercepted, 0, 0, text);
    postMessageEvent(velora::DLEventTaskError, task);
}

void DLManager::notifyDataReceived(int64_t networkBytes, int64_t payloadBytes) {
    _onInfo(DLInfoMsgDataBytes, networkBytes, payloadBytes, "");
    auto provider = getDownloadInfoProvider();
    notifyPlayRangeUpdate(provider ? provider->isFromPreload() : false);
}

void DLManager::dumpNetworkData(const turbo::refcount_ptr<DLTaskMessage>& message) {
    if (!_dumpHelper) _dumpHelper = std::make_unique<DumpRawNetworkDataHelper>(_dumpRawDataMaxFiles);
    _dumpHelper->dumpRawDataAsync(message->_urlIndex, message->_data, static_cast<uint32_t>(message->_length),
                                  message->_position);
}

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

// ---- First data after a new origin ----

// ---- Response header checks ----

bool DLManager::checkTaskHeader(const std::shared_ptr<DLTask>& task, const std::string& url,
                                const net::qo::HttpParams& params) {
    const int32_t code = params.GetResponseCode();
    if (code != 200 && code != 206) return true;
    const std::string contentType = params.getContentType();
    const std::string contentEncoding = task->getContentEncoding();
    {
        std::lock_guard guard(_stateLock);
        if (!contentType.empty()) _in->messages.contentType = contentType;
        if (!contentEncoding.empty()) _in->messages.contentEncoding = contentEncoding;
    }
    int32_t reject = 0;
    if (_needVerifyHttpContentType && msgIsInvalidMediaContentType(contentType)) {
        VLOGW("kDLMediaInvalidContentType");
        reject = 954;
    } else if (url == _urlIndex && hlsMediaType() == velora::kDLMediaTypeFile) {
        const int64_t rangeLength = params.GetLengthFromContentRange();
        const int64_t total = std::max(params.GetContentLen(), rangeLength);
        auto w = writer();
        const int64_t cached = w ? w->getFileSize(_urlIndex) : -1;
        if (_supportRangeRequestDetectResult.load() == 1 && task->readStartPosition() >= 0 && rangeLength < 0) {
            VLOGW("notifyUnexpected200");
            reject = 952;
        } else if (cached >= 1 && total >= 1 && cached != total) {
            VLOGW("notifyFileReplacedByServer");
            reject = 950;
        }
    }
    if (reject == 0) {
        notifyTaskNormalHeader(task);
        return true;
    }
    task->forceError(reject);
    task->stop();
    notifyTaskError(task);
    return false;
}

void DLManager::recordCdnCacheHeaderIfExist(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams& params) {
    const std::string value = params.GetHeaderValue("X-Cache");
    if (value.empty()) return;
    if (msgStartsWithNoCase(value, "HIT")) {
        _in->figures.addCdnAnswer(true, task->getResponseTimeMs());
    } else if (msgStartsWithNoCase(value, "MISS")) {
        _in->figures.addCdnAnswer(false, task->getResponseTimeMs());
    }
}

void DLManager::dealWithCustomResponseHeaderIfNeeded(const net::qo::HttpParams& params) {
    if (!_needDetectCustomResponseHeader) return;
    if (auto provider = getDownloadInfoProvider()) {
        provider->dealWithCustomResponseHeader(const_cast<net::qo::HttpParams*>(&params));
    }
}

void DLManager::checkSupportRangeRequestIfNeeded(const std::shared_ptr<DLTask>& task,
                                                 const net::qo::HttpParams* params) {
    const int32_t before = _supportRangeRequestDetectResult.load();
    detectMaxSupportTaskCount(task, params);
    updateSupportRangeRequestFlagIfNeeded(task, params);
    {
        // This task's part in the detection is over.
        std::lock_guard guard(_dlTasksLock);
        if (auto it = _taskDetectSteps.find(task->getTaskId()); it != _taskDetectSteps.end()) it->second = 4;
    }
    const int32_t result = _supportRangeRequestDetectResult.load();
    if (before == -1 && result != -1) {
        if (result == 0) _onDLEvent(velora::DLEventNotSupportRangeRquest, nullptr, -1);
        if (auto w = writer()) w->setSupportRangeRequest(_urlIndex, result);
    }
    notifySupportRangeRequestResultIfNeeded();
}

void DLManager::checkTsSupportRangeRequest(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams& params) {
    if (_in->messages.tsSupportRangeRequest.load() == 0) return;
    const int32_t result = getTsSupportRangeRequestResult(task, &params);
    if (_in->messages.tsSupportRangeRequest.exchange(result) != result) {
        if (auto w = writer()) w->setTsSupportRangeRequest(_urlIndex, result);
    }
}

void DLManager::notifySupportRangeRequestResultIfNeeded() {
    if (_in->messages.rangeResultNotified.load()) return;
    const int32_t mediaType = hlsMediaType();
    if (velora::DLUtils::isM3U8MediaType(mediaType)) _supportRangeRequestDetectResult.store(1);
    const int32_t result = _supportRangeRequestDetectResult.load();
    if (result == -1 || mediaType == velora::kDLMediaTypeUnknown) return;
    if (_in->messages.rangeResultNotified.exchange(true)) return;
    VLOGD("_supportRangeRequestDetectResult %d", result);
    _onInfo(DLInfoMsgRangeSupport, result, 0, "");
}

void DLManager::notifyTaskNormalHeader(const std::shared_ptr<DLTask>& task) {
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self, task] { self->_onDLEvent(velora::DLEventTaskNormalHeader, task, -1); });
}

void DLManager::updateContentLength() {
    if (_in->messages.reportedContentLength.load() != 0) return;
    auto w = writer();
    if (!w) return;
    const int64_t size = w->getFileSize(_urlIndex);
    if (size < 1) return;
    auto self = weak_from_this().lock();
    if (!self) return;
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
