#pragma once

// The stage trace of one object-storage request: twelve hooks, fired in the
// order the exchange goes through them (connection wanted, name lookup,
// connect, TLS handshake, connection obtained, headers and request written,
// first answer byte, connection back in the pool), each opening or ending a
// span named after its stage under the record's context, one span current at
// a time. A record and its tracer belong to one request and are touched only
// by the thread carrying it out.
//
//   RequestTraceInfo info;                 // info.ctx: the caller's span context
//   auto resp = conn->Do(req, sink, &info);  // stage spans, info.dnsDuration, ...

#include <memory>
#include <string>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::datatransfer::connpool {

struct RequestTraceInfo {
  runtime::Context ctx = runtime::Context::Background();  // stage spans open under it
  std::string curStage;                                   // the name of the current span
  runtime::SteadyTime beginTime{};                        // start of the current stage
  trace::Span curSpan;
  runtime::Duration dnsDuration{0};
  runtime::Duration getConnDuration{0};
  bool connReused = false;
  runtime::Duration connectDuration{0};
  runtime::Duration tlsDuration{0};
  // Carried for callers; the hooks leave these empty.
  runtime::Duration WroteHeadersDuration{0};
  runtime::Duration WroteReqDuration{0};
  runtime::Duration GotFRBDuration{0};
  runtime::SysTime GotRespTime{};
  runtime::Duration ReadRespDuration{0};
  runtime::SysTime PutIdleConnTime{};
};

// The hooks of one request. The durations the HTTP library measured itself
// come in as arguments where its events arrive after the fact (a lookup is
// over when the library reports it); a negative one means "not measured":
// the time since the stage began counts then.
class RequestTracer {
 public:
  virtual ~RequestTracer() = default;
  virtual void ConnectDone(runtime::Duration measured) = 0;
  virtual void ConnectStart() = 0;
  virtual void DNSDone(runtime::Duration measured) = 0;
  virtual void DNSStart() = 0;
  virtual void GetConn() = 0;
  virtual void GotConn(bool reused, runtime::Duration measured) = 0;
  virtual void GotFirstResponseByte() = 0;
  virtual void PutIdleConn() = 0;
  virtual void TLSHandshakeDone(runtime::Duration measured) = 0;
  virtual void TLSHandshakeStart() = 0;
  virtual void WroteHeaders() = 0;
  virtual void WroteRequest() = 0;
};

inline constexpr runtime::Duration kNotMeasured{-1};

class RequestTracerImpl final : public RequestTracer {
 public:
  RequestTracerImpl(RequestTraceInfo* info, std::shared_ptr<runtime::Clock> clock);

  void ConnectDone(runtime::Duration measured) override;
  void ConnectStart() override;
  void DNSDone(runtime::Duration measured) override;
  void DNSStart() override;
  void GetConn() override;
  void GotConn(bool reused, runtime::Duration measured) override;
  void GotFirstResponseByte() override;
  void PutIdleConn() override;
  void TLSHandshakeDone(runtime::Duration measured) override;
  void TLSHandshakeStart() override;
  void WroteHeaders() override;
  void WroteRequest() override;

 private:
  void Begin();
  runtime::Duration Since(runtime::Duration measured) const;
  void Open(const char* stage);
  void EndCurrent();

  runtime::Context ctc;         // left empty: the spans open under traceInfo->ctx
  RequestTraceInfo* traceInfo;  // not owned; outlives the request
  std::shared_ptr<runtime::Clock> clock_;
};

// Traces every request of a pool that has tracing on, each with a record
// of its own under the request's context (a background one when it has
// none).
class TraceTransport {
 public:
  explicit TraceTransport(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  // The record and tracer of one request; the tracer points into the record.
  struct Traced {
    std::unique_ptr<RequestTraceInfo> info;
    std::unique_ptr<RequestTracerImpl> tracer;
  };
  Traced RoundTrip(const runtime::Context* request_ctx) const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace sylvane::datatransfer::connpool
