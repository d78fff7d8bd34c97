/*
 * Opens a media input with libavformat, reads its packets one at a time and seeks in it, mostly as
 * tasks on a queue of the stream's own. After initAsync the owner waits in
 * getInitResultCodeWithBlock; then one readPacketAsync leads to one hand-over to the listener,
 * with retries posted in between, unless a stop or a seek cuts it off. seekAsync replaces whatever
 * is queued. The format context is shared by these tasks and by queries from other threads, which
 * take mFormatMutex. The rest relays questions and reports between the download side's observer,
 * the provider and the listener.
 */
#include "ostreo/r2/src/source/ffmpeg_media_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/protocols/content_provider.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {
namespace {

constexpr const char* kStreamLooperName = "velora_FFStream";
constexpr const char* kRetryUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 7_0 like Mac OS X; en-us) AppleWebKit/537.51.1 (KHTML, like Gecko) "
    "Version/7.0 Mobile/11A465 Safari/9537.53";
// Used when the setting "vl_no_retry_code" is exactly "1"; otherwise that setting lists the codes
// itself. They are compared with results that have passed mapOpenErrorCode.
constexpr int32_t kDefaultNoRetryErrorCodes[] = {velora::status::kOpenHttpNotFound, AVERROR(EBADF), AVERROR(ETIMEDOUT),
                                                 AVERROR(EHOSTUNREACH)};

// Opens that got no answer from a server: no connection, or none made
// safe. Tried again only while the network time-out has not passed.
bool isUnansweredOpen(int result) {
    return result == -velora::status::kNetErrorConnect2 || result == -velora::status::kNetErrorConnect3;
}

// An open that another attempt would only repeat: the name has no address
// (the request asked a few times already).
bool isSettledOpenFailure(int result) { return result == -velora::status::kNetErrorConnect1; }

bool isLocalUrl(const std::string& url) {
    return url.rfind("file:", 0) == 0 || url.rfind("content:", 0) == 0 || url.rfind("cestream:", 0) == 0 ||
           url.rfind("/", 0) == 0;
}

// The steady clock keeps measured waits right when the wall clock is changed.
int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Empty pieces are kept, and there is at least one piece: "a||b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string> splitText(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::string hostOfUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    // Colons inside the brackets belong to an IPv6 address, so the text up to the closing bracket
    // is the host, and a port after it falls away.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// "a://a://host/..." -> "a://host/...".
bool fixDoubledScheme(std::string& url) {
    const size_t first = url.find("://");
    if (first == std::string::npos) return false;
    const std::string scheme = url.substr(0, first + 3);
    // The position is at most the length of the URL, so comparing is valid even when nothing
    // follows the first scheme.
    if (url.compare(first + 3, scheme.size(), scheme) != 0) return false;
    url.erase(0, scheme.size());
    return true;
}

// Takes the pointer by reference: av_packet_free sets it to null, so releasing the same variable
// twice does no harm.
void releasePacket(AVPacket*& packet) {
    if (packet != nullptr) av_packet_free(&packet);
}

}  // namespace

// The record that FFmpeg's interrupt callback receives as a raw pointer. It refers to the stream
// weakly, so it does not keep it alive, and it has to outlive the format context that points to
// it; the destructor therefore closes the input while mOpaque still exists.
struct FFmpegMediaStream::Opaque {
    // interruptCallback accepts 0 alone and answers "interrupted" for any other value.
    int type = 0;
    std::weak_ptr<FFmpegMediaStream> stream;
};

// Keeps one entry per key: a second call for the same key replaces the value and leaves its place
// in the list.
void FFmpegMediaStream::MediaStreamInitParams::setOption(const std::string& key, const std::string& value) {
    for (auto& [k, v] : options) {
        if (k == key) {
            v = value;
            return;
        }
    }
    options.emplace_back(key, value);
}

// An absent key and a key with an empty value give the same answer.
std::string FFmpegMediaStream::MediaStreamInitParams::option(const std::string& key) const {
    for (const auto& [k, v] : options) {
        if (k == key) return v;
    }
    return {};
}

// The wait before read attempt k while the device has no network. For k = 0 to 5 it is 1, 1, 1, 2,
// 3 and 5 s; k = 10 gives floor(1024 / 11) = 93 s; k = 16 would give 3855 s and is held at 3600 s.
// Capping the exponent at 40 keeps the cast to int valid.
int64_t FFmpegMediaStream::disconnectedBackoffMs(uint64_t k) {
    // floor(2^k / (k + 1)) seconds, held at an hour.
    const double seconds =
        std::floor(std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(k, 40))) / static_cast<double>(k + 1));
    return static_cast<int64_t>(std::min(seconds, 3600.0)) * 1000;
}

// Results without a case, 0 among them, come back unchanged, so init can still compare them with
// values such as AVERROR(ETIMEDOUT).
int FFmpegMediaStream::mapOpenErrorCode(int result) {
    // HTTP failures as the negative status, the form the no-retry codes use.
    switch (result) {
        case AVERROR_HTTP_BAD_REQUEST:
            return velora::status::kOpenHttpBadRequest;
        case AVERROR_HTTP_UNAUTHORIZED:
            return velora::status::kOpenHttpUnauthorized;
        case AVERROR_HTTP_FORBIDDEN:
            return velora::status::kOpenHttpForbidden;
        case AVERROR_HTTP_NOT_FOUND:
            return velora::status::kOpenHttpNotFound;
        case AVERROR_HTTP_OTHER_4XX:
            return velora::status::kOpenHttpOther4xx;
        case AVERROR_HTTP_SERVER_ERROR:
            return velora::status::kOpenHttpServerError;
        default:
            return result;
    }
}

std::string FFmpegMediaStream::loggableUrl(const std::string& url) {
    const size_t cut = url.find_first_of("?#");
    std::string shown = url.substr(0, cut);
    // User information before the host is a credential as well.
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const size_t hostStart = scheme + 3;
        const size_t pathStart = shown.find('/', hostStart);
        // The search for '@' ends at the first slash of the path, so an '@' inside the path is not
        // mistaken for the end of the user information.
        const size_t at = shown.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
        if (at != std::string::npos && at >= hostStart) shown.erase(hostStart, at + 1 - hostStart);
    }
    return shown;
}

// Runs once per process; callers that come at the same moment wait until the first has finished.
void FFmpegMediaStream::GlobalInitialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        avformat_network_init();
        r2::ContentProvider::initFFmpegBridgeFunctions();
    });
}

// Turns settings into the options of one open. An empty setting means "not set" and leaves the
// default, and without a settings object every lookup through get() is empty. Instance settings
// are asked before their general counterparts.
std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams> FFmpegMediaStream::createInitParams(
    const std::string& url, const std::vector<HTTPHeaderEntry>& headers,
    const std::shared_ptr<VeloraSettings>& settings) {
    auto params = std::make_shared<MediaStreamInitParams>();
    auto get = [&](const char* key) { return settings ? settings->get(key) : std::string(); };
    // The cache is on unless a setting says otherwise, and just the value 1 keeps it on: both 0
    // and 2 turn it off.
    int cacheMode = 1;
    if (const std::string v = get("rw.instance.vl_cache3"); !v.empty()) {
        cacheMode = std::atoi(v.c_str());
    } else if (const std::string g = get("vl_cache3"); !g.empty()) {
        cacheMode = std::atoi(g.c_str());
    }
    bool freeFlow = false;
    if (std::atoi(get("vl_disable_free_flow").c_str()) != 1) {
        std::string value = get("rw.instance.free_flow_enable");
        if (value.empty()) value = get("rw.global.free_flow_enable");
        freeFlow = value == "1";
    }
    const std::string timeout = VeloraSettings::getGlobal("rw.global.vl_timeout", "");
    // The value is in microseconds. Less than one second is dropped here, and init and openInput
    // apply the same lower bound before they use it.
    if (!timeout.empty() && std::atoll(timeout.c_str()) >= 1000000) params->setOption("timeout", timeout);
    const std::string proxy = get("rw.instance.http_proxy");
    // Free flow and a configured proxy exclude each other, and free flow wins.
    if (freeFlow) {
        params->setOption("free_flow", "1");
    } else if (!proxy.empty()) {
        params->setOption("http_proxy", proxy);
    }
    if (const std::string v = get("rw.instance.cues_parsing_deferred"); !v.empty()) {
        params->setOption("cues_parsing_deferred", v == "0" ? "0" : "1");
    }
    if (const std::string preload = get("rw.instance.preload_size"); std::atoll(preload.c_str()) >= 1) {
        params->preloadSize = std::atoll(preload.c_str());
        VLOGI("preload size:%lld", static_cast<long long>(params->preloadSize));
    }
    params->enableCache = cacheMode == 1;
    params->freeFlow = freeFlow;
    params->headers = headers;
    if (const std::string key = get("rw.instance.cache_key"); !key.empty()) params->setOption("cache_key", key);
    params->url = url;
    // Taken as given, negative or large; setMaxRetryCount brings it into range.
    if (const std::string v = get("vl_ds_retry_count"); !v.empty()) params->retryCount = std::atoi(v.c_str());
    if (const std::string v = get("vl_ds_retry_sleep"); !v.empty() && std::atoi(v.c_str()) >= 0) {
        params->retrySleepMs = std::atoi(v.c_str());
    }
    return params;
}

