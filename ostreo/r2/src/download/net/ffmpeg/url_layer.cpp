#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "ostreo/turbo/block_pool.h"
#include "ostreo/turbo/log.h"

namespace net::urllayer {

struct UrlLayerTarget {
    std::string scheme;
    std::string host;  // without brackets
    int port = 0;
};

namespace {

std::atomic<DnsResolveCallback> gUrlLayerDnsHook{nullptr};
std::atomic<NetworkPerfCallback> gUrlLayerPerfHook{nullptr};
std::mutex gUrlLayerCaMutex;
std::string& gUrlLayerDefaultCa = *new std::string();

// Body bytes kept ahead of the reader before the transfer is paused. curl
// reads on while the socket is readable, and the write it is paused on is
// copied aside and written again: at eight of curl's reads, an eighth.
constexpr size_t kUrlLayerPendingCap = 2048 * 1024;
// curl's receive buffer: fewer, larger reads of the socket.
constexpr long kUrlLayerReceiveBytes = 256 * 1024;
static_assert(kUrlLayerPendingCap + kUrlLayerReceiveBytes == kUrlMaxHeldBytes);
// Room of a received block: curl's writes fill blocks one after another, and
// a block reader asking for kUrlMaxBlock takes a full one whole.
constexpr size_t kUrlLayerBlockBytes = static_cast<size_t>(kUrlMaxBlock);
// Blocks come from the process's block store, so their pages stay mapped.
static_assert(kUrlLayerBlockBytes == turbo::blockpool::kBlockBytes);
// How long one wait for the socket lasts before the interrupt is asked again.
constexpr int kUrlLayerPollMs = 50;

void urlLayerGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int64_t urlLayerNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct UrlLayerOptions {
    std::string headers;
    int64_t offset = 0;
    int64_t endOffset = 0;
    int64_t seekable = -1;
    std::string proxy;
    std::string preResolveIp;
    int64_t timeoutUs = -1;
    bool ipv6 = false;
    bool multipleRequests = false;
    std::string caFile;
};

const char* urlLayerDictValue(AVDictionary** options, const char* key) {
    if (options == nullptr || *options == nullptr) return nullptr;
    const AVDictionaryEntry* entry = av_dict_get(*options, key, nullptr, 0);
    return entry != nullptr ? entry->value : nullptr;
}

int64_t urlLayerDictInt(AVDictionary** options, const char* key, int64_t fallback) {
    const char* text = urlLayerDictValue(options, key);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoll(text, nullptr, 10);
}

UrlLayerOptions urlLayerReadOptions(AVDictionary** options) {
    UrlLayerOptions o;
    if (const char* v = urlLayerDictValue(options, "headers")) o.headers = v;
    o.offset = urlLayerDictInt(options, "offset", 0);
    o.endOffset = urlLayerDictInt(options, "end_offset", 0);
    o.seekable = urlLayerDictInt(options, "seekable", -1);
    if (const char* v = urlLayerDictValue(options, "http_proxy")) o.proxy = v;
    if (const char* v = urlLayerDictValue(options, "pre_resolve_ip")) o.preResolveIp = v;
    o.timeoutUs = urlLayerDictInt(options, "timeout", -1);
    o.ipv6 = urlLayerDictInt(options, "support_ipv6", 0) == 1;
    o.multipleRequests = urlLayerDictInt(options, "multiple_requests", 0) == 1;
    if (const char* v = urlLayerDictValue(options, "ca_file")) o.caFile = v;
    return o;
}

bool urlLayerParseTarget(const char* url, UrlLayerTarget& out) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url, 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        out.scheme = part;
        curl_free(part);
    } else {
        ok = false;
    }
    if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = part;
        curl_free(part);
    } else {
        ok = false;
    }
    if (ok && curl_url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out.port = std::atoi(part);
        curl_free(part);
    } else {
        ok = false;
    }
    curl_url_cleanup(handle);
    if (!ok) return false;
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    return out.scheme == "http" || out.scheme == "https";
}

