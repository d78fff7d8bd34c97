#pragma once

// The short-lived credentials with which logs, traces and metrics are
// shipped to the log service, and the source that telemetry asks for them.
// Implementations must be thread-safe: telemetry's refresh task calls
// GetCredential while other threads change the source.

#include <map>
#include <optional>
#include <string>

#include "sylvane/common/runtime/timetext.h"

namespace sylvane::tolk {

struct TOLKCredential {
  std::string project, instance, logStore;
  std::string accessKeyID, accessKeySecret, securityToken;  // never logged
  std::string endpoint;
  runtime::Time expiration;
  std::map<std::string, std::string> requestMeta;  // request headers to send
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // None when no credential can be had now; never fails otherwise.
  virtual std::optional<TOLKCredential> GetCredential() = 0;
};

}  // namespace sylvane::tolk