// Streams have to be owned by a shared_ptr, because tasks, the interrupt record and listener calls
// rely on weak_from_this() and shared_from_this().
std::shared_ptr<FFmpegMediaStream> FFmpegMediaStream::create(const std::shared_ptr<IMediaStreamInfoProvider>& provider,
                                                             std::string url, int32_t seekNo, int32_t inputIndex) {
    return std::shared_ptr<FFmpegMediaStream>(new FFmpegMediaStream(provider, std::move(url), seekNo, inputIndex));
}

// The queue is created here but started by the first asynchronous call. The provider is held
// weakly, so the stream does not keep it alive. Both seek numbers begin equal, as no seek is
// outstanding.
FFmpegMediaStream::FFmpegMediaStream(const std::shared_ptr<IMediaStreamInfoProvider>& provider, std::string url,
                                     int32_t seekNo, int32_t inputIndex)
    : mInfoProvider(provider),
      mSettings(provider ? provider->getVeloraSettings() : nullptr),
      mUrl(std::move(url)),
      mInputIndex(inputIndex),
      mSeekRequestNo(seekNo),
      mSeekDoneNo(seekNo),
      mTaskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue(kStreamLooperName, false, false)) {
    if (mSettings) {
        mNoRetryHosts = mSettings->get("vl_no_retry");
        const std::string codes = mSettings->get("vl_no_retry_code");
        if (codes == "1") {
            mNoRetryErrorCodes.assign(std::begin(kDefaultNoRetryErrorCodes), std::end(kDefaultNoRetryErrorCodes));
        } else if (!codes.empty()) {
            // A piece that is not a number becomes 0, which has no effect: init leaves its loop on
            // success before it searches this list.
            for (const auto& piece : splitText(codes, '|')) mNoRetryErrorCodes.push_back(std::atoi(piece.c_str()));
        }
    }
    if (fixDoubledScheme(mUrl)) VLOGI("this:%p fixed url:%s", static_cast<void*>(this), loggableUrl(mUrl).c_str());
}

// Queued tasks hold weak references and cannot revive the stream at this point. The queue is
// detached before the input is closed, because its tasks use the format context. The last
// reference may be a task's own, in which case this runs on the queue's thread.
FFmpegMediaStream::~FFmpegMediaStream() {
    VLOGD("this:%p", static_cast<void*>(this));
    mStopped = true;
    mTaskQueue.detachFromLooper(TURBO_HERE);
    closeInput();
}

void FFmpegMediaStream::setListener(const std::weak_ptr<IFFmpegMediaStreamListener>& listener) { mListener = listener; }

// Gives nothing after a stop, so the relays further down fall back to their neutral answers even
// while the provider still exists.
std::shared_ptr<IMediaStreamInfoProvider> FFmpegMediaStream::provider() {
    return mStopped ? nullptr : mInfoProvider.lock();
}

std::shared_ptr<IFFmpegMediaStreamListener> FFmpegMediaStream::listener() { return mListener.lock(); }

std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> FFmpegMediaStream::getFFmpegMediaStreamInfoProvider() {
    return provider();
}

std::shared_ptr<r2::IFFmpegMediaStreamListener> FFmpegMediaStream::getFFmpegMediaStreamListener() {
    return isInterrupted() ? nullptr : listener();
}

void FFmpegMediaStream::onPlayMessage(r2::MediaPlayMessage kind, int64_t value1, int64_t value2,
                                      const std::string& text) {
    // The observer is copied under the lock and called outside it: the copy keeps it alive during
    // the call, and the observer may call back into this class without blocking on mObserverMutex.
    // The other relays to the observer follow the same pattern.
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    if (observer) observer->onPlayMessage(kind, value1, value2, text);
}

void FFmpegMediaStream::setMediaDataSourceObserver(const std::shared_ptr<r2::MediaDataSourceObserver>& observer) {
    std::lock_guard guard(mObserverMutex);
    mDataSourceObserver = observer;
}

// Decides how often init may repeat a failed open. Hosts in the "vl_no_retry" list get no
// repetition. An entry matches the host itself or a parent domain at a dot: "b.c" matches "b.c"
// and "a.b.c" but not "ab.c".
void FFmpegMediaStream::setMaxRetryCount(int32_t count) {
    const std::string host = hostOfUrl(mUrl);
    bool noRetry = false;
    if (!mNoRetryHosts.empty() && !host.empty()) {
        for (const auto& piece : splitText(mNoRetryHosts, '|')) {
            if (piece.empty()) continue;
            if (host == piece ||
                (host.size() > piece.size() + 1 && host.compare(host.size() - piece.size(), piece.size(), piece) == 0 &&
                 host[host.size() - piece.size() - 1] == '.')) {
                noRetry = true;
                break;
            }
        }
    }
    // Written in both cases, so that a value set earlier in the same settings does not stay
    // behind.
    if (mSettings) mSettings->set("rw.instance.cache_retry", noRetry ? "0" : "-1");
    if (noRetry) {
        mMaxRetryCount = 0;
    } else {
        // The cast sends negative counts to the upper end: 3 stays 3, while 12 and -1 both become
        // 7.
        mMaxRetryCount = static_cast<uint32_t>(count) < 7u ? count : 7;
    }
}

// True after stop() or when the provider says so. A provider that is gone does not count as an
// interruption by itself.
bool FFmpegMediaStream::isInterrupted() {
    if (mStopped) return true;
    const auto source = mInfoProvider.lock();
    return source && source->isInterrupted();
}

// The flag is raised by seekAsync and lowered when seek() starts. A stopped stream without that
// flag answers false, so callers ask isInterrupted() first.
bool FFmpegMediaStream::isInterruptedBySeekOrSeeking() {
    if (mInterruptedBySeek) return true;
    if (mStopped) return false;
    const auto source = mInfoProvider.lock();
    return source && source->isSeekFlushing();
}

// Ends a running pauseFor(). The count changes under the mutex, so a waiter that has just tested
// its condition cannot miss it.
void FFmpegMediaStream::wakeUp() {
    {
        std::lock_guard guard(mWakeMutex);
        ++mWakeCount;
    }
    mWakeCondition.notify_all();
    // Aborting is final for the input, so a mere wake-up leaves it alone and just an interruption
    // aborts it.
    if (isInterrupted()) {
        std::lock_guard guard(mFormatMutex);
        if (mReadThrough) mReadThrough->abort();
    }
}

// Sleeps for ms, scaled by mPauseUnitMs per 1000: with a unit of 10, a pause of 3000 lasts 30 ms.
// It returns early on a wake-up, a stop or a seek, and at once if stop or seek was raised before
// it began. An interruption by the provider is not in the condition, so it needs a wakeUp() to be
// noticed here.
void FFmpegMediaStream::pauseFor(int64_t ms) {
    const int64_t scaled = ms * mPauseUnitMs.load() / 1000;
    std::unique_lock lock(mWakeMutex);
    const uint64_t seen = mWakeCount;
    mWakeCondition.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(scaled, 0)),
                            [&] { return mWakeCount != seen || mStopped.load() || mInterruptedBySeek.load(); });
}

