/*
 * Meters reads against a balance that refills lazily: no timer adds tokens, but each charge, query
 * or look first credits the whole intervals passed since the last refill mark. A query grants the
 * full read size while the balance is positive and takes nothing from it; consumeTokens does the
 * charging and may push it below zero. A refused receiver is registered with a delay worked out
 * from the debt.
 */
#include "ostreo/r2/src/download/task/token_bucket_flow_controller.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// a * b held at the int64 limit (long idle times times large rates).
int64_t tokenBucketSaturatingMul(int64_t a, int64_t b) {
    // Meant for values that are not negative. Leaving zero early also keeps the division below
    // from dividing by zero.
    if (a == 0 || b == 0) return 0;
    if (a > std::numeric_limits<int64_t>::max() / b) return std::numeric_limits<int64_t>::max();
    return a * b;
}

}  // namespace

// The clock must be set first, as nowMs() reads it for the refill mark; members are initialised in
// the order the class declares them.
TokenBucketFlowController::TokenBucketFlowController(int64_t capacity, int64_t refillIntervalMs,
                                                     int64_t tokensPerInterval,
                                                     std::shared_ptr<const turbo::Clock> clock)
    : _clock(clock ? std::move(clock) : turbo::steadyClock()),
      _capacity(std::max<int64_t>(capacity, 0)),
      // A zero interval would divide by zero on every charge.
      _refillIntervalMs(std::max<int64_t>(refillIntervalMs, 1)),
      _tokensPerInterval(std::max<int64_t>(tokensPerInterval, 0)),
      _lastRefillMs(nowMs()),
      _tokens(_capacity) {}

int64_t TokenBucketFlowController::nowMs() const { return _clock->nowUs() / 1000; }

void TokenBucketFlowController::refillLocked(int64_t now) {
    const int64_t elapsed = now - _lastRefillMs;
    if (elapsed < 0) {
        // After a step back in time the mark restarts at now with no tokens added; otherwise
        // refills would stall until the clock passed the old mark.
        _lastRefillMs = now;
        return;
    }
    if (elapsed < _refillIntervalMs) return;
    const int64_t steps = elapsed / _refillIntervalMs;
    const int64_t added = tokenBucketSaturatingMul(steps, _tokensPerInterval);
    // Below the capacity, so the sum cannot overflow unless added is huge.
    _tokens = added > _capacity - _tokens ? _capacity : std::min(_tokens + added, _capacity);
    // Moves by whole intervals, not to now, so the remainder counts towards the next refill: with
    // a 10 ms interval, 25 ms give 2 steps and leave 5 ms.
    _lastRefillMs += steps * _refillIntervalMs;
}

void TokenBucketFlowController::consumeTokens(int64_t n) {
    if (n <= 0) return;
    std::lock_guard lock(_bucketMutex);
    // Refilled before charging, so tokens from idle time are capped against the old balance and
    // cannot pay for these bytes.
    refillLocked(nowMs());
    _tokens -= n;
}

int64_t TokenBucketFlowController::tokens() {
    std::lock_guard lock(_bucketMutex);
    refillLocked(nowMs());
    return _tokens;
}

int64_t TokenBucketFlowController::queryTokens(int64_t, int64_t readSize, const std::map<std::string, std::string>&,
                                               std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) {
    int64_t delayMs = 0;
    {
        std::lock_guard lock(_bucketMutex);
        const int64_t now = nowMs();
        refillLocked(now);
        if (_tokens > 0) return readSize;
        if (_tokensPerInterval == 0) {
            // Never refilled: nothing will wake the receiver but a notify-all.
            delayMs = -1;
        } else {
            const int64_t deficit = 1 - _tokens;
            // Rounded up to whole steps. With a balance of -7 and 5 tokens per step, the deficit
            // of 8 needs 2 steps, which bring it to 3; at a 10 ms interval, 3 ms after the mark,
            // the delay is 17 ms.
            const int64_t steps = (deficit + _tokensPerInterval - 1) / _tokensPerInterval;
            delayMs = std::max<int64_t>(tokenBucketSaturatingMul(steps, _refillIntervalMs) - (now - _lastRefillMs), 0);
        }
    }
    // Registered after the bucket lock is released, so the base class's work does not run under
    // it.
    addWaitingReceiver(receiver, delayMs);
    return 0;
}