bool urlLayerIsIpLiteral(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string urlLayerBracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

// Body bytes received and not yet read, as malloc'd blocks in arrival order.
// A reader taking a whole block owns it from then on, so a body byte is
// copied once, out of curl's buffer.
class UrlPendingBlocks {
public:
    UrlPendingBlocks() = default;
    ~UrlPendingBlocks() { clear(); }
    UrlPendingBlocks(const UrlPendingBlocks&) = delete;
    UrlPendingBlocks& operator=(const UrlPendingBlocks&) = delete;

    size_t size() const { return mBytes; }
    bool empty() const { return mBytes == 0; }

    bool append(const char* data, size_t n) {
        while (n > 0) {
            if (mBlocks.empty() || mBlocks.back().size == mBlocks.back().capacity) {
                auto* block = static_cast<uint8_t*>(turbo::blockpool::take());
                if (block == nullptr) return false;
                mBlocks.push_back(Block{block, 0, kUrlLayerBlockBytes, 0});
            }
            Block& last = mBlocks.back();
            const size_t piece = std::min(n, last.capacity - last.size);
            std::memcpy(last.data + last.size, data, piece);
            last.size += piece;
            mBytes += piece;
            data += piece;
            n -= piece;
        }
        return true;
    }

    // Up to `want` bytes, left in the block: valid until the next call.
    size_t readDirect(size_t want, const unsigned char** data) {
        dropRead();
        if (mBlocks.empty()) return 0;
        Block& first = mBlocks.front();
        const size_t n = std::min(want, first.size - first.head);
        *data = first.data + first.head;
        first.head += n;
        mBytes -= n;
        return n;
    }

    // Up to `want` bytes as a block of the caller's: the first block itself
    // when it is whole and mostly full, else a copy of its next bytes.
    size_t take(size_t want, uint8_t** block) {
        dropRead();
        if (mBlocks.empty()) return 0;
        Block& first = mBlocks.front();
        if (first.head == 0 && first.size <= want && first.size * 2 >= first.capacity) {
            const size_t n = first.size;
            *block = first.data;
            mBytes -= n;
            mBlocks.pop_front();
            return n;
        }
        const unsigned char* data = nullptr;
        const size_t n = std::min(want, first.size - first.head);
        auto* copy = static_cast<uint8_t*>(std::malloc(n));
        if (copy == nullptr) return 0;
        readDirect(n, &data);
        std::memcpy(copy, data, n);
        *block = copy;
        return n;
    }

    void clear() {
        for (Block& block : mBlocks) turbo::blockpool::give(block.data);
        mBlocks.clear();
        mBytes = 0;
    }

private:
    struct Block {
        uint8_t* data;
        size_t size;
        size_t capacity;
        size_t head;  // bytes already read
    };

    // Blocks read to their end go; the last one stays to be filled.
    void dropRead() {
        while (!mBlocks.empty() && mBlocks.front().head == mBlocks.front().size &&
               (mBlocks.size() > 1 || mBlocks.front().size == mBlocks.front().capacity)) {
            turbo::blockpool::give(mBlocks.front().data);
            mBlocks.pop_front();
        }
    }

    std::deque<Block> mBlocks;
    size_t mBytes = 0;
};

struct URLContext {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    UrlInterruptCB interrupt;
    UrlLayerTarget target;
    curl_slist* requestHeaders = nullptr;
    curl_slist* resolveList = nullptr;
    int64_t timeoutUs = -1;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Per response.
    bool attached = false;
    bool headersDone = false;
    bool transferDone = false;
    bool aborted = false;
    CURLcode result = CURLE_OK;
    std::string headerText;
    std::string headerCopy;
    int status = 0;
    UrlPendingBlocks pending;
    bool paused = false;
    int64_t lastProgressUs = 0;  // last bytes from the server, or the start of the current wait
};

namespace {

bool urlLayerInterrupted(const URLContext* c) {
    return c->interrupt.callback != nullptr && c->interrupt.callback(c->interrupt.opaque) == 1;
}

void urlLayerReportPerf(const URLContext* c, int kind, int64_t value, const char* text) {
    NetworkPerfCallback hook = gUrlLayerPerfHook.load();
    if (hook != nullptr) hook(kind, value, text, &c->interrupt);
}

size_t urlLayerOnBody(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<URLContext*>(user);
    const size_t n = size * count;
    if (c->pending.size() >= kUrlLayerPendingCap) {
        c->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Fewer bytes taken than given fail the transfer, as running out of memory should.
    if (!c->pending.append(data, n)) return 0;
    c->lastProgressUs = urlLayerNowUs();
    return n;
}

size_t urlLayerOnHeader(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<URLContext*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    c->lastProgressUs = urlLayerNowUs();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after an interim 1xx one).
        c->headerText = line;
        return n;
    }
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 || code == 0) {
            c->status = static_cast<int>(code);
            c->headersDone = true;
        }
        return n;
    }
    c->headerText += "\n";
    c->headerText += line;
    return n;
}

int urlLayerOnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<URLContext*>(user);
    if (urlLayerInterrupted(c)) {
        c->aborted = true;
        return 1;
    }
    return 0;
}

void urlLayerCollectDone(URLContext* c) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(c->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == c->easy) {
            c->transferDone = true;
            c->result = message->data.result;
        }
    }
}

// Drives the transfer once, waiting up to kUrlLayerPollMs for the socket.
// Negative: interrupted or stalled past the time-out.
int urlLayerStep(URLContext* c) {
    int running = 0;
    curl_multi_perform(c->multi, &running);
    urlLayerCollectDone(c);
    if (c->transferDone || !c->pending.empty()) return 0;
    if (c->headersDone && c->paused) return 0;
    if (urlLayerInterrupted(c)) {
        c->aborted = true;
        return urlExitCode();
    }
    if (c->timeoutUs > 0 && urlLayerNowUs() - c->lastProgressUs > c->timeoutUs) return AVERROR(ETIMEDOUT);
    curl_multi_poll(c->multi, nullptr, 0, kUrlLayerPollMs, nullptr);
    return 0;
}

int urlLayerConnectErrorKind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kConnectErrorResolve;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return kConnectErrorTls;
        default:
            return kConnectErrorConnect;
    }
}

void urlLayerResetResponse(URLContext* c) {
    c->headersDone = false;
    c->transferDone = false;
    c->aborted = false;
    c->result = CURLE_OK;
    c->headerText.clear();
    c->headerCopy.clear();
    c->status = 0;
    c->pending.clear();
    c->paused = false;
    c->errorBuffer[0] = '\0';
}

bool urlLayerAddResolve(URLContext* c, const std::string& addresses) {
    if (addresses.empty()) return true;
    std::string entry = c->target.host + ":" + std::to_string(c->target.port) + ":";
    size_t start = 0;
    bool first = true;
    while (start <= addresses.size()) {
        size_t comma = addresses.find(',', start);
        if (comma == std::string::npos) comma = addresses.size();
        std::string address = addresses.substr(start, comma - start);
        address.erase(0, address.find_first_not_of(" \t"));
        address.erase(address.find_last_not_of(" \t") + 1);
        if (!address.empty()) {
            if (!urlLayerIsIpLiteral(address)) return false;
            if (!first) entry += ",";
            entry += urlLayerBracketed(address);
            first = false;
        }
        start = comma + 1;
    }
    if (first) return true;
    curl_slist_free_all(c->resolveList);
    c->resolveList = curl_slist_append(nullptr, entry.c_str());
    return c->resolveList != nullptr;
}

// The addresses of a DNS hook's record as a comma-separated list.
std::string urlLayerAddressesOf(const AVIOAddrInfo& info) {
    std::string list;
    char text[INET6_ADDRSTRLEN];
    const int64_t v4 = std::clamp<int64_t>(info.ipv4Count, 0, 10);
    const int64_t v6 = std::clamp<int64_t>(info.ipv6Count, 0, 10);
    for (int64_t i = 0; i < v4; ++i) {
        if (inet_ntop(AF_INET, &info.ipv4[i], text, sizeof(text)) == nullptr) continue;
        if (!list.empty()) list += ",";
        list += text;
    }
    for (int64_t i = 0; i < v6; ++i) {
        if (inet_ntop(AF_INET6, info.ipv6[i], text, sizeof(text)) == nullptr) continue;
        if (!list.empty()) list += ",";
        list += text;
    }
    return list;
}

