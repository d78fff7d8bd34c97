#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/vesk/facade_impl.h"

namespace sylvane::vesk::v2 {

GetFileOptionFunc WithFields(std::string fields) {
  return [f = std::move(fields)](GetFileOption& o) { o.Fields = f; };
}
ListFileOptionFunc ListWithFields(std::string fields) {
  return [f = std::move(fields)](ListFileOption& o) { o.Fields = f; };
}
ListFileOptionFunc ListWithDomainID(std::string domain_id) {
  return [d = std::move(domain_id)](ListFileOption& o) { o.DomainID = d; };
}
ListFileOptionFunc ListWithShareToken(std::string token) {
  return [t = std::move(token)](ListFileOption& o) { o.ShareToken = t; };
}
GetDownloadInfoOptionFunc GetDownloadInfoWithDomainID(std::string domain_id) {
  return [d = std::move(domain_id)](GetDownloadInfoOption& o) { o.DomainID = d; };
}
GetShareTokenOptionFunc GetShareTokenWithDomainID(std::string domain_id) {
  return [d = std::move(domain_id)](GetShareTokenOption& o) { o.DomainID = d; };
}
GetShareTokenOptionFunc GetShareTokenWithExpireSec(std::int32_t seconds) {
  return [seconds](GetShareTokenOption& o) { o.ExpireSec = seconds; };
}
CreateFileOptionFunc CreateWithUserMeta(std::string meta) {
  return [m = std::move(meta)](CreateFileOption& o) { o.UserMeta = m; };
}
CreateFileOptionFunc CreateWithUserTags(std::vector<UserTag> tags) {
  return [t = std::move(tags)](CreateFileOption& o) { o.UserTags = t; };
}
TrashFileOptionFunc TrashWithRevisionID(std::string revision_id) {
  return [r = std::move(revision_id)](TrashFileOption& o) { o.RevisionID = r; };
}
TrashFileOptionFunc TrashWithCheckFolderEmpty(bool check) {
  return [check](TrashFileOption& o) { o.CheckFolderEmpty = check; };
}
UpdateFileOptionFunc UpdateWithUserMeta(std::string meta) {
  return [m = std::move(meta)](UpdateFileOption& o) { o.UserMeta = m; };
}
CreateSyncMappingOptionFunc CreateSyncMappingWithAdditionData(std::string data) {
  return [d = std::move(data)](CreateSyncMappingOption& o) { o.AdditionData = d; };
}

bool BatchGetFileSubResult::IsFileNotFount() const {
  if (!Err) return File && IsTrashedFile(*File);
  return Err.Is(veskerror::ErrFileNotFound) || Err.Is(veskerror::ErrParentFileNotFound) ||
         Err.Is(veskerror::ErrDriveNotFound);
}
bool BatchGetFileSubResult::IsDriveDisabled() const { return Err && Err.Is(veskerror::ErrInvalidDriveStatus); }
bool BatchGetFileSubResult::IsFileNoPermission() const {
  return Err && Err.Is(veskerror::ErrForbiddenNoPermissionFile);
}

// ------------------------------------------------------------ request options

ClientRuntimeProvider::ClientRuntimeProvider() {
  default_.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000);
}

RuntimeOptions ClientRuntimeProvider::Get(VESKAction action) const {
  std::shared_lock lock(mu_);
  auto it = per_action_.find(action);
  return it == per_action_.end() ? default_ : it->second;
}

void ClientRuntimeProvider::Set(VESKAction action, RuntimeOptions options) {
  std::unique_lock lock(mu_);
  per_action_[action] = std::move(options);
}

void ClientRuntimeProvider::SetProxies(const std::string& url) {
  std::unique_lock lock(mu_);
  default_.SetHttpProxy(url).SetHttpsProxy(url);
  for (auto& [a, o] : per_action_) o.SetHttpProxy(url).SetHttpsProxy(url);
}

void ClientRuntimeProvider::SetTlsInsecureSkipVerify(bool flag) {
  std::unique_lock lock(mu_);
  tls_insecure_skip_verify_ = flag;
}

// ------------------------------------------------------------------- facade

