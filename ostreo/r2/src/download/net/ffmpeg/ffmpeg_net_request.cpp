/*
 * Carries one HTTP request through the URL layer on a task loop of its own. Start posts the
 * connect, which ends in a response, a redirect, an error or a cancel told to the delegate; each
 * ReadData then asks for a further block until the body ends. The URL layer calls back through
 * process-wide hooks, which find their request by the weak pointer in the connection's opaque. An
 * atomic read state and a destroy flag let other threads break off a blocking call, and
 * DestroyRequest leaves the closing to the stop pool.
 */
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

extern "C" {
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_response.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_context_pool.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/velora_env.h"

namespace net::qo {

static_assert(urllayer::kUrlMaxBlock <= IRequest::kLargestReadBytes, "a read may hand over a whole block");

namespace {

std::mutex gNetRequestHookMutex;
// Never destroyed, so a lookup still running during exit finds it intact.
FFmpegNetRequest::DnsFetcher& gNetRequestDnsFetcher = *new FFmpegNetRequest::DnsFetcher();
// Null selects the process-wide pool.
std::atomic<FFmpegUrlContextPool*> gNetRequestTestPool{nullptr};

FFmpegUrlContextPool& netRequestPool() {
    FFmpegUrlContextPool* pool = gNetRequestTestPool.load();
    return pool != nullptr ? *pool : FFmpegUrlContextPool::getInstance();
}

// Hands out a copy, so the fetcher runs with no lock held and may be replaced during a lookup.
FFmpegNetRequest::DnsFetcher netRequestDnsFetcher() {
    std::lock_guard lock(gNetRequestHookMutex);
    return gNetRequestDnsFetcher;
}

int64_t netRequestNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Other 3xx answers, such as 304, go to the delegate as ordinary responses.
bool netRequestIsRedirect(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location names, or empty when it names anything but an
// http or https resource: a server must never steer us to local files or app
// streams.
std::string netRequestRedirectTarget(const std::string& location, const std::string& base) {
    if (location.starts_with("//")) {
        const size_t mark = base.find("://");
        return mark == std::string::npos ? std::string() : base.substr(0, mark + 1) + location;
    }
    size_t i = 0;
    while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                                   location[i] == '-' || location[i] == '.')) {
        ++i;
    }
    const bool hasScheme =
        i > 0 && i < location.size() && location[i] == ':' && std::isalpha(static_cast<unsigned char>(location[0]));
    if (hasScheme) {
        const std::string scheme = velora::StringUtils::toLowerString(location.substr(0, i));
        // "://" is required as well, so "http:x" is refused and not taken as a relative path.
        if ((scheme == "http" || scheme == "https") && location.compare(i, 3, "://") == 0) return location;
        return {};
    }
    return dl::URLUtils::makeFullURL(location, base);
}

}  // namespace

// Shared ownership is required: the posted tasks call shared_from_this to keep the request alive.
std::shared_ptr<FFmpegNetRequest> FFmpegNetRequest::CreateRequest(const std::string& url) {
    return std::shared_ptr<FFmpegNetRequest>(new FFmpegNetRequest(url));
}

// With an empty function, dnsResolveCallback answers kDnsResolveYourself again.
void FFmpegNetRequest::setDnsFetcher(DnsFetcher fetcher) {
    std::lock_guard lock(gNetRequestHookMutex);
    gNetRequestDnsFetcher = std::move(fetcher);
}

// The caller keeps ownership, so the pool must outlive its use by requests; null brings back the
// process-wide one.
void FFmpegNetRequest::setUrlContextPoolForTest(FFmpegUrlContextPool* pool) { gNetRequestTestPool.store(pool); }

FFmpegNetRequest::FFmpegNetRequest(std::string url) : mUrl(std::move(url)), mLoop("velora_FFNetRequest") {
    static std::once_flag hooksInstalled;
    // The hooks are plain functions shared by all requests, so one installation serves the whole
    // process.
    std::call_once(hooksInstalled, [] {
        urllayer::set_network_perf_callback(&FFmpegNetRequest::onNetworkPerfCallback);
        urllayer::set_dns_resolve_callback(&FFmpegNetRequest::dnsResolveCallback);
    });
}

FFmpegNetRequest::~FFmpegNetRequest() {
    // Only reached without DestroyRequest when the request never got going.
    FFmpegUrlContextPool::destroyUrlContextEntry(mContextEntry);
}

int32_t FFmpegNetRequest::SetHttpMethod(const std::string&) { return 0; }

bool FFmpegNetRequest::AddHeaders(const std::string& headerText) {
    // Replaces the whole header text; a second call doesn't append.
    mHeaderText = headerText;
    return true;
}

void FFmpegNetRequest::AddPreResolveDns(const std::string&, const std::string& ipList) {
    std::vector<std::string> ips;
    velora::StringUtils::splitString(ipList, ips, ",");
    if (!ips.empty()) mPreResolvedIp = ips.front();
}

void FFmpegNetRequest::SetRequestParams(RequestParamsType type, const std::string& value) {
    if (type == RequestParamsType::kProxy) mProxy = value;
}

void FFmpegNetRequest::SetRequestParams(RequestParamsType type, int64_t value) {
    switch (type) {
        case RequestParamsType::kMaxRetryCount:
            mMaxRetryCount = static_cast<int32_t>(value);
            break;
        case RequestParamsType::kRangeStart:
            mRangeStart = value;
            break;
        case RequestParamsType::kRangeEnd:
            // Stored one past the last byte; the largest value stays open-ended rather than overflow.
            mRangeEnd = value < std::numeric_limits<int64_t>::max() ? value + 1 : value;
            break;
        default:
            break;
    }
}

// Widened before the multiplication, as a 32-bit product would overflow from 2147484 ms on.
void FFmpegNetRequest::SetRequestTimeoutMS(int32_t timeoutMs) { mTimeoutUs = static_cast<int64_t>(timeoutMs) * 1000; }

void FFmpegNetRequest::Start(std::shared_ptr<IEventDelegate> delegate) {
    // The delegate is stored under the start mutex: a teardown racing with
    // this call then drops it after, never while, it is written. A second
    // Start would run a second download on the same request: ignored.
    bool first = false;
    // A destroyed request never starts, even before its teardown has run.
    if (mDestroyRequested.load() || !mLoop.start([this, &delegate, &first] {
            if (mDelegate) return;
            mDelegate = delegate;
            first = true;
        })) {
        VLOGE("TaskQueue Start Failed");
        // This error arrives on the caller's thread, before Start returns, and not on the loop.
        if (delegate) delegate->OnError(kNetErrorLoopStart, "TaskQueue Start Failed", 0);
        return;
    }
    if (!first) {
        VLOGW("Start this:%p called again, ignored", static_cast<void*>(this));
        return;
    }
    VLOGI("Start this:%p,url:%s", static_cast<void*>(this), dl::URLUtils::getRedactedURL(mUrl).c_str());
    mLoop.post(TURBO_HERE, [self = shared_from_this()] { self->startDownload(); });
}

void FFmpegNetRequest::setState(int32_t state) {
    // Once destroying, only the stop state may be written, so that a wait in
    // the URL layer is always interrupted.
    mRequestReadState.store(mDestroyRequested.load() ? kReadStateStopping : state);
}

// Runs on the loop and makes attempts until one yields a header, is interrupted or uses up the
// retries. With a maximum of 2 and a count starting at 0, that is three attempts.
void FFmpegNetRequest::startDownload() {
    if (mDestroyRequested.load()) {
        notifyCancel();
        return;
    }
    for (;;) {
        setState(kReadStateConnecting);
        const int ret = connectAndReadHeader();
        VLOGI("startDownload ret:%d", ret);
        if (ret >= 0) {
            setState(kReadStateResponse);
            const FFmpegNetResponse response(mContextEntry->context);
            // A redirect, even a refused one, has been reported by then, so the response notice
            // must not follow it.
            if (!checkRedirectReceived(response)) notifyResponseStarted(response);
            return;
        }
        // The exit code means the interrupt callback broke the call off; that is a cancel and must
        // not be retried.
        if (ret == urllayer::urlExitCode()) {
            notifyCancel();
            return;
        }
        if (mRetryCount < mMaxRetryCount) {
            ++mRetryCount;
            // Set before the close so that shouldStop answers true and the close isn't held up by
            // a wait; the next turn sets the connecting state again.
            setState(kReadStateStopping);
            FFmpegUrlContextPool::destroyUrlContextEntry(mContextEntry);
            mContextEntry.reset();
            continue;
        }
        notifyError(ret);
        return;
    }
}

void FFmpegNetRequest::initRequestOptions(AVDictionary** options) const {
    // Asks for a persistent connection, without which the pool would have nothing to reuse.
    av_dict_set(options, "multiple_requests", "1", 0);
    if (!mHeaderText.empty()) {
        av_dict_set(options, "headers", mHeaderText.c_str(), 0);
        // A negative start means that no range was asked for.
        if (mRangeStart < 0) {
            av_dict_set_int(options, "seekable", 0, 0);
        } else {
            av_dict_set_int(options, "offset", mRangeStart, 0);
            // The end is exclusive: a last byte of 99 was stored as 100. An end given as -1 was
            // stored as 0 and sends no limit.
            if (mRangeEnd >= 1) av_dict_set_int(options, "end_offset", mRangeEnd, 0);
        }
    }
    const std::string proxy = proxyInUse();
    const bool proxySet = !proxy.empty();
    if (proxySet) av_dict_set(options, "http_proxy", proxy.c_str(), 0);
    // Through a proxy the connection goes to the proxy's host, so an address of the origin must
    // not be used for it.
    if (!proxySet && !mPreResolvedIp.empty()) av_dict_set(options, "pre_resolve_ip", mPreResolvedIp.c_str(), 0);
    if (mTimeoutUs > 0) av_dict_set_int(options, "timeout", mTimeoutUs, 0);
    // Redirects must come back here, where checkRedirectReceived filters their targets; followed
    // inside the URL layer, they would bypass that filter.
    av_dict_set_int(options, "forbid_auto_redirect", 1, 0);
    av_dict_set_int(options, "support_ipv6", 1, 0);
}

// The options, the pool lookup and the new entry all take the proxy from here, so they agree on
// the route.
std::string FFmpegNetRequest::proxyInUse() const {
    // Loopback addresses are never proxied.
    if (mProxy.empty() || dl::URLUtils::getDomainFromURL(mUrl) == "127.0.0.1") return {};
    return mProxy;
}

// Tries a pooled connection first and opens a new one when there is none or it fails. The entry
// lands in mContextEntry on failure too, so the caller must close it before the next attempt.
int FFmpegNetRequest::connectAndReadHeader() {
    // An error reported for an earlier attempt must not stand for this one.
    mBuildError = 0;
    AVDictionary* options = nullptr;
    initRequestOptions(&options);
    int ret = -1;
    // A kept-alive connection keeps the route it was opened on.
    std::shared_ptr<UrlContextEntry> entry = netRequestPool().obtainUrlContext(mUrl, proxyInUse());
    if (entry && (entry->context == nullptr || !entry->opaque)) {
        FFmpegUrlContextPool::destroyUrlContextEntry(entry);
        entry.reset();
    }
    if (entry) {
        // The connection's interrupt record still leads to this opaque, so pointing it at this
        // request must come before the call below; interrupts and reports would otherwise look for
        // the previous request.
        entry->opaque->request = weak_from_this();
        // A reused connection may report no peer of its own, so the address kept with it is taken
        // over.
        mPeerAddress = entry->peerAddress;
        ret = urllayer::ff_http_do_new_request2(entry->context, mUrl.c_str(), &options);
        if (ret < 0) {
            // A stale idle connection costs no retry: close it elsewhere and connect anew.
            av_dict_free(&options);
            // Closing runs on the shared pool so the new attempt needn't wait for it.
            velora::VeloraEnv::threadPool().execute(
                [stale = entry] { FFmpegUrlContextPool::destroyUrlContextEntry(stale); });
            entry.reset();
            mBuildError = 0;
            // Built anew because the first call may have taken entries out of the dictionary.
            initRequestOptions(&options);
        }
    }
    if (!entry) {
        // Lives on the heap and later moves into the entry, so the address stored in the interrupt
        // record stays valid for the connection's life.
        auto opaque = std::make_unique<UrlContextOpaque>(weak_from_this());
        urllayer::UrlInterruptCB interrupt;
        interrupt.callback = &FFmpegNetRequest::interruptCallback;
        // Converted to the base first because requestOf turns the void pointer back into exactly
        // that type.
        interrupt.opaque = static_cast<r2::InterruptCallbackOpaque*>(opaque.get());
        urllayer::URLContext* context = nullptr;
        ret = urllayer::ffurl_open(&context, mUrl.c_str(), urllayer::kUrlFlagRead, &interrupt, &options);
        // Made even when the open failed, so the opaque gets an owner; context may then be null.
        entry = std::make_shared<UrlContextEntry>();
        entry->origin = dl::URLUtils::getOriginFromURL(mUrl);
        entry->proxy = proxyInUse();
        entry->context = context;
        entry->opaque = std::move(opaque);
        if (!mPeerAddress.empty()) entry->peerAddress = mPeerAddress;
    }
    // The reported cause is more precise than the plain return value, but the exit code must stay,
    // or startDownload would take a cancel for a failure.
    if (ret < 0 && mBuildError != 0 && ret != urllayer::urlExitCode()) ret = static_cast<int>(mBuildError);
    if (ret >= 0) {
        // Kept with the connection so that the next request to reuse it can report the same peer.
        entry->peerAddress = mPeerAddress;
        fillMetrics();
    }
    mContextEntry = std::move(entry);
    av_dict_free(&options);
    return ret;
}

// True means the delegate has been told, of a redirect or of an error, and the caller has nothing
// left to announce.
bool FFmpegNetRequest::checkRedirectReceived(const FFmpegNetResponse& response) {
    if (!mDelegate) return false;
    const int32_t status = response.GetHttpStatusCode();
    if (!netRequestIsRedirect(status)) return false;
    const std::string location = response.getHeaderValue("Location");
    if (location.empty()) {
        notifyError(velora::status::kNetCauseRedirectNoLocation);
        return true;
    }
    const std::string target = netRequestRedirectTarget(location, mUrl);
    if (target.empty()) {
        VLOGW("checkRedirectReceived %p, refused location:%s", static_cast<void*>(this),
              dl::URLUtils::getRedactedURL(location).c_str());
        mErrorMsg = "redirect location refused";
        notifyError(velora::status::kNetCauseRedirectNoLocation);
        return true;
    }
    VLOGI("checkRedirectReceived %p, newLocation:%s", static_cast<void*>(this),
          dl::URLUtils::getRedactedURL(target).c_str());
    // The request doesn't follow the redirect itself; the delegate gets the checked absolute URL
    // and decides.
    mDelegate->OnRedirectReceived(*this, response, target, status);
    return true;
}

void FFmpegNetRequest::notifyResponseStarted(const FFmpegNetResponse& response) {
    if (!mDelegate) return;
    mKeepAlive = response.IsKeepAlive();
    const std::string length = response.getHeaderValue("Content-Length");
    // Without this header the length isn't updated here, and deliverChunk compares only a length
    // of 0 or more.
    if (!length.empty()) mContentLength = parseLeadingDecimal(length);
    mDelegate->OnResponseStarted(*this, response);
}

void FFmpegNetRequest::ReadData() {
    // Asked for during a delivery, on the loop: the next chunk follows that
    // delivery directly instead of going round the queue. The loop check
    // comes first: mDelivering belongs to the loop's thread.
    if (mLoop.isLoopThread() && mDelivering) {
        mReadAgain = true;
        return;
    }
    mLoop.post(TURBO_HERE, [self = shared_from_this()] { self->onRead(); });
}

int64_t FFmpegNetRequest::BufferedBodyBytes() const {
    // The context is the loop's alone.
    if (!mLoop.isLoopThread() || !mContextEntry || mContextEntry->context == nullptr) return 0;
    return urllayer::ffurl_read_ready(mContextEntry->context);
}

void FFmpegNetRequest::onRead() {
    // A bounded run: the loop's other tasks wait for it.
    for (int delivered = 0; deliverChunk();) {
        // Nobody asked during the delivery; the next ReadData posts a new run.
        if (!mReadAgain) return;
        if (++delivered == kInlineChunks) {
            mLoop.post(TURBO_HERE, [self = shared_from_this()] { self->onRead(); });
            return;
        }
    }
}

// Hands over one block and returns true only then. End of body, errors and cancels are reported in
// here and return false, as does a read in the wrong state, so a ReadData after completion or
// failure does nothing.
bool FFmpegNetRequest::deliverChunk() {
    const int32_t state = mRequestReadState.load();
    if (!mContextEntry || mContextEntry->context == nullptr ||
        (state != kReadStateResponse && state != kReadStateDelivered)) {
        return false;
    }
    setState(kReadStateReading);
    // The block the context received goes to the delegate as it is.
    uint8_t* block = nullptr;
    const int n = urllayer::ffurl_read_block(mContextEntry->context, &block, urllayer::kUrlMaxBlock);
    if (n > 0) {
        mTotalReceivedBytes += n;
        setState(kReadStateDelivered);
        // Cleared before the delivery, so that a ReadData made during it is seen by onRead
        // afterwards.
        mReadAgain = false;
        // The delegate takes over the block and must free it; without a delegate it is freed here.
        if (mDelegate) {
            mDelivering = true;
            mDelegate->OnDataBlockReceived(*this, block, n);
            mDelivering = false;
        } else {
            std::free(block);
        }
        return true;
    }
    if (n < 0) {
        VLOGW("readData ret:%d, mRequestReadState:%d", n, mRequestReadState.load());
        if (n == urllayer::urlExitCode()) {
            notifyCancel();
        } else {
            mErrorMsg = velora::StringUtils::stringFormat("ret:%d", n);
            // Every failed read gets the same code; the URL layer's own number survives in the
            // message.
            notifyError(-4);
        }
        return false;
    }
    // A read of 0 is the end of the body. If 1000 bytes were announced and 600 came, the transfer
    // was cut short and counts as an error.
    if (mContentLength >= 0 && mContentLength != mTotalReceivedBytes) {
        VLOGE("CONTENT_LENGTH_MISMATCH mContentLength:%lld, mTotalReceivedBytes:%lld",
              static_cast<long long>(mContentLength), static_cast<long long>(mTotalReceivedBytes));
        notifyError(-300);
        return false;
    }
    // Only a connection whose body was read to the end may go back, since leftover bytes would be
    // taken for the next response. It goes back before OnSucceeded, so a request started from
    // there can already use it. If the pool declines, the entry stays until teardown.
    if (mKeepAlive && netRequestPool().recycleUrlContext(mContextEntry)) mContextEntry.reset();
    setState(kReadStateComplete);
    if (mDelegate) mDelegate->OnSucceeded(mTotalReceivedBytes);
    return false;
}

// Translates internal results into the codes the delegate knows.
void FFmpegNetRequest::notifyError(int ret) {
    VLOGW("notifyError ret:%d", ret);
    setState(kReadStateFailed);
    int32_t code = 0;
    switch (ret) {
        case -4:
            code = kNetErrorRead;
            break;
        case -3:
            code = kNetErrorConnect3;
            break;
        case -2:
            code = kNetErrorConnect2;
            break;
        case -1:
            code = kNetErrorConnect1;
            break;
        case -300:
            code = kNetErrorLengthMismatch;
            break;
        default:
            // The sign is dropped, so -110 and 110 both give the base plus 110.
            code = kNetErrorOtherBase + (ret < 0 ? -ret : ret);
            break;
    }
    if (mDelegate) mDelegate->OnError(code, mErrorMsg, mTotalReceivedBytes);
}

void FFmpegNetRequest::notifyCancel() {
    VLOGI("this:%p", static_cast<void*>(this));
    if (mDelegate) mDelegate->OnCanceled();
}

void FFmpegNetRequest::fillMetrics() {
    std::vector<std::string> metrics;
    metrics.reserve(11);
    for (int64_t timing : mTimings) metrics.push_back(std::to_string(timing));
    // The blanks hold their places, as readers find a value by its position and the address comes
    // last.
    for (int i = 0; i < 5; ++i) metrics.emplace_back();
    metrics.push_back(mPeerAddress);
    // The list is built before the lock is taken, since GetMetricInfoArray may be called from
    // another thread.
    std::lock_guard lock(mMetricsMutex);
    mMetrics = std::move(metrics);
}

std::vector<std::string> FFmpegNetRequest::GetMetricInfoArray() {
    std::lock_guard lock(mMetricsMutex);
    return mMetrics;
}

void FFmpegNetRequest::DestroyRequest() {
    // The flag comes before the state: a setState that starts after this can write nothing but the
    // stop state. The call itself doesn't wait for the teardown.
    mDestroyRequested.store(true);
    mRequestReadState.store(kReadStateStopping);
    VLOGI("start DestroyRequest");
    const int64_t startUs = netRequestNowUs();
    // The captured pointer keeps the request alive until the teardown is over, even if the caller
    // drops its own at once.
    const bool posted = NetRequestStopHelper::threadPool().execute([self = shared_from_this(), startUs] {
        FFmpegNetRequest* request = self.get();
        request->mLoop.teardown([request] {
            // Written again because a setState that read the flag just before it was set may have
            // overwritten the stop state.
            request->mRequestReadState.store(kReadStateStopping);
            FFmpegUrlContextPool::destroyUrlContextEntry(request->mContextEntry);
            request->mContextEntry.reset();
            request->mDelegate.reset();
        });
        VLOGI("DestroyRequest time=%llius", static_cast<unsigned long long>(netRequestNowUs() - startUs));
    });
    // The destructor then closes the connection when the last reference goes.
    if (!posted) VLOGW("DestroyRequest: stop pool not running");
}

std::shared_ptr<FFmpegNetRequest> FFmpegNetRequest::requestOf(const void* opaque) {
    if (opaque == nullptr) return nullptr;
    const auto* base = static_cast<const r2::InterruptCallbackOpaque*>(opaque);
    // The type must be checked before the downcast, as the same hooks also serve the
    // DNS-over-HTTPS fetcher, whose opaque is another class.
    if (base->getType() != 1) return nullptr;
    // Empty when the request is gone, as can happen for an idle connection in the pool.
    return static_cast<const UrlContextOpaque*>(base)->request.lock();
}

bool FFmpegNetRequest::shouldStop() const {
    // Both are tested: a racing setState can overwrite the stop state, but the flag stays set.
    return mDestroyRequested.load() || mRequestReadState.load() == kReadStateStopping;
}

int FFmpegNetRequest::interruptCallback(void* opaque) {
    const std::shared_ptr<FFmpegNetRequest> request = requestOf(opaque);
    // Non-zero breaks off the URL layer's wait; an opaque without a live request never interrupts.
    return request && request->shouldStop() ? 1 : 0;
}

// Lets the installed fetcher resolve the host and leaves it to the URL layer when there is no
// fetcher or no live request.
int FFmpegNetRequest::dnsResolveCallback(const char* host, int port, urllayer::AVIOAddrInfo* result,
                                         const urllayer::UrlInterruptCB* interrupt) {
    VLOGI("track_hdns node:%s", host);
    int ret = urllayer::kDnsResolveYourself;
    const std::shared_ptr<FFmpegNetRequest> request = interrupt != nullptr ? requestOf(interrupt->opaque) : nullptr;
    const DnsFetcher fetcher = request ? netRequestDnsFetcher() : DnsFetcher();
    if (fetcher) {
        // Held weakly, so a fetcher that keeps the cancel test longer than the lookup doesn't keep
        // the request alive.
        std::weak_ptr<FFmpegNetRequest> weak = request;
        ret = fetcher(host, port, result, kDnsTimeoutUs, [weak] {
            const std::shared_ptr<FFmpegNetRequest> r = weak.lock();
            return r && r->shouldStop();
        });
        if (ret == urllayer::kDnsResolved) return ret;
    }
    VLOGI("track_dns node:%s, ret:%d", host, ret);
    return ret;
}

void FFmpegNetRequest::onNetworkPerfCallback(int kind, int64_t value, const char* text,
                                             const urllayer::UrlInterruptCB* interrupt) {
    if (interrupt == nullptr) return;
    const std::shared_ptr<FFmpegNetRequest> request = requestOf(interrupt->opaque);
    if (!request) return;
    if (kind >= urllayer::kPerfDnsMs && kind <= urllayer::kPerfFirstResponseMs) {
        // Kinds count from 1 and slots from 0, so kind 1 fills slot 0; fillMetrics lists them in
        // this order.
        request->mTimings[kind - 1] = value;
    } else if (kind == urllayer::kPerfPeerAddress) {
        request->mPeerAddress = text != nullptr ? text : "";
    } else if (kind == urllayer::kPerfError) {
        // Picked up by connectAndReadHeader when its call into the URL layer fails.
        request->mBuildError = value;
        request->mErrorMsg = text != nullptr ? text : "";
    }
}

}  // namespace net::qo
