#include "sylvane/sdk/tolk-client/client_alert.h"

#include <string>
#include <utility>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {

// Eight members in ascending key order; the two service times never go out.
void WriteTolk(JsonWriter& w, const Alert& v) {
  w.Begin().Key("configuration");
  if (v.Configuration) {
    WriteTolk(w, *v.Configuration);
  } else {
    w.Null();
  }
  w.Key("description").Text(v.Description).Key("displayName").Text(v.DisplayName).Key("name").Text(v.Name);
  w.Key("schedule");
  if (v.Schedule) {
    WriteTolk(w, *v.Schedule);
  } else {
    w.Null();
  }
  w.Key("state").Text(v.State).Key("status").Text(v.Status).Key("type").Text("Alert").End();
}

clienterror::Error CreateAlert(const Client& c, const std::string& project, const Alert& alert) {
  return ManagementRecordCall(c, project, "POST", "/jobs", alert);
}

clienterror::Error UpdateAlert(const Client& c, const std::string& project, const Alert& alert) {
  return ManagementRecordCall(c, project, "PUT", JobPath(alert.Name), alert);
}

clienterror::Error GetAlert(const Client& c, const std::string& project, const std::string& name, Alert& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", JobPath(name), std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

clienterror::Error ListAlert(const Client& c, const std::string& project, const std::string& name_filter,
                             const std::string& resource_provider, int offset, int size, AlertPage& out) {
  out = {};
  auto r =
      ManagementRequest(c, project, "GET", ListAlertPath(name_filter, resource_provider, offset, size), std::nullopt);
  if (!r) return r.error();
  AlertList list;
  auto err = DecodeTolk(r->body, list);
  out.alerts = std::move(list.Results);
  out.total = list.Total;
  out.count = list.Count;
  return err;
}

clienterror::Error CreateAlertString(const Client& c, const std::string& project, const std::string& alert_json) {
  return ManagementCall(c, project, "POST", "/jobs", alert_json);
}

clienterror::Error UpdateAlertString(const Client& c, const std::string& project, const std::string& name,
                                     const std::string& alert_json) {
  return ManagementCall(c, project, "PUT", JobPath(name), alert_json);
}

clienterror::Error DeleteAlert(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", JobPath(name), std::nullopt);
}

clienterror::Error EnableAlert(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "PUT", JobPath(name) + "?action=enable", std::nullopt);
}

clienterror::Error DisableAlert(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "PUT", JobPath(name) + "?action=disable", std::nullopt);
}

Result<std::string> GetAlertString(const Client& c, const std::string& project, const std::string& name) {
  SYLVANE_TRY(auto reply, ManagementRequest(c, project, "GET", JobPath(name), std::nullopt));
  return std::move(reply.body);
}

clienterror::Error PublishAlertEvent(const Client& c, const std::string& project, const std::string& event) {
  return ManagementCall(c, project, "POST", "/event/alerthub?type=raw", event);
}

std::string ListAlertPath(const std::string& name_filter, const std::string& resource_provider, int offset, int size) {
  std::string q = "/jobs?jobName=" + kettu::FormEscape(name_filter) + "&jobType=Alert&offset=" + std::to_string(offset);
  if (!resource_provider.empty()) q += "&resourceProvider=" + kettu::FormEscape(resource_provider);
  return q + "&size=" + std::to_string(size);
}

}  // namespace sylvane::sdk::tolk
