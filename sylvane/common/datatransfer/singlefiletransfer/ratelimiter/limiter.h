#pragma once

// Byte-rate limiters of the transfers: one token stands for one byte. The
// transfer task manager makes one global limiter per direction and, for a
// task with a speed of its own, a task limiter whose parent is the global
// one; every part worker of a task waits on the task's limiter. All
// operations are thread-safe. Time comes from the clock given at creation;
// waits sleep on the waiting context's clock (give both the same clock).
//
//   auto global = FileLimiterImpl::New(clock, nullptr, 10 << 20, 10 << 20);
//   auto task = FileLimiterImpl::New(clock, global, 1 << 20, 1 << 20);
//   if (auto err = task->WaitN(ctx, n)) ...

#include <cstdint>
#include <memory>
#include <mutex>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::ratelimiter {

// The rate that stands for "no limit": 2^61 bytes per second.
inline constexpr std::int64_t kUnlimitedRate = std::int64_t{1} << 61;

// A wait that ended because its context was cancelled or passed its deadline.
SYLVANE_ERROR_CODE(ErrContextCanceled);
SYLVANE_ERROR_CODE(ErrContextDeadlineExceeded);
// A wait refused up front: its tokens would come only after the context's
// deadline. Callers recognise it by the text "would exceed context deadline".
inline const clienterror::Code ErrWouldExceedDeadline{"rate: Wait(n) would exceed context deadline"};
// A wait for more tokens than the bucket can ever hold.
SYLVANE_ERROR_CODE(ErrExceedsBurst);

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Takes n tokens if they are there at time t; never waits.
  virtual bool AllowN(runtime::SteadyTime t, std::int64_t n) = 0;
  virtual std::int64_t Burst() const = 0;
  // Bytes per second.
  virtual std::int64_t Limit() const = 0;
  virtual void SetBurst(std::int64_t n) = 0;
  virtual void SetLimit(std::int64_t n) = 0;
  [[nodiscard]] clienterror::Error Wait(const runtime::Context& ctx) { return WaitN(ctx, 1); }
  // Blocks until n tokens are taken. Fails with ErrContextCanceled or
  // ErrContextDeadlineExceeded when the context ends first, and at once with
  // ErrWouldExceedDeadline when the tokens come only after its deadline.
  [[nodiscard]] virtual clienterror::Error WaitN(const runtime::Context& ctx, std::int64_t n) = 0;
};

// A token bucket: refills continuously at `rate` up to `burst`, starts full.
class TokenBucket {
 public:
  TokenBucket(std::shared_ptr<runtime::Clock> clock, std::int64_t rate, std::int64_t burst);

  bool AllowN(runtime::SteadyTime t, std::int64_t n);
  std::int64_t Burst() const;
  double Rate() const;
  void SetBurst(std::int64_t n);
  void SetRate(double r);
  [[nodiscard]] clienterror::Error WaitN(const runtime::Context& ctx, std::int64_t n);
  // Raises the capacity to n when it is lower.
  void EnsureBurst(std::int64_t n);

 private:
  // Tokens at t; moves the bucket's time forward (never back).
  double AdvanceLocked(runtime::SteadyTime t);

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  double rate_;
  std::int64_t burst_;
  double tokens_;
  runtime::SteadyTime last_;
};

class FileLimiterImpl final : public Limiter {
 public:
  // rate < 0 means no limit (kUnlimitedRate).
  FileLimiterImpl(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<Limiter> parent, std::int64_t rate,
                  std::int64_t burst);
  static std::shared_ptr<FileLimiterImpl> New(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<Limiter> parent,
                                              std::int64_t rate, std::int64_t burst) {
    return std::make_shared<FileLimiterImpl>(std::move(clock), std::move(parent), rate, burst);
  }

  bool AllowN(runtime::SteadyTime t, std::int64_t n) override;
  std::int64_t Burst() const override;
  std::int64_t Limit() const override;
  void SetBurst(std::int64_t n) override;
  void SetLimit(std::int64_t n) override;
  [[nodiscard]] clienterror::Error WaitN(const runtime::Context& ctx, std::int64_t n) override;

 private:
  std::shared_ptr<Limiter> parent_;
  TokenBucket bucket_;
};

}  // namespace sylvane::datatransfer::ratelimiter
