/*
 * Hands out one drive facade per user from a map and passes token, endpoint and callback requests
 * on to the client registry. The constructor settles which registry that is, and Registry() gives
 * the same one to all forwarding methods. Facades and registry clients are looked up apart:
 * GetVESK does not ask the registry itself, and HasClient does not look at the map.
 */
#include "sylvane/infra/veskclientfactory/vesk_factory.h"

#include <mutex>

namespace sylvane::veskclientfactory {

VeskFactoryImpl::VeskFactoryImpl(log::Logger logger, vesk::v2::FacadeEnv env)
    : logger_(logger ? std::move(logger) : log::GetDefaultLogger()), env_(std::move(env)) {
  // Registry() dereferences this pointer unchecked, so a null one is replaced here before any
  // method can run. Facades made later get the same env_, and with it the same registry.
  if (env_.registry == nullptr) env_.registry = &vesk::veskclient::ClientRegistry::Process();
}

clienterror::Error VeskFactoryImpl::AddToken(const std::string& domain_id, const std::string& user_id,
                                             const std::string& api_endpoint, const std::string& auth_endpoint,
                                             const std::string& access_token, const std::string& refresh_token,
                                             const std::string& user_agent, runtime::Time expire_time) {
  return Registry().AddToken(domain_id, user_id, api_endpoint, auth_endpoint, access_token, refresh_token, user_agent,
                             expire_time);
}

clienterror::Error VeskFactoryImpl::AddTokenByCertCode(const std::string& domain_id, const std::string& user_id,
                                                       const std::string& api_endpoint,
                                                       const std::string& auth_endpoint, const std::string& cert_code,
                                                       const std::string& client_id, const std::string& client_secret,
                                                       const std::string& user_agent, const std::string& redirect_url) {
  return Registry().AddTokenByCertCode(domain_id, user_id, api_endpoint, auth_endpoint, cert_code, client_id,
                                       client_secret, user_agent, redirect_url);
}

// Only the registry is told; the user's facade stays in veskMap_, so pointers handed out earlier
// and later GetVESK calls still share one object.
void VeskFactoryImpl::ClearToken(const std::string& domain_id, const std::string& user_id) {
  Registry().ClearToken(domain_id, user_id);
}

std::shared_ptr<vesk::v2::Vesk> VeskFactoryImpl::GetVESK(const std::string& domain_id, const std::string& user_id) {
  const auto key = std::make_pair(domain_id, user_id);
  {
    // Users already in the map are served under the shared lock, so such lookups don't block each
    // other.
    std::shared_lock l(lock_);
    if (auto it = veskMap_.find(key); it != veskMap_.end()) return it->second;
  }
  std::unique_lock l(lock_);
  // Looks again because another thread may have added the same key after the shared lock was
  // released. Without this, emplace would keep that thread's entry while this call returned a
  // second facade for the same user.
  if (auto it = veskMap_.find(key); it != veskMap_.end()) return it->second;
  auto facade = vesk::v2::NewVesk(
      domain_id, user_id, logger_.With(log::String("DomainID", domain_id), log::String("UserId", user_id)), env_);
  veskMap_.emplace(key, facade);
  return facade;
}

void VeskFactoryImpl::RegisterClientExpiredFunc(vesk::veskclient::ClientCallback fn) {
  Registry().RegisterClientExpiredFunc(std::move(fn));
}

void VeskFactoryImpl::RegisterClientRefreshFunc(vesk::veskclient::ClientCallback fn) {
  Registry().RegisterClientRefreshFunc(std::move(fn));
}

clienterror::Error VeskFactoryImpl::SetClientVpcEndpoint(const std::string& domain_id, const std::string& user_id,
                                                         const std::string& api_vpc_endpoint) {
  return Registry().SetClientVpcEndpoint(domain_id, user_id, api_vpc_endpoint);
}

void VeskFactoryImpl::UseVpcEndpoint(const std::string& domain_id, const std::string& user_id, bool use) {
  Registry().UseVpcEndpoint(domain_id, user_id, use);
}

bool VeskFactoryImpl::HasClient(const std::string& domain_id, const std::string& user_id) {
  return Registry().GetInnerClient(domain_id, user_id) != nullptr;
}

}  // namespace sylvane::veskclientfactory
