/*
 * Keeps the stage record of one request up to date as the hooks fire. A start hook stamps
 * beginTime and opens a span; the matching done hook stores a duration and ends that span. From
 * the end of the TLS handshake on, each hook closes one stage and opens the next until the first
 * answer byte. The hooks share curSpan and beginTime without a lock, so they must fire in order on
 * one thread.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/request_trace.h"

#include <utility>

#include "sylvane/common/utils/utils.h"

namespace sylvane::datatransfer::connpool {

RequestTracerImpl::RequestTracerImpl(RequestTraceInfo* info, std::shared_ptr<runtime::Clock> clock)
    : traceInfo(info), clock_(std::move(clock)) {}

void RequestTracerImpl::Begin() { traceInfo->beginTime = clock_->SteadyNow(); }

// Zero counts as measured and is kept; a negative value such as kNotMeasured falls back to the
// clock, so beginTime must have been stamped by Begin first.
runtime::Duration RequestTracerImpl::Since(runtime::Duration measured) const {
  if (measured >= runtime::Duration::zero()) return measured;
  return clock_->SteadyNow() - traceInfo->beginTime;
}

// The context that Start returns is dropped, so the stages become siblings under traceInfo->ctx
// instead of nesting in one another.
void RequestTracerImpl::Open(const char* stage) {
  auto [ctx, span] = utils::Start(traceInfo->ctx, stage);
  traceInfo->curStage = stage;
  traceInfo->curSpan = std::move(span);
}

void RequestTracerImpl::EndCurrent() { traceInfo->curSpan.End(); }

void RequestTracerImpl::DNSStart() {
  Begin();
  Open("DNS");
}

void RequestTracerImpl::DNSDone(runtime::Duration measured) {
  traceInfo->dnsDuration = Since(measured);
  EndCurrent();
}

void RequestTracerImpl::GetConn() {
  Begin();
  Open("GetConn");
}

void RequestTracerImpl::GotConn(bool reused, runtime::Duration measured) {
  traceInfo->connReused = reused;
  traceInfo->getConnDuration = Since(measured);
  EndCurrent();
}

void RequestTracerImpl::ConnectStart() {
  Begin();
  Open("Connect");
}

void RequestTracerImpl::ConnectDone(runtime::Duration measured) {
  traceInfo->connectDuration = Since(measured);
  EndCurrent();
}

void RequestTracerImpl::TLSHandshakeStart() {
  Begin();
  Open("TLSHandshake");
}

void RequestTracerImpl::TLSHandshakeDone(runtime::Duration measured) {
  traceInfo->tlsDuration = Since(measured);
  EndCurrent();
  Open("WriteHeaders");
}

void RequestTracerImpl::WroteHeaders() {
  EndCurrent();
  Open("WroteRequest");
}

void RequestTracerImpl::WroteRequest() {
  EndCurrent();
  Open("GotFirstResponseByte");
}

void RequestTracerImpl::GotFirstResponseByte() { EndCurrent(); }

// Marks a moment, not a stretch of time: the span ends as soon as it is opened.
void RequestTracerImpl::PutIdleConn() {
  Open("PutIdleConn");
  EndCurrent();
}

TraceTransport::Traced TraceTransport::RoundTrip(const runtime::Context* request_ctx) const {
  Traced t;
  t.info = std::make_unique<RequestTraceInfo>();
  if (request_ctx != nullptr) t.info->ctx = *request_ctx;
  // The tracer keeps a raw pointer to the record. The record sits on the heap, so moving Traced
  // leaves that pointer valid.
  t.tracer = std::make_unique<RequestTracerImpl>(t.info.get(), clock_);
  return t;
}

}  // namespace sylvane::datatransfer::connpool