std::shared_ptr<FFmpegMediaStream> FFmpegMediaStream::fromInterruptCallback(const AVIOInterruptCB* callback) {
    if (callback == nullptr) return nullptr;
    // The function pointer tells what the opaque pointer refers to; the cast is valid for this
    // class's own callback and no other.
    if (callback->callback == &FFmpegMediaStream::interruptCallback) {
        auto* record = static_cast<Opaque*>(callback->opaque);
        return record != nullptr && record->type == 0 ? record->stream.lock() : nullptr;
    }
    // The read-through bridge's record, registered at open.
    return std::dynamic_pointer_cast<FFmpegMediaStream>(r2::FFmpegMediaStream::mediaStreamFromICB(callback));
}

// FFmpeg asks this during blocking I/O and gives up on a non-zero answer, so a missing record and
// a stream that is gone both count as interrupted. A seek does not: a read under way is completed,
// and read() then drops its packet.
int FFmpegMediaStream::interruptCallback(void* opaque) {
    auto* record = static_cast<Opaque*>(opaque);
    if (record == nullptr || record->type != 0) return 1;
    const auto stream = record->stream.lock();
    return !stream || stream->isInterrupted() ? 1 : 0;
}

bool FFmpegMediaStream::startQueueLocked() {
    // A queue that stop() has detached is not started again, which makes later calls of initAsync,
    // readPacketAsync and seekAsync come to nothing.
    if (mTaskQueue.isDetached()) return false;
    return mTaskQueue.start();
}

// A return of 0 says that the task was posted, not that the input opened;
// getInitResultCodeWithBlock gives that result. The task holds the stream weakly, so a queued init
// does not prolong its life.
int FFmpegMediaStream::initAsync(const std::shared_ptr<MediaStreamInitParams>& params) {
    if (!startQueueLocked()) return kErrorQueueNotStarted;
    std::weak_ptr<FFmpegMediaStream> weak = weak_from_this();
    const bool posted = mTaskQueue.post(TURBO_HERE, [weak, params] {
        if (auto self = weak.lock()) (void)self->init(params);
    });
    return posted ? 0 : kErrorQueueNotStarted;
}

// init() holds mInitMutex for its whole run, so a caller normally blocks on the lock. The wait
// covers a call that arrives before the task has started. It wakes each second because an
// interruption does not signal this condition, and an interruption hides a finished result.
int FFmpegMediaStream::getInitResultCodeWithBlock() {
    std::unique_lock lock(mInitMutex);
    for (;;) {
        if (isInterrupted()) return kErrorInterrupted;
        if (mInitDone) return mInitResult;
        mInitCondition.wait_for(lock, std::chrono::seconds(1));
    }
}

// Opens the input, with retries, and reads the stream information. Holding mInitMutex throughout
// keeps stop() from closing the format context under it. When it is interrupted before it begins,
// it returns without marking initialisation as done.
int FFmpegMediaStream::init(const std::shared_ptr<MediaStreamInitParams>& params) {
    std::unique_lock lock(mInitMutex);
    if (isInterrupted()) {
        VLOGW("Interrupted");
        return kErrorInterrupted;
    }
    const int64_t startUs = steadyNowUs();
    {
        // getFFmpegOptionValue reads the parameters from other threads under this lock.
        std::lock_guard guard(mFormatMutex);
        mInitParams = params;
    }
    setMaxRetryCount(params->retryCount);
    mReadErrorCount = 0;
    mPreloadSize = params->preloadSize;
    // More than a counter: openInput changes the way it opens according to this number.
    int32_t attempt = 0;
    int32_t timedOutAttempts = 0;
    // Stays as the result if the stream is interrupted before the first open.
    int result = -10000;
    for (;;) {
        if (isInterrupted()) break;
        VLOGI("begin openInput %p, retry:%d", static_cast<void*>(this), attempt);
        result = mapOpenErrorCode(openInput(attempt, *params));
        VLOGI("end openInput %p, rv=%d", static_cast<void*>(this), result);
        if (result == -velora::status::kDLTaskErrorIntercepted) {
            closeInput();
            break;
        }
        // On success the input stays open for the steps below. After an interruption it is left to
        // stop() or the destructor to close.
        if (result == 0 || isInterrupted()) break;
        if (std::find(mNoRetryErrorCodes.begin(), mNoRetryErrorCodes.end(), result) != mNoRetryErrorCodes.end()) {
            closeInput();
            break;
        }
        if (params->freeFlow && (result == velora::status::kOpenProxyAuthRequired ||
                                 result == velora::status::kOpenFreeFlowProxyAuthRequired)) {
            closeInput();
            break;
        }
        // A local file that no demuxer takes is refused alike every time:
        // another attempt reads the same bytes.
        if (result == AVERROR_INVALIDDATA && isLocalUrl(mUrl)) {
            closeInput();
            break;
        }
        // The network time-out bounds the whole wait for an answer. One
        // time-out may be a slow answer the stack was still asking for again
        // (it tries a refused request a few times itself); a second means the
        // server does not answer within it, and a third attempt would wait it
        // out once more.
        if (result == AVERROR(ETIMEDOUT)) ++timedOutAttempts;
        // None of these limits holds without a time-out option of at least one second; then the
        // retry count alone decides. With 10000000, an unanswered open that fails 4 s after the
        // start is tried again and one that fails after 10 s is not, while a settled failure ends
        // the loop at its first occurrence.
        if (const int64_t timeoutUs = std::strtoll(params->option("timeout").c_str(), nullptr, 10);
            timeoutUs >= 1000000 && (timedOutAttempts >= 2 || isSettledOpenFailure(result) ||
                                     (isUnansweredOpen(result) && steadyNowUs() - startUs >= timeoutUs))) {
            VLOGW("no answer within the time-out of %lldus, not tried again", static_cast<long long>(timeoutUs));
            closeInput();
            break;
        }
        attempt += 1;
        // Closed before the pause, so no half-open input is kept while waiting. This drops the
        // observer as well, and the next attempt goes without one until it is set again.
        closeInput();
        // Interruptible: a stop must not wait behind a long retry pause.
        pauseFor(params->retrySleepMs);
        notifyMediaMsg(kMessageOpenRetry, attempt, result, std::string());
        // The first open is not a retry: a maximum of 3 allows attempts 0 to 3, four opens in all,
        // and a maximum of 0 allows one.
        if (attempt > mMaxRetryCount) break;
    }
    // openInput returns a bare -1 when a content URI cannot be opened; callers see the named code
    // instead.
    if (result == -1) result = kErrorOpenFailed;
    if (result == 0 && mFormatContext == nullptr) result = kErrorNoFormatContext;
    if (result == 0) {
        VLOGD("open_input cost:%lldms", static_cast<long long>((steadyNowUs() - startUs) / 1000));
        {
            std::shared_ptr<r2::MediaDataSourceObserver> observer;
            {
                std::lock_guard guard(mObserverMutex);
                observer = mDataSourceObserver;
            }
            // Told before avformat_find_stream_info reads further into the input, so the observer
            // knows the container by then.
            if (observer && mFormatContext->iformat != nullptr)
                observer->onContainerFormat(mFormatContext->iformat->name);
        }
        AVDictionary** perStream = nullptr;
        // Saved beforehand, because avformat_find_stream_info may add streams. The array has this
        // many entries, and freeing by the new count would run past its end.
        const unsigned count = mFormatContext->nb_streams;
        if (params->applySubtitleCharset && count > 0) {
            perStream = static_cast<AVDictionary**>(av_calloc(count, sizeof(AVDictionary*)));
            const std::string charset = params->option("sub_charenc");
            // If the array could not be allocated, the charset is left out and the open goes on.
            for (unsigned i = 0; perStream != nullptr && i < count && !charset.empty(); ++i) {
                av_dict_set(&perStream[i], "sub_charenc", charset.c_str(), 0);
            }
        }
        result = avformat_find_stream_info(mFormatContext, perStream);
        if (perStream != nullptr) {
            for (unsigned i = 0; i < count; ++i) av_dict_free(&perStream[i]);
            av_freep(&perStream);
        }
        // Any outcome but success leaves the input open here; stop() or the destructor closes it.
        if (result < 0) {
            VLOGW("av_find_stream_info returned %d", result);
        } else if (isInterrupted()) {
            VLOGW("Interrupted after find stream!");
            result = kErrorInterrupted;
        } else if (mFormatContext->nb_streams == 0) {
            VLOGW("No stream in this.");
            result = kErrorNoStream;
        } else {
            result = 0;
            refreshIndex();
            resetMovCursor();
            loadMoofInfoIfFragmented();
            // Registered after success alone, so that a returning network can cut a read pause
            // short; stop() removes the registration.
            NetworkUtil::registerNetworkChangeListener(std::weak_ptr<OnNetworkChangeListener>(
                std::static_pointer_cast<OnNetworkChangeListener>(shared_from_this())));
        }
    }
    {
        // Also under the format lock: the download side asks isStreamInValid.
        std::lock_guard guard(mFormatMutex);
        // Set on failure too, otherwise getInitResultCodeWithBlock would wait on. isStreamInValid
        // requires both this flag and a result of 0.
        mInitDone = true;
        mInitResult = result;
    }
    if (result == 0) {
        std::shared_ptr<r2::MediaDataSourceObserver> observer;
        {
            std::lock_guard guard(mObserverMutex);
            observer = mDataSourceObserver;
        }
        if (observer) observer->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, std::string());
    }
    mInitCondition.notify_all();
    return result;
}

