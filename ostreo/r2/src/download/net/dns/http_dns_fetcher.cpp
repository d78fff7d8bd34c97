#include "ostreo/r2/src/download/net/dns/http_dns_fetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

const char* const HttpDNSFetcher::kDefaultResolverUrl = "https://dns.google/resolve";
const char* const HttpDNSFetcher::kDefaultResolverIps = "8.8.8.8,8.8.4.4";

namespace {

// A resolver answer is a few hundred bytes; anything far larger is refused
// instead of being held in memory.
constexpr size_t kMaxDoHBodyBytes = 1 << 20;
constexpr size_t kDoHReadStep = 32768;

std::mutex& dohCaMutex() {
    static std::mutex m;
    return m;
}

std::string& dohCaFile() {
    static std::string& path = *new std::string();  // never destroyed: threads may use it during exit
    return path;
}

void dohGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct DoHBody {
    std::string text;
    bool tooLarge = false;
};

size_t dohWrite(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<DoHBody*>(userdata);
    const size_t n = size * count;
    if (body->text.size() + n > kMaxDoHBodyBytes) {
        body->tooLarge = true;
        return 0;
    }
    body->text.append(data, n);
    return n;
}

int dohProgress(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return HttpDNSFetcher::interruptCallback(opaque);
}

// "host:port:ip1,ip2" for curl's resolve list: the resolver's own name is
// then never looked up, while TLS still checks the certificate against it.
std::string dohResolveEntry(const std::string& url, const std::string& ips) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return {};
    std::string entry;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        entry = std::string(host) + ":" + port + ":" + ips;
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return entry;
}

bool dohIsHostChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string dohPercentEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (dohIsHostChar(c) || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

HttpDNSFetcher::HttpDNSFetcher(const std::string& resolverUrl, const std::string& resolverIps,
                               std::function<bool()> interrupt)
    : _resolverUrl(resolverUrl.empty() ? kDefaultResolverUrl : resolverUrl),
      _resolverIps(resolverUrl.empty() ? kDefaultResolverIps : resolverIps),
      _interrupt(std::move(interrupt)),
      _taskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_httpdns", false, false)) {}

HttpDNSFetcher::~HttpDNSFetcher() { _taskQueue.detachFromLooper(TURBO_HERE); }

void HttpDNSFetcher::setTrustedCaFile(const std::string& path) {
    std::lock_guard lock(dohCaMutex());
    dohCaFile() = path;
}

bool HttpDNSFetcher::isValidHostName(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t labelLength = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (labelLength == 0 || name[i - 1] == '-') return false;
            labelLength = 0;
            continue;
        }
        if (!dohIsHostChar(c)) return false;
        if (labelLength == 0 && c == '-') return false;
        if (++labelLength > 63) return false;
    }
    return name.back() != '-';
}

std::string HttpDNSFetcher::buildQueryUrl(const std::string& resolverUrl, const std::string& host) {
    if (!isValidHostName(host)) return {};
    std::string url = resolverUrl;
    if (url.empty() || url.back() != '?') url += "?";
    // A valid name needs no escaping; encoding anyway keeps the query intact
    // should the rule above ever be widened.
    url += "type=1&name=" + dohPercentEncode(host);
    return url;
}

int HttpDNSFetcher::interruptCallback(void* opaque) {
    if (opaque == nullptr) return 0;
    auto* base = static_cast<r2::InterruptCallbackOpaque*>(opaque);
    if (base->getType() != kFetcherType) return 0;
    auto* fetcher = static_cast<HttpDNSFetcher*>(base);
    if (fetcher->_abandoned.load()) return 1;
    return fetcher->_interrupt && fetcher->_interrupt() ? 1 : 0;
}

