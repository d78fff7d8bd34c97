/*
 * Turns the domain's column of a fixed table into token buckets, one per action with a positive
 * rate, each with a burst equal to that rate. A waiting call finds its bucket under the limiter's
 * shared lock, reserves under the bucket's own mutex and sleeps with neither held, so a sleeper
 * blocks nobody else. No timer refills a bucket: its level is brought up to date from the clock
 * whenever a reservation or a rate change arrives.
 */
#include "sylvane/common/vesk/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace sylvane::vesk {

namespace {

// (action, production, staging, daily); 0: no bucket there.
struct RateRow {
  VESKAction action;
  int production, staging, daily;
};
constexpr RateRow kRateTable[] = {
    {VESKAction::kListFile, 25, 50, 100},
    {VESKAction::kCreateFile, 15, 100, 150},
    {VESKAction::kCompleteFile, 30, 50, 150},
    {VESKAction::kGetFile, 50, 100, 100},
    {VESKAction::kMoveFile, 15, 0, 0},
    {VESKAction::kUpdateFile, 5, 0, 0},
    {VESKAction::kBatch, 5, 0, 0},
    {VESKAction::kGetDownloadUrl, 25, 0, 0},
    {VESKAction::kGetLastCursor, 10, 0, 0},
    {VESKAction::kGetUploadUrl, 30, 0, 0},
    {VESKAction::kListDelta, 5, 0, 0},
    {VESKAction::kTrashFile, 5, 0, 0},
    {VESKAction::kDeleteFile, 5, 0, 0},
    {VESKAction::kCopyFile, 5, 0, 0},
    {VESKAction::kSearchFile, 15, 0, 0},
    {VESKAction::kListUploadPart, 10, 0, 0},
    {VESKAction::kGetFolderInfo, 5, 0, 0},
    {VESKAction::kListReceivedFile, 5, 0, 0},
    {VESKAction::kGetDirSizeInfo, 3, 5, 10},
    {VESKAction::kListRevision, 5, 5, 50},
    {VESKAction::kGetDrive, 15, 0, 0},
    {VESKAction::kListDrive, 15, 0, 0},
    {VESKAction::kListMyGroupDrive, 5, 0, 0},
    {VESKAction::kGetShareLinkByAnonymous, 5, 5, 50},
    {VESKAction::kGetShareLinkToken, 5, 5, 50},
};

}  // namespace

// last_ reads the member clock_, not the moved-from parameter, which works because clock_ is
// declared, and so initialised, first.
TokenBucket::TokenBucket(double rate, int burst, std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), rate_(rate), burst_(burst), tokens_(burst), last_(clock_->SteadyNow()) {}

void TokenBucket::AdvanceLocked(runtime::SteadyTime now) {
  // A reading no later than the last one adds nothing and leaves last_ alone, so no span is
  // credited twice.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + seconds * rate_);
  last_ = now;
}

std::optional<runtime::Duration> TokenBucket::Reserve(runtime::Duration max_wait) {
  std::lock_guard lock(mu_);
  AdvanceLocked(clock_->SteadyNow());
  // May go negative, and the debt sets the wait: with rate 50 and an empty bucket, left is -1 and
  // the token is due in 1/50 s, or 20 ms.
  const double left = tokens_ - 1;
  runtime::Duration wait{0};
  if (left < 0) {
    // A rate of zero or below never refills: nothing comes within any wait.
    if (rate_ <= 0) return std::nullopt;
    wait = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(-left / rate_));
  }
  // Must precede the write to tokens_, so that a refused caller does not push back the ones after
  // it.
  if (wait > max_wait) return std::nullopt;
  tokens_ = left;
  return wait;
}

void TokenBucket::SetRate(double rate) {
  std::lock_guard lock(mu_);
  // Credits the time since last_ at the old rate first; otherwise the new rate would apply to time
  // already past.
  AdvanceLocked(clock_->SteadyNow());
  rate_ = rate;
}

double TokenBucket::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

RateEnvironment EnvironmentOf(std::string_view domain_id) {
  if (domain_id.starts_with("daily") || domain_id.starts_with("client") || domain_id.starts_with("rgclient")) {
    return RateEnvironment::kDaily;
  }
  if (domain_id.starts_with("stg")) return RateEnvironment::kStaging;
  return RateEnvironment::kProduction;
}

VeskRateLimiter::VeskRateLimiter(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<VeskRateLimiter> VeskRateLimiter::ForDomain(std::string_view domain_id,
                                                            std::shared_ptr<runtime::Clock> clock) {
  auto limiter = std::make_shared<VeskRateLimiter>(std::move(clock));
  const RateEnvironment env = EnvironmentOf(domain_id);
  for (const auto& row : kRateTable) {
    const int rate = env == RateEnvironment::kProduction ? row.production
                     : env == RateEnvironment::kStaging  ? row.staging
                                                         : row.daily;
    // A zero entry leaves the action without a bucket, and Wait then returns at once.
    if (rate > 0) limiter->SetActionLimiter(row.action, rate);
  }
  return limiter;
}

void VeskRateLimiter::SetActionLimiter(VESKAction action, int per_second) {
  std::unique_lock lock(mu_);
  auto it = buckets_.find(action);
  if (it != buckets_.end()) {
    it->second->SetRate(per_second);
    return;
  }
  buckets_.emplace(action, std::make_shared<TokenBucket>(per_second, per_second, clock_));
}

std::shared_ptr<TokenBucket> VeskRateLimiter::Bucket(VESKAction action) const {
  // The returned shared_ptr keeps the bucket usable after this lock is released.
  std::shared_lock lock(mu_);
  auto it = buckets_.find(action);
  return it == buckets_.end() ? nullptr : it->second;
}

void VeskRateLimiter::Wait(VESKAction action) {
  auto bucket = Bucket(action);
  if (!bucket) return;
  const auto wait = bucket->Reserve(kMaxWait);
  if (wait && *wait > runtime::Duration::zero()) clock_->SleepFor(*wait);
}

}  // namespace sylvane::vesk
