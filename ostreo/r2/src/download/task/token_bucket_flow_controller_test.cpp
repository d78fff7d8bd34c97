/*
 * Runs a token bucket on a fake clock, so that refill, debt and grants are checked to the
 * millisecond without sleeping. Each test builds its own clock and a bucket of capacity 1000 that
 * gains 100 tokens per 100 ms, then moves the clock, charges tokens and compares the balance. The
 * balance carries over from step to step, so the order inside a test matters.
 */
#include "ostreo/r2/src/download/task/token_bucket_flow_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "ostreo/turbo/test_support.h"

namespace {

using turbo::testkit::FakeClock;

struct BucketStep {
    int64_t advanceMs;
    int64_t consume;
    int64_t expectedTokens;
};

// Capacity 1000, 100 tokens per 100 ms step.
TEST(TokenBucketFlowControllerTest, RefillsInWholeStepsUpToCapacityAndCarriesPartialSteps) {
    auto clock = std::make_shared<FakeClock>();
    auto bucket = std::make_shared<TokenBucketFlowController>(1000, 100, 100, clock);
    const BucketStep steps[] = {
        {0, 0, 1000},     // starts full
        {0, 300, 700},    // charged
        {0, -5, 700},     // nothing for n <= 0
        {99, 0, 700},     // no whole step yet
        {1, 0, 800},      // one step
        {250, 0, 1000},   // two steps, held at capacity; 50 ms carried
        {0, 1500, -500},  // a large chunk runs into debt
        {50, 0, -400},    // the carried 50 ms complete a step
        {300, 0, -100},   // the debt is paid first
        {100, 0, 0},     {100, 0, 100},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        // The table counts milliseconds, the clock microseconds.
        clock->advanceUs(steps[i].advanceMs * 1000);
        bucket->consumeTokens(steps[i].consume);
        EXPECT_EQ(bucket->tokens(), steps[i].expectedTokens) << "step " << i;
    }
}

TEST(TokenBucketFlowControllerTest, ClockGoingBackRestartsTheStep) {
    // A start at 10 s leaves room to go back by 500 ms and stay above zero.
    auto clock = std::make_shared<FakeClock>(10000000);
    auto bucket = std::make_shared<TokenBucketFlowController>(1000, 100, 100, clock);
    bucket->consumeTokens(1000);
    clock->advanceUs(-500000);
    EXPECT_EQ(bucket->tokens(), 0);
    // The step counts from the new, earlier time: 99 ms give nothing and 1 ms more gives 100.
    // Counted from the old time, the refill would come 500 ms later.
    clock->advanceUs(99000);
    EXPECT_EQ(bucket->tokens(), 0);
    clock->advanceUs(1000);
    EXPECT_EQ(bucket->tokens(), 100);
}

class NotifyCounter : public WaitingFlowControlReceiverInterface {
public:
    void onNotify() override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(TokenBucketFlowControllerTest, QueryGrantsWhilePositiveAndHoldsTheReaderBackOtherwise) {
    auto clock = std::make_shared<FakeClock>();
    auto bucket = std::make_shared<TokenBucketFlowController>(1000, 100, 100, clock);
    auto counter = std::make_shared<NotifyCounter>();
    std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = counter;
    const std::map<std::string, std::string> extras;
    EXPECT_EQ(bucket->queryTokens(65536, 4096, extras, receiver), 4096);
    // 1000 - 1250 is a debt of 250, so the next query grants nothing and the receiver waits.
    bucket->consumeTokens(1250);
    EXPECT_EQ(bucket->queryTokens(65536, 4096, extras, receiver), 0);
    EXPECT_EQ(bucket->waitingReceiverCount(), 1u);
    EXPECT_EQ(bucket->armedTimerCount(), 1);
    bucket->notifyAllWaitingReceiver();
    EXPECT_EQ(counter->calls.load(), 1);
    // 300 ms bring -250 to 50; a positive balance is enough for the full 4096.
    clock->advanceUs(300000);
    EXPECT_EQ(bucket->queryTokens(65536, 4096, extras, receiver), 4096);
}

}  // namespace
