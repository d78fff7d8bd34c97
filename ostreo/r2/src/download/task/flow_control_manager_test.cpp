/*
 * Checks how the manager combines answers and how the memory-cache controller refuses reads,
 * remembers them and wakes the waiting receivers. Small fakes take the place of controllers,
 * memory cache and receivers and record what reached them, so the tests can compare exact offers,
 * sizes and wake-up counts. Some tests of the retry delay use real time and poll with waitUntil;
 * others give the controller a looper with a fake clock that the test moves. The last test joins
 * the manager, the controller and a range task over a fake request.
 */
#include "ostreo/r2/src/download/task/flow_control_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"
#include "ostreo/r2/src/download/task/memory_cache_flow_controller.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace flow_control_manager_test {

using turbo::testkit::waitUntil;

// Answers a fixed number and records the tokens it was offered.
class FixedAnswerController : public AbsFlowController {
public:
    explicit FixedAnswerController(int64_t answer) : _answer(answer) {}
    int64_t queryTokens(int64_t tokens, int64_t, const std::map<std::string, std::string>&,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>&) override {
        offered.push_back(tokens);
        return _answer;
    }
    std::vector<int64_t> offered;

private:
    int64_t _answer;
};

// Counts wake-ups under a mutex, because a retry timer may deliver them on another thread while
// the test polls callCount.
class NotifyRecorder : public WaitingFlowControlReceiverInterface {
public:
    void onNotify() override {
        std::lock_guard lock(mutex);
        calls += 1;
        lastNotifyUs = turbo::monotonicNowUs();
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    int calls = 0;
    int64_t lastNotifyUs = 0;
};

// Answers as told and records every question.
class FakeMemoryCache : public MemoryCacheInterface {
public:
    bool queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(urlIndex, type, pos, size);
        return canTake;
    }
    int64_t queuedDataSizeForLoad() const override { return queued.load(); }
    std::mutex mutex;
    bool canTake = true;
    // Starts below zero, which the controller counts as nothing queued. It is atomic because the
    // const getter reads it without the mutex.
    std::atomic<int64_t> queued{-1};
    std::vector<std::tuple<std::string, int32_t, int64_t, int64_t>> asked;
};

// One complete set of extras. The position is above the 32-bit range, so a controller that cut it
// to 32 bits would ask the memory for a different place.
std::map<std::string, std::string> taskExtras() {
    return {{"idx", "key_contents/7"}, {"pos", "5000000000"}, {"q_size", "1000"}, {"ts_no", "7"}};
}

TEST(FlowControlManagerTest, GrantsTheSmallestAnswerAndStopsAtTheFirstRefusal) {
    FlowControlManager manager;
    std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = std::make_shared<NotifyRecorder>();
    EXPECT_EQ(manager.queryTokens(65536, 65536, {}, receiver), 65536) << "no controller";

    FixedAnswerController small(4096);
    FixedAnswerController large(100000);
    // Asked first, it answers 100000 to an offer of 65536; the grant stays 65536, and that is what
    // small is then offered.
    manager.addFlowController(&large);
    manager.addFlowController(&small);
    manager.addFlowController(nullptr);
    EXPECT_EQ(manager.controllerCount(), 2u);
    EXPECT_EQ(manager.queryTokens(65536, 65536, {}, receiver), 4096);
    EXPECT_EQ(small.offered, std::vector<int64_t>{65536}) << "the grant so far is offered on";

    FixedAnswerController refusing(0);
    FixedAnswerController last(1);
    manager.addFlowController(&refusing);
    // Stands behind the refusal at first. Once refusing is removed, the grant runs 65536, 4096, 1,
    // and 1 is the smallest answer that is not a refusal.
    manager.addFlowController(&last);
    EXPECT_EQ(manager.queryTokens(65536, 65536, {}, receiver), 0);
    EXPECT_EQ(refusing.offered, std::vector<int64_t>{4096});
    EXPECT_TRUE(last.offered.empty()) << "no controller after a refusal is asked";

    manager.removeFlowController(&refusing);
    EXPECT_EQ(manager.queryTokens(65536, 65536, {}, receiver), 1);
    EXPECT_EQ(manager.waitingReceiverCount(), 0u) << "the manager itself never refuses";
}

TEST(FlowControlManagerTest, RemoveDropsEveryEntryOfTheController) {
    FlowControlManager manager;
    // A negative answer is a refusal too and comes back unchanged, not turned into 0.
    FixedAnswerController refusing(-1);
    manager.addFlowController(&refusing);
    manager.addFlowController(&refusing);
    std::shared_ptr<WaitingFlowControlReceiverInterface> receiver;
    EXPECT_EQ(manager.queryTokens(10, 10, {}, receiver), -1);
    manager.removeFlowController(&refusing);
    EXPECT_EQ(manager.controllerCount(), 0u);
    EXPECT_EQ(manager.queryTokens(10, 10, {}, receiver), 10);
}