void HttpDNSFetcher::parseResponse(const std::string& body, std::vector<DoHAnswer>& answers, int& code) {
    code = kResultNoAnswer;
    if (body.empty()) return;
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return;
    const auto it = json.find("Answer");
    if (it == json.end() || !it->is_array()) return;
    for (const auto& element : *it) {
        // An element that is not a complete answer is skipped.
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        const auto ttl = element.find("TTL");
        const auto type = element.find("type");
        const auto data = element.find("data");
        if (name == element.end() || !name->is_string() || ttl == element.end() || !ttl->is_number() ||
            type == element.end() || !type->is_number_integer() || data == element.end() || !data->is_string()) {
            continue;
        }
        DoHAnswer answer;
        answer.name = name->get<std::string>();
        // Any JSON number may come: held within the field's range, as a value
        // outside it cannot be converted.
        const double seconds = ttl->get<double>();
        answer.TTL = std::isnan(seconds)
                         ? 0
                         : static_cast<int32_t>(std::clamp<double>(seconds, std::numeric_limits<int32_t>::min(),
                                                                   std::numeric_limits<int32_t>::max()));
        answer.type = type->get<int32_t>();
        answer.data = data->get<std::string>();
        answers.push_back(std::move(answer));
    }
    code = answers.empty() ? kResultEmptyAnswer : kResultOk;
}

void HttpDNSFetcher::fetchHttpDNS(const std::string& host, std::vector<DoHAnswer>& answers, int& code) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    const std::string url = buildQueryUrl(_resolverUrl, host);
    if (url.empty()) {
        VLOGW("track_dns node:%s is not a host name", host.c_str());
        code = kResultNoAnswer;
        return;
    }
    dohGlobalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        VLOGE("track_dns memory not enough");
        code = kResultNoMemory;
        return;
    }
    DoHBody body;
    body.text.reserve(kDoHReadStep);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDoHReadStep));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &dohWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &dohProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<r2::InterruptCallbackOpaque*>(this));
    std::string caFile;
    {
        std::lock_guard lock(dohCaMutex());
        caFile = dohCaFile();
    }
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_slist* resolve = nullptr;
    if (!_resolverIps.empty()) {
        const std::string entry = dohResolveEntry(_resolverUrl, _resolverIps);
        if (!entry.empty()) resolve = curl_slist_append(nullptr, entry.c_str());
        if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
    const CURLcode ret = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(resolve);
    VLOGD("track_dns node:%s, ffurl_open:%d", host.c_str(), static_cast<int>(ret));
    if (ret == CURLE_OK && status >= 200 && status < 300) {
        parseResponse(body.text, answers, code);
    } else {
        if (body.tooLarge) VLOGW("track_dns node:%s, answer too large", host.c_str());
        code = kResultNoAnswer;
    }
}

int HttpDNSFetcher::fetchDNS(const std::string& host, int, AVIOAddrInfo* result, int64_t timeoutUs) {
    if (!_taskQueue.start()) return kResultLoopNotRunning;
    struct Exchange {
        std::vector<DoHAnswer> answers;
        int code = kResultNoAnswer;
    };
    auto exchange = std::make_shared<Exchange>();
    const turbo::TaskStatus status = _taskQueue.postAndWait(
        TURBO_HERE, timeoutUs, [this, exchange, host] { fetchHttpDNS(host, exchange->answers, exchange->code); });
    // The exchange's output counts only when it ended within the wait.
    Exchange done;
    if (status == turbo::TaskStatus::Finished) done = std::move(*exchange);
    _abandoned.store(true);
    _taskQueue.detachFromLooper(TURBO_HERE);
    if (result != nullptr && done.code == kResultOk) {
        for (const auto& answer : done.answers) {
            if (answer.data.empty()) continue;
            if (answer.type == kAnswerTypeAAAA && result->ipv6Count < AVIOAddrInfo::kMaxAddresses) {
                if (inet_pton(AF_INET6, answer.data.c_str(), result->ipv6[result->ipv6Count]) == 1) {
                    result->ipv6Count++;
                }
            } else if (answer.type == kAnswerTypeA && result->ipv4Count < AVIOAddrInfo::kMaxAddresses) {
                in_addr address{};
                if (inet_pton(AF_INET, answer.data.c_str(), &address) == 1) {
                    std::memcpy(&result->ipv4[result->ipv4Count], &address, sizeof(address));
                    result->ipv4Count++;
                }
            }
        }
    }
    return done.code;
}
