#include "sylvane/sdk/tolk-client/client_dashboard.h"

#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::string ChartsPath(const std::string& dashboard) { return "/dashboards/" + EscapeName(dashboard) + "/charts"; }

clienterror::Error BoardList(const Client& c, const std::string& project, const std::string& filter, int offset,
                             int size, bool v2, DashboardPage& out) {
  out = {};
  const HeaderMap extra{{"dashboardName", filter}, {"offset", std::to_string(offset)}, {"size", std::to_string(size)}};
  auto r = ManagementRequest(c, project, "GET", "/dashboards", std::nullopt, extra);
  if (!r) return r.error();
  DashboardListReply reply;
  auto err = DecodeTolk(r->body, reply);
  out.names = std::move(reply.Dashboards);
  if (v2) out.items = std::move(reply.DashboardItems);
  out.count = reply.Count;
  out.total = reply.Total;
  return err;
}

}  // namespace

clienterror::Error CreateChart(const Client& c, const std::string& project, const std::string& dashboard, Chart chart) {
  return ManagementRecordCall(c, project, "POST", ChartsPath(dashboard), chart);
}

clienterror::Error UpdateChart(const Client& c, const std::string& project, const std::string& dashboard, Chart chart) {
  return ManagementRecordCall(c, project, "PUT", ChartsPath(dashboard), chart);
}

clienterror::Error DeleteChart(const Client& c, const std::string& project, const std::string& dashboard,
                               const std::string& chart) {
  return ManagementCall(c, project, "DELETE", ChartsPath(dashboard) + "/" + EscapeName(chart), std::nullopt);
}

clienterror::Error GetChart(const Client& c, const std::string& project, const std::string& dashboard,
                            const std::string& chart, Chart& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", ChartsPath(dashboard) + "/" + EscapeName(chart), std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

clienterror::Error CreateDashboard(const Client& c, const std::string& project, Dashboard dashboard) {
  return ManagementRecordCall(c, project, "POST", "/dashboards", dashboard);
}

clienterror::Error CreateDashboardString(const Client& c, const std::string& project,
                                         const std::string& dashboard_json) {
  return ManagementCall(c, project, "POST", "/dashboards", dashboard_json);
}

clienterror::Error UpdateDashboard(const Client& c, const std::string& project, Dashboard dashboard) {
  return ManagementRecordCall(c, project, "PUT", "/dashboards/" + EscapeName(dashboard.DashboardName), dashboard);
}

clienterror::Error UpdateDashboardString(const Client& c, const std::string& project, const std::string& name,
                                         const std::string& dashboard_json) {
  return ManagementCall(c, project, "PUT", "/dashboards/" + EscapeName(name), dashboard_json);
}

clienterror::Error DeleteDashboard(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", "/dashboards/" + EscapeName(name), std::nullopt);
}

clienterror::Error GetDashboard(const Client& c, const std::string& project, const std::string& name, Dashboard& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", "/dashboards/" + EscapeName(name), std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

Result<std::string> GetDashboardString(const Client& c, const std::string& project, const std::string& name) {
  SYLVANE_TRY(auto reply, ManagementRequest(c, project, "GET", "/dashboards/" + EscapeName(name), std::nullopt));
  return std::move(reply.body);
}

clienterror::Error ListDashboard(const Client& c, const std::string& project, const std::string& name_filter,
                                 int offset, int size, DashboardPage& out) {
  return BoardList(c, project, name_filter, offset, size, false, out);
}

clienterror::Error ListDashboardV2(const Client& c, const std::string& project, const std::string& name_filter,
                                   int offset, int size, DashboardPage& out) {
  return BoardList(c, project, name_filter, offset, size, true, out);
}

}  // namespace sylvane::sdk::tolk
