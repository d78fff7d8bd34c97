#pragma once

// Machine groups and collection configs of one project through the project
// handle's retried request: list, read, create, change, delete and check
// them, read and write configs as raw JSON text, and apply configs to
// groups. The machines of a group are read by the Client alone, sent once.
// A service refusal comes back as Error, any other failure as a client
// error; the existence checks return their failures as they are.
//
//   tolk::LogProject p = tolk::Convert(client, "proj");
//   auto groups = tolk::ListMachineGroup(p, 0, 0);   // asks for 500

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/machine.h"

namespace sylvane::sdk::tolk {

// Names of a listing and the total the service counts.
struct NamesTotal {
  std::vector<std::string> names;
  std::int64_t total = 0;
};

// A collection config. The input is any JSON value the agent understands,
// written as the caller built it and read back as generic JSON.
struct LogConfig {
  std::string Name;                  // "configName"
  std::string LogSample;             // "logSample"
  std::string InputType;             // "inputType"
  nlohmann::json InputDetail;        // "inputDetail", null when absent
  std::string OutputType;            // "outputType"
  tolk::OutputDetail OutputDetail;   // "outputDetail"
  std::uint32_t CreateTime = 0;      // "createTime", omitted when empty
  std::uint32_t LastModifyTime = 0;  // "lastModifyTime", omitted when empty

  bool operator==(const LogConfig&) const = default;
};

clienterror::Result<std::string> EncodeTolk(const LogConfig& config);
[[nodiscard]] clienterror::Error DecodeTolk(std::string_view body, LogConfig& out);

// A size of 0 or less asks for 500.
Result<NamesTotal> ListMachineGroup(LogProject& p, int offset, int size);
// False without error only for "MachineGroupNotExist".
Result<bool> CheckMachineGroupExist(LogProject& p, const std::string& name);
Result<MachineGroup> GetMachineGroup(LogProject& p, const std::string& name);
[[nodiscard]] clienterror::Error CreateMachineGroup(LogProject& p, const MachineGroup& group);
[[nodiscard]] clienterror::Error UpdateMachineGroup(LogProject& p, const MachineGroup& group);
[[nodiscard]] clienterror::Error DeleteMachineGroup(LogProject& p, const std::string& name);

// A size of 0 or less asks for 100.
Result<NamesTotal> ListConfig(LogProject& p, int offset, int size);
// False without error only for "ConfigNotExist".
Result<bool> CheckConfigExist(LogProject& p, const std::string& name);
Result<LogConfig> GetConfig(LogProject& p, const std::string& name);
[[nodiscard]] clienterror::Error UpdateConfig(LogProject& p, const LogConfig& config);
[[nodiscard]] clienterror::Error CreateConfig(LogProject& p, const LogConfig& config);
// The reply body as it came.
Result<std::string> GetConfigString(LogProject& p, const std::string& name);
// The text goes as it stands, JSON or not: the service judges it.
[[nodiscard]] clienterror::Error UpdateConfigString(LogProject& p, const std::string& name,
                                                    const std::string& config_json);
[[nodiscard]] clienterror::Error CreateConfigString(LogProject& p, const std::string& config_json);
[[nodiscard]] clienterror::Error DeleteConfig(LogProject& p, const std::string& name);

Result<std::vector<std::string>> GetAppliedMachineGroups(LogProject& p, const std::string& config);
Result<std::vector<std::string>> GetAppliedConfigs(LogProject& p, const std::string& group);
[[nodiscard]] clienterror::Error ApplyConfigToMachineGroup(LogProject& p, const std::string& config,
                                                           const std::string& group);
[[nodiscard]] clienterror::Error RemoveConfigFromMachineGroup(LogProject& p, const std::string& config,
                                                              const std::string& group);

// Single-shot requests of the Client (no retry); failures as they came.
Result<MachineList> ListMachines(const Client& c, const std::string& project, const std::string& group);
Result<MachineList> ListMachinesV2(const Client& c, const std::string& project, const std::string& group, int offset,
                                   int size);

}  // namespace sylvane::sdk::tolk
