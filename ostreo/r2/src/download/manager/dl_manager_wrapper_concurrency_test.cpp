/*
 * Puts one cache key under load from several threads: six workers join, start, pause, resume and
 * stop short-lived users, while a further thread joins the same key without a user and sends
 * messages through it. The workers are joined before the fan-out thread is told to finish, so
 * messages keep coming until the last user has left. The live counts are read only after that,
 * when no thread can change them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_wrapper_test_doubles.h"

namespace velora {
namespace {

using wraptest::FakeDLManager;
using wraptest::FakeManagerFactory;
using wraptest::FakeUser;

TEST(DLManagerWrapperConcurrencyTest, UsersJoiningAndLeavingOneKeyLeaveNothingBehind) {
    FakeManagerFactory factory;
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    const int usersBefore = FakeUser::sLive.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const int32_t agents[] = {kDLUserAgentPlay, kDLUserAgentDownload, kDLUserAgentPreload};
            for (int round = 0; round < kRounds; ++round) {
                // Thread 1 starts with Download, then takes Preload, then Play, so in any round
                // the threads differ in agent and the main user keeps changing.
                auto u = std::make_shared<FakeUser>(agents[(t + round) % 3]);
                auto w = DLManagerWrapper::createDLManagerIfNeeded(u, "http://media.test/c.mp4", "shared");
                ASSERT_NE(w, nullptr);
                w->start(u, "http://media.test/c.mp4", std::make_shared<IDLManager::Options>(), 1000);
                u->paused = true;
                w->pause(u, kDLManagerPauseReasonStopCaching);
                w->onInfo(DLInfoMsgDataBytes, 10, 10, "");
                (void)w->getCurrentReadPosition();
                u->paused = false;
                w->resume(u);
                w->stop(u);
            }
        });
    }
    // Messages of the manager keep fanning out while the users change.
    std::atomic<bool> done{false};
    std::thread fanOut([&] {
        while (!done.load()) {
            auto w = DLManagerWrapper::createDLManagerIfNeeded(nullptr, "http://media.test/c.mp4", "shared");
            w->onInfo(DLInfoMsgFreeFlowBytes, 5, 0, "");
            w->onInfo(DLInfoMsgError, -1, 0, "");
            w->stop(nullptr);
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    fanOut.join();
    EXPECT_EQ(FakeDLManager::sLive.load(), 0);
    EXPECT_EQ(FakeUser::sLive.load(), usersBefore);
}

}  // namespace
}  // namespace velora
