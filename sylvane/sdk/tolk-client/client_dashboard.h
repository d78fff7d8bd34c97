#pragma once

// Dashboards and their charts over the management request convention.
// Failures come back as `request` of the Client returned them; reads return
// what decoded beside a client error. The lists give their counters as
// count, then total. Any thread.
//
//   tolk::Dashboard d;
//   if (auto err = tolk::GetDashboard(client, "proj", "ops", d)) ...

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/dashboard.h"

namespace sylvane::sdk::tolk {

struct DashboardPage {
  std::vector<std::string> names;            // "dashboards"
  std::vector<ResponseDashboardItem> items;  // "dashboardItems" (V2 only)
  std::int64_t count = 0;
  std::int64_t total = 0;
};

[[nodiscard]] clienterror::Error CreateChart(const Client& c, const std::string& project, const std::string& dashboard,
                                             Chart chart);
[[nodiscard]] clienterror::Error UpdateChart(const Client& c, const std::string& project, const std::string& dashboard,
                                             Chart chart);
[[nodiscard]] clienterror::Error DeleteChart(const Client& c, const std::string& project, const std::string& dashboard,
                                             const std::string& chart);
[[nodiscard]] clienterror::Error GetChart(const Client& c, const std::string& project, const std::string& dashboard,
                                          const std::string& chart, Chart& out);
[[nodiscard]] clienterror::Error CreateDashboard(const Client& c, const std::string& project, Dashboard dashboard);
[[nodiscard]] clienterror::Error CreateDashboardString(const Client& c, const std::string& project,
                                                       const std::string& dashboard_json);
[[nodiscard]] clienterror::Error UpdateDashboard(const Client& c, const std::string& project, Dashboard dashboard);
[[nodiscard]] clienterror::Error UpdateDashboardString(const Client& c, const std::string& project,
                                                       const std::string& name, const std::string& dashboard_json);
[[nodiscard]] clienterror::Error DeleteDashboard(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error GetDashboard(const Client& c, const std::string& project, const std::string& name,
                                              Dashboard& out);
Result<std::string> GetDashboardString(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error ListDashboard(const Client& c, const std::string& project,
                                               const std::string& name_filter, int offset, int size,
                                               DashboardPage& out);
// As ListDashboard, also reading "dashboardItems".
[[nodiscard]] clienterror::Error ListDashboardV2(const Client& c, const std::string& project,
                                                 const std::string& name_filter, int offset, int size,
                                                 DashboardPage& out);

}  // namespace sylvane::sdk::tolk
