// The HLS session across its threads: demuxer threads opening playlists while
// the manager's queue takes them over and seeks come and go, and one-shot
// results arriving while the manager stops its external tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/testing/dl_hls_session_test_doubles.h"
#include "ostreo/turbo/test_support.h"

namespace hls_session_concurrency_test {

using hlssessiontest::HlsSessionRig;
using turbo::testkit::waitUntil;
using velora::DLHlsSession;

constexpr std::chrono::seconds kRaceGuard{60};

// The rig gets a real looper here, so takeovers run on the queue's own thread while two demuxer
// threads call hlsOpenPlaylist and a third flips the seek flag. An open may end as 0 or as
// kHlsOpenExit depending on timing, so the test checks sums and end states and no single result.
TEST(HlsSessionConcurrencyTest, DemuxersOpenWhileTheQueueTakesOverAndSeeksComeAndGo) {
    auto looper = turbo::Looper::create("hls_session_race_test", 0);
    HlsSessionRig rig({}, looper);
    rig.feed(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nhigh.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3\ntop.m3u8\n",
        {});
    const std::vector<std::string> names = {"http://origin.test/v/low.m3u8", "http://origin.test/v/high.m3u8"};
    std::atomic<int> opened{0};
    std::atomic<int> givenUp{0};
    std::atomic<int> other{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> demuxers;
    for (int d = 0; d < 2; ++d) {
        demuxers.emplace_back([&, d] {
            for (int i = 0; i < 15; ++i) {
                // The offset d starts the threads on different names and keeps them alternating:
                // thread 0 opens low, high, low, and thread 1 opens high, low, high.
                const int result = rig.session->hlsOpenPlaylist(names[(i + d) % 2], nullptr);
                if (result == 0) {
                    opened.fetch_add(1);
                } else if (result == DLHlsSession::kHlsOpenExit) {
                    givenUp.fetch_add(1);
                } else {
                    other.fetch_add(1);
                }
            }
        });
    }
    std::thread seeker([&] {
        while (!done.load()) {
            rig.host->provider->interruptedBySeek = !rig.host->provider->interruptedBySeek.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (auto& demuxer : demuxers) demuxer.join();
    // The flag is set after both demuxers have joined, so seeks keep toggling for as long as an
    // open can be waiting.
    done = true;
    seeker.join();
    // Two threads with 15 opens each give 30 results; one that is neither success nor exit lands
    // in the third counter.
    EXPECT_EQ(opened.load() + givenUp.load(), 30);
    EXPECT_EQ(other.load(), 0);
    // Every posted open runs in the end, with or without a waiter.
    ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 0; }, kRaceGuard));
    // Which takeover ran last is left to timing, so either name is right.
    const std::string redir = rig.host->getRedirUrl();
    EXPECT_TRUE(redir == names[0] || redir == names[1]) << redir;
}

TEST(HlsSessionConcurrencyTest, ResultsArriveWhileTheManagerStops) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 6; ++i) {
        text += "#EXT-X-KEY:METHOD=AES-128,URI=\"k" + std::to_string(i) + ".bin\"\n#EXTINF:4,\ns" + std::to_string(i) +
                ".ts\n";
    }
    text += "#EXT-X-ENDLIST\n";
    auto looper = turbo::Looper::create("hls_session_result_race_test", 0);
    dl_owner_test::RequestLog requests;
    velora::DLHlsConfig config;
    config.simpleTaskEnv = requests.env(looper);
    HlsSessionRig rig(config);
    rig.feed(text, {});
    // The same URL is passed six times, but it only names the item to the writer. The address to
    // fetch comes from the parser by segment number, so six tasks start.
    for (int i = 0; i < 6; ++i) rig.session->hlsOpenKey("http://origin.test/v/k.bin", i);
    rig.host->runQueue();
    ASSERT_EQ(requests.count(), 6u);
    std::vector<std::shared_ptr<dl::DLTask>> tasks;
    for (size_t i = 0; i < 6; ++i) {
        std::shared_ptr<dl::DLTask> task;
        // A request can be logged before its task exists, hence the wait for a non-null task.
        ASSERT_TRUE(waitUntil(
            [&] {
                auto request = requests.at(i);
                task = request ? request->task() : nullptr;
                return task != nullptr;
            },
            kRaceGuard));
        tasks.push_back(task);
    }
    std::thread network([&] {
        for (auto& task : tasks) dl_owner_test::playAnswer(*task, 200, "0123456789abcdef", {{"Content-Length", "16"}});
    });
    std::thread manager([&] {
        // Repeated stops spread over the time in which the answers arrive. stopAllExternalTask
        // leaves the table entries in place, so the close of key 5 after it can meet the result
        // that is being handed over for the same entry.
        for (int i = 0; i < 20; ++i) rig.session->stopAllExternalTask();
        rig.session->closeExternalTask(CacheUtils::getM3u8KeyUrlHash(HlsSessionRig::kIndex, 5));
    });
    network.join();
    manager.join();
    // The looper has to be idle first: a result still on it would post to the manager's queue
    // after runQueue had drained it.
    ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 0; }, kRaceGuard));
    rig.host->runQueue();
    // What arrived before its stop is whole; nothing else was written.
    for (int i = 0; i < 6; ++i) {
        const std::string file = rig.host->writer->file(CacheUtils::getM3u8KeyUrlHash(HlsSessionRig::kIndex, i));
        EXPECT_TRUE(file.empty() || file == "0123456789abcdef") << i;
    }
}

}  // namespace hls_session_concurrency_test
