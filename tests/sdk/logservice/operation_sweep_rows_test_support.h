#pragma once

// The rows of the log-service operation sweep (operation_sweep_test.cpp):
// each row of the operation table with a call of its Client form on sample
// arguments. The rows are built in three sources, a few families each, so
// that no one compile instantiates every call; the family groups below must
// add up to the whole table (checked where this header is included).
// Test-thread only; SweepRows builds the list once, on first use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/client_alert.h"
#include "sylvane/sdk/tolk-client/client_consumer.h"
#include "sylvane/sdk/tolk-client/client_dashboard.h"
#include "sylvane/sdk/tolk-client/client_etl.h"
#include "sylvane/sdk/tolk-client/client_etl_meta.h"
#include "sylvane/sdk/tolk-client/client_job.h"
#include "sylvane/sdk/tolk-client/client_machine.h"
#include "sylvane/sdk/tolk-client/client_metric_agg.h"
#include "sylvane/sdk/tolk-client/client_project.h"
#include "sylvane/sdk/tolk-client/client_resource.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/client_scheduled_sql.h"
#include "sylvane/sdk/tolk-client/client_shard.h"
#include "sylvane/sdk/tolk-client/client_store.h"
#include "sylvane/sdk/tolk-client/client_tag.h"
#include "sylvane/sdk/tolk-client/client_telemetry_store.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/etl_job_project.h"
#include "sylvane/sdk/tolk-client/sub_store_ops.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/log_store_index.h"
#include "sylvane/sdk/tolk-client/log_store_pull.h"
#include "sylvane/sdk/tolk-client/log_store_query.h"
#include "sylvane/sdk/tolk-client/operation_table.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

namespace sylvane::sdk::tolk::sweeptest {

inline constexpr const char* kName = "a/b c";
inline constexpr int kNumber = 1;

// Sample arguments: the first text is the project (for rows that name
// one), every later one kName; a run's state is the one the client sets.
struct Samples {
  bool project_given = false;
  std::string_view row;

  template <class T>
  T Make() {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!project_given) {
        project_given = true;
        return "proj";
      }
      if (row == "ModifyScheduledSQLJobInstanceState" && ++texts == 3) return std::string(kScheduledSQLRunning);
      return kName;
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
      return kNumber;
    } else if constexpr (std::is_same_v<T, bool>) {
      return true;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return std::string(kName);
    } else if constexpr (std::is_same_v<T, LogGroup>) {
      LogGroup g;
      g.Logs.emplace_back();
      g.Logs.back().Time = 1700000000;
      LogContent kv;
      kv.Key = "k";
      kv.Value = "v";
      g.Logs.back().Contents.push_back(kv);
      return g;
    } else if constexpr (std::is_same_v<T, SavedSearch>) {
      return SavedSearch{kName, "q", "app", "", "d"};
    } else if constexpr (std::is_same_v<T, Alert>) {
      Alert a;
      a.Name = kName;
      return a;
    } else if constexpr (std::is_same_v<T, PullLogRequest>) {
      PullLogRequest r;
      r.Project = "proj";
      r.Logstore = kName;
      r.ShardID = kNumber;
      r.Cursor = kName;
      r.EndCursor = kName;
      r.LogGroupMaxCount = kNumber;
      return r;
    } else if constexpr (std::is_same_v<T, GetLogRequest>) {
      GetLogRequest r;
      r.From = r.To = r.Lines = r.Offset = kNumber;
      r.Topic = r.Query = kName;
      r.Reverse = true;
      return r;
    } else if constexpr (std::is_same_v<T, ResourceTags> || std::is_same_v<T, ResourceUnTags>) {
      T tags;
      tags.ResourceType = kName;
      return tags;
    } else if constexpr (std::is_same_v<T, Chart>) {
      Chart chart;
      chart.Title = kName;
      chart.Display.Width = 2.5;
      return chart;
    } else if constexpr (std::is_same_v<T, Dashboard>) {
      Dashboard d;
      d.DashboardName = kName;
      return d;
    } else if constexpr (std::is_same_v<T, SubStore>) {
      SubStore sub;
      sub.Name = kName;
      sub.TTL = 30;
      return sub;
    } else if constexpr (std::is_same_v<T, ConsumerGroup>) {
      return ConsumerGroup{kName, 30, true};
    } else if constexpr (std::is_same_v<T, MachineGroup>) {
      MachineGroup g;
      g.Name = kName;
      return g;
    } else if constexpr (std::is_same_v<T, LogConfig>) {
      LogConfig c;
      c.Name = kName;
      c.InputDetail = {{"logPath", kName}};
      return c;
    } else if constexpr (std::is_same_v<T, EtlMeta>) {
      EtlMeta m;
      m.MetaName = kName;
      m.MetaValue = {{"k", kName}};
      return m;
    } else if constexpr (std::is_same_v<T, Logging>) {
      Logging l;
      l.Project = kName;
      l.LoggingDetails.push_back({"operation_log", kName});
      return l;
    } else if constexpr (std::is_same_v<T, Index>) {
      Index index;
      index.Keys[kName].Type = kName;
      return index;
    } else if constexpr (std::is_same_v<T, Resource>) {
      Resource r;
      r.Name = kName;
      return r;
    } else if constexpr (std::is_same_v<T, ResourceRecord>) {
      ResourceRecord r;
      r.Id = kName;
      return r;
    } else if constexpr (std::is_same_v<T, ETL>) {
      ETL etl;
      etl.Name = kName;
      return etl;
    } else if constexpr (std::is_same_v<T, ScheduledSQL>) {
      ScheduledSQL job;
      job.Name = kName;
      job.Configuration.emplace().FromTime = kScheduledSQLEarliestFrom + 1;
      return job;
    } else if constexpr (std::is_same_v<T, InstanceStatus>) {
      return InstanceStatus{kNumber, kNumber, kNumber, kNumber, kName};
    } else if constexpr (std::is_same_v<T, MetricAggRules>) {
      MetricAggRules rules;
      rules.ID = kName;
      return rules;
    } else if constexpr (std::is_same_v<T, Ingestion> || std::is_same_v<T, Export>) {
      T job;
      job.Name = kName;
      return job;
    } else if constexpr (std::is_same_v<T, ETLJob>) {
      ETLJob job;
      job.JobName = kName;
      return job;
    } else if constexpr (std::is_same_v<T, LogStore>) {
      LogStore s;
      s.Name = kName;
      s.TTL = 30;
      return s;
    } else {
      return T{};  // results the call fills
    }
  }

  int texts = 0;  // texts after the project
};

