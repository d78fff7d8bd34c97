/*
 * Checks the waiting list and notify timers of the flow-controller base through a stub that
 * refuses each query and a receiver that counts its call-backs. A query registers the receiver
 * with the stub's delay, and the timer then fires on the default loop in real time, so the timed
 * tests poll with waitUntil. A very long or negative delay keeps timers out of play where a test
 * needs the waiting state to hold still.
 */
#include "ostreo/r2/src/download/task/abs_flow_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ostreo/turbo/test_support.h"

namespace {

using turbo::testkit::waitUntil;

// Refuses every query and asks for a call-back after a fixed delay.
class RefusingController : public AbsFlowController {
public:
    // A negative delay registers the receiver without arming a timer.
    explicit RefusingController(int64_t delayMs) : _delayMs(delayMs) {}
    int64_t queryTokens(int64_t, int64_t, const std::map<std::string, std::string>&,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override {
        addWaitingReceiver(receiver, _delayMs);
        return 0;
    }

private:
    int64_t _delayMs;
};

// The counter is shared with the test, so it can still be read after the receiver has been
// destroyed.
class CountingReceiver : public WaitingFlowControlReceiverInterface {
public:
    explicit CountingReceiver(std::shared_ptr<std::atomic<int>> calls) : _calls(std::move(calls)) {}
    void onNotify() override { _calls->fetch_add(1); }

private:
    std::shared_ptr<std::atomic<int>> _calls;
};

struct ReceiverFixture {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = std::make_shared<CountingReceiver>(calls);
};

const std::map<std::string, std::string> kNoExtras;

TEST(AbsFlowControllerTest, EachRefusalGivesOneCallBackAfterItsDelay) {
    auto controller = std::make_shared<RefusingController>(20);
    ReceiverFixture r;
    const int64_t start = turbo::monotonicNowUs();
    EXPECT_EQ(controller->queryTokens(65536, 65536, kNoExtras, r.receiver), 0);
    EXPECT_EQ(controller->queryTokens(65536, 65536, kNoExtras, r.receiver), 0);
    EXPECT_EQ(controller->waitingReceiverCount(), 2u);
    EXPECT_EQ(controller->armedTimerCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return r.calls->load() == 2; }));
    // The start time is taken before both queries, so 20 ms is a lower bound for either timer; no
    // upper bound is checked, as a busy loop may run late.
    EXPECT_GE(turbo::monotonicNowUs() - start, 20000);
    ASSERT_TRUE(waitUntil([&] { return controller->armedTimerCount() == 0; }));
    // The same receiver was listed twice, and each timer erases one matching entry, so two timers
    // empty the list.
    EXPECT_EQ(controller->waitingReceiverCount(), 0u);
}

TEST(AbsFlowControllerTest, GoneReceiverIsNotCalledAndItsEntryIsRemovedByItsTimer) {
    auto controller = std::make_shared<RefusingController>(20);
    ReceiverFixture r;
    controller->queryTokens(1, 1, kNoExtras, r.receiver);
    // Drops the last strong reference; the controller and its timer hold weak ones only.
    r.receiver.reset();
    ASSERT_TRUE(waitUntil([&] { return controller->armedTimerCount() == 0; }));
    EXPECT_EQ(controller->waitingReceiverCount(), 0u);
    EXPECT_EQ(r.calls->load(), 0);
}

TEST(AbsFlowControllerTest, PendingTimerKeepsControllerAliveAndNotifyAllCancelsIt) {
    // One minute is far longer than the test runs, so any call-back seen here comes from
    // notifyAllWaitingReceiver.
    auto controller = std::make_shared<RefusingController>(60000);
    std::weak_ptr<RefusingController> weak = controller;
    ReceiverFixture a;
    ReceiverFixture b;
    controller->queryTokens(1, 1, kNoExtras, a.receiver);
    controller->queryTokens(1, 1, kNoExtras, b.receiver);
    RefusingController* raw = controller.get();
    controller.reset();
    EXPECT_FALSE(weak.expired()) << "a pending timer holds the controller";

    // Woken at once, in order, on this thread; the timers go and with them
    // the last hold on the controller.
    raw->notifyAllWaitingReceiver();
    EXPECT_EQ(a.calls->load(), 1);
    EXPECT_EQ(b.calls->load(), 1);
    EXPECT_TRUE(weak.expired());
}

TEST(AbsFlowControllerTest, DestroyedControllerDropsWaitingReceiversWithoutCallBack) {
    auto controller = std::make_shared<RefusingController>(-1);
    ReceiverFixture r;
    controller->queryTokens(1, 1, kNoExtras, r.receiver);
    EXPECT_EQ(controller->waitingReceiverCount(), 1u);
    EXPECT_EQ(controller->armedTimerCount(), 0);
    controller.reset();
    EXPECT_EQ(r.calls->load(), 0);
}

TEST(AbsFlowControllerTest, ControllerWithoutSharedOwnerArmsNoTimer) {
    // On the stack there is no shared owner, so shared_from_this throws inside the controller; the
    // receiver stays listed, but no timer is counted.
    RefusingController controller(0);
    ReceiverFixture r;
    controller.queryTokens(1, 1, kNoExtras, r.receiver);
    EXPECT_EQ(controller.armedTimerCount(), 0);
    EXPECT_EQ(controller.waitingReceiverCount(), 1u);
    std::shared_ptr<WaitingFlowControlReceiverInterface> none;
    controller.addWaitingReceiver(none, 0);
    EXPECT_EQ(controller.waitingReceiverCount(), 1u);
}

}  // namespace
