#pragma once

// A minimal tracer API: a process-wide TracerProvider hands out named
// Tracers; a Tracer starts Spans as children of the span a Context carries.
// Ended spans go to the exporters installed on the provider. Thread-safe:
// spans may be changed and ended from any thread (only the first End
// counts); exporters must be thread-safe too.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/attribute.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/recorded_list.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::trace {

using runtime::Attribute;
using runtime::Attributes;
using runtime::AttrValue;

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The W3C trace flag of a sampled trace.
inline constexpr std::uint8_t kTraceFlagSampled = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t trace_flags = kTraceFlagSampled;
  std::string trace_state;  // the caller's "tracestate", passed on as it came
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kTraceFlagSampled) != 0; }
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

enum class StatusCode { kUnset, kOk, kError };
enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

struct SpanEvent {
  std::string name;
  Attributes attributes;
  runtime::SysTime time;
};

struct SpanData {
  std::string tracer;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  Attributes attributes;    // in the order first set
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::vector<SpanEvent> events;
  runtime::SysTime start;
  runtime::SysTime end;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called once per span, on the thread that ends it; must be thread-safe.
  virtual void Export(const SpanData& span) = 0;
};

// Keeps every ended span, for tests.
class RecordingExporter final : public SpanExporter {
 public:
  void Export(const SpanData& span) override { spans_.Add(span); }
  std::vector<SpanData> Spans() const { return spans_.All(); }
  void Clear() { spans_.Clear(); }

 private:
  runtime::RecordedList<SpanData> spans_;
};

namespace detail {
struct SpanState;
struct ProviderState;
}  // namespace detail

// A handle on a span; copies refer to the same span. A default-made span
// records nothing.
class Span {
 public:
  Span() = default;
  // A span that only carries a context received from elsewhere (a stored
  // trace context): spans started under it join that trace. It records
  // nothing; an invalid context makes them start new traces.
  static Span Remote(const SpanContext& sc);

  bool IsRecording() const;  // started and not yet ended
  SpanContext Context() const;
  const std::string& Name() const;

  // An attribute whose key is already set is replaced in place.
  void SetAttributes(const Attributes& attrs);
  void SetAttribute(Attribute attr) { SetAttributes({std::move(attr)}); }
  void AddEvent(std::string name, Attributes attrs = {});
  // Adds the event "exception" with "exception.message"; the status is left
  // to the caller, as usual.
  void RecordError(std::string_view error_text, Attributes attrs = {});
  void SetStatus(StatusCode code, std::string description = {});
  // Only the first call counts.
  void End();

 private:
  friend class Tracer;
  explicit Span(std::shared_ptr<detail::SpanState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SpanState> s_;
};

struct StartOptions {
  Attributes attributes;
  SpanKind kind = SpanKind::kInternal;
  bool new_root = false;  // ignore the context's span
  // The caller's span in another process (from a propagated trace
  // context): the parent when the context carries no span.
  SpanContext remote_parent{};
};

// Whether a new span is recorded and exported. A span that is not sampled
// still carries its context, with the sampled flag clear, so the trace's
// other spans and the callers it propagates to agree.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is invalid for a root span.
  virtual bool ShouldSample(const SpanContext& parent, const TraceId& trace_id) const = 0;
};

// Children follow their parent's decision; a root is sampled when its trace
// id falls within `ratio` of the id space (0: none, 1 or more: every one),
// so every process deciding on one trace id decides alike.
class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio);
  bool ShouldSample(const SpanContext& parent, const TraceId& trace_id) const override;

 private:
  std::uint64_t bound_;
  bool all_;
};

class TracerProvider;

class Tracer {
 public:
  Tracer() = default;  // follows the process provider, empty name
  // Starts a span named `name` as a child of the span `parent` carries (or
  // as a root) and returns a context carrying the new span, with the span.
  std::pair<runtime::Context, Span> Start(const runtime::Context& parent, std::string name,
                                          StartOptions opts = {}) const;
  const std::string& Name() const;

 private:
  friend class TracerProvider;
  friend Tracer GetTracer(std::string name);
  std::shared_ptr<detail::ProviderState> provider_;  // null: the process provider at Start
  std::shared_ptr<const std::string> name_;
};

class TracerProvider {
 public:
  explicit TracerProvider(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock(),
                          std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom());
  ~TracerProvider();

  Tracer GetTracer(std::string name) const;
  void AddExporter(std::shared_ptr<SpanExporter> exporter);
  // Every span until then is sampled.
  void SetSampler(std::shared_ptr<const Sampler> sampler);

 private:
  friend class Tracer;
  friend class Span;
  std::shared_ptr<detail::ProviderState> s_;
};

// The process-wide provider (one without exporters until set).
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// A tracer that follows the process provider: a package may take it at
// start-up and its spans still reach a provider installed later.
Tracer GetTracer(std::string name);

runtime::Context ContextWithSpan(const runtime::Context& parent, Span span);
// The span the context carries, or a non-recording one.
Span SpanFromContext(const runtime::Context& ctx);

}  // namespace sylvane::trace
