// DLManager: moving a running download to another URL of the same media
// (check task, comparison, switch) and the one-shot URL fallbacks a
// scheduler asks for after a task error.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Forced on running tasks so that they end and come back on the new URL.
constexpr int32_t kSwitchForcedTaskError = 913;
constexpr int64_t kSwitchRetryDelayUs = 500000;
// Bytes the check task of a plain file fetches at the reader's place.
constexpr int64_t kSwitchProbeBytes = 100;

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
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        if (!line.empty()) {
            if (!names.empty()) names += ",";
            names += colon == std::string::npos ? std::string("?") : line.substr(0, colon);
        }
        start = end + 2;
    }
    return names;
}

}  // namespace

int DLManager::switchSameSource(const std::string& url, const Options& headers, const Options&, bool immediate,
                                bool force, bool fromStart) {
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    std::string currentUrl;
    std::string pendingUrl;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
        currentUrl = _url;
        pendingUrl = _in->switching.url;
    }
    if (suggest) suggest->notifyStartSwitchSameSource();
    VLOGD("%p url:%s, switchUrl:%s, _switchUrl:%s", static_cast<void*>(this),
          URLUtils::getRedactedURL(currentUrl).c_str(), URLUtils::getRedactedURL(url).c_str(),
          URLUtils::getRedactedURL(pendingUrl).c_str());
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
        _in->switching.requested.store(true);
        std::lock_guard guard(_dlTasksLock);
        for (const auto& task : _dlTasks) task->forceError(kSwitchForcedTaskError);
        return true;
    }
    auto self = weak_from_this().lock();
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
    changeSwitchState(kDLSwitchStateRequested);
    return true;
}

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
    clearSwitchTaskInfo();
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
    const bool plainFile =
        mediaType == velora::kDLMediaTypeFile ||
        (mediaType == velora::kDLMediaTypeUnknown && !URLUtils::isM3u8Url(mainUrl) && !URLUtils::isM3u8Url(url));
    if (plainFile) {
        const int64_t read = provider->getCurrentReadPosition();
        start = std::max<int64_t>(0, read);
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
    if (task) task->setListener(shared_from_this());
    if (task && task->start() == 0) {
        changeSwitchState(kDLSwitchStateChecking);
        return true;
    }
    _in->switching.dropTask(_stateLock);
    onSwitchSourceFailed(8, 0);
    return false;
}

bool DLManager::shouldAutoSwitchM3U8Url(const std::string& url, const std::string& originUrl,
                                        const std::string& storedSwitchUrl) {
    if (!velora::DLUtils::isM3U8MediaType(hlsMediaType())) return false;
    if (originUrl.empty() || originUrl == url) return false;
    if (!storedSwitchUrl.empty() && storedSwitchUrl == url) return false;
    auto w = writer();
    if (w && w->getDownloadMark(_urlIndex) != 0) return false;
    auto provider = getDownloadInfoProvider();
    if (!provider) return false;
    return provider->getSettingOption("vl_hls_auto_switch_url", "rw.instance.hls_auto_switch_url",
                                      "rw.global.hls_auto_switch_url", "1") == "1";
}

bool DLManager::changeSwitchState(int32_t state) {
    VLOGD("entry, currState:%d, newState:%d", _in->switching.state.load(), state);
    if (state == _in->switching.state.load()) return true;
    if (!_in->switching.moveTo(state)) return false;
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
    }
    if (suggest) suggest->notifySwitchSameSourceState(state);
    return true;
}