std::string urlLayerRangeOf(const UrlLayerOptions& o) {
    if (o.offset > 0 || o.endOffset > 0 || o.seekable != 0) {
        std::string range = std::to_string(std::max<int64_t>(o.offset, 0)) + "-";
        if (o.endOffset > 0) range += std::to_string(o.endOffset - 1);
        return range;
    }
    return {};
}

void urlLayerApplyRequest(URLContext* c, const char* url, const UrlLayerOptions& o) {
    CURL* e = c->easy;
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_slist_free_all(c->requestHeaders);
    c->requestHeaders = nullptr;
    size_t start = 0;
    while (start < o.headers.size()) {
        size_t end = o.headers.find("\r\n", start);
        if (end == std::string::npos) end = o.headers.size();
        const std::string line = o.headers.substr(start, end - start);
        if (!line.empty()) c->requestHeaders = curl_slist_append(c->requestHeaders, line.c_str());
        start = end + 2;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->requestHeaders);
    // A caller's own Range header wins over the offsets.
    std::string lowered = "\n" + o.headers;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool callerRange = lowered.find("\nrange:") != std::string::npos;
    const std::string range = callerRange ? std::string() : urlLayerRangeOf(o);
    curl_easy_setopt(e, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    c->timeoutUs = o.timeoutUs;
}

void urlLayerApplyConnection(URLContext* c, const UrlLayerOptions& o) {
    CURL* e = c->easy;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Hand the body over as it came; the caller counts and inflates wire bytes.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kUrlLayerReceiveBytes);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, urlLayerOnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, c);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, urlLayerOnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, c);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, urlLayerOnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, c);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, o.ipv6 ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, o.multipleRequests ? 0L : 1L);
    if (!o.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.c_str());
    std::string ca = o.caFile;
    if (ca.empty()) {
        std::lock_guard lock(gUrlLayerCaMutex);
        ca = gUrlLayerDefaultCa;
    }
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    if (o.timeoutUs > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, o.timeoutUs / 1000));
    curl_easy_setopt(e, CURLOPT_RESOLVE, c->resolveList);
}

