#include "sylvane/sdk/tolk-client/client_store.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::vector<std::string> StoreNames(const std::string& body) {
  std::vector<std::string> out;
  const auto doc = ParseTolkJson(body);
  if (const auto* list = FindMember(doc, "logstores"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::string EncodeLogStore(const LogStore& s) {
  JsonWriter w;
  w.Begin();
  w.Key("logstoreName").Text(s.Name).Key("ttl").Int(s.TTL).Key("shardCount").Int(s.ShardCount);
  w.Key("enable_tracking").Bool(s.WebTracking).Key("autoSplit").Bool(s.AutoSplit);
  w.Key("maxSplitShard").Int(s.MaxSplitShard).Key("appendMeta").Bool(s.AppendMeta);
  w.Key("telemetryType").Text(s.TelemetryType);
  if (s.HotTTL != 0) w.Key("hot_ttl").Int(s.HotTTL);
  if (!s.Mode.empty()) w.Key("mode").Text(s.Mode);
  if (s.CreateTime != 0) w.Key("createTime").Int(s.CreateTime);
  if (s.LastModifyTime != 0) w.Key("lastModifyTime").Int(s.LastModifyTime);
  if (s.EncryptConf) {
    const auto& e = *s.EncryptConf;
    w.Key("encrypt_conf").Begin().Key("enable").Bool(e.Enable).Key("encrypt_type").Text(e.EncryptType);
    if (e.UserCmkInfo) {
      w.Key("user_cmk_info").Begin().Key("cmk_key_id").Text(e.UserCmkInfo->CmkKeyId);
      w.Key("arn").Text(e.UserCmkInfo->Arn).Key("region_id").Text(e.UserCmkInfo->RegionId).End();
    }
    w.End();
  }
  if (!s.ProductType.empty()) w.Key("productType").Text(s.ProductType);
  w.End();
  return w.str();
}

LogStore DecodeLogStore(const std::string& body) {
  LogStore s;
  const auto doc = ParseTolkJson(body);
  if (!doc.is_object()) return s;
  std::int64_t n = 0;
  ReadText(doc, "logstoreName", s.Name);
  ReadInt(doc, "ttl", s.TTL);
  ReadInt(doc, "shardCount", s.ShardCount);
  ReadBool(doc, "enable_tracking", s.WebTracking);
  ReadBool(doc, "autoSplit", s.AutoSplit);
  ReadInt(doc, "maxSplitShard", s.MaxSplitShard);
  ReadBool(doc, "appendMeta", s.AppendMeta);
  ReadText(doc, "telemetryType", s.TelemetryType);
  n = 0;
  ReadInt(doc, "hot_ttl", n);
  s.HotTTL = static_cast<std::int32_t>(n);
  ReadText(doc, "mode", s.Mode);
  n = 0;
  ReadInt(doc, "createTime", n);
  s.CreateTime = static_cast<std::uint32_t>(n);
  n = 0;
  ReadInt(doc, "lastModifyTime", n);
  s.LastModifyTime = static_cast<std::uint32_t>(n);
  if (const auto* e = FindMember(doc, "encrypt_conf"); e && e->is_object()) {
    tolk::EncryptConf conf;
    ReadBool(*e, "enable", conf.Enable);
    ReadText(*e, "encrypt_type", conf.EncryptType);
    if (const auto* u = FindMember(*e, "user_cmk_info"); u && u->is_object()) {
      EncryptUserCmkConf cmk;
      ReadText(*u, "cmk_key_id", cmk.CmkKeyId);
      ReadText(*u, "arn", cmk.Arn);
      ReadText(*u, "region_id", cmk.RegionId);
      conf.UserCmkInfo = cmk;
    }
    s.EncryptConf = conf;
  }
  ReadText(doc, "productType", s.ProductType);
  return s;
}

Result<std::vector<std::string>> ListLogStore(LogProject& p) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", "/logstores", std::nullopt));
  if (auto err = TolkReplyNotJson(reply.body)) return std::unexpected(err);
  return StoreNames(reply.body);
}

Result<std::vector<std::string>> ListLogStoreV2(LogProject& p, int offset, int size,
                                                const std::string& telemetry_type) {
  const std::string path = "/logstores?offset=" + std::to_string(offset) + "&size=" + std::to_string(size) +
                           "&telemetryType=" + EscapeName(telemetry_type);
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", path, std::nullopt));
  if (auto err = TolkReplyNotJson(reply.body)) return std::unexpected(err);
  return StoreNames(reply.body);
}

Result<LogStore> GetLogStore(LogProject& p, const std::string& name) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", "/logstores/" + EscapeName(name), std::nullopt));
  LogStore s = DecodeLogStore(reply.body);
  s.Name = name;
  s.project = p;
  return s;
}

clienterror::Error CreateLogStore(LogProject& p, const std::string& name, int ttl, int shard_count, bool auto_split,
                                  int max_split_shard) {
  JsonWriter w;
  w.Begin().Key("logstoreName").Text(name).Key("ttl").Int(ttl).Key("shardCount").Int(shard_count);
  w.Key("autoSplit").Bool(auto_split).Key("maxSplitShard").Int(max_split_shard).Key("enable_tracking").Bool(false);
  w.End();
  auto r = ProjectCall(p, "POST", "/logstores", w.str());
  return r ? clienterror::Error() : r.error();
}

clienterror::Error CreateLogStoreV2(LogProject& p, const LogStore& store) {
  auto r = ProjectCall(p, "POST", "/logstores", EncodeLogStore(store));
  return r ? clienterror::Error() : r.error();
}

clienterror::Error DeleteLogStore(LogProject& p, const std::string& name) {
  auto r = ProjectCall(p, "DELETE", "/logstores/" + EscapeName(name), std::nullopt);
  return r ? clienterror::Error() : r.error();
}

clienterror::Error UpdateLogStore(LogProject& p, const std::string& name, int ttl, int shard_count) {
  JsonWriter w;
  w.Begin().Key("logstoreName").Text(name).Key("ttl").Int(ttl).Key("shardCount").Int(shard_count).End();
  auto r = ProjectCall(p, "PUT", "/logstores/" + EscapeName(name), w.str());
  return r ? clienterror::Error() : r.error();
}

clienterror::Error UpdateLogStoreV2(LogProject& p, const LogStore& store) {
  auto r = ProjectCall(p, "PUT", "/logstores/" + EscapeName(store.Name), EncodeLogStore(store));
  return r ? clienterror::Error() : r.error();
}

Result<bool> CheckLogstoreExist(LogProject& p, const std::string& name) {
  return ProjectExists(p, "/logstores/" + EscapeName(name), "LogStoreNotExist");
}

}  // namespace sylvane::sdk::tolk
