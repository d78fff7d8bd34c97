/*
 * Limits byte rates with token buckets that can be chained, a task's limiter drawing on its parent
 * before its own bucket. A waiter books its tokens at once, even below zero, then sleeps until the
 * refill has paid the debt. Refill is worked out from elapsed time whenever a bucket is used, so
 * no thread runs in the background. Each bucket's balance, rate and capacity are guarded by its
 * own mutex, which is not held during sleep.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/ratelimiter/limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "sylvane/common/runtime/timer.h"

namespace sylvane::datatransfer::ratelimiter {

namespace {

double RateOf(std::int64_t n) { return n < 0 ? static_cast<double>(kUnlimitedRate) : static_cast<double>(n); }

clienterror::Error ContextFailure(const runtime::Context& ctx) {
  return ctx.Err() == runtime::ContextError::kDeadlineExceeded
             ? clienterror::New(ErrContextDeadlineExceeded, "wait for tokens")
             : clienterror::New(ErrContextCanceled, "wait for tokens");
}

}  // namespace

// last_ reads the member clock_, as the parameter has been moved from; clock_ must stay declared
// before it.
TokenBucket::TokenBucket(std::shared_ptr<runtime::Clock> clock, std::int64_t rate, std::int64_t burst)
    : clock_(std::move(clock)),
      rate_(RateOf(rate)),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_(clock_->SteadyNow()) {}

// The caller holds mu_. An older t earns nothing, so no time span is counted twice. At 100 tokens
// per second an empty bucket holds 99 after 990 ms.
double TokenBucket::AdvanceLocked(runtime::SteadyTime t) {
  if (t > last_) {
    const double elapsed = std::chrono::duration<double>(t - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
    last_ = t;
  }
  return tokens_;
}

// A balance below zero, left by sleeping waiters, refuses positive requests here until the refill
// has covered it.
bool TokenBucket::AllowN(runtime::SteadyTime t, std::int64_t n) {
  std::lock_guard lock(mu_);
  if (AdvanceLocked(t) < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

std::int64_t TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

double TokenBucket::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void TokenBucket::SetBurst(std::int64_t n) {
  std::lock_guard lock(mu_);
  // Time up to now is credited under the old capacity; a lower one then cuts the balance, while a
  // higher one adds no tokens by itself.
  AdvanceLocked(clock_->SteadyNow());
  burst_ = n;
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

void TokenBucket::SetRate(double r) {
  std::lock_guard lock(mu_);
  // Tokens earned so far count at the old rate.
  AdvanceLocked(clock_->SteadyNow());
  rate_ = r;
}

void TokenBucket::EnsureBurst(std::int64_t n) {
  std::lock_guard lock(mu_);
  burst_ = std::max(burst_, n);
}

clienterror::Error TokenBucket::WaitN(const runtime::Context& ctx, std::int64_t n) {
  if (ctx.IsDone()) return ContextFailure(ctx);
  runtime::Duration wait{0};
  {
    std::lock_guard lock(mu_);
    if (n > burst_) {
      return clienterror::New(ErrExceedsBurst, "wait for more tokens than the capacity", "n", n, "burst", burst_);
    }
    const runtime::SteadyTime now = clock_->SteadyNow();
    // With 4096 tokens, 10000 asked for and 1000 per second, this is -5904 and the wait 5.904 s.
    const double after = AdvanceLocked(now) - static_cast<double>(n);
    if (after < 0) {
      // A zero rate never refills: the wait could only end with the context.
      const double secs = rate_ > 0 ? -after / rate_ : 1e18;
      // Very long waits become the maximum, since converting that many seconds could overflow the
      // duration.
      wait = secs >= 1e9 ? runtime::Duration::max()
                         : std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(secs));
    }
    // This comes before the balance is stored, so a refused wait takes no tokens.
    if (const auto deadline = ctx.Deadline()) {
      const runtime::Duration left = *deadline - ctx.GetClock().Now();
      if (wait > left) return clienterror::New(ErrWouldExceedDeadline, "tokens come after the deadline", "n", n);
    }
    // The debt queues later callers: from zero at 100 per second, two waits for 50 leave -50 and
    // -100 and sleep 0.5 s and 1 s.
    tokens_ = after;
  }
  if (wait <= runtime::Duration::zero()) return {};
  if (runtime::SleepFor(ctx, wait)) return {};
  {
    // Give back what this waiter took; the time it waited is not used.
    std::lock_guard lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
  }
  return ContextFailure(ctx);
}

FileLimiterImpl::FileLimiterImpl(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<Limiter> parent,
                                 std::int64_t rate, std::int64_t burst)
    : parent_(std::move(parent)), bucket_(std::move(clock), rate, burst) {}

// The parent goes first, so its refusal leaves this bucket untouched.
bool FileLimiterImpl::AllowN(runtime::SteadyTime t, std::int64_t n) {
  if (parent_ && !parent_->AllowN(t, n)) return false;
  return bucket_.AllowN(t, n);
}

std::int64_t FileLimiterImpl::Burst() const {
  const std::int64_t own = bucket_.Burst();
  return parent_ ? std::min(parent_->Burst(), own) : own;
}

std::int64_t FileLimiterImpl::Limit() const {
  const double r = bucket_.Rate();
  // Rates from kUnlimitedRate up return the constant, which also keeps the cast within range.
  const std::int64_t own =
      r >= static_cast<double>(kUnlimitedRate) ? kUnlimitedRate : static_cast<std::int64_t>(std::trunc(r));
  if (parent_) {
    const std::int64_t p = parent_->Limit();
    if (p < own) return p;
  }
  return own;
}

void FileLimiterImpl::SetBurst(std::int64_t n) { bucket_.SetBurst(n); }

void FileLimiterImpl::SetLimit(std::int64_t n) { bucket_.SetRate(RateOf(n)); }

clienterror::Error FileLimiterImpl::WaitN(const runtime::Context& ctx, std::int64_t n) {
  if (parent_) {
    if (auto err = parent_->WaitN(ctx, n)) return err;
  }
  // Without this a request above the capacity would fail with ErrExceedsBurst. The raise outlasts
  // the call, so Burst may report more afterwards.
  bucket_.EnsureBurst(n);
  return bucket_.WaitN(ctx, n);
}

}  // namespace sylvane::datatransfer::ratelimiter
