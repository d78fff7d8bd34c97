#include "sylvane/sdk/tolk-client/export_configuration.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace sylvane::sdk::tolk {
namespace {

using clienterror::Plain;

clienterror::Error Mistyped(std::string_view key, std::string_view kind) {
  return Plain("export configuration: \"" + std::string(key) + "\" is missing or not " + std::string(kind));
}

// The member under exactly `key`, or null when there is none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

template <class Sink>
clienterror::Result<DataSink> ReadSink(const nlohmann::json& j) {
  Sink sink;
  TolkDecode st;
  ReadTolk(j, sink, st);
  if (st.first) return std::unexpected(st.first);
  return DataSink(std::move(sink));
}

clienterror::Result<std::optional<DataSink>> DecodeSink(const nlohmann::json& obj) {
  const auto* sink = Member(obj, "sink");
  if (sink != nullptr && sink->is_null()) return std::optional<DataSink>();
  if (sink == nullptr || !sink->is_object()) return std::unexpected(Mistyped("sink", "an object"));
  const auto* type = Member(*sink, "type");
  if (type == nullptr || !type->is_string()) return std::unexpected(Mistyped("sink.type", "text"));
  const auto& kind = type->get_ref<const std::string&>();
  clienterror::Result<DataSink> decoded = std::unexpected(Plain("unsupported sink type:" + kind));
  if (kind == "TessalyPelk") {
    decoded = ReadSink<TessalyPelkSink>(*sink);
  } else if (kind == "TessalyJarn") {
    decoded = ReadSink<TessalyJarnSink>(*sink);
  } else if (kind == "General") {
    decoded = ReadSink<TessalyGeneralSink>(*sink);
  }
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<DataSink>(std::move(*decoded));
}

clienterror::Result<std::map<std::string, std::string>> DecodeParameters(const nlohmann::json& obj) {
  std::map<std::string, std::string> out;
  const auto* params = Member(obj, "parameters");
  if (params != nullptr && params->is_null()) return out;
  if (params == nullptr || !params->is_object()) return std::unexpected(Mistyped("parameters", "an object"));
  for (const auto& [key, value] : params->items()) {
    if (!value.is_string()) return std::unexpected(Mistyped("parameters." + key, "text"));
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// A JSON number as the service's double, truncated toward zero; one beyond
// the 64-bit range would be undefined to convert, so it is a failure.
clienterror::Result<std::int64_t> DecodeTime(const nlohmann::json& obj, std::string_view key) {
  const auto* value = Member(obj, key);
  if (value == nullptr || !value->is_number()) return std::unexpected(Mistyped(key, "a number"));
  const double d = std::trunc(value->get<double>());
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return std::unexpected(Plain("export configuration: \"" + std::string(key) + "\" is out of range"));
  }
  return static_cast<std::int64_t>(d);
}

clienterror::Result<std::string> DecodeText(const nlohmann::json& obj, std::string_view key) {
  const auto* value = Member(obj, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(Mistyped(key, "text"));
  return value->get<std::string>();
}

}  // namespace

std::string_view DataSinkType(const DataSink& sink) {
  static constexpr std::string_view kKinds[] = {"TessalyPelk", "TessalyJarn", "General"};
  return kKinds[sink.index()];
}

void WriteTolk(JsonWriter& w, const ExportConfiguration& v) {
  w.Begin().Key("fromTime").Int(v.FromTime).Key("toTime").Int(v.ToTime).Key("logstore").Text(v.LogStore);
  w.Key("parameters");
  if (v.Parameters.empty()) {
    w.Null();
  } else {
    w.Begin();
    for (const auto& [key, value] : v.Parameters) w.Key(key).Text(value);
    w.End();
  }
  w.Key("roleArn").Text(v.RoleArn).Key("version").Text(v.Version).Key("sink");
  if (v.DataSink) {
    std::visit([&w](const auto& sink) { WriteTolk(w, sink); }, *v.DataSink);
  } else {
    w.Null();
  }
  w.End();
}

clienterror::Result<ExportConfiguration> DecodeExportConfiguration(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(Plain("export configuration: not an object"));
  auto sink = DecodeSink(j);
  if (!sink) return std::unexpected(sink.error());
  auto params = DecodeParameters(j);
  if (!params) return std::unexpected(params.error());
  auto from = DecodeTime(j, "fromTime");
  if (!from) return std::unexpected(from.error());
  auto to = DecodeTime(j, "toTime");
  if (!to) return std::unexpected(to.error());
  ExportConfiguration out;
  for (auto [key, field] :
       {std::pair{"logstore", &out.LogStore}, std::pair{"roleArn", &out.RoleArn}, std::pair{"version", &out.Version}}) {
    auto text = DecodeText(j, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  out.FromTime = *from;
  out.ToTime = *to;
  out.Parameters = std::move(*params);
  out.DataSink = std::move(*sink);
  return out;
}

void ReadTolk(const nlohmann::json& j, ExportConfiguration& out, TolkDecode& st) {
  auto decoded = DecodeExportConfiguration(j);
  if (!decoded) {
    if (!st.first) st.first = decoded.error();
    return;
  }
  out = std::move(*decoded);
}

}  // namespace sylvane::sdk::tolk
