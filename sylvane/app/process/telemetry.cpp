#include "sylvane/app/process/telemetry.h"

#include <memory>
#include <mutex>

#include "sylvane/app/process/otlp.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/tolk/credential_cache.h"
#include "sylvane/common/tolk/factory.h"
#include "sylvane/common/trace/propagation.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/infra/tolk/vesk_credential_provider.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/producer.h"

namespace sylvane::app::process {

namespace {

std::mutex& ShippingMutex() {
  static std::mutex mu;
  return mu;
}
// Never destroyed: at exit the statics its close would log through may be
// gone already; an orderly stop closes it through StopLogShipping.
std::shared_ptr<sdk::tolk::Producer>& ShippingProducer() {
  static auto* p = new std::shared_ptr<sdk::tolk::Producer>();
  return *p;
}

}  // namespace

std::shared_ptr<tolk::ShippingSink> StartLogShipping(std::vector<std::pair<std::string, std::string>> tags,
                                                     std::string host) {
  auto cache = tolk::DefaultCredentialProvider();
  // The engine's source lives for the whole process.
  cache->SetExternalProvider(
      std::shared_ptr<tolk::CredentialProvider>(&infratolk::DefaultProvider(), [](tolk::CredentialProvider*) {}));
  sdk::tolk::ProducerConfig cfg;
  cfg.Credentials = cache;
  cfg.UpdateStsToken = sdk::tolk::UpdateStsTokenFrom([cache] { return cache->Refresh(); });
  cfg.StsTokenShutDown = std::make_shared<sdk::tolk::ShutdownSignal>();
  cfg.Tags = std::move(tags);
  cfg.Source = std::move(host);
  auto producer = sdk::tolk::InitProducer(std::move(cfg));
  std::lock_guard lock(ShippingMutex());
  if (ShippingProducer()) ShippingProducer()->Close();
  ShippingProducer() = producer;
  return producer;
}

void RouteShippingLogs(tolk::LoggerFactory& factory) {
  log::Logger local = factory.GetLocalLogger("sylvane");
  sdk::tolk::SetLogger([local](std::string_view level, const std::vector<std::string>& kv) {
    // Alternating keys and values; "msg" becomes the message.
    std::string msg;
    std::vector<log::Field> fields;
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i] == "msg" && msg.empty()) {
        msg = kv[i + 1];
      } else {
        fields.push_back(log::String(kv[i], kv[i + 1]));
      }
    }
    if (kv.size() % 2 == 1) fields.push_back(log::String("extra", kv.back()));
    const auto lv = log::ParseLevel(level).value_or(log::Level::kInfo);
    if (lv >= log::Level::kError) {
      local.Errorf(log::Msg(msg), fields);
    } else if (lv == log::Level::kWarn) {
      local.Warnf(log::Msg(msg), fields);
    } else if (lv == log::Level::kDebug) {
      local.Debugf(log::Msg(msg), fields);
    } else {
      local.Infof(log::Msg(msg), fields);
    }
  });
}

void StopLogShipping() {
  std::shared_ptr<sdk::tolk::Producer> p;
  {
    std::lock_guard lock(ShippingMutex());
    p = std::move(ShippingProducer());
  }
  if (p) p->Close();
}

namespace {

struct Exporters {
  std::mutex mu;
  // Counts what goes nowhere while no endpoint is set (or it was refused).
  const std::shared_ptr<DroppingExporter> nowhere = std::make_shared<DroppingExporter>();
  std::shared_ptr<OtlpSpanExporter> spans;
  std::shared_ptr<OtlpMetricReader> metrics;
};
// Never destroyed, for the same reason (gRPC's own state may be gone).
Exporters& TelemetryExporters() {
  static auto* e = new Exporters();
  return *e;
}

OtlpOptions ExportOptions(std::string_view service_name, std::string_view version, const TelemetryTarget& target) {
  OtlpOptions o;
  o.endpoint = target.otlp_endpoint;
  o.root_certs_pem = target.root_certs_pem;
  o.credentials = tolk::DefaultCredentialProvider();
  o.service_name = std::string(service_name);
  o.version = std::string(version);
  return o;
}

}  // namespace

clienterror::Error InitTrace(std::string_view service_name, std::string_view version, const TelemetryTarget& target) {
  auto provider = trace::GetTracerProvider();
  // A ratio out of range samples everything and is reported.
  const bool ratio_ok = target.sample_ratio >= 0 && target.sample_ratio <= 1;
  provider->SetSampler(std::make_shared<trace::RatioSampler>(ratio_ok ? target.sample_ratio : 1.0));
  trace::SetTextMapPropagator(trace::W3CPropagator());
  clienterror::Error ratio_err;
  if (!ratio_ok) ratio_err = clienterror::Plain("trace sample ratio is not between 0 and 1");
  if (target.otlp_endpoint.empty()) {
    provider->AddExporter(TelemetryExporters().nowhere);
    return ratio_err;
  }
  auto exporter = OtlpSpanExporter::Start(ExportOptions(service_name, version, target));
  if (!exporter) {
    provider->AddExporter(TelemetryExporters().nowhere);
    return exporter.error();
  }
  provider->AddExporter(*exporter);
  std::lock_guard lock(TelemetryExporters().mu);
  TelemetryExporters().spans = *exporter;
  return ratio_err;
}

clienterror::Error InitMetric(std::string_view service_name, std::string_view version,
                              std::chrono::seconds export_interval, const TelemetryTarget& target) {
  auto provider = metric::GetMeterProvider();
  if (target.otlp_endpoint.empty()) {
    provider->AddReader(TelemetryExporters().nowhere);
    return {};
  }
  auto o = ExportOptions(service_name, version, target);
  o.interval = export_interval;
  o.observe = ObserveHostAndProcess;
  auto reader = OtlpMetricReader::Start(std::move(o));
  if (!reader) {
    provider->AddReader(TelemetryExporters().nowhere);
    return reader.error();
  }
  provider->AddReader(*reader);
  std::lock_guard lock(TelemetryExporters().mu);
  TelemetryExporters().metrics = *reader;
  return {};
}

std::uint64_t DroppedWithoutEndpoint() { return TelemetryExporters().nowhere->Dropped(); }

void StopTelemetryExport() {
  std::shared_ptr<OtlpSpanExporter> spans;
  std::shared_ptr<OtlpMetricReader> metrics;
  {
    std::lock_guard lock(TelemetryExporters().mu);
    spans = TelemetryExporters().spans;
    metrics = TelemetryExporters().metrics;
  }
  if (spans) spans->Shutdown();
  if (metrics) metrics->Shutdown();
}

}  // namespace sylvane::app::process
