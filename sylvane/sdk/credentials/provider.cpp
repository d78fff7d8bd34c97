#include "sylvane/sdk/credentials/provider.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "sylvane/sdk/credentials/file_read.h"

namespace sylvane::sdk::credentials {
namespace {

const char kProviderInvalidType[] =
    "Invalid type option, support: access_key, sts, drav_nolp_role, nolp_role_arn, rsa_key_pair";

// A variable counts as set when it exists, also with an empty value.
std::optional<std::string> ProviderEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

clienterror::Error ProviderFail(std::string text) { return clienterror::Plain(std::move(text)); }

// Sections of an INI file in order, each with its keys.
struct ProviderIniFile {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> sections;
};

int ProviderIniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* file = static_cast<ProviderIniFile*>(user);
  if (file->sections.empty() || file->sections.back().first != section) {
    file->sections.emplace_back(section, std::map<std::string, std::string>{});
  }
  if (name != nullptr) file->sections.back().second[name] = value ? value : "";
  return 1;
}

clienterror::Result<ProviderIniFile> ProviderLoadIni(const std::string& path) {
  auto text = ReadCredentialFile(path);
  if (!text) return std::unexpected(ProviderFail("ERROR: Can not open file " + text.error().Text()));
  ProviderIniFile file;
  const int rc = ini_parse_string(text->c_str(), &ProviderIniHandler, &file);
  if (rc != 0) {
    return std::unexpected(
        ProviderFail("ERROR: Can not open file " + path + ": syntax error on line " + std::to_string(rc)));
  }
  return file;
}

// Reads required keys in order: missing, then empty.
class ProviderSection {
 public:
  ProviderSection(const std::map<std::string, std::string>& keys, std::string type)
      : keys_(keys), type_(std::move(type)) {}

  clienterror::Result<std::string> Required(const std::string& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      return std::unexpected(ProviderFail("Missing required " + key + " option in profile for " + type_));
    }
    if (it->second.empty()) return std::unexpected(ProviderFail(key + " cannot be empty"));
    return it->second;
  }
  std::optional<std::string> Optional(const std::string& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  // An optional integer; nullopt when absent, an error when not an integer.
  clienterror::Result<std::optional<std::int64_t>> OptionalInt(const std::string& key,
                                                               const std::string& message) const {
    auto v = Optional(key);
    if (!v) return std::optional<std::int64_t>();
    const std::string& t = *v;
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size() || t.size() - i > 18) return std::unexpected(ProviderFail(message));
    std::int64_t n = 0;
    for (std::size_t k = i; k < t.size(); ++k) {
      if (t[k] < '0' || t[k] > '9') return std::unexpected(ProviderFail(message));
      n = n * 10 + (t[k] - '0');
    }
    return std::optional<std::int64_t>(t[0] == '-' ? -n : n);
  }

 private:
  const std::map<std::string, std::string>& keys_;
  std::string type_;
};

clienterror::Error ProviderSetRuntime(const ProviderSection& s, Config& c) {
  if (auto proxy = s.Optional("proxy")) c.Proxy = *proxy;
  auto connect = s.OptionalInt("connect_timeout", "Please set connect_timeout with an int value");
  if (!connect) return connect.error();
  if (*connect) c.ConnectTimeout = **connect;
  auto timeout = s.OptionalInt("timeout", "Please set timeout with an int value");
  if (!timeout) return timeout.error();
  if (*timeout) c.Timeout = **timeout;
  if (auto host = s.Optional("host")) c.Host = *host;
  return {};
}

}  // namespace

clienterror::Result<std::optional<Config>> EnvProvider::Resolve() const {
  auto id = ProviderEnv("CORVANE_CLOUD_ACCESS_KEY_ID");
  if (!id || id->empty()) id = ProviderEnv("CORVANE_CLOUD_ACCESS_KEY_Id");
  const auto secret = ProviderEnv("CORVANE_CLOUD_ACCESS_KEY_SECRET");
  if (!id || !secret) return std::optional<Config>();
  if (id->empty()) {
    return std::unexpected(ProviderFail("CORVANE_CLOUD_ACCESS_KEY_ID or CORVANE_CLOUD_ACCESS_KEY_Id cannot be empty"));
  }
  if (secret->empty()) return std::unexpected(ProviderFail("CORVANE_CLOUD_ACCESS_KEY_SECRET cannot be empty"));
  return std::optional<Config>(Config().SetType("access_key").SetAccessKeyId(*id).SetAccessKeySecret(*secret));
}

