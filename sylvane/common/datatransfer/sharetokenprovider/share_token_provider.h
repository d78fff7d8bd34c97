#pragma once

// Share tokens for the drive facade: one provider per task manager (that is
// per user) keeps live tokens in memory per domain and share, renews a token
// from the stored password once it is within `advancedRefreshTime` (600 s)
// of its expiry, and keeps each share link's password in its ShareLinkDao so
// that it can do so after a restart. For a share where the service demands
// a human check, it takes the host's token after proving it once by listing
// the share's root, and hands it out until it expires.
// Thread-safe: live tokens are read in parallel; a renewal, a save and a
// removal run alone, calls to the service included, so one expiry makes one
// request whatever the number of callers.
//
//   SYLVANE_TRY(auto p, NewShareTokenProvider(dbDir, vesk, logger));
//   vesk->SetShareTokenProvider(p);
//   p->SaveShareLinkInfo(ctx, domain, share, pwd, "", 0);

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_link_dao.h"
#include "sylvane/common/datatransfer/sharetokenprovider/ttl_cache.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::sharetokenprovider {

inline const clienterror::Code ErrInvalidShareToken{"ErrInvalidShareToken"};
// The facade the provider asks is gone (the provider outlived its user).
SYLVANE_ERROR_CODE(ErrShareTokenNoFacade);

inline constexpr std::size_t kValidShareTokenCacheSize = 1000;
inline constexpr runtime::Duration kDefaultAdvancedRefreshTime = std::chrono::seconds(600);

struct ShareTokenProviderOptions {
  ShareLinkDaoOptions dao;                // its clock defaults to `clock`
  std::shared_ptr<runtime::Clock> clock;  // default: the system clock
};

class ShareTokenProviderImpl final : public vesk::v2::ShareTokenProvider {
 public:
  // Opens the store (its failure comes back as it came). The provider keeps
  // only a weak hold on `vesk`: whoever installs it there keeps the facade.
  static clienterror::Result<std::shared_ptr<ShareTokenProviderImpl>> New(const std::string& db_dir,
                                                                          std::shared_ptr<vesk::v2::Vesk> vesk,
                                                                          log::Logger logger,
                                                                          ShareTokenProviderOptions opts = {});

  // Closes the store's database.
  void Destroy();
  clienterror::Result<std::string> GetShareToken(const runtime::Context& ctx, const std::string& domain_id,
                                                 const std::string& user_id, const std::string& share_id) override;
  // Forgets the live token and the stored link; a link not stored is no
  // failure.
  clienterror::Error RemoveShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                         const std::string& share_id);
  // Proves the password (or, for a share that demands a human check, the
  // host's token that expires at `expiry_ms` milliseconds since the epoch)
  // against the service, then stores the link and the token. Stores nothing
  // when the proof fails.
  clienterror::Error SaveShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                       const std::string& share_id, const std::string& password,
                                       const std::string& share_token, std::int64_t expiry_ms);
  void SetAdvancedRefreshTime(const runtime::Context& ctx, runtime::Duration d);
  // The lifetime asked of the service for new tokens; zero asks for none.
  void SetExpiredTime(const runtime::Context& ctx, runtime::Duration d);

  ShareLinkDao& Dao() { return *shareLinkDao_; }

 private:
  ShareTokenProviderImpl(std::unique_ptr<ShareLinkDao> dao, std::shared_ptr<vesk::v2::Vesk> vesk, log::Logger logger,
                         std::shared_ptr<runtime::Clock> clock);

  clienterror::Result<vesk::v2::ShareLinkToken> RefreshNewShareToken(const runtime::Context& ctx,
                                                                     const std::string& domain_id,
                                                                     const std::string& user_id,
                                                                     const std::string& share_id);
  bool NeedUpdateShareToken(const vesk::v2::ShareLinkToken& token) const;
  clienterror::Error ValidateShareToken(const runtime::Context& ctx, const std::string& domain_id,
                                        const std::string& share_id, const std::string& password,
                                        const std::string& token, std::int64_t expiry_ms);
  std::vector<vesk::v2::GetShareTokenOptionFunc> TokenOptions(const std::string& domain_id) const;
  runtime::Time Now() const { return runtime::Time::Now(*clock_); }

  std::map<std::string, vesk::v2::ShareLinkToken> tokenMap_;
  std::unique_ptr<ShareLinkDao> shareLinkDao_;
  // Weak: the facade holds the provider once it is installed there, and a
  // strong pointer both ways would keep both alive for ever.
  std::weak_ptr<vesk::v2::Vesk> vesk_;
  log::Logger logger_;
  std::shared_mutex lock_;
  TtlCache<bool> validShareTokenCache_;
  // Read by running token operations while a setter may write them.
  std::atomic<std::int64_t> advancedRefreshNs_;
  std::atomic<std::int64_t> expiredNs_{0};
  std::shared_ptr<runtime::Clock> clock_;
};

// The key of a proven token: domain id, "#", share id, "#" and the MD5 of
// password + "#" + token in lower-case hex.
std::string GetValidateCacheKey(const std::string& domain_id, const std::string& share_id, const std::string& password,
                                const std::string& token);

clienterror::Result<std::shared_ptr<ShareTokenProviderImpl>> NewShareTokenProvider(const std::string& db_dir,
                                                                                   std::shared_ptr<vesk::v2::Vesk> vesk,
                                                                                   log::Logger logger,
                                                                                   ShareTokenProviderOptions opts = {});

}  // namespace sylvane::datatransfer::sharetokenprovider
