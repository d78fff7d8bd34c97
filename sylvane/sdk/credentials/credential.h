#pragma once

// The credential through which the drive API client authorises its calls,
// and the value record it hands out. Implementations must be thread-safe:
// one credential is shared by every worker of a client. Kinds of this package
// answer a value they do not hold with a present empty text; callers treat
// absent and empty alike.

#include <memory>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::credentials {

// Five optional texts; the text form leaves out the secret, the security
// token and the bearer token.
struct CredentialModel {
  std::optional<std::string> AccessKeyId;
  std::optional<std::string> AccessKeySecret;
  std::optional<std::string> SecurityToken;
  std::optional<std::string> BearerToken;
  std::optional<std::string> Type;

  CredentialModel& SetAccessKeyId(std::string v) {
    AccessKeyId = std::move(v);
    return *this;
  }
  CredentialModel& SetAccessKeySecret(std::string v) {
    AccessKeySecret = std::move(v);
    return *this;
  }
  CredentialModel& SetSecurityToken(std::string v) {
    SecurityToken = std::move(v);
    return *this;
  }
  CredentialModel& SetBearerToken(std::string v) {
    BearerToken = std::move(v);
    return *this;
  }
  CredentialModel& SetType(std::string v) {
    Type = std::move(v);
    return *this;
  }

  // JSON indented by three blanks: "accessKeyId" and "type" only.
  std::string String() const;
  std::string GoString() const { return String(); }
};

class Credential {
 public:
  virtual ~Credential() = default;
  virtual clienterror::Result<std::optional<std::string>> GetAccessKeyId() = 0;
  virtual clienterror::Result<std::optional<std::string>> GetAccessKeySecret() = 0;
  virtual std::optional<std::string> GetBearerToken() = 0;
  virtual clienterror::Result<CredentialModel> GetCredential() = 0;
  virtual clienterror::Result<std::optional<std::string>> GetSecurityToken() = 0;
  virtual std::optional<std::string> GetType() = 0;
};

}  // namespace sylvane::sdk::credentials
