#include "sylvane/sdk/tolk-client/client_etl_meta.h"

#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::string Count(int offset, int size) { return "offset=" + std::to_string(offset) + "&size=" + std::to_string(size); }

// The value map of a listing item, from the JSON text it carries.
clienterror::Error DecodeMetaValue(const std::string& text, std::map<std::string, std::string>& out) {
  auto err = DecodeTolkBody(
      text, [&](const nlohmann::json& j, TolkDecode& st) { ReadTolkValue(j, out, st, "EtlMeta.etlMetaValue"); });
  return err ? NewClientError(err) : err;
}

}  // namespace

clienterror::Error CreateEtlMeta(LogProject& p, const EtlMeta& meta) {
  return ProjectRecordCall(p, "POST", "/etlmetas", meta);
}

clienterror::Error UpdateEtlMeta(LogProject& p, const EtlMeta& meta) {
  return ProjectRecordCall(p, "PUT", "/etlmetas", meta);
}

clienterror::Error DeleteEtlMeta(LogProject& p, const std::string& name, const std::string& key) {
  return ProjectErrorCall(p, "DELETE",
                          "/etlmetas?etlMetaName=" + EscapeName(name) + "&etlMetaKey=" + EscapeName(key) +
                              "&etlMetaTag=" + std::string(kAllEtlMetaTags),
                          std::nullopt);
}

Result<EtlMetaPage> listEtlMeta(LogProject& p, const std::string& name, const std::string& key, const std::string& tag,
                                int offset, int size) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET",
                                      "/etlmetas?" + Count(offset, size) + "&etlMetaName=" + EscapeName(name) +
                                          "&etlMetaKey=" + EscapeName(key) + "&etlMetaTag=" + EscapeName(tag),
                                      std::nullopt));
  if (auto err = TolkReplyNotJson(reply.body)) return std::unexpected(err);
  EtlMetaListReply list;
  (void)DecodeTolk(reply.body, list);  // what decodes is used, the rest stays empty
  EtlMetaPage page{list.Total, list.Count, {}};
  if (list.Count == 0 || list.EtlMetaList.empty()) return page;
  for (auto& item : list.EtlMetaList) {
    EtlMeta meta{std::move(item.MetaName), std::move(item.MetaKey), std::move(item.MetaTag), {}};
    if (auto err = DecodeMetaValue(item.MetaValue, meta.MetaValue)) return std::unexpected(err);
    page.metas.push_back(std::move(meta));
  }
  return page;
}

Result<std::optional<EtlMeta>> GetEtlMeta(LogProject& p, const std::string& name, const std::string& key) {
  SYLVANE_TRY(auto page, listEtlMeta(p, name, key, std::string(kAllEtlMetaTags), 0, 1));
  if (page.metas.empty()) return std::optional<EtlMeta>();
  return std::optional<EtlMeta>(std::move(page.metas.front()));
}

Result<EtlMetaPage> ListEtlMeta(LogProject& p, const std::string& name, int offset, int size) {
  return listEtlMeta(p, name, "", std::string(kAllEtlMetaTags), offset, size);
}

Result<EtlMetaPage> ListEtlMetaWithTag(LogProject& p, const std::string& name, const std::string& tag, int offset,
                                       int size) {
  return listEtlMeta(p, name, "", tag, offset, size);
}

Result<EtlMetaNamePage> ListEtlMetaName(LogProject& p, int offset, int size) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", "/etlmetanames?" + Count(offset, size), std::nullopt));
  if (auto err = TolkReplyNotJson(reply.body)) return std::unexpected(err);
  EtlMetaNamePage list;
  (void)DecodeTolk(reply.body, list);  // what decodes is used, the rest stays empty
  return list;
}

clienterror::Error CreateLogging(LogProject& p, const Logging& logging) {
  return ProjectRecordCall(p, "POST", "/logging", logging);
}

clienterror::Error UpdateLogging(LogProject& p, const Logging& logging) {
  return ProjectRecordCall(p, "PUT", "/logging", logging);
}

Result<Logging> GetLogging(LogProject& p) {
  SYLVANE_TRY(auto reply, ProjectCall(p, "GET", "/logging", std::nullopt));
  Logging logging;
  if (auto err = DecodeTolk(reply.body, logging)) return std::unexpected(err);
  if (GlobalDebugLevel.load() >= 4) {
    auto text = EncodeTolk(logging);
    LogKV("info", {"Get logging, result", text ? *text : text.error().Text()});
  }
  return logging;
}

clienterror::Error DeleteLogging(LogProject& p) { return ProjectErrorCall(p, "DELETE", "/logging", std::nullopt); }

}  // namespace sylvane::sdk::tolk