void urlLayerReportTimings(URLContext* c) {
    curl_off_t lookup = 0, connect = 0, app = 0, pre = 0, first = 0;
    curl_easy_getinfo(c->easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(c->easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(c->easy, CURLINFO_APPCONNECT_TIME_T, &app);
    curl_easy_getinfo(c->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_easy_getinfo(c->easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    const curl_off_t connected = std::max(connect, app);
    urlLayerReportPerf(c, kPerfDnsMs, lookup / 1000, "");
    urlLayerReportPerf(c, kPerfTcpConnectMs, std::max<curl_off_t>(0, connect - lookup) / 1000, "");
    urlLayerReportPerf(c, kPerfTlsMs, app > 0 ? std::max<curl_off_t>(0, app - connect) / 1000 : 0, "");
    urlLayerReportPerf(c, kPerfSendMs, std::max<curl_off_t>(0, pre - connected) / 1000, "");
    urlLayerReportPerf(c, kPerfFirstResponseMs, std::max<curl_off_t>(0, first - pre) / 1000, "");
    char* ip = nullptr;
    if (curl_easy_getinfo(c->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
        urlLayerReportPerf(c, kPerfPeerAddress, 0, ip);
    }
}

// Starts the prepared transfer and waits for the final response header.
int urlLayerRunToHeaders(URLContext* c) {
    urlLayerResetResponse(c);
    c->lastProgressUs = urlLayerNowUs();
    if (curl_multi_add_handle(c->multi, c->easy) != CURLM_OK) return AVERROR(ENOMEM);
    c->attached = true;
    while (!c->headersDone && !c->transferDone) {
        const int ret = urlLayerStep(c);
        if (ret < 0) {
            if (ret == AVERROR(ETIMEDOUT)) urlLayerReportPerf(c, kPerfError, kConnectErrorConnect, "timed out");
            return ret;
        }
    }
    if (!c->headersDone) {
        if (c->aborted || c->result == CURLE_ABORTED_BY_CALLBACK) return urlExitCode();
        const char* text = c->errorBuffer[0] != '\0' ? c->errorBuffer : curl_easy_strerror(c->result);
        urlLayerReportPerf(c, kPerfError, urlLayerConnectErrorKind(c->result), text);
        VLOGW("url layer: request failed, curl:%d %s", static_cast<int>(c->result), text);
        return AVERROR(EIO);
    }
    urlLayerReportTimings(c);
    return 0;
}

void urlLayerDetach(URLContext* c) {
    if (c->attached) {
        curl_multi_remove_handle(c->multi, c->easy);
        c->attached = false;
    }
}

}  // namespace

int urlExitCode() { return AVERROR_EXIT; }

int ffurl_open(URLContext** context, const char* url, int flags, const UrlInterruptCB* interrupt,
               AVDictionary** options) {
    if (context == nullptr) return AVERROR(EINVAL);
    *context = nullptr;
    if (url == nullptr || (flags & kUrlFlagRead) == 0) return AVERROR(EINVAL);
    urlLayerGlobalInit();
    auto* c = new URLContext();
    if (interrupt != nullptr) c->interrupt = *interrupt;
    if (!urlLayerParseTarget(url, c->target)) {
        delete c;
        return AVERROR(EPROTONOSUPPORT);
    }
    const UrlLayerOptions o = urlLayerReadOptions(options);
    c->multi = curl_multi_init();
    c->easy = curl_easy_init();
    if (c->multi == nullptr || c->easy == nullptr) {
        ffurl_close(c);
        return AVERROR(ENOMEM);
    }
    // Name resolution: given addresses first, then the process's hook;
    // address literals are never resolved.
    if (urlLayerIsIpLiteral(c->target.host)) {
        // nothing to resolve
    } else if (!o.preResolveIp.empty()) {
        if (!urlLayerAddResolve(c, o.preResolveIp)) {
            ffurl_close(c);
            return AVERROR(EINVAL);
        }
    } else if (o.proxy.empty()) {
        if (DnsResolveCallback hook = gUrlLayerDnsHook.load()) {
            AVIOAddrInfo info{};
            const int resolved = hook(c->target.host.c_str(), c->target.port, &info, &c->interrupt);
            if (resolved == kDnsResolved) {
                const std::string list = urlLayerAddressesOf(info);
                if (list.empty() || !urlLayerAddResolve(c, list)) {
                    urlLayerReportPerf(c, kPerfError, kConnectErrorResolve, "dns hook gave no address");
                    ffurl_close(c);
                    return AVERROR(EHOSTUNREACH);
                }
            } else if (resolved != kDnsResolveYourself) {
                if (urlLayerInterrupted(c)) {
                    ffurl_close(c);
                    return urlExitCode();
                }
                urlLayerReportPerf(c, kPerfError, kConnectErrorResolve, "dns resolve failed");
                ffurl_close(c);
                return AVERROR(EHOSTUNREACH);
            }
        }
    }
    urlLayerApplyConnection(c, o);
    urlLayerApplyRequest(c, url, o);
    const int ret = urlLayerRunToHeaders(c);
    if (ret < 0) {
        ffurl_close(c);
        return ret;
    }
    *context = c;
    return 0;
}

int ff_http_do_new_request2(URLContext* c, const char* url, AVDictionary** options) {
    if (c == nullptr || url == nullptr) return AVERROR(EINVAL);
    UrlLayerTarget target;
    if (!urlLayerParseTarget(url, target) || target.scheme != c->target.scheme || target.host != c->target.host ||
        target.port != c->target.port) {
        return AVERROR(EINVAL);
    }
    // Only a connection whose last body was read to its end can carry another request.
    if (!c->transferDone || c->result != CURLE_OK || !c->pending.empty()) return AVERROR(EIO);
    urlLayerDetach(c);
    const UrlLayerOptions o = urlLayerReadOptions(options);
    urlLayerApplyRequest(c, url, o);
    return urlLayerRunToHeaders(c);
}

int ffurl_read(URLContext* c, unsigned char* buffer, int size) {
    if (buffer == nullptr) return AVERROR(EINVAL);
    const unsigned char* data = nullptr;
    const int n = ffurl_read_direct(c, &data, size);
    if (n > 0) std::memcpy(buffer, data, static_cast<size_t>(n));
    return n;
}

namespace {

// Waits until body bytes are pending: 1 then, 0 at the end, or the error.
int urlLayerAwaitBytes(URLContext* c) {
    bool waited = false;
    for (;;) {
        if (!c->pending.empty()) return 1;
        if (c->transferDone) {
            if (c->result == CURLE_OK) return 0;
            if (c->aborted || c->result == CURLE_ABORTED_BY_CALLBACK) return urlExitCode();
            curl_off_t length = -1;
            curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // A body shorter than its announced length ends here; the caller's
            // length check reports it. Without a length a cut body is an error.
            if (c->result == CURLE_PARTIAL_FILE && length >= 0) return 0;
            VLOGW("url layer: body failed, curl:%d %s", static_cast<int>(c->result),
                  c->errorBuffer[0] != '\0' ? c->errorBuffer : curl_easy_strerror(c->result));
            return AVERROR(EIO);
        }
        if (c->paused) {
            c->paused = false;
            curl_easy_pause(c->easy, CURLPAUSE_CONT);
            continue;
        }
        if (!waited) {
            // A reader that took its time must not look like a stalled server.
            waited = true;
            c->lastProgressUs = std::max(c->lastProgressUs, urlLayerNowUs());
        }
        const int ret = urlLayerStep(c);
        if (ret < 0) return ret;
    }
}

}  // namespace

int ffurl_read_direct(URLContext* c, const unsigned char** data, int size) {
    if (c == nullptr || data == nullptr || size <= 0) return AVERROR(EINVAL);
    if (!c->attached) return AVERROR(EINVAL);
    const int ready = urlLayerAwaitBytes(c);
    if (ready <= 0) return ready;
    return static_cast<int>(c->pending.readDirect(static_cast<size_t>(std::min(size, kUrlMaxRead)), data));
}

int ffurl_read_block(URLContext* c, uint8_t** block, int size) {
    if (c == nullptr || block == nullptr || size <= 0) return AVERROR(EINVAL);
    if (!c->attached) return AVERROR(EINVAL);
    const int ready = urlLayerAwaitBytes(c);
    if (ready <= 0) return ready;
    const size_t n = c->pending.take(static_cast<size_t>(std::min(size, kUrlMaxBlock)), block);
    return n > 0 ? static_cast<int>(n) : AVERROR(ENOMEM);
}

int64_t ffurl_read_ready(URLContext* c) {
    if (c == nullptr || !c->attached) return 0;
    return static_cast<int64_t>(c->pending.size());
}

int ffurl_get_status_code(URLContext* c) { return c != nullptr ? c->status : 0; }

const char* ffurl_get_response_header(URLContext* c) {
    if (c == nullptr || !c->headersDone) return nullptr;
    c->headerCopy = c->headerText;
    return c->headerCopy.c_str();
}

int ffurl_close(URLContext* c) {
    if (c == nullptr) return 0;
    urlLayerDetach(c);
    if (c->easy != nullptr) curl_easy_cleanup(c->easy);
    if (c->multi != nullptr) curl_multi_cleanup(c->multi);
    curl_slist_free_all(c->requestHeaders);
    curl_slist_free_all(c->resolveList);
    delete c;
    return 0;
}

int ffurl_closep(URLContext** context) {
    if (context == nullptr) return 0;
    const int ret = ffurl_close(*context);
    *context = nullptr;
    return ret;
}

DnsResolveCallback set_dns_resolve_callback(DnsResolveCallback callback) { return gUrlLayerDnsHook.exchange(callback); }

NetworkPerfCallback set_network_perf_callback(NetworkPerfCallback callback) {
    return gUrlLayerPerfHook.exchange(callback);
}

void set_default_ca_file(const char* path) {
    std::lock_guard lock(gUrlLayerCaMutex);
    gUrlLayerDefaultCa = path != nullptr ? path : "";
}

}  // namespace net::urllayer
