#pragma once

// The caller's span as the W3C trace context header "traceparent" carries
// it: "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>". Free function:
// any thread.

#include <optional>
#include <string_view>

#include "sylvane/common/trace/tracer.h"

namespace sylvane::app::grpcserver {

// nullopt for a malformed header, an unknown version or all-zero ids.
std::optional<trace::SpanContext> ParseTraceParent(std::string_view header);

}  // namespace sylvane::app::grpcserver