void DLManager::internalHandleSwitchDownloadMessage(const std::shared_ptr<DLTask>& task,
                                                    const turbo::refcount_ptr<DLTaskMessage>& message) {
    switch (message->_type) {
        case kDLTaskMessageData:
            if (message->_length > 0 && message->_data != nullptr) parseSwitchHlsFile(message, false);
            if (_in->switching.parseFinished) {
                changeSwitchState(kDLSwitchStateComparing);
                handleSwitchSourceIfNeed();
            }
            return;
        case kDLTaskMessageHead: {
            if (!message->_httpParams) return;
            const net::qo::HttpParams& params = *message->_httpParams;
            const int32_t code = params.GetResponseCode();
            if (code != 200 && code != 206) {
                VLOGW("unknown rest_code %d", code);
                return;
            }
            parseCookies(message->_urlIndex, URLUtils::getDomainFromURL(task->getUrl()), params);
            _in->switching.contentLength = std::max(params.GetContentLen(), params.GetLengthFromContentRange());
            return;
        }
        case kDLTaskMessageState:
            break;
        default:
            return;
    }
    switch (message->_state) {
        case kDLTaskStateFinished:
            if (!_in->switching.parseFinished) {
                parseSwitchHlsFile(message, true);
                _in->switching.parseFinished = true;
            }
            changeSwitchState(kDLSwitchStateComparing);
            handleSwitchSourceIfNeed();
            break;
        case kDLTaskStateError:
            if (!recreateSwitchUrlTaskWhenTaskErrorIfNeeded(task->getErrorCode())) {
                onSwitchSourceFailed(7, task->getErrorCode());
            }
            break;
        case kDLTaskStateRedirect: {
            std::string target;
            if (message->_data != nullptr && message->_length > 0) {
                target.assign(reinterpret_cast<const char*>(message->_data), static_cast<size_t>(message->_length));
            }
            {
                std::lock_guard guard(_stateLock);
                _in->switching.redirUrl = target;
            }
            VLOGD("handle redirect to new url %s", URLUtils::getRedactedURL(target).c_str());
            break;
        }
        case kDLTaskStateIntercept: {
            VLOGD("kDLTaskMessageState: kDLTaskStateInterceptRequest");
            std::string text;
            if (message->_data != nullptr && message->_length > 0) {
                text.assign(reinterpret_cast<const char*>(message->_data), static_cast<size_t>(message->_length));
            }
            notifyInterceptRequest(task, text);
            break;
        }
        default:
            VLOGD("unhandled state %d", static_cast<int>(message->_state));
            break;
    }
}

int DLManager::parseSwitchHlsFile(const turbo::refcount_ptr<DLTaskMessage>& message, bool finish) {
    if (_in->switching.mediaType.load() == velora::kDLMediaTypeM3u8Vod || _in->switching.parseFinished) {
        _in->switching.parseFinished = true;
        return 0;
    }
    velora::DLHLSParserPtr parser;
    std::string base;
    {
        std::lock_guard guard(_stateLock);
        parser = _in->switching.hlsParser;
        base = _in->switching.redirUrl.empty() ? _in->switching.url : _in->switching.redirUrl;
    }
    if (!parser) return 0;
    const char* data = reinterpret_cast<const char*>(message->_data);
    const size_t size = message->_data != nullptr && message->_length > 0 ? static_cast<size_t>(message->_length) : 0;
    if (_in->switching.mediaType.load() == velora::kDLMediaTypeUnknown && size > 0) {
        _in->switching.mediaType.store(parser->probe(data, size));
        parser->setBaseUrl(base);
    }
    const int32_t type = _in->switching.mediaType.load();
    if (type == velora::kDLMediaTypeM3u8Live || type == velora::kDLMediaTypeM3u8Other) {
        std::string out;
        _in->switching.mediaType.store(finish ? parser->parseFinish(out) : parser->parse(data, size, out));
        if (!out.empty()) {
            _in->switching.parsedSize += static_cast<int64_t>(out.size());
            _in->switching.playlistChunks.push_back(std::move(out));
        }
    }
    const int32_t now = _in->switching.mediaType.load();
    if (now == velora::kDLMediaTypeFile || now == velora::kDLMediaTypeM3u8Vod) _in->switching.parseFinished = true;
    return 0;
}

void DLManager::handleSwitchSourceIfNeed() {
    VLOGD("_mediaType:%d, _in->switching.mediaType:%d, _in->switching.state:%d", hlsMediaType(),
          _in->switching.mediaType.load(), _in->switching.state.load());
    auto stateAllows = [this] {
        if (_in->switching.state.load() != kDLSwitchStateComparing) {
            VLOGW("switch state is not allow, _in->switching.state:%d", _in->switching.state.load());
            return false;
        }
        std::lock_guard guard(_stateLock);
        if (_in->switching.url.empty()) {
            VLOGW("switch task already end ");
            return false;
        }
        return true;
    };
    if (!stateAllows()) return;
    {
        std::lock_guard stop(_stopLock);
        if (!stateAllows()) return;
        changeSwitchState(kDLSwitchStateSwitching);
        _in->switching.dropTask(_stateLock);
        if (!checkNewSourceIsMatchAndReady()) {
            VLOGW("new source is not match or ready.");
            return;
        }
    }
    auto w = writer();
    const bool hasData = w && w->getDataSize(_urlIndex) >= 1;
    const bool takeVariantDirectly = _in->switching.mediaType.load() == velora::kDLMediaTypeM3u8Vod &&
                                     hlsParseFinished() && hlsMediaType() == velora::kDLMediaTypeM3u8Other;
    if (hasData && !takeVariantDirectly) {
        handleSwitchSourceNormal();
    } else {
        handleSwitchSourceDirect();
    }
}