VeskImpl::VeskImpl(std::string domain_id, std::string user_id, log::Logger logger, FacadeEnv env)
    : domain_id_(std::move(domain_id)),
      user_id_(std::move(user_id)),
      registry_(env.registry ? env.registry : &veskclient::ClientRegistry::Process()),
      clock_(env.clock ? env.clock : runtime::SystemClock()),
      random_(env.random ? env.random : runtime::SystemRandom()),
      limiter_(VeskRateLimiter::ForDomain(domain_id_, clock_)),
      gate_(clock_),
      bus_(std::make_shared<EventBus>()),
      log_(logger ? logger : log::GetDefaultLogger().WithCallerSkip(-1)) {
  const auto meter = metric::GetMeter("vesk");
  duration_ = meter.NewInt64Histogram("api_duration");
  errors_ = meter.NewInt64Counter("api_error_count");
  // Every facade hears about every user's token; subscribers compare ids.
  std::weak_ptr<EventBus> bus = bus_;
  registry_->RegisterClientExpiredFunc([bus](const std::string& d, const std::string& u) {
    if (auto b = bus.lock()) {
      b->Publish(EventTypeName(EventType::kAuth),
                 Event{EventType::kAuth, AuthStatusEventData{d, u, AuthStatus::kExpired}});
    }
  });
  registry_->RegisterClientRefreshFunc([bus](const std::string& d, const std::string& u) {
    if (auto b = bus.lock()) {
      b->Publish(EventTypeName(EventType::kRefreshAuth), Event{EventType::kRefreshAuth, AuthRefreshEventData{d, u}});
    }
  });
}

log::Logger VeskImpl::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void VeskImpl::SetLogger(log::Logger logger) {
  std::lock_guard lock(mu_);
  log_ = std::move(logger);
}

std::string VeskImpl::GetUserAgent() const {
  std::lock_guard lock(mu_);
  return user_agent_;
}

void VeskImpl::SetUserAgent(std::string ua) {
  std::lock_guard lock(mu_);
  user_agent_ = std::move(ua);
}

void VeskImpl::SetProxy(std::string url) {
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  proxy_ = url;
  if (proxy_enabled_) runtime_.SetProxies(url);
}

void VeskImpl::EnableProxy(bool on) {
  std::lock_guard lock(mu_);
  proxy_enabled_ = on;
  if (!on) {
    runtime_.SetProxies("");
  } else if (!proxy_.empty()) {
    runtime_.SetProxies(proxy_);
  }
}

void VeskImpl::EnableConfigProxy(bool on) {
  std::lock_guard lock(mu_);
  proxy_enabled_ = on;
}

bool VeskImpl::IsProxyEnabled() const {
  std::lock_guard lock(mu_);
  return proxy_enabled_;
}

void VeskImpl::SetHttpProxy(std::string url) {
  std::lock_guard lock(mu_);
  proxy_ = std::move(url);
}

std::string VeskImpl::GetHttpProxy() const {
  std::lock_guard lock(mu_);
  return proxy_;
}

void VeskImpl::UseVPC(bool on) {
  use_vpc_.store(on);
  registry_->UseVpcEndpoint(domain_id_, user_id_, on);
}

void VeskImpl::SetShareTokenProvider(std::shared_ptr<ShareTokenProvider> provider) {
  std::lock_guard lock(mu_);
  provider_ = std::move(provider);
}

void VeskImpl::SetTimeoutConfig(VESKAction action, ConnectionConfig config) {
  RuntimeOptions o;
  o.SetAutoretry(false).SetConnectTimeout(config.ConnectionTimeout).SetReadTimeout(config.Timeout);
  runtime_.Set(action, std::move(o));
}

Credential VeskImpl::GetCredential() {
  auto entry = registry_->GetInnerClient(domain_id_, user_id_);
  if (!entry || !entry->client) return {};
  runtime::Time expiration;
  {
    std::lock_guard lock(entry->option->mu);
    expiration = entry->option->tokenExpiration;
  }
  return Credential(entry->client->Credential, expiration);
}

Result<std::shared_ptr<sdk::vesk::Client>> VeskImpl::AttemptClient(const Context&) {
  auto client = registry_->GetClient(domain_id_, user_id_);
  if (!client) return std::unexpected(veskerror::ErrNilClient);
  return client;
}

std::string VeskImpl::TraceHeader(const trace::SpanContext& sc) const {
  return "00-" + sc.TraceIdHex() + "-" + sc.SpanIdHex() + "-01";
}

Headers VeskImpl::GetReqHeader(const Context& ctx) const {
  auto h = std::make_shared<sdk::kettu::StringMap>();
  if (auto ua = GetUserAgent(); !ua.empty()) (*h)["user-agent"] = ua;
  const auto sc = trace::SpanFromContext(ctx).Context();
  if (sc.IsValid()) {
    if (auto v = TraceHeader(sc); !v.empty()) (*h)["x-vesk-trace-id"] = v;
  }
  if (const auto* custom = ctx.ValueAs<std::map<std::string, std::string>>(kCustomHeaderKey)) {
    for (const auto& [k, v] : *custom) (*h)[k] = v;
  }
  return h;
}

