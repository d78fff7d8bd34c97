#pragma once

// The credential kinds and their factory. NewCredential builds a kind from a
// Config (or, given none, from the default chain of provider.h): the static
// kinds "access_key", "sts", "bearer", and the refreshing kinds
// "drav_nolp_role" (instance metadata), "nolp_role_arn" (AssumeRole),
// "oidc_role_arn" (AssumeRoleWithOIDC), "rsa_key_pair" (session access key)
// and "credentials_uri" (JSON from a URL). Refreshing kinds fetch a temporary
// credential on first use and again once 95 % of its validity has passed;
// one lock serialises the refresh test, the fetch and the reads, so a kind
// may be shared by any number of threads. Threads that waited for a fetch
// take its outcome, failure included; after a failed fetch the next one
// waits a back-off (1 s doubling to 60 s). Token requests are always
// bounded in time.
//
//   SYLVANE_TRY(auto cred, NewCredential(Config().SetType("bearer").SetBearerToken(t)));

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/credentials/config.h"
#include "sylvane/sdk/credentials/credential.h"
#include "sylvane/sdk/credentials/utils.h"
#include "sylvane/sdk/kettu/debug.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::credentials {

// Builds the kind named by config.Type; nullopt asks the default chain.
clienterror::Result<std::shared_ptr<Credential>> NewCredential(const std::optional<Config>& config);

// ---- static kinds ---------------------------------------------------------

class AccessKeyCredential final : public Credential {
 public:
  AccessKeyCredential(std::string id, std::string secret) : id_(std::move(id)), secret_(std::move(secret)) {}
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return id_; }
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override { return secret_; }
  std::optional<std::string> GetBearerToken() override { return ""; }
  clienterror::Result<CredentialModel> GetCredential() override;
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return std::string(); }
  std::optional<std::string> GetType() override { return "access_key"; }

 private:
  const std::string id_;
  const std::string secret_;
};

class StsTokenCredential final : public Credential {
 public:
  StsTokenCredential(std::string id, std::string secret, std::string token)
      : id_(std::move(id)), secret_(std::move(secret)), token_(std::move(token)) {}
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return id_; }
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override { return secret_; }
  std::optional<std::string> GetBearerToken() override { return ""; }
  clienterror::Result<CredentialModel> GetCredential() override;
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return token_; }
  std::optional<std::string> GetType() override { return "sts"; }

 private:
  const std::string id_;
  const std::string secret_;
  const std::string token_;
};

class BearerTokenCredential final : public Credential {
 public:
  explicit BearerTokenCredential(std::string token) : token_(std::move(token)) {}
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return std::string(); }
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override { return std::string(); }
  std::optional<std::string> GetBearerToken() override { return token_; }
  clienterror::Result<CredentialModel> GetCredential() override;
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return std::string(); }
  std::optional<std::string> GetType() override { return "bearer"; }

 private:
  const std::string token_;
};

// ---- refreshing kinds -----------------------------------------------------

// Request settings of the token requests; seconds, 0 = the package bound.
struct Runtime {
  std::int64_t ReadTimeout = 0;
  std::int64_t ConnectTimeout = 0;
  std::string Proxy;  // one proxy URL for every request; empty: none (never the environment)
  std::string Host;
  std::string STSEndpoint;
};

struct SessionCredential {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string SecurityToken;
};

// Shared machinery of the refreshing kinds: the updater fields, the last
// temporary credential and the lock around both.
class RefreshingCredential : public Credential {
 public:
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override;
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override;
  std::optional<std::string> GetBearerToken() override { return ""; }
  clienterror::Result<CredentialModel> GetCredential() override;
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override;

  // Time source of the refresh test and the back-off (tests use a fake
  // clock).
  void SetClock(std::shared_ptr<runtime::Clock> clock);

 protected:
  explicit RefreshingCredential(std::optional<Runtime> runtime, double in_advance_scale = 0);
  // Fetches and accepts a credential; called with the lock held.
  virtual clienterror::Error UpdateCredential() = 0;
  // Whether getters serve the old credential while a refresh fails and it
  // has not expired (instance role and credentials URI kinds).
  virtual bool ServesUnexpiredOnFailure() const { return false; }

  // Accepts a fetched credential: expiration "YYYY-MM-DDThh:mm:ssZ".
  clienterror::Error Accept(const std::string& id, const std::string& secret, const std::string& token,
                            const std::string& expiration);
  std::int64_t NowSeconds() const;
  const runtime::Clock& clock() const { return *clock_; }

  std::optional<Runtime> runtime_;

 private:
  bool NeedUpdate();
  // Fetches when due and not backing off; with the lock held. The error is
  // the outcome of the fetch made now or of the failed one still backed off.
  clienterror::Error Refresh();
  clienterror::Result<std::optional<std::string>> Read(std::string SessionCredential::*field);

