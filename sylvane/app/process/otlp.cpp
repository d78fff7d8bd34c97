/*
 * Ships spans and metrics to an OTLP receiver over gRPC with TLS, each kind from its own ticker
 * thread. Export queues spans; Flush takes the whole queue, sends it as one request and puts the
 * batch back when the receiver is only busy. Metric points are summed in memory, and each flush
 * sends the running totals along with the figures o.observe returns. send_mu allows one export at
 * a time and is taken before the state mutex, which is not held during the call, so Export and
 * Stats do not wait for the network. Start creates the ticker last; Shutdown stops it before the
 * final flush.
 */
#include "sylvane/app/process/otlp.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/metric/aggregator.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::app::process {

namespace otlp_detail {

namespace pbc = opentelemetry::proto::common::v1;
namespace pbr = opentelemetry::proto::resource::v1;
namespace pbt = opentelemetry::proto::trace::v1;
namespace pbm = opentelemetry::proto::metrics::v1;
namespace pbct = opentelemetry::proto::collector::trace::v1;
namespace pbcm = opentelemetry::proto::collector::metrics::v1;

// Picks the root certificates as PEM text, not as a path: the caller's own first, then the content
// of the file that SSL_CERT_FILE names, then none.
std::string RootCerts(const std::string& given) {
  if (!given.empty()) return given;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return {};  // grpc's own default: the system roots
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The channel always uses TLS; there is no branch for plaintext, in keeping with OtlpTarget's
// refusal of such endpoints. Requests are gzipped. The keepalive pings after 30 s without traffic
// and gives up on the connection when no answer comes within 10 s, so a dead peer is noticed
// between exports.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target, const std::string& root_certs) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = RootCerts(root_certs);
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

// Passes the clock's tick count on unscaled, so it relies on SysTime counting nanoseconds since
// the Unix epoch, as the protocol's time fields do.
std::uint64_t Nanos(runtime::SysTime t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); }

void SetValue(pbc::AnyValue* out, const runtime::AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out->set_int_value(*i);
  } else {
    // The last branch takes whatever is left to be a double. A type added to AttrValue needs a
    // branch of its own, or std::get throws here.
    out->set_double_value(std::get<double>(v));
  }
}

// Works on any repeated key-value field, as resources, spans, events and data points each have
// one. It appends, so calling it twice on one message would repeat the keys.
template <class Field>
void SetAttributes(Field* out, const runtime::Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

void SetResource(pbr::Resource* r, const OtlpOptions& o) {
  SetAttributes(r->mutable_attributes(), {runtime::StringAttr("service.name", o.service_name),
                                          runtime::StringAttr("service.version", o.version)});
}

// The credential's request metadata on a call; values gRPC would refuse
// are left out rather than failing the call.
void AddMetadata(grpc::ClientContext& ctx, const tolk::TOLKCredential& cred) {
  for (const auto& [k, v] : cred.requestMeta) {
    std::string key = k;
    // gRPC accepts only lower-case metadata keys. The unsigned char parameter matters: tolower is
    // undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool printable = std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    if (!key.empty() && printable) ctx.AddMetadata(key, v);
  }
}

// Runs fn every interval of the clock on a named thread until stopped.
class Ticker {
 public:
  Ticker(std::string name, std::shared_ptr<runtime::Clock> clock, runtime::Duration interval, std::function<void()> fn)
      : st_(std::make_shared<St>()) {
    thread_ = runtime::Thread(std::move(name), [st = st_, clock, interval, fn = std::move(fn)] {
      for (;;) {
        std::unique_lock lock(st->mu);
        const std::uint64_t round = ++st->round;
        // The timer callback shares ownership of st, so one that fires late still finds its state
        // after the Ticker is gone. The round number tells it which wait it belongs to: only the
        // timer of the current round ends the wait.
        const runtime::TimerId id = clock->ScheduleAfter(interval, [st, round] {
          {
            std::lock_guard g(st->mu);
            st->due = round;
          }
          st->cv.notify_all();
        });
        // The lock has been held since before the timer was set, so neither its callback nor Stop
        // can change the state between the test and the wait, and no wake-up is lost.
        st->cv.wait(lock, [&] { return st->stop || st->due == round; });
        const bool stop = st->stop;
        lock.unlock();
        // Done after unlocking, as a callback already under way needs the mutex. After an ordinary
        // tick the timer has fired; after a stop this removes the one still pending.
        clock->Cancel(id);
        if (stop) return;
        fn();
      }
    });
  }
  ~Ticker() { Stop(); }
  // Returns only after a running fn has finished, so what fn uses may be destroyed afterwards. A
  // second call finds nothing to join. It must not be called from fn, whose thread would then wait
  // for itself.
  void Stop() {
    {
      std::lock_guard g(st_->mu);
      st_->stop = true;
    }
    st_->cv.notify_all();
    if (thread_.Joinable()) thread_.Join();
  }

 private:
  struct St {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t round = 0, due = 0;
    bool stop = false;
  };
  std::shared_ptr<St> st_;
  runtime::Thread thread_;  // last: runs on st_
};

}  // namespace otlp_detail

