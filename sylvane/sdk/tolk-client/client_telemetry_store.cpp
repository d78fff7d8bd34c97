#include "sylvane/sdk/tolk-client/client_telemetry_store.h"

#include <chrono>
#include <string>
#include <string_view>

#include "sylvane/sdk/tolk-client/json_kit.h"
#include "sylvane/sdk/tolk-client/sub_store_ops.h"

namespace sylvane::sdk::tolk {
namespace {

std::vector<std::string> Delimiters(bool with_colon) {
  std::vector<std::string> out;
  for (const char* d : {",", " ", "'", "\"", ";", "=", "(", ")", "[",  "]",  "{",
                        "}", "?", "@", "&",  "<", ">", "/", ":", "\n", "\t", "\r"}) {
    if (with_colon || std::string_view(d) != ":") out.emplace_back(d);
  }
  return out;
}

void WriteToken(JsonWriter& w, const std::vector<std::string>& token) {
  w.Key("token").BeginArray();
  for (const auto& t : token) w.Text(t);
  w.EndArray();
}

std::string BuildEventIndex() {
  const auto all = Delimiters(true);
  JsonWriter w;
  w.Begin().Key("max_text_len").Int(std::int64_t{16384}).Key("ttl").Int(std::int64_t{7});
  w.Key("log_reduce").Bool(false).Key("line").Begin().Key("caseSensitive").Bool(false).Key("chn").Bool(true);
  WriteToken(w, all);
  w.End().Key("keys").Begin();
  for (const char* field : {"specversion", "id", "source", "type", "subject", "datacontenttype", "dataschema", "data",
                            "time", "title", "message", "status"}) {
    const std::string_view name(field);
    w.Key(name).Begin().Key("type").Text(name == "data" ? "json" : "text").Key("doc_value").Bool(true);
    w.Key("alias").Text("").Key("caseSensitive").Bool(false).Key("chn").Bool(false);
    WriteToken(w, name == "source" ? Delimiters(false) : all);
    if (name == "data")
      w.Key("index_all").Bool(true).Key("max_depth").Int(std::int64_t{-1}).Key("json_keys").Begin().End();
    w.End();
  }
  w.End().End();
  return w.str();
}

}  // namespace

const std::string& EventStoreIndex() {
  static const std::string index = BuildEventIndex();
  return index;
}

SubStore MetricSubStore(std::int64_t ttl) {
  SubStore sub;
  sub.Name = "prom";
  sub.TTL = ttl;
  sub.SortedKeyCount = 2;
  sub.TimeIndex = 2;
  sub.Keys = {{"__name__", "text"}, {"__labels__", "text"}, {"__time_nano__", "long"}, {"__value__", "double"}};
  return sub;
}

clienterror::Error CreateEventStore(Client& c, const std::string& project, LogStore& store) {
  store.TelemetryType = "Event";
  if (auto err = c.CreateLogStoreV2(project, store)) return err;
  return c.CreateIndexString(project, store.Name, EventStoreIndex());
}

clienterror::Error UpdateEventStore(Client& c, const std::string& project, LogStore& store) {
  store.TelemetryType = "Event";
  return c.UpdateLogStoreV2(project, store);
}

clienterror::Error DeleteEventStore(Client& c, const std::string& project, const std::string& name) {
  return c.DeleteLogStore(project, name);
}

Result<LogStore> GetEventStore(Client& c, const std::string& project, const std::string& name) {
  return c.GetLogStore(project, name);
}

Result<std::vector<std::string>> ListEventStore(Client& c, const std::string& project, int offset, int size) {
  return c.ListLogStoreV2(project, offset, size, "Event");
}

clienterror::Error CreateMetricStore(Client& c, const std::string& project, LogStore& store) {
  store.TelemetryType = "Metrics";
  if (auto err = c.CreateLogStoreV2(project, store)) return err;
  runtime::Clock& clock = c.clock ? *c.clock : *runtime::SystemClock();
  clock.SleepFor(std::chrono::seconds(3));
  const SubStore sub = MetricSubStore(store.TTL);
  if (!IsValid(sub)) return clienterror::Plain("metric store invalid");
  return c.CreateSubStore(project, store.Name, sub);
}

clienterror::Error UpdateMetricStore(Client& c, const std::string& project, LogStore& store) {
  store.TelemetryType = "Metrics";
  if (auto err = c.UpdateLogStoreV2(project, store)) return err;
  return c.UpdateSubStoreTTL(project, store.Name, static_cast<int>(store.TTL));
}

clienterror::Error DeleteMetricStore(Client& c, const std::string& project, const std::string& name) {
  return c.DeleteLogStore(project, name);
}

Result<LogStore> GetMetricStore(Client& c, const std::string& project, const std::string& name) {
  return c.GetLogStore(project, name);
}

}  // namespace sylvane::sdk::tolk
