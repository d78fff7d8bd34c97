#pragma once

// Test helper: a drive facade that answers only the two calls the share
// token provider makes (GetShareLinkToken, ListFileMeta) from scripted
// functions and records each call with its options applied. Every other
// call fails (vesktest::UnusedVesk). Thread-safe; tests of this package only.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/unused_vesk_test_util.h"

namespace sylvane::sharetokentest {

using namespace ::sylvane::vesktest;

inline const clienterror::Code ErrFakeUnused{"ErrFakeUnused"};

struct TokenCall {
  std::string shareID, password;
  std::optional<std::string> domainID;
  std::optional<std::int32_t> expireSec;
};
struct ListCall {
  std::string driveID, shareID, parentID, marker;
  int limit = 0;
  std::optional<std::string> domainID, shareToken;
};

class RecordingShareVesk final : public vesktest::UnusedVesk {
 public:
  explicit RecordingShareVesk(std::shared_ptr<runtime::Clock> clock)
      : UnusedVesk(ErrFakeUnused), clock_(std::move(clock)) {}

  // Answers of the two calls; by default a token "tok-<n>" that lives
  // `tokenLifetime`, and a listing that succeeds.
  std::function<ShareTokenResult(const TokenCall&)> onToken;
  std::function<Result<Page<FileInfo>>(const ListCall&)> onList;
  std::chrono::seconds tokenLifetime{7200};

  ShareLinkToken MakeToken(std::string text, std::chrono::seconds lifetime) const {
    auto body = std::make_shared<api::GetShareLinkTokenResponseBody>();
    body->ShareToken = std::move(text);
    body->ExpiresIn = lifetime.count();
    return ShareLinkToken(std::move(body), runtime::Time::Now(*clock_).Add(lifetime));
  }

  std::vector<TokenCall> TokenCalls() const {
    std::lock_guard lock(mu_);
    return tokenCalls_;
  }
  std::vector<ListCall> ListCalls() const {
    std::lock_guard lock(mu_);
    return listCalls_;
  }

  ShareTokenResult GetShareLinkToken(const Context&, S share_id, S share_pwd,
                                     std::vector<GetShareTokenOptionFunc> opts) override {
    GetShareTokenOption o;
    for (auto& f : opts) f(o);
    TokenCall call{share_id, share_pwd, o.DomainID, o.ExpireSec};
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      tokenCalls_.push_back(call);
      n = tokenCalls_.size();
    }
    if (onToken) return onToken(call);
    return {MakeToken("tok-" + std::to_string(n), tokenLifetime), false, {}};
  }

  Result<Page<FileInfo>> ListFileMeta(const Context&, S drive_id, S share_id, S parent_file_id, S marker, int limit,
                                      std::vector<ListFileOptionFunc> opts) override {
    ListFileOption o;
    for (auto& f : opts) f(o);
    ListCall call{drive_id, share_id, parent_file_id, marker, limit, o.DomainID, o.ShareToken};
    {
      std::lock_guard lock(mu_);
      listCalls_.push_back(call);
    }
    if (onList) return onList(call);
    return Page<FileInfo>{};
  }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<TokenCall> tokenCalls_;
  std::vector<ListCall> listCalls_;
};

}  // namespace sylvane::sharetokentest
