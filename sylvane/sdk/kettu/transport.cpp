/*
 * Sends one HTTP request through a pooled client and reports it to the trace, the progress
 * listener and the logger. DoRequest copies the settings into a RuntimeObject, lets
 * TransportDoRequest do the work and then logs the outcome, success or failure. Clients are shared
 * between requests whose GetClientTag text is equal, so connection settings belong in the tag
 * while per-request limits travel in HttpRequest. The pool, the response limit, the send hook and
 * the debug override are process-wide state, each guarded by a lock or an atomic.
 */
#include "sylvane/sdk/kettu/transport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sylvane/sdk/kettu/debug.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/http_client.h"
#include "sylvane/sdk/kettu/kettu_debug.h"
#include "sylvane/sdk/kettu/logger.h"

namespace sylvane::sdk::kettu {
namespace {

// One cache entry: the client of one settings tag, built by the first
// request that gets the entry's lock and succeeds.
struct KettuClientEntry {
  // Guards client, and is held while the client is being built, so requests for one tag wait for
  // each other but not for other tags.
  std::mutex mu;
  std::shared_ptr<HttpClient> client;  // null until initialised
};

class KettuClientPool {
 public:
  // Looks up under the shared lock first, since a known tag is the common case. Another thread may
  // add the tag between the two locks, so the slot is checked again before an entry is made. No
  // client is built here, which keeps the pool lock short.
  std::shared_ptr<KettuClientEntry> Get(const std::string& tag) {
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(tag); it != entries_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto& slot = entries_[tag];
    if (!slot) slot = std::make_shared<KettuClientEntry>();
    return slot;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<KettuClientEntry>> entries_;
};

KettuClientPool& TransportClientPool() {
  // Never destroyed, so threads still sending while the process exits do not meet a dead pool.
  static KettuClientPool* pool = new KettuClientPool();  // lives as long as the process
  return *pool;
}

std::atomic<std::int64_t>& TransportMaxResponseBytes() {
  static std::atomic<std::int64_t> bytes{kDefaultMaxResponseBytes};
  return bytes;
}

// Guards both the send hook and the debug override. The accessors below return bare references, so
// callers must hold this mutex while they use them.
std::mutex& TransportHookMutex() {
  static std::mutex mu;
  return mu;
}
std::function<SendFunction(SendFunction)>& TransportSendHook() {
  static std::function<SendFunction(SendFunction)> hook;
  return hook;
}

std::optional<debug::Tracer>& TransportDebugOverride() {
  static std::optional<debug::Tracer> tracer;
  return tracer;
}

// A variable set to empty text counts as unset, which lets callers go on to the next name.
std::optional<std::string> TransportEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string TransportLower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool TransportNonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

bool TransportNonEmpty(const std::optional<PemText>& v) { return v && !v->empty(); }

// The TLS material's part of a client tag: each part's digest, fixed-length,
// so that neighbouring parts cannot run together. Each text is hashed once.
std::string TransportTlsDigest(const RuntimeObject& rt) {
  std::string out;
  // An absent part contributes the digest of an empty PemText, so the three digests keep their
  // places in the order key, certificate, CA.
  for (const auto* part : {&rt.Key, &rt.Cert, &rt.CA}) out += part->value_or(PemText()).Digest();
  return out;
}

// A non-empty setting replaces the environment list instead of adding to it. Entries are split at
// commas and otherwise kept as they are: "a,,b" gives "a", "" and "b".
std::vector<std::string> TransportNoProxyList(const RuntimeObject& rt) {
  std::optional<std::string> text;
  if (TransportNonEmpty(rt.NoProxy)) {
    text = rt.NoProxy;
  } else {
    text = TransportEnv("NO_PROXY");
    if (!text) text = TransportEnv("no_proxy");
  }
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string TransportQueryText(const StringMap& query) { return query.empty() ? std::string() : FormEncode(query); }

std::string TransportHeadersJson(const std::vector<std::pair<std::string, std::string>>& headers, bool mask) {
  // Groups repeated headers under one name, sorted by name, with values in their order of arrival:
  // a: 1, b: 3, a: 2 becomes {"a":["1","2"],"b":["3"]}.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers) {
    grouped[name].push_back(mask ? MaskedHeaderValue(name, value) : value);
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : grouped) {
    if (!first) out.push_back(',');
    first = false;
    clienterror::AppendJsonString(out, name, true);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      clienterror::AppendJsonString(out, values[i], true);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string TransportHostname() {
  // Zero-filled and passed one byte short, so the text is terminated even if the name is cut.
  char buf[256] = {0};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

HttpClientSettings TransportSettingsOf(const RuntimeObject& rt, const std::optional<std::string>& proxy) {
  HttpClientSettings s;
  s.proxy_url = proxy;
  if (TransportNonEmpty(rt.Socks5Proxy)) s.socks5_url = rt.Socks5Proxy;
  s.socks5_network = TransportLower(rt.Socks5NetWork.value_or(""));
  // With IgnoreSSL the default TLS settings apply: system roots, no client
  // certificate. Verification stays on either way.
  if (!rt.IgnoreSSL.value_or(false)) {
    // A client certificate needs both parts; a key or certificate alone is left out.
    if (TransportNonEmpty(rt.Key) && TransportNonEmpty(rt.Cert)) {
      s.client_key_pem = rt.Key->str();
      s.client_cert_pem = rt.Cert->str();
    }
    if (TransportNonEmpty(rt.CA)) s.ca_pem = rt.CA->str();
  }
  // Absent and negative time-outs both become 0.
  s.connect_timeout_ms = std::max<std::int64_t>(0, rt.ConnectTimeout.value_or(0));
  s.total_timeout_ms = std::max<std::int64_t>(0, rt.ReadTimeout.value_or(0));
  if (TransportNonEmpty(rt.LocalAddr)) s.local_addr = *rt.LocalAddr;
  s.max_idle = rt.MaxIdleConns.value_or(0) > 0 ? *rt.MaxIdleConns : 0;
  return s;
}

void TransportProgress(const RuntimeObject& rt, std::int64_t consumed, std::int64_t total, int type) {
  if (rt.Listener) rt.Listener->ProgressChanged(ProgressEvent{consumed, total, 0, type});
}

// The value serves as the total in progress events. Anything but 1 to 18 plain digits gives 0, and
// the length limit keeps the sum within 64 bits.
std::int64_t TransportContentLength(const StringMap& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end() || !it->second) return 0;
  const std::string& v = *it->second;
  if (v.empty() || v.size() > 18) return 0;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Normalises the request, gets the client for its tag, sends and fills the log placeholders as it
// goes. An early return leaves the later placeholders as NewLogParams made them. Failures before
// the started event send no progress events; after it, either a completed or a failed event
// follows.
clienterror::Result<Response> TransportDoRequest(Request& request, const RuntimeSettingsMap* settings,
                                                 LogParams& params, const RuntimeObject& rt) {
  const debug::Tracer trace = KettuDebugLog();
  if (!request.Method) request.Method = "GET";
  request.Protocol = request.Protocol ? TransportLower(*request.Protocol) : std::string("http");
  auto host_it = request.Headers.find("host");
  if (host_it != request.Headers.end()) {
    // Domain is rebuilt from the header on each call. Without this, sending the same Request again
    // would append the port twice, as in "h:80:80".
    request.Domain = host_it->second;
  } else {
    request.Domain.reset();
  }
  if (request.Port) request.Domain = request.Domain.value_or("") + ":" + std::to_string(*request.Port);
  const std::string domain = request.Domain.value_or("");
  std::string url = *request.Protocol + "://" + domain + request.Pathname.value_or("");
  const std::string query = TransportQueryText(request.Query);
  // A path may already carry a query: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  trace("> {} {}", *request.Method, url);

  HttpRequest http;
  http.method = *request.Method;
  http.url = url;
  http.host = domain;
  http.body = request.Body;
  // The limit of this request wins over the process-wide one, and a negative limit counts as 0.
  http.max_body = std::max<std::int64_t>(rt.MaxResponseBytes.value_or(MaxResponseBytes()), 0);
  http.cut_body = rt.CutResponseBody.value_or(false);
  for (const auto& [name, value] : request.Headers) {
    // The host travels in http.host instead, with the port included. content-length is not passed
    // on as a header, but is still read below as the progress total.
    if (!value || name == "content-length" || name == "host") continue;
    http.headers.emplace_back(name == "user-agent" ? std::string("User-Agent") : name, *value);
  }
  // Checked before the pool is touched, so a rejected request creates no entry.
  if (auto err = HttpClient::Validate(http)) return std::unexpected(err);

  // The client of this tag, built once.
  const std::string tag = GetClientTag(rt, domain);
  auto entry = TransportClientPool().Get(tag);
  std::shared_ptr<HttpClient> client;
  {
    std::lock_guard lock(entry->mu);
    // If Create fails, client stays null and the error is returned, so the next request with this
    // tag tries again.
    if (!entry->client) {
      // Chosen once per client: later changes to the proxy environment variables do not reach a
      // client already built.
      const auto proxy = ChooseProxy(*request.Protocol, domain, rt);
      SYLVANE_TRY(entry->client, HttpClient::Create(TransportSettingsOf(rt, proxy)));
    }
    // The copy keeps the client alive after the entry's lock is released, so sending runs without
    // that lock.
    client = entry->client;
  }

  for (const auto& [name, value] : request.Headers) {
    if (value && name != "content-length") trace("> {}: {}", name, MaskedHeaderValue(name, *value));
  }
  const std::int64_t total = TransportContentLength(request.Headers);
  TransportProgress(rt, 0, total, kTransferStartedEvent);

  // Request placeholders.
  const auto qpos = url.find('?');
  const std::string path_part = request.Pathname.value_or("");
  const std::string raw_query = qpos == std::string::npos ? std::string() : url.substr(qpos + 1);
  params["{host}"] = domain;
  params["{method}"] = *request.Method;
  {
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    std::string uri = path_start == std::string::npos ? std::string("/") : url.substr(path_start);
    params["{uri}"] = uri;
    const auto uq = uri.find('?');
    params["{target}"] = (uq == std::string::npos ? uri : uri.substr(0, uq)) + raw_query;
  }
  params["{pid}"] = std::to_string(getpid());
  params["{version}"] = "1.1";
  params["{hostname}"] = TransportHostname();
  params["{req_headers}"] = TransportHeadersJson(http.headers, true);
  auto clock = runtime::SystemClock();
  params["{start_time}"] = LocalTimeText(clock->Now());
  // The duration comes from the steady clock, so a change of the system time cannot distort it;
  // the start time above uses the wall clock.
  const auto started = std::chrono::steady_clock::now();

  SendFunction send = [client](const HttpRequest& r) { return client->Send(r); };
  {
    std::lock_guard lock(TransportHookMutex());
    // The hook wraps the real send while the mutex is held, so it must not itself call
    // SetSendHook, SetKettuDebugLog or KettuDebugLog, which would lock the same mutex again. The
    // function it returns runs after the lock is released.
    if (TransportSendHook()) send = TransportSendHook()(send);
  }
  auto result = send(http);
  params["{cost}"] = DurationText(std::chrono::steady_clock::now() - started);
  // Without a tracker the consumed count is reported as 0.
  const std::int64_t consumed = rt.Tracker ? rt.Tracker->CompletedBytes : 0;
  if (!result) {
    TransportProgress(rt, consumed, total, kTransferFailedEvent);
    return std::unexpected(result.error());
  }
  TransportProgress(rt, consumed, total, kTransferCompletedEvent);
  Response& resp = *result;
  params["{code}"] = resp.StatusCode ? std::to_string(*resp.StatusCode) : "0";
  params["{res_headers}"] = TransportHeadersJson(resp.HeaderLines, true);
  trace("< HTTP/1.1 {}", resp.StatusMessage.value_or(""));
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& [name, value] : resp.HeaderLines) {
    // A linear search keeps the names in the order in which they first arrived.
    auto it = std::find_if(joined.begin(), joined.end(), [&](const auto& p) { return p.first == name; });
    if (it == joined.end()) {
      joined.emplace_back(name, value);
    } else {
      it->second += value;
    }
  }
  for (const auto& [name, value] : joined) trace("< {}: {}", name, MaskedHeaderValue(name, value));
  (void)settings;
  return result;
}

}  // namespace

// Returns a copy, so tracing itself runs without the lock. A request fetches its tracer once at
// the start, and an override set later applies from the next request on.
debug::Tracer KettuDebugLog() {
  static const debug::Tracer tracer = debug::Init("kettu");
  std::lock_guard lock(TransportHookMutex());
  if (TransportDebugOverride()) return *TransportDebugOverride();
  return tracer;
}

void SetKettuDebugLog(std::optional<debug::Tracer> tracer) {
  std::lock_guard lock(TransportHookMutex());
  // nullopt removes the override and brings back the tracer made by debug::Init.
  TransportDebugOverride() = tracer;
}

RuntimeObject NewRuntimeObject(const RuntimeSettingsMap* settings) {
  RuntimeObject rt;
  // Null settings leave the RuntimeObject as default-constructed, and the environment may still
  // supply a proxy.
  if (settings == nullptr) return rt;
  rt.IgnoreSSL = settings->ignoreSSL;
  rt.ReadTimeout = settings->readTimeout;
  rt.ConnectTimeout = settings->connectTimeout;
  rt.LocalAddr = settings->localAddr;
  rt.HttpProxy = settings->httpProxy;
  rt.HttpsProxy = settings->httpsProxy;
  rt.NoProxy = settings->noProxy;
  rt.MaxIdleConns = settings->maxIdleConns;
  rt.Key = settings->key;
  rt.Cert = settings->cert;
  rt.CA = settings->ca;
  rt.Socks5Proxy = settings->socks5Proxy;
  rt.Socks5NetWork = settings->socks5NetWork;
  rt.MaxResponseBytes = settings->maxResponseBytes;
  rt.CutResponseBody = settings->cutResponseBody;
  rt.Listener = settings->listener;
  rt.Tracker = settings->tracker;
  rt.Logger = settings->logger;
  return rt;
}

// A setting that TransportSettingsOf puts into the client must also appear here, or requests with
// different values would share one client. Listener, tracker, logger and the response limits are
// left out because they belong to single requests. Absent numbers count as 0 and absent texts as
// empty, so they share a tag with those values.
std::string GetClientTag(const RuntimeObject& rt, const std::string& host) {
  // Fields are separated so that neighbouring values cannot run together
  // (read time-out 1 and connect 23 versus 12 and 3).
  constexpr char kSep = '\x1f';
  std::string tag = rt.IgnoreSSL.value_or(false) ? "true" : "false";
  for (const std::string& part :
       {std::to_string(rt.ReadTimeout.value_or(0)), std::to_string(rt.ConnectTimeout.value_or(0)),
        rt.LocalAddr.value_or(""), rt.HttpProxy.value_or(""), rt.HttpsProxy.value_or(""), rt.NoProxy.value_or(""),
        rt.Socks5Proxy.value_or(""), rt.Socks5NetWork.value_or(""), host, std::to_string(rt.MaxIdleConns.value_or(0)),
        TransportTlsDigest(rt)}) {
    tag.push_back(kSep);
    tag += part;
  }
  return tag;
}

std::optional<std::string> ChooseProxy(const std::string& protocol, const std::string& host, const RuntimeObject& rt) {
  for (const auto& entry : TransportNoProxyList(rt)) {
    // The no-proxy list comes first and beats even a proxy given in the settings. The comparison
    // is exact, and DoRequest passes the host with its port: for "h:8080" an entry "h" does not
    // match.
    if (entry == host) return std::nullopt;
  }
  if (protocol == "https") {
    if (TransportNonEmpty(rt.HttpsProxy)) return rt.HttpsProxy;
    // The order is the setting, then the upper-case variable, then the lower-case one; the http
    // branch below follows the same order.
    if (auto v = TransportEnv("HTTPS_PROXY")) return v;
    return TransportEnv("https_proxy");
  }
  if (TransportNonEmpty(rt.HttpProxy)) return rt.HttpProxy;
  if (auto v = TransportEnv("HTTP_PROXY")) return v;
  return TransportEnv("http_proxy");
}

clienterror::Result<Response> DoRequest(Request& request, const RuntimeSettingsMap* settings) {
  const RuntimeObject rt = NewRuntimeObject(settings);
  LogParams params = NewLogParams();
  // params is filled by reference, so what was gathered before a failure still reaches the logger.
  // A request rejected by validation is logged too.
  auto result = TransportDoRequest(request, settings, params, rt);
  if (rt.Logger) rt.Logger->PrintLog(params, result ? clienterror::Error() : result.error());
  return result;
}

// Applies to requests that start afterwards and set no limit of their own.
void SetMaxResponseBytes(std::int64_t bytes) { TransportMaxResponseBytes().store(bytes); }
std::int64_t MaxResponseBytes() { return TransportMaxResponseBytes().load(); }

// An empty function removes the hook. Requests that have already picked their send function keep
// it.
void SetSendHook(std::function<SendFunction(SendFunction)> hook) {
  std::lock_guard lock(TransportHookMutex());
  TransportSendHook() = std::move(hook);
}

}  // namespace sylvane::sdk::kettu
