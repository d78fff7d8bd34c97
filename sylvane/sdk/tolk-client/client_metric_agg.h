#pragma once

// Metric aggregation rule sets, kept by the service as ETL jobs of a fixed
// shape: the rules travel as a JSON text in the job's parameter
// "config.ml.scheduled_sql" and its one sink "tolk-convert-metric" holds
// the destination. Client operations only (the token client does not
// offer them). Conversion failures come back as plain errors; the ETL
// calls' own failures unchanged.
//
//   tolk::MetricAggRules rules;
//   rules.ID = "cpu-by-host";
//   if (auto err = tolk::CreateMetricAggRules(client, "proj", rules)) ...

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/etl.h"

namespace sylvane::sdk::tolk {

struct MetricAggRuleItem {
  std::string Name;                               // "rule_name"
  std::string QueryType;                          // "advanced_query" "type"
  std::string Query;                              // "advanced_query" "query"
  std::string TimeName;                           // "advanced_query" "time_name"
  std::vector<std::string> MetricNames;           // "advanced_query" "metric_names"
  std::map<std::string, std::string> LabelNames;  // "advanced_query" "labels"
  std::int64_t BeginUnixTime = 0;                 // "schedule_control" "from_unixtime"
  std::int64_t EndUnixTime = 0;                   // "schedule_control" "to_unixtime"
  std::int64_t Interval = 0;                      // "schedule_control" "granularity"
  std::int64_t DelaySeconds = 0;                  // "schedule_control" "delay"

  bool operator==(const MetricAggRuleItem&) const = default;
};

struct MetricAggRules {
  std::string ID;    // the job's name
  std::string Name;  // its display name
  std::string Desc;
  std::string SrcStore;
  std::string SrcAccessKeyID;
  std::string SrcAccessKeySecret;
  std::string DestEndpoint;
  std::string DestProject;
  std::string DestStore;
  std::string DestAccessKeyID;
  std::string DestAccessKeySecret;
  std::vector<MetricAggRuleItem> AggRules;

  bool operator==(const MetricAggRules&) const = default;
};

// The parameter keys of a rule-set job.
inline constexpr std::string_view kMetricAggRulesKey = "config.ml.scheduled_sql";
inline constexpr std::string_view kMetricAggJobModeKey = "tolk.config.job_mode";
inline constexpr std::string_view kMetricAggJobMode = R"({"type":"ml","source":"ScheduledSQL"})";
inline constexpr std::string_view kMetricAggSinkName = "tolk-convert-metric";

[[nodiscard]] clienterror::Error CreateMetricAggRules(const Client& c, const std::string& project,
                                                      const MetricAggRules& rules);
// Replaces the job named by rules.ID.
[[nodiscard]] clienterror::Error UpdateMetricAggRules(const Client& c, const std::string& project,
                                                      const MetricAggRules& rules);
Result<MetricAggRules> GetMetricAggRules(const Client& c, const std::string& project, const std::string& rule_id);
// Offset and size count ETL jobs; only those holding rules are converted.
// The first job that does not convert fails the whole listing.
Result<MetricAggRulesList> ListMetricAggRules(const Client& c, const std::string& project, int offset, int size);
[[nodiscard]] clienterror::Error DeleteMetricAggRules(const Client& c, const std::string& project,
                                                      const std::string& rule_id);

// The ETL job of a rule set; `now` becomes the configuration's FromTime.
Result<ETL> MetricAggRulesToETL(const MetricAggRules& rules, runtime::SysTime now);
// The rule set an ETL job holds.
Result<MetricAggRules> MetricAggRulesFromETL(const ETL& etl);

// Lookups in a decoded rules object: the value in the wanted form, or a
// plain error naming the key and the value found ("<nil>" when missing).
Result<std::string> castInterfaceToString(const nlohmann::json& obj, std::string_view key);
Result<nlohmann::json> castInterfaceToMap(const nlohmann::json& obj, std::string_view key);
Result<std::int64_t> castInterfaceToInt(const nlohmann::json& obj, std::string_view key);
Result<std::vector<std::string>> castInterfaceArrayToStringArray(const nlohmann::json& obj, std::string_view key);
Result<std::map<std::string, std::string>> castInterfaceMapToStringMap(const nlohmann::json& obj, std::string_view key);

// A decoded JSON value in the default text form of the rules' messages:
// "<nil>", numbers in the shortest form ("12.7", "1e+06"), "[a b]",
// "map[k:v]".
std::string DefaultValueText(const nlohmann::json& value);

}  // namespace sylvane::sdk::tolk
