#include "sylvane/common/vesk/registry.h"

#include <chrono>
#include <regex>
#include <utility>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/vesk/backoff.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/sdk/credentials/credential.h"
#include "sylvane/sdk/gateway-spi/client.h"
#include "sylvane/sdk/kettu-utils/utils.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::vesk::veskclient {

namespace {

constexpr auto kRefreshWindow = std::chrono::minutes(10);
constexpr int kRefreshAttempts = 5;

std::int64_t Millis(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A key pair (with or without a security token).
class KeyPairCredential final : public sdk::credentials::Credential {
 public:
  explicit KeyPairCredential(sdk::credentials::CredentialModel m) : m_(std::move(m)) {}
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return m_.AccessKeyId; }
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override { return m_.AccessKeySecret; }
  std::optional<std::string> GetBearerToken() override { return std::nullopt; }
  clienterror::Result<sdk::credentials::CredentialModel> GetCredential() override { return m_; }
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return m_.SecurityToken; }
  std::optional<std::string> GetType() override { return m_.Type; }

 private:
  sdk::credentials::CredentialModel m_;
};

// Wraps the client's gateway: answers it cannot read become service errors,
// so the facade always has a code and a status to classify.
class ClientInterceptor final : public sdk::gateway_spi::ClientInterface {
 public:
  explicit ClientInterceptor(std::shared_ptr<sdk::gateway_spi::ClientInterface> inner) : inner_(std::move(inner)) {}

  clienterror::Error ModifyConfiguration(sdk::gateway_spi::InterceptorContext& c,
                                         sdk::gateway_spi::AttributeMap& a) override {
    return inner_->ModifyConfiguration(c, a);
  }
  clienterror::Error ModifyRequest(sdk::gateway_spi::InterceptorContext& c,
                                   sdk::gateway_spi::AttributeMap& a) override {
    if (c.Request.Action == "GetShareLinkToken" && c.Request.AuthType == "Anonymous" && c.Request.Credential) {
      c.Request.AuthType = "AK";
    }
    return inner_->ModifyRequest(c, a);
  }
  clienterror::Error ModifyResponse(sdk::gateway_spi::InterceptorContext& c,
                                    sdk::gateway_spi::AttributeMap& a) override {
    auto err = inner_->ModifyResponse(c, a);
    if (!err || sdk::kettu::AsSDKError(err) != nullptr) return err;
    std::string request_id;
    int status = 0;
    if (c.Response) {
      status = c.Response->StatusCode.value_or(0);
      if (c.Response->Headers) {
        if (auto it = c.Response->Headers->find("x-ca-request-id"); it != c.Response->Headers->end()) {
          request_id = it->second.value_or("");
        }
      }
    }
    auto e = std::make_shared<sdk::kettu::SDKError>();
    e->StatusCode = status;
    const std::string text = status == 429 ? "Too Many Requests" : err.Text();
    e->Code = status == 429 ? "TooManyRequests" : "UnKnownError";
    e->Message = status == 429 ? "TooManyRequests" : err.Text();
    sdk::kettu::Json::Object data{{"Code", sdk::kettu::Json(status == 429 ? "ErrTooManyRequests" : "UnKnownError")},
                                  {"requestId", sdk::kettu::Json(request_id)},
                                  {"statusCode", sdk::kettu::Json(status)},
                                  {"statusMessage", sdk::kettu::Json(text)}};
    e->Data = sdk::kettu::WriteJson(sdk::kettu::Json(std::move(data))).value_or("{}");
    return sdk::kettu::ToError(std::move(e));
  }

 private:
  std::shared_ptr<sdk::gateway_spi::ClientInterface> inner_;
};

bool IsNetworkError(const clienterror::Error& err) { return err.Is(sdk::kettu::ErrTransport); }

// A refused token request: the answer's body is the error's message, kept
// out of the logs (an auth endpoint may echo the form it was sent).
inline const clienterror::Code ErrTokenRefused{"token request refused"};

log::Field SafeError(const clienterror::Error& err) {
  if (err.Is(ErrTokenRefused)) return log::String("error", err.Text());
  return log::Error(err);
}