bool DLManager::checkNewSourceIsMatchAndReady() {
    int32_t failed = 0;
    switch (_in->switching.mediaType.load()) {
        case velora::kDLMediaTypeUnknown:
            failed = 2;
            break;
        case velora::kDLMediaTypeFile:
            if (_in->switching.contentLength <= 0) failed = 6;
            break;
        case velora::kDLMediaTypeM3u8Vod:
            break;
        case velora::kDLMediaTypeM3u8Live:
            failed = 1;
            break;
        case velora::kDLMediaTypeM3u8Other: {
            velora::DLHLSParserPtr parser;
            std::string header;
            {
                std::lock_guard guard(_stateLock);
                parser = _in->switching.hlsParser;
                header = _in->switching.requestHeader;
            }
            const int32_t count = parser ? parser->getPlaylistCount() : 0;
            if (count <= 0) {
                failed = 3;
                break;
            }
            if (count > 1) {
                auto w = writer();
                const std::string bandwidth = w ? w->getBandWidth(_urlIndex) : std::string();
                const bool chosen = !bandwidth.empty() && parser->choosePlayList(bandwidth);
                VLOGD("recordBandWidth %s chooseSuccess %d", bandwidth.c_str(), chosen ? 1 : 0);
                if (!chosen) {
                    failed = 4;
                    break;
                }
            }
            const std::string variant = parser->getCurPlaylistUrl();
            if (variant.empty()) {
                failed = 5;
                break;
            }
            // The variant playlist is what gets compared: check it next.
            clearSwitchTaskInfo();
            {
                std::lock_guard guard(_stateLock);
                _in->switching.redirUrl = variant;
            }
            changeSwitchState(kDLSwitchStateRequested);
            createCheckSwitchUrlTask(variant, header);
            return false;
        }
        default:
            break;
    }
    if (failed == 0) return true;
    onSwitchSourceFailed(failed, 0);
    return false;
}

void DLManager::handleSwitchSourceDirect() {
    VLOGD("direct switch same source, _in->switching.mediaType:%d.", _in->switching.mediaType.load());
    {
        std::lock_guard guard(_dlTasksLock);
        for (const auto& task : _dlTasks) task->forceError(kSwitchForcedTaskError);
    }
    const int32_t type = _in->switching.mediaType.load();
    setHlsMediaType(type);
    auto w = writer();
    if (w) w->setMediaType(static_cast<velora::DLMediaType>(type));
    int64_t size = _in->switching.contentLength;
    if (type == velora::kDLMediaTypeM3u8Vod) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            parser = _in->switching.hlsParser;
        }
        hlsSession()->setParser(parser);
        hlsSession()->setHlsParsedSize(_in->switching.parsedSize);
        if (w && parser) {
            w->resetUrlIndex(_urlIndex);
            w->setHlsURLs(parser->getSegmentUrls());
            w->notifyProbeM3u8MediaType();
        }
        fillSwitchHlsData();
        size = _in->switching.parsedSize;
    }
    setHlsParseFinished(_in->switching.parseFinished);
    if (w) w->setFileSize(_urlIndex, size);
    updateContentLength();
    switchToNewSource();
}

void DLManager::handleSwitchSourceNormal() {
    const int32_t current = hlsMediaType();
    const int32_t next = _in->switching.mediaType.load();
    switch (current) {
        case velora::kDLMediaTypeUnknown:
            if (!hlsParseFinished()) {
                changeSwitchState(kDLSwitchStateComparing);
            } else {
                onSwitchSourceFailed(13, 0);
            }
            return;
        case velora::kDLMediaTypeFile: {
            if (next != velora::kDLMediaTypeFile) {
                onSwitchSourceFailed(9, 0);
                return;
            }
            auto w = writer();
            const int64_t cached = w ? w->getFileSize(_urlIndex) : 0;
            if (_in->switching.contentLength >= 1 && _in->switching.contentLength == cached) {
                switchToNewSource();
            } else {
                onSwitchSourceFailed(11, 0);
            }
            return;
        }
        case velora::kDLMediaTypeM3u8Vod: {
            velora::DLHLSParserPtr mine;
            velora::DLHLSParserPtr theirs;
            {
                std::lock_guard guard(_stateLock);
                mine = hlsParser();
                theirs = _in->switching.hlsParser;
            }
            if (!mine || !theirs) {
                onSwitchSourceFailed(10, 0);
                return;
            }
            VLOGD(
                "kDLMediaTypeM3u8 _mediaType %d _in->switching.mediaType %d getTotalDurationMs %d %d segmentCount %d "
                "%d",
                current, next, mine->getTotalDurationMs(), theirs->getTotalDurationMs(), mine->segmentCount(),
                theirs->segmentCount());
            if (current != next) {
                onSwitchSourceFailed(9, 0);
                return;
            }
            if (mine->getTotalDurationMs() == theirs->getTotalDurationMs() &&
                mine->segmentCount() == theirs->segmentCount() && mine->getKeyMethod() == theirs->getKeyMethod() &&
                mine->getPlaylistCount() == theirs->getPlaylistCount()) {
                VLOGD("switchToNewSource");
                switchToNewSource();
            } else {
                onSwitchSourceFailed(10, 0);
            }
            return;
        }
        case velora::kDLMediaTypeM3u8Live:
            if (!hlsParseFinished()) {
                changeSwitchState(kDLSwitchStateComparing);
            } else {
                onSwitchSourceFailed(12, 0);
            }
            return;
        case velora::kDLMediaTypeM3u8Other:
            changeSwitchState(kDLSwitchStateComparing);
            return;
        default:
            return;
    }
}

