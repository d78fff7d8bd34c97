#pragma once

// Event stores and metric stores: log stores of a project with the
// telemetry type "Event" or "Metrics", built from the Client's log-store,
// index and substore operations. An event store gets a fixed index for
// events; a metric store, after a 3 s pause on the client's clock (the
// service needs the new store to settle), the substore "prom" of metric
// samples. A failing step ends the call; the steps before it stay done.
//
//   tolk::LogStore s;  s.Name = "metrics";  s.TTL = 30;
//   if (auto err = tolk::CreateMetricStore(client, "proj", s)) ...

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/sub_store.h"

namespace sylvane::sdk::tolk {

// The index sent once when an event store is created.
const std::string& EventStoreIndex();
// The substore of samples of a metric store whose TTL is `ttl`.
SubStore MetricSubStore(std::int64_t ttl);

// The store's TelemetryType is set to "Event" even when a step fails.
[[nodiscard]] clienterror::Error CreateEventStore(Client& c, const std::string& project, LogStore& store);
[[nodiscard]] clienterror::Error UpdateEventStore(Client& c, const std::string& project, LogStore& store);
[[nodiscard]] clienterror::Error DeleteEventStore(Client& c, const std::string& project, const std::string& name);
Result<LogStore> GetEventStore(Client& c, const std::string& project, const std::string& name);
Result<std::vector<std::string>> ListEventStore(Client& c, const std::string& project, int offset, int size);

// The store's TelemetryType is set to "Metrics" even when a step fails. A
// TTL outside 1..3650 leaves the log store created and fails with "metric
// store invalid" without sending the substore.
[[nodiscard]] clienterror::Error CreateMetricStore(Client& c, const std::string& project, LogStore& store);
// Also carries the store's TTL to its substore.
[[nodiscard]] clienterror::Error UpdateMetricStore(Client& c, const std::string& project, LogStore& store);
[[nodiscard]] clienterror::Error DeleteMetricStore(Client& c, const std::string& project, const std::string& name);
Result<LogStore> GetMetricStore(Client& c, const std::string& project, const std::string& name);

}  // namespace sylvane::sdk::tolk
