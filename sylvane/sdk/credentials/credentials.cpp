#include "sylvane/sdk/credentials/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sylvane/sdk/credentials/file_read.h"
#include "sylvane/sdk/credentials/provider.h"
#include "sylvane/sdk/kettu/json.h"

namespace sylvane::sdk::credentials {
namespace {

const char kInvalidTypeMessage[] =
    "Invalid type option, support: access_key, sts, drav_nolp_role, nolp_role_arn, rsa_key_pair";

bool CredNonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

clienterror::Error CredCheck(const std::optional<std::string>& v, const char* message) {
  return CredNonEmpty(v) ? clienterror::Error() : clienterror::Plain(message);
}

// The key file without its PEM marker lines, every other line followed by
// "\n"; a line longer than 64 KiB ends the reading.
clienterror::Result<std::string> CredReadKeyFile(const std::string& path) {
  auto text = ReadCredentialFile(path);
  if (!text) {
    return std::unexpected(
        clienterror::Plain("InvalidPath: Can not open PrivateKeyFile, err is " + text.error().Text()));
  }
  std::string key;
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto nl = text->find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string line = text->substr(pos, last ? std::string::npos : nl - pos);
    if (line.size() > 64 * 1024) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("----")) key += line + "\n";
    if (last) break;
    pos = nl + 1;
  }
  return key;
}

Runtime CredFullRuntime(const Config& c, bool with_sts) {
  Runtime r;
  r.ReadTimeout = c.Timeout.value_or(0);
  r.ConnectTimeout = c.ConnectTimeout.value_or(0);
  r.Proxy = c.Proxy.value_or("");
  r.Host = c.Host.value_or("");
  if (with_sts) r.STSEndpoint = c.STSEndpoint.value_or("");
  return r;
}

void CredWriteOptional(kettu::JsonWriter& w, const char* key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void CredWriteOptional(kettu::JsonWriter& w, const char* key, const std::optional<std::int64_t>& v) {
  w.Key(key);
  if (v) {
    w.NumberLiteral(std::to_string(*v));
  } else {
    w.Null();
  }
}

}  // namespace

std::string CredentialModel::String() const {
  kettu::JsonWriter w({.escape_html = false, .indent = 3});
  w.BeginObject();
  if (AccessKeyId) {
    w.Key("accessKeyId");
    w.String(*AccessKeyId);
  }
  if (Type) {
    w.Key("type");
    w.String(*Type);
  }
  w.EndObject();
  return w.ok() ? std::move(w).Take() : std::string();
}

Config& Config::SetURLCredential(std::string v) {
  if (v.empty()) {
    const char* env = std::getenv("CORVANE_CLOUD_CREDENTIALS_URI");
    v = env ? env : "";
  }
  Url = std::move(v);
  return *this;
}

std::string Config::String() const {
  kettu::JsonWriter w({.escape_html = false, .indent = 3});
  w.BeginObject();
  CredWriteOptional(w, "type", Type);
  CredWriteOptional(w, "access_key_id", AccessKeyId);
  CredWriteOptional(w, "oidc_provider_arn", OIDCProviderArn);
  CredWriteOptional(w, "oidc_token", OIDCTokenFilePath);
  CredWriteOptional(w, "role_arn", RoleArn);
  CredWriteOptional(w, "role_session_name", RoleSessionName);
  CredWriteOptional(w, "public_key_id", PublicKeyId);
  CredWriteOptional(w, "role_name", RoleName);
  CredWriteOptional(w, "session_expiration", SessionExpiration);
  CredWriteOptional(w, "private_key_file", PrivateKeyFile);
  CredWriteOptional(w, "role_session_expiratioon", RoleSessionExpiration);  // keep this spelling
  CredWriteOptional(w, "policy", Policy);
  CredWriteOptional(w, "host", Host);
  CredWriteOptional(w, "timeout", Timeout);
  CredWriteOptional(w, "connect_timeout", ConnectTimeout);
  CredWriteOptional(w, "proxy", Proxy);
  w.Key("inAdvanceScale");
  if (InAdvanceScale) {
    w.Value(kettu::Json(*InAdvanceScale));
  } else {
    w.Null();
  }
  CredWriteOptional(w, "url", Url);
  CredWriteOptional(w, "sts_endpoint", STSEndpoint);
  CredWriteOptional(w, "external_id", ExternalId);
  w.EndObject();
  return w.ok() ? std::move(w).Take() : std::string();
}

clienterror::Result<CredentialModel> AccessKeyCredential::GetCredential() {
  return CredentialModel().SetAccessKeyId(id_).SetAccessKeySecret(secret_).SetType("access_key");
}