// The controller and the task have separate constants for these names. If one side changed, the
// lookup would miss and queryTokens would answer 0 without arming a retry, so the task would not
// be called back.
TEST(MemoryCacheFlowControllerTest, ReadsTheExtrasUnderTheNamesTheRangeTaskSends) {
    EXPECT_STREQ(kFlowControlExtraIndex, dl::DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX);
    EXPECT_STREQ(kFlowControlExtraPosition, dl::DLTask::FLOW_CONTROL_EXTRA_KEY_POSITION);
    EXPECT_STREQ(kFlowControlExtraQueuedSize, dl::DLTask::FLOW_CONTROL_EXTRA_KEY_QUEUED_SIZE);
    EXPECT_STREQ(kFlowControlExtraSegment, dl::DLTask::FLOW_CONTROL_EXTRA_KEY_TS_NO);
}

TEST(MemoryCacheFlowControllerTest, GrantsTheReadWhenTheMemoryTakesQueuedPlusRead) {
    auto memory = std::make_shared<FakeMemoryCache>();
    auto controller = std::make_shared<MemoryCacheFlowController>(memory);
    auto receiver = std::make_shared<NotifyRecorder>();
    std::shared_ptr<WaitingFlowControlReceiverInterface> asReceiver = receiver;
    // The grant is the read size, not the 65536 tokens on offer, and the memory is asked about
    // 1000 queued plus 32768 to read, 33768 bytes.
    EXPECT_EQ(controller->queryTokens(65536, 32768, taskExtras(), asReceiver), 32768);
    ASSERT_EQ(memory->asked.size(), 1u);
    EXPECT_EQ(memory->asked[0], std::make_tuple(std::string("key_contents/7"), 7, int64_t{5000000000}, 33768));
    EXPECT_EQ(controller->waitingReceiverCount(), 0u);
}

