#pragma once

// Trace and metric start of the engine: installs the process-wide tracer
// and meter providers. Without an endpoint to ship to (none is configured in
// this build) they record into nothing: spans end and instruments count at
// the cost of one check, and nothing leaves the process. Call once from the
// start-up thread.

#include <chrono>
#include <string_view>

namespace sylvane::app::process {

void InitTrace(std::string_view service_name, std::string_view version);
void InitMetric(std::string_view service_name, std::string_view version, std::chrono::seconds export_interval);

}  // namespace sylvane::app::process