std::expected<runtime::Time, std::string> ParseStrictUtc(const std::string& text) {
  static const std::regex kUtc(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
  if (!std::regex_match(text, kUtc)) return std::unexpected("parsing time \"" + text + "\": not YYYY-MM-DDThh:mm:ssZ");
  return runtime::ParseRFC3339(text);
}

}  // namespace

// The bearer credential of an entry: refreshes the token while a request is
// signed, under the entry's refresh lock.
class AccessTokenCredential final : public sdk::credentials::Credential {
 public:
  AccessTokenCredential(ClientRegistry* registry, std::shared_ptr<ClientOption> option, bool refresh_callback)
      : registry_(registry), option_(std::move(option)), refresh_callback_(refresh_callback) {}

  clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return std::nullopt; }
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override { return std::nullopt; }
  clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return std::nullopt; }
  std::optional<std::string> GetType() override { return "bearer"; }
  std::optional<std::string> GetBearerToken() override { return AccessToken().first; }
  clienterror::Result<sdk::credentials::CredentialModel> GetCredential() override {
    auto [token, err] = AccessToken();
    if (err) registry_->Log().Warnf("GetAccessTokenFailed", SafeError(err), log::String("DomainID", option_->domainID));
    sdk::credentials::CredentialModel m;
    m.SetType("bearer").SetBearerToken(token);
    return m;
  }

 private:
  // The token to send (the stored one when a refresh fails) and the
  // refresh's error.
  std::pair<std::string, clienterror::Error> AccessToken() {
    auto& o = *option_;
    std::unique_lock lock(o.mu);
    const auto now = runtime::Time::Now(*registry_->settings_.clock);
    const bool need = !o.tokenExpiration.IsZero() && o.tokenExpiration < now.Add(kRefreshWindow);
    if (!need || o.refreshToken.empty() || o.clientID.empty() ||
        (o.authEndpoint.empty() && o.authVPCEndpoint.empty())) {
      return {o.accessToken, {}};
    }
    registry_->Log().Infof("NeedUpdateCredential", log::String("DomainID", o.domainID), log::String("UserId", o.userID),
                           log::String("ExpTime", o.ExpireTime));
    auto refreshed = registry_->RefreshLocked(o, "RetryToRefreshToken");
    std::string token = o.accessToken;
    const std::string domain = o.domainID, user = o.userID, exp = o.ExpireTime;
    lock.unlock();
    if (!refreshed) return {token, refreshed.error()};
    if (*refreshed) {
      if (refresh_callback_) registry_->CallRefreshed(domain, user);
      registry_->Log().Infof("RefreshAccessTokenSuccess", log::String("DomainID", domain), log::String("UserId", user),
                             log::String("ExpTime", exp));
    }
    return {token, {}};
  }

  ClientRegistry* registry_;
  std::shared_ptr<ClientOption> option_;
  bool refresh_callback_;
};

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

ClientRegistry::ClientRegistry(RegistrySettings settings)
    : settings_(std::move(settings)), alive_(std::make_shared<Lifeline>()) {}

ClientRegistry::~ClientRegistry() {
  {
    std::lock_guard lock(timer_mu_);
    for (auto& [key, t] : timers_) settings_.clock->Cancel(t.id);
    timers_.clear();
  }
  // Waits for an expiry report under way: it reads this registry.
  std::unique_lock life(alive_->mu);
  alive_->alive = false;
}

ClientRegistry& ClientRegistry::Process() {
  static ClientRegistry* registry = new ClientRegistry();  // lives as long as the process
  return *registry;
}

log::Logger ClientRegistry::Log() const { return settings_.logger ? settings_.logger : log::GetDefaultLogger(); }

std::string ClientRegistry::NormaliseApiEndpoint(const std::string& api_endpoint, const std::string& domain_id) const {
  std::string ep = api_endpoint.empty() ? domain_id + "." + settings_.generic_api_hosts[0] : api_endpoint;
  static const std::regex kScheme("^https?://(.+)");
  std::smatch m;
  if (std::regex_match(ep, m, kScheme)) ep = m[1].str();
  for (const auto& host : settings_.generic_api_hosts) {
    if (!host.empty() && ep == host) return domain_id + "." + ep;
  }
  return ep;
}