std::pair<std::string, std::string> VeskImpl::ProviderIds(const std::optional<std::string>&) const {
  return {domain_id_, user_id_};
}

Result<Headers> VeskImpl::GetReqHeaderWithShare(const Context& ctx, const std::string& share_id,
                                                const std::optional<std::string>& share_domain,
                                                const std::optional<std::string>& share_token) {
  auto h = GetReqHeader(ctx);
  if (share_id.empty()) return h;
  if (share_token && !share_token->empty()) {
    (*h)["x-share-token"] = *share_token;
    return h;
  }
  std::shared_ptr<ShareTokenProvider> provider;
  {
    std::lock_guard lock(mu_);
    provider = provider_;
  }
  if (!provider) {
    Log().Warnf("ShareTokenProviderIsNil", log::String("ShareID", share_id));
    return std::unexpected(veskerror::ErrNilShareTokenProvider);
  }
  const auto [d, u] = ProviderIds(share_domain);
  auto token = provider->GetShareToken(ctx, d, u, share_id);
  if (!token) {
    Log().Warnf("GetShareTokenFailed", log::String("DomainID", d), log::String("ShareID", share_id),
                log::Error(token.error()));
    return std::unexpected(token.error());
  }
  (*h)["x-share-token"] = *token;
  return h;
}

std::pair<Context, SpanScope> VeskImpl::Span(const Context& ctx, std::string name) const {
  auto [c, span] = utils::Start(ctx, std::move(name));
  return {c, SpanScope{span}};
}

void VeskImpl::Metrics(VESKAction action, runtime::Duration elapsed, const Error& err) const {
  runtime::Attributes attrs{runtime::StringAttr("domain_id", domain_id_), runtime::StringAttr("user_id", user_id_),
                            runtime::StringAttr("api", std::string(ActionName(action)))};
  duration_.Record(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), attrs);
  if (err) {
    attrs.push_back(runtime::StringAttr("error", err.Text()));
    errors_.Add(1, attrs);
  }
}

Error VeskImpl::ParseError(const Context& ctx, const Error& err) {
  if (!err) return {};
  const auto logger = Log();
  Error classified = passthrough_.load() ? err : veskerror::ParseError(ctx, logger, err);
  Error result = classified;
  if (!passthrough_.load() && classified == veskerror::ErrNetworkFailed && use_vpc_.load()) {
    result = veskerror::ErrVPCNetworkFailed;
  }
  // Every call of this user waits out what an answer asked for.
  if (auto wait = veskerror::RetryAfterOf(classified)) gate_.Hold(*wait, classified);
  // The role-changed event goes out on a task of its own; a raw error is
  // classified quietly for it (the caller's copy was not logged as one).
  const Error kind = passthrough_.load() ? veskerror::ParseError(ctx, log::Logger{}, err) : classified;
  if (kind.Is(veskerror::ErrForbiddenUserRoleChanged)) {
    std::weak_ptr<EventBus> bus = bus_;
    runtime::SpawnDetached("vesk-role-event", [bus, d = domain_id_, u = user_id_] {
      if (auto b = bus.lock()) {
        b->Publish(EventTypeName(EventType::kAuth),
                   Event{EventType::kAuth, AuthStatusEventData{d, u, AuthStatus::kUserRoleChanged}});
      }
    });
  }
  return result;
}

Error VeskImpl::Subscribe(EventType type, EventHandler h) { return bus_->Subscribe(EventTypeName(type), std::move(h)); }
Error VeskImpl::SubscribeAsync(EventType type, EventHandler h, bool transactional) {
  return bus_->SubscribeAsync(EventTypeName(type), std::move(h), transactional);
}
Error VeskImpl::SubscribeOnce(EventType type, EventHandler h) {
  return bus_->SubscribeOnce(EventTypeName(type), std::move(h));
}
Error VeskImpl::SubscribeOnceAsync(EventType type, EventHandler h) {
  return bus_->SubscribeOnceAsync(EventTypeName(type), std::move(h));
}
Error VeskImpl::Unsubscribe(EventType type, const EventHandler& h) { return bus_->Unsubscribe(EventTypeName(type), h); }

std::shared_ptr<Vesk> NewVesk(const std::string& domain_id, const std::string& user_id, log::Logger logger,
                              FacadeEnv env) {
  if (domain_id == "anonymous" && user_id == "anonymous") return NewAnonymousVesk(std::move(logger), std::move(env));
  return std::make_shared<VeskImpl>(domain_id, user_id, std::move(logger), std::move(env));
}

}  // namespace sylvane::vesk::v2
