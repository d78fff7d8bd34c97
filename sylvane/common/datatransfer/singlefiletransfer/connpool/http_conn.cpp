#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace sylvane::datatransfer::connpool {

namespace {

constexpr long kTlsHandshakeTimeoutMs = 10'000;
constexpr long kKeepAliveSecs = 30;
constexpr std::int64_t kUploadBufferMin = 16 * 1024;
constexpr std::int64_t kUploadBufferMax = 1024 * 1024;
// Bodies of at least this size wait for the server's 100 Continue before
// they go out, and for no longer than kExpectContinueWaitMs.
constexpr std::int64_t kExpectContinueMin = 1024 * 1024;
constexpr long kExpectContinueWaitMs = 200;

void ConnPoolGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(runtime::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Scheme, host and port: the key of the per-host connection limit.
std::string HostKey(const std::string& url) {
  CURLU* u = curl_url();
  std::string key;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v != nullptr) {
        key += v;
        curl_free(v);
      }
      key += '|';
    }
  }
  if (u != nullptr) curl_url_cleanup(u);
  return key;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

struct HttpConn::Impl {
  ConnConfig config;
  std::shared_ptr<runtime::Clock> clock;
  std::string user_agent;
  std::atomic<bool> insecure_flag{false};
  std::atomic<std::int64_t> connects{0};
  std::atomic<int> last_sndbuf{0};
  std::atomic<int> last_rcvbuf{0};

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex host_mu;
  std::condition_variable host_cv;
  std::map<std::string, int> host_active;

  // Set when the configuration turns tracing on for every request.
  std::optional<TraceTransport> trace_transport;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  void AcquireHost(const std::string& key) {
    if (config.MaxConnsPerHost <= 0) return;
    std::unique_lock lock(host_mu);
    host_cv.wait(lock, [&] { return host_active[key] < config.MaxConnsPerHost; });
    ++host_active[key];
  }
  void ReleaseHost(const std::string& key) {
    if (config.MaxConnsPerHost <= 0) return;
    {
      std::lock_guard lock(host_mu);
      if (--host_active[key] == 0) host_active.erase(key);
    }
    host_cv.notify_all();
  }
};

namespace {

// State of one exchange, seen by libcurl's callbacks.
struct Exchange {
  HttpConn::Impl* impl = nullptr;
  const HttpRequest* req = nullptr;
  const BodySink* sink = nullptr;
  HttpResponse resp;
  bool headers_done = false;
  bool request_written = false;
  std::optional<runtime::SteadyTime> written_at;
  clienterror::Error failure;  // why a callback stopped the exchange

  // The stage hooks of a traced exchange (none: untraced), and what the
  // hooks need of libcurl's own view of it.
  std::vector<RequestTracer*> tracers;
  CURL* handle = nullptr;
  bool new_connection = false;
  bool tls = false;
  bool got_first_byte = false;
  bool wrote_request = false;

