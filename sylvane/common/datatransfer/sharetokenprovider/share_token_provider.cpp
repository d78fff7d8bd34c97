#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"

#include <openssl/evp.h>

#include <limits>
#include <mutex>

#include "sylvane/common/utils/utils.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::sharetokenprovider {

namespace v2 = vesk::v2;

namespace {

std::string TokenKey(const std::string& domain_id, const std::string& share_id) { return domain_id + "#" + share_id; }

log::Field TimeField(std::string key, const runtime::Time& t) {
  return log::String(std::move(key), runtime::FormatRFC3339Nano(t));
}

}  // namespace

std::string GetValidateCacheKey(const std::string& domain_id, const std::string& share_id, const std::string& password,
                                const std::string& token) {
  const std::string data = password + "#" + token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = domain_id + "#" + share_id + "#";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

ShareTokenProviderImpl::ShareTokenProviderImpl(std::unique_ptr<ShareLinkDao> dao, std::shared_ptr<v2::Vesk> vesk,
                                               log::Logger logger, std::shared_ptr<runtime::Clock> clock)
    : shareLinkDao_(std::move(dao)),
      vesk_(std::move(vesk)),
      logger_(std::move(logger)),
      validShareTokenCache_(kValidShareTokenCacheSize, clock),
      advancedRefreshNs_(kDefaultAdvancedRefreshTime.count()),
      clock_(std::move(clock)) {}

clienterror::Result<std::shared_ptr<ShareTokenProviderImpl>> ShareTokenProviderImpl::New(
    const std::string& db_dir, std::shared_ptr<v2::Vesk> vesk, log::Logger logger, ShareTokenProviderOptions opts) {
  if (!opts.clock) opts.clock = runtime::SystemClock();
  if (!opts.dao.clock) opts.dao.clock = opts.clock;
  auto dao = ShareLinkDao::New(db_dir, logger, std::move(opts.dao));
  if (!dao) return std::unexpected(dao.error());
  return std::shared_ptr<ShareTokenProviderImpl>(
      new ShareTokenProviderImpl(std::move(*dao), std::move(vesk), std::move(logger), std::move(opts.clock)));
}

clienterror::Result<std::shared_ptr<ShareTokenProviderImpl>> NewShareTokenProvider(const std::string& db_dir,
                                                                                   std::shared_ptr<v2::Vesk> vesk,
                                                                                   log::Logger logger,
                                                                                   ShareTokenProviderOptions opts) {
  return ShareTokenProviderImpl::New(db_dir, std::move(vesk), std::move(logger), std::move(opts));
}

void ShareTokenProviderImpl::Destroy() {
  if (shareLinkDao_) (void)shareLinkDao_->Close();
}

std::vector<v2::GetShareTokenOptionFunc> ShareTokenProviderImpl::TokenOptions(const std::string& domain_id) const {
  std::vector<v2::GetShareTokenOptionFunc> opts{v2::GetShareTokenWithDomainID(domain_id)};
  const auto expired = runtime::Duration(expiredNs_.load());
  if (expired > runtime::Duration::zero()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(expired).count();
    // Beyond 32 bits is no lifetime the service grants; hold it at the top.
    opts.push_back(v2::GetShareTokenWithExpireSec(
        static_cast<std::int32_t>(std::min<std::int64_t>(secs, std::numeric_limits<std::int32_t>::max()))));
  }
  return opts;
}

bool ShareTokenProviderImpl::NeedUpdateShareToken(const v2::ShareLinkToken& token) const {
  const auto now = Now();
  const auto expire = token.ExpiresTime();
  // Every lookup passes here: build the record only when it is written.
  if (logger_.Enabled(log::Level::kDebug)) {
    const double diffMinutes = std::chrono::duration<double, std::ratio<60>>(expire.Sub(now)).count();
    logger_.Debugf("NeedUpdateShareToken", TimeField("Now", now), TimeField("ExpireTime", expire),
                   log::Float64("Diff", diffMinutes));
  }
  return expire.Add(-runtime::Duration(advancedRefreshNs_.load())) < now;
}

clienterror::Result<std::string> ShareTokenProviderImpl::GetShareToken(const runtime::Context& ctx,
                                                                       const std::string& domain_id,
                                                                       const std::string& user_id,
                                                                       const std::string& share_id) {
  const std::string key = TokenKey(domain_id, share_id);
  {
    std::shared_lock lock(lock_);
    auto it = tokenMap_.find(key);
    if (it != tokenMap_.end() && !NeedUpdateShareToken(it->second)) return it->second.ShareToken();
  }
  std::unique_lock lock(lock_);
  auto token = RefreshNewShareToken(ctx, domain_id, user_id, share_id);
  if (!token) return std::unexpected(token.error());
  return token->ShareToken();
}

clienterror::Result<v2::ShareLinkToken> ShareTokenProviderImpl::RefreshNewShareToken(const runtime::Context& ctx,
                                                                                     const std::string& domain_id,
                                                                                     const std::string&,
                                                                                     const std::string& share_id) {
  const std::string key = TokenKey(domain_id, share_id);
  auto it = tokenMap_.find(key);
  if (it != tokenMap_.end() && !NeedUpdateShareToken(it->second)) return it->second;

  auto link = shareLinkDao_->GetShareLinkInfo(ctx, domain_id, share_id);
  if (!link) {
    logger_.Errorf("GetShareTokenFromDBErr", log::Error(link.error()));
    return std::unexpected(link.error());
  }
  if (link->EnableQuorv) {
    if (it != tokenMap_.end() && it->second.ExpiresTime() > Now()) return it->second;
    logger_.Warnf("RefreshNewShareTokenErr", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  log::Bool("EnableQuorv", true));
    return std::unexpected(clienterror::Error(vesk::veskerror::ErrShareLinkTokenInvalid));
  }
  auto facade = vesk_.lock();
  if (!facade) return std::unexpected(clienterror::Error(ErrShareTokenNoFacade));
  auto res = facade->GetShareLinkToken(ctx, share_id, link->SharePwd, TokenOptions(domain_id));
  if (res.Err) {
    logger_.Errorf("RefreshShareTokenErr", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                   log::Error(res.Err));
    return std::unexpected(res.Err);
  }
  logger_.Infof("RefreshShareTokenSuccess", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                TimeField("ExpireTime", res.Token.ExpiresTime()));
  tokenMap_[key] = res.Token;
  return res.Token;
}

clienterror::Error ShareTokenProviderImpl::ValidateShareToken(const runtime::Context& ctx, const std::string& domain_id,
                                                              const std::string& share_id, const std::string& password,
                                                              const std::string& token, std::int64_t expiry_ms) {
  if (token.empty()) {
    logger_.Warnf("EmptyShareToken", log::String("DomainID", domain_id), log::String("ShareID", share_id));
    return ErrInvalidShareToken;
  }
  const auto expiry = utils::MilliSecToTime(expiry_ms);
  const auto now = Now();
  if (expiry < now) {
    logger_.Warnf("ExpiredShareToken", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  TimeField("ExpTime", expiry));
    return ErrInvalidShareToken;
  }
  const std::string cacheKey = GetValidateCacheKey(domain_id, share_id, password, token);
  if (validShareTokenCache_.Get(cacheKey)) return {};

  auto facade = vesk_.lock();
  if (!facade) return ErrShareTokenNoFacade;
  auto listed = facade->ListFileMeta(ctx, "", share_id, "root", "", 1,
                                     {v2::ListWithDomainID(domain_id), v2::ListWithShareToken(token)});
  if (!listed) {
    logger_.Warnf("InvalidShareTokenInfo", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  log::Error(listed.error()));
    return listed.error();
  }
  if (auto err = validShareTokenCache_.Set(cacheKey, true, expiry.Sub(now)); err)
    logger_.Warnf("SetValidateCacheErr", log::String("CacheKey", cacheKey), log::Error(err));
  return {};
}

clienterror::Error ShareTokenProviderImpl::SaveShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                                             const std::string& share_id, const std::string& password,
                                                             const std::string& share_token, std::int64_t expiry_ms) {
  std::unique_lock lock(lock_);
  auto facade = vesk_.lock();
  if (!facade) return ErrShareTokenNoFacade;
  auto res = facade->GetShareLinkToken(ctx, share_id, password, TokenOptions(domain_id));
  const bool enableQuorv = res.Err && res.NeedsVerification;
  if (res.Err && !enableQuorv) {
    logger_.Warnf("InvalidShareLinkInfo", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  log::Error(res.Err));
    return res.Err;
  }
  v2::ShareLinkToken token = res.Token;
  if (enableQuorv) {
    if (auto err = ValidateShareToken(ctx, domain_id, share_id, password, share_token, expiry_ms); err) return err;
    auto body = std::make_shared<v2::api::GetShareLinkTokenResponseBody>();
    body->ShareToken = share_token;
    token = v2::ShareLinkToken(std::move(body), utils::MilliSecToTime(expiry_ms));
    logger_.Infof("AddNewShareToken", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  TimeField("ExpireTime", token.ExpiresTime()));
  }

  auto stored = shareLinkDao_->GetShareLinkInfo(ctx, domain_id, share_id);
  // An unreadable stored password is replaced below like any other.
  if (!stored && !stored.error().Is(ErrShareNotExist) && !stored.error().Is(ErrSharePwdUnreadable))
    return stored.error();
  const bool exists = stored || stored.error().Is(ErrSharePwdUnreadable);
  const std::string key = TokenKey(domain_id, share_id);
  if (exists) {
    if (auto err = shareLinkDao_->UpdateShareLinkInfo(ctx, domain_id, share_id, password, enableQuorv); err) {
      logger_.Errorf("UpdateShareLinkInfoErr", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                     log::Error(err));
      return err;
    }
    tokenMap_[key] = token;
    logger_.Infof("UpdateShareLinkInfo", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                  log::Bool("EnableQuorv", enableQuorv), TimeField("ShareTokenExpTime", token.ExpiresTime()));
    return {};
  }
  ShareLink link;
  link.DomainID = domain_id;
  link.ShareID = share_id;
  link.SharePwd = password;
  link.EnableQuorv = enableQuorv;
  if (auto ins = shareLinkDao_->InsertShareLink(ctx, std::move(link)); !ins) {
    logger_.Errorf("InsertShareLinkInfoErr", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                   log::Error(ins.error()));
    return ins.error();
  }
  logger_.Infof("SaveNewShareLinkInfo", log::String("DomainID", domain_id), log::String("ShareID", share_id),
                log::Bool("EnableQuorv", enableQuorv), TimeField("ShareTokenExpTime", token.ExpiresTime()));
  tokenMap_[key] = token;
  return {};
}

clienterror::Error ShareTokenProviderImpl::RemoveShareLinkInfo(const runtime::Context& ctx,
                                                               const std::string& domain_id,
                                                               const std::string& share_id) {
  std::unique_lock lock(lock_);
  tokenMap_.erase(TokenKey(domain_id, share_id));
  auto err = shareLinkDao_->DeleteShareLinkInfo(ctx, domain_id, share_id);
  if (err && !err.Is(ErrShareNotExist)) return err;
  return {};
}

void ShareTokenProviderImpl::SetAdvancedRefreshTime(const runtime::Context&, runtime::Duration d) {
  advancedRefreshNs_.store(d.count());
}

void ShareTokenProviderImpl::SetExpiredTime(const runtime::Context&, runtime::Duration d) {
  expiredNs_.store(d.count());
}

}  // namespace sylvane::datatransfer::sharetokenprovider