template <class R, class... A>
clienterror::Error SweepCall(Client& c, bool names_project, std::string_view row, R (Client::*method)(A...)) {
  [[maybe_unused]] Samples s{!names_project, row};
  std::tuple<std::decay_t<A>...> args{s.Make<std::decay_t<A>>()...};
  return ErrorOf(std::apply([&](auto&... a) { return (c.*method)(a...); }, args));
}

// A handle-only row: the function on a handle of "proj", every text kName.
template <class R, class... A>
clienterror::Error SweepHandleCall(Client& c, R (*function)(LogProject&, A...)) {
  LogProject handle = Convert(c, "proj");
  [[maybe_unused]] Samples s{true, {}};
  std::tuple<std::decay_t<A>...> args{s.Make<std::decay_t<A>>()...};
  return ErrorOf(std::apply([&](auto&... a) { return function(handle, a...); }, args));
}

struct Row {
  const char* name;
  bool in_interface;
  std::string method, path, query, body, result;
  clienterror::Error (*call)(Client&);
};

#define TOLK_SWEEP_CALL_Forward(name, route) \
  [](Client& c) { return SweepCall(c, std::string_view(#route) != "Service", #name, &Client::name); }
#define TOLK_SWEEP_CALL_ForwardAny TOLK_SWEEP_CALL_Forward
#define TOLK_SWEEP_CALL_ForwardV2 TOLK_SWEEP_CALL_Forward
#define TOLK_SWEEP_CALL_ClientOnly TOLK_SWEEP_CALL_Forward
#define TOLK_SWEEP_CALL_HandleOnly(name, route) \
  [](Client& c) { return SweepHandleCall(c, &::sylvane::sdk::tolk::name); }
#define TOLK_SWEEP_ROW(name, route, kind, method, path, query, body, result, R, params, args) \
  Row{#name, TOLK_IN_INTERFACE_##kind != 0, method, path, query, #body, #result, TOLK_SWEEP_CALL_##kind(name, route)},
// The families of each row source, in the table's order.
// clang-format off
#define TOLK_SWEEP_STORE_FAMILIES(X) \
  TOLK_OPS_PROJECTS(X)               \
  TOLK_OPS_STORES(X)                 \
  TOLK_OPS_SEARCHES_ALERTS(X)        \
  TOLK_OPS_SHARDS(X)                 \
  TOLK_OPS_PULLS(X)                  \
  TOLK_OPS_CONSUMERS(X)              \
  TOLK_OPS_QUERIES(X)
#define TOLK_SWEEP_CONFIG_FAMILIES(X) \
  TOLK_OPS_TAGS(X)                    \
  TOLK_OPS_SUBSTORES(X)               \
  TOLK_OPS_DASHBOARDS(X)              \
  TOLK_OPS_MACHINES(X)                \
  TOLK_OPS_ETL_META(X)                \
  TOLK_OPS_INDEXES(X)
#define TOLK_SWEEP_JOB_FAMILIES(X) \
  TOLK_OPS_RESOURCES(X)            \
  TOLK_OPS_TELEMETRY_STORES(X)     \
  TOLK_OPS_ETL(X)                  \
  TOLK_OPS_INGESTION_EXPORT(X)     \
  TOLK_OPS_PROJECT_ETL(X)          \
  TOLK_OPS_SCHEDULED_SQL(X)        \
  TOLK_OPS_METRIC_AGG(X)
// clang-format on

#define TOLK_SWEEP_COUNT(...) +1
inline constexpr int kTableRows = 0 TOLK_CLIENT_OPERATIONS(TOLK_SWEEP_COUNT);
inline constexpr int kGroupedRows = 0 TOLK_SWEEP_STORE_FAMILIES(TOLK_SWEEP_COUNT)
    TOLK_SWEEP_CONFIG_FAMILIES(TOLK_SWEEP_COUNT) TOLK_SWEEP_JOB_FAMILIES(TOLK_SWEEP_COUNT);
static_assert(kTableRows == kGroupedRows, "a family of the operation table is missing from the sweep's groups");
#undef TOLK_SWEEP_COUNT

// Each in its own source; SweepRows is all three in the table's order.
std::vector<Row> StoreRows();
std::vector<Row> ConfigRows();
std::vector<Row> JobRows();
const std::vector<Row>& SweepRows();

}  // namespace sylvane::sdk::tolk::sweeptest
