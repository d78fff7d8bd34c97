#pragma once

// Alert jobs of a project over the management request convention: create,
// update, read and list with the Alert record (alert.records), the forms
// that carry the alert as ready JSON text, delete, enable, disable, and
// publish an event. Failures come back as `request` of the Client returned
// them; reads return what decoded beside the decoding error.

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/alert.h"
#include "sylvane/sdk/tolk-client/client.h"

namespace sylvane::sdk::tolk {

[[nodiscard]] clienterror::Error CreateAlert(const Client& c, const std::string& project, const Alert& alert);
// The path name is the record's Name.
[[nodiscard]] clienterror::Error UpdateAlert(const Client& c, const std::string& project, const Alert& alert);
[[nodiscard]] clienterror::Error GetAlert(const Client& c, const std::string& project, const std::string& name,
                                          Alert& out);
struct AlertPage {
  std::vector<Alert> alerts;  // "results"
  std::int64_t total = 0;
  std::int64_t count = 0;
};
[[nodiscard]] clienterror::Error ListAlert(const Client& c, const std::string& project, const std::string& name_filter,
                                           const std::string& resource_provider, int offset, int size, AlertPage& out);

[[nodiscard]] clienterror::Error CreateAlertString(const Client& c, const std::string& project,
                                                   const std::string& alert_json);
[[nodiscard]] clienterror::Error UpdateAlertString(const Client& c, const std::string& project, const std::string& name,
                                                   const std::string& alert_json);
[[nodiscard]] clienterror::Error DeleteAlert(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error EnableAlert(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error DisableAlert(const Client& c, const std::string& project, const std::string& name);
// The reply body as it came.
Result<std::string> GetAlertString(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error PublishAlertEvent(const Client& c, const std::string& project,
                                                   const std::string& event);

// The path and query of the alert listing, in its fixed order: jobName,
// jobType=Alert, offset, resourceProvider (only when set), size.
std::string ListAlertPath(const std::string& name_filter, const std::string& resource_provider, int offset, int size);

}  // namespace sylvane::sdk::tolk
