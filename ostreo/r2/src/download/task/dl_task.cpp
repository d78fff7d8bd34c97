#include "ostreo/r2/src/download/task/dl_task.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"
#include "ostreo/r2/src/download/net/front/request_router.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/download/utils/util.h"
#include "ostreo/turbo/log.h"

namespace dl {

const char* const DLTask::FLOW_CONTROL_EXTRA_KEY_POSITION = "pos";
const char* const DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX = "idx";
const char* const DLTask::FLOW_CONTROL_EXTRA_KEY_QUEUED_SIZE = "q_size";
const char* const DLTask::FLOW_CONTROL_EXTRA_KEY_TS_NO = "ts_no";

namespace {

std::atomic<int32_t> sId{0};
// 0 not yet known, 1 supported, 2 not supported.
std::atomic<int32_t> sSupportTakeOverInflateHttpBody{0};

DLTaskEnv resolveTaskEnv(DLTaskEnv env) {
    if (!env.createRequest) {
        env.createRequest = [](const std::string& url, bool fromRedirect) {
            // A server-given URL goes through the front's remote rules too.
            return fromRedirect ? net::qo::CreateRequestFrom(net::qo::UrlOrigin::kFromRemote, url.c_str())
                                : net::qo::NetManagerAdapter::Instance().CreateRequest(url.c_str());
        };
    }
    if (!env.clock) env.clock = turbo::steadyClock();
    if (!env.looper) env.looper = turbo::Looper::defaultLooper();
    return env;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Offset of the line "name:" in the block (name at a line start, any case),
// or npos.
size_t findHeaderLine(const std::string& headers, const std::string& name) {
    const std::string lowered = lowerAscii(headers);
    const std::string key = lowerAscii(name);
    size_t lineStart = 0;
    while (lineStart < lowered.size()) {
        if (lowered.compare(lineStart, key.size(), key) == 0) {
            size_t p = lineStart + key.size();
            while (p < lowered.size() && (lowered[p] == ' ' || lowered[p] == '\t')) ++p;
            if (p < lowered.size() && lowered[p] == ':') return lineStart;
        }
        const size_t next = lowered.find('\n', lineStart);
        if (next == std::string::npos) break;
        lineStart = next + 1;
    }
    return std::string::npos;
}

bool isSensitiveHeaderName(const std::string& name) {
    const std::string lowered = lowerAscii(turbo::util::trim(name));
    return lowered == "authorization" || lowered == "cookie" || lowered == "proxy-authorization";
}

// The header block as it may be logged: the values of credentials hidden.
std::string redactHeaderBlockForLog(const std::string& headers) {
    std::string out;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        const size_t lineEnd = end == std::string::npos ? headers.size() : end + 1;
        const std::string line = headers.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && isSensitiveHeaderName(line.substr(0, colon))) {
            out += line.substr(0, colon + 1) + " <redacted>";
            if (line.ends_with("\r\n")) {
                out += "\r\n";
            } else if (line.ends_with("\n")) {
                out += "\n";
            }
        } else {
            out += line;
        }
        start = lineEnd;
    }
    return out;
}

std::string upperHttpMethod(std::string method) {
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return method;
}

bool hasHttpScheme(const std::string& url) {
    const std::string lowered = lowerAscii(url.substr(0, 8));
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

}  // namespace

DLTask::DLTask(DLTaskOptions options, DLTaskEnv env)
    : _env(resolveTaskEnv(std::move(env))),
      _clock(_env.clock),
      _taskId(sId.fetch_add(1) + 1),
      _originUrl(options.url),
      _index(std::move(options.index)),
      _headers(std::move(options.headers)),
      _method(upperHttpMethod(std::move(options.method))),
      _postBody(std::move(options.postBody)),
      _rangeStart(options.rangeStart),
      _rangeEnd(options.rangeEnd),
      _maxRetryCount(options.maxRetryCount),
      _segmentNumber(options.segmentNumber),
      _proxyUrl(std::move(options.proxyUrl)),
      _useProxy(std::move(options.useProxy)),
      _preResolvedAddresses(std::move(options.preResolvedAddresses)),
      _ifRange(std::move(options.ifRange)),
      _curUrl(std::move(options.url)),
      _curPosition(std::max<int64_t>(options.rangeStart, 0)),
      _curHttpPosition(std::max<int64_t>(options.rangeStart, 0)),
      _processingPosition(std::max<int64_t>(options.rangeStart, 0)),
      _lastProcessedByte(std::max<int64_t>(options.rangeStart, 0) - 1),
      _lastActiveTimeMs(_clock->nowUs() / 1000),
      _speedCalculator(10000, _clock),
      _taskQueue(_env.looper) {
    _taskQueue.start();
}

DLTask::~DLTask() {
    VLOGD("this:%p, _is_running:%d", static_cast<void*>(this), _isRunning.load() ? 1 : 0);
    _taskQueue.detachFromLooper(TURBO_HERE);
    destroyRequest();
    for (const BurstChunk& chunk : _burstChunks) std::free(chunk.data);
    std::lock_guard lock(_listenerMutex);
    releaseHeldBytesLocked();
}

void DLTask::setListener(std::shared_ptr<DLTaskListener> listener) {
    std::shared_ptr<DLTaskListener> old;
    std::lock_guard lock(_listenerMutex);
    releaseHeldBytesLocked();
    old = std::exchange(_listener, std::move(listener));
}

void DLTask::setFlowController(FlowControlInterface* controller) {
    std::lock_guard lock(_flowControlMutex);
    _flowController = controller;
}

void DLTask::setFlowControlExtra(const std::string& key, const std::string& value) {
    std::lock_guard lock(_flowControlMutex);
    _flowControlExtras[key] = value;
}

void DLTask::enableByteBuffer(size_t capacity, int32_t maxDelayMs) {
    std::call_once(_byteBufferOnce, [&] {
        _byteBuffer = std::make_unique<DLTaskByteBufferController>(
            capacity, maxDelayMs, std::weak_ptr<DLTaskByteBufferControllerListener>(weak_from_this()), &_taskQueue,
            _clock);
        _byteBufferRaw.store(_byteBuffer.get());
    });
}

std::string DLTask::getUrl() const {
    std::lock_guard lock(_textMutex);
    return _curUrl;
}

std::string DLTask::getRedirectUrl() const {
    std::lock_guard lock(_textMutex);
    return _redirectUrl;
}

std::string DLTask::getErrorString() const {
    std::lock_guard lock(_textMutex);
    return _errorString;
}

std::string DLTask::getMetric10Text() const {
    std::lock_guard lock(_textMutex);
    return _metric10Text;
}

std::string DLTask::getContentEncoding() const {
    std::lock_guard lock(_textMutex);
    return _contentEncoding;
}

std::shared_ptr<net::qo::IRequest> DLTask::currentRequest() const {
    std::lock_guard lock(_requestMutex);
    return _request;
}

std::shared_ptr<DLTaskListener> DLTask::currentListener() const {
    std::lock_guard lock(_listenerMutex);
    return _listener;
}

int64_t DLTask::readEndPosition() const {
    const int64_t soft = _softRangeEnd.load();
    if (_rangeEnd == -1) return soft;
    if (soft >= 0 && soft < _rangeEnd) return soft;
    return _rangeEnd;
}

bool DLTask::isInSpeedControl() const { return _paused.load() || _waitingForFlowControl.load(); }

void DLTask::addOrReplaceHeader(std::string& headers, const std::string& name, const std::string& value) {
    if (name.empty()) return;
    const size_t line = findHeaderLine(headers, name);
    if (line == std::string::npos) {
        headers += name + ": " + value + "\r\n";
        return;
    }
    const size_t colon = headers.find(':', line);
    size_t valueEnd = headers.find("\r\n", colon);
    if (valueEnd == std::string::npos) valueEnd = headers.size();
    headers.replace(colon + 1, valueEnd - colon - 1, " " + value);
}

void DLTask::addHeaderIfNotExists(std::string& headers, const std::string& name, const std::string& value) {
    if (name.empty()) return;
    if (findHeaderLine(headers, name) != std::string::npos) return;
    headers += name + ": " + value + "\r\n";
}

int DLTask::start() {
    _isRunning.store(true);
    const std::string url = getUrl();
    const std::string host = URLUtils::getDomainFromURL(url);
    if (InterceptRequestHostListManager::getInstance().shouldIntercept(host)) {
        notifyInterceptRequest(url);
        return kDLTaskErrorIntercepted;
    }
    const int ret = start_download(_rangeStart);
    if (ret != 0) {
        notifyHttpErrorState(ret, "");
        return ret;
    }
    return 0;
}

// The steps of start_download, in the order they run.
enum class DLTaskStartStep : int32_t {
    kComposeHeaders,
    kResolveProxy,
    kAttachRequest,
    kConfigureRequest,
    kSend,
    kSent,
    kFailed,
};

struct DLTask::DownloadStart {
    int64_t start = -1;
    std::string url{};
    std::string headers{};
    // The first byte asked for, -1 for none.
    int64_t requestedStart = -1;
    std::string proxyUrl{};
    std::shared_ptr<net::qo::IRequest> request{};
    // The answer of a failed start.
    int error = 0;
};

// One request per call, built in named steps; a step answers the next one.
int DLTask::start_download(int64_t start) {
    _startTimeUs.store(nowUs());
    DownloadStart run{.start = start, .url = getUrl(), .headers = _headers};
    DLTaskStartStep step = DLTaskStartStep::kComposeHeaders;
    for (;;) {
        switch (step) {
            case DLTaskStartStep::kComposeHeaders:
                step = startComposeHeaders(run);
                break;
            case DLTaskStartStep::kResolveProxy:
                step = startResolveProxy(run);
                break;
            case DLTaskStartStep::kAttachRequest:
                step = startAttachRequest(run);
                break;
            case DLTaskStartStep::kConfigureRequest:
                step = startConfigureRequest(run);
                break;
            case DLTaskStartStep::kSend:
                run.request->Start(shared_from_this());
                step = DLTaskStartStep::kSent;
                break;
            case DLTaskStartStep::kSent:
                return 0;
            case DLTaskStartStep::kFailed:
                return run.error;
        }
    }
}

DLTaskStartStep DLTask::startComposeHeaders(DownloadStart& run) {
    std::string& headers = run.headers;
    {
        std::lock_guard lock(_listenerMutex);
        if (_listener && _listener->shouldHandleDLTaskPreStart()) {
            std::map<std::string, std::string> parsed;
            size_t from = 0;
            while (from <= headers.size()) {
                size_t end = headers.find("\r\n", from);
                if (end == std::string::npos) end = headers.size();
                const std::string piece = headers.substr(from, end - from);
                if (!piece.empty()) {
                    const size_t colon = piece.find(':');
                    if (colon == std::string::npos) {
                        VLOGW("invalid http header:%s", piece.c_str());
                    } else {
                        parsed[turbo::util::trim(piece.substr(0, colon))] = turbo::util::trim(piece.substr(colon + 1));
                    }
                }
                from = end + 2;
            }
            parsed["key_url"] = run.url;
            std::map<std::string, std::string> extra;
            _listener->onDLTaskPreStart(parsed, extra);
            for (const auto& [name, value] : extra) addOrReplaceHeader(headers, name, value);
        }
    }

    const int64_t start = run.start;
    const int64_t end = _rangeEnd;
    const int64_t readBytes = _readBytes.load();
    if (start < 1 && _allowGzip.load()) {
        if (start != -1 && end >= 1) {
            run.requestedStart = start + readBytes;
            headers += "Range: bytes=" + std::to_string(run.requestedStart) + "-" + std::to_string(end) + "\r\n";
        }
    } else if (start != -1) {
        run.requestedStart = start + readBytes;
        headers += "Range: bytes=" + std::to_string(run.requestedStart) + "-" + (end == -1 ? "" : std::to_string(end)) +
                   "\r\n";
    }

    // A resumed range must come from the version already cached: a server
    // that replaced the file answers with the whole new one instead.
    if (run.requestedStart > 0 && !_ifRange.empty()) addOrReplaceHeader(headers, "If-Range", _ifRange);
    addHeaderIfNotExists(headers, "Accept-Language", "*");
    addOrReplaceHeader(headers, "Accept-Encoding", _allowGzip.load() ? "gzip" : "identity");

    if (turbo::logLevelAdmits(turbo::kLogDebug)) {
        VLOGD("%p, range_start:%lli, _readBytes:%lld, start_download:%s headers\n %s", static_cast<void*>(this),
              static_cast<long long>(run.requestedStart), static_cast<long long>(readBytes),
              URLUtils::getRedactedURL(run.url).c_str(), redactHeaderBlockForLog(headers).c_str());
    }
    return DLTaskStartStep::kResolveProxy;
}

DLTaskStartStep DLTask::startResolveProxy(DownloadStart& run) {
    run.proxyUrl = _proxyUrl;
    if (_useProxy != "1") return DLTaskStartStep::kAttachRequest;
    net::qo::ns_proxy_info info;
    info.url = run.url;
    {
        std::lock_guard lock(_listenerMutex);
        if (_listener) _listener->requestProxyInfo(&info);
    }
    if (info.type == net::qo::kProxyTypeHttp) {
        run.proxyUrl = "http://" + info.host + ":" + std::to_string(info.port);
        _proxyUsed.store(true);
        if (!info.extraHeaders.empty()) run.headers += info.extraHeaders;
    } else {
        _proxyUsed.store(false);
    }
    return DLTaskStartStep::kAttachRequest;
}

DLTaskStartStep DLTask::startAttachRequest(DownloadStart& run) {
    auto request = _env.createRequest(run.url, !getRedirectUrl().empty());
    bool stopped = false;
    {
        // A redirect or a 202 retry racing with stop() must not leave a
        // request behind that nobody destroys.
        std::lock_guard lock(_requestMutex);
        stopped = _stopped.load();
        if (!stopped) {
            _request = request;
            _requestDestroyed = false;
        }
    }
    if (stopped) {
        if (request) request->DestroyRequest();
        run.error = kDLTaskErrorNotRunning;
        return DLTaskStartStep::kFailed;
    }
    if (!request) {
        VLOGE("request is NULL");
        run.error = kDLTaskErrorNoRequest;
        return DLTaskStartStep::kFailed;
    }
    run.request = std::move(request);
    return DLTaskStartStep::kConfigureRequest;
}

DLTaskStartStep DLTask::startConfigureRequest(DownloadStart& run) {
    const auto& request = run.request;
    const std::string& url = run.url;
    if (_allowGzip.load() && checkSupportTakeOverInflateHttpBody()) {
        request->SetLoadFlagExt(net::qo::kLoadFlagRawGzipBody);
        _takeOverInflate.store(true);
    }

    if (_method == "POST") {
        request->SetHttpMethod("POST");
        if (!_postBody.empty()) request->SetRequestParams(net::qo::RequestParamsType::kPostBody, _postBody);
    } else if (_method != "GET") {
        VLOGE("unsupported http method %s", _method.c_str());
    }

    if (URLUtils::isCachedFileUrl(url) || URLUtils::isLocalFileUrl(url)) {
        int fd = 0;
        {
            std::lock_guard lock(_listenerMutex);
            if (_listener) fd = _listener->requestCachedFD(url);
        }
        if (fd > 0) request->SetRequestParams(net::qo::RequestParamsType::kFileDescriptor, int64_t{fd});
    }
    request->SetRequestParams(net::qo::RequestParamsType::kProxy, run.proxyUrl);
    request->AddHeaders(run.headers);
    request->SetRequestParams(net::qo::RequestParamsType::kMaxRetryCount, int64_t{_maxRetryCount});
    if (run.requestedStart >= 0) {
        request->SetRequestParams(net::qo::RequestParamsType::kRangeStart, run.requestedStart);
    }
    if (_rangeEnd >= 0) request->SetRequestParams(net::qo::RequestParamsType::kRangeEnd, _rangeEnd);

    const std::string host = URLUtils::getDomainFromURL(url);
    const std::string record = PreDnsRecordManager::getInstance().getPreDnsRecord(host);
    if (!record.empty()) {
        VLOGD("use host:%s preDnsRecord:%s", host.c_str(), record.c_str());
        request->AddPreResolveDns(host, record);
    } else {
        request->AddPreResolveDns(host, _preResolvedAddresses);
    }
    return DLTaskStartStep::kSend;
}

bool DLTask::checkSupportTakeOverInflateHttpBody() {
    if (_env.isFeatureSupported) {
        // An injected check is asked every time (tests switch it).
        return (zlibCompileFlags() & 0x20000) == 0 && _env.isFeatureSupported(net::qo::NetFeatureType::kRawGzipBody);
    }
    int32_t known = sSupportTakeOverInflateHttpBody.load();
    if (known == 0) {
        const bool supported =
            (zlibCompileFlags() & 0x20000) == 0 &&
            net::qo::NetManagerAdapter::Instance().IsFeatureSupported(net::qo::NetFeatureType::kRawGzipBody);
        known = supported ? 1 : 2;
        sSupportTakeOverInflateHttpBody.store(known);
    }
    return known == 1;
}

int DLTask::restart() {
    if (!_isRunning.load()) {
        VLOGD("not running, exit.");
        return kDLTaskErrorNotRunning;
    }
    destroyRequest();
    reinit();
    return start_download(_curHttpPosition.load());
}

void DLTask::reinit() {
    // Bytes of the request given up are fetched again from the new start.
    dropBurst();
    _curPosition.store(std::max<int64_t>(_rangeStart, 0));
    _curHttpPosition.store(std::max<int64_t>(_rangeStart, 0));
    _state.store(kDLTaskStateConnecting);
}

void DLTask::pause(bool paused, velora::DLTaskPauseReason reason) {
    if (paused) {
        _paused.store(true);
        _pauseReason.store(reason);
        VLOGD("paused.");
        if (auto request = currentRequest()) request->Pause();
        _readStartTimeMs.store(-1);
        return;
    }
    if (!_paused.load()) return;
    _paused.store(false);
    const int64_t now = nowMs();
    _readStartTimeMs.store(now);
    if (_pauseReason.load() == velora::kDLTaskPauseReasonControl) _resumeTimeMs.store(now);
    readData(false);
}

bool DLTask::readData(bool fromNotify) {
    std::shared_ptr<net::qo::IRequest> request;
    bool read = false;
    {
        std::lock_guard lock(_flowControlMutex);
        if (fromNotify) _waitingForFlowControl.store(false);
        request = currentRequest();
        if (!request || _paused.load() || _state.load() != kDLTaskStateDownloading) return false;
        if (_flowController == nullptr) {
            read = true;
        } else {
            // The burst's bytes count as delivered: the next ones go behind them.
            const auto burst = static_cast<int64_t>(_burstSize.load());
            _flowControlExtras[FLOW_CONTROL_EXTRA_KEY_POSITION] = std::to_string(_curPosition.load() + burst);
            if (_waitingForFlowControl.load()) return false;
            int64_t queued = 0;
            if (!obtainQueuedDataSize(queued)) return false;
            // The queued size holds the burst: every task's, this one's too.
            auto* buffer = _byteBufferRaw.load();
            const int64_t buffered = buffer != nullptr ? static_cast<int64_t>(buffer->bufferedSize()) : 0;
            _flowControlExtras[FLOW_CONTROL_EXTRA_KEY_QUEUED_SIZE] = std::to_string(queued + buffered);
            _flowControlExtras[FLOW_CONTROL_EXTRA_KEY_TS_NO] = std::to_string(_segmentNumber);
            std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = weak_from_this().lock();
            // Room for the most one read can bring: a grant that a read
            // overran would push the memory cache past its limit, which
            // drops bytes not yet written, to be fetched again.
            constexpr int64_t kReadRoom = std::max<int64_t>(65536, net::qo::IRequest::kLargestReadBytes);
            if (_flowController->queryTokens(kReadRoom, kReadRoom, _flowControlExtras, receiver) > 0) {
                _waitingForFlowControl.store(false);
                read = true;
            } else {
                request->Pause();
                _waitingForFlowControl.store(true);
                flushByteBuffer();
                flushBurst();
            }
        }
    }
    if (read) request->ReadData();
    return read;
}

void DLTask::onNotify() {
    readData(true);
    if (_byteBufferRaw.load() != nullptr && shouldCallbackDataAsSoonAsPossible()) flushByteBuffer();
}

void DLTask::flushByteBuffer() {
    if (auto* buffer = _byteBufferRaw.load()) buffer->flush();
}

bool DLTask::obtainQueuedDataSize(int64_t& size) {
    std::lock_guard lock(_listenerMutex);
    if (!_listener) return false;
    size = _listener->getQueuedDataSize();
    return true;
}

void DLTask::stop() {
    _stopped.store(true);
    pause(true, velora::kDLTaskPauseReasonNone);
    _isRunning.store(false);
    std::shared_ptr<DLTaskListener> old;
    {
        std::lock_guard lock(_listenerMutex);
        releaseHeldBytesLocked();
        old = std::move(_listener);
    }
    {
        std::lock_guard lock(_flowControlMutex);
        _flowController = nullptr;
    }
    destroyRequest();
    _taskQueue.detachFromLooper(TURBO_HERE);
}

void DLTask::destroyRequest() {
    std::shared_ptr<net::qo::IRequest> request;
    {
        std::lock_guard lock(_requestMutex);
        if (!_request || _requestDestroyed) return;
        _requestDestroyed = true;
        request = _request;
    }
    if (_forceStatReport.load()) {
        const bool supported =
            _env.isFeatureSupported
                ? _env.isFeatureSupported(net::qo::NetFeatureType::kForceStatReport)
                : net::qo::NetManagerAdapter::Instance().IsFeatureSupported(net::qo::NetFeatureType::kForceStatReport);
        if (supported) {
            VLOGI("will force reporting net statistics");
            request->SetLoadFlagExt(net::qo::kLoadFlagForceStatReport);
        }
    }
    request->DestroyRequest();
}

void DLTask::forceError(int32_t error) { notifyHttpErrorState(error, ""); }

void DLTask::notifyHttpErrorState(int32_t code, const std::string& message) {
    VLOGW("errorCode %d", code);
    // Bytes that came before the error go before it.
    flushBurst();
    _state.store(kDLTaskStateError);
    _isRunning.store(false);
    _errorCode.store(code);
    {
        std::lock_guard lock(_textMutex);
        _errorString = message;
    }
    postState(kDLTaskStateError, code);
}

void DLTask::notifyInterceptRequest(const std::string& url) {
    _state.store(kDLTaskStateIntercept);
    _isRunning.store(false);
    _errorCode.store(kDLTaskErrorIntercepted);
    postPayload(kDLTaskMessageState, kDLTaskStateIntercept, kDLTaskErrorIntercepted, url.data(), url.size());
}

void DLTask::dispatchDLTaskMessage(const turbo::refcount_ptr<DLTaskMessage>& message) {
    std::shared_ptr<DLTask> self = weak_from_this().lock();
    if (!self) return;
    std::lock_guard lock(_listenerMutex);
    if (_listener) _listener->postDLTaskMessage(self, message);
}

void DLTask::dispatchDLTaskMessages(const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages) {
    std::shared_ptr<DLTask> self = weak_from_this().lock();
    if (!self) return;
    std::lock_guard lock(_listenerMutex);
    if (_listener) _listener->postDLTaskMessages(self, messages);
}

void DLTask::postState(DLTaskStateType state, int64_t position) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageState;
    message->_state = state;
    message->_urlIndex = _index;
    message->_position = position;
    dispatchDLTaskMessage(message);
}