TEST(MemoryCacheFlowControllerTest, EachRefusalWakesTheReceiverAfterAHundredMilliseconds) {
    auto memory = std::make_shared<FakeMemoryCache>();
    memory->canTake = false;
    auto controller = std::make_shared<MemoryCacheFlowController>(memory);
    auto receiver = std::make_shared<NotifyRecorder>();
    std::shared_ptr<WaitingFlowControlReceiverInterface> asReceiver = receiver;
    const int64_t startUs = turbo::monotonicNowUs();
    EXPECT_EQ(controller->queryTokens(65536, 65536, taskExtras(), asReceiver), 0);
    // The same receiver refused twice is put on the waiting list twice, each time with its own
    // delay, so two wake-ups are due.
    EXPECT_EQ(controller->queryTokens(65536, 65536, taskExtras(), asReceiver), 0);
    EXPECT_EQ(controller->waitingReceiverCount(), 2u);
    ASSERT_TRUE(waitUntil([&] { return receiver->callCount() == 2; }, std::chrono::seconds(20)));
    {
        std::lock_guard lock(receiver->mutex);
        EXPECT_GE(receiver->lastNotifyUs - startUs, 100000);
    }
    // Waited for separately, since the receiver can count its wake-up before the timer that
    // brought it is counted as finished.
    ASSERT_TRUE(waitUntil([&] { return controller->armedTimerCount() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(controller->waitingReceiverCount(), 0u);
}

TEST(MemoryCacheFlowControllerTest, QueryMissingAnExtraIsRefusedWithoutCallBack) {
    for (const char* missing : {"idx", "pos", "q_size", "ts_no"}) {
        SCOPED_TRACE(missing);
        auto memory = std::make_shared<FakeMemoryCache>();
        auto controller = std::make_shared<MemoryCacheFlowController>(memory);
        std::shared_ptr<WaitingFlowControlReceiverInterface> receiver = std::make_shared<NotifyRecorder>();
        auto extras = taskExtras();
        extras.erase(missing);
        // The refusal comes before the memory is asked or the receiver registered, so no timer
        // would bring this caller back.
        EXPECT_EQ(controller->queryTokens(65536, 65536, extras, receiver), 0);
        EXPECT_TRUE(memory->asked.empty());
        EXPECT_EQ(controller->waitingReceiverCount(), 0u);
        EXPECT_EQ(controller->armedTimerCount(), 0);
    }
}

TEST(MemoryCacheFlowControllerTest, RefusalThroughTheManagerKeepsTheControllerAliveUntilItsTimerRuns) {
    auto memory = std::make_shared<FakeMemoryCache>();
    memory->canTake = false;
    FlowControlManager manager;
    auto controller = std::make_shared<MemoryCacheFlowController>(memory);
    std::weak_ptr<MemoryCacheFlowController> weak = controller;
    manager.addFlowController(controller.get());
    auto receiver = std::make_shared<NotifyRecorder>();
    std::shared_ptr<WaitingFlowControlReceiverInterface> asReceiver = receiver;
    EXPECT_EQ(manager.queryTokens(65536, 65536, taskExtras(), asReceiver), 0);

    // As the download manager does when it changes writers.
    manager.removeFlowController(controller.get());
    // Gives up the test's owning reference while the retry is still pending. The manager held just
    // a plain pointer, so without a reference in the timer the controller would be destroyed here
    // and the wake-up lost.
    controller.reset();
    EXPECT_FALSE(weak.expired()) << "the pending timer holds the controller";
    ASSERT_TRUE(waitUntil([&] { return receiver->callCount() == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }, std::chrono::seconds(20)));
}

// Asks again whenever it is woken, as a range task does.
class AskingAgainReceiver : public WaitingFlowControlReceiverInterface,
                            public std::enable_shared_from_this<AskingAgainReceiver> {
public:
    explicit AskingAgainReceiver(MemoryCacheFlowController& controller) : _controller(controller) {}
    void onNotify() override {
        wakeups += 1;
        std::shared_ptr<WaitingFlowControlReceiverInterface> self = shared_from_this();
        // Asks from inside the wake-up. This works because the controller has let go of its needs
        // mutex before it wakes receivers; otherwise a hint would deadlock here.
        if (_controller.queryTokens(65536, 65536, taskExtras(), self) > 0) grants += 1;
    }
    std::atomic<int> wakeups{0};
    std::atomic<int> grants{0};

private:
    MemoryCacheFlowController& _controller;
};

// The reader hints after every chunk it reads; while the memory cannot take
// what the waiting task asked for, a hint wakes nobody (no refusal, no new
// timer), the task's own timer still calls it back, and the first hint that
// finds room wakes it once.
TEST(MemoryCacheFlowControllerTest, ReadHintsWakeAWaitingTaskOnlyWhenItsRoomIsThere) {
    // With the fake clock the retry delay cannot run out during the loop of hints, so a wake-up
    // seen there could come from a hint alone.
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto looper = turbo::Looper::create("memory_flow_test", 0, clock);
    auto memory = std::make_shared<FakeMemoryCache>();
    memory->canTake = false;
    auto controller = std::make_shared<MemoryCacheFlowController>(memory, looper);
    auto task = std::make_shared<AskingAgainReceiver>(*controller);
    std::shared_ptr<WaitingFlowControlReceiverInterface> asReceiver = task;
    ASSERT_EQ(controller->queryTokens(65536, 65536, taskExtras(), asReceiver), 0);
    // The task's queued bytes have moved on into the cache since.
    memory->queued = 200;

    // Each hint asks the memory once about the single recorded need, now 200 + 65536 = 65736
    // bytes, against 1000 + 65536 = 66536 at the refusal. With that first question the memory is
    // asked 1001 times.
    for (int i = 0; i < 1000; ++i) controller->notifyAllWaitingReceiver();
    EXPECT_EQ(task->wakeups.load(), 0);
    EXPECT_EQ(controller->heldBackHintCount(), 1000u);
    EXPECT_EQ(controller->waitingReceiverCount(), 1u);
    EXPECT_EQ(controller->armedTimerCount(), 1) << "only the refusal's own timer";
    {
        std::lock_guard lock(memory->mutex);
        ASSERT_EQ(memory->asked.size(), 1001u);
        EXPECT_EQ(memory->asked.front(), std::make_tuple(std::string("key_contents/7"), 7, int64_t{5000000000}, 66536));
        EXPECT_EQ(memory->asked.back(), std::make_tuple(std::string("key_contents/7"), 7, int64_t{5000000000}, 65736))
            << "a hint looks at the task's read with the queued bytes as they are now";
    }

    clock->advanceUs(MemoryCacheFlowController::kRetryDelayMs * 1000);
    // The counter goes up before the receiver asks again, so waiting for it alone could end before
    // the second refusal has registered the receiver and its new timer.
    ASSERT_TRUE(waitUntil([&] {
        return task->wakeups.load() == 1 && controller->waitingReceiverCount() == 1 &&
               controller->armedTimerCount() == 1;
    }));
    EXPECT_EQ(task->grants.load(), 0) << "the timer's call-back asked again and was refused";

    {
        std::lock_guard lock(memory->mutex);
        memory->canTake = true;
    }
    // The need now fits, so the wake-up, the new question and the grant all happen inside this
    // call, and the checks below need no wait.
    controller->notifyAllWaitingReceiver();
    EXPECT_EQ(task->wakeups.load(), 2);
    EXPECT_EQ(task->grants.load(), 1);
    EXPECT_EQ(controller->waitingReceiverCount(), 0u);
    // The clock has not moved since the second refusal, so its timer must have been dropped with
    // the wake-up rather than run out.
    EXPECT_EQ(controller->armedTimerCount(), 0);
    // No need is recorded any more, so this hint is passed on rather than held back, and the count
    // stays at 1000.
    controller->notifyAllWaitingReceiver();
    EXPECT_EQ(task->wakeups.load(), 2) << "nobody waits any more";
    EXPECT_EQ(controller->heldBackHintCount(), 1000u);
}

// A waiting task that is gone holds no hint back: the next hint wakes
// whoever else waits, as before.
TEST(MemoryCacheFlowControllerTest, GoneTaskDoesNotHoldHintsBack) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto looper = turbo::Looper::create("memory_flow_gone_test", 0, clock);
    auto memory = std::make_shared<FakeMemoryCache>();
    memory->canTake = false;
    auto controller = std::make_shared<MemoryCacheFlowController>(memory, looper);
    auto gone = std::make_shared<NotifyRecorder>();
    std::shared_ptr<WaitingFlowControlReceiverInterface> asReceiver = gone;
    ASSERT_EQ(controller->queryTokens(65536, 65536, taskExtras(), asReceiver), 0);
    asReceiver.reset();
    gone.reset();
    auto other = std::make_shared<NotifyRecorder>();
    // Registered directly and not through a refused query, so the controller has no recorded need
    // for this receiver. The one need it knows belongs to the receiver that has just gone.
    controller->addWaitingReceiver(other, -1);
    // Pruning the expired need leaves the list empty, and that lets the hint through although the
    // memory still takes nothing.
    controller->notifyAllWaitingReceiver();
    EXPECT_EQ(other->callCount(), 1);
    EXPECT_EQ(controller->heldBackHintCount(), 0u);
}

// The way the download manager wires it: every task asks the manager, the
// manager asks the memory-cache controller, a refusal wakes the task 100 ms
// later and it reads once the memory can take the bytes.
TEST(MemoryCacheFlowControllerTest, RangeTaskWaitsForTheMemoryCacheAndReadsWhenItHasRoom) {
    auto memory = std::make_shared<FakeMemoryCache>();
    memory->canTake = false;
    FlowControlManager manager;
    auto controller = std::make_shared<MemoryCacheFlowController>(memory);
    manager.addFlowController(controller.get());

    dltasktest::RequestFactory requests;
    dl::DLTaskEnv env;
    env.createRequest = [&](const std::string& url, bool fromRedirect) { return requests.create(url, fromRedirect); };
    auto listener = std::make_shared<dltasktest::RecordingListener>();
    listener->queued = 4096;
    auto task = std::make_shared<dl::DLTask>(
        dl::DLTaskOptions{.index = "resource", .url = "http://origin/v.mp4", .rangeStart = 1000}, env);
    task->setListener(listener);
    task->setFlowController(&manager);
    task->setFlowControlExtra(dl::DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, "resource");
    ASSERT_EQ(task->start(), 0);
    auto request = requests.last();
    ASSERT_NE(request, nullptr);
    // Taken before the response sets off the query, so the time measured at the end cannot come
    // out shorter than the delay.
    const int64_t refusedUs = turbo::monotonicNowUs();
    request->respond(206, {{"Content-Range", "bytes 1000-99999/100000"}, {"Content-Length", "99000"}});

    EXPECT_EQ(request->readCount(), 0) << "refused: no read";
    EXPECT_TRUE(task->isInSpeedControl());
    {
        std::lock_guard lock(memory->mutex);
        // The range start 1000 is the position asked about, and the task, given no segment, sends
        // -1 as its number.
        ASSERT_EQ(memory->asked.size(), 1u);
        // The queued bytes and room for the largest block one read brings.
        EXPECT_EQ(memory->asked[0], std::make_tuple(std::string("resource"), -1, int64_t{1000},
                                                    int64_t{4096 + net::qo::IRequest::kLargestReadBytes}));
        // No hint follows, so the read below has to come from the retry timer.
        memory->canTake = true;
    }
    ASSERT_TRUE(waitUntil([&] { return request->readCount() == 1; }, std::chrono::seconds(20)));
    EXPECT_GE(turbo::monotonicNowUs() - refusedUs, 100000);
    EXPECT_FALSE(task->isInSpeedControl());
    // Stopped first, while the manager and the controller it asks still exist; then the controller
    // leaves the list before its owner lets it go.
    task->stop();
    manager.removeFlowController(controller.get());
}

}  // namespace flow_control_manager_test
