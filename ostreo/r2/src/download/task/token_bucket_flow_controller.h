#pragma once

// A flow controller that meters received bytes with a token bucket: data
// charges its byte count (consumeTokens), a refill step adds a fixed number of
// tokens up to the capacity, and the balance may go below zero (the debt is
// paid by later refills). Thread-safe; own it through a shared pointer, as a
// refusal arms a notify timer.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/r2/src/download/task/abs_flow_controller.h"
#include "ostreo/turbo/clock.h"

class TokenBucketFlowController : public AbsFlowController {
public:
    // The bucket starts full. clock: steady time (tests pass a fake one).
    TokenBucketFlowController(int64_t capacity, int64_t refillIntervalMs, int64_t tokensPerInterval,
                              std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());

    // Charges n bytes; nothing happens for n <= 0.
    void consumeTokens(int64_t n);

    // Grants readSize while the balance is positive; otherwise registers the
    // receiver for a call-back at the refill step that makes it positive and
    // answers 0.
    int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override;

    int64_t tokens();

private:
    int64_t nowMs() const;
    // Lock held.
    void refillLocked(int64_t nowMs);

    std::shared_ptr<const turbo::Clock> _clock;
    std::mutex _bucketMutex;
    int64_t _capacity;
    int64_t _refillIntervalMs;
    int64_t _tokensPerInterval;
    int64_t _lastRefillMs;
    int64_t _tokens;
};
