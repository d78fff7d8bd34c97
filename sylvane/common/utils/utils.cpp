/*
 * Keeps the texts of one request in a locked map that hangs on the context by shared pointer.
 * Reads and writes find it through MapOf under a single key, so contexts derived in the ordinary
 * way work on the same map, while NewRPCXContext breaks that sharing by copying. Start reads the
 * three ids back and puts them on the new span, so ids must be set before the span is opened to
 * show up there.
 */
#include "sylvane/common/utils/utils.h"

#include <any>
#include <map>
#include <memory>
#include <mutex>

#include "sylvane/common/runtime/uuid.h"

namespace sylvane::utils {
namespace {

// The map is filled right after it is made and read later; the lock only
// keeps a careless concurrent writer from corrupting it.
struct RequestMap {
  mutable std::mutex mu;
  // The transparent std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, std::any, std::less<>> values;
};

// Keys match by identity, so readers and writers must all go through this one object; a second key
// with the same text would find nothing.
const runtime::ContextKey& RpcxCtxKey() {
  static const runtime::ContextKey key("rpcxCtxKey");
  return key;
}

const std::shared_ptr<RequestMap>* MapOf(const runtime::Context& ctx) {
  return ctx.ValueAs<std::shared_ptr<RequestMap>>(RpcxCtxKey());
}

void Set(const runtime::Context& ctx, std::string_view key, std::string value) {
  const auto* m = MapOf(ctx);
  // Without a map the value is dropped silently.
  if (m == nullptr || !*m) return;
  std::lock_guard lock((*m)->mu);
  (*m)->values.insert_or_assign(std::string(key), std::any(std::move(value)));
}

trace::Tracer& PackageTracer() {
  static trace::Tracer tracer = trace::GetTracer("sylvane");
  return tracer;
}

}  // namespace

std::string GenRequestId(std::string_view prefix) {
  std::string id(prefix);
  id += '-';
  id += runtime::NewUuidString();
  return id;
}

runtime::Context NewRPCXContext(const runtime::Context& ctx) {
  auto fresh = std::make_shared<RequestMap>();
  if (const auto* parent = MapOf(ctx); parent != nullptr && *parent) {
    // The parent may be written by another thread during the copy, so its lock is held; the fresh
    // map is not shared yet and needs none.
    std::lock_guard lock((*parent)->mu);
    fresh->values = (*parent)->values;
  }
  return runtime::WithValue(ctx, RpcxCtxKey(), std::move(fresh));
}

std::string CtxGetString(const runtime::Context& ctx, std::string_view key) {
  const auto* m = MapOf(ctx);
  if (m == nullptr || !*m) return {};
  std::lock_guard lock((*m)->mu);
  auto it = (*m)->values.find(key);
  if (it == (*m)->values.end()) return {};
  // The pointer form of any_cast gives null for another type where the value form would throw. The
  // text is returned as a copy because the lock ends with this call.
  const auto* text = std::any_cast<std::string>(&it->second);
  return text != nullptr ? *text : std::string();
}

void CtxSetRequestID(const runtime::Context& ctx, std::string value) { Set(ctx, kRequestID, std::move(value)); }
void CtxSetUserID(const runtime::Context& ctx, std::string value) { Set(ctx, kUserID, std::move(value)); }
void CtxSetDomainID(const runtime::Context& ctx, std::string value) { Set(ctx, kDomainID, std::move(value)); }

runtime::Time MilliSecToTime(std::int64_t ms) {
  // Truncating division, then borrow a second so the sub-second part is
  // never negative; the sum is the same instant either way. Seconds and
  // nanoseconds are kept apart, so no step can overflow.
  std::int64_t sec = ms / 1000;
  std::int64_t nsec = (ms % 1000) * 1'000'000;
  // For -1500 the division leaves -1 s and -500,000,000 ns; the borrow turns that into -2 s and
  // 500,000,000 ns.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return runtime::Time::FromUnix(sec, nsec).Local();
}

std::pair<runtime::Context, trace::Span> Start(const runtime::Context& ctx, std::string name,
                                               trace::StartOptions opts) {
  auto [span_ctx, span] = PackageTracer().Start(ctx, std::move(name), std::move(opts));
  span.SetAttributes({
      runtime::StringAttr(std::string(kRequestID), CtxGetString(ctx, kRequestID)),
      runtime::StringAttr(std::string(kDomainID), CtxGetString(ctx, kDomainID)),
      runtime::StringAttr(std::string(kUserID), CtxGetString(ctx, kUserID)),
  });
  return {std::move(span_ctx), std::move(span)};
}

}  // namespace sylvane::utils
