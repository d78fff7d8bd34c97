#pragma once

// The one HTTP client of a transfer task manager: every part transfer of
// every task talks to object storage through it. Connections live in one
// shared pool (bounded per host and idle count, closed after an idle time),
// sockets get the configured buffer sizes, and a request whose answer
// headers do not come within HeaderTimeout fails. A request body of 1 MiB
// or more waits for the server's 100 Continue (at most 200 ms) before it
// goes out. Server certificates are always verified. Do may be called from
// many threads at once; SetUserAgent belongs before the first request.
//
//   auto conn = HttpConn::New(ConnConfig{...}, clock);
//   HttpRequest req{.method = "GET", .url = url};
//   auto resp = (*conn)->Do(req, [&](const HttpResponse& head, std::span<const std::byte> b) { ...; return Error{}; });

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/request_trace.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::connpool {

// No HTTP answer was obtained, or the exchange broke off: name lookup,
// connect, TLS, time-outs, a failed request body, a socket error.
SYLVANE_ERROR_CODE(ErrTransport);
// The answer's body ended before its announced length.
SYLVANE_ERROR_CODE(ErrUnexpectedEnd);
// The peer reset the connection (ECONNRESET).
SYLVANE_ERROR_CODE(ErrConnectionReset);
// No answer headers within HeaderTimeout.
SYLVANE_ERROR_CODE(ErrHeaderTimeout);
// The exchange moved fewer than LowSpeedLimit bytes a second for
// LowSpeedTime: a peer that stopped sending or reading.
SYLVANE_ERROR_CODE(ErrLowSpeed);
// The caller's context ended while the exchange was waiting.
SYLVANE_ERROR_CODE(ErrRequestCanceled);
// A protocol version this build cannot speak.
SYLVANE_ERROR_CODE(ErrUnsupportedHttpVersion);

// 1 HTTP/1.1 (and any value but 2 and 3), 2 HTTP/2, 3 HTTP/3.
using HTTPVersion = int;

struct ConnConfig {
  runtime::Duration ConnectTimeout{0};
  runtime::Duration ReadWriteTimeout{0};  // carried; no read or write time-out applies
  runtime::Duration HeaderTimeout{0};
  runtime::Duration IdleConnTimeout{0};
  // Below LowSpeedLimit bytes a second for LowSpeedTime (whole seconds, at
  // least one) the exchange fails with ErrLowSpeed; either 0: no limit. It
  // runs on the wall clock (the HTTP library's own check).
  std::int64_t LowSpeedLimit = 0;
  runtime::Duration LowSpeedTime{0};
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  int MaxConnsPerHost = 0;
  HTTPVersion HttpVersion = 1;
  bool TraceEnable = false;
  bool TLSInsecureSkipVerify = false;  // accepted; certificates are verified all the same
  int TCPReceiveBufferSize = 0;
  int TCPSendBufferSize = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order; a header set here replaces the client's own of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  model::Reader* body = nullptr;  // request body, read until ErrEOF
  std::optional<std::int64_t> content_length;
  // Ending it aborts an exchange that is waiting; none: never.
  const runtime::Context* ctx = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

// Receives the answer's body in pieces as it arrives, with the answer's
// status and headers; an error ends the exchange and comes back from Do
// unchanged.
using BodySink = std::function<clienterror::Error(const HttpResponse&, std::span<const std::byte>)>;

// Socket-level facts of the last exchanges, for tests and diagnostics.
struct ConnStats {
  std::int64_t connects = 0;  // new connections opened
  // Buffer sizes the kernel reports for the newest connection's socket.
  int last_send_buffer = 0;
  int last_receive_buffer = 0;
};

class HttpConn {
 public:
  // Fails for HTTP/3 (not available in this build) and when the HTTP
  // library cannot start.
  static clienterror::Result<std::shared_ptr<HttpConn>> New(const ConnConfig& config,
                                                            std::shared_ptr<runtime::Clock> clock);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // One exchange. An answer of any status is a response; the body goes to
  // `sink` (nothing is kept when it is null). Transport failures come back
  // as ErrTransport (or ErrUnexpectedEnd, ErrConnectionReset,
  // ErrHeaderTimeout, ErrRequestCanceled), a body or sink error unchanged.
  // With `trace`, the exchange's stages go into it (and its spans); with
  // TraceEnable they also go into a record of the pool's own.
  clienterror::Result<HttpResponse> Do(const HttpRequest& req, const BodySink& sink, RequestTraceInfo* trace = nullptr);

  void SetUserAgent(std::string ua);
  // Kept for the caller's setting; certificates stay verified.
  void SetTLSInsecureSkipVerify(bool on);
  ConnStats Stats() const;

  struct Impl;  // defined and used by http_conn.cpp only

 private:
  explicit HttpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sylvane::datatransfer::connpool
