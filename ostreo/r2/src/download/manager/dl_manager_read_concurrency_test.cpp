#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/manager/testing/dl_manager_test_fixture.h"

namespace mgrtest {
namespace {

using Peer = dl::DLManagerPathsTestPeer;
constexpr int kExitRequest = -1414092869;

class ManagerReadConcurrencyTest : public ManagerFixture {};

// Readers block on bytes that arrive through task messages from request
// threads while stop tears the manager down: every read ends with the bytes
// it asked for or the exit request, and nothing touches freed state.
TEST_F(ManagerReadConcurrencyTest, ReadsRaceTaskMessagesAndStop) {
    attachWriter();
    constexpr int kBlock = 512;
    constexpr int kBlocks = 64;
    writer->setFileSize(kKey, int64_t{kBlock} * kBlocks * 2);
    std::vector<std::shared_ptr<dl::DLTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(makeTask(0, -1));
        Peer::addRunningTask(*manager, tasks.back());
    }

    std::atomic<bool> go{false};
    std::vector<std::future<std::vector<int>>> readers;
    for (int r = 0; r < 3; ++r) {
        readers.push_back(std::async(std::launch::async, [&, r] {
            while (!go.load()) std::this_thread::yield();
            std::vector<int> results;
            std::string buffer(kBlock, '\0');
            for (int i = r; i < kBlocks * 2; i += 3) {
                int n = manager->read(kKey, int64_t{i} * kBlock, reinterpret_cast<uint8_t*>(buffer.data()), kBlock);
                results.push_back(n);
                if (n <= 0) break;
                if (buffer.substr(0, static_cast<size_t>(n)) != pattern(int64_t{i} * kBlock, n))
                    results.push_back(-7777);
            }
            return results;
        }));
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = t; i < kBlocks; i += 3) {
                send(tasks[static_cast<size_t>(t)],
                     dataMessage(kKey, int64_t{i} * kBlock, pattern(int64_t{i} * kBlock, kBlock)));
                send(tasks[static_cast<size_t>(t)], stateMessage(kKey, kDLTaskStateSent, 3));
            }
        });
    }
    std::thread seeker([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
            manager->notifySeeked(i % 2 ? ReadPositionChangeReason::SeekForward
                                        : ReadPositionChangeReason::SeekWhileReadingFirstPackets);
            manager->getRunningTaskCount();
        }
    });
    go = true;
    // Half the bytes never come: the readers past them block until stop.
    for (auto& s : senders) s.join();
    seeker.join();
    manager->stop();

    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto results = reader.get();
        ASSERT_FALSE(results.empty());
        for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], kBlock);
        EXPECT_TRUE(results.back() == kBlock || results.back() == kExitRequest) << results.back();
    }
    for (const auto& task : tasks) EXPECT_TRUE(task->isStopped());
}

// The reader's rescue of a deleted cache file clears the task list while the
// queue hands out copies of it.
TEST_F(ManagerReadConcurrencyTest, RescueRacesTaskListReaders) {
    attachWriter();
    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done.load()) {
            for (const auto& task : manager->exportRunningDLTasks()) (void)task->readStartPosition();
            manager->notifySeeked(ReadPositionChangeReason::SeekForward);
            // An immediate switch walks the task list from this thread.
            manager->switchSameSource("http://mirror.test/v/movie.mp4", {}, {}, true, true, false);
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 4; ++i) Peer::addRunningTask(*manager, makeTask(int64_t{i} * 100, -1));
        manager->rescheduleWhenCacheFileDeleted(kKey, 0);
    }
    done = true;
    lister.join();
    EXPECT_EQ(Peer::cacheFileDeletedCount(*manager), 20);
    EXPECT_EQ(Peer::runningTaskCount(*manager), 0u);
}

}  // namespace
}  // namespace mgrtest
