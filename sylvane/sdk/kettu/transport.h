#pragma once

// The HTTP layer of the drive API client: DoRequest sends one prepared
// request and returns the raw response (any status is a success here; the
// gateway maps error statuses). One HTTP client per settings tag is kept for
// the life of the process and reuses its connections. DoRequest may be called
// from any number of threads at once; everything it shares is locked.
//
//   kettu::Request req;
//   req.Protocol = "https"; req.Method = "POST"; req.Pathname = "/v2/file/get";
//   req.Headers["host"] = "api.example.test";
//   auto resp = kettu::DoRequest(req, &settings);   // settings may be null
//   if (resp) { auto body = kettu::ReadAll(*resp->Body); }

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/pem_text.h"
#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::kettu {

// A prepared request. DoRequest writes its defaults back (Protocol "http",
// Method "GET", Domain from the "host" header and the port).
struct Request {
  std::optional<std::string> Protocol;
  std::optional<int> Port;
  std::optional<std::string> Method;
  std::optional<std::string> Pathname;  // may already carry a query part
  std::optional<std::string> Domain;    // always replaced from Headers["host"]
  StringMap Headers;                    // names as the caller wrote them
  StringMap Query;
  std::shared_ptr<Stream> Body;  // null: no body
};

// A raw response. The body is held in memory; a failure while it arrived is
// reported by its first Read after the bytes that did arrive (ErrBodyRead or
// ErrTimeout).
struct Response {
  std::shared_ptr<Stream> Body;
  std::optional<int> StatusCode;
  std::optional<std::string> StatusMessage;  // "200 OK"
  StringMap Headers;                         // lower-case name -> first value
  // Every header as received, in order (name as sent by the peer); traces
  // and the log line use it.
  std::vector<std::pair<std::string, std::string>> HeaderLines;
};

// Progress of one request. Implementations must be thread-safe when shared.
enum ProgressEventType : int {
  kTransferStartedEvent = 1,
  kTransferCompletedEvent = 3,
  kTransferFailedEvent = 4,
};
struct ProgressEvent {
  std::int64_t ConsumedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t RwBytes = 0;
  int EventType = 0;
};
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void ProgressChanged(const ProgressEvent& event) = 0;
};
struct ReaderTracker {
  std::int64_t CompletedBytes = 0;
};

class Logger;  // logger.h

// "retry" and "backoff" entries of the runtime settings map (retry.h).
struct RetrySettings {
  std::optional<bool> retryable;
  std::optional<std::int64_t> maxAttempts;
};
struct BackoffSettings {
  std::optional<std::string> policy;
  std::optional<std::int64_t> period;
};

// The runtime settings map of one call, one member per key; an absent member
// is a missing key. Time-outs are milliseconds.
struct RuntimeSettingsMap {
  std::optional<PemText> key;
  std::optional<PemText> cert;
  std::optional<PemText> ca;
  std::optional<std::int64_t> readTimeout;
  std::optional<std::int64_t> connectTimeout;
  std::optional<std::string> localAddr;
  std::optional<std::string> httpProxy;
  std::optional<std::string> httpsProxy;
  std::optional<std::string> noProxy;
  std::optional<std::string> socks5Proxy;
  std::optional<std::string> socks5NetWork;
  std::optional<std::int64_t> maxIdleConns;
  std::optional<RetrySettings> retry;
  std::optional<BackoffSettings> backoff;
  std::optional<bool> ignoreSSL;
  // The largest answer body read, in bytes; absent: the package limit
  // (MaxResponseBytes), 0: none (a body its caller reads as a stream).
  std::optional<std::int64_t> maxResponseBytes;
  // A body past maxResponseBytes ends the transfer instead of failing it
  // (an answer whose body nobody reads).
  std::optional<bool> cutResponseBody;
  std::shared_ptr<ProgressListener> listener;
  std::shared_ptr<ReaderTracker> tracker;
  std::shared_ptr<Logger> logger;
};

// The HTTP layer's view of the settings map.
struct RuntimeObject {
  std::optional<bool> IgnoreSSL;
  std::optional<std::int64_t> ReadTimeout;
  std::optional<std::int64_t> ConnectTimeout;
  std::optional<std::string> LocalAddr;
  std::optional<std::string> HttpProxy;
  std::optional<std::string> HttpsProxy;
  std::optional<std::string> NoProxy;
  std::optional<std::int64_t> MaxIdleConns;
  std::optional<PemText> Key;
  std::optional<PemText> Cert;
  std::optional<PemText> CA;
  std::optional<std::string> Socks5Proxy;
  std::optional<std::string> Socks5NetWork;
  std::optional<std::int64_t> MaxResponseBytes;
  std::optional<bool> CutResponseBody;
  std::shared_ptr<ProgressListener> Listener;
  std::shared_ptr<ReaderTracker> Tracker;
  std::shared_ptr<kettu::Logger> Logger;
};

RuntimeObject NewRuntimeObject(const RuntimeSettingsMap* settings);

// Sends the request. Transport failures match ErrTransport (errors.h); a
// request that cannot be formed matches ErrBadRequest; bad TLS material or
// proxy texts give their own errors ("Failed to parse root certificate").
clienterror::Result<Response> DoRequest(Request& request, const RuntimeSettingsMap* settings);

// The cache key of a runtime object and a host. Besides the settings that
// change the connection it holds a digest of the TLS material and the idle
// limit, so requests with other certificates never share a client.
std::string GetClientTag(const RuntimeObject& runtime, const std::string& host);

// Proxy choice, exposed for tests. The proxy URL text for a protocol
// ("https" or any other) and host, or nullopt for none; the no-proxy list
// matches the host text exactly (port included).
std::optional<std::string> ChooseProxy(const std::string& protocol, const std::string& host,
                                       const RuntimeObject& runtime);

// The request as the HTTP layer sends it, for the send hook.
struct HttpRequest {
  std::string method;
  std::string url;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::shared_ptr<Stream> body;
  // A longer answer body fails the request with the SDKError
  // "ResponseTooLarge" once that many bytes are announced or have arrived;
  // 0: no limit.
  std::int64_t max_body = 0;
  // With max_body: a longer body is not a failure; the transfer ends after
  // max_body bytes (the connection with it) and the answer stands as read.
  bool cut_body = false;
};

// The package limit of an answer's body (64 MiB unless set): an answer that
// announces or sends more fails instead of being held in memory whole.
inline constexpr std::int64_t kDefaultMaxResponseBytes = std::int64_t{64} << 20;
void SetMaxResponseBytes(std::int64_t bytes);
std::int64_t MaxResponseBytes();
using SendFunction = std::function<clienterror::Result<Response>(const HttpRequest&)>;
// Replaces how requests are sent: the hook gets the real send function and
// returns the one to use. An empty hook restores plain sending. Set it before
// requests run (tests).
void SetSendHook(std::function<SendFunction(SendFunction)> hook);

}  // namespace sylvane::sdk::kettu
