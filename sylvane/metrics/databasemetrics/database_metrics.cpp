/*
 * Turns one repository action into points on up to three instruments. One attribute list is built
 * first, ids from the context, then table, action and error, and every point of the call carries
 * it.
 */
#include "sylvane/metrics/databasemetrics/database_metrics.h"

#include <string>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/utils/ctx_keys.h"

namespace sylvane::databasemetrics {

void DatabaseActionMetrics(const runtime::Context& ctx, std::string_view table, std::string_view action,
                           std::chrono::nanoseconds duration, const clienterror::Error& err) {
  metric::Attributes attrs;
  struct Key {
    const runtime::ContextKey& ctxKey;
    const char* attr;
  };
  const Key keys[] = {{utils::kDomainIDCtxKey, "domain_id"},
                      {utils::kUserIDCtxKey, "user_id"},
                      {utils::kSyncMappingIDCtxKey, "mapping_id"}};
  // An id the context lacks gives null and its attribute is left out, not sent empty, so the list
  // can differ in length between calls.
  for (const auto& k : keys)
    if (const auto* v = ctx.ValueAs<std::string>(k.ctxKey)) attrs.push_back(runtime::StringAttr(k.attr, *v));
  attrs.push_back(runtime::StringAttr("table_name", std::string(table)));
  attrs.push_back(runtime::StringAttr("action", std::string(action)));
  if (err) attrs.push_back(runtime::StringAttr("error", err.Text()));

  // Instruments come from the provider in force at the time of the call.
  const metric::Meter meter = metric::GetMeter(std::string(kMeterName));
  // The cast drops the fraction: 1,999,999 ns is recorded as 1, and 999,999 ns as 0.
  meter.NewInt64Histogram("database_duration", {.description = "", .unit = "ms"})
      .Record(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), attrs);
  meter.NewInt64Counter("database_action_cnt").Add(1, attrs);
  if (err) meter.NewInt64Counter("database_err_cnt").Add(1, attrs);
}

}  // namespace sylvane::databasemetrics