clienterror::Result<std::shared_ptr<ClientEntry>> ClientRegistry::NewEntry(std::shared_ptr<ClientOption> option,
                                                                           bool refreshing, bool on_vpc) {
  auto entry = std::make_shared<ClientEntry>();
  entry->refreshing = refreshing;
  entry->on_vpc = on_vpc;
  sdk::openapi::Config config;
  std::shared_ptr<sdk::credentials::Credential> cred;
  {
    std::lock_guard lock(option->mu);
    if (!option->accessToken.empty()) {
      cred = std::make_shared<AccessTokenCredential>(this, option, refreshing);
    } else if (!option->accessKeyID.empty() && !option->accessKeySecret.empty()) {
      sdk::credentials::CredentialModel m;
      m.SetAccessKeyId(option->accessKeyID).SetAccessKeySecret(option->accessKeySecret);
      if (!option->stsToken.empty()) {
        m.SetSecurityToken(option->stsToken).SetType("sts");
      } else {
        m.SetType("access_key");
      }
      cred = std::make_shared<KeyPairCredential>(std::move(m));
    }
    const bool vpc = (option->useVpc || on_vpc) && !option->apiVPCEndpoint.empty();
    config.SetEndpoint(vpc ? option->apiVPCEndpoint : option->apiEndpoint);
    if (!option->userAgent.empty()) config.SetUserAgent(option->userAgent);
  }
  config.SetProtocol(settings_.api_protocol).SetMaxIdleConns(100).SetConnectTimeout(3).SetReadTimeout(20000);
  if (!settings_.ca_pem.empty()) config.SetCa(settings_.ca_pem);
  if (cred) config.SetCredential(cred);
  auto client = std::make_shared<sdk::vesk::Client>();
  if (auto err = client->Init(&config)) return std::unexpected(err);
  client->Spi = std::make_shared<ClientInterceptor>(client->Spi);
  entry->option = std::move(option);
  entry->client = std::move(client);
  entry->has_credential = cred != nullptr;
  return entry;
}

clienterror::Result<ClientRegistry::TokenAnswer> ClientRegistry::TokenRequest(const ClientOption& o, Grant grant,
                                                                              const std::string& body,
                                                                              bool strict_expiry) {
  const bool vpc = o.useVpc && !o.authVPCEndpoint.empty();
  std::string host = vpc ? o.authVPCEndpoint : o.authEndpoint;
  if (host.empty()) host = o.domainID + "." + settings_.generic_api_hosts[0];
  sdk::kettu::Request req;
  req.Protocol = settings_.token_protocol;
  req.Method = "POST";
  req.Pathname = "/v2/oauth/token";
  req.Headers["date"] = sdk::kettu_utils::GetDateUTCString(*settings_.clock);
  req.Headers["content-type"] = "application/x-www-form-urlencoded";
  req.Headers["accept"] = "application/json";
  req.Headers["x-vorn-signature-method"] = "HMAC-SHA1";
  req.Headers["x-vorn-signature-version"] = "1.0";
  req.Headers["host"] = host;
  if (!o.userAgent.empty()) req.Headers["user-agent"] = o.userAgent;
  req.Body = sdk::kettu::StreamOf(body);
  sdk::kettu::RuntimeSettingsMap rt;
  rt.connectTimeout = Millis(settings_.token_connect_timeout);
  rt.readTimeout = Millis(settings_.token_total_timeout);
  if (!settings_.ca_pem.empty()) rt.ca = settings_.ca_pem;
  const char* what = grant == Grant::kCode ? "code exchange" : "token refresh";
  auto resp = sdk::kettu::DoRequest(req, &rt);
  if (!resp) {
    if (grant == Grant::kCode) {
      Log().Errorf("DoRequestFailed", log::Error(resp.error()), log::String("Endpoint", host),
                   log::String("domainId", o.domainID));
    }
    return std::unexpected(resp.error());
  }
  auto text = resp->Body ? sdk::kettu::ReadAll(*resp->Body) : clienterror::Result<std::string>("");
  if (!text) {
    if (grant == Grant::kCode) {
      Log().Errorf("ReadBodyFailed", log::Error(text.error()), log::String("Endpoint", host),
                   log::String("domainId", o.domainID));
    }
    return std::unexpected(text.error());
  }
  const int status = resp->StatusCode.value_or(0);
  if (status != 200) {
    // The body is the error's text; it is not logged (it may echo the form).
    if (grant == Grant::kCode) {
      Log().Errorf("StatusCodeInvalid", log::Int64("StatusCode", status), log::String("Endpoint", host),
                   log::String("domainId", o.domainID));
    }
    return std::unexpected(clienterror::New(ErrTokenRefused, *text, "StatusCode", status));
  }
  auto json = sdk::kettu::ParseJson(*text);
  if (!json || !json->IsObject()) {
    auto err = json ? clienterror::Plain(std::string(what) + ": answer is not an object") : json.error();
    if (grant == Grant::kCode) Log().Errorf("UnmarshalFailed", log::Error(err));
    return std::unexpected(err);
  }
  auto str = [&](std::string_view key) {
    const auto* v = json->Find(key);
    return v && v->AsString() ? *v->AsString() : std::string();
  };
  TokenAnswer a{str("access_token"), str("refresh_token"), str("expire_time"), {}};
  auto parsed = strict_expiry ? ParseStrictUtc(a.expire_text) : runtime::ParseRFC3339(a.expire_text);
  if (!parsed) return std::unexpected(clienterror::Plain(parsed.error()));
  a.expire = *parsed;
  return a;
}