  template <class Hook>
  void Fire(Hook hook) {
    for (RequestTracer* t : tracers) hook(*t);
  }
  // libcurl's elapsed time to a point of the exchange (CURLINFO_*_TIME_T).
  runtime::Duration Elapsed(CURLINFO what) const {
    curl_off_t us = 0;
    if (curl_easy_getinfo(handle, what, &us) != CURLE_OK || us < 0) return kNotMeasured;
    return std::chrono::microseconds(us);
  }
  void RequestWritten() {
    if (wrote_request) return;
    wrote_request = true;
    Fire([](RequestTracer& t) { t.WroteRequest(); });
  }
};

std::size_t ConnPoolOnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->got_first_byte) {
    ex->got_first_byte = true;
    ex->RequestWritten();
    ex->Fire([](RequestTracer& t) { t.GotFirstResponseByte(); });
  }
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a new answer.
    ex->resp.headers.clear();
    ex->headers_done = false;
    const std::size_t sp = line.find(' ');
    ex->resp.status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    ex->resp.status = std::atoi(ex->resp.status_text.c_str());
    return size * n;
  }
  if (line.empty()) {
    ex->headers_done = true;
    return size * n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t ConnPoolOnBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const std::size_t len = size * n;
  if (ex->sink == nullptr || !*ex->sink) return len;
  if (auto err = (*ex->sink)(ex->resp, std::as_bytes(std::span(data, len)))) {
    ex->failure = std::move(err);
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t ConnPoolOnRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const model::IoResult r = ex->req->body->Read(std::as_writable_bytes(std::span(data, size * n)));
  if (r.err && !r.err.Is(model::ErrEOF)) {
    ex->failure = r.err;
    return CURL_READFUNC_ABORT;
  }
  if (r.n == 0) {
    ex->request_written = true;
    ex->RequestWritten();
  }
  return r.n;
}

// Traced exchanges only: a new connection's socket, opened once its name is
// resolved.
curl_socket_t ConnPoolOnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->new_connection) {
    ex->new_connection = true;
    const runtime::Duration lookup = ex->Elapsed(CURLINFO_NAMELOOKUP_TIME_T);
    ex->Fire([&](RequestTracer& t) {
      t.DNSStart();
      t.DNSDone(lookup);
      t.ConnectStart();
    });
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Traced exchanges only: the connection is ready (connected and, over TLS,
// through its handshake), new or from the pool; the request goes next.
int ConnPoolOnPrereq(void* p, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->new_connection) {
    const runtime::Duration lookup = ex->Elapsed(CURLINFO_NAMELOOKUP_TIME_T);
    const runtime::Duration connected = ex->Elapsed(CURLINFO_CONNECT_TIME_T);
    const runtime::Duration handshaken = ex->Elapsed(CURLINFO_APPCONNECT_TIME_T);
    const bool measured = lookup >= runtime::Duration::zero() && connected >= lookup;
    ex->Fire([&](RequestTracer& t) { t.ConnectDone(measured ? connected - lookup : kNotMeasured); });
    if (ex->tls) {
      const bool tls_measured = handshaken >= connected && connected >= runtime::Duration::zero();
      ex->Fire([&](RequestTracer& t) {
        t.TLSHandshakeStart();
        t.TLSHandshakeDone(tls_measured ? handshaken - connected : kNotMeasured);
      });
    }
  }
  const runtime::Duration ready = ex->Elapsed(CURLINFO_PRETRANSFER_TIME_T);
  const bool reused = !ex->new_connection;
  ex->Fire([&](RequestTracer& t) { t.GotConn(reused, ready); });
  return CURL_PREREQFUNC_OK;
}

// Traced exchanges only: what libcurl reports sending and receiving.
int ConnPoolOnDebug(CURL*, curl_infotype type, char*, std::size_t, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (type == CURLINFO_HEADER_OUT) {
    ex->Fire([](RequestTracer& t) { t.WroteHeaders(); });
    if (ex->req->body == nullptr) ex->RequestWritten();
  }
  return 0;
}

int ConnPoolOnProgress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->req->ctx != nullptr && ex->req->ctx->IsDone()) {
    ex->failure = clienterror::New(ErrRequestCanceled, "exchange stopped by its context");
    return 1;
  }
  if (ex->headers_done || ex->impl->config.HeaderTimeout <= runtime::Duration::zero()) return 0;
  const bool written = ex->req->body == nullptr || ex->request_written || (ultotal > 0 && ulnow >= ultotal);
  if (!written) return 0;
  const runtime::SteadyTime now = ex->impl->clock->SteadyNow();
  if (!ex->written_at) ex->written_at = now;
  if (now - *ex->written_at >= ex->impl->config.HeaderTimeout) {
    ex->failure = clienterror::New(ErrHeaderTimeout, "no answer headers in time", "timeout_ms",
                                   static_cast<std::int64_t>(Millis(ex->impl->config.HeaderTimeout)));
    return 1;
  }
  return 0;
}

int ConnPoolOnSockopt(void* p, curl_socket_t fd, curlsocktype purpose) {
  auto* impl = static_cast<HttpConn::Impl*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  ++impl->connects;
  const int snd = impl->config.TCPSendBufferSize;
  const int rcv = impl->config.TCPReceiveBufferSize;
  if (snd > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return CURL_SOCKOPT_ERROR;
  if (rcv > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return CURL_SOCKOPT_ERROR;
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) == 0) impl->last_sndbuf = v;
  len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0) impl->last_rcvbuf = v;
  return CURL_SOCKOPT_OK;
}

clienterror::Error ClassifyCurl(CURL* h, CURLcode rc, const char* errbuf, bool low_speed_limited) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  const std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // With no overall time-out set, the low-speed check is the only one
  // that ends an exchange this way.
  if (rc == CURLE_OPERATION_TIMEDOUT && low_speed_limited) {
    return clienterror::Wrap(ErrTransport, clienterror::New(ErrLowSpeed, msg), "the peer stopped moving data");
  }
  if (os_errno == ECONNRESET)
    return clienterror::New(ErrConnectionReset, msg, "curl_code", static_cast<std::int64_t>(rc));
  if (rc == CURLE_PARTIAL_FILE) return clienterror::New(ErrUnexpectedEnd, msg);
  return clienterror::New(ErrTransport, msg, "curl_code", static_cast<std::int64_t>(rc), "os_errno",
                          static_cast<std::int64_t>(os_errno));
}

}  // namespace

