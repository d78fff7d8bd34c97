/*
 * Starts, changes and exports trace spans and decides which are recorded. Start builds a SpanState
 * from the parent, fresh ids and the sampler's answer, and returns a Span handle plus a context
 * carrying it; End marks that state ended, copies its data and hands the copy to the provider's
 * exporters. Tracers and spans share the ProviderState, not the TracerProvider, so a span can
 * still end and export after its provider object is gone. Locks on both states are released before
 * an exporter runs.
 */
#include "sylvane/common/trace/tracer.h"

#include <cmath>
#include <mutex>

#include "sylvane/common/runtime/global_slot.h"

namespace sylvane::trace {

namespace {

// The high nibble comes first and leading zeros stay, so 0x0A gives "0a" and a 16-byte id gives 32
// digits.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0x0F]);
  }
  return s;
}

template <class A>
bool AllZero(const A& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

// Name() returns a reference, so a handle without state needs a string that outlives the call.
const std::string& EmptyName() {
  static const std::string empty;
  return empty;
}

const runtime::ContextKey kSpanKey("trace.span");

}  // namespace

// The ratio is scaled to 63 bits to match the halved id in ShouldSample: 0.25 gives a bound of
// 2^61 out of 2^63 values. From 1 up, all_ decides and bound_ is not consulted.
RatioSampler::RatioSampler(double ratio)
    // NaN and anything below 0 sample nothing.
    : bound_(!(ratio > 0) ? 0
             : ratio >= 1 ? 0
                          : static_cast<std::uint64_t>(std::ldexp(ratio, 63))),
      all_(ratio >= 1) {}

bool RatioSampler::ShouldSample(const SpanContext& parent, const TraceId& trace_id) const {
  // The parent comes before all_ and the bound, so a ratio of 1 still leaves out the children of
  // an unsampled parent.
  if (parent.IsValid()) return parent.IsSampled();
  if (all_) return true;
  // The id's last eight bytes, big-endian, halved: the common rule.
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
  return (low >> 1) < bound_;
}

// Both ids must be set; Start treats a context with only one of them as no parent.
bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIdHex() const { return Hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id.data(), span_id.size()); }

namespace detail {

// `mu` guards the sampler and the exporter list, `rnd_mu` the random source, so drawing ids does
// not hold up a thread that is ending a span.
struct ProviderState {
  ProviderState(std::shared_ptr<runtime::Clock> c, std::shared_ptr<runtime::RandomSource> r)
      : clock(std::move(c)), random(std::move(r)) {}

  // Returns a copy, so End can call the exporters without holding `mu`.
  std::vector<std::shared_ptr<SpanExporter>> Exporters() const {
    std::lock_guard l(mu);
    return exporters;
  }

  template <class A>
  A NewId() {
    A a{};
    // The id starts as all zero, which forces a first draw; a draw of all zeros is repeated
    // because IsValid would reject it.
    while (AllZero(a)) {
      std::lock_guard l(rnd_mu);
      random->Fill(a);
    }
    return a;
  }

  std::shared_ptr<const Sampler> GetSampler() const {
    std::lock_guard l(mu);
    return sampler;
  }

  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::RandomSource> random;
  std::shared_ptr<const Sampler> sampler;  // null: every span
  std::mutex rnd_mu;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<SpanExporter>> exporters;
};

// Once `ended` is set, the changing methods leave `data` alone; they check it under `mu`. Context
// and name are filled in before a handle is given out and stay fixed, so they are read without the
// lock.
struct SpanState {
  std::shared_ptr<ProviderState> provider;
  mutable std::mutex mu;
  SpanData data;
  bool ended = false;
};

}  // namespace detail

Span Span::Remote(const SpanContext& sc) {
  auto st = std::make_shared<detail::SpanState>();
  // AddEvent and End read the provider's clock before they look at `ended`, so even this inert
  // span needs a provider.
  st->provider = GetTracerProvider()->s_;
  st->data.context = sc;
  st->ended = true;
  return Span(std::move(st));
}

bool Span::IsRecording() const {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  return !s_->ended;
}

SpanContext Span::Context() const {
  if (!s_) return {};
  return s_->data.context;  // fixed at start
}

const std::string& Span::Name() const { return s_ ? s_->data.name : EmptyName(); }

