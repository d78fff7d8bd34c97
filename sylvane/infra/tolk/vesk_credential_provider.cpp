/*
 * Turns the current facade's log-service answer into a TOLKCredential, requested afresh on each
 * call and not cached here. Any step that cannot deliver ends the call with no credential.
 */
#include "sylvane/infra/tolk/vesk_credential_provider.h"

namespace sylvane::infratolk {

VeskTolkCredentialProvider::VeskTolkCredentialProvider(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::SystemClock()) {}

void VeskTolkCredentialProvider::SetVesk(std::shared_ptr<vesk::v2::Vesk> vesk) { vesk_.store(std::move(vesk)); }

std::optional<tolk::TOLKCredential> VeskTolkCredentialProvider::GetCredential() {
  auto facade = vesk_.load();
  if (!facade) return std::nullopt;
  // Checked before the request below, so an expired token costs no call; one expiring exactly now
  // still passes.
  if (facade->GetCredential().Expiration() < runtime::Time::Now(*clock_)) return std::nullopt;
  auto info = facade->GetAppLogInfo(runtime::Context::Background());
  if (!info) return std::nullopt;
  // Rejected only when all three are empty; an answer with just a project goes on.
  if (info->AccessKeyId.empty() && info->TolkEndpoint.empty() && info->Project.empty()) return std::nullopt;
  auto expiration = runtime::ParseRFC3339(info->Expiration);
  if (!expiration) return std::nullopt;
  tolk::TOLKCredential c;
  c.project = info->Project;
  c.instance = info->TraceInstance;
  c.logStore = info->LogStore;
  c.accessKeyID = info->AccessKeyId;
  c.accessKeySecret = info->AccessKeySecret;
  c.securityToken = info->SecurityToken;
  c.endpoint = info->TolkEndpoint;
  c.expiration = *expiration;
  c.requestMeta = {{"x-tolk-otel-ak-id", info->AccessKeyId},
                   {"x-tolk-otel-ak-secret", info->AccessKeySecret},
                   {"x-tolk-otel-token", info->SecurityToken},
                   {"x-tolk-otel-project", info->Project},
                   {"x-tolk-otel-instance-id", info->TraceInstance}};
  return c;
}

VeskTolkCredentialProvider& DefaultProvider() {
  // Never deleted, so the reference stays valid even for code that runs during static destruction.
  static auto* provider = new VeskTolkCredentialProvider();
  return *provider;
}

}  // namespace sylvane::infratolk