// Makes one attempt. The number selects a variant: 2 adds the page's Referer to the headers
// option, 3 goes round the cache, 4 leaves the Referer out, 5 replaces the user agent and 6 cuts
// the query from the URL. A variant applies to its own attempt, and the later ones are reached
// just when the retry count allows them.
int FFmpegMediaStream::openInput(int32_t attempt, const MediaStreamInitParams& params) {
    // closeInput sets this mark, and isStreamInValid would go on rejecting the new input if it
    // stayed.
    mCloseInput = 0;
    mOpenAttempt = attempt;
    auto get = [&](const char* key) { return mSettings ? mSettings->get(key) : std::string(); };
    // Owned by this method, so every return has to free it. avformat_open_input takes out the
    // entries it recognises and leaves the rest.
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : params.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);

    // A copy, so the user agent replaced on attempt 5 does not carry over to the next one.
    std::vector<HTTPHeaderEntry> headers = params.headers;
    // The header variants need headers from the caller; with an empty list not even the Referer of
    // attempt 2 is added.
    if (!headers.empty()) {
        const std::string pageUri = get("rw.instance.page_uri");
        std::string joined;
        bool hasReferer = false;
        for (auto& header : headers) {
            const bool referer = startsWithNoCase(header.name, "referer");
            hasReferer = hasReferer || referer;
            if (attempt == 4 && referer) continue;
            if (attempt == 5 && startsWithNoCase(header.name, "user-agent")) header.value = kRetryUserAgent;
            joined += header.name + ": " + header.value + "\r\n";
        }
        if (attempt == 2 && !hasReferer && !pageUri.empty()) joined += "Referer: " + pageUri + "\r\n";
        av_dict_set(&options, "headers", joined.c_str(), 0);
    }
    if (mSettings) {
        const std::string maxReload = mSettings->getSettingValue("vl_hls_max_reload", "rw.instance.hls_max_reload",
                                                                 "rw.global.hls_max_reload", "");
        if (!maxReload.empty())
            av_dict_set(&options, "max_reload", std::to_string(std::atoi(maxReload.c_str())).c_str(), 0);
    }
    // Created once and kept over all attempts, since format contexts hold its raw address.
    if (!mOpaque) {
        mOpaque = std::make_unique<Opaque>();
        mOpaque->stream = weak_from_this();
    }

    std::string urlToOpen = mUrl;
    const bool isHttp =
        urlToOpen.find("http://") != std::string::npos || urlToOpen.find("https://") != std::string::npos;
    // The setting forces the cache even on attempt 3. Otherwise the URL must contain an HTTP
    // scheme and must not start with "file:" or "cache:".
    const bool throughCache = get("rw.instance.force_cache_protocol") == "1" ||
                              (attempt != 3 && params.enableCache && isHttp && urlToOpen.rfind("file:", 0) != 0 &&
                               urlToOpen.rfind("cache:", 0) != 0);
    av_dict_set(&options, "reconnect", "1", 0);
    av_dict_set(&options, "reconnect_streamed", "1", 0);
    if (const AVDictionaryEntry* timeout = av_dict_get(options, "timeout", nullptr, 0); timeout != nullptr) {
        // The stock protocol reconnects a stalled body with doubling waits of
        // up to two minutes by default: with a time-out set, the waits stay
        // within it, so that the open fails in a few time-outs.
        const long long us = std::strtoll(timeout->value, nullptr, 10);
        // The time-out is in microseconds and this option in seconds: 5000000 becomes 5.
        if (us >= 1000000) av_dict_set_int(&options, "reconnect_delay_max", us / 1000000, 0);
    }
    // FFmpeg's RTMP protocol takes a positive "timeout" as a wait for incoming connections, so the
    // value meant for HTTP must not reach it.
    if (startsWithNoCase(urlToOpen, "rtmp:")) av_dict_set(&options, "timeout", "0", 0);
    if (attempt == 6) urlToOpen = urlToOpen.substr(0, urlToOpen.find('?'));
    // Null lets avformat_open_input probe the format itself.
    const AVInputFormat* forced =
        params.inputFormatName.empty() ? nullptr : av_find_input_format(params.inputFormatName.c_str());
    const std::string orgName = get("rw.instance.org_filename");
    // "clip.mkv" yields "mkv"; a name without a dot or with nothing after it sets no option.
    if (const size_t dot = orgName.rfind('.'); dot != std::string::npos && dot + 1 < orgName.size()) {
        av_dict_set(&options, "extension", orgName.substr(dot + 1).c_str(), 0);
    }

    int result = 0;
    if (throughCache) {
        // The read-through bridge serves the URL from the download cache.
        auto input = std::make_unique<ReadThroughInput>();
        // Registered before the open, so that fromInterruptCallback can find this stream while the
        // open is still running.
        r2::FFmpegMediaStream::registerInterruptCallback(input->interruptCallback(), weak_from_this());
        ReadThroughInput::Options bridgeOptions;
        for (const auto& [key, value] : params.options) bridgeOptions[key] = value;
        {
            // Stored before the open starts, because wakeUp() on another thread reaches the input
            // through this member to abort it.
            std::lock_guard guard(mFormatMutex);
            mReadThrough = std::move(input);
        }
        // An interruption that came before the member was set found nothing to abort; this test
        // closes that gap.
        if (isInterrupted()) mReadThrough->abort();
        // Runs without the lock: an open can take long, and wakeUp() needs mFormatMutex to abort
        // it.
        result = mReadThrough->open(urlToOpen, bridgeOptions);
        std::lock_guard guard(mFormatMutex);
        if (result == 0) {
            // The context still belongs to the bridge, so closeInput destroys the bridge and does
            // not close the context itself.
            mFormatContext = mReadThrough->formatContext();
            mFormatContext->interrupt_callback.callback = &FFmpegMediaStream::interruptCallback;
            mFormatContext->interrupt_callback.opaque = mOpaque.get();
        }
    } else {
        AVFormatContext* context = avformat_alloc_context();
        if (context == nullptr) {
            VLOGW("avformat_alloc_context() failed for %s.", loggableUrl(mUrl).c_str());
            av_dict_free(&options);
            return kErrorNoFormatContext;
        }
        // Has to be in place before the open, or a blocking connection could not be broken off.
        context->interrupt_callback.callback = &FFmpegMediaStream::interruptCallback;
        context->interrupt_callback.opaque = mOpaque.get();
        context->flags |= params.avfmtFlags | AVFMT_FLAG_FAST_SEEK;
        av_dict_set(&options, "fpsprobesize", "1", 0);
        av_dict_set(&options, "usetoc", "1", 0);
        if (r2::ContentProvider::isContentUri(mUrl)) {
            mContentIO = r2::ContentProvider::openContentIO(mUrl, &context->interrupt_callback);
            if (mContentIO == nullptr) {
                // Nothing has been opened on the context yet, so freeing it is enough.
                avformat_free_context(context);
                av_dict_free(&options);
                return -1;
            }
            context->pb = mContentIO;
            // Tells libavformat that the I/O context is not its own; avformat_close_input leaves
            // it alone, and closeInput closes it afterwards.
            context->flags |= AVFMT_FLAG_CUSTOM_IO;
        }
        // On failure this call frees the context that it was given, so there is nothing to release
        // here. A content I/O context stays in mContentIO for closeInput.
        result = avformat_open_input(&context, urlToOpen.c_str(), forced, &options);
        std::lock_guard guard(mFormatMutex);
        mFormatContext = result == 0 ? context : nullptr;
    }
    av_dict_free(&options);
    return result;
}