clienterror::Result<bool> ClientRegistry::RefreshLocked(ClientOption& o, const char* retry_event) {
  ExponentialBackOff backoff(settings_.clock, settings_.random);
  clienterror::Error last;
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    const std::string body = "grant_type=refresh_token&refresh_token=" + FormEncode(o.refreshToken) +
                             "&client_id=" + FormEncode(o.clientID) + "&client_secret=" + FormEncode(o.clientSecret);
    const std::string auth = o.useVpc && !o.authVPCEndpoint.empty() ? o.authVPCEndpoint : o.authEndpoint;
    auto answer = TokenRequest(o, Grant::kRefresh, body, false);
    if (answer) {
      if (answer->access_token.empty() || answer->refresh_token.empty()) {
        Log().Errorf("EmptyToken", log::String("DomainID", o.domainID), log::String("UserId", o.userID),
                     log::String("AuthEndPoint", auth));
        return false;
      }
      o.accessToken = answer->access_token;
      o.refreshToken = answer->refresh_token;
      o.ExpireTime = answer->expire_text;
      o.tokenExpiration = answer->expire;
      return true;
    }
    last = answer.error();
    if (!IsNetworkError(last)) {
      Log().Errorf("RefreshAccessTokenErr", log::String("DomainID", o.domainID), log::String("UserId", o.userID),
                   log::String("AuthEndPoint", auth), SafeError(last));
      return std::unexpected(last);
    }
    settings_.clock->SleepFor(backoff.Next());
    Log().Infof(retry_event, log::String("DomainID", o.domainID), log::String("UserId", o.userID), log::Error(last));
  }
  Log().Errorf("RefreshAccessTokenErr", log::String("DomainID", o.domainID), log::String("UserId", o.userID),
               log::String("AuthEndPoint", o.authEndpoint), SafeError(last));
  return std::unexpected(last);
}

void ClientRegistry::CallExpired(const std::string& domain_id, const std::string& user_id) {
  std::vector<ClientCallback> fns;
  {
    std::shared_lock lock(mu_);
    fns = expired_;
  }
  for (auto& fn : fns) fn(domain_id, user_id);
}

void ClientRegistry::CallRefreshed(const std::string& domain_id, const std::string& user_id) {
  std::vector<ClientCallback> fns;
  {
    std::shared_lock lock(mu_);
    fns = refreshed_;
  }
  for (auto& fn : fns) fn(domain_id, user_id);
}

void ClientRegistry::ArmExpiryTimer(const std::string& key, const std::string& domain_id, const std::string& user_id,
                                    runtime::Duration after) {
  std::lock_guard lock(timer_mu_);
  if (auto it = timers_.find(key); it != timers_.end()) settings_.clock->Cancel(it->second.id);
  const std::uint64_t generation = next_generation_++;
  std::weak_ptr<Lifeline> alive = alive_;
  // The callbacks run on a worker of their own: the clock's thread must not
  // block, and a token replaced meanwhile (other generation) reports nothing.
  const auto id = settings_.clock->ScheduleAfter(after, [this, alive, key, domain_id, user_id, generation] {
    runtime::SpawnDetached("vesk-token-exp", [this, alive, key, domain_id, user_id, generation] {
      auto live = alive.lock();
      if (!live) return;
      std::shared_lock life(live->mu);
      if (!live->alive) return;
      {
        std::lock_guard l(timer_mu_);
        auto it = timers_.find(key);
        if (it == timers_.end() || it->second.generation != generation) return;
        timers_.erase(it);
      }
      CallExpired(domain_id, user_id);
    });
  });
  timers_[key] = Timer{id, generation};
}