using namespace otlp_detail;

clienterror::Result<std::string> OtlpTarget(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (rest.starts_with("http://") || rest.starts_with("grpc://")) {
    return std::unexpected(
        clienterror::Plain("otlp endpoint refused: plaintext is not allowed: " + std::string(endpoint)));
  }
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The last colon is the one before the port, which lets a bracketed IPv6 address such as
  // "[::1]:4317" through.
  const auto colon = rest.rfind(':');
  const bool port_ok = colon != std::string_view::npos && colon + 1 < rest.size() &&
                       std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(colon) + 1, rest.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  if (rest.empty() || !port_ok || colon == 0 || rest.find_first_of("/?#@ ") != std::string_view::npos ||
      rest.find("://") != std::string_view::npos) {
    return std::unexpected(clienterror::Plain("otlp endpoint not understood (want host:port or https://host:port): " +
                                              std::string(endpoint)));
  }
  return std::string(rest);
}

// ---- spans ------------------------------------------------------------------

namespace {

// A receiver that is down, overloaded or slow says so with these codes: the
// batch waits and goes again later.
bool OtlpTransient(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// The wait after the n-th refusal in a row: the interval, doubled each time,
// at most a minute (the ticker rounds it up to its next tick).
runtime::Duration OtlpBackoff(runtime::Duration interval, std::uint32_t n) {
  const runtime::Duration cap = std::chrono::minutes(1);
  runtime::Duration wait = interval;
  for (std::uint32_t i = 1; i < n && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace

struct OtlpSpanExporter::Impl {
  OtlpOptions o;
  std::unique_ptr<pbct::TraceService::Stub> stub;
  mutable std::mutex mu;  // guards queue, stats, refusals, retry_at
  // Oldest first, at most o.max_queue: spans to send, a batch the receiver
  // turned away among them.
  std::deque<trace::SpanData> queue;
  ExportStats stats;
  std::uint32_t refusals = 0;    // transient refusals in a row
  runtime::SteadyTime retry_at;  // no ticked export before this while refused
  bool shut = false;             // after Shutdown nothing would send a span: it is dropped
  // Taken before mu wherever both are needed. It also keeps a batch that is put back from landing
  // behind one sent by another thread.
  std::mutex send_mu;            // one export at a time
  std::unique_ptr<Ticker> ticker;

  // Keeps the newest o.max_queue spans; the mutex is held.
  void TrimLocked() {
    while (queue.size() > o.max_queue) {
      queue.pop_front();
      ++stats.dropped;
    }
  }

  // `ticked`: from the ticker, which waits out the back-off; a forced flush
  // tries at once.
  void Flush(bool ticked) {
    std::lock_guard send(send_mu);
    std::deque<trace::SpanData> batch;
    {
      std::lock_guard g(mu);
      // refusals is tested first because retry_at has a meaning only after a refusal.
      if (ticked && refusals > 0 && o.clock->SteadyNow() < retry_at) return;
      // Takes everything in one step, leaving Export an empty queue to fill during the call. From
      // here until the result is known these spans are in the batch alone.
      batch.swap(queue);
    }
    if (batch.empty()) return;
    auto cred = o.credentials ? o.credentials->GetCredential() : std::nullopt;
    // The batch has already left the queue and is not put back: without a credential it counts as
    // dropped, and no call is made or counted.
    if (!cred) {
      std::lock_guard g(mu);
      stats.dropped += batch.size();
      return;
    }
    pbct::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    SetResource(rs->mutable_resource(), o);
    std::map<std::string, pbt::ScopeSpans*> scopes;
    for (const auto& s : batch) {
      // The reference is to the map's slot, so setting scope below also records it for the
      // tracer's next span. The stored pointers stay valid as scopes are added, since a repeated
      // message field keeps its elements in place.
      auto*& scope = scopes[s.tracer];
      if (scope == nullptr) {
        scope = rs->add_scope_spans();
        scope->mutable_scope()->set_name(s.tracer);
      }
      auto* sp = scope->add_spans();
      sp->set_trace_id(std::string(s.context.trace_id.begin(), s.context.trace_id.end()));
      sp->set_span_id(std::string(s.context.span_id.begin(), s.context.span_id.end()));
      // A parent id of zeros means a root span, and the protocol marks that by leaving the field
      // out.
      if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](std::uint8_t b) { return b != 0; })) {
        sp->set_parent_span_id(std::string(s.parent_span_id.begin(), s.parent_span_id.end()));
      }
      sp->set_name(s.name);
      // The protocol reserves 0 for "unspecified", so each kind moves up by one: 0 goes out as 1,
      // the protocol's internal kind.
      sp->set_kind(static_cast<pbt::Span::SpanKind>(static_cast<int>(s.kind) + 1));
      sp->set_start_time_unix_nano(Nanos(s.start));
      sp->set_end_time_unix_nano(Nanos(s.end));
      SetAttributes(sp->mutable_attributes(), s.attributes);
      for (const auto& e : s.events) {
        auto* ev = sp->add_events();
        ev->set_name(e.name);
        ev->set_time_unix_nano(Nanos(e.time));
        SetAttributes(ev->mutable_attributes(), e.attributes);
      }
      if (s.status != trace::StatusCode::kUnset) {
        sp->mutable_status()->set_code(s.status == trace::StatusCode::kOk ? pbt::Status::STATUS_CODE_OK
                                                                          : pbt::Status::STATUS_CODE_ERROR);
        sp->mutable_status()->set_message(s.status_description);
      }
    }
    grpc::ClientContext ctx;
    AddMetadata(ctx, *cred);
    // gRPC measures deadlines on the real system clock, so o.clock, which may be a substitute, is
    // not used here.
    ctx.set_deadline(std::chrono::system_clock::now() + o.rpc_timeout);
    pbct::ExportTraceServiceResponse resp;
    const grpc::Status st = stub->Export(&ctx, req, &resp);
    const bool transient = !st.ok() && OtlpTransient(st.error_code());
    runtime::Duration wait{};
    {
      std::lock_guard g(mu);
      ++stats.calls;
      if (st.ok()) {
        stats.exported += batch.size();
        refusals = 0;
      } else if (transient) {
        // Back in front of what came meanwhile; past the bound the oldest go.
        stats.retried += batch.size();
        // Walking backwards while pushing to the front restores the original order. With max_queue
        // 100, a batch of 80 and 50 newer spans make 130, and TrimLocked then drops the 30 oldest,
        // all from the batch.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue.push_front(std::move(*it));
        TrimLocked();
        wait = OtlpBackoff(o.interval, ++refusals);
        // Counted from the end of the call, so time spent waiting for a slow receiver does not use
        // up the back-off.
        retry_at = runtime::AddSaturating(o.clock->SteadyNow(), wait);
      } else {
        // Any other error would likely meet the same batch again, so it is given up. The back-off
        // is reset, and newer spans go at the next tick.
        stats.failed += batch.size();
        refusals = 0;
      }
    }
    if (transient) {
      // Logged after mu is released. The spans have been moved out of batch, but its elements
      // remain, so size() still gives the number refused.
      log::Warnf("OtlpTraceExportRetry", log::Int64("Code", st.error_code()), log::String("Error", st.error_message()),
                 log::Int64("Spans", static_cast<std::int64_t>(batch.size())),
                 log::Int64("WaitMs", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    } else if (!st.ok()) {
      log::Warnf("OtlpTraceExportErr", log::Int64("Code", st.error_code()), log::String("Error", st.error_message()),
                 log::Int64("Spans", static_cast<std::int64_t>(batch.size())));
    }
  }
};

// Refuses a bad endpoint before anything is built. The ticker comes last because its thread uses
// the clock and the stub as soon as it fires.
clienterror::Result<std::shared_ptr<OtlpSpanExporter>> OtlpSpanExporter::Start(OtlpOptions options) {
  SYLVANE_TRY(auto target, OtlpTarget(options.endpoint));
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(options);
  if (!impl->o.clock) impl->o.clock = runtime::SystemClock();
  impl->stub = pbct::TraceService::NewStub(MakeChannel(target, impl->o.root_certs_pem));
  // The callback holds a plain pointer: a shared one would form a cycle through the ticker and
  // keep Impl alive for good. That is sound because the ticker is joined before Impl's other
  // members go.
  impl->ticker =
      std::make_unique<Ticker>("otlp-spans", impl->o.clock, impl->o.interval, [i = impl.get()] { i->Flush(true); });
  return std::shared_ptr<OtlpSpanExporter>(new OtlpSpanExporter(std::move(impl)));
}

OtlpSpanExporter::~OtlpSpanExporter() { Shutdown(); }

// Only copies the span into the queue. When the queue is full the oldest span makes room, not the
// new one.
void OtlpSpanExporter::Export(const trace::SpanData& span) {
  std::lock_guard g(impl_->mu);
  if (impl_->shut) {
    ++impl_->stats.dropped;
    return;
  }
  impl_->queue.push_back(span);
  impl_->TrimLocked();
}

void OtlpSpanExporter::ForceFlush() { impl_->Flush(false); }

void OtlpSpanExporter::Shutdown() {
  // The ticker is stopped first so that no ticked export follows the final flush, which ignores
  // any back-off. Spans exported by other threads before shut is set are still queued, and are
  // then counted as dropped below. A second call, such as the destructor's, finds an empty queue.
  if (impl_->ticker) {
    impl_->ticker->Stop();
    impl_->Flush(false);
    // What the receiver still turns away is given up, and counted.
    std::lock_guard g(impl_->mu);
    impl_->shut = true;
    impl_->stats.dropped += impl_->queue.size();
    impl_->queue.clear();
  }
}

ExportStats OtlpSpanExporter::Stats() const {
  std::lock_guard g(impl_->mu);
  ExportStats out = impl_->stats;
  // Filled in at the time of asking. A batch being sent is in neither this number nor the outcome
  // counts yet.
  out.queued = impl_->queue.size();
  return out;
}

// ---- metrics ----------------------------------------------------------------

struct OtlpMetricReader::Impl {
  OtlpOptions o;
  std::unique_ptr<pbcm::MetricsService::Stub> stub;
  metric::CumulativeAggregator sums;
  mutable std::mutex stats_mu;
  ExportStats stats;
  std::mutex send_mu;
  std::unique_ptr<Ticker> ticker;

  // Keeps no batch for a retry: the sums go out as cumulative totals, so the next successful
  // export covers what a failed one carried. Observed gauges are read anew each time.
  void Flush() {
    std::lock_guard send(send_mu);
    const std::vector<metric::Series> all = sums.Collect();
    std::vector<Observation> observed;
    if (o.observe) observed = o.observe();
    if (all.empty() && observed.empty()) return;
    auto cred = o.credentials ? o.credentials->GetCredential() : std::nullopt;
    if (!cred) {
      std::lock_guard g(stats_mu);
      stats.dropped += all.size() + observed.size();
      return;
    }
    // One timestamp for every point, so that the whole request describes a single moment.
    const std::uint64_t now = Nanos(o.clock->Now());
    pbcm::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    SetResource(rm->mutable_resource(), o);
    pbm::ScopeMetrics* scope = nullptr;
    pbm::Metric* m = nullptr;
    for (const auto& s : all) {
      // Only neighbouring series are merged: a change of meter opens a new scope and forgets the
      // current metric, so that an equal instrument name under the next meter gets its own entry.
      if (scope == nullptr || scope->scope().name() != s.meter) {
        scope = rm->add_scope_metrics();
        scope->mutable_scope()->set_name(s.meter);
        m = nullptr;
      }
      if (m == nullptr || m->name() != s.instrument) {
        m = scope->add_metrics();
        m->set_name(s.instrument);
        m->set_unit(s.unit);
        if (s.kind == metric::InstrumentKind::kHistogram) {
          m->mutable_histogram()->set_aggregation_temporality(pbm::AGGREGATION_TEMPORALITY_CUMULATIVE);
        } else {
          m->mutable_sum()->set_aggregation_temporality(pbm::AGGREGATION_TEMPORALITY_CUMULATIVE);
          // Only a plain counter is declared as never falling. Other sums may go down, and a
          // receiver would take a drop in a monotonic sum for a restart.
          m->mutable_sum()->set_is_monotonic(s.kind == metric::InstrumentKind::kCounter);
        }
      }
      if (s.kind == metric::InstrumentKind::kHistogram) {
        auto* dp = m->mutable_histogram()->add_data_points();
        SetAttributes(dp->mutable_attributes(), s.attributes);
        dp->set_start_time_unix_nano(Nanos(s.start));
        dp->set_time_unix_nano(now);
        dp->set_count(s.count);
        dp->set_sum(s.dsum);
        dp->set_min(s.min);
        dp->set_max(s.max);
        // The protocol wants one count more than there are bounds, the extra one for values above
        // the last bound. s.buckets therefore has to be built with the same default bounds that
        // are sent here.
        for (auto c : s.buckets) dp->add_bucket_counts(c);
        for (auto b : metric::DefaultHistogramBounds()) dp->add_explicit_bounds(b);
      } else {
        auto* dp = m->mutable_sum()->add_data_points();
        SetAttributes(dp->mutable_attributes(), s.attributes);
        dp->set_start_time_unix_nano(Nanos(s.start));
        dp->set_time_unix_nano(now);
        if (s.is_double) {
          dp->set_as_double(s.dsum);
        } else {
          dp->set_as_int(s.isum);
        }
      }
    }
    // Observed figures: one gauge per name, in a scope per source.
    std::map<std::string, pbm::ScopeMetrics*> obs_scopes;
    std::map<std::string, pbm::Metric*> gauges;
    for (const auto& ob : observed) {
      auto*& sc = obs_scopes[ob.scope];
      if (sc == nullptr) {
        sc = rm->add_scope_metrics();
        sc->mutable_scope()->set_name(ob.scope);
      }
      // The NUL between scope and name keeps pairs apart that would otherwise join to the same
      // text, as "ab" with "c" and "a" with "bc" would.
      auto*& g = gauges[ob.scope + '\0' + ob.name];
      if (g == nullptr) {
        g = sc->add_metrics();
        g->set_name(ob.name);
        g->set_unit(ob.unit);
      }
      auto* dp = g->mutable_gauge()->add_data_points();
      SetAttributes(dp->mutable_attributes(), ob.attributes);
      dp->set_time_unix_nano(now);
      dp->set_as_double(ob.value);
    }
    grpc::ClientContext ctx;
    AddMetadata(ctx, *cred);
    ctx.set_deadline(std::chrono::system_clock::now() + o.rpc_timeout);
    pbcm::ExportMetricsServiceResponse resp;
    const grpc::Status st = stub->Export(&ctx, req, &resp);
    {
      std::lock_guard g(stats_mu);
      ++stats.calls;
      (st.ok() ? stats.exported : stats.failed) += all.size() + observed.size();
    }
    if (!st.ok()) {
      log::Warnf("OtlpMetricExportErr", log::Int64("Code", st.error_code()), log::String("Error", st.error_message()),
                 log::Int64("Points", static_cast<std::int64_t>(all.size())));
    }
  }
};

// Follows the same order as the span exporter: endpoint, clock, stub, and the ticker last, with a
// plain pointer that is valid until the ticker is joined.
clienterror::Result<std::shared_ptr<OtlpMetricReader>> OtlpMetricReader::Start(OtlpOptions options) {
  SYLVANE_TRY(auto target, OtlpTarget(options.endpoint));
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(options);
  if (!impl->o.clock) impl->o.clock = runtime::SystemClock();
  impl->stub = pbcm::MetricsService::NewStub(MakeChannel(target, impl->o.root_certs_pem));
  impl->ticker =
      std::make_unique<Ticker>("otlp-metrics", impl->o.clock, impl->o.interval, [i = impl.get()] { i->Flush(); });
  return std::shared_ptr<OtlpMetricReader>(new OtlpMetricReader(std::move(impl)));
}

OtlpMetricReader::~OtlpMetricReader() { Shutdown(); }

void OtlpMetricReader::Record(const metric::DataPoint& p) { impl_->sums.Record(p); }
void OtlpMetricReader::RecordView(const metric::PointView& p) { impl_->sums.RecordView(p); }

void OtlpMetricReader::ForceFlush() { impl_->Flush(); }

// The final flush comes after the ticker has ended, so it carries the points recorded up to then,
// including those since the last tick.
void OtlpMetricReader::Shutdown() {
  if (impl_->ticker) {
    impl_->ticker->Stop();
    impl_->Flush();
  }
}

// Counts data points, observed figures included. Nothing is queued or retried on this side, so
// those two counts are never raised.
ExportStats OtlpMetricReader::Stats() const {
  std::lock_guard g(impl_->stats_mu);
  return impl_->stats;
}

}  // namespace sylvane::app::process
