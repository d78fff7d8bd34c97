#pragma once

// The credentials configuration: which kind to build (Type) and what it
// needs. A plain record (no locking); the text form writes every key (absent
// fields as null) but never the access key secret, security token or bearer
// token.

#include <cstdint>
#include <optional>
#include <string>

namespace sylvane::sdk::credentials {

struct Config {
  std::optional<std::string> Type;
  std::optional<std::string> AccessKeyId;
  std::optional<std::string> AccessKeySecret;
  std::optional<std::string> OIDCProviderArn;
  std::optional<std::string> OIDCTokenFilePath;
  std::optional<std::string> RoleArn;
  std::optional<std::string> RoleSessionName;
  std::optional<std::string> PublicKeyId;
  std::optional<std::string> RoleName;
  std::optional<std::int64_t> SessionExpiration;  // seconds
  std::optional<std::string> PrivateKeyFile;
  std::optional<std::string> BearerToken;
  std::optional<std::string> SecurityToken;
  std::optional<std::int64_t> RoleSessionExpiration;  // seconds; key keeps its historic spelling
  std::optional<std::string> Policy;
  std::optional<std::string> Host;
  std::optional<std::int64_t> Timeout;         // seconds, whole request
  std::optional<std::int64_t> ConnectTimeout;  // seconds
  std::optional<std::string> Proxy;
  std::optional<double> InAdvanceScale;
  std::optional<std::string> Url;
  std::optional<std::string> STSEndpoint;
  std::optional<std::string> ExternalId;

  Config& SetType(std::string v) {
    Type = std::move(v);
    return *this;
  }
  Config& SetAccessKeyId(std::string v) {
    AccessKeyId = std::move(v);
    return *this;
  }
  Config& SetAccessKeySecret(std::string v) {
    AccessKeySecret = std::move(v);
    return *this;
  }
  Config& SetOIDCProviderArn(std::string v) {
    OIDCProviderArn = std::move(v);
    return *this;
  }
  Config& SetOIDCTokenFilePath(std::string v) {
    OIDCTokenFilePath = std::move(v);
    return *this;
  }
  Config& SetRoleArn(std::string v) {
    RoleArn = std::move(v);
    return *this;
  }
  Config& SetRoleSessionName(std::string v) {
    RoleSessionName = std::move(v);
    return *this;
  }
  Config& SetPublicKeyId(std::string v) {
    PublicKeyId = std::move(v);
    return *this;
  }
  Config& SetRoleName(std::string v) {
    RoleName = std::move(v);
    return *this;
  }
  Config& SetSessionExpiration(std::int64_t v) {
    SessionExpiration = v;
    return *this;
  }
  Config& SetPrivateKeyFile(std::string v) {
    PrivateKeyFile = std::move(v);
    return *this;
  }
  Config& SetBearerToken(std::string v) {
    BearerToken = std::move(v);
    return *this;
  }
  Config& SetSecurityToken(std::string v) {
    SecurityToken = std::move(v);
    return *this;
  }
  Config& SetRoleSessionExpiration(std::int64_t v) {
    RoleSessionExpiration = v;
    return *this;
  }
  Config& SetPolicy(std::string v) {
    Policy = std::move(v);
    return *this;
  }
  Config& SetHost(std::string v) {
    Host = std::move(v);
    return *this;
  }
  Config& SetTimeout(std::int64_t v) {
    Timeout = v;
    return *this;
  }
  Config& SetConnectTimeout(std::int64_t v) {
    ConnectTimeout = v;
    return *this;
  }
  Config& SetProxy(std::string v) {
    Proxy = std::move(v);
    return *this;
  }
  // An empty URL takes CORVANE_CLOUD_CREDENTIALS_URI instead.
  Config& SetURLCredential(std::string v);
  Config& SetSTSEndpoint(std::string v) {
    STSEndpoint = std::move(v);
    return *this;
  }

  std::string String() const;
  std::string GoString() const { return String(); }
};

}  // namespace sylvane::sdk::credentials
