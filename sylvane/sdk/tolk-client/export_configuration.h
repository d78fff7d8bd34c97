#pragma once

// The configuration of an export job and its destination. The destination is
// one of three sink records, picked on decoding by the sink's "type" text;
// encoding writes the record as it stands (its own Type field included).
// Plain values; not thread-safe.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/tolk-client/data_sink.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {

using DataSink = std::variant<TessalyPelkSink, TessalyJarnSink, TessalyGeneralSink>;

// The kind text fixed per sink record: "TessalyPelk", "TessalyJarn" or
// "General", whatever its Type field holds.
std::string_view DataSinkType(const DataSink& sink);

struct ExportConfiguration {
  std::int64_t FromTime = 0;                               // "fromTime"
  std::int64_t ToTime = 0;                                 // "toTime"
  std::string LogStore;                                    // "logstore"
  std::map<std::string, std::string> Parameters;           // "parameters", null when empty
  std::string RoleArn;                                     // "roleArn"
  std::string Version;                                     // "version"
  std::optional<::sylvane::sdk::tolk::DataSink> DataSink;  // "sink", null when absent

  bool operator==(const ExportConfiguration&) const = default;
};

// The seven keys in this order, none left out.
void WriteTolk(JsonWriter& w, const ExportConfiguration& v);
// The sink record by its "type" (an unknown kind is "unsupported sink
// type:<kind>"), text parameters, times truncated toward zero, then the
// texts. A member that is missing or of another kind is a failure recorded
// in st, and `out` keeps its value; a null sink or null parameters (as
// WriteTolk writes them when empty) decode to none.
void ReadTolk(const nlohmann::json& j, ExportConfiguration& out, TolkDecode& st);
// The decoding of ReadTolk as a value: the configuration or the failure.
clienterror::Result<ExportConfiguration> DecodeExportConfiguration(const nlohmann::json& j);

}  // namespace sylvane::sdk::tolk