void ClientRegistry::CancelExpiryTimer(const std::string& key) {
  std::lock_guard lock(timer_mu_);
  if (auto it = timers_.find(key); it != timers_.end()) {
    settings_.clock->Cancel(it->second.id);
    timers_.erase(it);
  }
}

std::shared_ptr<ClientEntry> ClientRegistry::GetInnerClient(const std::string& domain_id, const std::string& user_id) {
  std::shared_ptr<ClientEntry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key(domain_id, user_id));
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  bool expired = false;
  {
    std::lock_guard lock(entry->option->mu);
    expired = entry->option->tokenExpiration < runtime::Time::Now(*settings_.clock);
  }
  if (expired) CallExpired(domain_id, user_id);
  return entry;
}

std::shared_ptr<sdk::vesk::Client> ClientRegistry::GetClient(const std::string& domain_id, const std::string& user_id) {
  std::shared_ptr<ClientEntry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key(domain_id, user_id));
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  if (user_id == "anonymous") return entry->client;
  auto& o = *entry->option;
  std::unique_lock lock(o.mu);
  if (!(runtime::Time::Now(*settings_.clock) > o.tokenExpiration)) return entry->client;
  Log().Infof("NeedUpdateCredential", log::String("DomainID", domain_id), log::String("UserId", user_id),
              log::String("ExpTime", o.ExpireTime));
  const bool bearer = !o.accessToken.empty() && entry->has_credential;
  if (bearer && !o.refreshToken.empty() && !o.clientID.empty() &&
      !(o.useVpc && !o.authVPCEndpoint.empty() ? o.authVPCEndpoint : o.authEndpoint).empty()) {
    auto refreshed = RefreshLocked(o, "RetryToRefreshToken");
    if (refreshed && *refreshed) {
      Log().Infof("RefreshAccessTokenSuccess", log::String("DomainID", domain_id), log::String("UserId", user_id),
                  log::String("ExpTime", o.ExpireTime));
      return entry->client;
    }
  }
  Log().Errorf("TokenExpired", log::String("DomainID", domain_id), log::String("UserId", user_id),
               log::String("TokenExpireTime", o.ExpireTime), log::Bool("IsBearerToken", bearer));
  lock.unlock();
  CallExpired(domain_id, user_id);
  return entry->client;
}

std::string ClientRegistry::CurrentAccessToken(const std::string& domain_id, const std::string& user_id) {
  std::shared_ptr<ClientEntry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key(domain_id, user_id));
    if (it == entries_.end()) return {};
    entry = it->second;
  }
  std::lock_guard lock(entry->option->mu);
  return entry->option->accessToken;
}

bool ClientRegistry::RefreshRefusedToken(const std::string& domain_id, const std::string& user_id,
                                         const std::string& refused) {
  std::shared_ptr<ClientEntry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key(domain_id, user_id));
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  if (user_id == "anonymous" || !entry->has_credential) return false;
  auto& o = *entry->option;
  std::unique_lock lock(o.mu);
  // Several requests refused at once: the first one in refreshes, the rest
  // send what it got.
  if (o.accessToken != refused) return !o.accessToken.empty();
  const bool can = !o.refreshToken.empty() && !o.clientID.empty() &&
                   !(o.useVpc && !o.authVPCEndpoint.empty() ? o.authVPCEndpoint : o.authEndpoint).empty();
  if (can) {
    Log().Infof("RefreshRefusedToken", log::String("DomainID", domain_id), log::String("UserId", user_id),
                log::String("ExpTime", o.ExpireTime));
    auto refreshed = RefreshLocked(o, "RetryToRefreshToken");
    if (refreshed && *refreshed && o.accessToken != refused) {
      const std::string exp = o.ExpireTime;
      lock.unlock();
      Log().Infof("RefreshAccessTokenSuccess", log::String("DomainID", domain_id), log::String("UserId", user_id),
                  log::String("ExpTime", exp));
      if (entry->refreshing) CallRefreshed(domain_id, user_id);
      return true;
    }
  }
  lock.unlock();
  Log().Errorf("TokenRefused", log::String("DomainID", domain_id), log::String("UserId", user_id),
               log::Bool("CanRefresh", can));
  CallExpired(domain_id, user_id);
  return false;
}

