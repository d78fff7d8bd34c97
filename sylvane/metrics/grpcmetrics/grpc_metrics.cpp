/*
 * Records RPC calls, keep-alive events and sign-ins as points labelled with the user's ids.
 * MeterGrpc takes its three instruments from a cache shared by all threads, while the other
 * functions go through AddOne, which makes its counter on each call. Both ways use the meter named
 * by kMeterName.
 */
#include "sylvane/metrics/grpcmetrics/grpc_metrics.h"

#include <mutex>
#include <string>

#include "sylvane/common/metric/meter.h"

namespace sylvane::metrics::grpcmetrics {

namespace {

struct UnaryInstruments {
  metric::Int64Histogram duration;
  metric::Int64Counter errors;
  metric::Int64Counter qps;
};

// Made on first use and kept while the process provider stays the same.
UnaryInstruments Unary() {
  static std::mutex mu;
  static std::uint64_t version = 0;
  static bool made = false;
  static UnaryInstruments inst;
  std::lock_guard lock(mu);
  // Read before GetMeter: if the provider changes in between, the older number is stored and the
  // next call makes the instruments again.
  const std::uint64_t now = metric::MeterProviderVersion();
  if (!made || version != now) {
    auto meter = metric::GetMeter(std::string(kMeterName));
    inst.duration = meter.NewInt64Histogram("grpc_duration", {.description = {}, .unit = "ms"});
    inst.errors = meter.NewInt64Counter("grpc_error");
    inst.qps = meter.NewInt64Counter("grpc_qps", {.description = {}, .unit = "1"});
    version = now;
    made = true;
  }
  // Returned as a copy, so callers record after the lock is released.
  return inst;
}

metric::Attributes UserAttrs(std::string_view domain_id, std::string_view user_id) {
  return {runtime::StringAttr("domain_id", std::string(domain_id)),
          runtime::StringAttr("user_id", std::string(user_id))};
}

void AddOne(std::string_view name, std::string_view unit, const metric::Attributes& attrs) {
  auto counter = metric::GetMeter(std::string(kMeterName))
                     .NewInt64Counter(std::string(name), {.description = {}, .unit = std::string(unit)});
  counter.Add(1, attrs);
}

}  // namespace

void MeterGrpc(std::string_view domain_id, std::string_view user_id, std::string_view method,
               std::chrono::nanoseconds duration, const clienterror::Error& err) {
  const auto inst = Unary();
  // The rate counter answers for all three instruments; when it is off, the attribute strings are
  // never built.
  if (!inst.qps.Enabled()) return;
  auto attrs = UserAttrs(domain_id, user_id);
  attrs.push_back(runtime::StringAttr("method", std::string(method)));
  if (err) attrs.push_back(runtime::StringAttr("Error", err.Text()));
  // Integer division drops the fraction, so 999,999 ns is recorded as 0.
  inst.duration.Record(duration.count() / 1'000'000, attrs);
  if (err) inst.errors.Add(1, attrs);
  // Failed calls are counted here too, so grpc_error over grpc_qps gives the share that failed.
  inst.qps.Add(1, attrs);
}

void SystemHibernateCntMetrics(std::string_view domain_id, std::string_view user_id) {
  AddOne("hibernate_cnt", "", UserAttrs(domain_id, user_id));
}

void KeepaliveExitMetrics(std::string_view domain_id, std::string_view user_id) {
  AddOne("keepalive_exit", "", UserAttrs(domain_id, user_id));
}

void LoginCntMetrics(std::string_view domain_id, std::string_view user_id) {
  AddOne("login_metrics_cnt", "1", UserAttrs(domain_id, user_id));
}

void LoginFailedCntMetrics(std::string_view domain_id, std::string_view user_id, const clienterror::Error& err) {
  auto attrs = UserAttrs(domain_id, user_id);
  // Added without testing err, so each point of this counter has an "error" attribute.
  attrs.push_back(runtime::StringAttr("error", err.Text()));
  AddOne("login_failed_cnt", "1", attrs);
}

}  // namespace sylvane::metrics::grpcmetrics
