#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/task/abs_flow_controller.h"
#include "ostreo/r2/src/download/task/dl_task_speed_calculator.h"
#include "ostreo/r2/src/download/host_list.h"
#include "ostreo/r2/src/download/task/token_bucket_flow_controller.h"
#include "ostreo/turbo/test_support.h"

namespace {

using turbo::testkit::waitUntil;

class ConcurrentCountingReceiver : public WaitingFlowControlReceiverInterface {
public:
    void onNotify() override { calls++; }
    std::atomic<int> calls{0};
};

// Refusals from several reader threads while timers fire on the default loop
// and another thread wakes everyone: no refusal is left without a call (a
// timer that was already running when everyone was woken may add one more).
TEST(DLSupportConcurrencyTest, NoRefusalIsLeftWithoutACallUnderContention) {
    auto bucket = std::make_shared<TokenBucketFlowController>(0, 1000000, 0);
    const std::map<std::string, std::string> extras;
    std::vector<std::shared_ptr<ConcurrentCountingReceiver>> receivers;
    for (int i = 0; i < 4; ++i) receivers.push_back(std::make_shared<ConcurrentCountingReceiver>());
    std::atomic<int> refusals{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = receivers[i];
            for (int round = 0; round < 50; ++round) {
                bucket->consumeTokens(10);
                if (bucket->queryTokens(65536, 65536, extras, receiver) < 1) refusals++;
                // Timers of 0 ms and waits without a timer, mixed.
                bucket->addWaitingReceiver(receiver, round % 2 == 0 ? 0 : -1);
                refusals++;
            }
        });
    }
    std::thread waker([&] {
        for (int i = 0; i < 20; ++i) {
            bucket->notifyAllWaitingReceiver();
            std::this_thread::yield();
        }
    });
    for (auto& t : readers) t.join();
    waker.join();
    ASSERT_TRUE(waitUntil([&] { return bucket->armedTimerCount() == 0; }));
    bucket->notifyAllWaitingReceiver();
    int total = 0;
    for (const auto& r : receivers) total += r->calls.load();
    EXPECT_GE(total, refusals.load());
    EXPECT_EQ(bucket->waitingReceiverCount(), 0u);
}

TEST(DLSupportConcurrencyTest, SpeedAndHostListsAreReadWhileWritten) {
    DLTaskSpeedCalculator calculator(10000);
    calculator.startCalculate(turbo::monotonicNowUs() / 1000);
    HostList hosts;
    hosts.parse("b.test");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            calculator.FeedBytesCount(100);
            hosts.parse(i % 2 == 0 ? "a.test|b.test" : "b.test");
        }
        done = true;
    });
    while (!done) {
        EXPECT_GE(calculator.CalculateRecentSpeed(1000), 0);
        EXPECT_TRUE(hosts.matches("x.b.test"));
    }
    writer.join();
    EXPECT_GT(calculator.CalculateRecentSpeed(10000), 0);
}

}  // namespace
