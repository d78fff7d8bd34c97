#pragma once

// The client registry: one drive API client per user ("domain#user") with
// its endpoints and tokens. The bearer credential of an entry refreshes the
// access token at the auth endpoint ("/v2/oauth/token") when less than 10
// minutes are left, under the entry's own refresh lock, so a stalled auth
// endpoint holds up only that user's requests. Sign-in exchanges an
// authorization code outside the registry lock. Token requests are
// form-encoded and bounded by 10 s to connect and 20 s in all. Expired and
// refreshed tokens are reported to registered callbacks (never to be
// removed; they must not call the registry). Thread-safe.
//
//   auto& reg = ClientRegistry::Process();
//   reg.AddTokenByCertCode(domain, user, api, auth, code, id, secret, ua, url);
//   auto client = reg.GetClient(domain, user);   // null: no entry

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/sdk/vesk-sdk/client.h"

namespace sylvane::vesk::veskclient {

inline const clienterror::Code ErrClientNotExist{"ErrClientNotExist"};

// Deployment settings of the registry (the service's hosts, how the API is
// reached) and the clock and randomness of its timers and back-off.
struct RegistrySettings {
  // The service's two generic public API hosts; an API endpoint naming one
  // of them gets the domain id in front.
  std::array<std::string, 2> generic_api_hosts{"api.corvanecloud.test", "api.intl.corvanecloud.test"};
  std::string api_protocol = "https";  // of drive API requests
  std::string token_protocol = "https";
  std::string ca_pem;  // extra trusted roots (PEM text); empty: the system's
  runtime::Duration token_connect_timeout = std::chrono::seconds(10);
  runtime::Duration token_total_timeout = std::chrono::seconds(20);
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom();
  log::Logger logger;  // empty: the default logger
};

// The tokens and endpoints of one entry. Token fields change only under
// `mu`, the entry's refresh lock.
struct ClientOption {
  std::string accessToken, refreshToken;
  std::string accessKeyID, accessKeySecret, stsToken;
  std::string apiVPCEndpoint, apiEndpoint, authVPCEndpoint, authEndpoint;
  std::string domainID, userID;
  std::string clientID, clientSecret;
  std::string ExpireTime;  // as received (or as AddToken wrote it)
  bool useVpc = false;
  runtime::Time tokenExpiration;  // zero: none set
  std::string userAgent;
  mutable std::mutex mu;
};

struct ClientEntry {
  std::shared_ptr<ClientOption> option;
  std::shared_ptr<sdk::vesk::Client> client;
  bool has_credential = false;
  bool refreshing = false;  // refreshes call the refresh callbacks
  bool on_vpc = false;      // the client uses the VPC endpoint
};

using ClientCallback = std::function<void(const std::string& domain_id, const std::string& user_id)>;

class ClientRegistry {
 public:
  explicit ClientRegistry(RegistrySettings settings = {});
  ~ClientRegistry();
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The process-wide registry.
  static ClientRegistry& Process();
  static std::string Key(const std::string& domain_id, const std::string& user_id) { return domain_id + "#" + user_id; }

  // The entry's client (null: none). An expired token is refreshed once when
  // it can be; otherwise the expired callbacks run and the client is given
  // all the same. The user "anonymous" is never checked.
  std::shared_ptr<sdk::vesk::Client> GetClient(const std::string& domain_id, const std::string& user_id);
  // The entry itself; an expired token first calls the expired callbacks.
  std::shared_ptr<ClientEntry> GetInnerClient(const std::string& domain_id, const std::string& user_id);

  // The access token requests of the entry carry now; empty without one.
  std::string CurrentAccessToken(const std::string& domain_id, const std::string& user_id);
  // The cloud refused `refused`, a token the entry held: unless another
  // caller has replaced it meanwhile (then true at once), refresh it now,
  // whatever its expiry says. True when a token other than `refused` is
  // there to be sent; false when none can be had (no refresh token, or the
  // auth endpoint refused: the expired callbacks have been told).
  bool RefreshRefusedToken(const std::string& domain_id, const std::string& user_id, const std::string& refused);

