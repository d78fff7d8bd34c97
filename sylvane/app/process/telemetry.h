#pragma once

// Telemetry start of the engine: log shipping and the process-wide tracer
// and meter providers. Log records ship through a producer over the shared
// log-service credential provider; it sends nothing until a signed-in user's
// credential exists, and its queue stays bounded meanwhile. The log-service
// client's own lines go to the process log file only. Call from the start-up
// thread: StartLogShipping before the log factory is made, the rest after.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/tolk/shipping.h"

namespace sylvane::tolk {
class LoggerFactory;
}

namespace sylvane::app::process {

// Installs the engine's credential source as the shared provider's external
// one and starts the producer; the result goes into the factory's options.
std::shared_ptr<tolk::ShippingSink> StartLogShipping(std::vector<std::pair<std::string, std::string>> tags,
                                                     std::string host);
// Sends the log-service client's own lines to the factory's "sylvane" file.
void RouteShippingLogs(tolk::LoggerFactory& factory);
// Orderly stop: sends what is queued for at most 2 s.
void StopLogShipping();

void InitTrace(std::string_view service_name, std::string_view version);
void InitMetric(std::string_view service_name, std::string_view version, std::chrono::seconds export_interval);

}  // namespace sylvane::app::process
