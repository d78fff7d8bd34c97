/*
 * Answers credential requests from one kept result and asks the source only when that result is
 * missing, stale or deliberately bypassed. Both public getters run through Fetch, where one caller
 * asks and the others wait for the generation to move. The mutex guards the changing state but is
 * released around the source call, so a slow source does not hold up a change of source.
 */
#include "sylvane/common/tolk/credential_cache.h"

#include <utility>

namespace sylvane::tolk {

CachedCredentialProvider::CachedCredentialProvider(std::shared_ptr<runtime::Clock> clock,
                                                   CredentialCacheOptions options)
    : clock_(clock ? std::move(clock) : runtime::SystemClock()), options_(options) {}

void CachedCredentialProvider::SetExternalProvider(std::shared_ptr<CredentialProvider> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  kept_.reset();
  have_answer_ = false;
  ++generation_;
}

std::optional<TOLKCredential> CachedCredentialProvider::GetCredential() {
  std::unique_lock lock(mu_);
  return Fetch(lock, false);
}

std::optional<TOLKCredential> CachedCredentialProvider::Refresh() {
  std::unique_lock lock(mu_);
  return Fetch(lock, true);
}

// Expects `lock` to hold mu_ and returns with it held again.
std::optional<TOLKCredential> CachedCredentialProvider::Fetch(std::unique_lock<std::mutex>& lock, bool force) {
  if (!force && have_answer_ && clock_->Now() < kept_until_) return kept_;
  if (fetching_) {
    // Someone is asking already: take that answer.
    const std::uint64_t gen = generation_;
    cv_.wait(lock, [&] { return generation_ != gen; });
    return kept_;
  }
  fetching_ = true;
  auto source = source_;
  // Compared after the unlocked call: if the source was exchanged meanwhile, the old one's answer
  // is not kept.
  const std::uint64_t gen = generation_;
  lock.unlock();
  std::optional<TOLKCredential> got;
  if (source) got = source->GetCredential();
  const runtime::SysTime now = clock_->Now();
  if (got && got->expiration.ToSys() <= now) got.reset();
  lock.lock();
  fetching_ = false;
  if (generation_ == gen) {  // not replaced by a new source meanwhile
    kept_ = std::move(got);
    have_answer_ = true;
    if (kept_) {
      // Near its end a credential is still used, but only until it expires.
      const runtime::SysTime expires = kept_->expiration.ToSys();
      const runtime::SysTime early = expires - options_.refresh_margin;
      // With the 5 min margin a one-hour credential is kept for 55 minutes; one with 2 minutes
      // left is kept for those 2 minutes, instead of being fetched anew by each call.
      kept_until_ = early > now ? early : expires;
    } else {
      kept_until_ = now + options_.none_ttl;
    }
  }
  ++generation_;
  cv_.notify_all();
  return kept_;
}

std::shared_ptr<CachedCredentialProvider> DefaultCredentialProvider() {
  static const auto provider = std::make_shared<CachedCredentialProvider>();
  return provider;
}

}  // namespace sylvane::tolk
