/*
 * Turns metric aggregation rule sets into ETL jobs and back, and runs the job calls on them. On
 * the way out RulesJob picks the clock, MetricAggRulesToETL writes the rules through WriteRule
 * into one text parameter, and CreateETL or UpdateETL takes the job. On the way in GetETL or
 * ListETL fills in jobs, and MetricAggRulesFromETL decodes that parameter, checks its outer shape
 * in ReadRulesDocument and has ReadRule fetch the fields through the castInterface helpers. The
 * first failure ends a conversion, so no partly read rule set is returned.
 */
#include "sylvane/sdk/tolk-client/client_metric_agg.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/client_etl.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

// Numbers of a decoded rules text are doubles to the service's encoder, so
// they print as one: the shortest digits, with an exponent below 1e-4 and
// from 1e6 on.
std::string DoubleText(double v) {
  char buf[64];
  // The scientific form comes first because its exponent decides the layout: 123456 gives
  // "1.23456e+05", exponent 5, and goes on to the fixed form, while 1000000 gives "1e+06" and is
  // returned as it stands.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A null value pointer means the key was missing. A JSON null also prints as "<nil>", so the
// message does not tell the two apart. The closing newline is part of the text.
clienterror::Error CastError(std::string_view function, std::string_view key, const nlohmann::json* value) {
  return clienterror::Plain(std::string(function) + " is not ok, key: " + std::string(key) +
                            ", value: " + (value ? DefaultValueText(*value) : std::string("<nil>")) + "\n");
}

// Exact lookup, as the service's decoded maps have it.
const nlohmann::json* Lookup(const nlohmann::json& obj, std::string_view key) {
  // A null rule passes ReadRulesDocument and ends up here, where it counts as an object without
  // keys. The pointer returned below points into obj and is good only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The keys are in ascending order only because the calls are made in that order, at both levels. A
// new key has to go in at its sorted place; the labels sort themselves, being a std::map.
void WriteRule(JsonWriter& w, const MetricAggRuleItem& r) {
  w.Begin().Key("advanced_query").Begin().Key("labels");
  if (r.LabelNames.empty()) {
    w.Null();
  } else {
    w.Begin();
    for (const auto& [k, v] : r.LabelNames) w.Key(k).Text(v);
    w.End();
  }
  w.Key("metric_names");
  if (r.MetricNames.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : r.MetricNames) w.Text(n);
    w.EndArray();
  }
  // This End closes advanced_query, so rule_name and schedule_control become members of the rule
  // itself.
  w.Key("query").Text(r.Query).Key("time_name").Text(r.TimeName).Key("type").Text(r.QueryType).End();
  w.Key("rule_name").Text(r.Name);
  w.Key("schedule_control").Begin().Key("delay").Int(r.DelaySeconds).Key("from_unixtime").Int(r.BeginUnixTime);
  w.Key("granularity").Int(r.Interval).Key("to_unixtime").Int(r.EndUnixTime).End();
  w.End();
}

// The rules text: one object, every member a list of objects (a null list
// or element stands for none).
void ReadRulesDocument(const nlohmann::json& doc, TolkDecode& st, nlohmann::json& out) {
  // A null document leaves out untouched, and the caller then finds no "agg_rules" in it and
  // returns a set without rules.
  if (doc.is_null()) return;
  if (!doc.is_object()) return st.Fail(doc, "metric aggregation rules");
  // The check covers members that are not read later as well: {"agg_rules":[],"other":5} fails on
  // "other".
  for (const auto& [key, list] : doc.items()) {
    if (list.is_null()) continue;
    if (!list.is_array()) return st.Fail(list, "metric aggregation rules member \"" + key + "\"");
    for (const auto& e : list) {
      if (!e.is_null() && !e.is_object()) return st.Fail(e, "metric aggregation rules member \"" + key + "\"");
    }
  }
  out = doc;
}

// The order of the reads decides which error is reported when several fields are bad: rule_name
// first, then the query, then the schedule. The nested objects come back as copies, so the later
// lookups do not depend on rule.
Result<MetricAggRuleItem> ReadRule(const nlohmann::json& rule) {
  MetricAggRuleItem item;
  SYLVANE_TRY(item.Name, castInterfaceToString(rule, "rule_name"));
  SYLVANE_TRY(const auto query, castInterfaceToMap(rule, "advanced_query"));
  SYLVANE_TRY(item.QueryType, castInterfaceToString(query, "type"));
  SYLVANE_TRY(item.Query, castInterfaceToString(query, "query"));
  SYLVANE_TRY(item.TimeName, castInterfaceToString(query, "time_name"));
  SYLVANE_TRY(item.MetricNames, castInterfaceArrayToStringArray(query, "metric_names"));
  SYLVANE_TRY(item.LabelNames, castInterfaceMapToStringMap(query, "labels"));
  SYLVANE_TRY(const auto control, castInterfaceToMap(rule, "schedule_control"));
  SYLVANE_TRY(item.BeginUnixTime, castInterfaceToInt(control, "from_unixtime"));
  SYLVANE_TRY(item.EndUnixTime, castInterfaceToInt(control, "to_unixtime"));
  SYLVANE_TRY(item.Interval, castInterfaceToInt(control, "granularity"));
  SYLVANE_TRY(item.DelaySeconds, castInterfaceToInt(control, "delay"));
  return item;
}

// Create and update share this, so an update also moves the job's FromTime to the present. A
// client without a clock of its own gets the system clock.
Result<ETL> RulesJob(const Client& c, const MetricAggRules& rules) {
  const runtime::Clock& clock = c.clock ? *c.clock : *runtime::SystemClock();
  return MetricAggRulesToETL(rules, clock.Now());
}

}  // namespace