  clienterror::Error AddClientIfNotExist(const std::string& domain_id, const std::string& user_id,
                                         const std::string& api_endpoint, const std::string& api_vpc_endpoint,
                                         const std::string& auth_endpoint, const std::string& user_agent);
  clienterror::Error AddClientWithoutToken(const std::string& domain_id, const std::string& user_id,
                                           const std::string& api_endpoint, const std::string& api_vpc_endpoint,
                                           const std::string& auth_endpoint, const std::string& user_agent);
  // Refuses (ErrTokenExpired, expired callbacks called) a token with less
  // than 10 minutes left; else replaces the entry and arms the key's one
  // expiry timer for 10 minutes before the expiry.
  clienterror::Error AddToken(const std::string& domain_id, const std::string& user_id, const std::string& api_endpoint,
                              const std::string& auth_endpoint, const std::string& access_token,
                              const std::string& refresh_token, const std::string& user_agent,
                              runtime::Time expire_time);
  // Exchanges the code (one attempt) and stores the tokens; an entry without
  // credential or with other endpoints is rebuilt.
  clienterror::Error AddTokenByCertCode(const std::string& domain_id, const std::string& user_id,
                                        const std::string& api_endpoint, const std::string& auth_endpoint,
                                        const std::string& cert_code, const std::string& client_id,
                                        const std::string& client_secret, const std::string& user_agent,
                                        const std::string& redirect_url);
  // Removes the entry and cancels its expiry timer.
  void ClearToken(const std::string& domain_id, const std::string& user_id);
  clienterror::Error SetClientVpcEndpoint(const std::string& domain_id, const std::string& user_id,
                                          const std::string& api_vpc_endpoint);
  void UseVpcEndpoint(const std::string& domain_id, const std::string& user_id, bool use);
  void RegisterClientExpiredFunc(ClientCallback fn);
  void RegisterClientRefreshFunc(ClientCallback fn);

  // The API endpoint of a new option (scheme stripped, generic host
  // prefixed with the domain, the domain's default when empty).
  std::string NormaliseApiEndpoint(const std::string& api_endpoint, const std::string& domain_id) const;
  const RegistrySettings& Settings() const { return settings_; }
  // Extra trusted roots (PEM) of the API and token requests; for the
  // process's start-up only, before the first request.
  void SetTrustedRoots(std::string ca_pem) { settings_.ca_pem = std::move(ca_pem); }

 private:
  friend class AccessTokenCredential;
  struct TokenAnswer {
    std::string access_token, refresh_token, expire_text;
    runtime::Time expire;
  };
  enum class Grant { kRefresh, kCode };

  clienterror::Result<std::shared_ptr<ClientEntry>> NewEntry(std::shared_ptr<ClientOption> option, bool refreshing,
                                                             bool on_vpc = false);
  // One token request; `strict_expiry` accepts only "YYYY-MM-DDThh:mm:ssZ".
  clienterror::Result<TokenAnswer> TokenRequest(const ClientOption& o, Grant grant, const std::string& body,
                                                bool strict_expiry);
  // Refreshes under the option's lock (held by the caller); network failures
  // are tried 5 times with back-off. True when new tokens were stored.
  clienterror::Result<bool> RefreshLocked(ClientOption& o, const char* retry_event);
  void CallExpired(const std::string& domain_id, const std::string& user_id);
  void CallRefreshed(const std::string& domain_id, const std::string& user_id);
  void ArmExpiryTimer(const std::string& key, const std::string& domain_id, const std::string& user_id,
                      runtime::Duration after);
  void CancelExpiryTimer(const std::string& key);
  log::Logger Log() const;

  RegistrySettings settings_;
  mutable std::shared_mutex mu_;  // the table and the callback lists
  std::map<std::string, std::shared_ptr<ClientEntry>> entries_;
  std::vector<ClientCallback> expired_;
  std::vector<ClientCallback> refreshed_;
  std::mutex timer_mu_;
  struct Timer {
    runtime::TimerId id = 0;
    std::uint64_t generation = 0;
  };
  std::map<std::string, Timer> timers_;
  std::uint64_t next_generation_ = 1;
  // Expiry threads that fire after destruction do nothing; one that runs
  // holds the lifeline shared, so destruction waits for it to end.
  struct Lifeline {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Lifeline> alive_;
};

// Form encoding of one value (application/x-www-form-urlencoded).
std::string FormEncode(std::string_view value);

}  // namespace sylvane::vesk::veskclient
