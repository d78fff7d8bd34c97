#pragma once

// Trace context and baggage across processes, as the W3C headers carry
// them: "traceparent" ("00-<32 hex trace id>-<16 hex span id>-<2 hex
// flags>"), "tracestate" (passed on untouched) and "baggage" (comma-separated
// "key=value" members, values percent-encoded). A propagator writes what a
// context carries into a carrier (an outgoing call's metadata) and reads it
// back into a context on the other side; the process-wide one is what
// servers and clients use. Free functions and propagators: any thread.
//
//   MapCarrier md(call_metadata);
//   runtime::Context ctx = GetTextMapPropagator()->Extract(parent, md);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/context.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::trace {

// Header names are looked up and written in lower case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

class MapCarrier final : public TextMapCarrier {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;
  MapCarrier() = default;
  // Keys are taken in lower case.
  explicit MapCarrier(const Values& values);
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  const Values& All() const { return values_; }

 private:
  Values values_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const = 0;
  // What the carrier holds, added to `ctx`; a malformed header adds nothing.
  virtual runtime::Context Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const = 0;
};

// "traceparent" and "tracestate". An extracted context carries the caller's
// span as a remote one, so spans started under it are its children.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const override;
  runtime::Context Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const override;
};

// Members in the order they came; a later member with a key already there
// replaces its value.
using Baggage = std::vector<std::pair<std::string, std::string>>;

runtime::Context ContextWithBaggage(const runtime::Context& parent, Baggage baggage);
// Empty when the context carries none.
Baggage BaggageFromContext(const runtime::Context& ctx);

// "baggage". Members that are not "key=value" with a token key are left
// out; at most 180 members and 8192 bytes are read or written.
class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const override;
  runtime::Context Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const override;
};

// Each in turn.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}
  void Inject(const runtime::Context& ctx, TextMapCarrier& carrier) const override;
  runtime::Context Extract(const runtime::Context& ctx, const TextMapCarrier& carrier) const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// The process-wide propagator: one that carries nothing until set.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
// Trace context and baggage, as a process installs them.
std::shared_ptr<const TextMapPropagator> W3CPropagator();

// nullopt for a malformed header, an unknown version or all-zero ids.
std::optional<SpanContext> ParseTraceParent(std::string_view header);
std::string FormatTraceParent(const SpanContext& sc);

}  // namespace sylvane::trace