// Nested values are rendered by recursion. Strings are not quoted, so the text "12" and the number
// 12 look alike, and object members come out in ascending key order, as nlohmann::json stores
// them.
std::string DefaultValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double too, so 1700000000 prints as "1.7e+09" and large ones lose
      // digits.
      return DoubleText(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& e : value) out += (out.size() > 1 ? " " : "") + DefaultValueText(e);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      // "map[" is four characters and an entry adds at least its colon, so a longer text means an
      // entry came before and a space is due.
      for (const auto& [k, v] : value.items()) out += (out.size() > 4 ? " " : "") + k + ":" + DefaultValueText(v);
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

Result<std::string> castInterfaceToString(const nlohmann::json& obj, std::string_view key) {
  const auto* v = Lookup(obj, key);
  if (v == nullptr || !v->is_string()) return std::unexpected(CastError("castInterfaceToString", key, v));
  return v->get<std::string>();
}

Result<nlohmann::json> castInterfaceToMap(const nlohmann::json& obj, std::string_view key) {
  const auto* v = Lookup(obj, key);
  if (v == nullptr || !v->is_object()) return std::unexpected(CastError("castInterfaceToMap", key, v));
  return *v;
}

// Accepts integers that fit the signed 64-bit range, and fractions, which are cut toward zero:
// 12.7 gives 12 and -12.7 gives -12. Numbers held as text are refused.
Result<std::int64_t> castInterfaceToInt(const nlohmann::json& obj, std::string_view key) {
  const auto* v = Lookup(obj, key);
  // nlohmann counts unsigned values as integers too: those above the signed
  // range would wrap.
  if (v != nullptr && v->is_number_unsigned()) {
    // A value that does not fit matches none of the later tests and reaches the error at the end.
    if (std::in_range<std::int64_t>(v->get<std::uint64_t>())) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v != nullptr && v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  // A double beyond the 64-bit range has no integer to truncate to.
  if (v != nullptr && v->is_number_float()) {
    const double d = v->get<double>();
    // The upper bound is exclusive because 2^63 is itself a double but one more than the largest
    // int64, while -2^63 is the smallest int64 exactly.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<std::int64_t>(d);
  }
  return std::unexpected(CastError("castInterfaceToInt", key, v));
}

Result<std::vector<std::string>> castInterfaceArrayToStringArray(const nlohmann::json& obj, std::string_view key) {
  const auto* v = Lookup(obj, key);
  std::vector<std::string> out;
  bool ok = v != nullptr && v->is_array();
  // Testing ok before v->size() keeps a null v from being dereferenced, and also stops the loop at
  // the first element that is not a string. The error then shows the whole array, not just that
  // element.
  for (std::size_t i = 0; ok && i < v->size(); ++i) {
    ok = (*v)[i].is_string();
    if (ok) out.push_back((*v)[i].get<std::string>());
  }
  if (!ok) return std::unexpected(CastError("castInterfaceArrayToStringArray", key, v));
  return out;
}

// All or nothing: one label that is not a string discards those already copied. An empty object is
// accepted, a null or missing one is not.
Result<std::map<std::string, std::string>> castInterfaceMapToStringMap(const nlohmann::json& obj,
                                                                       std::string_view key) {
  const auto* v = Lookup(obj, key);
  std::map<std::string, std::string> out;
  bool ok = v != nullptr && v->is_object();
  if (ok) {
    for (const auto& [k, e] : v->items()) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      out.emplace(k, e.get<std::string>());
    }
  }
  if (!ok) return std::unexpected(CastError("castInterfaceMapToStringMap", key, v));
  return out;
}

