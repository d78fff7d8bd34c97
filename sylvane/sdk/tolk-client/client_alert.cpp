#include "sylvane/sdk/tolk-client/client_alert.h"

#include <string>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"

namespace sylvane::sdk::tolk {
namespace {

clienterror::Error AlertCall(const Client& c, const std::string& project, const std::string& method,
                             const std::string& path, const std::optional<std::string>& body) {
  auto r = ManagementRequest(c, project, method, path, body);
  return r ? clienterror::Error() : r.error();
}

}  // namespace

clienterror::Error CreateAlertString(const Client& c, const std::string& project, const std::string& alert_json) {
  return AlertCall(c, project, "POST", "/jobs", alert_json);
}

clienterror::Error UpdateAlertString(const Client& c, const std::string& project, const std::string& name,
                                     const std::string& alert_json) {
  return AlertCall(c, project, "PUT", "/jobs/" + EscapeName(name), alert_json);
}

clienterror::Error DeleteAlert(const Client& c, const std::string& project, const std::string& name) {
  return AlertCall(c, project, "DELETE", "/jobs/" + EscapeName(name), std::nullopt);
}

clienterror::Error EnableAlert(const Client& c, const std::string& project, const std::string& name) {
  return AlertCall(c, project, "PUT", "/jobs/" + EscapeName(name) + "?action=enable", std::nullopt);
}

clienterror::Error DisableAlert(const Client& c, const std::string& project, const std::string& name) {
  return AlertCall(c, project, "PUT", "/jobs/" + EscapeName(name) + "?action=disable", std::nullopt);
}

Result<std::string> GetAlertString(const Client& c, const std::string& project, const std::string& name) {
  SYLVANE_TRY(auto reply, ManagementRequest(c, project, "GET", "/jobs/" + EscapeName(name), std::nullopt));
  return std::move(reply.body);
}

clienterror::Error PublishAlertEvent(const Client& c, const std::string& project, const std::string& event) {
  return AlertCall(c, project, "POST", "/event/alerthub?type=raw", event);
}

std::string ListAlertPath(const std::string& name_filter, const std::string& resource_provider, int offset, int size) {
  std::string q = "/jobs?jobName=" + kettu::FormEscape(name_filter) + "&jobType=Alert&offset=" + std::to_string(offset);
  if (!resource_provider.empty()) q += "&resourceProvider=" + kettu::FormEscape(resource_provider);
  return q + "&size=" + std::to_string(size);
}

}  // namespace sylvane::sdk::tolk