// May be called repeatedly and with nothing open: the members are moved out under the lock, so a
// second call finds them empty.
void FFmpegMediaStream::closeInput() {
    VLOGI("mCloseInput:%d, mFormatContext:%p", mCloseInput.load(), static_cast<void*>(mFormatContext));
    mCloseInput = 1;
    AVFormatContext* context = nullptr;
    std::unique_ptr<ReadThroughInput> readThrough;
    AVIOContext* contentIO = nullptr;
    {
        std::lock_guard guard(mFormatMutex);
        context = mFormatContext;
        mFormatContext = nullptr;
        readThrough = std::move(mReadThrough);
        contentIO = mContentIO;
        mContentIO = nullptr;
    }
    // Closed outside the lock: the bridge's close may ask the stream back.
    if (readThrough) {
        // Unregistered first, because the callback structure lives inside the input that is
        // destroyed next.
        r2::FFmpegMediaStream::unregisterInterruptCallback(readThrough->interruptCallback());
        readThrough.reset();
    } else if (context != nullptr) {
        avformat_close_input(&context);
    }
    // Comes after the context is closed, as the demuxer may use its I/O until then.
    r2::ContentProvider::closeContentIO(&contentIO);
    std::lock_guard guard(mObserverMutex);
    mDataSourceObserver.reset();
}

// Asks for one packet. A call during a stop or a pending seek is dropped without notice to the
// listener, so reading has to be asked for again afterwards.
void FFmpegMediaStream::readPacketAsync() {
    if (!startQueueLocked()) return;
    if (isInterrupted()) {
        VLOGD("this:%p is stopped", static_cast<void*>(this));
        return;
    }
    if (isInterruptedBySeekOrSeeking()) {
        VLOGD("this:%p isInterrupted by seek", static_cast<void*>(this));
        return;
    }
    std::weak_ptr<FFmpegMediaStream> weak = weak_from_this();
    mTaskQueue.post(TURBO_HERE, [weak] {
        if (auto self = weak.lock()) self->read();
    });
}

// The end of a read. The packet changes owner here: it is released if nobody can take it,
// otherwise the listener has it and this class does not touch it again. The result is recorded in
// either case.
void FFmpegMediaStream::handOver(int result, AVPacket* packet, bool firstAfterError) {
    mLastReadResult = result;
    auto target = listener();
    if (!target || isInterrupted()) {
        releasePacket(packet);
        return;
    }
    target->onReadCompleted(shared_from_this(), result, packet, firstAfterError);
}

// Tells a real end from a connection that broke off. With a duration of 100 s, a last packet
// ending at 91 s passes the 90 % mark; with 20 s, an end at 17.5 s passes because less than 3 s
// are left; 60 s of 100 s fails both. If no packet time has been noted since the last seek, the
// end is accepted.
bool FFmpegMediaStream::isNearEndOfStream() {
    const int64_t duration = getDurationUs();
    // An unknown duration (0 or less) has no end to be near.
    if (duration <= 0) return false;
    const int64_t lastEnd = std::max(mMaxPacketTimeUs.load(), mMaxPacketPtsUs.load()) + mLastPacketDurationUs.load();
    const bool near = mMaxPacketTimeUs.load() <= 0 ||
                      static_cast<double>(lastEnd) > static_cast<double>(duration) * 0.9 ||
                      duration - lastEnd < 3000000;
    if (near) {
        VLOGI("this:%p, av_read_frame returned EOF, duration:%lld, lastPacketEndTimeUs:%lld", static_cast<void*>(this),
              static_cast<long long>(duration), static_cast<long long>(lastEnd));
    }
    return near;
}

// Gives 0 for an input opened directly, where the demuxer's own result is all there is.
int FFmpegMediaStream::inputFailure() {
    std::lock_guard guard(mFormatMutex);
    return mReadThrough ? mReadThrough->failure() : 0;
}