Result<ETL> MetricAggRulesToETL(const MetricAggRules& rules, runtime::SysTime now) {
  JsonWriter w;
  w.Begin().Key("agg_rules");
  // The reader takes a null list as no rules, so an empty set survives the round trip.
  if (rules.AggRules.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : rules.AggRules) WriteRule(w, r);
    w.EndArray();
  }
  w.End();
  SYLVANE_TRY(auto text, w.Finish());

  ETL etl;
  etl.Name = rules.ID;
  etl.DisplayName = rules.Name;
  etl.Description = rules.Desc;
  etl.Type = "ETL";
  etl.Configuration.AccessKeyId = rules.SrcAccessKeyID;
  etl.Configuration.AccessKeySecret = rules.SrcAccessKeySecret;
  etl.Configuration.Logstore = rules.SrcStore;
  // Floor drops the part of a second: 1700000123.9 becomes 1700000123.
  etl.Configuration.FromTime = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  etl.Configuration.Parameters = {{std::string(kMetricAggJobModeKey), std::string(kMetricAggJobMode)},
                                  {std::string(kMetricAggRulesKey), std::move(text)}};
  ETLSink sink;
  sink.Name = kMetricAggSinkName;
  sink.Endpoint = rules.DestEndpoint;
  sink.Project = rules.DestProject;
  sink.Logstore = rules.DestStore;
  sink.AccessKeyId = rules.DestAccessKeyID;
  sink.AccessKeySecret = rules.DestAccessKeySecret;
  etl.Configuration.ETLSinks.push_back(std::move(sink));
  etl.Schedule.Type = "Resident";
  return etl;
}

Result<MetricAggRules> MetricAggRulesFromETL(const ETL& etl) {
  MetricAggRules out;
  out.ID = etl.Name;
  out.Name = etl.DisplayName;
  out.Desc = etl.Description;
  out.SrcAccessKeyID = etl.Configuration.AccessKeyId;
  out.SrcAccessKeySecret = etl.Configuration.AccessKeySecret;
  out.SrcStore = etl.Configuration.Logstore;

  // A job without the parameter is decoded as empty text, which fails as "unexpected end of JSON
  // input" instead of giving an empty rule set.
  const auto param = etl.Configuration.Parameters.find(std::string(kMetricAggRulesKey));
  const std::string text = param == etl.Configuration.Parameters.end() ? std::string() : param->second;
  nlohmann::json doc;
  if (auto err =
          DecodeTolkBody(text, [&doc](const nlohmann::json& j, TolkDecode& st) { ReadRulesDocument(j, st, doc); })) {
    return std::unexpected(err);
  }
  if (const auto* list = Lookup(doc, "agg_rules"); list != nullptr && list->is_array()) {
    for (const auto& rule : *list) {
      SYLVANE_TRY(auto item, ReadRule(rule));
      out.AggRules.push_back(std::move(item));
    }
  }
  // Each sink overwrites the one before, so the last decides the destination; without sinks the
  // fields stay empty.
  for (const auto& sink : etl.Configuration.ETLSinks) {
    out.DestEndpoint = sink.Endpoint;
    out.DestProject = sink.Project;
    out.DestStore = sink.Logstore;
    out.DestAccessKeyID = sink.AccessKeyId;
    out.DestAccessKeySecret = sink.AccessKeySecret;
  }
  return out;
}

clienterror::Error CreateMetricAggRules(const Client& c, const std::string& project, const MetricAggRules& rules) {
  SYLVANE_TRY(auto etl, RulesJob(c, rules));
  return CreateETL(c, project, std::move(etl));
}

clienterror::Error UpdateMetricAggRules(const Client& c, const std::string& project, const MetricAggRules& rules) {
  SYLVANE_TRY(auto etl, RulesJob(c, rules));
  return UpdateETL(c, project, std::move(etl));
}

Result<MetricAggRules> GetMetricAggRules(const Client& c, const std::string& project, const std::string& rule_id) {
  ETL etl;
  if (auto err = GetETL(c, project, rule_id, etl)) return std::unexpected(err);
  return MetricAggRulesFromETL(etl);
}

Result<MetricAggRulesList> ListMetricAggRules(const Client& c, const std::string& project, int offset, int size) {
  ListETLResponse page;
  if (auto err = ListETL(c, project, offset, size, page)) return std::unexpected(err);
  MetricAggRulesList out;
  for (const auto& etl : page.Results) {
    // Jobs without rules are skipped before conversion, where they would fail. A page can thus
    // return fewer sets than size, or none, while more jobs follow.
    if (!etl.Configuration.Parameters.contains(std::string(kMetricAggRulesKey))) continue;
    SYLVANE_TRY(auto rules, MetricAggRulesFromETL(etl));
    out.push_back(std::move(rules));
  }
  return out;
}

// The job is deleted by name alone, without a look at whether it holds rules.
clienterror::Error DeleteMetricAggRules(const Client& c, const std::string& project, const std::string& rule_id) {
  return DeleteETL(c, project, rule_id);
}

}  // namespace sylvane::sdk::tolk
