#pragma once

// Trace and metric export over the open telemetry protocol (gRPC, TLS with
// the system roots or SSL_CERT_FILE, gzip, keep-alive). Every export carries
// the current credential's request metadata; without a credential nothing
// is dialled and the batch is dropped and counted. A plaintext target is
// refused. Spans wait in a bounded queue (2,048; the oldest are dropped and
// counted) and go out every 5 s; a batch the receiver turns away for now
// (UNAVAILABLE, RESOURCE_EXHAUSTED, DEADLINE_EXCEEDED) goes back in front of
// the queue and out again after a back-off (the interval, doubled per
// refusal, at most a minute); what is still refused at Shutdown, and any
// span handed over after it, is dropped and counted. Metric points are summed per meter, instrument and
// attribute set (cumulative, so the next export carries what a failed one
// held) and go out every export interval. Waits run on the injected
// clock. Export, Record and Stats are thread-safe; Shutdown from the owner.
// Metadata and credential secrets are never logged.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/app/process/observers.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/tolk/credential.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::app::process {

// The gRPC target of an OTLP endpoint: "host:port" or "https://host:port".
// Empty, "http://" and anything else is an error.
clienterror::Result<std::string> OtlpTarget(std::string_view endpoint);

struct OtlpOptions {
  std::string endpoint;
  std::shared_ptr<tolk::CredentialProvider> credentials;
  std::string service_name;
  std::string version;
  std::string root_certs_pem;  // empty: $SSL_CERT_FILE, else the system roots
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  runtime::Duration interval = std::chrono::seconds(5);
  std::size_t max_queue = 2048;                  // spans
  std::chrono::milliseconds rpc_timeout{10000};  // real time, per call
  // Read at each metric export and sent as gauges (host and process figures).
  std::function<std::vector<Observation>()> observe;
};

struct ExportStats {
  std::uint64_t exported = 0;  // spans or points the receiver took
  // No credential, no endpoint, pushed out of a full queue (the oldest), or
  // still refused at shutdown.
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;   // refused for good (a call that failed otherwise)
  std::uint64_t retried = 0;  // spans of calls refused for now, kept to go again
  std::uint64_t calls = 0;    // Export calls made
  std::uint64_t queued = 0;   // spans waiting now
};

class OtlpSpanExporter final : public trace::SpanExporter {
 public:
  static clienterror::Result<std::shared_ptr<OtlpSpanExporter>> Start(OtlpOptions options);
  ~OtlpSpanExporter() override;
  void Export(const trace::SpanData& span) override;
  // Sends what is queued now, on the calling thread.
  void ForceFlush();
  void Shutdown();
  ExportStats Stats() const;
  struct Impl;

 private:
  explicit OtlpSpanExporter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class OtlpMetricReader final : public metric::MetricReader {
 public:
  static clienterror::Result<std::shared_ptr<OtlpMetricReader>> Start(OtlpOptions options);
  ~OtlpMetricReader() override;
  void Record(const metric::DataPoint& p) override;
  void RecordView(const metric::PointView& p) override;
  void ForceFlush();
  void Shutdown();
  ExportStats Stats() const;
  struct Impl;

 private:
  explicit OtlpMetricReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Stands in while no endpoint is configured: counts what it is handed.
class DroppingExporter final : public trace::SpanExporter, public metric::MetricReader {
 public:
  void Export(const trace::SpanData&) override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void Record(const metric::DataPoint&) override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void RecordView(const metric::PointView&) override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace sylvane::app::process