void DLManager::switchToNewSource() {
    auto w = writer();
    if (_in->switching.mediaType.load() == velora::kDLMediaTypeM3u8Vod) {
        VLOGD("setSwitchUrlList");
        velora::DLHLSParserPtr mine;
        velora::DLHLSParserPtr theirs;
        {
            std::lock_guard guard(_stateLock);
            mine = hlsParser();
            theirs = _in->switching.hlsParser;
        }
        if (mine && theirs && mine.get() != theirs.get()) mine->updateUrlsWithSwitchParser(theirs);
        if (w) {
            w->cleanDataAndDeleteFile(_urlIndex);
            w->notifyProbeM3u8MediaType();
        }
        hlsSession()->setHlsParsedSize(_in->switching.parsedSize);
        if (w) w->setFileSize(_urlIndex, _in->switching.parsedSize);
        fillSwitchHlsData();
        if (w && mine) w->setHlsURLs(mine->getSegmentUrls());
    } else if (getRunningTaskCount() < 2) {
        std::lock_guard guard(_dlTasksLock);
        for (const auto& task : _dlTasks) task->forceError(kSwitchForcedTaskError);
    }
    if (w) {
        w->setSwitchUrl(_urlIndex, getMainRequestUrl());
        // The request headers of a switch may carry credentials: kept in
        // memory for this manager only, never in the cache index.
        w->setSwitchUrlHeader(_urlIndex, "");
    }
    {
        std::lock_guard guard(_stateLock);
        _in->switching.header = _in->switching.requestHeader;
    }
    auto provider = getDownloadInfoProvider();
    if (provider && std::atoi(provider->getSettingOption("rw.instance.switch_same_source_imm").c_str()) == 1) {
        std::lock_guard guard(_dlTasksLock);
        for (const auto& task : _dlTasks) task->forceError(kSwitchForcedTaskError);
    }
    if (w) w->updateMemoryMode(false);
    switchDLSchedulerIfNeeded();
    if (isSchedulePausedByError()) {
        resumeSchedulerPausedByError();
    } else {
        startDLSchedulerTimer();
    }
    onSwitchSourceSuccessful();
}

void DLManager::fillSwitchHlsData() {
    auto w = writer();
    if (!w) return;
    int64_t offset = 0;
    for (const auto& chunk : _in->switching.playlistChunks) {
        DLTaskMessage message;
        message._type = kDLTaskMessageData;
        message._state = kDLTaskStateDownloading;
        message._urlIndex = _urlIndex;
        message._position = offset;
        message._length = static_cast<int64_t>(chunk.size());
        message._data = static_cast<uint8_t*>(std::malloc(chunk.size()));
        if (message._data == nullptr) return;
        std::memcpy(message._data, chunk.data(), chunk.size());
        w->handleDLTaskMessage(message, false);
        offset += static_cast<int64_t>(chunk.size());
    }
}

void DLManager::clearSwitchTaskInfo() {
    _in->switching.dropTask(_stateLock);
    {
        std::lock_guard guard(_stateLock);
        _in->switching.hlsParser = velora::DLHLSParserPtr(new velora::DLHLSParser());
        _in->switching.redirUrl.clear();
    }
    _in->switching.mediaType.store(velora::kDLMediaTypeUnknown);
    _in->switching.parsedSize = 0;
    _in->switching.contentLength = -1;
    _in->switching.parseFinished = false;
    _in->switching.playlistChunks.clear();
}