void DLTask::postPayload(DLTaskMessageType type, DLTaskStateType state, int64_t position, const void* data,
                         size_t size) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = type;
    message->_state = state;
    message->_urlIndex = _index;
    message->_position = position;
    auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) {
        message->_type = kDLTaskMessageInvalid;
    } else {
        if (size > 0) std::memcpy(copy, data, size);
        message->_data = copy;
        message->_length = static_cast<int64_t>(size);
    }
    dispatchDLTaskMessage(message);
}

bool DLTask::checkIsInterrupted() {
    _lastActiveTimeMs.store(nowMs());
    if (_isRunning.load()) return false;
    _paused.store(true);
    VLOGD("_is_running %d paused.", 0);
    return true;
}

bool DLTask::isRedirectTargetAllowed(const std::string& target) const {
    // A server must not send an http(s) task to a local file or another
    // scheme's handler.
    if (!hasHttpScheme(getUrl())) return true;
    return hasHttpScheme(target);
}

void DLTask::OnRedirectReceived(net::qo::IRequest& /*request*/, const net::qo::IResponse& /*response*/,
                                const std::string& newLocation, int32_t /*statusCode*/) {
    if (checkIsInterrupted()) return;
    _state.store(kDLTaskStateRedirect);
    const int32_t count = _redirectCount.fetch_add(1);
    if (count >= kDLTaskMaxRedirectCount) {
        VLOGE("error too many redirections");
        notifyHttpErrorState(kDLTaskErrorTooManyRedirects, "");
        return;
    }
    std::string target;
    target.reserve(newLocation.size());
    for (char c : newLocation) {
        if (c == ' ') {
            target += "%20";
        } else {
            target += c;
        }
    }
    if (!URLUtils::isFullURL(target)) {
        target = URLUtils::makeFullURL(target, getUrl());
        VLOGD("redir url is relative, to make full url: %s", URLUtils::getRedactedURL(target).c_str());
    }
    if (!isRedirectTargetAllowed(target)) {
        VLOGE("redirect to a refused scheme: %s", URLUtils::getRedactedURL(target).c_str());
        notifyHttpErrorState(kDLTaskErrorTooManyRedirects, "redirect to a refused scheme");
        return;
    }
    {
        std::lock_guard lock(_textMutex);
        _curUrl = target;
        _redirectUrl = target;
    }
    if (InterceptRequestHostListManager::getInstance().shouldIntercept(URLUtils::getDomainFromURL(target))) {
        notifyInterceptRequest(target);
        return;
    }
    VLOGD("redir count:%d, REDIRECT to:%s, MAX_REDIR_COUNT:%d", count + 1, URLUtils::getRedactedURL(target).c_str(),
          kDLTaskMaxRedirectCount);
    _generation.fetch_add(1);
    postPayload(kDLTaskMessageState, kDLTaskStateRedirect, 0, target.data(), target.size());
    const int ret = restart();
    // A request that cannot be made must end the task, not leave it waiting.
    if (ret != 0 && ret != kDLTaskErrorNotRunning) notifyHttpErrorState(ret, "");
}

void DLTask::OnCanceled() {
    checkIsInterrupted();
    VLOGD("this:%p, _state:%d, _is_running:%d", static_cast<void*>(this), static_cast<int>(_state.load()),
          _isRunning.load() ? 1 : 0);
}

}  // namespace dl
