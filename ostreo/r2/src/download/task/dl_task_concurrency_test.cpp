// The range task with its three kinds of callers at once: the request
// layer's thread delivering bytes, the owner pausing, resuming, reading
// figures and stopping, and the flow controller waking it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"

namespace dltaskconcurrency {

using dltasktest::FakeRequest;
using dltasktest::RecordingListener;
using dltasktest::RequestFactory;
using dltasktest::SwitchFlowController;

// A task wired to a fake request factory and a recording listener. The factory callback holds this
// object's address, so a harness must stay where it was built. The task is declared last and is
// therefore released before the factory it calls.
struct Harness {
    Harness() {
        dl::DLTaskEnv env;
        env.createRequest = [this](const std::string& url, bool fromRedirect) {
            return requests.create(url, fromRedirect);
        };
        env.isFeatureSupported = [](net::qo::NetFeatureType) { return false; };
        task = std::make_shared<dl::DLTask>(
            dl::DLTaskOptions{.index = "idx", .url = "http://media.test/a.mp4", .maxRetryCount = 1, .rangeStart = 0},
            env);
        task->setListener(listener);
    }
    // Also runs when a failed ASSERT leaves the test body early; after a test's own stop it is a
    // second one.
    ~Harness() { task->stop(); }

    RequestFactory requests;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<dl::DLTask> task;
};

// Chunk i holds the byte (i % 251) repeated, so order mistakes show.
std::string chunkOf(int i) { return std::string(100 + (i % 7) * 37, static_cast<char>(i % 251)); }

// Delivers 3000 chunks while the owner pauses and resumes and flow control
// flips; every byte must arrive once, in order, at its position. With
// bursts the request says it holds the rest of each group of four chunks.
void checkOrderUnderRace(Harness& h, bool bursts) {
    SwitchFlowController controller;
    h.task->setFlowController(&controller);
    // Chunks are 100 to 322 bytes, so a full batch joins a dozen or more, while the 2 ms delay can
    // cut it short. The burst run leaves this buffer off, so the two tests take different paths.
    if (!bursts) h.task->enableByteBuffer(4096, 2);
    ASSERT_EQ(h.task->start(), 0);
    auto request = h.requests.last();
    request->respond(206);

    std::atomic<bool> done{false};
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += chunkOf(i);
    std::thread network([&] {
        for (int i = 0; i < 3000; ++i) {
            int64_t following = 0;
            // For i = 5 this adds chunks 6 and 7, 322 + 100 = 422 bytes; for i = 7 the group is
            // complete and the sum is 0. Without bursts it is always 0.
            for (int j = i + 1; bursts && j % 4 != 0; ++j) following += static_cast<int64_t>(chunkOf(j).size());
            request->data(chunkOf(i), following);
        }
        request->succeed();
    });
    std::thread owner([&] {
        while (!done.load()) {
            h.task->pause(true, velora::kDLTaskPauseReasonControl);
            (void)h.task->getContinuousReadTimeMs();
            (void)h.task->getRemainingNetworkBytes();
            (void)h.task->reusableAfterFinish();
            (void)h.task->getContinueReadToleranceWhenReschedule();
            (void)h.task->curReadPosition();
            // Each pass ends with a resume, so the loop cannot exit with the task left paused.
            h.task->pause(false, velora::kDLTaskPauseReasonNone);
            (void)h.task->isInSpeedControl();
        }
    });
    std::thread flow([&] {
        while (!done.load()) {
            {
                std::lock_guard lock(controller.mutex);
                controller.grant = !controller.grant;
            }
            // Called after the controller's mutex is released, and also when the grant was just
            // withdrawn, so the task meets wake-ups that bring no permission.
            controller.notifyAllWaitingReceiver();
        }
    });
    // The network thread is joined first: the other two keep interfering until the last byte and
    // the success call are delivered.
    network.join();
    done.store(true);
    owner.join();
    flow.join();

    ASSERT_EQ(h.listener->waitForAny({"finished:"}), "finished:" + std::to_string(expected.size()));
    EXPECT_EQ(h.listener->bodySnapshot(), expected);
    int64_t next = 0;
    for (const auto& e : h.listener->snapshot()) {
        // Entries read "data:position:size". For "data:100:137" the position must equal the 100
        // bytes counted so far, and the count moves on to 237; a gap, a repeat or a swap breaks
        // the match.
        if (e.rfind("data:", 0) != 0) continue;
        const size_t second = e.find(':', 5);
        ASSERT_EQ(std::stoll(e.substr(5, second - 5)), next) << e;
        next += std::stoll(e.substr(second + 1));
    }
    EXPECT_EQ(next, static_cast<int64_t>(expected.size()));
    h.task->stop();
}

TEST(DLTaskConcurrencyTest, BytesStayInOrderWhileOwnerAndFlowControlActOnTheTask) {
    Harness h;
    checkOrderUnderRace(h, false);
}

TEST(DLTaskConcurrencyTest, BurstsStayInOrderWhileOwnerAndFlowControlActOnTheTask) {
    Harness h;
    checkOrderUnderRace(h, true);
}

TEST(DLTaskConcurrencyTest, NothingIsPostedOnceStopReturns) {
    Harness h;
    // The 1 ms delay adds timer flushes to the race, so a late flush would be caught as well as a
    // late chunk.
    h.task->enableByteBuffer(4096, 1);
    ASSERT_EQ(h.task->start(), 0);
    auto request = h.requests.last();
    // Taken before the stop, so the thread can go on calling the task directly after its request
    // has been destroyed.
    auto delegate = request->delegateOf();
    request->respond(206);
    std::atomic<bool> done{false};
    std::thread network([&] {
        while (!done.load()) delegate->OnDataReceived(*request, "0123456789", 10);
    });
    ASSERT_FALSE(h.listener->waitForAny({"data:"}).empty());
    h.task->stop();
    // Counted while the network thread is still delivering. Anything recorded between here and the
    // join makes the final count differ.
    const size_t atStop = h.listener->snapshot().size();
    done.store(true);
    network.join();
    EXPECT_EQ(h.listener->snapshot().size(), atStop);
    EXPECT_EQ(request->destroyCount(), 1);
}

TEST(DLTaskConcurrencyTest, RetryRacingWithStopLeavesNoLiveRequest) {
    // One round may stop the task before the 1 ms retry and another during it; repeating gives
    // different interleavings a chance.
    for (int round = 0; round < 50; ++round) {
        Harness h;
        h.task->setDelayRetryFor202TimeMs(1);
        ASSERT_EQ(h.task->start(), 0);
        // The 202 answer is what sets off the delayed retry, and the stop follows at once. A round
        // may therefore end with one request or more, which is why the check walks over all the
        // factory made.
        h.requests.last()->respond(202);
        h.task->stop();
        // Whatever the retry did, every request it made is destroyed.
        for (size_t i = 0; i < h.requests.count(); ++i) EXPECT_EQ(h.requests.at(i)->destroyCount(), 1) << round;
    }
}

}  // namespace dltaskconcurrency