  mutable std::mutex mu_;
  std::shared_ptr<runtime::Clock> clock_;
  std::int64_t credential_expiration_ = 0;
  std::int64_t last_update_timestamp_ = 0;
  double in_advance_scale_ = 0;
  std::optional<SessionCredential> session_;
  std::int64_t fetches_ = 0;
  // After a failed fetch: its error, served until retry_at_, and the pause
  // before the next one.
  clienterror::Error last_failure_;
  std::optional<runtime::SteadyTime> retry_at_;
  runtime::Duration backoff_{};
};

class DravNOLPRoleCredential final : public RefreshingCredential {
 public:
  DravNOLPRoleCredential(std::string role_name, std::optional<Runtime> runtime, double in_advance_scale)
      : RefreshingCredential(std::move(runtime), in_advance_scale), role_name_(std::move(role_name)) {}
  std::optional<std::string> GetType() override { return "drav_nolp_role"; }

 protected:
  clienterror::Error UpdateCredential() override;
  bool ServesUnexpiredOnFailure() const override { return true; }

 private:
  std::string role_name_;
};

struct RoleArnSettings {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string RoleArn;
  std::string RoleSessionName;
  std::int64_t RoleSessionExpiration = 0;
  std::string Policy;
  std::string ExternalId;
};

class NOLPRoleArnCredential final : public RefreshingCredential {
 public:
  NOLPRoleArnCredential(RoleArnSettings s, std::optional<Runtime> runtime)
      : RefreshingCredential(std::move(runtime)), s_(std::move(s)) {}
  std::optional<std::string> GetType() override { return "nolp_role_arn"; }

 protected:
  clienterror::Error UpdateCredential() override;

 private:
  RoleArnSettings s_;
};

struct OIDCSettings {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string RoleArn;
  std::string OIDCProviderArn;
  std::string OIDCTokenFilePath;
  std::string Policy;
  std::string RoleSessionName;
  std::int64_t RoleSessionExpiration = 0;
};

class OIDCCredential final : public RefreshingCredential {
 public:
  OIDCCredential(OIDCSettings s, std::optional<Runtime> runtime)
      : RefreshingCredential(std::move(runtime)), s_(std::move(s)) {}
  std::optional<std::string> GetType() override { return "oidc_role_arn"; }
  // The token file's whole content; a missing path falls back to
  // CORVANE_CLOUD_OIDC_TOKEN_FILE. nullopt when nothing can be read.
  static std::optional<std::string> GetOIDCToken(const std::string& path);

 protected:
  clienterror::Error UpdateCredential() override;

 private:
  OIDCSettings s_;
};

class RsaKeyPairCredential final : public RefreshingCredential {
 public:
  RsaKeyPairCredential(std::string private_key, std::string public_key_id, std::int64_t session_expiration,
                       std::optional<Runtime> runtime)
      : RefreshingCredential(std::move(runtime)),
        private_key_(std::move(private_key)),
        public_key_id_(std::move(public_key_id)),
        session_expiration_(session_expiration) {}
  std::optional<std::string> GetType() override { return "rsa_key_pair"; }
  // Always empty; never fetches.
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return std::string(); }

 protected:
  clienterror::Error UpdateCredential() override;

 private:
  std::string private_key_;
  std::string public_key_id_;
  std::int64_t session_expiration_;
};

class URLCredential final : public RefreshingCredential {
 public:
  explicit URLCredential(std::string url) : RefreshingCredential(std::nullopt), url_(std::move(url)) {}
  std::optional<std::string> GetType() override { return "credential_uri"; }  // keep this spelling

 protected:
  clienterror::Error UpdateCredential() override;
  bool ServesUnexpiredOnFailure() const override { return true; }

 private:
  std::string url_;
};

// ---- package settings (set before use; tests point them at local peers) ---

// Prefix of the instance metadata URLs (ends with "/").
void SetSecurityCredURL(std::string prefix);
std::string SecurityCredURL();
// Host of the security token service when a kind's Runtime names none.
void SetDefaultSTSEndpoint(std::string host);
// Extra trust for token requests: PEM roots that replace the system's
// (empty: the system roots). Verification stays on.
void SetTokenServiceRoots(std::string ca_pem);
// Bounds of a token request whose Runtime gives no time-out (milliseconds).
void SetTokenRequestBounds(std::int64_t connect_ms, std::int64_t total_ms);

// Replaces the credentials trace ("DEBUG" flag "credential"); nullopt
// restores the one read from the environment.
void SetCredentialDebugLog(std::optional<kettu::debug::Tracer> tracer);

// Replaces how token requests are sent (the request as formed, the runtime
// in force); empty restores real sending.
using TokenSendHook =
    std::function<clienterror::Result<kettu::Response>(const kettu::HttpRequest& request, const Runtime& runtime)>;
void SetTokenSendHook(TokenSendHook hook);

// Sends one token request (exposed for the kinds and tests): the body of
// status 200, else "httpStatus: %d, message = %s".
clienterror::Result<std::string> DoAction(const CommonRequest& request, const Runtime& runtime);

// Mask that stands for secrets in error texts.
inline constexpr const char* kSecretMask = "******";

}  // namespace sylvane::sdk::credentials
