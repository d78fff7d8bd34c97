#pragma once

// The per-user cloud client factory: exactly one drive facade per user
// (domain id, user id), made on first use and kept for the life of the
// process, plus thin forwarding onto the client registry (sign-in by code,
// VPC endpoints, expiry and refresh callbacks) that adds nothing to the
// registry's behaviour. Thread-safe: RPC handlers and per-user service
// builds call it at once.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"

namespace sylvane::veskclientfactory {

class VeskFactory {
 public:
  virtual ~VeskFactory() = default;
  virtual clienterror::Error AddToken(const std::string& domain_id, const std::string& user_id,
                                      const std::string& api_endpoint, const std::string& auth_endpoint,
                                      const std::string& access_token, const std::string& refresh_token,
                                      const std::string& user_agent, runtime::Time expire_time) = 0;
  virtual clienterror::Error AddTokenByCertCode(const std::string& domain_id, const std::string& user_id,
                                                const std::string& api_endpoint, const std::string& auth_endpoint,
                                                const std::string& cert_code, const std::string& client_id,
                                                const std::string& client_secret, const std::string& user_agent,
                                                const std::string& redirect_url) = 0;
  virtual void ClearToken(const std::string& domain_id, const std::string& user_id) = 0;
  virtual std::shared_ptr<vesk::v2::Vesk> GetVESK(const std::string& domain_id, const std::string& user_id) = 0;
  virtual void RegisterClientExpiredFunc(vesk::veskclient::ClientCallback fn) = 0;
  virtual void RegisterClientRefreshFunc(vesk::veskclient::ClientCallback fn) = 0;
  virtual clienterror::Error SetClientVpcEndpoint(const std::string& domain_id, const std::string& user_id,
                                                  const std::string& api_vpc_endpoint) = 0;
  virtual void UseVpcEndpoint(const std::string& domain_id, const std::string& user_id, bool use) = 0;
  // Whether the registry holds a client for the user (what the RPC
  // validation asks before a controller runs).
  virtual bool HasClient(const std::string& domain_id, const std::string& user_id) = 0;
};

class VeskFactoryImpl final : public VeskFactory {
 public:
  // `env.registry` empty: the process registry.
  explicit VeskFactoryImpl(log::Logger logger, vesk::v2::FacadeEnv env = {});

  clienterror::Error AddToken(const std::string& domain_id, const std::string& user_id, const std::string& api_endpoint,
                              const std::string& auth_endpoint, const std::string& access_token,
                              const std::string& refresh_token, const std::string& user_agent,
                              runtime::Time expire_time) override;
  clienterror::Error AddTokenByCertCode(const std::string& domain_id, const std::string& user_id,
                                        const std::string& api_endpoint, const std::string& auth_endpoint,
                                        const std::string& cert_code, const std::string& client_id,
                                        const std::string& client_secret, const std::string& user_agent,
                                        const std::string& redirect_url) override;
  void ClearToken(const std::string& domain_id, const std::string& user_id) override;
  std::shared_ptr<vesk::v2::Vesk> GetVESK(const std::string& domain_id, const std::string& user_id) override;
  void RegisterClientExpiredFunc(vesk::veskclient::ClientCallback fn) override;
  void RegisterClientRefreshFunc(vesk::veskclient::ClientCallback fn) override;
  clienterror::Error SetClientVpcEndpoint(const std::string& domain_id, const std::string& user_id,
                                          const std::string& api_vpc_endpoint) override;
  void UseVpcEndpoint(const std::string& domain_id, const std::string& user_id, bool use) override;
  bool HasClient(const std::string& domain_id, const std::string& user_id) override;

 private:
  vesk::veskclient::ClientRegistry& Registry() const { return *env_.registry; }

  log::Logger logger_;
  vesk::v2::FacadeEnv env_;
  std::shared_mutex lock_;  // guards veskMap_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<vesk::v2::Vesk>> veskMap_;
};

}  // namespace sylvane::veskclientfactory
