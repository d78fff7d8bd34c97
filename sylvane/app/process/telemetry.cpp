#include "sylvane/app/process/telemetry.h"

#include <memory>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::app::process {

void InitTrace(std::string_view /*service_name*/, std::string_view /*version*/) {
  trace::SetTracerProvider(std::make_shared<trace::TracerProvider>());
}

void InitMetric(std::string_view /*service_name*/, std::string_view /*version*/,
                std::chrono::seconds /*export_interval*/) {
  metric::SetMeterProvider(std::make_shared<metric::MeterProvider>());
}

}  // namespace sylvane::app::process
