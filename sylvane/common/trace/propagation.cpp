/*
 * Moves trace identity and baggage between a context and a carrier of text headers. Inject formats
 * what the context holds and Extract parses it back, returning the context it was given when the
 * header is missing or yields nothing. The composite runs several propagators over one carrier,
 * threading the context through each Extract. A process-wide slot guarded by a mutex holds the
 * current propagator and is never null, so callers can use the result of GetTextMapPropagator
 * without a check.
 */
#include "sylvane/common/trace/propagation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace sylvane::trace {

namespace {

constexpr std::size_t kMaxBaggageMembers = 180;
constexpr std::size_t kMaxBaggageBytes = 8192;

const runtime::ContextKey kBaggageKey("trace.baggage");

// Folds ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// For percent escapes, where both cases are accepted; trace headers go through HexDigit and stay
// strict.
int AnyCaseHexDigit(char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 10 : HexDigit(c); }

// Fails on a wrong length, a character outside lower-case hex, or an all-zero result. `out` may be
// partly filled after a failure, so callers must discard it.
template <std::size_t N>
bool DecodeHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "b7" gives 11 * 16 + 7 = 183.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper case onto lower case ('A' 0x41 becomes 0x61), so one range test
  // covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// What a baggage value may hold as it is: printable ASCII but space, '"',
// ',', ';', '\' and '%' (the escape itself).
bool IsBaggageOctet(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
}

// One bad character or escape refuses the whole value; Extract then skips that member and keeps
// the others.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (!IsBaggageOctet(static_cast<unsigned char>(s[i]))) return std::nullopt;
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and is refused, while "%41" has size 3
    // and decodes to 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = AnyCaseHexDigit(s[i + 1]);
    const int lo = AnyCaseHexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The unsigned type
// keeps c >> 4 within 0 to 15 for bytes above 0x7F.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsBaggageOctet(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Replaces in place, so a repeated key keeps its first position: a=1, b=2, then a=3 gives a=3,
// b=2.
void Put(Baggage& baggage, std::string key, std::string value) {
  for (auto& [k, v] : baggage) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  baggage.emplace_back(std::move(key), std::move(value));
}

// Stands in for "no propagator", which keeps the slot non-null.
class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const runtime::Context&, TextMapCarrier&) const override {}
  runtime::Context Extract(const runtime::Context& ctx, const TextMapCarrier&) const override { return ctx; }
};

// Never destroyed: a worker may read it while statics are torn down.
struct PropagatorSlot {
  std::mutex mu;
  std::shared_ptr<const TextMapPropagator> value = std::make_shared<NoopPropagator>();
};

PropagatorSlot& Slot() {
  static auto* slot = new PropagatorSlot();
  return *slot;
}

}  // namespace

