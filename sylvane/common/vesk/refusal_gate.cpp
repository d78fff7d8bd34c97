/*
 * Holds callers back until a shared deadline, which Hold can only move later. A waiting caller
 * rereads that deadline after its timer fires, so an extension made meanwhile is honoured.
 */
#include "sylvane/common/vesk/refusal_gate.h"

#include <utility>

#include "sylvane/common/vesk/errors.h"

namespace sylvane::vesk {

void RefusalGate::Hold(runtime::Duration wait, const clienterror::Error& why) {
  if (wait <= runtime::Duration::zero()) return;
  const auto until = runtime::AddSaturating(clock_->SteadyNow(), wait);
  std::lock_guard lock(mu_);
  // A hold ending no later changes neither deadline nor reason, so why_ stays with the longest
  // one.
  if (until <= until_) return;
  until_ = until;
  why_ = why;
}

runtime::Duration RefusalGate::Remaining() const {
  std::lock_guard lock(mu_);
  const auto left = until_ - clock_->SteadyNow();
  return left > runtime::Duration::zero() ? left : runtime::Duration::zero();
}

std::optional<clienterror::Error> RefusalGate::Await(const runtime::Context& ctx) {
  for (;;) {
    runtime::Duration left;
    clienterror::Error why;
    {
      // Copies deadline and reason together so that they match, and frees the lock before the
      // wait.
      std::lock_guard lock(mu_);
      left = until_ - clock_->SteadyNow();
      why = why_;
    }
    if (left <= runtime::Duration::zero()) return std::nullopt;
    if (left > kMaxHold) return veskerror::WithRetryAfter(why, left);
    // On the gate's clock, ended early by the caller's context.
    auto [waiting, wake] = runtime::WithCancel(ctx);
    const auto timer = clock_->ScheduleAfter(left, [wake = wake] { wake(); });
    waiting.Done().Wait();
    clock_->Cancel(timer);
    wake();
    // Both the timer and the caller's context end the wait; only the context yields the error
    // here.
    if (ctx.IsDone()) return why;
    // Held longer meanwhile: wait again.
  }
}

}  // namespace sylvane::vesk
