// Scheduler queries of the running-task list and of the provider while other
// threads fill, stop and clear them (the wrapper's stop, the reader's rescue
// of a deleted cache file, a main-user change).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/manager/testing/dl_manager_services_test_support.h"

namespace svctest {
namespace {

using Peer = dl::DLManagerServicesTestPeer;

// Bounds the changing side of each race; the querying thread has no count of its own and loops
// until `done` is set.
constexpr int kRaceRounds = 300;

TEST(DLManagerServicesConcurrencyTest, TaskListQueriesRaceItsClearing) {
    SvcManager s;
    auto& m = *s.manager;
    std::vector<std::shared_ptr<dl::DLTask>> tasks;
    // Even indexes go to the main scheduler and odd ones to the sub scheduler, three tasks each,
    // so a main count read at any moment must lie between 0 and 3.
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(svcTask("svckey", i * 1000, i * 1000 + 999,
                                i % 2 ? velora::kTaskSchedulerSub : velora::kTaskSchedulerMain));
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Violations are tallied in an atomic that the main thread checks once after the join: null
    // entries, a task of the wrong scheduler, or an impossible count.
    std::thread scheduler([&] {
        while (!done.load()) {
            for (const auto& task : m.exportRunningDLTasks()) {
                if (!task) ++bad;
            }
            for (const auto& task : m.exportRunningDLTasks(velora::kTaskSchedulerSub)) {
                if (!task || task->getSchedulerType() != velora::kTaskSchedulerSub) ++bad;
            }
            const int32_t count = m.getRunningTaskCount(velora::kTaskSchedulerMain);
            if (count < 0 || count > 3) ++bad;
            m.pauseDLTasks(velora::kTaskSchedulerNone, velora::kDLTaskPauseReasonControl);
            m.resumeDLTasks(velora::kTaskSchedulerMain);
            m.onCheckDLBufferLimitResume(nullptr, 0, 1000, false);
            m.hasOtherRunningTaskOfStep(tasks[0], dl::DLDetectStep::kConcurrentProbe);
        }
    });
    // The same six objects are added again in the next round, so stopAllTasks has to leave the
    // list empty; leftovers could lift the main count above 3 and the final count above 0.
    for (int round = 0; round < kRaceRounds; ++round) {
        for (const auto& task : tasks) Peer::addTask(m, task);
        m.handleStopDLTask(tasks[round % tasks.size()], false, velora::kStopDLTaskReasonNormal);
        m.handleStopTasks(velora::kTaskSchedulerSub);
        m.stopAllTasks();
    }
    done = true;
    scheduler.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(m.getRunningTaskCount(), 0);
}

// The preview action is looked up on the manager's loop while the demuxer's
// and the writer's threads ask for it.
TEST(DLManagerServicesConcurrencyTest, PreviewActionLookupRacesItsReaders) {
    SvcManager s;
    auto& m = *s.manager;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)m.previewAction();
            m.isPreviewSchedulerEnabled();
        }
    });
    for (int round = 0; round < kRaceRounds; ++round) m.initPreviewActionIfNeeded();
    done = true;
    reader.join();
    // With this fixture the lookup is expected to find no action, so the value stays null and the
    // rounds exercise the overlap itself.
    EXPECT_EQ(m.previewAction(), nullptr);
}

TEST(DLManagerServicesConcurrencyTest, ProviderQueriesRaceItsReplacement) {
    SvcManager s;
    auto& m = *s.manager;
    auto other = std::make_shared<SvcProvider>();
    other->bitRate = 2;
    s.provider->bitRate = 1;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int64_t rate = m.getBitRate();
            // -1 is the answer while no provider is set; 1 and 2 tell the two providers apart, so
            // another value would mean a broken read.
            if (rate != 1 && rate != 2 && rate != -1) ++bad;
            m.isSchedulerFastError(404);
            m.getCurrentNeedBufferTimeMs();
        }
    });
    for (int round = 0; round < kRaceRounds; ++round) {
        // Rounds cycle through no provider, the fixture's and the second one: round 0 sets null,
        // round 1 the rate 1, round 2 the rate 2.
        m.setDownloadInfoProvider(round % 3 == 0 ? nullptr : (round % 3 == 1 ? s.provider : other));
        m.notifyMainUserChanged();
    }
    done = true;
    reader.join();
    Peer::flush(m);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace svctest