void DLManager::onSwitchSourceSuccessful() {
    VLOGD("onSwitchSourceSuccessful");
    changeSwitchState(kDLSwitchStateSucceeded);
    _in->switching.playlistChunks.clear();
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self] { self->_onDLEvent(velora::DLEventSwitchSourceSucceeded, nullptr, -1); });
    if (!_in->switching.autoSwitchedM3u8Url.load()) {
        _taskQueue.post(TURBO_HERE, [self] { self->_onInfo(DLInfoMsgSwitchSourceResult, 1, 0, ""); });
    }
}

void DLManager::onSwitchSourceFailed(int32_t type, int32_t code) {
    VLOGD("failedType:%d", type);
    changeSwitchState(kDLSwitchStateFailed);
    _in->switching.dropTask(_stateLock);
    _in->switching.playlistChunks.clear();
    _in->switching.failedType.store(type);
    _in->switching.failedCode.store(type == 7 ? code : type);
    auto self = weak_from_this().lock();
    if (!_in->switching.autoSwitchedM3u8Url.load()) {
        if (self) _taskQueue.post(TURBO_HERE, [self] { self->_onInfo(DLInfoMsgSwitchSourceResult, 0, 0, ""); });
        return;
    }
    // An automatic switch falls back on the cached origin's own segment URLs.
    if (hlsMediaType() == velora::kDLMediaTypeM3u8Vod) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            parser = hlsParser();
        }
        auto w = writer();
        if (w && parser) w->setHlsURLs(parser->getSegmentUrls());
    }
    switchDLSchedulerIfNeeded();
    startDLSchedulerTimer();
}

bool DLManager::recreateSwitchUrlTaskWhenTaskErrorIfNeeded(int32_t code) {
    if (!_in->switching.autoSwitchedM3u8Url.load()) return false;
    if (!velora::NetworkUtil::isNoNetworkError(code)) {
        int32_t retries = 0;
        {
            std::lock_guard guard(_stateLock);
            retries = ++_in->switching.retryCount;
        }
        if (retries >= getMaxContinuousTaskErrorCount(velora::kDLMediaTypeUnknown, _maxTaskCount.load())) {
            return false;
        }
    }
    clearSwitchTaskInfo();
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

void DLManager::checkIfTaskConnectTimeExceedSwitchSameSourceConfig(int32_t taskId, int32_t redirectCount) {
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest;
    {
        std::lock_guard guard(_stateLock);
        suggest = _suggestSwitchSameSourceManager;
    }
    if (!suggest) return;
    const int64_t limitUs = suggest->getSuggestSwitchSourceConnectTimeUs();
    auto self = weak_from_this().lock();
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
        if (found && found->isConnecting() && found->getRedirectCount() == redirectCount) {
            suggest->suggestSwitchSourceIfNeeded(velora::SuggestSwitchSameSourceManager::kReasonSlowConnection,
                                                 found->getConnectingTimeUs());
        }
    });
}

void DLManager::switchUrlWhenTsErrorIfNeeded(int32_t code) {
    if (!_in->switching.autoSwitchedM3u8Url.load() || _in->switching.state.load() != kDLSwitchStateFailed ||
        code < 400 || code >= 600 || _in->switching.segmentErrorSwitchDone) {
        return;
    }
    _in->switching.segmentErrorSwitchDone = true;
    std::string url;
    {
        std::lock_guard guard(_stateLock);
        url = _in->switching.url;
    }
    VLOGD("switch again after segment error %d", code);
    switchSameSource(url, {}, {}, false, true, false);
}

bool DLManager::tryChangeUrlWhenErrorIfNeeded(int32_t) {
    auto provider = getDownloadInfoProvider();
    if (provider && provider->getDownloadUserRetryCount() != 0) return false;
    if (tryChangeRedirectUrl()) return true;
    return tryChangeToHttpsUrl();
}

bool DLManager::tryChangeRedirectUrl() {
    {
        std::lock_guard guard(_stateLock);
        if (_in->switching.redirectFallbackTried || _recordedRedirectUrl.empty()) return false;
        _in->switching.redirectFallbackTried = true;
        _redirUrl = _configIsPreferRedirectUrl.load() ? std::string() : _recordedRedirectUrl;
    }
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
        if (!URLUtils::isHttpUrl(_url)) return false;
        std::string url = _url;
        _in->switching.httpsUrl = URLUtils::convertHttpUrlToHttpsUrl(url);
        _in->switching.httpsFallbackUsed.store(true);
    }
    handleTriggerSchedule(0);
    return true;
}

}  // namespace dl