// Keys that differ only in case collapse into one, and the last in map order wins. Upper case
// sorts before lower case, so "traceparent" beats "TraceParent".
MapCarrier::MapCarrier(const Values& values) {
  for (const auto& [k, v] : values) values_[Lower(k)] = v;
}

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = values_.find(Lower(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) { values_[Lower(key)] = std::move(value); }

std::optional<SpanContext> ParseTraceParent(std::string_view h) {
  // version "-" trace id "-" span id "-" flags
  if (h.size() != 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  // The length test above has to come first: it makes every fixed offset here valid. The layout is
  // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, with hyphens at 2, 35 and 52.
  if (h.substr(0, 2) != "00") return std::nullopt;
  const int hi = HexDigit(h[53]);
  const int lo = HexDigit(h[54]);
  if (hi < 0 || lo < 0) return std::nullopt;
  SpanContext ctx;
  // DecodeHex also rejects all-zero ids, so no separate check is needed.
  if (!DecodeHex(h.substr(3, 32), ctx.trace_id) || !DecodeHex(h.substr(36, 16), ctx.span_id)) return std::nullopt;
  ctx.trace_flags = static_cast<std::uint8_t>(hi * 16 + lo);
  return ctx;
}

std::string FormatTraceParent(const SpanContext& sc) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes all eight flag bits, not just the sampled one, so a parsed header is reproduced
  // exactly.
  std::string flags{kHex[sc.trace_flags >> 4], kHex[sc.trace_flags & 0x0F]};
  return "00-" + sc.TraceIdHex() + "-" + sc.SpanIdHex() + "-" + flags;
}

void TraceContextPropagator::Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const {
  const SpanContext sc = SpanFromContext(ctx).Context();
  // Without a valid span nothing is set, not even tracestate.
  if (!sc.IsValid()) return;
  carrier.Set("traceparent", FormatTraceParent(sc));
  if (!sc.trace_state.empty()) carrier.Set("tracestate", sc.trace_state);
}

runtime::Context TraceContextPropagator::Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const {
  const auto header = carrier.Get("traceparent");
  if (!header) return ctx;
  auto sc = ParseTraceParent(*header);
  if (!sc) return ctx;
  // Read only once traceparent has been accepted; a tracestate on its own is ignored.
  if (auto state = carrier.Get("tracestate")) sc->trace_state = std::string(Trim(*state));
  return ContextWithSpan(ctx, Span::Remote(*sc));
}

runtime::Context ContextWithBaggage(const runtime::Context& parent, Baggage baggage) {
  return runtime::WithValue(parent, kBaggageKey, std::move(baggage));
}

Baggage BaggageFromContext(const runtime::Context& ctx) {
  // The type named here must match the one stored by ContextWithBaggage.
  const Baggage* b = ctx.ValueAs<Baggage>(kBaggageKey);
  return b ? *b : Baggage{};
}

void BaggagePropagator::Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const {
  std::string header;
  std::size_t members = 0;
  for (const auto& [k, v] : BaggageFromContext(ctx)) {
    // Keys are written without escaping, so one that is not a token is skipped.
    if (k.empty() || !std::all_of(k.begin(), k.end(), [](unsigned char c) { return IsTokenChar(c); })) continue;
    std::string member = k + "=" + PercentEncode(v);
    // Stops at the first member that does not fit, even if a later, shorter one would, so the
    // header holds whole members only. The extra 1 is for the comma and is counted for the first
    // member as well.
    if (members == kMaxBaggageMembers || header.size() + member.size() + 1 > kMaxBaggageBytes) break;
    if (!header.empty()) header += ',';
    header += member;
    ++members;
  }
  if (!header.empty()) carrier.Set("baggage", std::move(header));
}

runtime::Context BaggagePropagator::Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const {
  const auto header = carrier.Get("baggage");
  if (!header) return ctx;
  std::string_view rest(*header);
  if (rest.size() > kMaxBaggageBytes) rest = rest.substr(0, kMaxBaggageBytes);
  // Starts from the baggage already in the context; incoming members add to it or replace values
  // under the same key.
  Baggage baggage = BaggageFromContext(ctx);
  std::size_t members = 0;
  while (!rest.empty() && members < kMaxBaggageMembers) {
    const std::size_t comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    // Advances before any `continue` below, so a malformed member cannot stall the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Properties after ';' are not kept.
    member = Trim(member.substr(0, member.find(';')));
    // Splits at the first '=', so a value may contain further ones.
    const std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(member.substr(0, eq));
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return IsTokenChar(c); })) continue;
    auto value = PercentDecode(Trim(member.substr(eq + 1)));
    if (!value) continue;
    Put(baggage, std::string(key), std::move(*value));
    // Counts accepted members, repeated keys included; malformed ones do not use up the limit.
    ++members;
  }
  if (members == 0) return ctx;
  return ContextWithBaggage(ctx, std::move(baggage));
}

void CompositePropagator::Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const {
  for (const auto& p : parts_) p->Inject(ctx, carrier);
}

// Each part extends the context returned by the one before, so the results accumulate.
runtime::Context CompositePropagator::Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const {
  runtime::Context out = ctx;
  for (const auto& p : parts_) out = p->Extract(out, carrier);
  return out;
}

// Returns a shared pointer copied under the lock, so the propagator stays alive for the caller
// even if another is installed meanwhile.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard l(Slot().mu);
  return Slot().value;
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  std::lock_guard l(Slot().mu);
  // After the swap the parameter holds the old propagator, which is released only after the lock,
  // because locals are destroyed before parameters.
  Slot().value.swap(propagator);
}

std::shared_ptr<const TextMapPropagator> W3CPropagator() {
  return std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<const TextMapPropagator>>{
      std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()});
}

}  // namespace sylvane::trace