clienterror::Result<CredentialModel> StsTokenCredential::GetCredential() {
  return CredentialModel().SetAccessKeyId(id_).SetAccessKeySecret(secret_).SetSecurityToken(token_).SetType("sts");
}

clienterror::Result<CredentialModel> BearerTokenCredential::GetCredential() {
  return CredentialModel().SetBearerToken(token_).SetType("bearer");
}

clienterror::Result<std::shared_ptr<Credential>> NewCredential(const std::optional<Config>& config) {
  if (!config) {
    SYLVANE_TRY(Config found, DefaultChain().Resolve());
    return NewCredential(found);
  }
  const Config& c = *config;
  const std::string type = c.Type.value_or("");
  if (type == "access_key") {
    if (auto e = CredCheck(c.AccessKeyId, "AccessKeyId cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.AccessKeySecret, "AccessKeySecret cannot be empty")) return std::unexpected(e);
    return std::make_shared<AccessKeyCredential>(*c.AccessKeyId, *c.AccessKeySecret);
  }
  if (type == "sts") {
    if (auto e = CredCheck(c.AccessKeyId, "AccessKeyId cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.AccessKeySecret, "AccessKeySecret cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.SecurityToken, "SecurityToken cannot be empty")) return std::unexpected(e);
    return std::make_shared<StsTokenCredential>(*c.AccessKeyId, *c.AccessKeySecret, *c.SecurityToken);
  }
  if (type == "bearer") {
    if (auto e = CredCheck(c.BearerToken, "BearerToken cannot be empty")) return std::unexpected(e);
    return std::make_shared<BearerTokenCredential>(*c.BearerToken);
  }
  if (type == "drav_nolp_role") {
    double scale = 0;
    if (c.InAdvanceScale && *c.InAdvanceScale > 0 && *c.InAdvanceScale < 1) scale = *c.InAdvanceScale;
    return std::make_shared<DravNOLPRoleCredential>(c.RoleName.value_or(""), CredFullRuntime(c, false), scale);
  }
  if (type == "nolp_role_arn") {
    if (auto e = CredCheck(c.AccessKeySecret, "AccessKeySecret cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.RoleArn, "RoleArn cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.RoleSessionName, "RoleSessionName cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.AccessKeyId, "AccessKeyId cannot be empty")) return std::unexpected(e);
    RoleArnSettings s{*c.AccessKeyId,
                      *c.AccessKeySecret,
                      *c.RoleArn,
                      *c.RoleSessionName,
                      c.RoleSessionExpiration.value_or(0),
                      c.Policy.value_or(""),
                      c.ExternalId.value_or("")};
    return std::make_shared<NOLPRoleArnCredential>(std::move(s), CredFullRuntime(c, true));
  }
  if (type == "rsa_key_pair") {
    if (auto e = CredCheck(c.PrivateKeyFile, "PrivateKeyFile cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.PublicKeyId, "PublicKeyId cannot be empty")) return std::unexpected(e);
    SYLVANE_TRY(std::string key, CredReadKeyFile(*c.PrivateKeyFile));
    return std::make_shared<RsaKeyPairCredential>(std::move(key), *c.PublicKeyId, c.SessionExpiration.value_or(0),
                                                  CredFullRuntime(c, true));
  }
  if (type == "oidc_role_arn") {
    if (auto e = CredCheck(c.RoleArn, "RoleArn cannot be empty")) return std::unexpected(e);
    if (auto e = CredCheck(c.OIDCProviderArn, "OIDCProviderArn cannot be empty")) return std::unexpected(e);
    OIDCSettings s{c.AccessKeyId.value_or(""),
                   c.AccessKeySecret.value_or(""),
                   *c.RoleArn,
                   *c.OIDCProviderArn,
                   c.OIDCTokenFilePath.value_or(""),
                   c.Policy.value_or(""),
                   c.RoleSessionName.value_or(""),
                   c.RoleSessionExpiration.value_or(0)};
    return std::make_shared<OIDCCredential>(std::move(s), CredFullRuntime(c, true));
  }
  if (type == "credentials_uri") {
    std::string url = c.Url.value_or("");
    if (url.empty()) {
      const char* env = std::getenv("CORVANE_CLOUD_CREDENTIALS_URI");
      url = env ? env : "";
    }
    return std::make_shared<URLCredential>(std::move(url));
  }
  return std::unexpected(clienterror::Plain(kInvalidTypeMessage));
}

}  // namespace sylvane::sdk::credentials