clienterror::Error ClientRegistry::AddClientIfNotExist(const std::string& domain_id, const std::string& user_id,
                                                       const std::string& api_endpoint,
                                                       const std::string& api_vpc_endpoint,
                                                       const std::string& auth_endpoint,
                                                       const std::string& user_agent) {
  {
    std::shared_lock lock(mu_);
    if (entries_.contains(Key(domain_id, user_id))) return {};
  }
  auto option = std::make_shared<ClientOption>();
  option->apiEndpoint = NormaliseApiEndpoint(api_endpoint, domain_id);
  option->authEndpoint = auth_endpoint;
  option->domainID = domain_id;
  option->userID = user_id;
  option->userAgent = user_agent;
  option->apiVPCEndpoint = api_vpc_endpoint;
  std::unique_lock lock(mu_);
  if (entries_.contains(Key(domain_id, user_id))) return {};
  SYLVANE_TRY(auto entry, NewEntry(std::move(option), false));
  entries_[Key(domain_id, user_id)] = std::move(entry);
  Log().Infof("AddClientWithoutToken", log::String("DomainID", domain_id), log::String("UserId", user_id),
              log::String("ApiEndpoint", api_endpoint), log::String("ApiVPCEndpoint", api_vpc_endpoint));
  return {};
}

clienterror::Error ClientRegistry::AddClientWithoutToken(const std::string& domain_id, const std::string& user_id,
                                                         const std::string& api_endpoint,
                                                         const std::string& api_vpc_endpoint,
                                                         const std::string& auth_endpoint,
                                                         const std::string& user_agent) {
  auto option = std::make_shared<ClientOption>();
  option->apiEndpoint = NormaliseApiEndpoint(api_endpoint, domain_id);
  option->authEndpoint = auth_endpoint;
  option->domainID = domain_id;
  option->userID = user_id;
  option->userAgent = user_agent;
  SYLVANE_TRY(auto entry, NewEntry(option, false));
  option->apiVPCEndpoint = api_vpc_endpoint;
  {
    std::unique_lock lock(mu_);
    entries_[Key(domain_id, user_id)] = std::move(entry);
  }
  CancelExpiryTimer(Key(domain_id, user_id));
  Log().Infof("AddClientWithoutToken", log::String("DomainID", domain_id), log::String("UserId", user_id),
              log::String("ApiEndpoint", api_endpoint), log::String("ApiVPCEndpoint", api_vpc_endpoint));
  return {};
}

clienterror::Error ClientRegistry::AddToken(const std::string& domain_id, const std::string& user_id,
                                            const std::string& api_endpoint, const std::string& auth_endpoint,
                                            const std::string& access_token, const std::string& refresh_token,
                                            const std::string& user_agent, runtime::Time expire_time) {
  const auto now = runtime::Time::Now(*settings_.clock);
  const auto due = expire_time.Add(-kRefreshWindow);
  if (now > due) {
    CallExpired(domain_id, user_id);
    return veskerror::ErrTokenExpired;
  }
  auto option = std::make_shared<ClientOption>();
  option->apiEndpoint = NormaliseApiEndpoint(api_endpoint, domain_id);
  option->authEndpoint = auth_endpoint;
  option->domainID = domain_id;
  option->userID = user_id;
  option->accessToken = access_token;
  option->refreshToken = refresh_token;
  option->ExpireTime = runtime::FormatRFC3339(expire_time);
  option->tokenExpiration = expire_time;
  option->userAgent = user_agent;
  SYLVANE_TRY(auto entry, NewEntry(std::move(option), true));
  {
    std::unique_lock lock(mu_);
    entries_[Key(domain_id, user_id)] = std::move(entry);
  }
  ArmExpiryTimer(Key(domain_id, user_id), domain_id, user_id, due.Sub(now));
  return {};
}

