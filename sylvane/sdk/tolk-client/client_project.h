#pragma once

// The Client's project calls: create, change, read, list, check and delete
// projects through the retried project request (a fresh handle per call).
// Create, update and delete return request failures unchanged; read and the
// listings pass them through NewClientError; the check answers false without
// error only for "ProjectNotExist".

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_project.h"

namespace sylvane::sdk::tolk {

Result<LogProject> CreateProject(const Client& c, const std::string& name, const std::string& description);
Result<LogProject> UpdateProject(const Client& c, const std::string& name, const std::string& description);
// The handle with the seven project fields of the reply; a reply that does
// not decode gives the handle and a client error.
struct ProjectWithError {
  LogProject project;
  clienterror::Error decode_error;
};
Result<ProjectWithError> GetProject(const Client& c, const std::string& name);
Result<std::vector<std::string>> ListProject(const Client& c);
struct ProjectPage {
  std::vector<LogProject> projects;
  std::int64_t count = 0;
  std::int64_t total = 0;
};
Result<ProjectPage> ListProjectV2(const Client& c, int offset, int size);
Result<bool> CheckProjectExist(const Client& c, const std::string& name);
[[nodiscard]] clienterror::Error DeleteProject(const Client& c, const std::string& name);

}  // namespace sylvane::sdk::tolk
