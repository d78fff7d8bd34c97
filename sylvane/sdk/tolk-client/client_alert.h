#pragma once

// Alert jobs of a project over the management request convention, the
// forms that carry the alert as ready JSON text or need no record: create
// and update from text, delete, enable, disable, read as text, and publish
// an event. Failures come back as `request` of the Client returned them.

#include <string>

#include "sylvane/sdk/tolk-client/client.h"

namespace sylvane::sdk::tolk {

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
