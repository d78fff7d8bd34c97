#pragma once

// The protocol buffer log model of the service (proto2) with a hand-written
// codec: Encode writes the wire form (known fields in number order, then any
// unknown fields that were read), Decode reads it and fails with the error
// texts callers match on ("proto: integer overflow", "unexpected EOF", ...).
// Plain values; any thread.
//
//   tolk::LogGroup g; g.Logs.push_back({.Time = 1700000000, .Contents = {{"k", "v"}}});
//   std::string wire = tolk::Encode(g);
//   auto back = tolk::DecodeLogGroup(wire);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::tolk {

struct LogContent {
  std::string Key;    // 1, required
  std::string Value;  // 2, required
  std::string unknown;
  bool operator==(const LogContent&) const = default;
};

struct LogTag {
  std::string Key;    // 1, required
  std::string Value;  // 2, required
  std::string unknown;
  bool operator==(const LogTag&) const = default;
};

struct Log {
  std::uint32_t Time = 0;               // 1, varint, required
  std::vector<LogContent> Contents;     // 2
  std::optional<std::uint32_t> TimeNs;  // 4, fixed32
  std::string unknown;
  bool operator==(const Log&) const = default;
};

struct LogGroup {
  std::vector<Log> Logs;                   // 1
  std::optional<std::string> Category;     // 2
  std::optional<std::string> Topic;        // 3
  std::optional<std::string> Source;       // 4
  std::optional<std::string> MachineUUID;  // 5
  std::vector<LogTag> LogTags;             // 6
  std::string unknown;
  bool operator==(const LogGroup&) const = default;
};

struct LogGroupList {
  std::vector<LogGroup> LogGroups;  // 1
  std::string unknown;
  bool operator==(const LogGroupList&) const = default;
};

std::string Encode(const LogGroupList& m);
std::string Encode(const LogGroup& m);
std::string Encode(const Log& m);
std::string Encode(const LogContent& m);
std::string Encode(const LogTag& m);

clienterror::Result<LogGroupList> DecodeLogGroupList(std::string_view data);
clienterror::Result<LogGroup> DecodeLogGroup(std::string_view data);
clienterror::Result<Log> DecodeLog(std::string_view data);
clienterror::Result<LogContent> DecodeLogContent(std::string_view data);
clienterror::Result<LogTag> DecodeLogTag(std::string_view data);

}  // namespace sylvane::sdk::tolk
