#pragma once

// Metrics of the engine's repositories on the meter "database". Free
// functions; callable from any thread.

#include <chrono>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::databasemetrics {

inline constexpr std::string_view kMeterName = "database";

// Records one repository action on the meter "database": its duration in
// whole milliseconds, one action, and one error when `err` is set. The
// attributes are the context's "DomainID", "UserID" and "SyncMappingID"
// (when present), the table label, the action and the error text.
void DatabaseActionMetrics(const runtime::Context& ctx, std::string_view table, std::string_view action,
                           std::chrono::nanoseconds duration, const clienterror::Error& err);

}  // namespace sylvane::databasemetrics