clienterror::Result<std::optional<Config>> OidcCredentialsProvider::Resolve() const {
  const auto role = ProviderEnv("CORVANE_CLOUD_ROLE_ARN");
  const auto provider = ProviderEnv("CORVANE_CLOUD_OIDC_PROVIDER_ARN");
  const auto token_file = ProviderEnv("CORVANE_CLOUD_OIDC_TOKEN_FILE");
  if (!role || !provider || !token_file) return std::optional<Config>();
  Config c;
  c.SetType("oidc_role_arn").SetRoleArn(*role).SetOIDCProviderArn(*provider).SetOIDCTokenFilePath(*token_file);
  c.SetRoleSessionName(ProviderEnv("CORVANE_CLOUD_ROLE_SESSION_NAME").value_or("defaultSessionName"));
  return std::optional<Config>(std::move(c));
}

clienterror::Result<std::optional<Config>> ProfileProvider::Resolve() const {
  std::string path;
  if (auto file = ProviderEnv("CORVANE_CLOUD_CREDENTIALS_FILE")) {
    if (file->empty()) return std::unexpected(ProviderFail("CORVANE_CLOUD_CREDENTIALS_FILE cannot be empty"));
    path = *file;
  } else {
    const std::string home = ProviderEnv("HOME").value_or("");
    if (home.empty()) return std::unexpected(ProviderFail("The default credential file path is invalid"));
    path = home + "/.corvanecloud/credentials";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::optional<Config>();
  }
  SYLVANE_TRY(ProviderIniFile ini, ProviderLoadIni(path));
  const std::map<std::string, std::string>* keys = nullptr;
  for (const auto& [name, section_keys] : ini.sections) {
    if (name == profile_) {
      keys = &section_keys;
      break;
    }
  }
  if (keys == nullptr) {
    return std::unexpected(ProviderFail("ERROR: Can not load section section '" + profile_ + "' does not exist"));
  }
  auto type_it = keys->find("type");
  if (type_it == keys->end()) {
    return std::unexpected(
        ProviderFail("Missing required type option key 'type' not exists in section '" + profile_ + "'"));
  }
  const std::string type = type_it->second;
  ProviderSection s(*keys, type);
  Config c;
  c.SetType(type);
  if (type == "access_key" || type == "sts") {
    SYLVANE_TRY(std::string id, s.Required("access_key_id"));
    SYLVANE_TRY(std::string secret, s.Required("access_key_secret"));
    c.SetAccessKeyId(id).SetAccessKeySecret(secret);
    if (type == "sts") {
      SYLVANE_TRY(std::string token, s.Required("security_token"));
      c.SetSecurityToken(token);
    }
    return std::optional<Config>(std::move(c));
  }
  if (type == "bearer") {
    SYLVANE_TRY(std::string token, s.Required("bearer_token"));
    c.SetBearerToken(token);
    return std::optional<Config>(std::move(c));
  }
  if (type == "drav_nolp_role") {
    if (auto role = s.Optional("role_name")) c.SetRoleName(*role);
  } else if (type == "nolp_role_arn") {
    SYLVANE_TRY(std::string id, s.Required("access_key_id"));
    SYLVANE_TRY(std::string secret, s.Required("access_key_secret"));
    SYLVANE_TRY(std::string role, s.Required("role_arn"));
    SYLVANE_TRY(std::string session, s.Required("role_session_name"));
    SYLVANE_TRY(auto expiration, s.OptionalInt("role_session_expiration", "role_session_expiration must be an int"));
    c.SetAccessKeyId(id).SetAccessKeySecret(secret).SetRoleArn(role).SetRoleSessionName(session);
    c.SetRoleSessionExpiration(expiration.value_or(0));
  } else if (type == "rsa_key_pair") {
    SYLVANE_TRY(std::string key_id, s.Required("public_key_id"));
    SYLVANE_TRY(std::string key_file, s.Required("private_key_file"));
    SYLVANE_TRY(auto expiration, s.OptionalInt("session_expiration", "session_expiration must be an int"));
    c.SetPublicKeyId(key_id).SetPrivateKeyFile(key_file).SetSessionExpiration(expiration.value_or(0));
  } else {
    return std::unexpected(ProviderFail(kProviderInvalidType));
  }
  if (auto err = ProviderSetRuntime(s, c)) return std::unexpected(err);
  return std::optional<Config>(std::move(c));
}

clienterror::Result<std::optional<Config>> InstanceCredentialsProvider::Resolve() const {
  auto role = ProviderEnv("CORVANE_CLOUD_DRAV_METADATA");
  if (!role) return std::optional<Config>();
  return std::optional<Config>(Config().SetType("drav_nolp_role").SetRoleName(*role));
}

clienterror::Result<Config> ProviderChain::Resolve() const {
  for (const auto& p : providers_) {
    SYLVANE_TRY(std::optional<Config> found, p->Resolve());
    if (found) return *found;
  }
  return std::unexpected(ProviderFail("No credential found"));
}

const ProviderChain& DefaultChain() {
  static const ProviderChain chain({std::make_shared<EnvProvider>(), std::make_shared<OidcCredentialsProvider>(),
                                    std::make_shared<ProfileProvider>("default"),
                                    std::make_shared<InstanceCredentialsProvider>()});
  return chain;
}

}  // namespace sylvane::sdk::credentials