// Performs one read on the queue. It ends in one hand-over, in another posted read, or in nothing
// when the stream is stopped, overtaken by a seek, invalid or out of memory. Packets held back by
// a key frame search go first, which keeps their order ahead of anything read now.
void FFmpegMediaStream::read() {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    if (isInterrupted()) {
        VLOGD("this:%p is stopped", static_cast<void*>(this));
        return;
    }
    if (isInterruptedBySeekOrSeeking()) {
        VLOGD("this:%p isInterrupted by seek", static_cast<void*>(this));
        return;
    }
    if (isStreamInValid()) {
        VLOGD("this:%p stream is invalid", static_cast<void*>(this));
        return;
    }
    if (AVPacket* held = mKeySearch.nextReady()) {
        // Held packets wait for room in their track's queue like read ones.
        if (auto target = listener()) target->waitForTrackRawQueueNotFullIfNeed(shared_from_this(), held->stream_index);
        // The wait for room can be long, so stop and seek are tested again before the packet goes
        // out; the same is done after the wait further down.
        if (isInterrupted() || isInterruptedBySeekOrSeeking()) {
            releasePacket(held);
            return;
        }
        handOver(0, held, false);
        return;
    }
    // Set by a seek beyond the duration. Reads report the end without touching the demuxer until a
    // seek inside the duration clears it.
    if (mInnerEndOfStream) {
        VLOGI("this:%p mInnerEndOfStream returned EOF", static_cast<void*>(this));
        handOver(AVERROR_EOF, nullptr, false);
        return;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return;
    int result = av_read_frame(mFormatContext, packet);
    const int index = packet->stream_index;
    refreshIndex();
    if (result >= 0) noteMovPacketRead(index, packet->pos);
    // Used right after av_read_frame and again after the wait for queue room. A packet from before
    // a seek must not reach the listener once that seek has been requested.
    auto interruptedNow = [&] {
        if (isInterrupted()) {
            VLOGD("this:%p isInterrupted,av_read_frame return %d", static_cast<void*>(this), result);
            return true;
        }
        if (isInterruptedBySeekOrSeeking()) {
            VLOGD("this:%p isInterrupted by seek, av_read_frame is return %d", static_cast<void*>(this), result);
            return true;
        }
        return false;
    };
    if (interruptedNow()) {
        releasePacket(packet);
        return;
    }
    if (auto target = listener()) target->waitForTrackRawQueueNotFullIfNeed(shared_from_this(), index);
    if (interruptedNow()) {
        releasePacket(packet);
        return;
    }
    // A duration of 0 or less is unknown: a network input may be live, so
    // its end of file is not trusted; a local input's end is its end.
    const bool localInput = isLocalUrl(mUrl);
    const bool knownDuration = getDurationMs() > 0;
    bool endOfFile = false;
    // EAGAIN means "not yet" and is handled below, so the input is not asked about a failure then.
    const int failure = result < 0 && result != AVERROR(EAGAIN) ? inputFailure() : 0;
    if (failure != 0) {
        // A read-through input that waited out its time-out, or whose
        // segment was replaced under its read, fails for good, though the
        // demuxer may end it as an end of file or an exit: the listener
        // learns why, at once, without retries.
        VLOGW("this:%p av_read_frame returned %d after the input failed with %d", static_cast<void*>(this), result,
              failure);
        releasePacket(packet);
        // Ending the search releases what it held. Those packets are delivered first, and the
        // failure is left to a later read.
        if (mKeySearch.active()) mKeySearch.finish();
        if (AVPacket* held = mKeySearch.nextReady()) {
            handOver(0, held, false);
            return;
        }
        mReadErrorCount = 0;
        mDisconnectedRetryCount = 0;
        handOver(failure, nullptr, false);
        return;
    }
    if (result == AVERROR_EXIT) {
        // An exit with the stream itself not interrupted counts as the end near the known
        // duration; elsewhere it goes on as a read error and is retried.
        endOfFile = knownDuration && isNearEndOfStream();
    } else if (result == AVERROR_EOF && !knownDuration && localInput) {
        endOfFile = true;
    } else if (result == AVERROR_EOF) {
        // An end far from the known duration becomes kPrematureEof and is retried like an error. A
        // network input without a duration keeps AVERROR_EOF but takes the same path, so its end
        // is reported after kMaxReadErrors attempts.
        if (knownDuration) {
            endOfFile = isNearEndOfStream();
            if (!endOfFile) result = kPrematureEof;
        }
    } else if (result == AVERROR(EAGAIN)) {
        // The next read follows after a second at most, and this does not count as an error.
        pauseFor(1000);
        readPacketAsync();
        releasePacket(packet);
        return;
    } else if (result >= 0 && (index < 0 || static_cast<uint32_t>(index) >= getAvStreamCount() || packet->size == 0)) {
        VLOGI("this:%p av_read_frame packet invalid, stream_index:%d, packet->size:%d", static_cast<void*>(this), index,
              packet->size);
        // An unusable packet is skipped at once, without a pause and without touching the error
        // count.
        readPacketAsync();
        releasePacket(packet);
        return;
    }
    if ((endOfFile || result < 0) && mKeySearch.active()) {
        // What the seek held back comes first; the end or the error is read again.
        mKeySearch.finish();
        releasePacket(packet);
        if (AVPacket* held = mKeySearch.nextReady()) {
            handOver(0, held, false);
        } else {
            readPacketAsync();
        }
        return;
    }
    if (endOfFile) {
        releasePacket(packet);
        handOver(AVERROR_EOF, nullptr, false);
        return;
    }
    if (result < 0) {
        // Holds one mark per stream: the first good packet of each stream after an error is handed
        // over with firstAfterError set, unless the key frame search takes it.
        if (mFirstPacketAfterError.empty()) mFirstPacketAfterError.resize(getAvStreamCount());
        std::fill(mFirstPacketAfterError.begin(), mFirstPacketAfterError.end(), true);
        const uint64_t errors = ++mReadErrorCount;
        int64_t waitMs = 1000;
        // Without a network the wait grows with each failure in a row; with one it stays at a
        // second and the growing series starts afresh.
        if (NetworkUtil::isNotConnected(NetworkUtil::getNetworkType())) {
            waitMs = disconnectedBackoffMs(mDisconnectedRetryCount++);
        } else {
            mDisconnectedRetryCount = 0;
        }
        // A reconnected live source may start its timestamps anew, so the next good packet has to
        // be examined for that.
        mResetLiveOffset = true;
        releasePacket(packet);
        if (errors >= static_cast<uint64_t>(kMaxReadErrors)) {
            VLOGE("this:%p av_read_frame returned Error %d, treated as error", static_cast<void*>(this), result);
            // Cleared before reporting, so that a listener that asks for another read gets a full
            // series of attempts.
            mReadErrorCount = 0;
            mDisconnectedRetryCount = 0;
            handOver(result, nullptr, false);
            return;
        }
        VLOGI("this:%p av_read_frame returned rv:%d, sleepTimeMs:%lld", static_cast<void*>(this), result,
              static_cast<long long>(waitMs));
        pauseFor(waitMs);
        readPacketAsync();
        return;
    }
    // Keeps time running forward when a live source starts again near zero. If 60 s had been
    // reached and the next packet has a pts of 0.5 s, the stream's offset becomes 60 s and the
    // packet leaves with 60.5 s. Timestamps that simply continue are not shifted.
    if (mResetLiveOffset.exchange(false)) {
        mLiveOffsetBaseUs = 0;
        mLiveOffsets.clear();
        std::shared_ptr<r2::MediaDataSourceObserver> observer;
        {
            std::lock_guard guard(mObserverMutex);
            observer = mDataSourceObserver;
        }
        if (observer && observer->isHttpLiveSingleStream() && packet->pts != AV_NOPTS_VALUE) {
            const int64_t ptsUs = timeBaseValueToUs(index, packet->pts);
            // A pts within the first second is taken as the sign of a restart.
            if (ptsUs >= 0 && ptsUs <= 999999) mLiveOffsetBaseUs = mMaxPacketTimeUs;
        }
    }
    if (mLiveOffsetBaseUs > 0) {
        if (mLiveOffsets.size() <= static_cast<size_t>(index)) mLiveOffsets.resize(index + 1, 0);
        // Worked out at the stream's first shifted packet, in its own time base, and then kept, so
        // the distances between its packets stay as they were.
        if (mLiveOffsets[index] == 0) {
            const AVStream* stream = mFormatContext->streams[index];
            const int64_t startUs =
                stream->start_time == AV_NOPTS_VALUE ? 0 : timeBaseValueToUs(index, stream->start_time);
            mLiveOffsets[index] = timeUsToTimeBase(index, startUs + mMaxPacketTimeUs);
        }
        // AV_NOPTS_VALUE is a marker; adding to it would turn it into a false time.
        if (packet->pts != AV_NOPTS_VALUE) packet->pts += mLiveOffsets[index];
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += mLiveOffsets[index];
    }
    mReadErrorCount = 0;
    mDisconnectedRetryCount = 0;
    resetAvioSeekReasonIfNeeded(packet);
    bool firstAfterError = false;
    // The list is empty until the first error, hence the size test.
    if (static_cast<size_t>(index) < mFirstPacketAfterError.size()) {
        firstAfterError = mFirstPacketAfterError[index];
        mFirstPacketAfterError[index] = false;
    }
    // While the search is on, it takes the packet over and may give none back yet; reading then
    // goes on. A packet that comes out at this point is passed on without the after-error mark.
    if (mKeySearch.hold(packet, mFormatContext->streams[index]->time_base)) {
        AVPacket* next = mKeySearch.nextReady();
        if (next == nullptr) {
            readPacketAsync();
            return;
        }
        handOver(result, next, false);
        return;
    }
    handOver(result, packet, firstAfterError);
}

// Ends the phase after a seek once a packet of each audio or video type in the input has come.
// Video is type 0 and audio type 1, so an input with both waits for the bits 1 and 2, together 3,
// and one with audio alone for 2.
void FFmpegMediaStream::resetAvioSeekReasonIfNeeded(const AVPacket* packet) {
    if (!mReadingFirstPacketsAfterSeek) return;
    const unsigned count = mFormatContext->nb_streams;
    if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= count) return;
    const int type = mFormatContext->streams[packet->stream_index]->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return;
    mTypesReadAfterSeek |= 1u << type;
    uint32_t present = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int t = mFormatContext->streams[i]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO) present |= 1u << t;
    }
    if (mTypesReadAfterSeek == present) mReadingFirstPacketsAfterSeek = false;
}

// The newest request wins. The flag is raised first, so a running read drops its packet and a
// running pause ends; then the queue is emptied of older reads and seeks, which report nothing,
// and the new seek is posted.
void FFmpegMediaStream::seekAsync(int32_t seekNo, int32_t avStreamIndex, int64_t seekTimeUs) {
    if (!startQueueLocked()) return;
    mInterruptedBySeek = true;
    {
        std::lock_guard guard(mWakeMutex);
        ++mWakeCount;
    }
    mWakeCondition.notify_all();
    mTaskQueue.removeAllPendingTasks(false);
    std::weak_ptr<FFmpegMediaStream> weak = weak_from_this();
    mTaskQueue.post(TURBO_HERE, [weak, avStreamIndex, seekNo, seekTimeUs] {
        if (auto self = weak.lock()) self->seek(avStreamIndex, seekNo, seekTimeUs, true);
    });
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    if (observer) observer->onPlayMessage(r2::kMediaPlayMessagePlayerSeek, 0, 0, std::string());
}

// Runs at once on the calling thread and reports nothing. The format context is used without a
// lock, so no read may be under way on the queue.
void FFmpegMediaStream::seekInternal(int32_t seekNo, int32_t avStreamIndex, int64_t seekTimeUs) {
    seek(avStreamIndex, seekNo, seekTimeUs, false);
}

