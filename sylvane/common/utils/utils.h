#pragma once

// Request-scoped values, request ids, spans and small time helpers. The
// request map on a context is shared by every context derived from it and
// guarded by its own lock: any thread may read or write it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::utils {

inline constexpr std::string_view kRequestID = "RequestID";
inline constexpr std::string_view kDomainID = "DomainID";
inline constexpr std::string_view kUserID = "UserID";

// prefix + "-" + a new random UUID (v4) in lower-case text.
std::string GenRequestId(std::string_view prefix);

// A context derived from `ctx` that carries its own request map, seeded with
// a copy of the parent's map when it has one.
runtime::Context NewRPCXContext(const runtime::Context& ctx);

// The text under `key` in the context's request map; empty when the context
// has no map, no entry, or a value that is not text.
std::string CtxGetString(const runtime::Context& ctx, std::string_view key);

// Store into the context's request map in place; no-ops without a map.
void CtxSetRequestID(const runtime::Context& ctx, std::string value);
void CtxSetUserID(const runtime::Context& ctx, std::string value);
void CtxSetDomainID(const runtime::Context& ctx, std::string value);

// Milliseconds since the Unix epoch as a point in time in the local zone
// (negative values lie before the epoch). Every 64-bit value converts
// exactly, far beyond the years 1 to 9999 of the time texts (a nanosecond
// count would overflow outside about 1677 to 2262).
runtime::Time MilliSecToTime(std::int64_t ms);

// Opens a span on the "sylvane" tracer tagged with the context's request id,
// domain id and user id (empty text when absent).
std::pair<runtime::Context, trace::Span> Start(const runtime::Context& ctx, std::string name,
                                               trace::StartOptions opts = {});

}  // namespace sylvane::utils