clienterror::Error ClientRegistry::AddTokenByCertCode(const std::string& domain_id, const std::string& user_id,
                                                      const std::string& api_endpoint, const std::string& auth_endpoint,
                                                      const std::string& cert_code, const std::string& client_id,
                                                      const std::string& client_secret, const std::string& user_agent,
                                                      const std::string& redirect_url) {
  // The exchange runs without any registry lock: a stalled auth endpoint
  // holds up this sign-in only.
  ClientOption probe;
  probe.authEndpoint = auth_endpoint;
  probe.domainID = domain_id;
  probe.userID = user_id;
  probe.userAgent = user_agent;
  const std::string body = "grant_type=authorization_code&code=" + FormEncode(cert_code) +
                           "&client_id=" + FormEncode(client_id) + "&client_secret=" + FormEncode(client_secret) +
                           "&redirect_uri=" + FormEncode(redirect_url);
  SYLVANE_TRY(auto answer, TokenRequest(probe, Grant::kCode, body, true));

  const std::string key = Key(domain_id, user_id);
  const std::string api = NormaliseApiEndpoint(api_endpoint, domain_id);
  auto fill = [&](ClientOption& o) {
    o.accessToken = answer.access_token;
    o.refreshToken = answer.refresh_token;
    o.clientID = client_id;
    o.clientSecret = client_secret;
    o.ExpireTime = answer.expire_text;
    o.tokenExpiration = answer.expire;
    o.userAgent = user_agent;
  };
  std::unique_lock lock(mu_);
  std::shared_ptr<ClientEntry> old;
  if (auto it = entries_.find(key); it != entries_.end()) old = it->second;
  if (old && old->has_credential) {
    std::lock_guard olock(old->option->mu);
    if (old->option->apiEndpoint == api && old->option->authEndpoint == auth_endpoint) {
      fill(*old->option);
      lock.unlock();
      CancelExpiryTimer(key);
      return {};
    }
  }
  // No entry, an entry without credential, or other endpoints: a new client
  // whose credential carries the tokens (the VPC choice is kept).
  auto option = std::make_shared<ClientOption>();
  option->apiEndpoint = api;
  option->authEndpoint = auth_endpoint;
  option->domainID = domain_id;
  option->userID = user_id;
  fill(*option);
  bool on_vpc = false;
  if (old) {
    std::lock_guard olock(old->option->mu);
    option->apiVPCEndpoint = old->option->apiVPCEndpoint;
    on_vpc = old->on_vpc;
  }
  auto entry = NewEntry(std::move(option), true, on_vpc);
  if (!entry) return entry.error();
  entries_[key] = std::move(*entry);
  lock.unlock();
  CancelExpiryTimer(key);
  return {};
}

void ClientRegistry::ClearToken(const std::string& domain_id, const std::string& user_id) {
  {
    std::unique_lock lock(mu_);
    entries_.erase(Key(domain_id, user_id));
  }
  CancelExpiryTimer(Key(domain_id, user_id));
}

clienterror::Error ClientRegistry::SetClientVpcEndpoint(const std::string& domain_id, const std::string& user_id,
                                                        const std::string& api_vpc_endpoint) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(Key(domain_id, user_id));
  if (it == entries_.end()) return ErrClientNotExist;
  std::lock_guard olock(it->second->option->mu);
  it->second->option->apiVPCEndpoint = api_vpc_endpoint;
  return {};
}

void ClientRegistry::UseVpcEndpoint(const std::string& domain_id, const std::string& user_id, bool use) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(Key(domain_id, user_id));
  if (it == entries_.end() || !it->second->client) return;
  // Requests under way keep the client they took; new ones get a client on
  // the other endpoint.
  auto entry = NewEntry(it->second->option, it->second->refreshing, use);
  if (!entry) {
    Log().Warnf("UseVpcEndpointFailed", log::Error(entry.error()), log::String("DomainID", domain_id));
    return;
  }
  it->second = std::move(*entry);
}

void ClientRegistry::RegisterClientExpiredFunc(ClientCallback fn) {
  std::unique_lock lock(mu_);
  expired_.push_back(std::move(fn));
}

void ClientRegistry::RegisterClientRefreshFunc(ClientCallback fn) {
  std::unique_lock lock(mu_);
  refreshed_.push_back(std::move(fn));
}

}  // namespace sylvane::vesk::veskclient
