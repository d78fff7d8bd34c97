#include "sylvane/sdk/tolk-client/client_machine.h"

#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

int SizeOr(int size, int fallback) { return size <= 0 ? fallback : size; }

template <class Reply>
Result<Reply> GetRecord(LogProject& p, const std::string& path) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", path, std::nullopt));
  Reply out;
  if (auto err = DecodeTolk(reply.body, out)) return std::unexpected(err);
  return out;
}

std::string GroupPath(const std::string& name) { return "/machinegroups/" + EscapeName(name); }
std::string ConfigPath(const std::string& name) { return "/configs/" + EscapeName(name); }
std::string PairPath(const std::string& config, const std::string& group) {
  return GroupPath(group) + "/configs/" + EscapeName(config);
}

Result<MachineList> MachinesAt(const Client& c, const std::string& project, const std::string& path) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  SYLVANE_TRY(auto reply, c.Request(project, "GET", path, h, std::nullopt));
  MachineList out;
  if (auto err = DecodeTolk(reply.body, out)) return std::unexpected(err);
  return out;
}

}  // namespace

clienterror::Result<std::string> EncodeTolk(const LogConfig& c) {
  JsonWriter w;
  w.Begin().Key("configName").Text(c.Name).Key("logSample").Text(c.LogSample).Key("inputType").Text(c.InputType);
  w.Key("inputDetail");
  WriteJsonValue(w, c.InputDetail);
  w.Key("outputType").Text(c.OutputType).Key("outputDetail");
  WriteTolk(w, c.OutputDetail);
  if (c.CreateTime != 0) w.Key("createTime").Int(c.CreateTime);
  if (c.LastModifyTime != 0) w.Key("lastModifyTime").Int(c.LastModifyTime);
  w.End();
  return w.Finish();
}

clienterror::Error DecodeTolk(std::string_view body, LogConfig& out) {
  auto err = DecodeTolkBody(body, [&](const nlohmann::json& j, TolkDecode& st) {
    if (!BeginTolkObject(j, st, "LogConfig")) return;
    const auto text = [&](std::string_view key, std::string& field) {
      if (const auto* v = FindMember(j, key)) ReadTolkValue(*v, field, st, key);
    };
    text("configName", out.Name);
    text("logSample", out.LogSample);
    text("inputType", out.InputType);
    if (const auto* v = FindMember(j, "inputDetail")) out.InputDetail = *v;
    text("outputType", out.OutputType);
    if (const auto* v = FindMember(j, "outputDetail")) ReadTolk(*v, out.OutputDetail, st);
    if (const auto* v = FindMember(j, "createTime")) ReadTolkValue(*v, out.CreateTime, st, "LogConfig.createTime");
    if (const auto* v = FindMember(j, "lastModifyTime")) {
      ReadTolkValue(*v, out.LastModifyTime, st, "LogConfig.lastModifyTime");
    }
  });
  return err ? NewClientError(err) : err;
}

Result<NamesTotal> ListMachineGroup(LogProject& p, int offset, int size) {
  SYLVANE_TRY(auto page, GetRecord<MachineGroupNames>(p, "/machinegroups?offset=" + std::to_string(offset) +
                                                             "&size=" + std::to_string(SizeOr(size, 500))));
  return NamesTotal{std::move(page.MachineGroups), page.Total};
}

Result<bool> CheckMachineGroupExist(LogProject& p, const std::string& name) {
  return ProjectExists(p, GroupPath(name), "MachineGroupNotExist");
}

Result<MachineGroup> GetMachineGroup(LogProject& p, const std::string& name) {
  return GetRecord<MachineGroup>(p, GroupPath(name));
}

clienterror::Error CreateMachineGroup(LogProject& p, const MachineGroup& group) {
  return ProjectRecordCall(p, "POST", "/machinegroups", group);
}

clienterror::Error UpdateMachineGroup(LogProject& p, const MachineGroup& group) {
  return ProjectRecordCall(p, "PUT", GroupPath(group.Name), group);
}

clienterror::Error DeleteMachineGroup(LogProject& p, const std::string& name) {
  return ProjectErrorCall(p, "DELETE", GroupPath(name), std::nullopt);
}

Result<NamesTotal> ListConfig(LogProject& p, int offset, int size) {
  SYLVANE_TRY(auto page, GetRecord<ConfigNames>(p, "/configs?offset=" + std::to_string(offset) +
                                                       "&size=" + std::to_string(SizeOr(size, 100))));
  return NamesTotal{std::move(page.Configs), page.Total};
}

Result<bool> CheckConfigExist(LogProject& p, const std::string& name) {
  return ProjectExists(p, ConfigPath(name), "ConfigNotExist");
}

Result<LogConfig> GetConfig(LogProject& p, const std::string& name) {
  SYLVANE_TRY(auto config, GetRecord<LogConfig>(p, ConfigPath(name)));
  if (GlobalDebugLevel.load() >= 4) {
    auto text = EncodeTolk(config);
    LogKV("info", {"Get quessel config, result", text ? *text : text.error().Text()});
  }
  return config;
}

clienterror::Error UpdateConfig(LogProject& p, const LogConfig& config) {
  return ProjectRecordCall(p, "PUT", ConfigPath(config.Name), config);
}

clienterror::Error CreateConfig(LogProject& p, const LogConfig& config) {
  return ProjectRecordCall(p, "POST", "/configs", config);
}

Result<std::string> GetConfigString(LogProject& p, const std::string& name) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", ConfigPath(name), std::nullopt));
  if (GlobalDebugLevel.load() >= 4) LogKV("info", {"Get quessel config, result", reply.body});
  return std::move(reply.body);
}

clienterror::Error UpdateConfigString(LogProject& p, const std::string& name, const std::string& config_json) {
  return ProjectErrorCall(p, "PUT", ConfigPath(name), config_json);
}

clienterror::Error CreateConfigString(LogProject& p, const std::string& config_json) {
  return ProjectErrorCall(p, "POST", "/configs", config_json);
}

clienterror::Error DeleteConfig(LogProject& p, const std::string& name) {
  return ProjectErrorCall(p, "DELETE", ConfigPath(name), std::nullopt);
}

Result<std::vector<std::string>> GetAppliedMachineGroups(LogProject& p, const std::string& config) {
  SYLVANE_TRY(auto page, GetRecord<AppliedGroupNames>(p, ConfigPath(config) + "/machinegroups"));
  return std::move(page.Machinegroups);
}

Result<std::vector<std::string>> GetAppliedConfigs(LogProject& p, const std::string& group) {
  SYLVANE_TRY(auto page, GetRecord<Cfg>(p, GroupPath(group) + "/configs"));
  return std::move(page.Configs);
}

clienterror::Error ApplyConfigToMachineGroup(LogProject& p, const std::string& config, const std::string& group) {
  return ProjectErrorCall(p, "PUT", PairPath(config, group), std::nullopt);
}

clienterror::Error RemoveConfigFromMachineGroup(LogProject& p, const std::string& config, const std::string& group) {
  return ProjectErrorCall(p, "DELETE", PairPath(config, group), std::nullopt);
}

Result<MachineList> ListMachines(const Client& c, const std::string& project, const std::string& group) {
  return MachinesAt(c, project, GroupPath(group) + "/machines");
}

Result<MachineList> ListMachinesV2(const Client& c, const std::string& project, const std::string& group, int offset,
                                   int size) {
  return MachinesAt(c, project,
                    GroupPath(group) + "/machines?offset=" + std::to_string(offset) + "&size=" + std::to_string(size));
}

}  // namespace sylvane::sdk::tolk
