#pragma once

// Telemetry start of the engine: log shipping and the process-wide tracer
// and meter providers. Log records ship through a producer over the shared
// log-service credential provider; it sends nothing until a signed-in user's
// credential exists, and its queue stays bounded meanwhile. The log-service
// client's own lines go to the process log file only. Call from the start-up
// thread: StartLogShipping before the log factory is made, the rest after.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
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

// Where traces and metrics go: an OTLP endpoint ("host:port" or
// "https://host:port"; empty: nowhere, every span and point is dropped and
// counted, nothing is dialled) and the credential whose request metadata
// each export carries.
struct TelemetryTarget {
  std::string otlp_endpoint;
  std::string root_certs_pem;  // empty: $SSL_CERT_FILE, else the system roots
  // The share of new traces recorded, from 0 to 1.
  double sample_ratio = 1.0;
};

// Adds the span exporter to the process tracer provider, so spans of
// tracers taken (and spans started) before this call are exported too, and
// installs the ratio sampler and the W3C trace context and baggage
// propagators. A refused endpoint is returned and leaves spans dropped; a
// ratio out of range is returned and every trace is sampled.
[[nodiscard]] clienterror::Error InitTrace(std::string_view service_name, std::string_view version,
                                           const TelemetryTarget& target = {});
// Adds the metric reader (cumulative, exported every `export_interval`) to
// the process meter provider.
[[nodiscard]] clienterror::Error InitMetric(std::string_view service_name, std::string_view version,
                                            std::chrono::seconds export_interval, const TelemetryTarget& target = {});
// Sends what is pending and stops the exporters.
void StopTelemetryExport();
// Spans and metric points dropped for want of a usable endpoint.
std::uint64_t DroppedWithoutEndpoint();

}  // namespace sylvane::app::process