void Span::SetAttributes(const Attributes& attrs) {
  if (!s_) return;
  std::lock_guard l(s_->mu);
  if (s_->ended) return;
  // A key repeated within `attrs` also ends up stored once, with its last value.
  for (const auto& a : attrs) {
    bool replaced = false;
    for (auto& have : s_->data.attributes) {
      if (have.key == a.key) {
        have.value = a.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) s_->data.attributes.push_back(a);
  }
}

void Span::AddEvent(std::string name, Attributes attrs) {
  if (!s_) return;
  const runtime::SysTime now = s_->provider->clock->Now();
  std::lock_guard l(s_->mu);
  if (s_->ended) return;
  s_->data.events.push_back(SpanEvent{std::move(name), std::move(attrs), now});
}

void Span::RecordError(std::string_view error_text, Attributes attrs) {
  attrs.insert(attrs.begin(), runtime::StringAttr("exception.message", std::string(error_text)));
  AddEvent("exception", std::move(attrs));
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!s_) return;
  std::lock_guard l(s_->mu);
  if (s_->ended) return;
  // Ok is final; a description only goes with Error.
  if (s_->data.status == StatusCode::kOk) return;
  // Unset and Error can still be overwritten; going from Error to Ok also clears the old
  // description.
  s_->data.status = code;
  s_->data.status_description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() {
  if (!s_) return;
  const runtime::SysTime now = s_->provider->clock->Now();
  SpanData done;
  {
    std::lock_guard l(s_->mu);
    if (s_->ended) return;
    // Set under the same lock as the check above, so of several threads calling End just one goes
    // on to export.
    s_->ended = true;
    s_->data.end = now;
    done = s_->data;
  }
  // The list is read now, not at Start, so an exporter added while the span was open receives it
  // too.
  for (const auto& e : s_->provider->Exporters()) e->Export(done);
}

const std::string& Tracer::Name() const { return name_ ? *name_ : EmptyName(); }

std::pair<runtime::Context, Span> Tracer::Start(const runtime::Context& parent, std::string name,
                                                StartOptions opts) const {
  std::shared_ptr<detail::ProviderState> provider = provider_ ? provider_ : GetTracerProvider()->s_;
  auto st = std::make_shared<detail::SpanState>();
  st->provider = provider;
  SpanData& d = st->data;
  d.tracer = Name();
  d.name = std::move(name);
  d.kind = opts.kind;
  d.attributes = std::move(opts.attributes);
  const Span parent_span = opts.new_root ? Span() : SpanFromContext(parent);
  SpanContext pc = parent_span.Context();
  // The context's span wins over remote_parent, and new_root rules out both.
  if (!pc.IsValid() && !opts.new_root) pc = opts.remote_parent;
  if (pc.IsValid()) {
    d.context.trace_id = pc.trace_id;
    d.context.trace_state = pc.trace_state;
    d.parent_span_id = pc.span_id;
  } else {
    d.context.trace_id = provider->NewId<TraceId>();
  }
  d.context.span_id = provider->NewId<SpanId>();
  // An invalid parent reaches the sampler as an empty context, never half filled. Without a
  // sampler, roots are sampled and children follow their parent's flag.
  const auto sampler = provider->GetSampler();
  const bool sampled = sampler ? sampler->ShouldSample(pc.IsValid() ? pc : SpanContext{}, d.context.trace_id)
                               : !pc.IsValid() || pc.IsSampled();
  d.context.trace_flags = sampled ? kTraceFlagSampled : 0;
  // One not sampled only carries its context: never recording, never
  // exported.
  st->ended = !sampled;
  d.start = provider->clock->Now();
  Span span(std::move(st));
  // Both handles share one state: ending the returned span also ends the one in the context.
  return {ContextWithSpan(parent, span), span};
}

TracerProvider::TracerProvider(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<runtime::RandomSource> random)
    : s_(std::make_shared<detail::ProviderState>(std::move(clock), std::move(random))) {}

TracerProvider::~TracerProvider() = default;

Tracer TracerProvider::GetTracer(std::string name) const {
  Tracer t;
  t.provider_ = s_;
  t.name_ = std::make_shared<const std::string>(std::move(name));
  return t;
}

void TracerProvider::SetSampler(std::shared_ptr<const Sampler> sampler) {
  std::lock_guard l(s_->mu);
  s_->sampler = std::move(sampler);
}

void TracerProvider::AddExporter(std::shared_ptr<SpanExporter> exporter) {
  // End calls each exporter without a null check, so null must not get into the list.
  if (!exporter) return;
  std::lock_guard l(s_->mu);
  s_->exporters.push_back(std::move(exporter));
}

namespace {
runtime::GlobalSlot<TracerProvider>& TracerProviderSlot() {
  // Never deleted, so code that runs while static objects are being destroyed can still reach the
  // slot.
  static auto* slot = new runtime::GlobalSlot<TracerProvider>();
  return *slot;
}
}  // namespace

std::shared_ptr<TracerProvider> GetTracerProvider() { return TracerProviderSlot().Get(); }

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) { TracerProviderSlot().Set(std::move(provider)); }

Tracer GetTracer(std::string name) {
  // provider_ stays null, which makes Start look up the process provider on each call.
  Tracer t;
  t.name_ = std::make_shared<const std::string>(std::move(name));
  return t;
}

runtime::Context ContextWithSpan(const runtime::Context& parent, Span span) {
  return runtime::WithValue(parent, kSpanKey, std::move(span));
}

Span SpanFromContext(const runtime::Context& ctx) {
  const Span* s = ctx.ValueAs<Span>(kSpanKey);
  return s ? *s : Span();
}

}  // namespace sylvane::trace