clienterror::Result<std::shared_ptr<HttpConn>> HttpConn::New(const ConnConfig& config,
                                                             std::shared_ptr<runtime::Clock> clock) {
  ConnPoolGlobalInit();
  if (config.HttpVersion == 3 && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3) == 0) {
    return std::unexpected(
        clienterror::New(ErrUnsupportedHttpVersion, "HTTP/3 is not available in this build's HTTP library"));
  }
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->clock = std::move(clock);
  if (config.TraceEnable) impl->trace_transport.emplace(impl->clock);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(clienterror::New(ErrTransport, "cannot create connection pool"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpConn>(new HttpConn(std::move(impl)));
}

HttpConn::HttpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConn::~HttpConn() = default;

void HttpConn::SetUserAgent(std::string ua) { impl_->user_agent = std::move(ua); }
void HttpConn::SetTLSInsecureSkipVerify(bool on) { impl_->insecure_flag = on; }
ConnStats HttpConn::Stats() const {
  return ConnStats{impl_->connects.load(), impl_->last_sndbuf.load(), impl_->last_rcvbuf.load()};
}

clienterror::Result<HttpResponse> HttpConn::Do(const HttpRequest& req, const BodySink& sink, RequestTraceInfo* trace) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::unexpected(clienterror::New(ErrTransport, "cannot create request"));
  Exchange ex;
  ex.impl = impl_.get();
  ex.req = &req;
  ex.sink = &sink;
  ex.handle = h;
  std::optional<RequestTracerImpl> caller_tracer;
  if (trace != nullptr) {
    caller_tracer.emplace(trace, impl_->clock);
    ex.tracers.push_back(&*caller_tracer);
  }
  TraceTransport::Traced pool_trace;
  if (impl_->trace_transport) {
    pool_trace = impl_->trace_transport->RoundTrip(req.ctx);
    ex.tracers.push_back(pool_trace.tracer.get());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // A large body asks first ("Expect: 100-continue", libcurl's own header
  // for an upload): a server busy with other connections then reads the
  // headers alone instead of with the body's first bytes. A server that
  // spools bodies to a file (nginx) otherwise writes the whole body off
  // page alignment, which cost it a fifth more CPU per byte with three
  // parts in flight. A refusal answered to the headers (an expired URL)
  // can also come back before the part's bytes go out. A server that never
  // answers the question gets the body after kExpectContinueWaitMs; small
  // bodies skip the round trip.
  const bool expect_continue = req.body != nullptr && req.content_length.value_or(0) >= kExpectContinueMin;
  if (!expect_continue) headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (!impl_->user_agent.empty()) {
    headers = curl_slist_append(headers, ("User-Agent: " + impl_->user_agent).c_str());
  }

  const ConnConfig& c = impl_->config;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ConnPoolOnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ConnPoolOnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ConnPoolOnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &ConnPoolOnSockopt);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, impl_.get());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  // Connect and TLS handshake share libcurl's one connect limit.
  const long connect_ms =
      c.ConnectTimeout > runtime::Duration::zero() ? Millis(c.ConnectTimeout) + kTlsHandshakeTimeoutMs : 0;
  if (connect_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (c.MaxIdleConns > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(c.MaxIdleConns));
  // A peer that stops sending (or reading) mid-exchange would otherwise hold
  // the part until the caller gives up.
  const bool low_speed_limited = c.LowSpeedLimit > 0 && c.LowSpeedTime > runtime::Duration::zero();
  if (low_speed_limited) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(c.LowSpeedLimit));
    curl_easy_setopt(
        h, CURLOPT_LOW_SPEED_TIME,
        std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(c.LowSpeedTime).count())));
  }
  if (c.IdleConnTimeout > runtime::Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(c.IdleConnTimeout).count()));
  }
  if (c.HttpVersion == 2) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else if (c.HttpVersion == 3) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_3ONLY));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (req.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ConnPoolOnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    // Body reads of up to 1 MiB rather than libcurl's 64 KiB: each read of
    // a part is a pread, a CRC-64 and a progress report, and with fewer of
    // them a part's PUT keeps up with a plain upload of the file. A small
    // body gets a buffer of its own size (libcurl's least is 16 KiB).
    const std::int64_t want = req.content_length.value_or(kUploadBufferMax);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                     static_cast<long>(std::clamp<std::int64_t>(want, kUploadBufferMin, kUploadBufferMax)));
    if (req.content_length) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.content_length));
    if (expect_continue) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueWaitMs);
  }
  if (req.method != "GET" && !(req.method == "PUT" && req.body != nullptr)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (!ex.tracers.empty()) {
    ex.tls = req.url.starts_with("https://") || req.url.starts_with("HTTPS://");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &ConnPoolOnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &ConnPoolOnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
    // The debug hook sees the request's headers go out; it needs verbose
    // mode, whose text it then takes instead of standard error.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &ConnPoolOnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  const std::string host = HostKey(req.url);
  impl_->AcquireHost(host);
  ex.Fire([](RequestTracer& t) { t.GetConn(); });
  const CURLcode rc = curl_easy_perform(h);
  impl_->ReleaseHost(host);
  // A finished exchange hands its connection back to the pool.
  if (rc == CURLE_OK && !ex.failure) ex.Fire([](RequestTracer& t) { t.PutIdleConn(); });

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  clienterror::Result<HttpResponse> out;
  if (ex.failure) {
    out = std::unexpected(ex.failure);
  } else if (rc != CURLE_OK) {
    out = std::unexpected(ClassifyCurl(h, rc, errbuf, low_speed_limited));
  } else {
    ex.resp.status = static_cast<int>(status);
    out = std::move(ex.resp);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return out;
}

}  // namespace sylvane::datatransfer::connpool