// Takes a time counted from the start of the media. With an unusable stream index it moves nothing
// but still completes and reports.
void FFmpegMediaStream::seek(int32_t avStreamIndex, int32_t seekNo, int64_t seekTimeUs, bool report) {
    if (isInterrupted() || mFormatContext == nullptr) return;
    int64_t start = mFormatContext->start_time;
    VLOGD("START seek seekNo:%d streamIndex:%d to %lld(%lld:%lld). start_time:%lld", seekNo, avStreamIndex,
          static_cast<long long>(seekTimeUs), static_cast<long long>(seekTimeUs / 60000000),
          static_cast<long long>((seekTimeUs / 1000000) % 60), static_cast<long long>(start));
    mReadErrorCount = 0;
    mDisconnectedRetryCount = 0;
    // Lowered at the start, so a seekAsync that arrives while this seek runs raises it again and
    // is not lost.
    mInterruptedBySeek = false;
    mSeekRequestNo = seekNo;
    mSeekStreamIndex = avStreamIndex;
    mRealSeekTimeUs = -1;
    mLastReadResult = 0;
    // Times from before the seek would mislead isNearEndOfStream, so they start over.
    mMaxPacketTimeUs = 0;
    mMaxPacketPtsUs = 0;
    mLastPacketDurationUs = 0;
    mKeySearch.reset();
    const int64_t duration = getDurationUs();
    const bool validIndex = avStreamIndex >= 0 && static_cast<unsigned>(avStreamIndex) < mFormatContext->nb_streams;
    // A target past the end is not given to the demuxer; the next read reports the end. A target
    // equal to the duration still goes to the demuxer.
    if (duration >= 1 && seekTimeUs > duration) {
        VLOGI("this:%p seek inner end, durationUs:%lld, avSeekTimeUs:%lld", static_cast<void*>(this),
              static_cast<long long>(duration), static_cast<long long>(seekTimeUs));
        mInnerEndOfStream = true;
    } else if (validIndex) {
        const bool subtitle = mFormatContext->streams[avStreamIndex]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
        if (start == AV_NOPTS_VALUE || subtitle) start = 0;
        mInnerEndOfStream = false;
        mReadingFirstPacketsAfterSeek = true;
        mTypesReadAfterSeek = 0;
        // For a start_time of 1400000 us and a target of 10000000 us the sum is 11400000 us, which
        // is 1026000 in a time base of 1/90000.
        const int64_t ts = timeUsToTimeBase(avStreamIndex, start + seekTimeUs);
        // Subtitles are sparse, so their seek accepts a landing anywhere around the target, while
        // the others must land at or before it.
        const int result =
            subtitle ? avformat_seek_file(mFormatContext, avStreamIndex, INT64_MIN, ts, INT64_MAX, AVSEEK_FLAG_BACKWARD)
                     : av_seek_frame(mFormatContext, avStreamIndex, ts, AVSEEK_FLAG_BACKWARD);
        // A failed seek is logged and still reported as completed below; the key frame search is
        // then not started.
        if (result < 0) {
            VLOGE("this:%p av_seek_frame error result:%d", static_cast<void*>(this), result);
        } else {
            refreshIndex();
            noteMovSeek(avStreamIndex, ts);
            // A plain seek shows the key frame at or before the target;
            // libavformat's HLS seek lands at the start of the segment that
            // holds it, its transport stream seek anywhere near the target.
            // (Other demuxers land on that key frame themselves.)
            const bool video = mFormatContext->streams[avStreamIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            const std::string_view format =
                mFormatContext->iformat != nullptr && mFormatContext->iformat->name != nullptr
                    ? std::string_view(mFormatContext->iformat->name)
                    : std::string_view();
            if (video && format == "mpegts")
                backUpToKeyFrame(avStreamIndex, ts, timeUsToTimeBase(avStreamIndex, start));
            // Started last, since backing up reads packets and moves the demuxer. Inputs without a
            // known duration are left out.
            if (video && (format == "hls" || format == "mpegts") && duration >= 1) mKeySearch.start(avStreamIndex, ts);
        }
    }
    mSeekDoneNo = seekNo;
    if (!report || isInterrupted()) return;
    auto target = listener();
    if (!target) return;
    if (!mMainSeekStream) {
        target->onStreamSeekCompleted(shared_from_this(), seekNo, seekTimeUs);
    } else {
        const int64_t real = mRealSeekTimeUs.load();
        // The real time was noted by notifyMediaMsg if a message with it came since this seek
        // began; otherwise the requested time stands in.
        target->onMainStreamRealSeekTimeFetched(shared_from_this(), seekNo, seekTimeUs, real >= 0 ? real : seekTimeUs);
    }
}

// Moves the demuxer back until a key frame at or before ts lies ahead. Each step is measured from
// ts and doubles the distance, so a near key frame costs little reading and a far one few seeks.
// It ends early at startTs, on a stop and on a newer seek.
void FFmpegMediaStream::backUpToKeyFrame(int stream, int64_t ts, int64_t startTs) {
    constexpr int kMaxSteps = 8;  // back 1 s, 2 s, ... 128 s
    const AVRational timeBase = mFormatContext->streams[stream]->time_base;
    // In a 1/90000 time base one second is 90000. The lower bound of 1 keeps the doubling going
    // when a coarse time base rounds a second to 0.
    const int64_t firstStep = std::max<int64_t>(av_rescale_q(1000000, AV_TIME_BASE_Q, timeBase), 1);
    int64_t back = 0;
    for (int step = 0; step <= kMaxSteps && !isInterrupted() && !mInterruptedBySeek; ++step) {
        int64_t landing = -1;
        if (keyFrameFollows(stream, ts, landing)) {
            // By its byte position the demuxer reads on from the same packet.
            if (landing >= 0 && av_seek_frame(mFormatContext, -1, landing, AVSEEK_FLAG_BYTE) >= 0) return;
            // Without a byte position, or if the byte seek fails, the plain seek below is all that
            // remains.
            break;
        }
        if (ts - back <= startTs) break;
        back = back == 0 ? firstStep : back * 2;
        if (av_seek_frame(mFormatContext, stream, std::max(startTs, ts - back), AVSEEK_FLAG_BACKWARD) < 0) break;
    }
    VLOGW("this:%p no key frame found before %lld", static_cast<void*>(this), static_cast<long long>(ts));
    // The trial reads have moved the demuxer, so it is put back to the plain target.
    av_seek_frame(mFormatContext, stream, ts, AVSEEK_FLAG_BACKWARD);
}

// Reads on from the present position until the answer is known, which uses those packets up. For a
// ts of 900000, a key frame at 810000 is a find, while one at 990000 shows that the target has
// been passed. The caller sets landing to -1 and gets the position to return to.
bool FFmpegMediaStream::keyFrameFollows(int stream, int64_t ts, int64_t& landing) {
    // A key frame at the far end of a long GOP is some thousands of packets on.
    constexpr int kMaxPackets = 100000;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return false;
    bool found = false;
    for (int n = 0; n < kMaxPackets && !isInterrupted() && !mInterruptedBySeek; ++n) {
        if (av_read_frame(mFormatContext, packet) < 0) break;
        // The lowest position counts, over packets of all streams, because interleaved packets
        // need not come out in byte order.
        if (packet->pos >= 0 && (landing < 0 || packet->pos < landing)) landing = packet->pos;
        bool passed = false;
        if (packet->stream_index == stream) {
            const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            found = key && pts != AV_NOPTS_VALUE && pts <= ts;
            passed = (packet->dts != AV_NOPTS_VALUE && packet->dts > ts) || (key && pts != AV_NOPTS_VALUE && pts > ts);
        }
        // Empties the packet so that the next read can reuse it.
        av_packet_unref(packet);
        if (found || passed) break;
    }
    av_packet_free(&packet);
    return found;
}

// Messages from the input and from init. Two kinds affect this class: a failed download asks for a
// new look at the live offset and is still passed on, while the real seek time is kept for seek()
// and goes no further.
void FFmpegMediaStream::notifyMediaMsg(int32_t what, int64_t arg1, int64_t arg2, const std::string& text) {
    if (what == kMessageFileDownloadFailed) mResetLiveOffset = true;
    if (what == kMessageRealSeekTime) {
        if (!mMainSeekStream) return;
        std::lock_guard guard(mFormatMutex);
        const int index = mSeekStreamIndex;
        if (mFormatContext == nullptr || index < 0 || static_cast<unsigned>(index) >= mFormatContext->nb_streams)
            return;
        int64_t start = mFormatContext->start_time == AV_NOPTS_VALUE ? 0 : mFormatContext->start_time;
        // Turns the stream's time base back into time from the start: 1026000 in 1/90000 is
        // 11400000 us, and less a start of 1400000 us that leaves 10000000 us.
        const int64_t us = av_rescale_q(arg1, mFormatContext->streams[index]->time_base, AV_TIME_BASE_Q) - start;
        // Not below 0, because seek() reads a negative value as "no real time known".
        mRealSeekTimeUs = std::max<int64_t>(0, us);
        VLOGI("fetch seek real time:%lld", static_cast<long long>(mRealSeekTimeUs.load()));
        return;
    }
    if (isInterrupted()) return;
    if (auto target = listener()) target->onNotifyMediaMsg(what, arg1, arg2, text);
}

// Cuts the pause between read attempts when a connection is back; without this, a wait could last
// up to an hour.
void FFmpegMediaStream::onNetworkChanged(int32_t /*oldType*/, int32_t newType) {
    if (!NetworkUtil::isConnected(newType)) return;
    {
        std::lock_guard guard(mWakeMutex);
        ++mWakeCount;
    }
    mWakeCondition.notify_all();
}

// The order matters. The stop flag makes callbacks, pauses and new reads give up, wakeUp() ends
// what is already waiting, and only then is mInitMutex taken, which a running init() holds until
// it returns. A callback made by init() must therefore not call stop().
void FFmpegMediaStream::stop() {
    mStopped = true;
    wakeUp();
    mTaskQueue.detachFromLooper(TURBO_HERE);
    std::lock_guard guard(mInitMutex);
    closeInput();
    NetworkUtil::unregisterNetworkChangeListener(
        std::weak_ptr<OnNetworkChangeListener>(std::static_pointer_cast<OnNetworkChangeListener>(shared_from_this())));
    if (r2::ContentProvider::isContentUri(mUrl)) r2::ContentProvider::removeContentHandler(mUrl);
}

uint32_t FFmpegMediaStream::getAvStreamCount() {
    std::lock_guard guard(mFormatMutex);
    return mFormatContext != nullptr ? mFormatContext->nb_streams : 0;
}

std::string FFmpegMediaStream::getIFormatName() {
    std::lock_guard guard(mFormatMutex);
    return mFormatContext != nullptr && mFormatContext->iformat != nullptr ? mFormatContext->iformat->name : "";
}

bool FFmpegMediaStream::isSeekable() {
    std::lock_guard guard(mFormatMutex);
    return mFormatContext != nullptr && mFormatContext->pb != nullptr && mFormatContext->pb->seekable != 0;
}

void FFmpegMediaStream::notifyUnSeekable() {
    std::lock_guard guard(mFormatMutex);
    // Affects more than isSeekable(): the demuxer looks at the same field before it seeks.
    if (mFormatContext != nullptr && mFormatContext->pb != nullptr) mFormatContext->pb->seekable = 0;
}

// True means unusable. The input counts as valid when init has succeeded, closeInput has not run
// since the last open, and at least one stream exists.
bool FFmpegMediaStream::isStreamInValid() {
    std::lock_guard guard(mFormatMutex);
    return !(mInitDone && mInitResult == 0 && mCloseInput == 0 && mFormatContext != nullptr &&
             mFormatContext->nb_streams > 0);
}

std::string FFmpegMediaStream::getMetaData(const std::string& key) {
    if (key == "ro.metadata.bitrate") return std::to_string(getBitRate());
    if (key == "ro.metadata.format") return getIFormatName();
    return {};
}

std::string FFmpegMediaStream::getFFmpegOptionValue(const std::string& key) {
    std::lock_guard guard(mFormatMutex);
    return mInitParams ? mInitParams->option(key) : std::string();
}

void FFmpegMediaStream::onBufferLimitResumed(int64_t a, int64_t b, bool force) {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    // Passed on when the observer is paused by the limit; others have nothing to resume.
    if (observer && observer->isDLBufferLimitPaused()) observer->onCheckDLBufferLimitResume(mUrl.c_str(), a, b, force);
}

int64_t FFmpegMediaStream::getConfigPreloadSize() {
    // Preloading matters before the first play, and afterwards the size is reported as 0.
    if (auto source = provider(); source && source->isFirstPlayHappened()) return 0;
    return mPreloadSize;
}

bool FFmpegMediaStream::getPrepareStatus() {
    auto source = provider();
    return source ? source->getPrepareStatus() : false;
}

int64_t FFmpegMediaStream::getCurrentPositionUs() {
    auto source = provider();
    return source ? source->getCurrentPositionUs() : 0;
}

int64_t FFmpegMediaStream::getCurrentMaxBufferTimeMs() {
    auto source = provider();
    return source ? source->getCurrentMaxBufferTimeMs() : 0;
}

int64_t FFmpegMediaStream::getBufferDurationUs() {
    auto source = provider();
    // -1 marks an unknown duration, as 0 would mean an empty buffer.
    return source ? source->getBufferDurationUs() : -1;
}

int64_t FFmpegMediaStream::getFirstBufferTimeMs() {
    auto source = provider();
    return source ? source->getFirstBufferTimeMs() : 0;
}

bool FFmpegMediaStream::isBuffering() {
    auto source = provider();
    return source ? source->isBuffering() : false;
}

bool FFmpegMediaStream::onCheckDLBufferLimitPause(int64_t value) {
    if (isInterrupted()) return false;
    auto target = listener();
    // False lets the download continue, which is also the answer without a listener or after a
    // stop.
    return target ? target->onCheckDLBufferLimitPause(shared_from_this(), value) != 0 : false;
}

void FFmpegMediaStream::onCachedPositionsUpdate(const std::shared_ptr<PlayableRanges>& ranges, int32_t cachedMs,
                                                bool completed, bool force) {
    {
        // The three values change together, so a reader under the same mutex gets a matching set.
        // They are stored even when the stream is interrupted and the listener is not told.
        std::lock_guard guard(mCachedMutex);
        mCachedDurationMs = cachedMs;
        mCachedTimeRanges = ranges;
        mDownloadCompleted = completed;
    }
    if (isInterrupted()) return;
    if (auto target = listener()) target->onCachedPositionsUpdate(shared_from_this(), force);
}

void FFmpegMediaStream::onDataBytesUpdate(int64_t downloaded, int64_t cached, int64_t total) {
    // Stored before the listener is called, so the new numbers are already in place if it asks for
    // them.
    mDownloadedBytes = downloaded;
    mCachedBytes = cached;
    mTotalBytes = total;
    if (isInterrupted()) return;
    if (auto target = listener()) target->onDataBytesUpdate(downloaded, cached, total);
}

int64_t FFmpegMediaStream::getRecentDownloadAvgSpeed(int64_t windowMs) {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    return observer ? observer->getRecentDownloadAvgSpeed(windowMs) : 0;
}

int64_t FFmpegMediaStream::getTotalReadBytes() {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    return observer ? observer->getTotalReadBytes() : -1;
}

bool FFmpegMediaStream::isHttpLiveSingleStream() {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    return observer && observer->isHttpLiveSingleStream();
}

// The result says whether an observer was there to receive the change.
bool FFmpegMediaStream::setSwitchSameSource(const std::string& url, bool flag) {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    if (!observer) return false;
    observer->onSetSwitchSameSource(url, flag);
    return true;
}

int32_t FFmpegMediaStream::getSupportRangeDetectResult() {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    return observer ? observer->getSupportRangeDetectResult() : 1;
}

void FFmpegMediaStream::getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& headerWrote) {
    std::shared_ptr<r2::MediaDataSourceObserver> observer;
    {
        std::lock_guard guard(mObserverMutex);
        observer = mDataSourceObserver;
    }
    // Without an observer the arguments stay untouched, so callers must set them beforehand.
    if (observer) observer->getDataSourceSize(total, downloaded, headerWrote);
}

// Collects what isNearEndOfStream needs. Packets do not arrive in pts order, so the maximum is
// kept: after 2.00, 2.12 and 2.04 s it is still 2.12 s. The duration is that of the latest packet,
// and a negative pts is ignored.
void FFmpegMediaStream::notePacketTimes(int64_t timeUs, int64_t ptsUs, int64_t durationUs) {
    if (timeUs > mMaxPacketTimeUs) mMaxPacketTimeUs = timeUs;
    mLastPacketDurationUs = durationUs;
    if (ptsUs >= 0 && ptsUs > mMaxPacketPtsUs) mMaxPacketPtsUs = ptsUs;
}

}  // namespace velora
